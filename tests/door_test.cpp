// End-to-end tests of the door: the real program in a scratch folder, a pseudo-terminal
// as the sysop's console and a socket pair as the caller's line; the exact bytes on both
// sides, the log, the exit status and the terminal afterwards.
#include <regex>
#include <string>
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
// translation); the local screen also gets the notice to the sysop.
std::string INTAKE(bool ANSI, bool LOCAL) {
    std::string S = "\n\n" + COLOUR(ANSI, "[0;1;5;31m") + "AdLib " + COLOUR(ANSI, "[0;1;34m") +
                    "BELL RING For RA/QBBS V1.9b\n" + COLOUR(ANSI, "[32m") +
                    "----- ---- ---- --- ------- -----\n\n" + COLOUR(ANSI, "[37m") + CREDIT +
                    "\n\n\n";
    if (LOCAL) S += "SYSOP: FIRST LAST wants to talk...\n\n";
    S += COLOUR(ANSI, "[0;1;36;44m") + PROMPT + COLOUR(ANSI, "[0;1;33m") + "\n" + ESC + "[s";
    return S;
}

// After the editor: the two line ends, and either the return to the BBS or the refusal.
std::string CLOSING(bool ANSI, bool ACCEPTED) {
    std::string S = "\n\n" + COLOUR(ANSI, "[37m");
    if (ACCEPTED) {
        S += COLOUR(ANSI, "[33m") + "Returning to the BBS...\n\n" + COLOUR(ANSI, "[0m");
    } else {
        S += "Sorry, that is not considered a good explanation.\n" + ESC + "[0m";
    }
    return S;
}

// The editor's echo of a typed text: each blank is preceded by the save-cursor sequence.
std::string EDITOR_ECHO(const std::string& TEXT) {
    std::string OUT;
    for (char C : TEXT) {
        if (C == ' ') OUT += ESC + "[s";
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
        {"blanks count", "COM1", "2", 1, true, "", "    x\r", "    x", true},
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
        EXPECT_EQ(FINISH(D), R.ACCEPTED ? 0 : 1);
        std::string AFTER = EDITOR_ECHO(R.REASON) + CLOSING(ANSI, R.ACCEPTED);
        EXPECT_EQ(D.LOCAL, ON_TTY(UP_TO_EDITOR + AFTER));
        EXPECT_EQ(D.REMOTE, R.REMOTE ? ON_LINE(INTAKE(ANSI, false) + AFTER) : "");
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
        {"no configuration file", nullptr, &GOOD_DROP,
         "BELLRING.CFG line 1: the file cannot be opened.\n", ""},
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
        {"no drop file", &CFG, nullptr, "DORINFO1.DEF line 1: the file cannot be opened.\n", ""},
        {"drop file ends before the port", &CFG, &DROP_3,
         "DORINFO1.DEF line 4: the file ends before this line.\n", ""},
        {"drop file ends before the last name: the port is closed again", &CFG, &DROP_7,
         "DORINFO1.DEF line 8: the file ends before this line.\n",
         "fossil 04 0 -> 1954\nfossil 05 0 -> 0000\n"},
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
            EXPECT_EQ(FINISH(D), 0);
            EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false) + "Hello" + CLOSING(true, true)));
        } else {
            EXPECT_EQ(FINISH(D), 1);
            EXPECT_EQ(D.LOCAL, ON_TTY(R.MESSAGE));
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
        {"caller hangs up", "", "\nCARRIER LOST....\n"},
        {"Ctrl-C", "\x03", ""},
        {"Ctrl-\\ as Ctrl-Break", "\x1c", ""},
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
    TYPE_REMOTE(D, "line\nfeed\x1b[2J\tend\r");
    EXPECT_EQ(FINISH(D), 0);
    // The line feed is echoed bare, the caller's ESC as a blank.
    EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false)) + EDITOR_ECHO("line\nfeed [2J\tend") +
                            ON_LINE(CLOSING(true, true)));
    std::regex RECORD("OLD RECORD 1/1/1990 0:0:0.0\nkept\n"
                      "FIRST LAST [0-9/]+ [0-9:]+\\.[0-9]+\nline feed \\[2J end\n");
    EXPECT_TRUE(std::regex_match(LOG(), RECORD)) << LOG();
}

TEST_F(Door, LogRecordHoldsTheDateAndTimeUnpadded) {
    FILES(CFG, DROP("COM1"));
    DOOR_OPTIONS OPTIONS;
    OPTIONS.ENV = FAKE_TIME("1994-03-05 09:07:03.45");
    if (OPTIONS.ENV.empty()) GTEST_SKIP() << "libfaketime is not installed";
    ASSERT_TRUE(START(D, DIR, OPTIONS));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(LOG(), "FIRST LAST 5/3/1994 9:7:3.45\nHello\n");
}

TEST_F(Door, LogThatCannotBeWrittenOnlyWarns) {
    ASSERT_EQ(mkdir((DIR + "/BELLRING.LOG").c_str(), 0755), 0);
    FILES(CFG, DROP("COM1"));
    ASSERT_TRUE(START(D, DIR));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 0);
    const std::string AFTER = "\n\n" + ESC + "[37m";
    EXPECT_EQ(D.LOCAL,
              ON_TTY(INTAKE(true, true) + "Hello" + AFTER +
                     "Warning: BELLRING.LOG cannot be written; this page is not logged.\n" + ESC +
                     "[33mReturning to the BBS...\n\n" + ESC + "[0m"));
    EXPECT_EQ(D.REMOTE, ON_LINE(INTAKE(true, false) + "Hello" + CLOSING(true, true)));
}

} // namespace
