// `ringtool setup DIR`: the folder it makes pages (bellring --check, and the door run by
// each BBS recipe it prints, exactly as printed), what it refuses, the files it never
// replaces unasked, and the README's recipes kept the same as what it prints.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"

namespace {

using namespace door_launcher;
using test_support::LISTEN;
using test_support::ROW_NAME;
using test_support::operator<<;
namespace fs = std::filesystem;

const std::string NOTICE = "The SysOp is being paged, please wait...";
const std::string DEMO = std::string(BELLRING_BINARY_DIR) + "/demo/";

test_support::RUN SETUP(const std::string& DIR, const std::string& ARGS) {
    return test_support::RINGTOOL(DIR, "setup " + ARGS);
}

// `bellring --check` in FOLDER: its status, its report in REPORT.
int CHECK(const std::string& FOLDER, std::string* REPORT = nullptr) {
    DOOR D;
    DOOR_OPTIONS O;
    O.LINE = LINE10::NONE;
    O.NAME_LINE = false;
    O.ARGS = {"--check"};
    if (!START(D, FOLDER, O)) return -1;
    const int STATUS = FINISH(D);
    if (REPORT != nullptr) *REPORT = D.LOCAL;
    CLOSE(D);
    return STATUS;
}

// ---- the recipes, as setup prints them ----

// The double-quoted strings of a line of the BBS's configuration, unescaped.
std::vector<std::string> QUOTED_WORDS(const std::string& LINE) {
    std::vector<std::string> WORDS;
    for (size_t I = 0; I < LINE.size(); I++) {
        if (LINE[I] != '"') continue;
        std::string W;
        for (I++; I < LINE.size() && LINE[I] != '"'; I++)
            W += LINE[I] == '\\' ? LINE[++I] : LINE[I];
        WORDS.push_back(W);
    }
    return WORDS;
}

// The shell words of a command line quoted as setup quotes them ('...', '\'' inside).
std::vector<std::string> SHELL_WORDS(const std::string& LINE) {
    std::vector<std::string> WORDS;
    std::string W;
    bool IN = false, ANY = false;
    for (size_t I = 0; I < LINE.size(); I++) {
        const char C = LINE[I];
        if (C == '\'') {
            IN = !IN;
            ANY = true;
        } else if (C == '\\' && !IN && I + 1 < LINE.size()) {
            W += LINE[++I];
        } else if (C == ' ' && !IN) {
            if (ANY || !W.empty()) WORDS.push_back(W);
            W.clear();
            ANY = false;
        } else {
            W += C;
        }
    }
    if (ANY || !W.empty()) WORDS.push_back(W);
    return WORDS;
}

// One recipe of the output: the entry's fields (cmd, args, cwd, env, io) by name, from the
// BBS entry that follows the line starting with HEADING.
std::map<std::string, std::vector<std::string>> ENTRY(const std::string& OUT,
                                                      const std::string& HEADING) {
    std::map<std::string, std::vector<std::string>> FIELDS;
    size_t AT = OUT.find(HEADING);
    if (AT == std::string::npos) return FIELDS;
    const size_t END = OUT.find("\n\n", AT);
    std::istringstream LINES(OUT.substr(AT, END - AT));
    for (std::string LINE; std::getline(LINES, LINE);) {
        const size_t COLON = LINE.find(':');
        const size_t START = LINE.find_first_not_of(' ');
        if (START == std::string::npos) continue;
        if (LINE.compare(START, 3, "cd ") == 0) FIELDS["shell"] = SHELL_WORDS(LINE.substr(START));
        if (COLON == std::string::npos) continue;
        const std::string NAME = LINE.substr(START, COLON - START);
        FIELDS[NAME] = NAME == "io" ? std::vector<std::string>{LINE.substr(COLON + 2)}
                                    : QUOTED_WORDS(LINE.substr(COLON));
    }
    return FIELDS;
}

enum class RECIPE { ENIGMA_PTY, ENIGMA_SOCKET, DOOR32_DESCRIPTOR };

struct RECIPE_ROW {
    const char* NAME;
    RECIPE KIND;
    const char* HEADING; // the line of setup's output the recipe follows
};

const RECIPE_ROW RECIPE_ROWS[] = {
    {.NAME = "a Node.js BBS on a pseudo-terminal",
     .KIND = RECIPE::ENIGMA_PTY,
     .HEADING = "A Node.js BBS (ENiGMA½), the caller on a pseudo-terminal"},
    {.NAME = "a Node.js BBS on a socket port",
     .KIND = RECIPE::ENIGMA_SOCKET,
     .HEADING = "The same BBS, the caller on a socket port"},
    {.NAME = "a C BBS handing its socket over in DOOR32.SYS",
     .KIND = RECIPE::DOOR32_DESCRIPTOR,
     .HEADING = "A BBS in C or C++ that hands its socket over in DOOR32.SYS"},
};

std::string REPLACED(std::string TEXT, const std::string& FROM, const std::string& TO) {
    for (size_t AT = TEXT.find(FROM); AT != std::string::npos; AT = TEXT.find(FROM, AT + TO.size()))
        TEXT.replace(AT, FROM.size(), TO);
    return TEXT;
}

class Recipes : public DoorRows<RECIPE_ROW> {};

TEST_P(Recipes, PageAsPrinted) {
    const RECIPE_ROW& R = GetParam();
    const std::string FOLDER = DIR + "/door", NODE = DIR + "/node3";
    const test_support::RUN MADE = SETUP(DIR, "door");
    ASSERT_EQ(MADE.STATUS, 0) << MADE.ERR;
    ASSERT_EQ(mkdir(NODE.c_str(), 0755), 0);
    auto E = ENTRY(MADE.OUT, R.HEADING);
    DOOR_OPTIONS O;
    O.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}}; // no sound card here
    O.LINE = LINE10::NONE;
    O.NAME_LINE = false;
    std::string CWD, CMD;
    int SERVER = -1, PORT = 0;
    if (R.KIND == RECIPE::DOOR32_DESCRIPTOR) {
        const std::vector<std::string> W = E["shell"];
        ASSERT_EQ(W.size(), 6u) << MADE.OUT;
        ASSERT_EQ(W[2], "&&");
        ASSERT_EQ(W[3], "exec");
        CWD = W[1];
        CMD = W[4];
        // The BBS's placeholder for its node folder, its socket as descriptor 10.
        O.ARGS = {REPLACED(W[5], "NODEDIR", NODE)};
        O.LINE = LINE10::SOCKET;
        WRITE_FILE(NODE + "/DOOR32.SYS", "2\r\n10\r\n38400\r\nTEST BBS\r\n17\r\nAda Lovelace\r\n"
                                         "ada\r\n30\r\n546\r\n1\r\n3\r\n");
    } else {
        ASSERT_EQ(E["cmd"].size(), 1u) << MADE.OUT;
        ASSERT_EQ(E["cwd"].size(), 1u);
        CMD = E["cmd"][0];
        CWD = E["cwd"][0];
        if (R.KIND == RECIPE::ENIGMA_SOCKET) {
            SERVER = LISTEN(&PORT);
            ASSERT_GE(SERVER, 0);
        }
        for (const std::string& A : E["args"]) {
            O.ARGS.push_back(REPLACED(REPLACED(A, "{dropFilePath}", NODE + "/DORINFO3.DEF"),
                                      "{srvPort}", std::to_string(PORT)));
        }
        const std::vector<std::string> ENV = E["env"];
        if (R.KIND == RECIPE::ENIGMA_PTY) {
            ASSERT_EQ(ENV, std::vector<std::string>{"stdio"});
            O.ENV.push_back({"BELLRING_COM1", ENV[0]});
            O.IO = STDIO::CALLER_PTY;
            ASSERT_EQ(E["io"], std::vector<std::string>{"stdio"});
        } else {
            ASSERT_TRUE(ENV.empty());
            ASSERT_EQ(E["io"], std::vector<std::string>{"socket"});
        }
        // As ENiGMA½ writes it: DOS line ends, the user name on both name lines.
        WRITE_FILE(NODE + "/DORINFO3.DEF", "TEST BBS\r\nSYSOP\r\nSYSOP\r\nCOM1\r\n57600\r\n0\r\n"
                                           "ada\r\nada\r\n\r\n1\r\n30\r\n546\r\n-1\r\n");
    }
    EXPECT_EQ(fs::canonical(CMD), fs::canonical(BELLRING_EXE)) << "the build's own door";
    ASSERT_EQ(fs::canonical(CWD), fs::canonical(FOLDER));
    ASSERT_TRUE(START(D, CWD, O));
    if (SERVER >= 0) {
        pollfd P{SERVER, POLLIN, 0};
        ASSERT_EQ(poll(&P, 1, 10000), 1) << "the door did not connect";
        D.LINE = accept4(SERVER, nullptr, nullptr, SOCK_CLOEXEC);
        close(SERVER);
        ASSERT_GE(D.LINE, 0);
        D.LINE_OPEN = true;
    }
    ASSERT_TRUE(WAIT_REMOTE(D, "page the SysOp:"));
    TYPE_REMOTE(D, "Hello\r");
    ASSERT_TRUE(WAIT_REMOTE(D, NOTICE));
    // The caller hangs up while the page plays.
    if (R.KIND == RECIPE::ENIGMA_PTY) {
        close(D.LINE);
        D.LINE = -1;
        D.LINE_OPEN = false;
    } else {
        HANG_UP(D);
    }
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_NE(READ_FILE(FOLDER + "/BELLRING.LOG").find("\nHello\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RingtoolSetup, Recipes, ::testing::ValuesIn(RECIPE_ROWS),
                         ROW_NAME<RECIPE_ROW>);

// ---- the folder ----

class Setup : public DoorTest {};

TEST_F(Setup, MakesAFolderThatPages) {
    const test_support::RUN MADE = SETUP(DIR, "door");
    ASSERT_EQ(MADE.STATUS, 0) << MADE.ERR;
    EXPECT_EQ(MADE.ERR, "");
    const std::string FOLDER = DIR + "/door";
    // The configuration installed as the example is the one setup writes.
    EXPECT_EQ(READ_FILE(FOLDER + "/BELLRING.CFG"),
              READ_FILE(std::string(BELLRING_SOURCE_DIR) + "/docs/examples/BELLRING.CFG"));
    for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"})
        EXPECT_EQ(READ_FILE(FOLDER + "/" + NAME), READ_FILE(DEMO + NAME)) << NAME;
    EXPECT_NE(READ_FILE(FOLDER + "/README.txt").find(MADE.OUT.substr(MADE.OUT.find("\n\n") + 2)),
              std::string::npos)
        << "the README beside it holds the BBS lines printed";
    std::string REPORT;
    EXPECT_EQ(CHECK(FOLDER, &REPORT), 0) << REPORT;
}

TEST_F(Setup, TakesTheSysopsSongAndBank) {
    WRITE_FILE(DIR + "/PAGE.ROL", READ_FILE(DEMO + "GROOVE.ROL"));
    WRITE_FILE(DIR + "/MYBANK", READ_FILE(DEMO + "DEMO.BNK")); // the door adds .bnk
    const test_support::RUN MADE = SETUP(DIR, "door --song PAGE.ROL --bank MYBANK");
    ASSERT_EQ(MADE.STATUS, 0) << MADE.ERR;
    const std::string CFG = READ_FILE(DIR + "/door/BELLRING.CFG");
    EXPECT_NE(CFG.find("\n0 2359\nPAGE.ROL\nMYBANK.bnk\n"), std::string::npos) << CFG;
    EXPECT_EQ(READ_FILE(DIR + "/door/MYBANK.bnk"), READ_FILE(DEMO + "DEMO.BNK"));
    EXPECT_FALSE(fs::exists(DIR + "/door/WESTMIN.ROL"));
    std::string REPORT;
    EXPECT_EQ(CHECK(DIR + "/door", &REPORT), 0) << REPORT;
}

// What is already in the folder: kept, and nothing written, unless --force.
struct EXISTING_ROW {
    const char* NAME;
    const char* PLANT; // what is in the folder before
    bool LINK = false; // a dangling symbolic link rather than a file
    bool FORCE = false;
    int STATUS;
    const char* AFTER = ""; // the planted file's name after the run, "" for gone
    bool DEMO_SONG = false; // AFTER holds the demo song
};

const EXISTING_ROW EXISTING_ROWS[] = {
    {.NAME = "a configuration kept", .PLANT = "BELLRING.CFG", .STATUS = 1, .AFTER = "BELLRING.CFG"},
    {.NAME = "a song in another letter case kept",
     .PLANT = "westmin.rol",
     .STATUS = 1,
     .AFTER = "westmin.rol"},
    {.NAME = "a dangling link kept",
     .PLANT = "README.txt",
     .LINK = true,
     .STATUS = 1,
     .AFTER = "README.txt"},
    {.NAME = "a configuration replaced with force",
     .PLANT = "BELLRING.CFG",
     .FORCE = true,
     .STATUS = 0,
     .AFTER = "BELLRING.CFG"},
    {.NAME = "a song in another letter case replaced under its own name with force",
     .PLANT = "westmin.rol",
     .FORCE = true,
     .STATUS = 0,
     .AFTER = "westmin.rol",
     .DEMO_SONG = true},
};

class ExistingFiles : public DoorRows<EXISTING_ROW> {};

TEST_P(ExistingFiles, AreKeptUnlessForced) {
    const EXISTING_ROW& R = GetParam();
    const std::string FOLDER = DIR + "/door";
    ASSERT_EQ(mkdir(FOLDER.c_str(), 0755), 0);
    const std::string PLANTED = FOLDER + "/" + R.PLANT;
    if (R.LINK) {
        ASSERT_EQ(symlink("nowhere", PLANTED.c_str()), 0);
    } else {
        WRITE_FILE(PLANTED, "the sysop's own\n");
    }
    const test_support::RUN MADE = SETUP(DIR, std::string("door") + (R.FORCE ? " --force" : ""));
    EXPECT_EQ(MADE.STATUS, R.STATUS) << MADE.ERR;
    size_t FILES = 0;
    for ([[maybe_unused]] const auto& E : fs::directory_iterator(FOLDER)) FILES++;
    if (R.STATUS != 0) {
        EXPECT_NE(MADE.ERR.find(PLANTED + " exists (--force replaces it)\n"), std::string::npos)
            << MADE.ERR;
        EXPECT_EQ(FILES, 1u) << "nothing written";
        EXPECT_EQ(MADE.OUT, "");
        if (!R.LINK) {
            EXPECT_EQ(READ_FILE(PLANTED), "the sysop's own\n");
        }
        return;
    }
    EXPECT_EQ(FILES, 4u);
    if (R.DEMO_SONG) {
        EXPECT_EQ(READ_FILE(FOLDER + "/" + R.AFTER), READ_FILE(DEMO + "WESTMIN.ROL"));
    }
    EXPECT_EQ(CHECK(FOLDER), 0);
}

INSTANTIATE_TEST_SUITE_P(RingtoolSetup, ExistingFiles, ::testing::ValuesIn(EXISTING_ROWS),
                         ROW_NAME<EXISTING_ROW>);

// What setup refuses, before it writes anything.
struct REFUSAL_ROW {
    const char* NAME;
    const char* ARGS;
    int STATUS;
    const char* ERR_HAS;
};

const REFUSAL_ROW REFUSAL_ROWS[] = {
    {.NAME = "no folder", .ARGS = "", .STATUS = 2, .ERR_HAS = "usage: ringtool setup DIR"},
    {.NAME = "an unknown option", .ARGS = "door --songs x", .STATUS = 2, .ERR_HAS = "usage:"},
    {.NAME = "a song that is not there",
     .ARGS = "door --song NOSUCH.ROL",
     .STATUS = 1,
     .ERR_HAS = "cannot open NOSUCH.ROL"},
    {.NAME = "a song that is not a song",
     .ARGS = "door --song tune.mid",
     .STATUS = 1,
     .ERR_HAS = "tune.mid is not a loadable ROL song"},
    {.NAME = "a bank that is not a bank",
     .ARGS = "door --bank tune.mid",
     .STATUS = 1,
     .ERR_HAS = "tune.mid is not an instrument bank"},
    {.NAME = "a song named as the door's own file",
     .ARGS = "door --song BELLRING.LOG",
     .STATUS = 1,
     .ERR_HAS = "the song's name BELLRING.LOG is one of the door's own"},
    {.NAME = "a folder that is a file",
     .ARGS = "tune.mid",
     .STATUS = 1,
     .ERR_HAS = "cannot make the folder tune.mid"},
};

class Refusals : public DoorRows<REFUSAL_ROW> {};

TEST_P(Refusals, WriteNothing) {
    const REFUSAL_ROW& R = GetParam();
    WRITE_FILE(DIR + "/tune.mid", std::string("MThd\0\0\0\6\0\0\0\1\0\x60", 14));
    WRITE_FILE(DIR + "/BELLRING.LOG", READ_FILE(DEMO + "WESTMIN.ROL"));
    const test_support::RUN MADE = SETUP(DIR, R.ARGS);
    EXPECT_EQ(MADE.STATUS, R.STATUS);
    EXPECT_NE(MADE.ERR.find(R.ERR_HAS), std::string::npos) << MADE.ERR;
    EXPECT_FALSE(fs::exists(DIR + "/door"));
    EXPECT_EQ(MADE.OUT, "");
}

INSTANTIATE_TEST_SUITE_P(RingtoolSetup, Refusals, ::testing::ValuesIn(REFUSAL_ROWS),
                         ROW_NAME<REFUSAL_ROW>);

// The README's recipes are what setup prints, for its example folder and program.
TEST_F(Setup, TheReadmeShowsWhatItPrints) {
    const std::string README = READ_FILE(std::string(BELLRING_SOURCE_DIR) + "/README.md");
    const std::string COMMAND = "    $ ringtool setup /bbs/doors/bellring\n";
    const size_t AT = README.find(COMMAND);
    ASSERT_NE(AT, std::string::npos);
    std::string SHOWN;
    std::istringstream LINES(README.substr(AT + COMMAND.size()));
    for (std::string LINE; std::getline(LINES, LINE);) {
        if (!LINE.empty() && LINE.rfind("    ", 0) != 0) break;
        SHOWN += (LINE.empty() ? LINE : LINE.substr(4)) + "\n";
    }
    while (SHOWN.size() > 1 && SHOWN.substr(SHOWN.size() - 2) == "\n\n") SHOWN.pop_back();
    const test_support::RUN MADE = SETUP(DIR, "door");
    ASSERT_EQ(MADE.STATUS, 0) << MADE.ERR;
    const std::string DOOR = fs::canonical(BELLRING_EXE).string();
    EXPECT_EQ(SHOWN, REPLACED(REPLACED(MADE.OUT, fs::canonical(DIR + "/door").string(),
                                       "/bbs/doors/bellring"),
                              DOOR, "/usr/bin/bellring"));
}

} // namespace
