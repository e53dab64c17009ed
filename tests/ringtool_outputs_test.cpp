// End-to-end tests of where the writing commands (compose, mkbank, import, render) put
// their output: a FIFO or a character device is written in place and stays what it was;
// a directory or a socket at the output's path is refused and left alone.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/midi_writer.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::RUN;

// One writing command; its output's path is added as its last word.
struct WRITER_ROW {
    const char* NAME;
    const char* ARGS;
    const char* OUT; // the output's file name
    size_t HEADER;   // leading bytes a stream cannot have rewritten at the end
};

const WRITER_ROW WRITER_ROWS[] = {
    {.NAME = "compose", .ARGS = "compose S.txt", .OUT = "OUT.ROL", .HEADER = 0},
    {.NAME = "mkbank", .ARGS = "mkbank B.txt", .OUT = "OUT.BNK", .HEADER = 0},
    {.NAME = "import", .ARGS = "import IN.mid", .OUT = "OUT.ROL", .HEADER = 0},
    // A VGM: the WAV writer rewinds to finish its header, which a FIFO cannot.
    {.NAME = "render", .ARGS = "render S.ROL B.BNK", .OUT = "OUT.vgm", .HEADER = 128},
};

class RingtoolOutputs : public testing::TestWithParam<WRITER_ROW> {
  protected:
    void SetUp() override {
        DIR = test_support::FRESH_DIR("ringtool_outputs_test");
        test_support::WRITE_FILE(DIR / "B.txt",
                                 "instrument SINE\n"
                                 "mod freqmult=1 attack=15 sustain=1 output=63 fm=1\n"
                                 "car freqmult=1 attack=15 sustain=1 output=0\n");
        test_support::WRITE_FILE(DIR / "S.txt", "ticks 4\ntempo 120\nvoice 0 SINE\nC4:4 E4:4\n");
        midi_writer::Track T;
        T.note(0, 90, 0, 60).note(96, 90, 0, 64);
        const std::vector<uint8_t> MIDI = midi_writer::file(0, 96, {T});
        test_support::WRITE_BYTES(DIR / "IN.mid", MIDI);
        ASSERT_EQ(RINGTOOL("mkbank B.txt B.BNK").STATUS, 0);
        ASSERT_EQ(RINGTOOL("compose S.txt S.ROL").STATUS, 0);
        for (const char* SUB : {"ref", "out"}) fs::create_directories(DIR / SUB);
    }
    void TearDown() override { fs::remove_all(DIR); }

    RUN RINGTOOL(const std::string& ARGS) { return test_support::RINGTOOL(DIR, ARGS); }
    // The row's command with its output at PATH (relative to the test's folder).
    RUN WRITE_TO(const std::string& PATH) {
        return RINGTOOL(std::string(GetParam().ARGS) + " " + PATH);
    }
    // What the command writes into a regular file.
    std::string REFERENCE() {
        const std::string PATH = std::string("ref/") + GetParam().OUT;
        const RUN R = WRITE_TO(PATH);
        EXPECT_EQ(R.STATUS, 0) << R.ERR;
        return test_support::READ_ALL(DIR / PATH);
    }

    // A refused output: status 1, the reason, the thing at PATH still there and nothing
    // written beside it.
    void EXPECT_REFUSED(const std::string& PATH, fs::file_type KIND) {
        const RUN R = WRITE_TO(PATH);
        EXPECT_EQ(R.STATUS, 1) << R.OUT;
        EXPECT_NE(R.ERR.find("cannot write " + PATH + ": not a regular file"), std::string::npos)
            << R.ERR;
        EXPECT_EQ(fs::symlink_status(DIR / PATH).type(), KIND);
        for (const auto& E : fs::directory_iterator((DIR / PATH).parent_path()))
            EXPECT_EQ(E.path(), DIR / PATH) << "left beside it: " << E.path();
    }

    fs::path DIR;
};

TEST_P(RingtoolOutputs, AFifoWithAReaderGetsTheBytesAndStaysAFifo) {
    const std::string WANT = REFERENCE();
    const std::string PATH = std::string("out/") + GetParam().OUT;
    const fs::path FIFO = DIR / PATH;
    ASSERT_EQ(mkfifo(FIFO.c_str(), 0600), 0) << std::strerror(errno);
    // The reader is there before the command starts; a writer of the test's own keeps the
    // reads from ending before the command has opened the FIFO.
    const int READER = open(FIFO.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(READER, 0) << std::strerror(errno);
    const int HOLD = open(FIFO.c_str(), O_WRONLY);
    ASSERT_GE(HOLD, 0) << std::strerror(errno);
    fcntl(READER, F_SETFL, fcntl(READER, F_GETFL) & ~O_NONBLOCK);
    std::string GOT;
    std::thread DRAIN([&] {
        char BUF[8192];
        for (ssize_t N; (N = read(READER, BUF, sizeof BUF)) > 0;)
            GOT.append(BUF, static_cast<size_t>(N));
    });
    const RUN R = WRITE_TO(PATH);
    close(HOLD);
    DRAIN.join();
    close(READER);
    EXPECT_EQ(R.STATUS, 0) << R.ERR;
    EXPECT_EQ(fs::symlink_status(FIFO).type(), fs::file_type::fifo);
    const size_t SKIP = GetParam().HEADER;
    ASSERT_EQ(GOT.size(), WANT.size());
    EXPECT_TRUE(GOT.compare(SKIP, std::string::npos, WANT, SKIP) == 0) << "the same bytes";
}

TEST_P(RingtoolOutputs, ACharacterDeviceIsWrittenInPlaceAndStaysADevice) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes a device node";
    struct stat NUL {};
    ASSERT_EQ(stat("/dev/null", &NUL), 0);
    const std::string PATH = std::string("out/") + GetParam().OUT;
    const fs::path NODE = DIR / PATH;
    // A device of our own, the same as /dev/null, so that no system file is at risk.
    if (mknod(NODE.c_str(), S_IFCHR | 0666, NUL.st_rdev) != 0)
        GTEST_SKIP() << "this machine lets no one make a device node: " << std::strerror(errno);
    const RUN R = WRITE_TO(PATH);
    EXPECT_EQ(R.STATUS, 0) << R.ERR;
    struct stat AFTER {};
    ASSERT_EQ(lstat(NODE.c_str(), &AFTER), 0);
    EXPECT_TRUE(S_ISCHR(AFTER.st_mode))
        << "replaced by a file of mode " << std::oct << AFTER.st_mode;
    EXPECT_EQ(AFTER.st_rdev, NUL.st_rdev);
}

TEST_P(RingtoolOutputs, ADirectoryIsRefused) {
    const std::string PATH = std::string("out/") + GetParam().OUT;
    fs::create_directory(DIR / PATH);
    EXPECT_REFUSED(PATH, fs::file_type::directory);
}

TEST_P(RingtoolOutputs, ASocketIsRefused) {
    const std::string PATH = std::string("out/") + GetParam().OUT;
    const std::string WHERE = (DIR / PATH).string();
    sockaddr_un ADDR{};
    ADDR.sun_family = AF_UNIX;
    ASSERT_LT(WHERE.size(), sizeof ADDR.sun_path);
    std::memcpy(ADDR.sun_path, WHERE.c_str(), WHERE.size() + 1);
    const int S = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(S, 0);
    ASSERT_EQ(bind(S, reinterpret_cast<const sockaddr*>(&ADDR), sizeof ADDR), 0)
        << std::strerror(errno);
    EXPECT_REFUSED(PATH, fs::file_type::socket);
    close(S);
}

INSTANTIATE_TEST_SUITE_P(Rows, RingtoolOutputs, testing::ValuesIn(WRITER_ROWS),
                         test_support::ROW_NAME<WRITER_ROW>);

} // namespace
