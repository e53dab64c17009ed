// End-to-end tests of the door: the real program in a scratch folder, a pseudo-terminal
// as the sysop's console and a socket pair as the caller's line; the exact bytes on both
// sides, the log, the exit status and the terminal afterwards.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_harness.h"

namespace {

using namespace door_harness;

const std::string ESC = "\x1b";
const std::string CREDIT = "Pages the SysOp with a song on the AdLib music card.";
const std::string PROMPT =
    "Please give a brief explanation of why you want to page the SysOp:             ";

const std::vector<std::string> CFG = {"BELLRING configuration",
                                      "The SysOp is being paged, please wait...",
                                      "60",
                                      "800 2300",
                                      "SONG.ROL",
                                      "BANK.BNK"};

std::vector<std::string> DROP(const std::string& PORT_LINE, const std::string& GRAPHICS = "1") {
    std::vector<std::string> L = {"TEST BBS",         "SYS", "OP",    PORT_LINE,
                                  "38400 BAUD,N,8,1", "0",   "FIRST", "LAST"};
    if (!GRAPHICS.empty()) {
        L.push_back("LOCAL");
        L.push_back(GRAPHICS);
    }
    return L;
}

std::string COLOUR(bool ANSI, const std::string& SEQUENCE) {
    return ANSI ? ESC + SEQUENCE : std::string();
}

// What both sides get up to the editor's start, as the door's texts (before line-end
// translation); the local screen also gets the notice to the sysop, and the editor's
// save-cursor, which a caller gets only with ANSI.
std::string INTAKE(bool ANSI, bool LOCAL) {
    std::string S = "\n\n" + COLOUR(ANSI, "[0;1;5;31m") + "AdLib " + COLOUR(ANSI, "[0;1;34m") +
                    "BELL RING For RA/QBBS V1.9b\n" + COLOUR(ANSI, "[32m") +
                    "----- ---- ---- --- ------- -----\n\n" + COLOUR(ANSI, "[37m") + CREDIT +
                    "\n\n\n";
    if (LOCAL) S += "SYSOP: FIRST LAST wants to talk...\n\n";
    S += COLOUR(ANSI, "[0;1;36;44m") + PROMPT + COLOUR(ANSI, "[0;1;33m") + "\n" +
         COLOUR(ANSI || LOCAL, "[s");
    return S;
}

// After the editor: the two line ends, and either the refusal of the reason or, for an
// accepted one, the next check's refusal (these runs have no sound driver: status 1 too).
std::string CLOSING(bool ANSI, bool ACCEPTED) {
    std::string S = "\n\n" + COLOUR(ANSI, "[37m");
    if (ACCEPTED) {
        S += "Sound driver not installed.\n" + COLOUR(ANSI, "[0m");
    } else {
        S += "Sorry, that is not considered a good explanation.\n" + COLOUR(ANSI, "[0m");
    }
    return S;
}

// The editor's echo of a typed text: each blank is preceded by the save-cursor sequence
// (on the sysop's screen, and for a caller with ANSI).
std::string EDITOR_ECHO(const std::string& TEXT, bool SAVES = true) {
    std::string OUT;
    for (char C : TEXT) {
        if (C == ' ' && SAVES) OUT += ESC + "[s";
        OUT += C;
    }
    return OUT;
}

class Door : public ::testing::Test {
  protected:
    std::string DIR;
    DOOR D;

    void SetUp() override {
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
    }
    void TearDown() override {
        CLOSE(D);
        if (HasFailure()) {
            std::cerr << "local: " << ::testing::PrintToString(D.LOCAL) << "\n"
                      << "remote: " << ::testing::PrintToString(D.REMOTE) << "\n"
                      << "stderr: " << READ_FILE(DIR + "/stderr.txt") << "\n";
        }
        REMOVE_DIR(DIR);
    }

    void FILES(const std::vector<std::string>& CFG_LINES,
               const std::vector<std::string>& DROP_LINES) {
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG_LINES));
        WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(DROP_LINES));
    }

    // A fresh run in a fresh folder, for the next row of a table.
    void NEXT_ROW() {
        TearDown();
        D = DOOR();
        SetUp();
    }

    std::string LOG() { return READ_FILE(DIR + "/BELLRING.LOG"); }
};

// The caller's reason, from either side, in remote and local mode, with and without colour.
TEST_F(Door, IntakeAndTheReasonRule) {
    struct ROW {
        const char* NAME;
        std::string PORT_LINE;
        std::string GRAPHICS; // drop file line 10; empty: the file ends after line 8
        int COM;              // BELLRING_COM<n> given to the door
        bool REMOTE;          // remote mode expected
        std::string KEYS;     // typed at the sysop's keyboard
        std::string CALLER;   // typed by the caller
        std::string REASON;   // as logged
        bool ACCEPTED;
    };
    const ROW ROWS[] = {
        {"caller's reason of five characters", "COM1", "1", 1, true, "", "Hello\r", "Hello", true},
        {"four characters are turned away", "COM1", "1", 1, true, "", "Four\r", "Four", false},
        {"an empty reason, no colours, still the reset", "COM1", "0", 1, true, "", "\r", "", false},
        {"blanks count", "COM1", "3", 1, true, "", "    x\r", "    x", true},
        {"the sysop may type the reason", "COM1", "1", 1, true, "Sysop\r", "", "Sysop", true},
        {"a drop file of eight lines has no colours", "COM1", "", 1, true, "", "Eight\r", "Eight",
         true},
        {"COM2 is the second line", "COM2 ", "1", 2, true, "", "Second\r", "Second", true},
        {"COM0 is local mode", "COM0", "1", 1, false, "Local\r", "", "Local", true},
        {"lower-case com1 is local mode", "com1", "1", 1, false, "Lower\r", "", "Lower", true},
        {"LOCAL is local mode", "LOCAL", "1", 1, false, "abc\r", "", "abc", false},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
        FILES(CFG, DROP(R.PORT_LINE, R.GRAPHICS));
        DOOR_OPTIONS OPTIONS;
        OPTIONS.COM = R.COM;
        ASSERT_TRUE(START(D, DIR, OPTIONS));
        bool ANSI = R.GRAPHICS == "1";
        std::string UP_TO_EDITOR = INTAKE(ANSI, true);
        ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(UP_TO_EDITOR)));
        if (R.REMOTE) {
            ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(ANSI, false))));
        }
        TYPE_LOCAL(D, R.KEYS);
        TYPE_REMOTE(D, R.CALLER);
        EXPECT_EQ(FINISH(D), 1);
        std::string AFTER = CLOSING(ANSI, R.ACCEPTED);
        EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_EDITOR + EDITOR_ECHO(R.REASON) + AFTER));
        EXPECT_EQ(D.REMOTE, R.REMOTE
                                ? ON_LINE(INTAKE(ANSI, false) + EDITOR_ECHO(R.REASON, ANSI) + AFTER)
                                : "");
        std::regex RECORD(
            "FIRST LAST [0-9]{1,2}/[0-9]{1,2}/[0-9]{4} [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}"
            "\\.[0-9]{1,2}\n" +
            R.REASON + "\n");
        EXPECT_TRUE(std::regex_match(LOG(), RECORD)) << LOG();
        EXPECT_TRUE(TERMINAL_RESTORED(D));
    }
}

// The two start-up files: what parses, and each way they can be unusable.
TEST_F(Door, StartUpFiles) {
    std::vector<std::string> LONG_2 = CFG, SPLIT_2 = CFG, SHORT = CFG, WORDY = CFG, ZEROS = CFG,
                             BAD_3 = CFG, BIG_3 = CFG, NEG_3 = CFG, ONE_HOUR = CFG, BAD_4 = CFG;
    LONG_2[1] = std::string(78, 'n');
    SPLIT_2[1] = std::string(79, 'n');
    SHORT.pop_back();
    WORDY[2] = "60 seconds";
    ZEROS[3] = "0800 2300";
    BAD_3[2] = "sixty";
    BIG_3[2] = "32768";
    NEG_3[2] = "-32768";
    ONE_HOUR[3] = "800";
    BAD_4[3] = "800 -99999";
    const std::vector<std::string> GOOD_DROP = DROP("COM1");
    std::vector<std::string> DROP_3(GOOD_DROP.begin(), GOOD_DROP.begin() + 3);
    std::vector<std::string> DROP_7(GOOD_DROP.begin(), GOOD_DROP.begin() + 7);
    std::vector<std::string> BIG_PORT = DROP("COM40000");
    struct ROW {
        const char* NAME;
        const std::vector<std::string>* CFG_LINES;  // null: no file
        const std::vector<std::string>* DROP_LINES; // null: no file
        std::string MESSAGE;                        // empty: the run goes on
        std::string TRACE;                          // the caller's port calls
    };
    const ROW ROWS[] = {
        {"line 2 of 78 characters", &LONG_2, &GOOD_DROP, "", ""},
        {"a number followed by words", &WORDY, &GOOD_DROP, "", ""},
        {"hours with leading zeros", &ZEROS, &GOOD_DROP, "", ""},
        {"the smallest page length", &NEG_3, &GOOD_DROP, "", ""},
        {"no configuration file", nullptr, &GOOD_DROP, "BELLRING.CFG: not found in @DIR@.\n", ""},
        {"configuration ends before line 6", &SHORT, &GOOD_DROP,
         "BELLRING.CFG line 6: the file ends before this line.\n", ""},
        {"line 2 of 79 characters pushes its newline to line 3", &SPLIT_2, &GOOD_DROP,
         "BELLRING.CFG line 3: not a number.\n", ""},
        {"page length not a number", &BAD_3, &GOOD_DROP, "BELLRING.CFG line 3: not a number.\n",
         ""},
        {"page length past 16 bits", &BIG_3, &GOOD_DROP,
         "BELLRING.CFG line 3: number outside -32768 to 32767.\n", ""},
        {"paging hours with one word", &ONE_HOUR, &GOOD_DROP,
         "BELLRING.CFG line 4: not a number.\n", ""},
        {"paging hours past 16 bits", &BAD_4, &GOOD_DROP,
         "BELLRING.CFG line 4: number outside -32768 to 32767.\n", ""},
        {"no drop file", &CFG, nullptr,
         "no drop file in @DIR@: looked for DORINFO1.DEF, DORINFOn.DEF, DOOR32.SYS and "
         "DOOR.SYS.\n",
         ""},
        {"drop file ends before the port", &CFG, &DROP_3,
         "DORINFO1.DEF line 4: the file ends before this line.\n", ""},
        {"drop file ends before the last name: the port is never opened", &CFG, &DROP_7,
         "DORINFO1.DEF line 8: the file ends before this line.\n", ""},
        {"port number past 16 bits", &CFG, &BIG_PORT,
         "DORINFO1.DEF line 4: port number out of range.\n", ""},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
        if (R.CFG_LINES) WRITE_FILE(DIR + "/BELLRING.CFG", LINES(*R.CFG_LINES));
        if (R.DROP_LINES) WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(*R.DROP_LINES));
        DOOR_OPTIONS OPTIONS;
        OPTIONS.ENV.push_back({"BELLRING_TRACE", DIR + "/trace.txt"});
        ASSERT_TRUE(START(D, DIR, OPTIONS));
        if (R.MESSAGE.empty()) {
            ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
            TYPE_REMOTE(D, "Hello\r");
            EXPECT_EQ(FINISH(D), 1);
            EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false) + "Hello" + CLOSING(true, true)));
        } else {
            EXPECT_EQ(FINISH(D), 1);
            std::string MESSAGE = R.MESSAGE; // the folder searched, as the message names it
            if (size_t AT = MESSAGE.find("@DIR@"); AT != std::string::npos) {
                MESSAGE.replace(AT, 5, DIR);
            }
            EXPECT_EQ(D.LOCAL, ON_TTY(MESSAGE));
            EXPECT_EQ(D.REMOTE, "");
            EXPECT_EQ(READ_FILE(DIR + "/trace.txt"), R.TRACE);
            EXPECT_EQ(LOG(), "");
        }
        EXPECT_TRUE(TERMINAL_RESTORED(D));
    }
}

TEST_F(Door, NoLineBehindThePort) {
    FILES(CFG, DROP("COM1"));
    DOOR_OPTIONS OPTIONS;
    OPTIONS.LINE = false;
    OPTIONS.ENV.push_back({"BELLRING_COM1", "fd:77"});
    ASSERT_TRUE(START(D, DIR, OPTIONS));
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.LOCAL, ON_TTY("\nThis program requires a FOSSIL to operate remotely...\n\n"));
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

// Ends during the prompt: the caller hangs up, or the sysop breaks.
TEST_F(Door, EndsAtThePrompt) {
    struct ROW {
        const char* NAME;
        std::string KEY; // empty: the caller hangs up
        std::string LOCAL_AFTER;
    };
    const ROW ROWS[] = {
        // The sysop's terminal is left in plain colours on a fresh line.
        {"caller hangs up", "", "\nCARRIER LOST....\n\x1b[0m"},
        {"Ctrl-C", "\x03", "\x1b[0m\n"},
        {"Ctrl-\\ as Ctrl-Break", "\x1c", "\x1b[0m\n"},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
        FILES(CFG, DROP("COM1"));
        ASSERT_TRUE(START(D, DIR));
        ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
        ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(INTAKE(true, true))));
        TYPE_REMOTE(D, "half");
        ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(INTAKE(true, true)) + "half"));
        if (R.KEY.empty()) {
            HANG_UP(D);
        } else {
            TYPE_LOCAL(D, R.KEY);
        }
        EXPECT_EQ(FINISH(D), 0);
        EXPECT_EQ(D.LOCAL, ON_TTY(INTAKE(true, true) + "half" + R.LOCAL_AFTER));
        if (!R.KEY.empty()) {
            EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false)) + "half");
        }
        EXPECT_EQ(LOG(), "");
        EXPECT_TRUE(TERMINAL_RESTORED(D));
    }
}

// The record stays two lines whatever the caller types, and records are appended.
TEST_F(Door, LogRecords) {
    WRITE_FILE(DIR + "/BELLRING.LOG", "OLD RECORD 1/1/1990 0:0:0.0\nkept\n");
    FILES(CFG, DROP("COM1"));
    ASSERT_TRUE(START(D, DIR));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "line\nfeed\x1b[2J\x1bx\tend\r");
    EXPECT_EQ(FINISH(D), 1);
    // The line feed is echoed bare, the caller's escape sequence not at all, a lone ESC as
    // a blank.
    EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false)) + EDITOR_ECHO("line\nfeed x\tend") +
                            ON_LINE(CLOSING(true, true)));
    std::regex RECORD("OLD RECORD 1/1/1990 0:0:0.0\nkept\n"
                      "FIRST LAST [0-9/]+ [0-9:]+\\.[0-9]+\nline feed x end\n");
    EXPECT_TRUE(std::regex_match(LOG(), RECORD)) << LOG();
}

TEST_F(Door, AFilesLastLineNeedsNoLineEnd) {
    // A last line that ends with the file keeps its last character: only a line end, or
    // the 79th character of a line too long to read at once, is taken off.
    std::string DROP_TEXT = LINES(DROP("COM0", ""));
    DROP_TEXT.pop_back();
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG));
    WRITE_FILE(DIR + "/DORINFO1.DEF", DROP_TEXT);
    ASSERT_TRUE(START(D, DIR));
    ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(INTAKE(false, true))));
    TYPE_LOCAL(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(LOG().substr(0, 11), "FIRST LAST ");
}

TEST_F(Door, ControlCharactersInTheNamesAreBlanks) {
    // The names come from the caller's account; an ESC in one must not reach the sysop's
    // terminal, nor split the log record.
    std::vector<std::string> DROP_LINES = DROP("COM0", "");
    DROP_LINES[6] = "FI\x1b[2JRST";
    FILES(CFG, DROP_LINES);
    ASSERT_TRUE(START(D, DIR));
    ASSERT_TRUE(WAIT_LOCAL(D, "SYSOP: FI [2JRST LAST wants to talk..."));
    TYPE_LOCAL(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.LOCAL.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(LOG().substr(0, 15), "FI [2JRST LAST ");
}

TEST_F(Door, LogRecordHoldsTheDateAndTimeUnpadded) {
    FILES(CFG, DROP("COM1"));
    DOOR_OPTIONS OPTIONS;
    OPTIONS.ENV = FAKE_TIME("1994-03-05 09:07:03.45");
    if (OPTIONS.ENV.empty()) GTEST_SKIP() << "libfaketime is not installed";
    ASSERT_TRUE(START(D, DIR, OPTIONS));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(LOG(), "FIRST LAST 5/3/1994 9:7:3.45\nHello\n");
}

// A telnet line: the caller's commands never reach the editor, and the door's line ends
// go out in telnet's form.
TEST_F(Door, ATelnetCaller) {
    FILES(CFG, DROP("COM1", "0"));
    DOOR_OPTIONS OPTIONS;
    OPTIONS.SUFFIX = ",telnet";
    ASSERT_TRUE(START(D, DIR, OPTIONS));
    ASSERT_TRUE(WAIT_LOCAL(D, ON_TTY(INTAKE(false, true))));
    TYPE_REMOTE(D, std::string("\xff\xfb\x01He\xff\xfa\x18\x00xterm\xff\xf0llo\r\0", 21));
    EXPECT_EQ(FINISH(D), 1);
    std::string CR_NUL = std::string("\n\r\0", 3);
    EXPECT_EQ(D.REMOTE.substr(0, 6), CR_NUL + CR_NUL);
    EXPECT_EQ(LOG().substr(LOG().find('\n')), "\nHello\n");
}

TEST_F(Door, LogThatCannotBeWrittenOnlyWarns) {
    ASSERT_EQ(mkdir((DIR + "/BELLRING.LOG").c_str(), 0755), 0);
    FILES(CFG, DROP("COM1"));
    ASSERT_TRUE(START(D, DIR));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 1);
    const std::string AFTER = "\n\n" + ESC + "[37m";
    EXPECT_EQ(D.LOCAL,
              ON_TTY(INTAKE(true, true) + "Hello" + AFTER +
                     "Warning: BELLRING.LOG cannot be written; this page is not logged.\n" +
                     "Sound driver not installed.\n" + ESC + "[0m"));
    EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false) + "Hello" + CLOSING(true, true)));
}

} // namespace

// ---- The page, the answer and the chat ----

namespace {

using namespace door_harness;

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

class Page : public Door {
  protected:
    void PAGE_FILES(const std::vector<std::string>& CFG_LINES,
                    const std::vector<std::string>& DROP_LINES = DROP("COM1")) {
        FILES(CFG_LINES, DROP_LINES);
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
            WRITE_FILE(DIR + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
        }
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
TEST_F(Page, TheSysopsAnswer) {
    struct ROW {
        const char* NAME;
        std::string KEY;
        bool ANSI;
        std::string AFTER; // what follows the page on both sides ("" for the chat)
        bool CHAT;
    };
    const ROW ROWS[] = {
        {"A aborts", "A", true, ABORTED + RETURNING(true), false},
        {"a aborts too", "a", false, ABORTED + RETURNING(false), false},
        {"another key ends the page", "x", true, RETURNING(true), false},
        {"Enter ends the page", "\r", true, RETURNING(true), false},
        {"ESC ends the page", "\x1b", true, RETURNING(true), false},
        {"an arrow key is another key", "\x1b[A", true, RETURNING(true), false},
        // Their scan codes are the letters C and A.
        {"F9 is another key, not the chat", "\x1b[20~", true, RETURNING(true), false},
        {"F7 is another key, not the abort", "\x1b[18~", false, RETURNING(false), false},
        {"C chats", "C", true, "", true},
        {"c chats without colours", "c", false, "", true},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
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
}

// The page length: none, negative, a short one, and a page across midnight.
TEST_F(Page, ThePageTimeRunsOut) {
    struct ROW {
        const char* NAME;
        std::string LENGTH;
        std::string STARTS; // the time of day the door starts at; empty: the real clock
        bool MUSIC;         // the pump ran
    };
    const ROW ROWS[] = {
        {"no page time", "0", "", false},
        {"a negative page time", "-5", "", false},
        {"two seconds", "2", "", true},
        {"across midnight the page ends at once", "60", "1994-03-05 23:59:58", true},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
        auto ENV = R.STARTS.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                    : FAKE_TIME(R.STARTS, false);
        if (!R.STARTS.empty() && ENV.empty()) continue; // no libfaketime here
        PAGE_FILES(PAGE_CFG(R.LENGTH));
        ASSERT_TRUE(START_PAGE(OPTIONS(ENV)));
        // Far less than the 60 seconds the midnight row would otherwise take.
        EXPECT_EQ(FINISH(D, 15000), 0);
        EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_PAGE(true, true) + RETURNING(true)));
        EXPECT_EQ(D.REMOTE, ON_LINE(UP_TO_PAGE(true, false) + RETURNING(true)));
        EXPECT_EQ(TRACED("snd 3 1 -> 0"), R.MUSIC) << TRACE();
        EXPECT_EQ(LAST_SOUND_CALL(), "snd 5 -> 0");
    }
}

// The checks before the page, at a fixed time of day.
TEST_F(Page, PagingHoursAndTheSoundDriver) {
    struct ROW {
        const char* NAME;
        std::string HOURS;
        std::string AT;
        std::string SOUND;   // BELLRING_SOUND; empty: a WAV file
        std::string REFUSAL; // empty: the page goes ahead
    };
    const ROW ROWS[] = {
        {"the first minute is inside", "800 2300", "1994-03-05 08:00:00", "", ""},
        {"the last minute is inside", "800 2300", "1994-03-05 23:00:59", "", ""},
        {"a minute early", "800 2300", "1994-03-05 07:59:59", "",
         "Paging hours are from 800 to 2300.\n"},
        {"a minute late", "800 2300", "1994-03-05 23:01:00", "",
         "Paging hours are from 800 to 2300.\n"},
        {"the words as written", "0800   2300", "1994-03-05 07:00:00", "",
         "Paging hours are from 0800 to 2300.\n"},
        {"a window across midnight is never open", "2200 200", "1994-03-05 23:30:00", "",
         "Paging hours are from 2200 to 200.\n"},
        {"no sound driver", "0 2359", "1994-03-05 12:00:00", "none",
         "Sound driver not installed.\n"},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
        auto ENV = FAKE_TIME(R.AT);
        if (ENV.empty()) GTEST_SKIP() << "libfaketime is not installed";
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
}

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
TEST_F(Page, EndsDuringThePage) {
    struct ROW {
        const char* NAME;
        int HOW; // 0 hang-up, 1 Ctrl-C, 2 SIGTERM, 3 SIGHUP
        std::string LOCAL_AFTER;
    };
    const ROW ROWS[] = {
        // The sysop's terminal is left in plain colours.
        {"the caller hangs up", 0, "\nCARRIER LOST....\n\x1b[0m"},
        {"Ctrl-C", 1, "\x1b[0m"},
        {"SIGTERM", 2, "\x1b[0m"},
        {"SIGHUP", 3, "\x1b[0m"},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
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
}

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
TEST_F(Chat, BothSidesShareTheLine) {
    for (bool ANSI : {true, false}) {
        SCOPED_TRACE(ANSI ? "ANSI" : "plain");
        NEXT_ROW();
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
}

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

// Each row runs the door under a parent standing in for the BBS (in the same process group,
// the terminal's foreground, as a BBS starts a door), with the bytes both sides get after
// the prompt's start, or after the chat's first line.
TEST_F(UnderABbs, WhatRealClientsMeet) {
    struct ROW {
        const char* NAME;
        bool CHAT; // from the chat's first line (else from the prompt's start)
        bool ANSI;
        std::vector<std::pair<std::string, std::string>> ENV;
        void (*ACT)(DOOR& D, const std::string& DIR);
        std::string LOCAL;  // as the door's texts: "\n" for a line end
        std::string REMOTE; //
        int STATUS;         // the BBS's: the door's own, -2 if a signal ended the BBS
        int LINGER_MS = 0;  // the BBS goes on this long after the door
    };
    const std::string ECHOED_SHELL = "\x1b[37m\nThe SysOp has shelled to DOS, please wait...\n";
    std::string LONG_WORD;
    for (int I = 0; I < 63; I++) LONG_WORD += std::string(79, 'w') + "\n";
    LONG_WORD += std::string(13, 'w');
    const ROW ROWS[] = {
        {"Ctrl-C at the prompt ends the door, not the BBS",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) { TYPE_LOCAL(D, "\x03"); },
         "\x1b[0m",
         "",
         0},
        {"Ctrl-\\ too",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) { TYPE_LOCAL(D, "\x1c"); },
         "\x1b[0m",
         "",
         0},
        {"a SIGINT sent to the door is still the break",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) { kill(D.DOOR_PID, SIGINT); },
         "\x1b[0m",
         "",
         0},
        {"the caller's DEL is Backspace",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) { TYPE_REMOTE(D, "Hellx\x7fo\r"); },
         "Hellx" + BACKSPACE + "o" + CLOSING(true, true),
         "Hellx" + BACKSPACE + "o" + CLOSING(true, true),
         1},
        {"a caller without ANSI gets no escape sequence",
         false,
         false,
         {},
         [](DOOR& D, const std::string&) { TYPE_REMOTE(D, "Hi yo\x7f\r"); },
         "Hi\x1b[s yo" + BACKSPACE + CLOSING(false, false),
         "Hi yo\b \b" + CLOSING(false, false),
         1},
        {"the sysop's ESC at the prompt is a blank on both sides",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) {
             TYPE_LOCAL(D, "ab\x1b");
             PAUSE_MS(100);
             TYPE_LOCAL(D, "cd\r");
         },
         "ab\x1b[s cd" + CLOSING(true, true),
         "ab\x1b[s cd" + CLOSING(true, true),
         1},
        {"function and cursor keys are ignored, the caller's go whole",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) {
             TYPE_LOCAL(D, "\x1bOP\x1b[A\x1b[20~");
             PAUSE_MS(100);
             TYPE_REMOTE(D, "\x1b[DHel\x1bOAlo\r");
         },
         "Hello" + CLOSING(true, true),
         "Hello" + CLOSING(true, true),
         1},
        {"a caller who says nothing goes back to the BBS",
         false,
         true,
         {{"BELLRING_IDLE", "1"}},
         [](DOOR&, const std::string&) {},
         "No input; returning to the BBS.\n\x1b[0m",
         "No input; returning to the BBS.\n\x1b[0m",
         0},
        {"the idle message after a few bytes starts a fresh line",
         false,
         false,
         {{"BELLRING_IDLE", "1"}},
         [](DOOR& D, const std::string&) { TYPE_REMOTE(D, "ab"); },
         "ab\nNo input; returning to the BBS.\n",
         "ab\nNo input; returning to the BBS.\n",
         0},
        {"a stop gives the terminal back in plain colours, raw again on continue",
         false,
         true,
         {},
         [](DOOR& D, const std::string&) {
             kill(D.DOOR_PID, SIGTSTP);
             ASSERT_TRUE(WAIT_UNTIL([&] { return PROCESS_STATE(D.DOOR_PID) == 'T'; }));
             EXPECT_TRUE(TERMINAL_RESTORED(D));
             kill(D.DOOR_PID, SIGCONT);
             ASSERT_TRUE(WAIT_UNTIL([&] { return RAW_NOW(D); }));
             TYPE_REMOTE(D, "Hello\r");
         },
         "\x1b[0mHello" + CLOSING(true, true),
         "Hello" + CLOSING(true, true),
         1},
        {"a sysop's screen that stops reading holds the caller up one timeout",
         false,
         true,
         {{"BELLRING_TX_TIMEOUT", "1"}},
         [](DOOR& D, const std::string&) {
             tcflow(D.SLAVE, TCOOFF);
             TYPE_REMOTE(D, "Hello\r");
             FINISH(D); // what the screen did not take meanwhile is dropped
             tcflow(D.SLAVE, TCOON);
         },
         "",
         "Hello" + CLOSING(true, true),
         1},
        {"a word longer than the line is broken at the edge",
         true,
         true,
         {},
         [](DOOR& D, const std::string&) {
             TYPE_REMOTE(D, std::string(4990, 'w') + "\r");
             EXPECT_TRUE(WAIT_REMOTE(D, std::string(13, 'w') + "\n\r\x1b[s"));
             TYPE_LOCAL(D, "\x03");
         },
         CALLER_COLOUR + LONG_WORD + "\n\x1b[s" + CHAT_END(true),
         CALLER_COLOUR + LONG_WORD + "\n\x1b[s" + CHAT_END(true),
         0},
        {"SIGTERM during the shell ends the shell and what it started",
         true,
         true,
         {{"COMSPEC", "./shell.sh"}},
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
         ECHOED_SHELL + "\nType EXIT to return to BELLRING...\n\n\x1b[0m",
         ECHOED_SHELL,
         0,
         3000},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        NEXT_ROW();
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
            FILES(CFG, DROP("COM1", R.ANSI ? "1" : "0"));
            DOOR_OPTIONS O;
            O.ENV = R.ENV;
            O.BBS = true;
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
}

} // namespace
