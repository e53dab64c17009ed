// End-to-end tests of the door up to the page: the real program in a scratch folder, a
// pseudo-terminal as the sysop's console and a socket pair as the caller's line; the exact
// bytes on both sides, the log, the exit status and the terminal afterwards.
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"
#include "tests/door_texts.h"

namespace {

using namespace door_launcher;
using namespace door_texts;
using test_support::ROW_NAME;
using test_support::operator<<;

using Door = DoorTest;

// The caller's reason, from either side, in remote and local mode, with and without colour.
struct INTAKE_ROW {
    const char* NAME;
    std::string PORT_LINE{};
    std::string GRAPHICS{}; // drop file line 10; empty: the file ends after line 8
    int COM;                // BELLRING_COM<n> given to the door
    bool REMOTE;            // remote mode expected
    std::string KEYS{};     // typed at the sysop's keyboard
    std::string CALLER{};   // typed by the caller
    std::string REASON{};   // as logged
    bool ACCEPTED;
};
const INTAKE_ROW INTAKE_ROWS[] = {
    {.NAME = "caller's reason of five characters",
     .PORT_LINE = "COM1",
     .GRAPHICS = "1",
     .COM = 1,
     .REMOTE = true,
     .CALLER = "Hello\r",
     .REASON = "Hello",
     .ACCEPTED = true},
    {.NAME = "four characters are turned away",
     .PORT_LINE = "COM1",
     .GRAPHICS = "1",
     .COM = 1,
     .REMOTE = true,
     .CALLER = "Four\r",
     .REASON = "Four",
     .ACCEPTED = false},
    {.NAME = "an empty reason, no colours, still the reset",
     .PORT_LINE = "COM1",
     .GRAPHICS = "0",
     .COM = 1,
     .REMOTE = true,
     .CALLER = "\r",
     .REASON = "",
     .ACCEPTED = false},
    {.NAME = "blanks count",
     .PORT_LINE = "COM1",
     .GRAPHICS = "3",
     .COM = 1,
     .REMOTE = true,
     .CALLER = "    x\r",
     .REASON = "    x",
     .ACCEPTED = true},
    {.NAME = "the sysop may type the reason",
     .PORT_LINE = "COM1",
     .GRAPHICS = "1",
     .COM = 1,
     .REMOTE = true,
     .KEYS = "Sysop\r",
     .REASON = "Sysop",
     .ACCEPTED = true},
    {.NAME = "a drop file of eight lines has no colours",
     .PORT_LINE = "COM1",
     .GRAPHICS = "",
     .COM = 1,
     .REMOTE = true,
     .CALLER = "Eight\r",
     .REASON = "Eight",
     .ACCEPTED = true},
    {.NAME = "COM2 is the second line",
     .PORT_LINE = "COM2 ",
     .GRAPHICS = "1",
     .COM = 2,
     .REMOTE = true,
     .CALLER = "Second\r",
     .REASON = "Second",
     .ACCEPTED = true},
    {.NAME = "COM0 is local mode",
     .PORT_LINE = "COM0",
     .GRAPHICS = "1",
     .COM = 1,
     .REMOTE = false,
     .KEYS = "Local\r",
     .REASON = "Local",
     .ACCEPTED = true},
    {.NAME = "lower-case com1 is local mode",
     .PORT_LINE = "com1",
     .GRAPHICS = "1",
     .COM = 1,
     .REMOTE = false,
     .KEYS = "Lower\r",
     .REASON = "Lower",
     .ACCEPTED = true},
    {.NAME = "LOCAL is local mode",
     .PORT_LINE = "LOCAL",
     .GRAPHICS = "1",
     .COM = 1,
     .REMOTE = false,
     .KEYS = "abc\r",
     .REASON = "abc",
     .ACCEPTED = false},
};

class DoorIntake : public DoorRows<INTAKE_ROW> {};

TEST_P(DoorIntake, AndTheReasonRule) {
    const INTAKE_ROW& R = GetParam();
    FILES(DIR, CFG, DROP(R.PORT_LINE, R.GRAPHICS));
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
    EXPECT_EQ(D.REMOTE,
              R.REMOTE ? ON_LINE(INTAKE(ANSI, false) + EDITOR_ECHO(R.REASON, ANSI) + AFTER) : "");
    std::regex RECORD("FIRST LAST [0-9]{1,2}/[0-9]{1,2}/[0-9]{4} [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}"
                      "\\.[0-9]{1,2}\n" +
                      R.REASON + "\n");
    EXPECT_TRUE(std::regex_match(LOG(), RECORD)) << LOG();
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Door, DoorIntake, ::testing::ValuesIn(INTAKE_ROWS), ROW_NAME<INTAKE_ROW>);

// The two start-up files: what parses, and each way they can be unusable.
using LINES_OR_NONE = std::optional<std::vector<std::string>>; // nullopt: no file

// The configuration with line N (from 1) made TEXT, or cut before line N when CUT.
std::vector<std::string> CFG_WITH(size_t N, const std::string& TEXT, bool CUT = false) {
    std::vector<std::string> L = CFG;
    if (CUT) {
        L.resize(N - 1);
    } else {
        L[N - 1] = TEXT;
    }
    return L;
}
std::vector<std::string> DROP_CUT(size_t KEPT) {
    std::vector<std::string> L = DROP("COM1");
    L.resize(KEPT);
    return L;
}

struct START_UP_ROW {
    const char* NAME;
    LINES_OR_NONE CFG_LINES{};
    LINES_OR_NONE DROP_LINES{};
    std::string MESSAGE{}; // empty: the run goes on
    std::string TRACE{};   // the caller's port calls
};
const START_UP_ROW START_UP_ROWS[] = {
    {.NAME = "line 2 of 78 characters",
     .CFG_LINES = CFG_WITH(2, std::string(78, 'n')),
     .DROP_LINES = DROP("COM1")},
    {.NAME = "a number followed by words",
     .CFG_LINES = CFG_WITH(3, "60 seconds"),
     .DROP_LINES = DROP("COM1")},
    {.NAME = "hours with leading zeros",
     .CFG_LINES = CFG_WITH(4, "0800 2300"),
     .DROP_LINES = DROP("COM1")},
    {.NAME = "the smallest page length",
     .CFG_LINES = CFG_WITH(3, "-32768"),
     .DROP_LINES = DROP("COM1")},
    {.NAME = "no configuration file",
     .CFG_LINES = std::nullopt,
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG: not found in @DIR@.\n"},
    {.NAME = "configuration ends before line 6",
     .CFG_LINES = CFG_WITH(6, "", true),
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG line 6: the file ends before this line.\n"},
    {.NAME = "line 2 of 79 characters pushes its newline to line 3",
     .CFG_LINES = CFG_WITH(2, std::string(79, 'n')),
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG line 3: not a number.\n"},
    {.NAME = "page length not a number",
     .CFG_LINES = CFG_WITH(3, "sixty"),
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG line 3: not a number.\n"},
    {.NAME = "page length past 16 bits",
     .CFG_LINES = CFG_WITH(3, "32768"),
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG line 3: number outside -32768 to 32767.\n"},
    {.NAME = "paging hours with one word",
     .CFG_LINES = CFG_WITH(4, "800"),
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG line 4: not a number.\n"},
    {.NAME = "paging hours past 16 bits",
     .CFG_LINES = CFG_WITH(4, "800 -99999"),
     .DROP_LINES = DROP("COM1"),
     .MESSAGE = "BELLRING.CFG line 4: number outside -32768 to 32767.\n"},
    {.NAME = "no drop file",
     .CFG_LINES = CFG,
     .DROP_LINES = std::nullopt,
     .MESSAGE = "no drop file in @DIR@: looked for DORINFO1.DEF, DORINFOn.DEF, DOOR32.SYS and "
                "DOOR.SYS.\n"},
    {.NAME = "drop file ends before the port",
     .CFG_LINES = CFG,
     .DROP_LINES = DROP_CUT(3),
     .MESSAGE = "DORINFO1.DEF line 4: the file ends before this line.\n"},
    {.NAME = "drop file ends before the last name: the port is never opened",
     .CFG_LINES = CFG,
     .DROP_LINES = DROP_CUT(7),
     .MESSAGE = "DORINFO1.DEF line 8: the file ends before this line.\n"},
    {.NAME = "port number past 16 bits",
     .CFG_LINES = CFG,
     .DROP_LINES = DROP("COM40000"),
     .MESSAGE = "DORINFO1.DEF line 4: port number out of range.\n"},
};

class DoorStartUp : public DoorRows<START_UP_ROW> {};

TEST_P(DoorStartUp, Files) {
    const START_UP_ROW& R = GetParam();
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
        if (size_t AT = MESSAGE.find("@DIR@"); AT != std::string::npos) MESSAGE.replace(AT, 5, DIR);
        EXPECT_EQ(D.LOCAL, ON_TTY(MESSAGE));
        EXPECT_EQ(D.REMOTE, "");
        EXPECT_EQ(READ_FILE(DIR + "/trace.txt"), R.TRACE);
        EXPECT_EQ(LOG(), "");
    }
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Door, DoorStartUp, ::testing::ValuesIn(START_UP_ROWS),
                         ROW_NAME<START_UP_ROW>);

TEST_F(Door, NoLineBehindThePort) {
    FILES(DIR, CFG, DROP("COM1"));
    DOOR_OPTIONS OPTIONS;
    OPTIONS.LINE = LINE10::NONE;
    OPTIONS.ENV.push_back({"BELLRING_COM1", "fd:77"});
    ASSERT_TRUE(START(D, DIR, OPTIONS));
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.LOCAL, ON_TTY("\nThis program requires a FOSSIL to operate remotely...\n\n"));
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

// Ends during the prompt: the caller hangs up, or the sysop breaks.
struct PROMPT_END_ROW {
    const char* NAME;
    std::string KEY{}; // empty: the caller hangs up
    std::string LOCAL_AFTER{};
};
const PROMPT_END_ROW PROMPT_END_ROWS[] = {
    // The sysop's terminal is left in plain colours on a fresh line.
    {.NAME = "caller hangs up", .KEY = "", .LOCAL_AFTER = "\nCARRIER LOST....\n\x1b[0m"},
    {.NAME = "Ctrl-C", .KEY = "\x03", .LOCAL_AFTER = "\x1b[0m\n"},
    {.NAME = "Ctrl-\\ as Ctrl-Break", .KEY = "\x1c", .LOCAL_AFTER = "\x1b[0m\n"},
};

class DoorEnds : public DoorRows<PROMPT_END_ROW> {};

TEST_P(DoorEnds, AtThePrompt) {
    const PROMPT_END_ROW& R = GetParam();
    FILES(DIR, CFG, DROP("COM1"));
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

INSTANTIATE_TEST_SUITE_P(Door, DoorEnds, ::testing::ValuesIn(PROMPT_END_ROWS),
                         ROW_NAME<PROMPT_END_ROW>);

// The record stays two lines whatever the caller types, and records are appended.
TEST_F(Door, LogRecords) {
    WRITE_FILE(DIR + "/BELLRING.LOG", "OLD RECORD 1/1/1990 0:0:0.0\nkept\n");
    FILES(DIR, CFG, DROP("COM1"));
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
    FILES(DIR, CFG, DROP_LINES);
    ASSERT_TRUE(START(D, DIR));
    ASSERT_TRUE(WAIT_LOCAL(D, "SYSOP: FI [2JRST LAST wants to talk..."));
    TYPE_LOCAL(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.LOCAL.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(LOG().substr(0, 15), "FI [2JRST LAST ");
}

TEST_F(Door, LogRecordHoldsTheDateAndTimeUnpadded) {
    FILES(DIR, CFG, DROP("COM1"));
    DOOR_OPTIONS OPTIONS;
    OPTIONS.ENV = FAKE_TIME("1994-03-05 09:07:03.45");
    if (OPTIONS.ENV.empty()) GTEST_SKIP() << NO_FAKETIME;
    ASSERT_TRUE(START(D, DIR, OPTIONS));
    ASSERT_TRUE(WAIT_REMOTE(D, ON_LINE(INTAKE(true, false))));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(LOG(), "FIRST LAST 5/3/1994 9:7:3.45\nHello\n");
}

// A telnet line: the caller's commands never reach the editor, and the door's line ends
// go out in telnet's form.
TEST_F(Door, ATelnetCaller) {
    FILES(DIR, CFG, DROP("COM1", "0"));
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
    FILES(DIR, CFG, DROP("COM1"));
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