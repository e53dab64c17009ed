// Tests of the trace file: folding of identical consecutive lines, the held line written
// at the end, the FOSSIL calls' lines and which calls are traced.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/line/fossil.h"
#include "platform/terminal/terminal.h"
#include "platform/trace/trace.h"
#include "tests/test_support.h"

namespace {

using test_support::ROW_NAME;
using test_support::operator<<;

class Trace : public ::testing::Test {
  protected:
    std::string PATH;
    void SetUp() override {
        char NAME[] = "/tmp/platform_trace_XXXXXX";
        int FD = mkstemp(NAME);
        ASSERT_GE(FD, 0);
        close(FD);
        PATH = NAME;
        setenv("BELLRING_TRACE", PATH.c_str(), 1);
        platform::TRACE_RESET();
    }
    void TearDown() override {
        unsetenv("BELLRING_TRACE");
        platform::TRACE_RESET();
        unlink(PATH.c_str());
    }
    std::string FILE_NOW() {
        std::ifstream F(PATH, std::ios::binary);
        std::stringstream S;
        S << F.rdbuf();
        return S.str();
    }
};

struct FOLDING_ROW {
    const char* NAME;
    std::vector<std::string> LINES{};
    std::string FILE{};
};

const FOLDING_ROW FOLDING_ROWS[] = {
    {.NAME = "nothing", .LINES = {}, .FILE = ""},
    {.NAME = "one line", .LINES = {"a"}, .FILE = "a\n"},
    {.NAME = "a run", .LINES = {"a", "a", "a"}, .FILE = "a x3\n"},
    {.NAME = "runs and singles",
     .LINES = {"a", "b", "b", "a", "c", "c"},
     .FILE = "a\nb x2\na\nc x2\n"},
    {.NAME = "a line that only starts like the one before",
     .LINES = {"ab", "a", "a"},
     .FILE = "ab\na x2\n"},
};

class Folding : public Trace, public ::testing::WithParamInterface<FOLDING_ROW> {};

TEST_P(Folding, Row) {
    const FOLDING_ROW& R = GetParam();
    for (const std::string& L : R.LINES) platform::TRACE(L.c_str());
    platform::TRACE_FLUSH();
    EXPECT_EQ(FILE_NOW(), R.FILE);
}

INSTANTIATE_TEST_SUITE_P(Trace, Folding, ::testing::ValuesIn(FOLDING_ROWS), ROW_NAME<FOLDING_ROW>);

TEST_F(Trace, HeldUntilADifferentLineOrTheEnd) {
    platform::TRACE("snd 1");
    platform::TRACE("snd 1");
    EXPECT_EQ(FILE_NOW(), "");
    platform::TRACE("snd 2");
    EXPECT_EQ(FILE_NOW(), "snd 1 x2\n");
    platform::TRACE_FLUSH();
    EXPECT_EQ(FILE_NOW(), "snd 1 x2\nsnd 2\n");
}

TEST_F(Trace, AppendsToWhatIsThere) {
    platform::TRACE("first");
    platform::TRACE_RESET();
    platform::TRACE("second");
    platform::TRACE_FLUSH();
    EXPECT_EQ(FILE_NOW(), "first\nsecond\n");
}

TEST_F(Trace, UnsetWritesNothing) {
    unsetenv("BELLRING_TRACE");
    platform::TRACE_RESET();
    platform::TRACE("lost");
    platform::TRACE_FLUSH();
    EXPECT_EQ(FILE_NOW(), "");
}

TEST_F(Trace, FossilCalls) {
    int PAIR[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, PAIR), 0);
    setenv("BELLRING_COM1", ("fd:" + std::to_string(PAIR[1])).c_str(), 1);
    setenv("BELLRING_COM2", "fd:9999", 1);
    platform::FOSSIL_RESET();
    platform::FOSSIL(0x04, 1);
    platform::FOSSIL(0x04, 0);
    platform::FOSSIL(0x01, 0, 'A');
    platform::FOSSIL(0x01, 0, 'A');
    platform::FOSSIL(0x03, 0);
    platform::FOSSIL(0x01, 0, 0x0A);
    ASSERT_EQ(write(PAIR[0], "z", 1), 1);
    while ((platform::FOSSIL(0x03, 0) & 0x0100) == 0) {
    }
    platform::FOSSIL(0x01, 0, 0xFF);
    platform::FOSSIL(0x02, 0);
    platform::FOSSIL(0x02, 0);
    platform::FOSSIL(0x05, 0);
    platform::TRACE_FLUSH();
    EXPECT_EQ(FILE_NOW(), "fossil 04 1 -> 0000\n"
                          "fossil 04 0 -> 1954\n"
                          "fossil 01 0 41 -> 0000 x2\n"
                          "fossil 01 0 0A -> 0000\n"
                          "fossil 01 0 FF -> 0100\n"
                          "fossil 02 0 -> 007A\n"
                          "fossil 02 0 -> 0000\n"
                          "fossil 05 0 -> 0000\n");
    platform::FOSSIL_RESET();
    unsetenv("BELLRING_COM1");
    unsetenv("BELLRING_COM2");
    close(PAIR[0]);
    close(PAIR[1]);
}

TEST_F(Trace, CompleteOnEveryWayOut) {
    EXPECT_EXIT(
        {
            platform::TRACE("held");
            platform::TRACE("held");
            platform::EXIT(1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(FILE_NOW(), "held x2\n");
    EXPECT_EXIT(
        {
            platform::PLATFORM_INIT();
            platform::TRACE("term");
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(FILE_NOW(), "held x2\nterm\n");
}

} // namespace
