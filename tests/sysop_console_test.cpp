// End-to-end tests of the sysop's console: the real door started as a BBS daemon starts
// it (no terminal, the caller on a socket pair) or on a pseudo-terminal, and the real
// `ringtool console` on a pseudo-terminal of its own, attached through the door's socket.
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/wire/wire.h"
#include "tests/door_launcher.h"
#include "tests/sysop_launch.h"
#include "tools/songwrite.h"

namespace {

using namespace door_launcher;
using namespace sysop_launch;

const std::string ESC = "\x1b";

std::vector<std::string> CFG(const std::string& LENGTH = "60") {
    return {"BELLRING configuration",
            "The SysOp is being paged, please wait...",
            LENGTH,
            "0 2359",
            "WESTMIN.ROL",
            "DEMO.BNK"};
}
const std::vector<std::string> DROP = {"TEST BBS", "SYS",   "OP",   "COM1",  "38400 BAUD,N,8,1",
                                       "0",        "FIRST", "LAST", "LOCAL", "1"};

class Console : public ::testing::Test {
  protected:
    std::string DIR, SOCK;
    PROGRAM DOOR_P, CON;

    void SetUp() override {
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
        SOCK = DIR + "/node1.sock";
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
        WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(DROP));
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"})
            WRITE_FILE(DIR + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
    }
    void TearDown() override {
        STOP(DOOR_P);
        STOP(CON);
        if (HasFailure()) {
            std::cerr << "console: " << ::testing::PrintToString(CON.SCREEN) << "\n"
                      << "caller: " << ::testing::PrintToString(DOOR_P.REMOTE) << "\n"
                      << "door's stderr: " << READ_FILE(DIR + "/stderr.txt") << "\n";
        }
        REMOVE_DIR(DIR);
    }
    std::vector<std::pair<std::string, std::string>> DOOR_ENV() {
        return {{"BELLRING_CONSOLE", "unix:" + SOCK},
                {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}};
    }
    // The daemon door up to the page, with a console attached before it.
    void PAGE_WITH_CONSOLE(const std::vector<std::pair<std::string, std::string>>& CON_ENV = {}) {
        unlink(SOCK.c_str()); // a killed door's, from a row before
        ASSERT_TRUE(START_DAEMON(DOOR_P, DIR, DOOR_ENV()));
        ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
        auto ENV = CON_ENV;
        if (ENV.empty()) ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/console.wav"});
        ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, ENV));
        ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "wants to talk"));
        TYPE(DOOR_P.LINE, "Hello there\r");
        ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "Press C to chat"));
    }
};

// The chat as the sysop types it: the caller's bytes, and the keys typed where the sysop is.
struct CHAT_STEP {
    bool SYSOP; // typed by the sysop (else by the caller)
    std::string KEYS;
    std::string SEEN; // what the caller then receives, waited for
};
const std::vector<CHAT_STEP> CHAT = {
    {true, "c", "The SysOp is here..."},
    {true, "Hi thar", "thar"},
    {true, "\x7f\x7f", "\x1b[1D \x1b[1D\x1b[1D \x1b[1D"},
    {true, "ank you", "you"},
    {false, "hello sysop\r", "sysop\n\r\x1b[s"},
    {true,
     "\x1b[A"
     "Bye\r",
     "Bye\n\r\x1b[s"},
    {true, "\x03", "Returning to the BBS...\n\r\n\r\x1b[0m"},
};

// The console answers the page, chats and ends the chat; the caller gets exactly what a
// sysop typing the same at the door's own terminal gives.
TEST_F(Console, AnswersAndChatsAsTheDoorsOwnKeyboard) {
    PAGE_WITH_CONSOLE();
    EXPECT_NE(CON.SCREEN.find("Node 1: FIRST LAST is paging: Hello there"), std::string::npos);
    for (const CHAT_STEP& S : CHAT) {
        size_t FROM = DOOR_P.REMOTE.size();
        TYPE(S.SYSOP ? CON.MASTER : DOOR_P.LINE, S.KEYS);
        ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, S.SEEN, 10000, FROM)) << S.KEYS;
    }
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "the door has ended"));
    EXPECT_EQ(END_OF(CON), 0);
    EXPECT_FALSE(EXISTS(SOCK));
    // The console saw the chat's closing lines as the door's screen shows them.
    EXPECT_NE(CON.SCREEN.find("Returning to the BBS..."), std::string::npos);

    // The same chat typed at the door's own terminal.
    DOOR REF;
    DOOR_OPTIONS O;
    O.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/ref.wav"}};
    ASSERT_TRUE(door_launcher::START(REF, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(REF, "\x1b[s"));
    TYPE_REMOTE(REF, "Hello there\r");
    ASSERT_TRUE(WAIT_LOCAL(REF, "Press C to chat"));
    for (const CHAT_STEP& S : CHAT) {
        size_t FROM = REF.REMOTE.size();
        if (S.SYSOP)
            TYPE_LOCAL(REF, S.KEYS);
        else
            TYPE_REMOTE(REF, S.KEYS);
        auto END = CLOCK::now() + std::chrono::seconds(10);
        while (REF.REMOTE.find(S.SEEN, FROM) == std::string::npos && CLOCK::now() < END)
            door_launcher::PUMP(REF, 5);
        ASSERT_NE(REF.REMOTE.find(S.SEEN, FROM), std::string::npos) << S.KEYS;
    }
    EXPECT_EQ(FINISH(REF), 0);
    EXPECT_EQ(DOOR_P.REMOTE, REF.REMOTE);
    door_launcher::CLOSE(REF);
}

// The page song where the console is: its WAV holds the door's own samples, from the
// first one the console was sent.
TEST_F(Console, PlaysTheDoorsSamples) {
    PAGE_WITH_CONSOLE();
    // A second and a half of the song, then the page ends and the door with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
    std::vector<int16_t> THERE = SAMPLES(DIR + "/door.wav");
    std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    ASSERT_GT(HERE.size(), 49716u); // more than a second
    // The console's file starts at the page's start, which is where the door's chip stood
    // then: a few samples after the door's file began when the door's driver was installed
    // a little before. The two are laid side by side at their first sound.
    auto SOUNDING = [](int16_t S) { return S != 0; };
    const auto HERE_AT = std::find_if(HERE.begin(), HERE.end(), SOUNDING) - HERE.begin();
    const auto THERE_AT = std::find_if(THERE.begin(), THERE.end(), SOUNDING) - THERE.begin();
    ASSERT_LT(static_cast<size_t>(HERE_AT), HERE.size()) << "the console played only silence";
    ASSERT_GE(THERE_AT, HERE_AT) << "the console's song starts before the door's";
    const size_t LAG = static_cast<size_t>(THERE_AT - HERE_AT);
    ASSERT_GE(THERE.size(), HERE.size() + LAG);
    size_t DIFFER = 0;
    while (DIFFER < HERE.size() && HERE[DIFFER] == THERE[LAG + DIFFER]) DIFFER++;
    EXPECT_EQ(DIFFER, HERE.size())
        << "the first sample that differs (the door's " << LAG << " samples ahead)";
}

// A host with no sound card (ALSA given no configuration at all): the door pages all the
// same, with no output of its own, and the console plays the song.
TEST_F(Console, PagesOnAHostWithNoSoundCard) {
    unlink(SOCK.c_str());
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR,
                             {{"BELLRING_CONSOLE", "unix:" + SOCK},
                              {"BELLRING_SOUND", ""},
                              {"ALSA_CONFIG_PATH", "/dev/null"}}));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "wav:" + DIR + "/console.wav"}}));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "wants to talk"));
    TYPE(DOOR_P.LINE, "Hello there\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp is being paged"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
    EXPECT_EQ(DOOR_P.REMOTE.find("Sound driver not installed"), std::string::npos);
    EXPECT_NE(READ_FILE(DIR + "/stderr.txt").find("no sound card"), std::string::npos);
    std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    EXPECT_TRUE(std::any_of(HERE.begin(), HERE.end(), [](int16_t S) { return S != 0; }));
}

} // namespace

namespace {

// The first bytes a peer gets, within a few seconds; "closed" when the door closed it
// without a word.
std::string FIRST_WORDS(int FD) {
    pollfd P{FD, POLLIN, 0};
    if (poll(&P, 1, 5000) <= 0) return "silence";
    char BUF[64];
    ssize_t N = read(FD, BUF, sizeof BUF);
    if (N <= 0) return "closed";
    return std::string(BUF, static_cast<size_t>(N));
}

class ConsoleSocket : public Console {
  protected:
    DOOR D;
    void TearDown() override {
        door_launcher::CLOSE(D);
        Console::TearDown();
    }
    DOOR_OPTIONS OPTIONS(std::vector<std::pair<std::string, std::string>> ENV) {
        DOOR_OPTIONS O;
        O.ENV = std::move(ENV);
        O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/door.wav"});
        return O;
    }
};

// Only the door's own user (or root) may attach; another user's console is closed at once
// and the door goes on.
TEST_F(ConsoleSocket, AnotherUsersConsoleIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user";
    chmod(DIR.c_str(), 0755);
    ASSERT_TRUE(door_launcher::START(D, DIR, OPTIONS({{"BELLRING_CONSOLE", "unix:" + SOCK}})));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
    chmod(SOCK.c_str(), 0666); // as if the socket were reachable for everyone
    pid_t CHILD = fork();
    if (CHILD == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int FD = DIAL(SOCK);
        if (FD < 0) _exit(2);
        _exit(FIRST_WORDS(FD) == "closed" ? 0 : 1);
    }
    int WS = 0;
    waitpid(CHILD, &WS, 0);
    EXPECT_TRUE(WIFEXITED(WS));
    EXPECT_EQ(WEXITSTATUS(WS), 0) << "1: it was told something, 2: it could not connect";
    // The door's own user is let in and greeted.
    int FD = DIAL(SOCK);
    ASSERT_GE(FD, 0);
    std::string HELLO = FIRST_WORDS(FD);
    ASSERT_GE(HELLO.size(), 5u);
    EXPECT_EQ(HELLO[4], static_cast<char>(sysop::T_HELLO));
    close(FD);
    ASSERT_TRUE(WAIT_REMOTE(D, "\x1b[s"));
    TYPE_REMOTE(D, "Hi\r");
    EXPECT_EQ(FINISH(D), 1);
}

// The socket is removed however the door ends.
struct WAY_OUT_ROW {
    const char* NAME;
    std::function<void(DOOR&)> END;
    int STATUS;
};
const WAY_OUT_ROW WAY_OUT_ROWS[] = {
    {.NAME = "a reason too short", .END = [](DOOR& D) { TYPE_REMOTE(D, "Hi\r"); }, .STATUS = 1},
    {.NAME = "the end after a page",
     .END =
         [](DOOR& D) {
             TYPE_REMOTE(D, "Hello\r");
             if (WAIT_LOCAL(D, "Press C to chat")) TYPE_LOCAL(D, "x");
         },
     .STATUS = 0},
    {.NAME = "carrier lost", .END = [](DOOR& D) { HANG_UP(D); }, .STATUS = 0},
    {.NAME = "Ctrl-C", .END = [](DOOR& D) { TYPE_LOCAL(D, "\x03"); }, .STATUS = 0},
    {.NAME = "SIGTERM", .END = [](DOOR& D) { kill(D.PID, SIGTERM); }, .STATUS = 0},
    {.NAME = "SIGHUP", .END = [](DOOR& D) { kill(D.PID, SIGHUP); }, .STATUS = 0},
};

void PrintTo(const WAY_OUT_ROW& R, std::ostream* OS) {
    *OS << R.NAME;
}

class ConsoleSocketWayOut : public ConsoleSocket,
                            public ::testing::WithParamInterface<WAY_OUT_ROW> {};

TEST_P(ConsoleSocketWayOut, IsRemoved) {
    const WAY_OUT_ROW& R = GetParam();
    ASSERT_TRUE(door_launcher::START(D, DIR, OPTIONS({{"BELLRING_CONSOLE", "unix:" + SOCK}})));
    ASSERT_TRUE(WAIT_REMOTE(D, "\x1b[s"));
    ASSERT_TRUE(EXISTS(SOCK));
    R.END(D);
    EXPECT_EQ(FINISH(D), R.STATUS);
    EXPECT_FALSE(EXISTS(SOCK));
}

INSTANTIATE_TEST_SUITE_P(ConsoleSocket, ConsoleSocketWayOut, ::testing::ValuesIn(WAY_OUT_ROWS),
                         ROW_NAME<WAY_OUT_ROW>);

// The console folder: made when missing, refused when not the user's alone; a stale
// socket replaced, a live one or anything else left as it is.
int BIND_NODE1(const std::string& FOLDER, bool LISTEN) {
    int FD = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::string P = FOLDER + "/node1.sock";
    memcpy(A.sun_path, P.c_str(), P.size() + 1);
    if (bind(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || (LISTEN && listen(FD, 4) != 0))
        ADD_FAILURE() << "the socket in the way cannot be made";
    return FD;
}

struct FOLDER_ROW {
    const char* NAME;
    // Makes the folder as the row finds it; a descriptor to close at the end, or -1.
    std::function<int(const std::string& FOLDER)> PREPARE;
    bool SOCKET_OURS;                // the door listens on FOLDER/node1.sock
    const char* WARN;                // in the door's stderr, when it warns
    bool NEEDS_ROOT = false;         // to give the folder to another user
    const char* KEPT = nullptr;      // what a file in the socket's place still holds
    const char* OURS = "node1.sock"; // the door's socket, when it has one
};
const FOLDER_ROW FOLDER_ROWS[] = {
    {.NAME = "a missing folder is made",
     .PREPARE = [](const std::string&) { return -1; },
     .SOCKET_OURS = true,
     .WARN = nullptr},
    {.NAME = "a folder open to others is not used",
     .PREPARE =
         [](const std::string& F) {
             mkdir(F.c_str(), 0700);
             chmod(F.c_str(), 0755);
             return -1;
         },
     .SOCKET_OURS = false,
     .WARN = "is not used (open to group or others)"},
    {.NAME = "a folder of another user is not used",
     .PREPARE =
         [](const std::string& F) {
             mkdir(F.c_str(), 0700);
             if (chown(F.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
             return -1;
         },
     .SOCKET_OURS = false,
     .WARN = "is not used (owned by another user)",
     .NEEDS_ROOT = true},
    {.NAME = "a stale socket is replaced",
     .PREPARE =
         [](const std::string& F) {
             mkdir(F.c_str(), 0700);
             close(BIND_NODE1(F, false));
             return -1;
         },
     .SOCKET_OURS = true,
     .WARN = nullptr},
    {.NAME = "a live socket is another door's: the next seat is taken",
     .PREPARE =
         [](const std::string& F) {
             mkdir(F.c_str(), 0700);
             return BIND_NODE1(F, true);
         },
     .SOCKET_OURS = true,
     .WARN = nullptr,
     .OURS = "node1-2.sock"},
    {.NAME = "a file in the way is left alone",
     .PREPARE =
         [](const std::string& F) {
             mkdir(F.c_str(), 0700);
             WRITE_FILE(F + "/node1.sock", "keep me");
             return -1;
         },
     .SOCKET_OURS = false,
     .WARN = "is in the way and is not a socket",
     .KEPT = "keep me"},
};

void PrintTo(const FOLDER_ROW& R, std::ostream* OS) {
    *OS << R.NAME;
}

class ConsoleSocketFolder : public ConsoleSocket,
                            public ::testing::WithParamInterface<FOLDER_ROW> {};

TEST_P(ConsoleSocketFolder, AndWhatIsInIt) {
    const FOLDER_ROW& R = GetParam();
    if (R.NEEDS_ROOT && geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the folder to another user";
    const std::string FOLDER = DIR + "/consoles";
    const int LIVE = R.PREPARE(FOLDER);
    ASSERT_TRUE(door_launcher::START(
        D, DIR, OPTIONS({{"BELLRING_CONSOLE", ""}, {"BELLRING_CONSOLE_DIR", FOLDER}})));
    ASSERT_TRUE(WAIT_REMOTE(D, "\x1b[s")) << "the door goes on";
    const std::string SOCKET = FOLDER + "/node1.sock";
    struct stat ST;
    if (R.SOCKET_OURS) {
        ASSERT_EQ(lstat(FOLDER.c_str(), &ST), 0);
        EXPECT_EQ(ST.st_mode & 0777, 0700u);
        int FD = DIAL(FOLDER + "/" + R.OURS);
        ASSERT_GE(FD, 0);
        std::string HELLO = FIRST_WORDS(FD);
        EXPECT_TRUE(HELLO.size() >= 5 && HELLO[4] == static_cast<char>(sysop::T_HELLO));
        close(FD);
    }
    std::string ERR = READ_FILE(DIR + "/stderr.txt");
    if (R.WARN != nullptr) {
        EXPECT_NE(ERR.find(R.WARN), std::string::npos) << ERR;
        EXPECT_EQ(std::count(ERR.begin(), ERR.end(), '\n'), 1) << "one line: " << ERR;
    } else {
        EXPECT_EQ(ERR, "");
    }
    TYPE_REMOTE(D, "Hi\r");
    EXPECT_EQ(FINISH(D), 1);
    if (R.KEPT != nullptr) {
        EXPECT_EQ(READ_FILE(SOCKET), R.KEPT);
    }
    if (LIVE >= 0) {
        EXPECT_TRUE(EXISTS(SOCKET)) << "another door's socket stays";
        close(LIVE);
    }
}

INSTANTIATE_TEST_SUITE_P(ConsoleSocket, ConsoleSocketFolder, ::testing::ValuesIn(FOLDER_ROWS),
                         ROW_NAME<FOLDER_ROW>);

// Two consoles see the same screen and either's keys count; one killed in the chat
// leaves the door and the other console going.
TEST_F(Console, TwoConsolesOneKilledMidChat) {
    PAGE_WITH_CONSOLE({{"BELLRING_SOUND", "none"}});
    PROGRAM SECOND;
    ASSERT_TRUE(START_CONSOLE(SECOND, {SOCK}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON, &SECOND}, &SECOND.SCREEN, "is paging: Hello there"));
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON, &SECOND}, &SECOND.SCREEN, "The SysOp is here..."));
    kill(CON.PID, SIGKILL);
    TYPE(DOOR_P.LINE, "still here\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &SECOND}, &SECOND.SCREEN, "still\x1b[s here"));
    TYPE(SECOND.MASTER, "\x03");
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_NE(DOOR_P.REMOTE.find("Returning to the BBS..."), std::string::npos);
    EXPECT_EQ(END_OF(SECOND), 0);
    STOP(SECOND);
}

} // namespace

namespace {

// ESC in the chat from a console: the shell opens where the console is, the caller waits,
// and the door goes on when the shell ends or the console goes away.
struct SHELL_ROW {
    const char* NAME;
    const char* SCRIPT; // the console's SHELL
    bool KILL_CONSOLE;  // the console goes away while its shell runs
};
const SHELL_ROW SHELL_ROWS[] = {
    {.NAME = "the shell ends", .SCRIPT = "echo $PPID > \"$0.ran\"\n", .KILL_CONSOLE = false},
    {.NAME = "the console goes away",
     .SCRIPT = "echo $$ > \"$0.pid\"\necho $PPID > \"$0.ran\"\nexec sleep 30\n",
     .KILL_CONSOLE = true},
};

void PrintTo(const SHELL_ROW& R, std::ostream* OS) {
    *OS << R.NAME;
}

class ConsoleShell : public Console, public ::testing::WithParamInterface<SHELL_ROW> {};

TEST_P(ConsoleShell, EscOpensItAtTheConsole) {
    const SHELL_ROW& R = GetParam();
    const std::string SCRIPT = DIR + "/shell.sh";
    WRITE_FILE(SCRIPT, std::string("#!/bin/sh\n") + R.SCRIPT);
    chmod(SCRIPT.c_str(), 0755);
    PAGE_WITH_CONSOLE({{"BELLRING_SOUND", "none"}, {"SHELL", SCRIPT}});
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp is here..."));
    TYPE(CON.MASTER, "\x1b");
    ASSERT_TRUE(
        WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp has shelled to DOS, please wait..."));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SCRIPT + ".ran"); }));
    EXPECT_EQ(READ_FILE(SCRIPT + ".ran"), std::to_string(CON.PID) + "\n")
        << "the console's child, not the door's";
    if (R.KILL_CONSOLE) kill(CON.PID, SIGKILL);
    const bool BACK = WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp is back...");
    const int LEFT = std::atoi(READ_FILE(SCRIPT + ".pid").c_str()); // the shell left behind
    if (R.KILL_CONSOLE && LEFT > 1) kill(LEFT, SIGKILL);
    ASSERT_TRUE(BACK);
    kill(DOOR_P.PID, SIGTERM);
    EXPECT_EQ(END_OF(DOOR_P), 0);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleShell, ::testing::ValuesIn(SHELL_ROWS),
                         ROW_NAME<SHELL_ROW>);

} // namespace

namespace {

// The console on a folder: a status line per node; a paging node taken over, a second
// page waiting its turn, and the list again when both are done.
TEST_F(Console, WatchesTheFolder) {
    const std::string FOLDER = DIR + "/consoles";
    ASSERT_EQ(mkdir(FOLDER.c_str(), 0700), 0);
    const std::string DIR2 = MAKE_DIR();
    for (const char* NAME : {"BELLRING.CFG", "DORINFO1.DEF", "WESTMIN.ROL", "DEMO.BNK"})
        WRITE_FILE(DIR2 + "/" + NAME, READ_FILE(DIR + "/" + NAME));
    PROGRAM TWO;
    ASSERT_TRUE(START_DAEMON(
        DOOR_P, DIR,
        {{"BELLRING_CONSOLE_DIR", FOLDER}, {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}}));
    ASSERT_TRUE(START_DAEMON(TWO, DIR2,
                             {{"BELLRING_CONSOLE", "unix:" + FOLDER + "/node2.sock"},
                              {"BELLRING_SOUND", "wav:" + DIR2 + "/door.wav"}}));
    ASSERT_TRUE(WAIT_UNTIL(
        [&] { return EXISTS(FOLDER + "/node1.sock") && EXISTS(FOLDER + "/node2.sock"); }));
    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "none"}}));
    std::vector<PROGRAM*> ALL = {&DOOR_P, &TWO, &CON};
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 2  idle (at the intake)"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1  idle (at the intake)")); // in either order

    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "\x1b[s"));
    TYPE(DOOR_P.LINE, "First page\r");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Node 1: FIRST LAST is paging: First page"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Press C to chat"));
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "\x1b[s"));
    size_t BEFORE = CON.SCREEN.size();
    TYPE(TWO.LINE, "Second page\r");
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "please wait..."));
    // The second page waits: the console rings once and stays with the first.
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "\a", 10000, BEFORE));
    EXPECT_EQ(CON.SCREEN.find("Node 2:", BEFORE), std::string::npos);

    TYPE(CON.MASTER, "a");
    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "The SysOp has aborted the page."));
    // The list again, the waiting page marked; Enter answers it.
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "paging: FIRST LAST - Second page"));
    TYPE(CON.MASTER, "\r");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Node 2: FIRST LAST is paging: Second page"));
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "The SysOp is here..."));
    // From here on the console may say at any moment that both doors have gone.
    BEFORE = CON.SCREEN.size();
    TYPE(CON.MASTER, "\x03");
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "Returning to the BBS..."));
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(TWO), 0);
    ASSERT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "no node is running", 10000, BEFORE));
    TYPE(CON.MASTER, "q");
    EXPECT_EQ(END_OF(CON), 0);
    STOP(TWO);
    REMOVE_DIR(DIR2);
}

} // namespace

namespace {

// The console's terminal is raw while it is attached and put back however it ends.
struct TERMINAL_ROW {
    const char* NAME;
    std::function<void(PROGRAM& DOOR_P, PROGRAM& CON)> END;
};
const TERMINAL_ROW TERMINAL_ROWS[] = {
    {.NAME = "the door ends", .END = [](PROGRAM& D, PROGRAM&) { kill(D.PID, SIGTERM); }},
    {.NAME = "Ctrl-]", .END = [](PROGRAM&, PROGRAM& C) { TYPE(C.MASTER, "\x1d"); }},
    {.NAME = "SIGTERM", .END = [](PROGRAM&, PROGRAM& C) { kill(C.PID, SIGTERM); }},
    {.NAME = "SIGHUP", .END = [](PROGRAM&, PROGRAM& C) { kill(C.PID, SIGHUP); }},
};

void PrintTo(const TERMINAL_ROW& R, std::ostream* OS) {
    *OS << R.NAME;
}

class ConsoleTerminal : public Console, public ::testing::WithParamInterface<TERMINAL_ROW> {};

TEST_P(ConsoleTerminal, IsPutBack) {
    PAGE_WITH_CONSOLE({{"BELLRING_SOUND", "none"}});
    termios RAW{};
    tcgetattr(CON.SLAVE, &RAW);
    EXPECT_EQ(RAW.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw while attached";
    GetParam().END(DOOR_P, CON);
    EXPECT_EQ(END_OF(CON), 0);
    EXPECT_TRUE(RESTORED(CON));
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleTerminal, ::testing::ValuesIn(TERMINAL_ROWS),
                         ROW_NAME<TERMINAL_ROW>);

} // namespace

namespace {

// A console that attaches during the page hears the door's own samples from the song's
// next pass on (the chip's restart at each pass is sent along).
TEST_F(Console, AttachedMidPageHearsTheDoorsSamplesFromTheNextPass) {
    // A pass of a second and a half: two notes of the bell and the organ, then a rest.
    tools::SONG SONG;
    SONG.VOICES[0].INSTRS = {tools::INSTR(0, "BELL")};
    SONG.VOICES[0].NOTES = {tools::NOTE(60, 4), tools::NOTE(67, 4), tools::NOTE(0, 4)};
    SONG.VOICES[1].INSTRS = {tools::INSTR(0, "ORGAN")};
    SONG.VOICES[1].NOTES = {tools::NOTE(48, 8), tools::NOTE(0, 4)};
    ASSERT_TRUE(tools::WRITE_SONG_FILE(SONG, DIR + "/WESTMIN.ROL"));
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR, DOOR_ENV()));
    ASSERT_TRUE(WAIT_IN({&DOOR_P}, &DOOR_P.REMOTE, "\x1b[s"));
    TYPE(DOOR_P.LINE, "Hello there\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P}, &DOOR_P.REMOTE, "please wait..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "wav:" + DIR + "/console.wav"}}));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "is paging: Hello there"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
    const std::vector<int16_t> THERE = SAMPLES(DIR + "/door.wav");
    const std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    const size_t SECOND = 49716;
    ASSERT_GT(HERE.size(), 2 * SECOND);
    // Where the console's last second lies in the door's samples.
    const std::vector<int16_t> LAST(HERE.end() - SECOND, HERE.end());
    ASSERT_TRUE(std::any_of(LAST.begin(), LAST.end(), [](int16_t S) { return S != 0; }));
    auto AT = std::search(THERE.begin(), THERE.end(), LAST.begin(), LAST.end());
    EXPECT_NE(AT, THERE.end()) << "the console's last second is not the door's";
}

} // namespace

namespace {

// A console that stops reading never holds up the door, and is dropped once its backlog
// is two seconds old.
TEST_F(Console, OneThatStopsReadingIsDropped) {
    PAGE_WITH_CONSOLE({{"BELLRING_SOUND", "none"}});
    const int STUCK = DIAL(SOCK);
    ASSERT_GE(STUCK, 0);
    std::string HELLO;
    sysop::PUT_HELLO(&HELLO, 0);
    TYPE(STUCK, HELLO);
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp is here..."));
    // The caller types far more than a socket holds; every byte is echoed to the screen.
    std::string LINE;
    for (int I = 0; I < 6; I++) LINE += "abcdefghi ";
    LINE += "\r";
    for (int I = 0; I < 1500; I++) {
        TYPE(DOOR_P.LINE, LINE);
        while (DOOR_P.REMOTE.size() + 40 * LINE.size() < static_cast<size_t>(I) * LINE.size())
            PUMP(DOOR_P, 1);
        PUMP(DOOR_P, 0);
        PUMP(CON, 0);
    }
    TYPE(DOOR_P.LINE, "the end\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "the\x1b[s end", 20000));
    // The stuck console is let go: past its backlog, the door has closed it.
    auto UNTIL = CLOCK::now() + std::chrono::seconds(10);
    bool CLOSED = false;
    while (!CLOSED && CLOCK::now() < UNTIL) {
        for (PROGRAM* P : {&DOOR_P, &CON}) PUMP(*P, 1);
        pollfd F{STUCK, POLLIN, 0};
        if (CLOCK::now() + std::chrono::seconds(7) > UNTIL && poll(&F, 1, 10) > 0) {
            char BUF[65536];
            CLOSED = read(STUCK, BUF, sizeof BUF) == 0;
        }
    }
    EXPECT_TRUE(CLOSED);
    close(STUCK);
    EXPECT_FALSE(GONE(DOOR_P));
    TYPE(CON.MASTER, "\x03");
    EXPECT_EQ(END_OF(DOOR_P), 0);
}

} // namespace

namespace {

// A door with its own terminal: the console's keys and the local keyboard's both count.
TEST_F(ConsoleSocket, TheLocalKeyboardAndAConsoleTogether) {
    ASSERT_TRUE(door_launcher::START(D, DIR, OPTIONS({{"BELLRING_CONSOLE", "unix:" + SOCK}})));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "wants to talk"));
    TYPE_REMOTE(D, "Hello\r");
    ASSERT_TRUE(WAIT_LOCAL(D, "Press C to chat"));
    TYPE_LOCAL(D, "c");
    ASSERT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "The SysOp is here..."));
    TYPE(CON.MASTER, "from afar");
    ASSERT_TRUE(WAIT_REMOTE(D, "from\x1b[s afar"));
    TYPE_LOCAL(D, " and near");
    ASSERT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "and\x1b[s near"));
    TYPE(CON.MASTER, "\x03");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_NE(D.REMOTE.find("Returning to the BBS..."), std::string::npos);
    EXPECT_TRUE(door_launcher::TERMINAL_RESTORED(D));
}

// The console's own terminal: the door's code page 437 screen shown as UTF-8 under a UTF-8
// locale and as it is under C, and the sysop's keys taken back to the door's characters.
struct CHARSET_ROW {
    const char* NAME;
    std::string LOCALE;
    std::string SHOWN; // the caller's é ░ (82h B0h) on the console's terminal (the editor's
                       // ESC [ s before the blank)
    std::string KEYS;  // the sysop types é ░ on it
};
const CHARSET_ROW CHARSET_ROWS[] = {
    {.NAME = "utf8_locale",
     .LOCALE = "C.UTF-8",
     .SHOWN = "\xc3\xa9\x1b[s \xe2\x96\x91",
     .KEYS = "\xc3\xa9 \xe2\x96\x91"},
    {.NAME = "c_locale", .LOCALE = "C", .SHOWN = "\x82\x1b[s \xb0", .KEYS = "\x82 \xb0"},
};

class ConsoleCharset : public Console, public ::testing::WithParamInterface<CHARSET_ROW> {};

TEST_P(ConsoleCharset, TheConsolesTerminalHasItsOwnCharacters) {
    PAGE_WITH_CONSOLE({{"BELLRING_SOUND", "none"}, {"LC_ALL", GetParam().LOCALE}});
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp is here..."));
    const size_t FROM = CON.SCREEN.size();
    TYPE(DOOR_P.LINE, "\x82 \xb0!");
    EXPECT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, GetParam().SHOWN + "!", 10000, FROM));
    const size_t SENT = DOOR_P.REMOTE.size();
    TYPE(CON.MASTER, GetParam().KEYS + "?");
    EXPECT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "\x82\x1b[s \xb0?", 10000, SENT))
        << "the caller gets the door's characters";
    TYPE(CON.MASTER, "\x03");
    EXPECT_EQ(END_OF(DOOR_P), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleCharset, ::testing::ValuesIn(CHARSET_ROWS),
                         [](const auto& I) { return std::string(I.param.NAME); });

} // namespace

namespace {

using test_support::operator<<;

// The door's diagnostics reach the attached console as notices, on its status line (the
// terminal's bottom row), and never the caller: a fault found as the door starts, before
// any console could attach, included.
struct NOTICE_ROW {
    const char* NAME;
    bool BANK_A_FOLDER; // else a bank with no signature
    std::string SAID;   // on the console's status line
};
const NOTICE_ROW NOTICE_ROWS[] = {
    {.NAME = "a bank that is no bank",
     .BANK_A_FOLDER = false,
     .SAID = "node 1: DEMO.BNK: not an instrument bank (no ADLIB- signature)."},
    {.NAME = "a bank that cannot be read", .BANK_A_FOLDER = true, .SAID = "node 1: DEMO.BNK"},
};
class ConsoleNotice : public Console, public ::testing::WithParamInterface<NOTICE_ROW> {};

TEST_P(ConsoleNotice, ShowsTheDoorsFaultTheCallerNever) {
    const NOTICE_ROW& R = GetParam();
    unlink((DIR + "/DEMO.BNK").c_str());
    if (R.BANK_A_FOLDER)
        ASSERT_EQ(mkdir((DIR + "/DEMO.BNK").c_str(), 0700), 0);
    else
        WRITE_FILE(DIR + "/DEMO.BNK", std::string(2000, 'x'));
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR, DOOR_ENV()));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, R.SAID));
    const size_t AT = CON.SCREEN.find(R.SAID);
    EXPECT_NE(CON.SCREEN.rfind("\x1b"
                               "7\x1b[25;1H",
                               AT),
              std::string::npos)
        << "on the bottom row, the cursor kept";
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "\x1b[s"));
    TYPE(DOOR_P.LINE, "Hello there\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "Error when getting ready."));
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(DOOR_P.REMOTE.find("DEMO.BNK"), std::string::npos) << "the caller saw the fault";
    EXPECT_EQ(END_OF(CON), 0);
}
INSTANTIATE_TEST_SUITE_P(Console, ConsoleNotice, ::testing::ValuesIn(NOTICE_ROWS),
                         ROW_NAME<NOTICE_ROW>);

} // namespace

namespace {

// A console whose own terminal stops taking its output falls behind the door, which drops
// it; once the terminal reads again the console says why and attaches again by itself, and
// goes on with the chat.
TEST_F(Console, WhoseTerminalStallsIsDroppedAndAttachesAgain) {
    PAGE_WITH_CONSOLE({{"BELLRING_SOUND", "none"}});
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "The SysOp is here..."));
    // The caller types far more than the console's terminal and socket hold, and the
    // console's terminal is not read meanwhile.
    std::string LINE;
    for (int I = 0; I < 6; I++) LINE += "abcdefghi ";
    LINE += "\r";
    for (int I = 0; I < 3000; I++) {
        TYPE(DOOR_P.LINE, LINE);
        while (DOOR_P.REMOTE.size() + 40 * LINE.size() < static_cast<size_t>(I) * LINE.size())
            PUMP(DOOR_P, 1);
        PUMP(DOOR_P, 0);
    }
    // Past the backlog's two seconds, the next bytes for the console find it dropped.
    auto UNTIL = CLOCK::now() + std::chrono::seconds(3);
    while (CLOCK::now() < UNTIL) PUMP(DOOR_P, 10);
    TYPE(DOOR_P.LINE, "the end\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P}, &DOOR_P.REMOTE, "the\x1b[s end", 20000));
    EXPECT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN,
                        "the door dropped this console (this terminal fell behind); attached "
                        "again.",
                        30000));
    TYPE(CON.MASTER, "\x03");
    EXPECT_TRUE(WAIT_IN({&DOOR_P, &CON}, &DOOR_P.REMOTE, "Returning to the BBS..."));
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
}

// The BBS hangs up (SIGHUP) during the page: the door ends on its signal thread, and still
// tells its consoles how the page ended and says goodbye.
TEST_F(Console, ASignalsEndIsToldToTheConsoles) {
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR, DOOR_ENV()));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "wants to talk"));
    // A console of the test's own, attached at the intake: its HELLO is in before the
    // caller's reason, so the page that follows is one it was greeted for.
    const int RAW = DIAL(SOCK);
    ASSERT_GE(RAW, 0);
    std::string HELLO;
    sysop::PUT_HELLO(&HELLO, 0);
    TYPE(RAW, HELLO);
    sysop::FRAME_READER IN(sysop::SIDE::CONSOLE);
    std::vector<sysop::MESSAGE> GOT;
    bool CLOSED = false;
    auto READ_SOME = [&](int WAIT_MS) {
        pollfd F{RAW, POLLIN, 0};
        if (poll(&F, 1, WAIT_MS) <= 0) return;
        uint8_t BUF[65536];
        const ssize_t N = read(RAW, BUF, sizeof BUF);
        if (N <= 0) {
            CLOSED = true;
            return;
        }
        IN.FEED(BUF, static_cast<size_t>(N));
        sysop::MESSAGE M;
        while (IN.NEXT(&M) == sysop::FRAME_READER::GOT) GOT.push_back(M);
    };
    auto GOT_ONE = [&](uint8_t TYPE) {
        auto UNTIL = CLOCK::now() + std::chrono::seconds(10);
        while (CLOCK::now() < UNTIL) {
            if (std::any_of(GOT.begin(), GOT.end(), [&](auto& M) { return M.TYPE == TYPE; }))
                return true;
            READ_SOME(10);
            PUMP(DOOR_P, 0);
            PUMP(CON, 0);
        }
        return false;
    };
    ASSERT_TRUE(GOT_ONE(sysop::T_SCREEN)); // taken in
    TYPE(DOOR_P.LINE, "Hello there\r");
    ASSERT_TRUE(GOT_ONE(sysop::T_PAGE_START));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "Press C to chat"));
    ASSERT_EQ(kill(DOOR_P.PID, SIGHUP), 0);
    auto UNTIL = CLOCK::now() + std::chrono::seconds(10);
    while (!CLOSED && CLOCK::now() < UNTIL) READ_SOME(10);
    close(RAW);
    ASSERT_GE(GOT.size(), 2u);
    const sysop::MESSAGE& OUTCOME = GOT[GOT.size() - 2];
    EXPECT_EQ(OUTCOME.TYPE, sysop::T_OUTCOME);
    EXPECT_EQ(OUTCOME.OUTCOME, sysop::OUTCOME_HUNGUP);
    EXPECT_EQ(GOT.back().TYPE, sysop::T_BYE);
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
    EXPECT_NE(CON.SCREEN.find("the door has ended."), std::string::npos);
    EXPECT_EQ(CON.SCREEN.find("dropped"), std::string::npos);
}

} // namespace

namespace {

// A door reached through the test: a socket of the console folder whose connection the test
// carries to the door's own socket and back, telling apart the frames that pass each way.
struct RELAY {
    int LISTEN = -1;
    std::atomic<bool> STOP{false};
    std::atomic<int> LISTEN_OFF{0}, LISTEN_ON{0}; // the console's LISTEN frames
    std::atomic<int> CHIP{0};                     // the door's CHIP_STATE and CHIP_WRITES
    std::thread T;

    bool START(const std::string& AT, const std::string& DOOR_SOCK) {
        LISTEN = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un A{};
        A.sun_family = AF_UNIX;
        memcpy(A.sun_path, AT.c_str(), AT.size() + 1);
        if (bind(LISTEN, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(LISTEN, 1) != 0)
            return false;
        T = std::thread([this, DOOR_SOCK] { RUN(DOOR_SOCK); });
        return true;
    }
    void RUN(const std::string& DOOR_SOCK) {
        pollfd P{LISTEN, POLLIN, 0};
        while (!STOP && poll(&P, 1, 50) <= 0) {
        }
        if (STOP) return;
        const int CON = accept(LISTEN, nullptr, nullptr), DOOR = DIAL(DOOR_SOCK);
        sysop::FRAME_READER FROM_DOOR(sysop::SIDE::CONSOLE), FROM_CON(sysop::SIDE::DOOR);
        while (!STOP && CON >= 0 && DOOR >= 0) {
            pollfd F[2] = {{CON, POLLIN, 0}, {DOOR, POLLIN, 0}};
            if (poll(F, 2, 50) <= 0) continue;
            uint8_t BUF[8192];
            bool OPEN = true;
            for (int I = 0; I < 2 && OPEN; I++) {
                if ((F[I].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t N = read(F[I].fd, BUF, sizeof BUF);
                OPEN =
                    N > 0 && WRITE_ALL<true>(F[1 - I].fd, std::string(reinterpret_cast<char*>(BUF),
                                                                      static_cast<size_t>(N)));
                if (!OPEN) break;
                sysop::FRAME_READER& R = I == 0 ? FROM_CON : FROM_DOOR;
                R.FEED(BUF, static_cast<size_t>(N));
                sysop::MESSAGE M;
                while (R.NEXT(&M) == sysop::FRAME_READER::GOT) {
                    if (M.TYPE == sysop::T_LISTEN) (M.ON ? LISTEN_ON : LISTEN_OFF)++;
                    if (M.TYPE == sysop::T_CHIP_STATE || M.TYPE == sysop::T_CHIP_WRITES) CHIP++;
                }
            }
            if (!OPEN) break;
        }
        if (CON >= 0) close(CON);
        if (DOOR >= 0) close(DOOR);
    }
    ~RELAY() {
        STOP = true;
        if (T.joinable()) T.join();
        if (LISTEN >= 0) close(LISTEN);
    }
};

// Every program's output taken in for MS milliseconds.
void PUMP_FOR(const std::vector<PROGRAM*>& ALL, int MS) {
    for (auto T0 = CLOCK::now(); CLOCK::now() - T0 < std::chrono::milliseconds(MS);)
        for (PROGRAM* P : ALL) PUMP(*P, 5);
}

// A song of one pass of about a second and a half: two notes of the bell, FIRST and
// SECOND, over the organ's FIRST an octave down, then a rest.
bool SHORT_SONG(const std::string& PATH, int16_t FIRST, int16_t SECOND) {
    tools::SONG SONG;
    SONG.VOICES[0].INSTRS = {tools::INSTR(0, "BELL")};
    SONG.VOICES[0].NOTES = {tools::NOTE(FIRST, 4), tools::NOTE(SECOND, 4), tools::NOTE(0, 4)};
    SONG.VOICES[1].INSTRS = {tools::INSTR(0, "ORGAN")};
    SONG.VOICES[1].NOTES = {tools::NOTE(static_cast<int16_t>(FIRST - 12), 8), tools::NOTE(0, 4)};
    return tools::WRITE_SONG_FILE(SONG, PATH);
}

// A console watching two paging doors hears only the one in focus: the other door sends
// it no chip frames at all. Shown instead, the second node's song plays from the state its
// door sends for it, the door's own samples from the song's next pass.
TEST_F(Console, HearsOnlyTheNodeInFocus) {
    const std::string FOLDER = DIR + "/consoles";
    ASSERT_EQ(mkdir(FOLDER.c_str(), 0700), 0);
    const std::string DIR2 = MAKE_DIR();
    for (const char* NAME : {"BELLRING.CFG", "DORINFO1.DEF", "DEMO.BNK"})
        WRITE_FILE(DIR2 + "/" + NAME, READ_FILE(DIR + "/" + NAME));
    ASSERT_TRUE(SHORT_SONG(DIR + "/WESTMIN.ROL", 60, 67));
    ASSERT_TRUE(SHORT_SONG(DIR2 + "/WESTMIN.ROL", 64, 71));
    PROGRAM TWO;
    RELAY TO_TWO;
    ASSERT_TRUE(TO_TWO.START(FOLDER + "/node2.sock", DIR2 + "/door.sock"));
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR,
                             {{"BELLRING_CONSOLE", "unix:" + FOLDER + "/node1.sock"},
                              {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}}));
    ASSERT_TRUE(START_DAEMON(TWO, DIR2,
                             {{"BELLRING_CONSOLE", "unix:" + DIR2 + "/door.sock"},
                              {"BELLRING_SOUND", "wav:" + DIR2 + "/door.wav"}}));
    ASSERT_TRUE(
        WAIT_UNTIL([&] { return EXISTS(FOLDER + "/node1.sock") && EXISTS(DIR2 + "/door.sock"); }));
    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "wav:" + DIR + "/console.wav"}}));
    std::vector<PROGRAM*> ALL = {&DOOR_P, &TWO, &CON};
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 2  idle (at the intake)"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1  idle (at the intake)"));

    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "\x1b[s"));
    TYPE(DOOR_P.LINE, "First page\r");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Node 1: FIRST LAST is paging: First page"));
    // Node 2 can no longer be heard here, and its door is told so before it pages.
    ASSERT_TRUE(WAIT_UNTIL([&] { return TO_TWO.LISTEN_OFF > 0; }));
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "\x1b[s"));
    TYPE(TWO.LINE, "Second page\r");
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "please wait..."));
    PUMP_FOR(ALL, 1500);
    EXPECT_EQ(TO_TWO.CHIP, 0) << "chip frames of a node neither shown nor heard";

    // Node 2 shown: back to the list, then its number.
    TYPE(CON.MASTER, "\x1d");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "paging: FIRST LAST - Second page"));
    TYPE(CON.MASTER, "2");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Node 2: FIRST LAST is paging: Second page"));
    PUMP_FOR(ALL, 3500);
    EXPECT_EQ(TO_TWO.LISTEN_ON, 1);
    EXPECT_GT(TO_TWO.CHIP, 0);
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(TWO), 0);
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 2  gone"));
    TYPE(CON.MASTER, "q");
    EXPECT_EQ(END_OF(CON), 0);
    STOP(DOOR_P);

    // The console's file holds node 2's song (the file is begun again for each song).
    const std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    const std::vector<int16_t> THERE = SAMPLES(DIR2 + "/door.wav");
    const std::vector<int16_t> OTHER = SAMPLES(DIR + "/door.wav");
    const size_t SECOND = 49716;
    ASSERT_GT(HERE.size(), 2 * SECOND);
    // The console's last second and a half, which holds a restart of the door's chip, is
    // the door's own.
    const std::vector<int16_t> LAST(HERE.end() - 3 * SECOND / 2, HERE.end());
    ASSERT_TRUE(std::any_of(LAST.begin(), LAST.end(), [](int16_t S) { return S != 0; }));
    EXPECT_NE(std::search(THERE.begin(), THERE.end(), LAST.begin(), LAST.end()), THERE.end())
        << "the console's last second and a half is not node 2's door's";
    EXPECT_EQ(std::search(OTHER.begin(), OTHER.end(), LAST.begin(), LAST.end()), OTHER.end())
        << "node 1's song";
    STOP(TWO);
    REMOVE_DIR(DIR2);
}

} // namespace
