// Tests of the terminal with no local console (TERMINAL_ATTACH(-1, -1), the caller on
// standard input and output): nothing read, nothing written to standard output, the
// screen model still fed, no key ever, no shell, faults on standard error.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/terminal/terminal.h"

#include "tests/test_support.h"

namespace {

// Standard output and error turned into pipes while a test runs, standard input a pipe
// holding bytes that must not be read.
class NoConsole : public ::testing::Test {
  protected:
    int SAVED[3] = {-1, -1, -1};
    int PIPES[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};

    void SetUp() override {
        for (int FD = 0; FD < 3; FD++) {
            ASSERT_EQ(pipe(PIPES[FD]), 0);
            SAVED[FD] = dup(FD);
            dup2(FD == 0 ? PIPES[FD][0] : PIPES[FD][1], FD);
        }
        test_support::WRITE_ALL(PIPES[0][1], "cx\x1b");
        platform::TERMINAL_RESET();
        platform::TERMINAL_ATTACH(-1, -1);
    }
    void TearDown() override {
        platform::TERMINAL_RESET();
        for (int FD = 0; FD < 3; FD++) {
            dup2(SAVED[FD], FD);
            close(SAVED[FD]);
            close(PIPES[FD][0]);
            close(PIPES[FD][1]);
        }
    }
    std::string WRITTEN(int FD) { return test_support::DRAIN(PIPES[FD][0]); }
};

TEST_F(NoConsole, OutputFeedsOnlyTheScreenModel) {
    platform::PUTS("SYSOP: hello");
    platform::PUTCH('!');
    EXPECT_EQ(WRITTEN(1), "");
    EXPECT_EQ(platform::WHEREX(), 14);
    EXPECT_EQ(platform::SCREEN_CHAR(1, 1), 'S');
    EXPECT_EQ(platform::SCREEN_CHAR(13, 1), '!');
    EXPECT_FALSE(platform::LOCAL_SCREEN());
}

TEST_F(NoConsole, NoKeyNoShellAndNoSpinning) {
    timespec BEFORE, AFTER;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &BEFORE);
    for (int I = 0; I < 100; I++) ASSERT_EQ(platform::KBHIT(), 0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &AFTER);
    double CPU = static_cast<double>(AFTER.tv_sec - BEFORE.tv_sec) +
                 static_cast<double>(AFTER.tv_nsec - BEFORE.tv_nsec) / 1e9;
    EXPECT_LT(CPU, 0.2) << "100 key tests give their time slices back";
    EXPECT_EQ(platform::GETCH(), 0) << "no key will ever come";
    EXPECT_FALSE(platform::SHELL_ALLOWED());
    // Standard input was never read: the bytes there are still waiting.
    EXPECT_EQ(WRITTEN(0), "cx\x1b");
}

TEST_F(NoConsole, FaultsGoToStandardError) {
    platform::FAULT_NOTICE("DOOR.SYS line 1: not a COM port.\n");
    EXPECT_EQ(WRITTEN(2), "DOOR.SYS line 1: not a COM port.\n");
    EXPECT_EQ(WRITTEN(1), "");
}

} // namespace
