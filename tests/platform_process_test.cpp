// Tests of the process room: every way out of the program (EXIT, the break handler's 0,
// SIGTERM, SIGHUP) runs the exit hooks newest first, nothing is shown once SIGTERM came,
// and a burst of stops and continues leaves the door as the last of them says.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/terminal/terminal.h"

#include "tests/door_launcher.h"
#include "tests/terminal_pipes.h"
#include "tests/test_support.h"

namespace {

using test_support::DRAIN;
using test_support::operator<<;

// Keyboard and screen pipes for the console the ways out go through.
class ProcessDeath : public terminal_pipes::TerminalPipes {};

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

// ---- stops and continues, on the real door ----

using door_launcher::DOOR;

// /proc's state letter of a process ('T' stopped); 0 when gone.
char PROCESS_STATE(pid_t PID) {
    std::string STAT = door_launcher::READ_FILE("/proc/" + std::to_string(PID) + "/stat");
    size_t AT = STAT.rfind(')');
    return AT == std::string::npos || AT + 2 >= STAT.size() ? 0 : STAT[AT + 2];
}

bool RAW_NOW(const DOOR& D) {
    termios T{};
    return tcgetattr(D.SLAVE, &T) == 0 && (T.c_lflag & ICANON) == 0;
}

// Samples the door's state for MS milliseconds; true when it was never seen stopped.
bool NEVER_STOPPED_FOR(const DOOR& D, int MS) {
    for (int I = 0; I < MS / 10; I++) {
        if (PROCESS_STATE(D.DOOR_PID) == 'T') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool STOPPED_WITHIN(const DOOR& D, int MS) {
    for (int I = 0; I < MS / 10; I++) {
        if (PROCESS_STATE(D.DOOR_PID) == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct A_BURST_OF_STOPS_ROW {
    const char* NAME;
    bool JOB;       // started as a job-control shell's job (else under a BBS, no job control)
    bool LAST_STOP; // the burst ends with a stop (else with a continue)
};

const A_BURST_OF_STOPS_ROW A_BURST_OF_STOPS_ROWS[] = {
    {.NAME = "a job whose last signal is a continue runs", .JOB = true, .LAST_STOP = false},
    {.NAME = "a job whose last signal is a stop is stopped", .JOB = true, .LAST_STOP = true},
    {.NAME = "a door under a BBS whose last signal is a continue runs",
     .JOB = false,
     .LAST_STOP = false},
};

class ABurstOfStops : public door_launcher::DoorRows<A_BURST_OF_STOPS_ROW> {};

// The door waits at the reason prompt while stops and continues come in bursts of 200 pairs;
// after each burst it is stopped exactly when the last signal was a stop (the terminal
// handed back), and once continued it is raw again and takes the caller's reason.
TEST_P(ABurstOfStops, EndsAsTheLastSignalSays) {
    const A_BURST_OF_STOPS_ROW& R = GetParam();
    using namespace door_launcher;
    WRITE_FILE(DIR + "/BELLRING.CFG",
               LINES({"BELLRING", "Paged", "60", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
    WRITE_FILE(DIR + "/DORINFO1.DEF",
               LINES({"BBS", "S", "N", "COM1", "9600", "0", "ADA", "L", "X", "0"}));
    DOOR_OPTIONS O{.ENV = {{"BELLRING_IDLE", "0"}}, .BBS = true, .JOB = R.JOB};
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(D, "page the SysOp:"));
    for (int TRIAL = 0; TRIAL < 4; TRIAL++) {
        SCOPED_TRACE("burst " + std::to_string(TRIAL));
        for (int I = 0; I < 200; I++) {
            kill(D.DOOR_PID, SIGTSTP);
            kill(D.DOOR_PID, SIGCONT);
        }
        if (R.LAST_STOP) {
            kill(D.DOOR_PID, SIGTSTP);
            ASSERT_TRUE(STOPPED_WITHIN(D, 10000));
            EXPECT_TRUE(TERMINAL_RESTORED(D));
            kill(D.DOOR_PID, SIGCONT);
        }
        // A stop begun for an earlier signal of the burst would show within this time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(NEVER_STOPPED_FOR(D, 300)) << "stopped although the last signal continued it";
        PUMP(D, 0);
    }
    for (int I = 0; I < 100 && !RAW_NOW(D); I++) PUMP(D, 10);
    EXPECT_TRUE(RAW_NOW(D));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_TRUE(WAIT_REMOTE(D, "Sound driver not installed."));
    kill(D.DOOR_PID, SIGKILL); // the BBS's child: the BBS alone is the launcher's to end
}

INSTANTIATE_TEST_SUITE_P(Door, ABurstOfStops, ::testing::ValuesIn(A_BURST_OF_STOPS_ROWS),
                         test_support::ROW_NAME<A_BURST_OF_STOPS_ROW>);

} // namespace
