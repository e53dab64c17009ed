// End-to-end tests of what the door tells the sysop about its folder: `bellring --check`
// (every fault of BELLRING.CFG, the song and the bank in one report), `--help` and
// `--version` answered before any file is read, and the warning of a log that cannot be
// written, saying why and where.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/player.h"
#include "tests/door_launcher.h"

namespace {

using namespace door_launcher;
using test_support::ROW_NAME;
using test_support::operator<<;

const char* const NOTICE = "The SysOp is being paged, please wait...";

// Every "@" in TEXT replaced by the door's folder.
std::string IN_FOLDER(std::string TEXT, const std::string& DIR) {
    for (size_t AT = TEXT.find('@'); AT != std::string::npos; AT = TEXT.find('@', AT + DIR.size()))
        TEXT.replace(AT, 1, DIR);
    return TEXT;
}

DOOR_OPTIONS NO_LINE(std::vector<std::string> ARGS) {
    DOOR_OPTIONS O;
    O.LINE = LINE10::NONE;
    O.NAME_LINE = false;
    O.ARGS = std::move(ARGS);
    return O;
}

// ---- bellring --check ----

struct CHECK_ROW {
    const char* NAME;
    std::vector<std::string> CFG; // BELLRING.CFG's lines; empty: no BELLRING.CFG
    // Files besides the demo's WESTMIN.ROL and DEMO.BNK: name and contents.
    std::vector<std::pair<std::string, std::string>> FILES{};
    bool CFG_IS_FOLDER = false;
    std::string REPORT; // on the sysop's screen, "@" the folder
    std::string ERR{};  // on standard error
    int STATUS;
};

std::vector<std::string> CFG(const std::string& LENGTH = "60", const std::string& HOURS = "0 2359",
                             const std::string& SONG = "WESTMIN.ROL",
                             const std::string& BANK = "DEMO.BNK") {
    return {"BELLRING configuration", NOTICE, LENGTH, HOURS, SONG, BANK};
}

const std::string ONE_TOO_MANY_FOR_A_SONG(player::SONG_IMAGE_BYTES + 1, '\0');
const std::string ONE_TOO_MANY_FOR_A_BANK(player::BANK_IMAGE_BYTES + 1, '\0');

const CHECK_ROW CHECK_ROWS[] = {
    {.NAME = "a folder that pages",
     .CFG = CFG("60 seconds"),
     .REPORT = "@: ready to page, with WESTMIN.ROL and DEMO.BNK.\n",
     .STATUS = 0},
    {.NAME = "a bank named without its dot",
     .CFG = CFG("60", "800 2300", "WESTMIN.ROL", "DEMO"),
     .REPORT = "@: ready to page, with WESTMIN.ROL and DEMO.\n",
     .STATUS = 0},
    {.NAME = "no BELLRING.CFG",
     .CFG = {},
     .REPORT = "BELLRING.CFG: not found in @.\n",
     .STATUS = 1},
    {.NAME = "BELLRING.CFG a folder",
     .CFG = {},
     .CFG_IS_FOLDER = true,
     .REPORT = "",
     .ERR = "BELLRING.CFG: not a regular file\n",
     .STATUS = 1},
    {.NAME = "BELLRING.CFG ending early",
     .CFG = {"BELLRING configuration", NOTICE, "60", "0 2359"},
     .REPORT = "BELLRING.CFG line 5: the file ends before this line.\n",
     .STATUS = 1},
    {.NAME = "a page length out of range",
     .CFG = CFG("40000"),
     .REPORT = "BELLRING.CFG line 3: number outside -32768 to 32767.\n",
     .STATUS = 1},
    {.NAME = "paging hours that end before they start",
     .CFG = CFG("60", "2200 200"),
     .REPORT = "BELLRING.CFG line 4: the paging hours end before they start: the door never "
               "pages.\n",
     .STATUS = 1},
    {.NAME = "every fault at once",
     .CFG = CFG("sixty", "8am 2300", "NOSUCH.ROL", "JUNK.BNK"),
     .FILES = {{"JUNK.BNK", "not a bank at all, whatever its name says"}},
     .REPORT = "BELLRING.CFG line 3: not a number.\n"
               "BELLRING.CFG line 4: not a number.\n"
               "NOSUCH.ROL: not found in @.\n"
               "JUNK.BNK: not an instrument bank (no ADLIB- signature).\n",
     .STATUS = 1},
    {.NAME = "a song cut short and a missing bank",
     .CFG = CFG("60", "0 2359", "CUT.ROL", "NOSUCH.BNK"),
     .FILES = {{"CUT.ROL", "\x04\x00\x00\x00"}},
     .REPORT = "CUT.ROL: not a loadable ROL song (cut short, or its tracks do not add up).\n"
               "NOSUCH.BNK: not found in @.\n",
     .STATUS = 1},
    {.NAME = "a song and a bank too long for their images",
     .CFG = CFG("60", "0 2359", "BIG.ROL", "BIG.BNK"),
     .FILES = {{"BIG.ROL", ONE_TOO_MANY_FOR_A_SONG}, {"BIG.BNK", ONE_TOO_MANY_FOR_A_BANK}},
     .REPORT = "BIG.ROL: " + std::to_string(player::SONG_IMAGE_BYTES + 1) +
               " bytes; a song may be at most " + std::to_string(player::SONG_IMAGE_BYTES) +
               " bytes.\nBIG.BNK: " + std::to_string(player::BANK_IMAGE_BYTES + 1) +
               " bytes; a bank may be at most " + std::to_string(player::BANK_IMAGE_BYTES) +
               " bytes.\n",
     .STATUS = 1},
};

class Check : public DoorRows<CHECK_ROW> {};

TEST_P(Check, NamesEveryFaultInOneReport) {
    const CHECK_ROW& R = GetParam();
    DEMO_FILES();
    if (!R.CFG.empty()) WRITE_FILE(DIR + "/BELLRING.CFG", LINES(R.CFG));
    if (R.CFG_IS_FOLDER) {
        ASSERT_EQ(mkdir((DIR + "/BELLRING.CFG").c_str(), 0755), 0);
    }
    for (const auto& [NAME, BYTES] : R.FILES) WRITE_FILE(DIR + "/" + NAME, BYTES);
    ASSERT_TRUE(START(D, DIR, NO_LINE({"--check"})));
    EXPECT_EQ(FINISH(D), R.STATUS);
    EXPECT_EQ(D.LOCAL, ON_TTY(IN_FOLDER(R.REPORT, DIR)));
    EXPECT_EQ(ERR(), R.ERR);
}

INSTANTIATE_TEST_SUITE_P(Door, Check, ::testing::ValuesIn(CHECK_ROWS), ROW_NAME<CHECK_ROW>);

// ---- --help and --version: answered before any file is read ----

enum class FOLDER { EMPTY, CFG_FIFO, CFG_FOLDER };

struct ANSWER_ROW {
    const char* NAME;
    const char* ARG;
    FOLDER HOLDS;
    const char* ANSWER; // a pattern of the whole answer on the sysop's screen
};

const char* const HELP = "usage: bellring \\[--line LINE\\] \\[DROPFILE\\] \\| --check \\| "
                         "--help \\| --version\r\n\r\nBELLRING, the sysop pager door\\.[^]*";
const char* const VERSION = "bellring [0-9]+\\.[0-9]+\\.[0-9]+\r\n";

const ANSWER_ROW ANSWER_ROWS[] = {
    {.NAME = "help in an empty folder", .ARG = "--help", .HOLDS = FOLDER::EMPTY, .ANSWER = HELP},
    // A FIFO that nobody writes would hold a door that opened it for ever.
    {.NAME = "help with BELLRING.CFG a FIFO",
     .ARG = "--help",
     .HOLDS = FOLDER::CFG_FIFO,
     .ANSWER = HELP},
    {.NAME = "version in an empty folder",
     .ARG = "--version",
     .HOLDS = FOLDER::EMPTY,
     .ANSWER = VERSION},
    {.NAME = "version with BELLRING.CFG a FIFO",
     .ARG = "--version",
     .HOLDS = FOLDER::CFG_FIFO,
     .ANSWER = VERSION},
    {.NAME = "version with BELLRING.CFG a folder",
     .ARG = "--version",
     .HOLDS = FOLDER::CFG_FOLDER,
     .ANSWER = VERSION},
};

class Answers : public DoorRows<ANSWER_ROW> {};

TEST_P(Answers, BeforeAnyFileIsRead) {
    const ANSWER_ROW& R = GetParam();
    const std::string CFG_PATH = DIR + "/BELLRING.CFG";
    if (R.HOLDS == FOLDER::CFG_FIFO) {
        ASSERT_EQ(mkfifo(CFG_PATH.c_str(), 0600), 0);
    }
    if (R.HOLDS == FOLDER::CFG_FOLDER) {
        ASSERT_EQ(mkdir(CFG_PATH.c_str(), 0755), 0);
    }
    ASSERT_TRUE(START(D, DIR, NO_LINE({R.ARG})));
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_TRUE(std::regex_match(D.LOCAL, std::regex(R.ANSWER))) << D.LOCAL;
    EXPECT_EQ(ERR(), "");
}

INSTANTIATE_TEST_SUITE_P(Door, Answers, ::testing::ValuesIn(ANSWER_ROWS), ROW_NAME<ANSWER_ROW>);

// ---- a log that cannot be written: the page goes on, the sysop is told why and where ----

enum class LOG_PLACE { FOLDER, SYMLINK, READ_ONLY_FILE, READ_ONLY_DOOR_FOLDER };

struct LOG_ROW {
    const char* NAME;
    LOG_PLACE PLACE;
    const char* WHY;
    bool ROOT_WRITES = false; // root writes it all the same: the row needs another user
};

const LOG_ROW LOG_ROWS[] = {
    {.NAME = "a folder in its place", .PLACE = LOG_PLACE::FOLDER, .WHY = "Is a directory"},
    {.NAME = "a symbolic link in its place",
     .PLACE = LOG_PLACE::SYMLINK,
     .WHY = "a symbolic link, not followed"},
    {.NAME = "a read-only log",
     .PLACE = LOG_PLACE::READ_ONLY_FILE,
     .WHY = "Permission denied",
     .ROOT_WRITES = true},
    {.NAME = "a door folder that refuses it",
     .PLACE = LOG_PLACE::READ_ONLY_DOOR_FOLDER,
     .WHY = "Permission denied",
     .ROOT_WRITES = true},
};

class LogWarning : public DoorRows<LOG_ROW> {};

TEST_P(LogWarning, SaysWhyAndWhere) {
    const LOG_ROW& R = GetParam();
    if (R.ROOT_WRITES && geteuid() == 0) GTEST_SKIP() << "root writes it all the same";
    DEMO_FILES();
    WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
    WRITE_FILE(DIR + "/DORINFO1.DEF", LINES({"TEST BBS", "SYS", "OP", "COM1", "38400 BAUD,N,8,1",
                                             "0", "FIRST", "LAST", "LOCAL", "0"}));
    const std::string LOG_PATH = DIR + "/BELLRING.LOG";
    if (R.PLACE == LOG_PLACE::FOLDER) {
        ASSERT_EQ(mkdir(LOG_PATH.c_str(), 0755), 0);
    }
    if (R.PLACE == LOG_PLACE::SYMLINK) {
        ASSERT_EQ(symlink("elsewhere.log", LOG_PATH.c_str()), 0);
    }
    if (R.PLACE == LOG_PLACE::READ_ONLY_FILE) {
        WRITE_FILE(LOG_PATH, "");
        ASSERT_EQ(chmod(LOG_PATH.c_str(), 0444), 0);
    }
    DOOR_OPTIONS O;
    O.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
    if (R.PLACE == LOG_PLACE::READ_ONLY_DOOR_FOLDER) {
        // No WAV file to write there; the launcher's standard error file is made first.
        O.ENV = {{"BELLRING_SOUND", "none"}};
        WRITE_FILE(DIR + "/stderr.txt", "");
        ASSERT_EQ(chmod(DIR.c_str(), 0555), 0);
    }
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(D, "SysOp:"));
    TYPE_REMOTE(D, "Hello\r");
    if (R.PLACE != LOG_PLACE::READ_ONLY_DOOR_FOLDER) {
        ASSERT_TRUE(WAIT_LOCAL(D, "SYSOP: Press C to chat"));
        TYPE_LOCAL(D, "a");
    }
    FINISH(D);
    chmod(DIR.c_str(), 0755);
    EXPECT_NE(D.LOCAL.find("Warning: BELLRING.LOG cannot be written; this page is not logged."),
              std::string::npos);
    EXPECT_NE(ERR().find("BELLRING.LOG in " + DIR + ": " + R.WHY + "; this page is not logged.\n"),
              std::string::npos)
        << ERR();
    EXPECT_EQ(D.REMOTE.find("BELLRING.LOG"), std::string::npos) << "the caller is not told";
}

INSTANTIATE_TEST_SUITE_P(Door, LogWarning, ::testing::ValuesIn(LOG_ROWS), ROW_NAME<LOG_ROW>);

} // namespace
