// End-to-end tests of the door's page: the sysop's answer, the page's time and the checks
// before it, its ends, the chat and the shell, and what a sysop meets with real clients
// under a BBS; the exact bytes on both sides, the trace, the song written and the terminal.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"
#include "tests/door_texts.h"

namespace {

using namespace door_launcher;
using namespace door_texts;
using test_support::ROW_NAME;
using test_support::operator<<;

const std::string NOTICE = "The SysOp is being paged, please wait...";
const std::string SYSOP_KEYS_NOTE =
    "\nSYSOP: Press C to chat, A to abort, and ESC while in chat to shell.\n";
const std::string ABORTED = "\nThe SysOp has aborted the page.\n";
const std::string SYSOP_COLOUR = "\x1b[0;1;34m";
const std::string CALLER_COLOUR = "\x1b[0;1;32m";
const std::string BACKSPACE = "\x1b[1D \x1b[1D";

std::vector<std::string> PAGE_CFG(const std::string& LENGTH = "60",
                                  const std::string& HOURS = "0 2359",
                                  const std::string& SONG = "WESTMIN.ROL") {
    return {"BELLRING configuration", NOTICE, LENGTH, HOURS, SONG, "DEMO.BNK"};
}

std::string RETURNING(bool ANSI) {
    return COLOUR(ANSI, "[33m") + "Returning to the BBS...\n\n" + COLOUR(ANSI, "[0m");
}

// Up to the start of the page: the intake with the reason "Hello", then the notice.
std::string UP_TO_PAGE(bool ANSI, bool LOCAL) {
    return INTAKE(ANSI, LOCAL) + "Hello\n\n" + COLOUR(ANSI, "[37m") + NOTICE + "\n" +
           (LOCAL ? SYSOP_KEYS_NOTE : "");
}

// The clear homes the cursor too; the editor's save-cursor reaches the sysop's screen, and
// a caller with ANSI.
std::string CHAT_HEAD(bool ANSI, bool LOCAL) {
    return COLOUR(ANSI, "[2J") + COLOUR(ANSI, "[H") + "\nThe SysOp is here...\n" +
           (LOCAL ? "SYSOP: Press CTRL - C to end.\n" : "") + "\n" + COLOUR(ANSI, "[31m") +
           COLOUR(ANSI || LOCAL, "[s");
}

std::string CHAT_END(bool ANSI) {
    std::string S = "\n";
    S += RETURNING(ANSI);
    return S;
}

// The largest sample of a 16-bit WAV file, and whether its header gives its length.
int WAV_PEAK(const std::string& PATH, bool* COMPLETE) {
    std::string W = READ_FILE(PATH);
    *COMPLETE = false;
    if (W.size() < 44 || W.compare(0, 4, "RIFF") != 0) return 0;
    uint32_t RIFF_SIZE = 0;
    memcpy(&RIFF_SIZE, W.data() + 4, 4);
    *COMPLETE = RIFF_SIZE + 8 == W.size();
    int PEAK = 0;
    for (size_t I = 44; I + 1 < W.size(); I += 2) {
        int16_t S = 0;
        memcpy(&S, W.data() + I, 2);
        PEAK = std::max(PEAK, std::abs(static_cast<int>(S)));
    }
    return PEAK;
}

class Page : public DoorTest {
  protected:
    void PAGE_FILES(const std::vector<std::string>& CFG_LINES,
                    const std::vector<std::string>& DROP_LINES = DROP("COM1")) {
        FILES(DIR, CFG_LINES, DROP_LINES);
        DEMO_FILES();
    }
    DOOR_OPTIONS OPTIONS(std::vector<std::pair<std::string, std::string>> ENV = {}) {
        DOOR_OPTIONS O;
        O.ENV = std::move(ENV);
        O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
        O.ENV.push_back({"BELLRING_TRACE", DIR + "/trace.txt"});
        return O;
    }
    // Starts the door, the caller gives the reason, and the page begins.
    bool START_PAGE(const DOOR_OPTIONS& O, bool ANSI = true) {
        if (!START(D, DIR, O)) return false;
        if (!WAIT_REMOTE(D, ON_LINE(INTAKE(ANSI, false)))) return false;
        TYPE_REMOTE(D, "Hello\r");
        return WAIT_LOCAL(D, ON_TTY(UP_TO_PAGE(ANSI, true))) &&
               WAIT_REMOTE(D, ON_LINE(UP_TO_PAGE(ANSI, false)));
    }
    std::string TRACE() { return READ_FILE(DIR + "/trace.txt"); }
    // The last sound-driver call of the run ("snd 5 -> 0" once the door stopped the music).
    std::string LAST_SOUND_CALL() {
        std::string LAST, T = TRACE();
        for (size_t AT = 0; AT < T.size();) {
            size_t END = T.find('\n', AT);
            if (END == std::string::npos) END = T.size();
            if (T.compare(AT, 4, "snd ") == 0) LAST = T.substr(AT, END - AT);
            AT = END + 1;
        }
        return LAST;
    }
    bool TRACED(const std::string& LINE) {
        return ("\n" + TRACE()).find("\n" + LINE + "\n") != std::string::npos;
    }
};

// The sysop's answer: each kind of key, in ANSI and plain.
struct THE_SYSOPS_ANSWER_ROW {
    const char* NAME;
    std::string KEY{};
    bool ANSI;
    std::string AFTER{}; // what follows the page on both sides ("" for the chat)
    bool CHAT;
};
const THE_SYSOPS_ANSWER_ROW THE_SYSOPS_ANSWER_ROWS[] = {
    {.NAME = "A aborts",
     .KEY = "A",
     .ANSI = true,
     .AFTER = ABORTED + RETURNING(true),
     .CHAT = false},
    {.NAME = "a aborts too",
     .KEY = "a",
     .ANSI = false,
     .AFTER = ABORTED + RETURNING(false),
     .CHAT = false},
    {.NAME = "another key ends the page",
     .KEY = "x",
     .ANSI = true,
     .AFTER = RETURNING(true),
     .CHAT = false},
    {.NAME = "Enter ends the page",
     .KEY = "\r",
     .ANSI = true,
     .AFTER = RETURNING(true),
     .CHAT = false},
    {.NAME = "ESC ends the page",
     .KEY = "\x1b",
     .ANSI = true,
     .AFTER = RETURNING(true),
     .CHAT = false},
    {.NAME = "an arrow key is another key",
     .KEY = "\x1b[A",
     .ANSI = true,
     .AFTER = RETURNING(true),
     .CHAT = false},
    // Their scan codes are the letters C and A.
    {.NAME = "F9 is another key, not the chat",
     .KEY = "\x1b[20~",
     .ANSI = true,
     .AFTER = RETURNING(true),
     .CHAT = false},
    {.NAME = "F7 is another key, not the abort",
     .KEY = "\x1b[18~",
     .ANSI = false,
     .AFTER = RETURNING(false),
     .CHAT = false},
    {.NAME = "C chats", .KEY = "C", .ANSI = true, .AFTER = "", .CHAT = true},
    {.NAME = "c chats without colours", .KEY = "c", .ANSI = false, .AFTER = "", .CHAT = true},
};

class TheSysopsAnswer : public Page, public ::testing::WithParamInterface<THE_SYSOPS_ANSWER_ROW> {};

TEST_P(TheSysopsAnswer, Row) {
    const THE_SYSOPS_ANSWER_ROW& R = GetParam();
    PAGE_FILES(PAGE_CFG(), DROP("COM1", R.ANSI ? "1" : "0"));
    ASSERT_TRUE(START_PAGE(OPTIONS(), R.ANSI));
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // some music first
    TYPE_LOCAL(D, R.KEY);
    std::string LOCAL_AFTER = R.AFTER, REMOTE_AFTER = R.AFTER;
    if (R.CHAT) {
        ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(UP_TO_PAGE(R.ANSI, true) + CHAT_HEAD(R.ANSI, true))));
        TYPE_LOCAL(D, "\x03");
        LOCAL_AFTER = CHAT_HEAD(R.ANSI, true) + CHAT_END(R.ANSI);
        REMOTE_AFTER = CHAT_HEAD(R.ANSI, false) + CHAT_END(R.ANSI);
    }
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_PAGE(R.ANSI, true) + LOCAL_AFTER));
    EXPECT_EQ(D.REMOTE, ON_LINE(UP_TO_PAGE(R.ANSI, false) + REMOTE_AFTER));
    EXPECT_EQ(LAST_SOUND_CALL(), "snd 5 -> 0") << "the music is stopped";
    // The chat's end leaves the port open; every other end closes it.
    EXPECT_EQ(TRACED("fossil 05 0 -> 0000"), !R.CHAT);
    bool COMPLETE = false;
    EXPECT_GT(WAV_PEAK(DIR + "/page.wav", &COMPLETE), 1000) << "the song was heard";
    EXPECT_TRUE(COMPLETE);
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Page, TheSysopsAnswer, ::testing::ValuesIn(THE_SYSOPS_ANSWER_ROWS),
                         ROW_NAME<THE_SYSOPS_ANSWER_ROW>);

// The page length: none, negative, a short one, and a page across midnight.
struct THE_PAGE_TIME_RUNS_OUT_ROW {
    const char* NAME;
    std::string LENGTH{};
    std::string STARTS{}; // the time of day the door starts at; empty: the real clock
    bool MUSIC;           // the pump ran
};
const THE_PAGE_TIME_RUNS_OUT_ROW THE_PAGE_TIME_RUNS_OUT_ROWS[] = {
    {.NAME = "no page time", .LENGTH = "0", .MUSIC = false},
    {.NAME = "a negative page time", .LENGTH = "-5", .MUSIC = false},
    {.NAME = "two seconds", .LENGTH = "2", .MUSIC = true},
    {.NAME = "across midnight the page ends at once",
     .LENGTH = "60",
     .STARTS = "1994-03-05 23:59:58",
     .MUSIC = true},
};

class ThePageTimeRunsOut : public Page,
                           public ::testing::WithParamInterface<THE_PAGE_TIME_RUNS_OUT_ROW> {};

TEST_P(ThePageTimeRunsOut, Row) {
    const THE_PAGE_TIME_RUNS_OUT_ROW& R = GetParam();
    auto ENV = R.STARTS.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                : FAKE_TIME(R.STARTS, false);
    if (!R.STARTS.empty() && ENV.empty()) GTEST_SKIP() << NO_FAKETIME;
    PAGE_FILES(PAGE_CFG(R.LENGTH));
    ASSERT_TRUE(START_PAGE(OPTIONS(ENV)));
    // Far less than the 60 seconds the midnight row would otherwise take.
    EXPECT_EQ(FINISH(D, 15000), 0);
    EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_PAGE(true, true) + RETURNING(true)));
    EXPECT_EQ(D.REMOTE, ON_LINE(UP_TO_PAGE(true, false) + RETURNING(true)));
    EXPECT_EQ(TRACED("snd 3 1 -> 0"), R.MUSIC) << TRACE();
    EXPECT_EQ(LAST_SOUND_CALL(), "snd 5 -> 0");
}

INSTANTIATE_TEST_SUITE_P(Page, ThePageTimeRunsOut, ::testing::ValuesIn(THE_PAGE_TIME_RUNS_OUT_ROWS),
                         ROW_NAME<THE_PAGE_TIME_RUNS_OUT_ROW>);

// The checks before the page, at a fixed time of day.
struct PAGING_HOURS_AND_THE_SOUND_DRIVER_ROW {
    const char* NAME;
    std::string HOURS{};
    std::string AT{};
    std::string SOUND{};   // BELLRING_SOUND; empty: a WAV file
    std::string REFUSAL{}; // empty: the page goes ahead
};
const PAGING_HOURS_AND_THE_SOUND_DRIVER_ROW PAGING_HOURS_AND_THE_SOUND_DRIVER_ROWS[] = {
    {.NAME = "the first minute is inside", .HOURS = "800 2300", .AT = "1994-03-05 08:00:00"},
    {.NAME = "the last minute is inside", .HOURS = "800 2300", .AT = "1994-03-05 23:00:59"},
    {.NAME = "a minute early",
     .HOURS = "800 2300",
     .AT = "1994-03-05 07:59:59",
     .REFUSAL = "Paging hours are from 800 to 2300.\n"},
    {.NAME = "a minute late",
     .HOURS = "800 2300",
     .AT = "1994-03-05 23:01:00",
     .REFUSAL = "Paging hours are from 800 to 2300.\n"},
    {.NAME = "the words as written",
     .HOURS = "0800   2300",
     .AT = "1994-03-05 07:00:00",
     .REFUSAL = "Paging hours are from 0800 to 2300.\n"},
    {.NAME = "a window across midnight is never open",
     .HOURS = "2200 200",
     .AT = "1994-03-05 23:30:00",
     .REFUSAL = "Paging hours are from 2200 to 200.\n"},
    {.NAME = "no sound driver",
     .HOURS = "0 2359",
     .AT = "1994-03-05 12:00:00",
     .SOUND = "none",
     .REFUSAL = "Sound driver not installed.\n"},
};

class PagingHoursAndTheSoundDriver
    : public Page,
      public ::testing::WithParamInterface<PAGING_HOURS_AND_THE_SOUND_DRIVER_ROW> {};

TEST_P(PagingHoursAndTheSoundDriver, Row) {
    const PAGING_HOURS_AND_THE_SOUND_DRIVER_ROW& R = GetParam();
    auto ENV = FAKE_TIME(R.AT);
    if (ENV.empty()) GTEST_SKIP() << NO_FAKETIME;
    PAGE_FILES(PAGE_CFG("60", R.HOURS), DROP("COM1", "0"));
    DOOR_OPTIONS O = OPTIONS(ENV);
    if (!R.SOUND.empty()) O.ENV.push_back({"BELLRING_SOUND", R.SOUND});
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(false, false))));
    TYPE_REMOTE(D, "Hello\r");
    std::string ACCEPTED = INTAKE(false, false) + "Hello\n\n";
    if (R.REFUSAL.empty()) {
        ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(UP_TO_PAGE(false, true))));
        TYPE_LOCAL(D, "x");
        EXPECT_EQ(FINISH(D), 0);
        EXPECT_EQ(D.REMOTE, ON_LINE(UP_TO_PAGE(false, false) + RETURNING(false)));
    } else {
        EXPECT_EQ(FINISH(D), 1);
        // No escape sequence, not even the colour reset, to a caller without colours.
        EXPECT_EQ(D.REMOTE, ON_LINE(ACCEPTED + R.REFUSAL));
        EXPECT_TRUE(TRACED("fossil 05 0 -> 0000"));
    }
}

INSTANTIATE_TEST_SUITE_P(Page, PagingHoursAndTheSoundDriver,
                         ::testing::ValuesIn(PAGING_HOURS_AND_THE_SOUND_DRIVER_ROWS),
                         ROW_NAME<PAGING_HOURS_AND_THE_SOUND_DRIVER_ROW>);

TEST_F(Page, ASongThatCannotBeSetUp) {
    PAGE_FILES(PAGE_CFG("60", "0 2359", "MISSING.ROL"));
    ASSERT_TRUE(START(D, DIR, OPTIONS()));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false) +
                                "Hello\n\n\x1b[37mError when getting ready.\n" + RETURNING(true)));
    EXPECT_EQ(LAST_SOUND_CALL(), "snd 5 -> 0");
    EXPECT_TRUE(TRACED("fossil 05 0 -> 0000"));
}

// Ends during the page that release nothing: the caller hangs up, the sysop breaks, the
// BBS closes the node.
struct ENDS_DURING_THE_PAGE_ROW {
    const char* NAME;
    int HOW; // 0 hang-up, 1 Ctrl-C, 2 SIGTERM, 3 SIGHUP
    std::string LOCAL_AFTER{};
};
const ENDS_DURING_THE_PAGE_ROW ENDS_DURING_THE_PAGE_ROWS[] = {
    // The sysop's terminal is left in plain colours.
    {.NAME = "the caller hangs up", .HOW = 0, .LOCAL_AFTER = "\nCARRIER LOST....\n\x1b[0m"},
    {.NAME = "Ctrl-C", .HOW = 1, .LOCAL_AFTER = "\x1b[0m"},
    {.NAME = "SIGTERM", .HOW = 2, .LOCAL_AFTER = "\x1b[0m"},
    {.NAME = "SIGHUP", .HOW = 3, .LOCAL_AFTER = "\x1b[0m"},
};

class EndsDuringThePage : public Page,
                          public ::testing::WithParamInterface<ENDS_DURING_THE_PAGE_ROW> {};

TEST_P(EndsDuringThePage, Row) {
    const ENDS_DURING_THE_PAGE_ROW& R = GetParam();
    PAGE_FILES(PAGE_CFG());
    ASSERT_TRUE(START_PAGE(OPTIONS()));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (R.HOW == 0) HANG_UP(D);
    if (R.HOW == 1) TYPE_LOCAL(D, "\x03");
    if (R.HOW == 2) kill(D.PID, SIGTERM);
    if (R.HOW == 3) kill(D.PID, SIGHUP);
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_PAGE(true, true) + R.LOCAL_AFTER));
    if (R.HOW != 0) {
        EXPECT_EQ(D.REMOTE, ON_LINE(UP_TO_PAGE(true, false)));
    }
    EXPECT_FALSE(TRACED("fossil 05 0 -> 0000"));
    EXPECT_NE(LAST_SOUND_CALL(), "snd 5 -> 0") << "the door itself releases nothing";
    bool COMPLETE = false;
    EXPECT_GT(WAV_PEAK(DIR + "/page.wav", &COMPLETE), 1000);
    EXPECT_TRUE(COMPLETE);
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Page, EndsDuringThePage, ::testing::ValuesIn(ENDS_DURING_THE_PAGE_ROWS),
                         ROW_NAME<ENDS_DURING_THE_PAGE_ROW>);

class Chat : public Page {
  protected:
    // The page up to the chat's first line, with the caller's EARLY bytes sent during it.
    bool START_CHAT(bool ANSI, const std::string& EARLY = "", DOOR_OPTIONS O = {}) {
        PAGE_FILES(PAGE_CFG(), DROP("COM1", ANSI ? "1" : "0"));
        if (O.ENV.empty()) O = OPTIONS();
        if (!START_PAGE(O, ANSI)) return false;
        TYPE_REMOTE(D, EARLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        TYPE_LOCAL(D, "c");
        return WAIT_REMOTE(D, ON_LINE(UP_TO_PAGE(ANSI, false) + CHAT_HEAD(ANSI, false)));
    }
    // The chat's bytes since its first line, as the caller got them.
    std::string CHAT_REMOTE(bool ANSI) {
        std::string HEAD = ON_LINE(UP_TO_PAGE(ANSI, false) + CHAT_HEAD(ANSI, false));
        return D.REMOTE.substr(std::min(HEAD.size(), D.REMOTE.size()));
    }
};

// Both sides type into one line, each in its colour, and either side's backspace and Enter
// count.
class BothSidesShareTheLine : public Chat, public ::testing::WithParamInterface<bool> {};

TEST_P(BothSidesShareTheLine, Row) {
    const bool ANSI = GetParam();
    ASSERT_TRUE(START_CHAT(ANSI, "early"));
    std::string SYS = ANSI ? SYSOP_COLOUR : "", CALLER = ANSI ? CALLER_COLOUR : "";
    std::string BS = ANSI ? BACKSPACE : "\b \b"; // a caller without ANSI gets no sequence
    std::string WANT = CALLER + "early";
    ASSERT_TRUE(WAIT_REMOTE(D, WANT.substr(WANT.size() - 5)));
    struct STEP {
        bool LOCAL;
        std::string BYTES;
        std::string SHOWN;
    };
    const STEP STEPS[] = {
        {true, "hi", SYS + "hi"},
        {false, "yo", CALLER + "yo"},
        {true, "\b", SYS + BS},
        {false, "\x7f\b", CALLER + BS + BS}, // DEL is Backspace too
        {false, "\r", "\n\r" + COLOUR(ANSI, "[s")},
        {true, "ok", SYS + "ok"},
    };
    for (const STEP& S : STEPS) {
        WANT += S.SHOWN;
        if (S.LOCAL) {
            TYPE_LOCAL(D, S.BYTES);
        } else {
            TYPE_REMOTE(D, S.BYTES);
        }
        ASSERT_TRUE(
            WAIT_REMOTE(D, ON_LINE(UP_TO_PAGE(ANSI, false) + CHAT_HEAD(ANSI, false)) + WANT));
    }
    TYPE_LOCAL(D, "\x03");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(CHAT_REMOTE(ANSI), WANT + ON_LINE(CHAT_END(ANSI)));
    EXPECT_FALSE(TRACED("fossil 05 0 -> 0000"));
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Chat, BothSidesShareTheLine, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) {
                             return std::string(I.param ? "ANSI" : "plain");
                         });

TEST_F(Chat, ALongLineWrapsItsLastWord) {
    ASSERT_TRUE(START_CHAT(false));
    TYPE_REMOTE(D, std::string(75, 'a') + " word");
    // Without ANSI the caller's cursor backs over the word and blanks it.
    std::string WANT = std::string(75, 'a') + " wor\b\b\b   \n\rword";
    EXPECT_TRUE(WAIT_REMOTE(D, WANT));
    TYPE_LOCAL(D, "\x03");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(CHAT_REMOTE(false), WANT + ON_LINE(CHAT_END(false)));
}

TEST_F(Chat, EscShellsOutAndComesBack) {
    // The command interpreter notes the terminal's mode it got.
    std::string SHELL = DIR + "/shell.sh";
    WRITE_FILE(SHELL, "#!/bin/sh\nstty -a > \"$(dirname \"$0\")/stty.txt\"\n");
    chmod(SHELL.c_str(), 0755);
    ASSERT_TRUE(START_CHAT(true, "", OPTIONS({{"COMSPEC", SHELL}})));
    TYPE_LOCAL(D, "\x1b");
    std::string WANT =
        "\x1b[37m" +
        ON_LINE("\nThe SysOp has shelled to DOS, please wait...\n\nThe SysOp is back...\n\n") +
        SYSOP_COLOUR;
    ASSERT_TRUE(WAIT_REMOTE(D, WANT));
    ASSERT_TRUE(WAIT_LOCAL(D, "\r\nType EXIT to return to BELLRING...\r\n\r\n"));
    TYPE_LOCAL(D, "\x03");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(CHAT_REMOTE(true), WANT + ON_LINE(CHAT_END(true)));
    std::string STTY = READ_FILE(DIR + "/stty.txt");
    EXPECT_NE(STTY.find(" icanon"), std::string::npos) << STTY;
    EXPECT_NE(STTY.find(" echo "), std::string::npos) << STTY;
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

TEST_F(Chat, TheCallerHangsUp) {
    ASSERT_TRUE(START_CHAT(true));
    TYPE_REMOTE(D, "bye");
    ASSERT_TRUE(WAIT_REMOTE(D, CALLER_COLOUR + "bye"));
    HANG_UP(D);
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_PAGE(true, true) + CHAT_HEAD(true, true) + CALLER_COLOUR +
                              "bye" + "\nCARRIER LOST....\n" + ESC + "[0m"));
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

// ---- What a sysop meets with real clients, under a BBS ----

// /proc's state letter of a process ('T' stopped, 'Z' ended, not yet reaped); 0 when gone.
char PROCESS_STATE(pid_t PID) {
    std::string STAT = READ_FILE("/proc/" + std::to_string(PID) + "/stat");
    size_t AT = STAT.rfind(')');
    return AT == std::string::npos || AT + 2 >= STAT.size() ? 0 : STAT[AT + 2];
}

bool GONE(pid_t PID) {
    char S = PROCESS_STATE(PID);
    return S == 0 || S == 'Z' || S == 'X';
}

template <typename F>
bool WAIT_UNTIL(F DONE, int TIMEOUT_MS = 10000) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (!DONE()) {
        if (CLOCK::now() > END) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool RAW_NOW(const DOOR& D) {
    termios T{};
    return tcgetattr(D.SLAVE, &T) == 0 && (T.c_lflag & ICANON) == 0;
}

void PAUSE_MS(int MS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(MS));
}

class UnderABbs : public Chat {};

const std::string ECHOED_SHELL = "\x1b[37m\nThe SysOp has shelled to DOS, please wait...\n";
// 4990 characters of one word as the chat breaks it at the edge of the screen.
std::string LONG_WORD() {
    std::string W;
    for (int I = 0; I < 63; I++) W += std::string(79, 'w') + "\n";
    return W + std::string(13, 'w');
}

// Each row runs the door under a parent standing in for the BBS (in the same process group,
// the terminal's foreground, as a BBS starts a door), with the bytes both sides get after
// the prompt's start, or after the chat's first line.
struct WHAT_REAL_CLIENTS_MEET_ROW {
    const char* NAME;
    bool CHAT; // from the chat's first line (else from the prompt's start)
    bool ANSI;
    std::vector<std::pair<std::string, std::string>> ENV{};
    void (*ACT)(DOOR& D, const std::string& DIR);
    std::string LOCAL{};  // as the door's texts: "\n" for a line end
    std::string REMOTE{}; //
    int STATUS;           // the BBS's: the door's own, -2 if a signal ended the BBS
    int LINGER_MS = 0;    // the BBS goes on this long after the door
    bool JOB = false;     // the door a job of its own, as a job-control shell starts it
};
const WHAT_REAL_CLIENTS_MEET_ROW WHAT_REAL_CLIENTS_MEET_ROWS[] = {
    {.NAME = "Ctrl-C at the prompt ends the door, not the BBS",
     .CHAT = false,
     .ANSI = true,
     .ACT = [](DOOR& D, const std::string&) { TYPE_LOCAL(D, "\x03"); },
     .LOCAL = "\x1b[0m",
     .STATUS = 0},
    {.NAME = "Ctrl-\\ too",
     .CHAT = false,
     .ANSI = true,
     .ACT = [](DOOR& D, const std::string&) { TYPE_LOCAL(D, "\x1c"); },
     .LOCAL = "\x1b[0m",
     .STATUS = 0},
    {.NAME = "a SIGINT sent to the door is still the break",
     .CHAT = false,
     .ANSI = true,
     .ACT = [](DOOR& D, const std::string&) { kill(D.DOOR_PID, SIGINT); },
     .LOCAL = "\x1b[0m",
     .STATUS = 0},
    {.NAME = "the caller's DEL is Backspace",
     .CHAT = false,
     .ANSI = true,
     .ACT = [](DOOR& D, const std::string&) { TYPE_REMOTE(D, "Hellx\x7fo\r"); },
     .LOCAL = "Hellx" + BACKSPACE + "o" + CLOSING(true, true),
     .REMOTE = "Hellx" + BACKSPACE + "o" + CLOSING(true, true),
     .STATUS = 1},
    {.NAME = "a caller without ANSI gets no escape sequence",
     .CHAT = false,
     .ANSI = false,
     .ACT = [](DOOR& D, const std::string&) { TYPE_REMOTE(D, "Hi yo\x7f\r"); },
     .LOCAL = "Hi\x1b[s yo" + BACKSPACE + CLOSING(false, false),
     .REMOTE = "Hi yo\b \b" + CLOSING(false, false),
     .STATUS = 1},
    {.NAME = "the sysop's ESC at the prompt is a blank on both sides",
     .CHAT = false,
     .ANSI = true,
     .ACT =
         [](DOOR& D, const std::string&) {
             TYPE_LOCAL(D, "ab\x1b");
             PAUSE_MS(100);
             TYPE_LOCAL(D, "cd\r");
         },
     .LOCAL = "ab\x1b[s cd" + CLOSING(true, true),
     .REMOTE = "ab\x1b[s cd" + CLOSING(true, true),
     .STATUS = 1},
    {.NAME = "function and cursor keys are ignored, the caller's go whole",
     .CHAT = false,
     .ANSI = true,
     .ACT =
         [](DOOR& D, const std::string&) {
             TYPE_LOCAL(D, "\x1bOP\x1b[A\x1b[20~");
             PAUSE_MS(100);
             TYPE_REMOTE(D, "\x1b[DHel\x1bOAlo\r");
         },
     .LOCAL = "Hello" + CLOSING(true, true),
     .REMOTE = "Hello" + CLOSING(true, true),
     .STATUS = 1},
    {.NAME = "a caller who says nothing goes back to the BBS",
     .CHAT = false,
     .ANSI = true,
     .ENV = {{"BELLRING_IDLE", "1"}},
     .ACT = [](DOOR&, const std::string&) {},
     .LOCAL = "No input; returning to the BBS.\n\x1b[0m",
     .REMOTE = "No input; returning to the BBS.\n\x1b[0m",
     .STATUS = 0},
    {.NAME = "the idle message after a few bytes starts a fresh line",
     .CHAT = false,
     .ANSI = false,
     .ENV = {{"BELLRING_IDLE", "1"}},
     .ACT = [](DOOR& D, const std::string&) { TYPE_REMOTE(D, "ab"); },
     .LOCAL = "ab\nNo input; returning to the BBS.\n",
     .REMOTE = "ab\nNo input; returning to the BBS.\n",
     .STATUS = 0},
    // A stop means something only where a job-control shell leads the process group: in an
    // orphaned one (a BBS's own) the system discards it, as for any program.
    {.NAME = "a stop gives the terminal back in plain colours, raw again on continue",
     .CHAT = false,
     .ANSI = true,
     .ACT =
         [](DOOR& D, const std::string&) {
             kill(D.DOOR_PID, SIGTSTP);
             ASSERT_TRUE(WAIT_UNTIL([&] { return PROCESS_STATE(D.DOOR_PID) == 'T'; }));
             EXPECT_TRUE(TERMINAL_RESTORED(D));
             kill(D.DOOR_PID, SIGCONT);
             ASSERT_TRUE(WAIT_UNTIL([&] { return RAW_NOW(D); }));
             TYPE_REMOTE(D, "Hello\r");
         },
     .LOCAL = "\x1b[0mHello" + CLOSING(true, true),
     .REMOTE = "Hello" + CLOSING(true, true),
     .STATUS = 1,
     .JOB = true},
    {.NAME = "a sysop's screen that stops reading holds the caller up one timeout",
     .CHAT = false,
     .ANSI = true,
     .ENV = {{"BELLRING_TX_TIMEOUT", "1"}},
     .ACT =
         [](DOOR& D, const std::string&) {
             tcflow(D.SLAVE, TCOOFF);
             TYPE_REMOTE(D, "Hello\r");
             FINISH(D); // what the screen did not take meanwhile is dropped
             tcflow(D.SLAVE, TCOON);
         },
     .REMOTE = "Hello" + CLOSING(true, true),
     .STATUS = 1},
    {.NAME = "a word longer than the line is broken at the edge",
     .CHAT = true,
     .ANSI = true,
     .ACT =
         [](DOOR& D, const std::string&) {
             TYPE_REMOTE(D, std::string(4990, 'w') + "\r");
             EXPECT_TRUE(WAIT_REMOTE(D, std::string(13, 'w') + "\n\r\x1b[s"));
             TYPE_LOCAL(D, "\x03");
         },
     .LOCAL = CALLER_COLOUR + LONG_WORD() + "\n\x1b[s" + CHAT_END(true),
     .REMOTE = CALLER_COLOUR + LONG_WORD() + "\n\x1b[s" + CHAT_END(true),
     .STATUS = 0},
    {.NAME = "SIGTERM during the shell ends the shell and what it started",
     .CHAT = true,
     .ANSI = true,
     .ENV = {{"COMSPEC", "./shell.sh"}},
     .ACT =
         [](DOOR& D, const std::string& DIR) {
             TYPE_LOCAL(D, "\x1b");
             std::string PIDS;
             ASSERT_TRUE(WAIT_UNTIL([&] {
                 PIDS = READ_FILE(DIR + "/pids.txt");
                 return std::count(PIDS.begin(), PIDS.end(), '\n') == 2;
             }));
             kill(D.DOOR_PID, SIGTERM);
             ASSERT_TRUE(WAIT_UNTIL([&] { return GONE(D.DOOR_PID); }));
             // While the BBS goes on: the shell's group is gone, the terminal the BBS's.
             std::istringstream IN(PIDS);
             pid_t SHELL = 0, CHILD = 0;
             IN >> SHELL >> CHILD;
             EXPECT_TRUE(WAIT_UNTIL([&] { return GONE(SHELL) && GONE(CHILD); }, 1000));
             EXPECT_EQ(tcgetpgrp(D.MASTER), D.PID);
             EXPECT_FALSE(ENDED(D)) << "the BBS was to be still there";
         },
     .LOCAL = ECHOED_SHELL + "\nType EXIT to return to BELLRING...\n\n\x1b[0m",
     .REMOTE = ECHOED_SHELL,
     .STATUS = 0,
     .LINGER_MS = 3000},
};

class WhatRealClientsMeet : public UnderABbs,
                            public ::testing::WithParamInterface<WHAT_REAL_CLIENTS_MEET_ROW> {};

TEST_P(WhatRealClientsMeet, Row) {
    const WHAT_REAL_CLIENTS_MEET_ROW& R = GetParam();
    WRITE_FILE(DIR + "/shell.sh",
               "#!/bin/sh\necho $$ > pids.txt\nsleep 30 &\necho $! >> pids.txt\nwait\n");
    chmod((DIR + "/shell.sh").c_str(), 0755);
    std::string LOCAL_HEAD, REMOTE_HEAD;
    if (R.CHAT) {
        DOOR_OPTIONS O = OPTIONS(R.ENV);
        O.BBS = true;
        O.BBS_LINGER_MS = R.LINGER_MS;
        ASSERT_TRUE(START_CHAT(R.ANSI, "", O));
        LOCAL_HEAD = ON_TTY(UP_TO_PAGE(R.ANSI, true) + CHAT_HEAD(R.ANSI, true));
        REMOTE_HEAD = ON_LINE(UP_TO_PAGE(R.ANSI, false) + CHAT_HEAD(R.ANSI, false));
        ASSERT_TRUE(WAIT_LOCAL(D, LOCAL_HEAD));
    } else {
        FILES(DIR, CFG, DROP("COM1", R.ANSI ? "1" : "0"));
        DOOR_OPTIONS O;
        O.ENV = R.ENV;
        O.BBS = true;
        O.JOB = R.JOB;
        ASSERT_TRUE(START(D, DIR, O));
        LOCAL_HEAD = ON_TTY(INTAKE(R.ANSI, true));
        REMOTE_HEAD = ON_LINE(INTAKE(R.ANSI, false));
        ASSERT_TRUE(WAIT_LOCAL(D, LOCAL_HEAD));
        ASSERT_TRUE(WAIT_REMOTE(D, REMOTE_HEAD));
    }
    R.ACT(D, DIR);
    EXPECT_EQ(FINISH(D), R.STATUS);
    EXPECT_EQ(D.LOCAL, LOCAL_HEAD + ON_TTY(R.LOCAL));
    EXPECT_EQ(D.REMOTE, REMOTE_HEAD + ON_LINE(R.REMOTE));
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(UnderABbs, WhatRealClientsMeet,
                         ::testing::ValuesIn(WHAT_REAL_CLIENTS_MEET_ROWS),
                         ROW_NAME<WHAT_REAL_CLIENTS_MEET_ROW>);

} // namespace