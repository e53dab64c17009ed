// The caller's line: what an inherited descriptor must be. A FIFO or a regular file handed
// over as the caller's line (a DOOR32.SYS handle) is refused as no line, as a folder is.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/line/fossil.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

enum class KIND { FIFO, REGULAR, FOLDER, SOCKET };

struct ROW {
    const char* NAME;
    KIND WHAT;
    bool A_LINE;
};

const ROW ROWS[] = {
    {.NAME = "a_fifo", .WHAT = KIND::FIFO, .A_LINE = false},
    {.NAME = "a_regular_file", .WHAT = KIND::REGULAR, .A_LINE = false},
    {.NAME = "a_folder", .WHAT = KIND::FOLDER, .A_LINE = false},
    {.NAME = "a_socket", .WHAT = KIND::SOCKET, .A_LINE = true},
};

class Handle : public ::testing::TestWithParam<ROW> {};

TEST_P(Handle, OnlyACallersLineIsALine) {
    const ROW& R = GetParam();
    const fs::path DIR = test_support::FRESH_DIR("platform_line");
    int FD = -1, PEER = -1;
    switch (R.WHAT) {
    case KIND::FIFO:
        ASSERT_EQ(mkfifo((DIR / "fifo").c_str(), 0600), 0);
        FD = open((DIR / "fifo").c_str(), O_RDWR);
        break;
    case KIND::REGULAR:
        FD = open((DIR / "file").c_str(), O_RDWR | O_CREAT, 0600);
        break;
    case KIND::FOLDER:
        FD = open(DIR.c_str(), O_RDONLY | O_DIRECTORY);
        break;
    case KIND::SOCKET: {
        int P[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, P), 0);
        FD = P[0];
        PEER = P[1];
        break;
    }
    }
    ASSERT_GE(FD, 0);
    platform::FOSSIL_RESET();
    platform::FOSSIL_DEFAULT_LINE(0, ("fd:" + std::to_string(FD)).c_str());
    const uint16_t ANSWER = platform::FOSSIL(platform::FOSSIL_INIT, 0);
    platform::FOSSIL_RESET();
    close(FD);
    if (PEER >= 0) close(PEER);
    fs::remove_all(DIR);
    EXPECT_EQ(ANSWER == platform::FOSSIL_SIGNATURE, R.A_LINE);
}

INSTANTIATE_TEST_SUITE_P(Line, Handle, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<ROW>& I) {
                             return std::string(I.param.NAME);
                         });

} // namespace
