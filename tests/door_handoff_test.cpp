// End-to-end tests of how a BBS hands the caller to the door: DOOR32.SYS and DOOR.SYS
// against the DORINFO1.DEF runs they stand for, the drop file named or looked for, the
// caller on standard input and output, local mode refused on a socket, and a door started
// by a daemon with no terminal at all.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/opl2/opl2.h"
#include "tests/door_launcher.h"
#include "tests/drop_files.h"

namespace {

using namespace door_launcher;
using drop_files::DOOR32;
using drop_files::DOORSYS;
using drop_files::DORINFO;
using test_support::ROW_NAME;
using test_support::operator<<;

const std::string ESC = "\x1b";
const std::string PROMPT =
    "Please give a brief explanation of why you want to page the SysOp:             ";
const std::string NOTICE = "The SysOp is being paged, please wait...";
const std::string FOSSIL_FAULT = "\nThis program requires a FOSSIL to operate remotely...\n\n";

std::string COLOUR(bool ANSI, const std::string& SEQUENCE) {
    return ANSI ? ESC + SEQUENCE : std::string();
}

// What the caller gets up to the line editor's start.
std::string INTAKE(bool ANSI) {
    return "\n\n" + COLOUR(ANSI, "[0;1;5;31m") + "AdLib " + COLOUR(ANSI, "[0;1;34m") +
           "BELL RING For RA/QBBS V1.9b\n" + COLOUR(ANSI, "[32m") +
           "----- ---- ---- --- ------- -----\n\n" + COLOUR(ANSI, "[37m") +
           "Pages the SysOp with a song on the AdLib music card.\n\n\n" +
           COLOUR(ANSI, "[0;1;36;44m") + PROMPT + COLOUR(ANSI, "[0;1;33m") + "\n" +
           COLOUR(ANSI, "[s");
}

// The reason "Hello" accepted, with no sound driver: refused after it.
std::string NO_SOUND(bool ANSI) {
    return INTAKE(ANSI) + "Hello\n\n" + COLOUR(ANSI, "[37m") + "Sound driver not installed.\n" +
           COLOUR(ANSI, "[0m");
}

std::string UP_TO_PAGE(bool ANSI) {
    return INTAKE(ANSI) + "Hello\n\n" + COLOUR(ANSI, "[37m") + NOTICE + "\n";
}

std::string RETURNING(bool ANSI) {
    return COLOUR(ANSI, "[33m") + "Returning to the BBS...\n\n" + COLOUR(ANSI, "[0m");
}

// The caller's bytes on a telnet line: a CR goes as CR NUL.
std::string TELNET(const std::string& BYTES) {
    std::string OUT;
    for (char C : BYTES) {
        OUT += C;
        if (C == '\r') OUT += '\0';
    }
    return OUT;
}

std::vector<std::string> CFG(const std::string& LENGTH = "60") {
    return {"BELLRING configuration", NOTICE, LENGTH, "0 2359", "WESTMIN.ROL", "DEMO.BNK"};
}

// ---- running the door ----

// The door under test gets the demo's song and bank; the runs name their line themselves
// (in the drop file, or BELLRING_COM1).
DOOR_OPTIONS RUN_OPTIONS() {
    DOOR_OPTIONS O;
    O.LINE = LINE10::NONE;
    O.NAME_LINE = false;
    return O;
}

class Handoff : public DoorTest {
  protected:
    void SetUp() override {
        DoorTest::SetUp();
        DEMO_FILES(DIR);
    }
    // The names of the log's first record.
    std::string LOGGED_NAMES(const std::string& FOLDER = "") {
        std::string L = READ_FILE((FOLDER.empty() ? DIR : FOLDER) + "/BELLRING.LOG");
        size_t END = L.find('\n');
        if (END == std::string::npos) return "";
        // "FIRST LAST D/M/Y H:M:S.HH": the last two words are the time.
        std::string NAMES = L.substr(0, END);
        for (int I = 0; I < 2; I++) {
            size_t BLANK = NAMES.rfind(' ');
            NAMES = BLANK == std::string::npos ? "" : NAMES.substr(0, BLANK);
        }
        return NAMES;
    }
    // One run to the reason "Hello" and the refusal for want of a sound driver; the
    // caller types when REMOTE, the sysop otherwise.
    static int REASON_RUN(DOOR& RUN, const std::string& FOLDER, const DOOR_OPTIONS& O,
                          bool REMOTE) {
        if (!START(RUN, FOLDER, O)) return -4;
        if (REMOTE) {
            if (!WAIT_REMOTE(RUN, PROMPT)) return -5;
            TYPE_REMOTE(RUN, "Hello\r");
        } else {
            if (!WAIT_LOCAL(RUN, PROMPT)) return -5;
            TYPE_LOCAL(RUN, "Hello\r");
        }
        return FINISH(RUN);
    }
    int REASON_RUN(const DOOR_OPTIONS& O, bool REMOTE) { return REASON_RUN(D, DIR, O, REMOTE); }
};

// ---- DOOR32.SYS and DOOR.SYS: the caller's bytes as the equivalent DORINFO1.DEF run's ----

const std::string LONG_NAME(100, 'x');

// LINES with line N (from 0) made TEXT.
std::vector<std::string> WITH(std::vector<std::string> LINES, size_t N, const std::string& TEXT) {
    LINES[N] = TEXT;
    return LINES;
}
// The BBS name over 79 characters shifts nothing.
const auto DOOR32_LONG = WITH(DOOR32("2", "10", "Long Bbs", "", "1", "1"), 3, LONG_NAME);
const auto DORINFO_LONG = WITH(DORINFO("COM1", "Long", "Bbs", "1"), 0, LONG_NAME);

struct DROP_FILES_AS_THEIR_DORINFO_RUNS_ROW {
    const char* NAME;
    std::string FILE{};               // the drop file's name
    std::vector<std::string> LINES{}; // its lines
    LINE10 LINE{};                    // what descriptor 10 is
    std::string COM1{};               // BELLRING_COM1 for this run; empty: unset
    std::vector<std::string> SAME{};  // the DORINFO1.DEF run it stands for
    std::string SAME_COM1{};          // BELLRING_COM1 for that run
    std::string NAMES{};              // as logged
};
const DROP_FILES_AS_THEIR_DORINFO_RUNS_ROW DROP_FILES_AS_THEIR_DORINFO_RUNS_ROWS[] = {
    {.NAME = "DOOR32.SYS telnet handle: a socket with telnet",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "10", "John Smith", "jsmith", "1", "3"),
     .LINE = LINE10::SOCKET,
     .SAME = DORINFO("COM1", "John", "Smith", "1"),
     .SAME_COM1 = "fd:10,telnet",
     .NAMES = "John Smith"},
    {.NAME = "DOOR32.SYS serial handle on a pseudo-terminal, a one-word name",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("1", "10", "Ann", "", "0", "1"),
     .LINE = LINE10::PTY,
     .SAME = DORINFO("COM1", "Ann", "", "0"),
     .SAME_COM1 = "fd:10",
     .NAMES = "Ann "},
    {.NAME = "DOOR32.SYS local mode, RIP is ANSI",
     .FILE = "door32.sys",
     .LINES = DOOR32("0", "0", "Real Name", "alias", "3", "0"),
     .LINE = LINE10::NONE,
     .SAME = DORINFO("COM0", "Real", "Name", "1"),
     .NAMES = "Real Name"},
    {.NAME = "DOOR32.SYS with no real name takes the alias, split at its first blank",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "10", "  ", " Zed  Alias Jr ", "4", "32767"),
     .LINE = LINE10::SOCKET,
     .SAME = DORINFO("COM1", "Zed", "Alias Jr", "1"),
     .SAME_COM1 = "fd:10,telnet",
     .NAMES = "Zed Alias Jr"},
    {.NAME = "DOOR32.SYS Avatar has no colours",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "10", "Ava Tar", "", "2", "1"),
     .LINE = LINE10::SOCKET,
     .SAME = DORINFO("COM1", "Ava", "Tar", "0"),
     .SAME_COM1 = "fd:10,telnet",
     .NAMES = "Ava Tar"},
    {.NAME = "BELLRING_COM1 overrides the handle",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "99", "Over Ride", "", "1", "1"),
     .LINE = LINE10::SOCKET,
     .COM1 = "fd:10",
     .SAME = DORINFO("COM1", "Over", "Ride", "1"),
     .SAME_COM1 = "fd:10",
     .NAMES = "Over Ride"},
    {.NAME = "DOOR32.SYS with a BBS name over 79 characters",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32_LONG,
     .LINE = LINE10::SOCKET,
     .SAME = DORINFO("COM1", "Long", "Bbs", "1"),
     .SAME_COM1 = "fd:10,telnet",
     .NAMES = "Long Bbs"},
    {.NAME = "DORINFO1.DEF with a BBS name over 79 characters",
     .FILE = "DORINFO1.DEF",
     .LINES = DORINFO_LONG,
     .LINE = LINE10::SOCKET,
     .COM1 = "fd:10",
     .SAME = DORINFO("COM1", "Long", "Bbs", "1"),
     .SAME_COM1 = "fd:10",
     .NAMES = "Long Bbs"},
    {.NAME = "DOOR.SYS on COM1 with GR colours",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("COM1:", "4", "Mary Jane Doe", "GR"),
     .LINE = LINE10::SOCKET,
     .COM1 = "fd:10",
     .SAME = DORINFO("COM1", "Mary", "Jane Doe", "1"),
     .SAME_COM1 = "fd:10",
     .NAMES = "Mary Jane Doe"},
    {.NAME = "DOOR.SYS COM0: is local mode, NG no colours",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("COM0:", "1", "Local Caller", "NG"),
     .LINE = LINE10::NONE,
     .SAME = DORINFO("COM0", "Local", "Caller", "0"),
     .NAMES = "Local Caller"},
    {.NAME = "DOOR.SYS 0 is local mode, RIP colours",
     .FILE = "door.sys",
     .LINES = DOORSYS("0", "1", "Rip Caller", "RIP"),
     .LINE = LINE10::NONE,
     .SAME = DORINFO("COM0", "Rip", "Caller", "1"),
     .NAMES = "Rip Caller"},
    {.NAME = "DOOR.SYS of 31 lines, 7E no colours, a name cut at 79",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("COM0", "2", "Cut " + LONG_NAME, "7E", 31),
     .LINE = LINE10::NONE,
     .SAME = DORINFO("COM0", "Cut", std::string(75, 'x'), "0"),
     .NAMES = "Cut " + std::string(75, 'x')},
};

class DropFilesAsTheirDorinfoRuns
    : public Handoff,
      public ::testing::WithParamInterface<DROP_FILES_AS_THEIR_DORINFO_RUNS_ROW> {};

TEST_P(DropFilesAsTheirDorinfoRuns, Row) {
    const DROP_FILES_AS_THEIR_DORINFO_RUNS_ROW& ROW = GetParam();
    // The DORINFO1.DEF run first, in DIR; then the run under test, in a folder of its own.
    DOOR UNDER_TEST;
    const std::string UNDER_TEST_DIR = DIR + "/under-test";
    struct CLOSED_AT_END {
        DOOR& RUN;
        ~CLOSED_AT_END() { CLOSE(RUN); }
    } CLOSED{UNDER_TEST};
    std::string WANT_LOCAL, WANT_REMOTE;
    int WANT_STATUS = 0;
    for (bool REFERENCE : {true, false}) {
        DOOR& RUN = REFERENCE ? D : UNDER_TEST;
        const std::string& FOLDER = REFERENCE ? DIR : UNDER_TEST_DIR;
        if (!REFERENCE) DEMO_FILES(FOLDER);
        WRITE_FILE(FOLDER + "/BELLRING.CFG", LINES(CFG()));
        DOOR_OPTIONS S = RUN_OPTIONS();
        bool REMOTE = false;
        if (REFERENCE) {
            WRITE_FILE(FOLDER + "/DORINFO1.DEF", LINES(ROW.SAME));
            REMOTE = !ROW.SAME_COM1.empty();
            if (REMOTE) S.ENV.push_back({"BELLRING_COM1", ROW.SAME_COM1});
        } else {
            WRITE_FILE(FOLDER + "/" + ROW.FILE, LINES(ROW.LINES));
            REMOTE = ROW.LINE != LINE10::NONE;
            if (!ROW.COM1.empty()) S.ENV.push_back({"BELLRING_COM1", ROW.COM1});
        }
        S.LINE = REMOTE ? ROW.LINE : LINE10::NONE;
        int STATUS = REASON_RUN(RUN, FOLDER, S, REMOTE);
        EXPECT_EQ(LOGGED_NAMES(FOLDER), ROW.NAMES) << (REFERENCE ? "DORINFO1.DEF run" : "");
        if (REFERENCE) {
            WANT_LOCAL = RUN.LOCAL;
            WANT_REMOTE = RUN.REMOTE;
            WANT_STATUS = STATUS;
            EXPECT_EQ(STATUS, 1);
        } else {
            EXPECT_EQ(STATUS, WANT_STATUS);
            EXPECT_EQ(RUN.REMOTE, WANT_REMOTE);
            EXPECT_EQ(RUN.LOCAL, WANT_LOCAL);
        }
    }
    // The reference itself is what a caller gets without the sound driver.
    bool ANSI = ROW.SAME.back() == "1";
    std::string BYTES = ON_LINE(NO_SOUND(ANSI));
    if (ROW.SAME_COM1.find(",telnet") != std::string::npos) BYTES = TELNET(BYTES);
    EXPECT_EQ(WANT_REMOTE, ROW.SAME_COM1.empty() ? "" : BYTES);
}

INSTANTIATE_TEST_SUITE_P(Handoff, DropFilesAsTheirDorinfoRuns,
                         ::testing::ValuesIn(DROP_FILES_AS_THEIR_DORINFO_RUNS_ROWS),
                         ROW_NAME<DROP_FILES_AS_THEIR_DORINFO_RUNS_ROW>);

// Damaged drop files: one line on the sysop's screen, status 1, nothing sent.
std::vector<std::string> CUT(std::vector<std::string> LINES, size_t KEPT) {
    LINES.resize(KEPT);
    return LINES;
}
const auto SHORT_DOOR32 = CUT(DOOR32("2", "10", "A B", "", "1", "1"), 9);

struct DAMAGED_DROP_FILES_ROW {
    const char* NAME;
    std::string FILE{};
    std::vector<std::string> LINES{};
    std::string MESSAGE{};
};
const DAMAGED_DROP_FILES_ROW DAMAGED_DROP_FILES_ROWS[] = {
    {.NAME = "a comm type past 2",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("3", "10", "A B", "", "1", "1"),
     .MESSAGE = "DOOR32.SYS line 1: comm type not 0, 1 or 2.\n"},
    {.NAME = "a comm type that is no number",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("telnet", "10", "A B", "", "1", "1"),
     .MESSAGE = "DOOR32.SYS line 1: not a number.\n"},
    {.NAME = "a handle that is no number",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "sock", "A B", "", "1", "1"),
     .MESSAGE = "DOOR32.SYS line 2: not a number.\n"},
    {.NAME = "a handle of -1",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "-1", "A B", "", "1", "1"),
     .MESSAGE = FOSSIL_FAULT},
    {.NAME = "a handle far out of range",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("1", "99999999999999999999", "A B", "", "1", "1"),
     .MESSAGE = FOSSIL_FAULT},
    {.NAME = "a handle that is not open",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "57", "A B", "", "1", "1"),
     .MESSAGE = FOSSIL_FAULT},
    {.NAME = "a node past 32767",
     .FILE = "DOOR32.SYS",
     .LINES = DOOR32("2", "10", "A B", "", "1", "40000"),
     .MESSAGE = "DOOR32.SYS line 11: node number out of range.\n"},
    {.NAME = "DOOR32.SYS cut short",
     .FILE = "DOOR32.SYS",
     .LINES = SHORT_DOOR32,
     .MESSAGE = "DOOR32.SYS line 10: the file ends before this line.\n"},
    {.NAME = "a port line that names no port",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("LOCAL", "1", "A B", "GR"),
     .MESSAGE = "DOOR.SYS line 1: not a COM port.\n"},
    {.NAME = "a port past 32767",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("COM99999:", "1", "A B", "GR"),
     .MESSAGE = "DOOR.SYS line 1: port number out of range.\n"},
    {.NAME = "a negative node",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("COM1:", "-3", "A B", "GR"),
     .MESSAGE = "DOOR.SYS line 4: node number out of range.\n"},
    {.NAME = "DOOR.SYS cut before the name",
     .FILE = "DOOR.SYS",
     .LINES = DOORSYS("COM1:", "1", "A B", "GR", 7),
     .MESSAGE = "DOOR.SYS line 10: the file ends before this line.\n"},
};

class DamagedDropFiles : public Handoff,
                         public ::testing::WithParamInterface<DAMAGED_DROP_FILES_ROW> {};

TEST_P(DamagedDropFiles, Row) {
    const DAMAGED_DROP_FILES_ROW& ROW = GetParam();
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
    WRITE_FILE(DIR + "/" + ROW.FILE, LINES(ROW.LINES));
    DOOR_OPTIONS S = RUN_OPTIONS();
    S.LINE = LINE10::SOCKET;
    S.ENV.push_back({"BELLRING_TRACE", DIR + "/trace.txt"});
    ASSERT_TRUE(START(D, DIR, S));
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.LOCAL, ON_TTY(ROW.MESSAGE));
    EXPECT_EQ(D.REMOTE, "");
    EXPECT_EQ(LOG(), "");
}

INSTANTIATE_TEST_SUITE_P(Handoff, DamagedDropFiles, ::testing::ValuesIn(DAMAGED_DROP_FILES_ROWS),
                         ROW_NAME<DAMAGED_DROP_FILES_ROW>);

// ---- which drop file ----

struct DROP_FILE {
    std::string PATH;
    std::vector<std::string> LINES;
};
std::vector<std::string> LOCAL_DORINFO(const std::string& FIRST) {
    return DORINFO("COM0", FIRST, "Caller", "0");
}

struct THE_DROP_FILE_NAMED_OR_FOUND_ROW {
    const char* NAME;
    std::vector<DROP_FILE> FILES{};
    std::vector<std::string> ARGS{};
    std::string NAMES{};   // logged; empty: the door refuses to start
    std::string MESSAGE{}; // on the sysop's screen
    std::string ERR{};     // on standard error
};
const THE_DROP_FILE_NAMED_OR_FOUND_ROW THE_DROP_FILE_NAMED_OR_FOUND_ROWS[] = {
    {.NAME = "DORINFO1.DEF before every other",
     .FILES = {{"DORINFO1.DEF", LOCAL_DORINFO("One")},
               {"DORINFO2.DEF", LOCAL_DORINFO("Two")},
               {"DOOR32.SYS", DOOR32("0", "0", "Door32 Caller", "", "0", "1")}},
     .NAMES = "One Caller"},
    {.NAME = "any DORINFOn.DEF, whatever its case, before DOOR32.SYS",
     .FILES = {{"dorinfoc.def", LOCAL_DORINFO("Node12")},
               {"DOOR32.SYS", DOOR32("0", "0", "Door32 Caller", "", "0", "1")}},
     .NAMES = "Node12 Caller"},
    {.NAME = "DOOR32.SYS before DOOR.SYS",
     .FILES = {{"Door32.Sys", DOOR32("0", "0", "Door32 Caller", "", "0", "1")},
               {"DOOR.SYS", DOORSYS("COM0:", "1", "DoorSys Caller", "NG")}},
     .NAMES = "Door32 Caller"},
    {.NAME = "DOOR.SYS last",
     .FILES = {{"door.sys", DOORSYS("0", "1", "DoorSys Caller", "NG")}},
     .NAMES = "DoorSys Caller"},
    {.NAME = "none found names DORINFO1.DEF",
     .MESSAGE = "no drop file in @DIR@: looked for DORINFO1.DEF, DORINFOn.DEF, DOOR32.SYS and "
                "DOOR.SYS.\n"},
    {.NAME = "a path names the file, the door's files stay here",
     .FILES = {{"DORINFO1.DEF", LOCAL_DORINFO("Here")},
               {"node7/DOOR32.SYS", DOOR32("0", "0", "Named Caller", "", "0", "7")}},
     .ARGS = {"node7/DOOR32.SYS"},
     .NAMES = "Named Caller"},
    {.NAME = "a named file's format comes from its name, case-blind",
     .FILES = {{"node7/dorinfo7.def", LOCAL_DORINFO("Seven")}},
     .ARGS = {"node7/dorinfo7.def"},
     .NAMES = "Seven Caller"},
    {.NAME = "a name of no known format",
     .FILES = {{"node7/CALLER.TXT", LOCAL_DORINFO("Text")}},
     .ARGS = {"node7/CALLER.TXT"},
     .MESSAGE = "node7/CALLER.TXT: not a drop file; the door reads DORINFO1.DEF (or DORINFOn.DEF), "
                "DOOR32.SYS or DOOR.SYS.\n"},
    {.NAME = "a named file that is missing",
     .ARGS = {"node7/DOOR.SYS"},
     .MESSAGE = "node7/DOOR.SYS: not found in @DIR@/node7.\n"},
    {.NAME = "two arguments",
     .FILES = {{"DORINFO1.DEF", LOCAL_DORINFO("One")}},
     .ARGS = {"DORINFO1.DEF", "more"},
     .ERR = "usage: bellring [--line LINE] [DROPFILE] | --check | --help | --version\n"},
};

class TheDropFileNamedOrFound
    : public Handoff,
      public ::testing::WithParamInterface<THE_DROP_FILE_NAMED_OR_FOUND_ROW> {};

TEST_P(TheDropFileNamedOrFound, Row) {
    const THE_DROP_FILE_NAMED_OR_FOUND_ROW& ROW = GetParam();
    mkdir((DIR + "/node7").c_str(), 0755);
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
    for (const DROP_FILE& F : ROW.FILES) WRITE_FILE(DIR + "/" + F.PATH, LINES(F.LINES));
    DOOR_OPTIONS S = RUN_OPTIONS();
    S.ARGS = ROW.ARGS;
    if (ROW.NAMES.empty()) {
        ASSERT_TRUE(START(D, DIR, S));
        EXPECT_EQ(FINISH(D), 1);
        std::string MESSAGE = ROW.MESSAGE; // the folder searched, as the message names it
        if (size_t AT = MESSAGE.find("@DIR@"); AT != std::string::npos) MESSAGE.replace(AT, 5, DIR);
        EXPECT_EQ(D.LOCAL, ON_TTY(MESSAGE));
    } else {
        EXPECT_EQ(REASON_RUN(S, false), 1);
        EXPECT_NE(D.LOCAL.find("SYSOP: " + ROW.NAMES + " wants to talk..."), std::string::npos);
    }
    EXPECT_EQ(LOGGED_NAMES(), ROW.NAMES);
    EXPECT_EQ(ERR(), ROW.ERR);
}

INSTANTIATE_TEST_SUITE_P(Handoff, TheDropFileNamedOrFound,
                         ::testing::ValuesIn(THE_DROP_FILE_NAMED_OR_FOUND_ROWS),
                         ROW_NAME<THE_DROP_FILE_NAMED_OR_FOUND_ROW>);

// ---- the caller on standard input and output ----

struct THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROW {
    const char* NAME;
    STDIO IO{};
    std::string COM1{}; // empty: unset
    std::string FILE{}; // the drop file
    std::vector<std::string> DROP{};
    // 0 a short reason, 1 the caller's "c" and the page's end, 2 end of file, 3 hang-up,
    // 4 the caller stops reading
    int END;
};
const auto DI = DORINFO("COM1", "Std", "Io", "1");
const auto D32 = DOOR32("2", "99", "Std Io", "", "1", "1");
const auto D32_0 = DOOR32("2", "0", "Std Io", "", "1", "1");
const THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROW THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROWS[] = {
    {.NAME = "a socket: a short reason",
     .IO = STDIO::CALLER_SOCKET,
     .COM1 = "stdio",
     .FILE = "DORINFO1.DEF",
     .DROP = DI,
     .END = 0},
    {.NAME = "a socket with telnet, over DOOR32.SYS's handle",
     .IO = STDIO::CALLER_SOCKET,
     .COM1 = "stdio,telnet",
     .FILE = "DOOR32.SYS",
     .DROP = D32,
     .END = 0},
    {.NAME = "a pseudo-terminal: the caller's keys never answer the page",
     .IO = STDIO::CALLER_PTY,
     .COM1 = "stdio",
     .FILE = "DORINFO1.DEF",
     .DROP = DI,
     .END = 1},
    {.NAME = "DOOR32.SYS handle 0, standard input: the caller's keys are not the sysop's",
     .IO = STDIO::CALLER_SOCKET,
     .FILE = "DOOR32.SYS",
     .DROP = D32_0,
     .END = 1},
    {.NAME = "a socket: end of file is carrier lost",
     .IO = STDIO::CALLER_SOCKET,
     .COM1 = "stdio",
     .FILE = "DORINFO1.DEF",
     .DROP = DI,
     .END = 2},
    {.NAME = "a pseudo-terminal: hang-up is carrier lost",
     .IO = STDIO::CALLER_PTY,
     .COM1 = "stdio",
     .FILE = "DORINFO1.DEF",
     .DROP = DI,
     .END = 3},
    {.NAME = "pipes: end of file on stdin is carrier lost",
     .IO = STDIO::CALLER_PIPES,
     .COM1 = "stdio",
     .FILE = "DORINFO1.DEF",
     .DROP = DI,
     .END = 2},
    {.NAME = "pipes: a broken stdout is carrier lost",
     .IO = STDIO::CALLER_PIPES,
     .COM1 = "stdio",
     .FILE = "DORINFO1.DEF",
     .DROP = DI,
     .END = 4},
};

class TheCallerOnStandardInputAndOutput
    : public Handoff,
      public ::testing::WithParamInterface<THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROW> {};

TEST_P(TheCallerOnStandardInputAndOutput, Row) {
    const THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROW& ROW = GetParam();
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG(ROW.END == 1 ? "2" : "60")));
    WRITE_FILE(DIR + "/" + ROW.FILE, LINES(ROW.DROP));
    DOOR_OPTIONS S = RUN_OPTIONS();
    S.IO = ROW.IO;
    S.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
    if (!ROW.COM1.empty()) S.ENV.push_back({"BELLRING_COM1", ROW.COM1});
    const bool TELNET_LINE =
        ROW.COM1 == "stdio,telnet" || (ROW.COM1.empty() && ROW.FILE == "DOOR32.SYS");
    ASSERT_TRUE(START(D, DIR, S));
    ASSERT_TRUE(WAIT_REMOTE(D, PROMPT));
    std::string WANT;
    int STATUS = 0;
    if (ROW.END == 0) {
        TYPE_REMOTE(D, "Hi\x1b\r");
        WANT = INTAKE(true) + "Hi" + ESC + "[s \n\n" + ESC + "[37m" +
               "Sorry, that is not considered a good explanation.\n" + ESC + "[0m";
        STATUS = 1;
    } else {
        TYPE_REMOTE(D, "Hello\r");
        const std::string PAGED = ON_LINE(UP_TO_PAGE(true));
        ASSERT_TRUE(WAIT_REMOTE(D, TELNET_LINE ? TELNET(PAGED) : PAGED));
        WANT = UP_TO_PAGE(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (ROW.END == 1) {
            TYPE_REMOTE(D, "c");
            WANT += RETURNING(true);
        } else if (ROW.END == 2 && D.LINE_KEYS >= 0) {
            close(D.LINE_KEYS);
            D.LINE_KEYS = -1;
        } else if (ROW.END == 2) {
            shutdown(D.LINE, SHUT_WR);
        } else {
            close(D.LINE);
            D.LINE = -1;
            D.LINE_OPEN = false;
        }
    }
    EXPECT_EQ(FINISH(D), STATUS);
    if (ROW.END < 3) {
        std::string BYTES = ON_LINE(WANT);
        EXPECT_EQ(D.REMOTE, TELNET_LINE ? TELNET(BYTES) : BYTES);
    }
    EXPECT_EQ(D.REMOTE.find("SYSOP"), std::string::npos);
    EXPECT_EQ(D.REMOTE.find("CARRIER"), std::string::npos);
    EXPECT_EQ(ERR(), "");
}

INSTANTIATE_TEST_SUITE_P(Handoff, TheCallerOnStandardInputAndOutput,
                         ::testing::ValuesIn(THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROWS),
                         ROW_NAME<THE_CALLER_ON_STANDARD_INPUT_AND_OUTPUT_ROW>);

// A misconfigured BBS: local mode with the caller's socket as standard input and output.
struct LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROW {
    std::string NAME{};
    std::vector<std::string> DROP{};
    std::string ERR{}; // in the one line on standard error
};
const LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROW LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROWS[] = {
    {.NAME = "DORINFO1.DEF",
     .DROP = DORINFO("COM0", "Sock", "Et", "1"),
     .ERR = "BELLRING_COM1=stdio"},
    {.NAME = "DOOR32.SYS",
     .DROP = DOOR32("0", "0", "Sock Et", "", "1", "1"),
     .ERR = "BELLRING_COM1=stdio"},
    // A damaged drop file says nothing to the socket either.
    {.NAME = "DOOR.SYS",
     .DROP = DOORSYS("LOCAL", "1", "Sock Et", "GR"),
     .ERR = "DOOR.SYS line 1: not a COM port."},
};

class LocalModeOnASocketIsRefused
    : public Handoff,
      public ::testing::WithParamInterface<LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROW> {};

TEST_P(LocalModeOnASocketIsRefused, Row) {
    const LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROW& R = GetParam();
    const auto& [NAME, DROP, WHAT] = R;
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
    WRITE_FILE(DIR + "/" + NAME, LINES(DROP));
    DOOR_OPTIONS S = RUN_OPTIONS();
    S.IO = STDIO::CALLER_SOCKET;
    ASSERT_TRUE(START(D, DIR, S));
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.REMOTE, "");
    std::string E = ERR();
    EXPECT_EQ(std::count(E.begin(), E.end(), '\n'), 1) << E;
    EXPECT_NE(E.find(WHAT), std::string::npos) << E;
    EXPECT_EQ(LOG(), "");
}

INSTANTIATE_TEST_SUITE_P(Handoff, LocalModeOnASocketIsRefused,
                         ::testing::ValuesIn(LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROWS),
                         ROW_NAME<LOCAL_MODE_ON_A_SOCKET_IS_REFUSED_ROW>);

// ESC at a local keyboard that has reached its end (a file, not a sysop) never shells.
TEST_F(Handoff, NoShellFromAKeyboardAtItsEnd) {
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
    WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(DORINFO("COM0", "Piped", "Keys", "0")));
    WRITE_FILE(DIR + "/shell.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/shelled\"\n");
    chmod((DIR + "/shell.sh").c_str(), 0755);
    WRITE_FILE(DIR + "/keys", "Hel\x1blo\r");
    std::string CMD = "cd '" + DIR + "' && env -u BELLRING_COM1 BELLRING_SOUND=none COMSPEC='" +
                      DIR + "/shell.sh' '" + BELLRING_EXE + "' <keys >screen 2>stderr.txt";
    int RC = system(CMD.c_str());
    EXPECT_TRUE(WIFEXITED(RC) && WEXITSTATUS(RC) == 1);
    EXPECT_NE(access((DIR + "/shelled").c_str(), F_OK), 0) << "no shell";
    EXPECT_EQ(READ_FILE(DIR + "/screen").find("shelled to DOS"), std::string::npos);
    EXPECT_EQ(LOG().substr(LOG().find('\n')), "\nHello\n");
}

// ---- a door with no terminal ----

struct NO_TERMINAL {
    const char* NAME;
    STDIO IO;
};

void PrintTo(const NO_TERMINAL& ROW, std::ostream* OUT) {
    *OUT << ROW.NAME;
}

class NoTerminal : public Handoff, public ::testing::WithParamInterface<NO_TERMINAL> {};

// Started as a BBS daemon starts it: a session of its own, no terminal; the caller's
// socket handed over in DOOR32.SYS. The page runs to its end with the music written, at
// little CPU, and the caller's bytes are a remote caller's.
TEST_P(NoTerminal, PagesToItsEnd) {
    constexpr int PAGE_SECONDS = 2;
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG(std::to_string(PAGE_SECONDS))));
    WRITE_FILE(DIR + "/DOOR32.SYS", LINES(DOOR32("2", "10", "No Terminal", "", "1", "5")));
    DOOR_OPTIONS S = RUN_OPTIONS();
    S.IO = GetParam().IO;
    S.LINE = LINE10::SOCKET;
    S.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
    ASSERT_TRUE(START(D, DIR, S));
    ASSERT_TRUE(WAIT_REMOTE(D, PROMPT));
    TYPE_REMOTE(D, "Hello\r");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(D.REMOTE, TELNET(ON_LINE(UP_TO_PAGE(true) + RETURNING(true))));
    EXPECT_EQ(LOGGED_NAMES(), "No Terminal");
    // The WAV file is the song's alone: complete, loud, no text of the door's in it.
    std::string W = READ_FILE(DIR + "/page.wav");
    ASSERT_GT(W.size(), 44u);
    uint32_t RIFF_SIZE = 0;
    memcpy(&RIFF_SIZE, W.data() + 4, 4);
    EXPECT_EQ(RIFF_SIZE + 8, W.size());
    EXPECT_GT(W.size(), 44u + 2u * static_cast<size_t>(platform::OPL2_RATE_HZ) * (PAGE_SECONDS - 1))
        << "the song was written";
    EXPECT_EQ(W.find("SYSOP"), std::string::npos);
    // Nothing spins: the whole run, song rendering included, takes a small share of a core
    // (a generous bound for a sanitized build; build/door_bench measures the page's share).
    std::cerr << "CPU " << D.CPU_SECONDS << " s over a page of " << PAGE_SECONDS << " s\n";
    EXPECT_LT(D.CPU_SECONDS, 0.5 * PAGE_SECONDS + 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, NoTerminal,
    ::testing::Values(NO_TERMINAL{"stdin_dev_null_stdout_closed", STDIO::DAEMON},
                      NO_TERMINAL{"stdin_closed_stdout_broken", STDIO::DAEMON_CLOSED},
                      NO_TERMINAL{"stdin_and_stdout_closed", STDIO::DAEMON_NONE},
                      NO_TERMINAL{"stdin_a_pipe_nobody_writes", STDIO::DAEMON_SILENT},
                      NO_TERMINAL{"stdin_nuls_then_end", STDIO::DAEMON_NULS}),
    [](const ::testing::TestParamInfo<NO_TERMINAL>& I) { return std::string(I.param.NAME); });

} // namespace
