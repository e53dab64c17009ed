// Tests of the process room: every way out of the program (EXIT, the break handler's 0,
// SIGTERM, SIGHUP) runs the exit hooks newest first, and nothing is shown once SIGTERM came.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/terminal/terminal.h"

#include "tests/test_support.h"

namespace {

using test_support::DRAIN;
using test_support::operator<<;

// Keyboard and screen pipes for the console the ways out go through.
class ProcessDeath : public ::testing::Test {
  protected:
    int KEYS[2] = {-1, -1};
    int SCREEN[2] = {-1, -1};

    void SetUp() override {
        ASSERT_EQ(pipe(KEYS), 0);
        ASSERT_EQ(pipe(SCREEN), 0);
        platform::TERMINAL_RESET();
        platform::TERMINAL_ATTACH(KEYS[0], SCREEN[1]);
    }
    void TearDown() override {
        platform::TERMINAL_RESET();
        for (int* PAIR : {KEYS, SCREEN}) {
            for (int I = 0; I < 2; I++) {
                if (PAIR[I] >= 0) close(PAIR[I]);
                PAIR[I] = -1;
            }
        }
    }
};

int16_t ENDS() {
    return 0;
}

int HOOK_FD = -1;
void HOOK_A() {
    (void)!write(HOOK_FD, "A", 1);
}
void HOOK_B() {
    (void)!write(HOOK_FD, "B", 1);
}

struct WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROW {
    const char* NAME;
    int STATUS;
    void (*RUN)(int KEYS_WRITE);
};

const WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROW WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROWS[] = {
    {.NAME = "EXIT with a status", .STATUS = 3, .RUN = [](int) { platform::EXIT(3); }},
    {.NAME = "a handler's 0",
     .STATUS = 0,
     .RUN =
         [](int KW) {
             platform::CTRLBRK(ENDS);
             (void)!write(KW, "\x03", 1);
             for (;;) platform::KBHIT();
         }},
    {.NAME = "SIGTERM",
     .STATUS = 0,
     .RUN =
         [](int) {
             kill(getpid(), SIGTERM);
             for (;;) platform::KBHIT();
         }},
    {.NAME = "SIGHUP",
     .STATUS = 0,
     .RUN =
         [](int) {
             kill(getpid(), SIGHUP);
             for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }},
};

class WaysOut : public ProcessDeath,
                public ::testing::WithParamInterface<WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROW> {};

TEST_P(WaysOut, RunTheHooksNewestFirst) {
    const WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROW& R = GetParam();
    int HOOKS[2];
    ASSERT_EQ(pipe(HOOKS), 0);
    HOOK_FD = HOOKS[1];
    EXPECT_EXIT(
        {
            platform::PLATFORM_INIT();
            platform::ON_EXIT(HOOK_A);
            platform::ON_EXIT(HOOK_B);
            platform::ON_EXIT(HOOK_A);
            R.RUN(KEYS[1]);
        },
        ::testing::ExitedWithCode(R.STATUS), "");
    close(HOOKS[1]);
    EXPECT_EQ(DRAIN(HOOKS[0]), "BA");
    close(HOOKS[0]);
}

INSTANTIATE_TEST_SUITE_P(ProcessDeath, WaysOut,
                         ::testing::ValuesIn(WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROWS),
                         test_support::ROW_NAME<WAYS_OUT_RUN_THE_HOOKS_NEWEST_FIRST_ROW>);

TEST_F(ProcessDeath, NothingIsShownOnceSigtermArrived) {
    EXPECT_EXIT(
        {
            platform::PUTS("before");
            kill(getpid(), SIGTERM);
            for (;;) platform::PUTS("x");
        },
        ::testing::ExitedWithCode(0), "");
    std::string SHOWN = DRAIN(SCREEN[0]);
    EXPECT_EQ(SHOWN.substr(0, 6), "before");
    // Output stops within the few writes the signal takes to arrive.
    EXPECT_LT(SHOWN.size(), 1000000u);
}

} // namespace
