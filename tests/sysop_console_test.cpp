// End-to-end tests of the sysop's console: the real door started as a BBS daemon starts
// it (no terminal, the caller on a socket pair) or on a pseudo-terminal, and the real
// `ringtool console` on a pseudo-terminal of its own, attached through the door's socket.
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/sysop.h"
#include "tests/door_harness.h"

namespace {

using namespace door_harness;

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

bool EXISTS(const std::string& PATH) {
    struct stat S;
    return lstat(PATH.c_str(), &S) == 0;
}

bool WAIT_UNTIL(const std::function<bool()>& OK, int TIMEOUT_MS = 10000) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (!OK()) {
        if (CLOCK::now() > END) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A program on a pseudo-terminal of its own (the console), or with no terminal at all
// (the door as a daemon starts it: standard input from /dev/null, output to a file).
struct PROGRAM {
    pid_t PID = -1;
    int MASTER = -1;
    int LINE = -1; // the caller's end, for a door
    bool LINE_OPEN = false;
    std::string SCREEN; // what its terminal received
    std::string REMOTE; // what the caller received
    int STATUS = -1;
};

std::vector<char*> ENVIRONMENT(std::vector<std::string>* KEEP,
                               const std::vector<std::pair<std::string, std::string>>& ADD) {
    for (char** E = environ; *E != nullptr; E++) {
        std::string V = *E;
        if (V.rfind("BELLRING_", 0) == 0 || V.rfind("SHELL=", 0) == 0) continue;
        KEEP->push_back(V);
    }
    for (const auto& [N, V] : ADD) KEEP->push_back(N + "=" + V);
    std::vector<char*> P;
    for (std::string& V : *KEEP) P.push_back(V.data());
    P.push_back(nullptr);
    return P;
}

bool START_DAEMON(PROGRAM& P, const std::string& DIR,
                  const std::vector<std::pair<std::string, std::string>>& ENV) {
    int PAIR[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, PAIR) != 0) return false;
    P.LINE = PAIR[0];
    P.LINE_OPEN = true;
    std::vector<std::string> KEEP;
    auto ENVP = ENVIRONMENT(&KEEP, ENV);
    ENVP.pop_back();
    std::string LINE_VAR = "BELLRING_COM1=fd:" + std::to_string(CHILD_LINE_FD);
    ENVP.push_back(LINE_VAR.data());
    ENVP.push_back(nullptr);
    std::string EXE = BELLRING_EXE, OUT = DIR + "/screen.txt", ERR = DIR + "/stderr.txt";
    P.PID = fork();
    if (P.PID < 0) return false;
    if (P.PID == 0) {
        setsid();
        int NUL = open("/dev/null", O_RDONLY);
        dup2(NUL, 0);
        dup2(open(OUT.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(ERR.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
        dup2(PAIR[1], CHILD_LINE_FD);
        if (chdir(DIR.c_str()) != 0) _exit(126);
        char* ARGV[] = {EXE.data(), nullptr};
        execve(EXE.c_str(), ARGV, ENVP.data());
        _exit(127);
    }
    close(PAIR[1]);
    return true;
}

bool START_CONSOLE(PROGRAM& P, const std::vector<std::string>& ARGS,
                   const std::vector<std::pair<std::string, std::string>>& ENV) {
    winsize SIZE{};
    SIZE.ws_row = 25;
    SIZE.ws_col = 80;
    int SLAVE = -1;
    if (openpty(&P.MASTER, &SLAVE, nullptr, nullptr, &SIZE) != 0) return false;
    fcntl(P.MASTER, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> KEEP;
    auto ENVP = ENVIRONMENT(&KEEP, ENV);
    std::string EXE = RINGTOOL_EXE;
    std::vector<std::string> WORDS = {EXE, "console"};
    WORDS.insert(WORDS.end(), ARGS.begin(), ARGS.end());
    std::vector<char*> ARGV;
    for (std::string& W : WORDS) ARGV.push_back(W.data());
    ARGV.push_back(nullptr);
    P.PID = fork();
    if (P.PID < 0) return false;
    if (P.PID == 0) {
        setsid();
        ioctl(SLAVE, TIOCSCTTY, 0);
        dup2(SLAVE, 0);
        dup2(SLAVE, 1);
        dup2(SLAVE, 2);
        execve(EXE.c_str(), ARGV.data(), ENVP.data());
        _exit(127);
    }
    close(SLAVE);
    return true;
}

void PUMP(PROGRAM& P, int WAIT_MS) {
    pollfd F[2] = {{P.MASTER, POLLIN, 0}, {P.LINE_OPEN ? P.LINE : -1, POLLIN, 0}};
    if (poll(F, 2, WAIT_MS) <= 0) return;
    char BUF[4096];
    if (F[0].revents & (POLLIN | POLLHUP)) {
        ssize_t N = read(P.MASTER, BUF, sizeof BUF);
        if (N > 0) P.SCREEN.append(BUF, static_cast<size_t>(N));
    }
    if (F[1].revents & (POLLIN | POLLHUP)) {
        ssize_t N = read(P.LINE, BUF, sizeof BUF);
        if (N > 0) {
            P.REMOTE.append(BUF, static_cast<size_t>(N));
        } else {
            P.LINE_OPEN = false;
        }
    }
}

bool GONE(PROGRAM& P) {
    if (P.STATUS != -1) return true;
    int WS = 0;
    if (waitpid(P.PID, &WS, WNOHANG) != P.PID) return false;
    P.STATUS = WIFEXITED(WS) ? WEXITSTATUS(WS) : -2;
    return true;
}

// Waits until the side holds NEEDLE, taking in what every program receives meanwhile.
// Only what comes after FROM counts.
bool WAIT_IN(std::vector<PROGRAM*> ALL, std::string* SIDE, const std::string& NEEDLE,
             int TIMEOUT_MS = 10000, size_t FROM = 0) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (SIDE->find(NEEDLE, FROM) == std::string::npos) {
        if (CLOCK::now() > END) return false;
        for (PROGRAM* P : ALL) PUMP(*P, 2);
    }
    return true;
}

int END_OF(PROGRAM& P, int TIMEOUT_MS = 10000) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (!GONE(P)) {
        if (CLOCK::now() > END) {
            kill(P.PID, SIGKILL);
            waitpid(P.PID, nullptr, 0);
            P.STATUS = -3;
            break;
        }
        PUMP(P, 5);
    }
    for (int I = 0; I < 20; I++) PUMP(P, 2);
    return P.STATUS;
}

void STOP(PROGRAM& P) {
    if (P.PID > 0 && P.STATUS == -1) {
        kill(P.PID, SIGKILL);
        waitpid(P.PID, nullptr, 0);
    }
    if (P.MASTER >= 0) close(P.MASTER);
    if (P.LINE >= 0) close(P.LINE);
    P.MASTER = P.LINE = -1;
}

void TYPE(int FD, const std::string& BYTES) {
    door_harness::WRITE_ALL(FD, BYTES);
}

// The samples of a 16-bit mono WAV file written by our outputs (a 44-byte header).
std::vector<int16_t> SAMPLES(const std::string& PATH) {
    std::string W = READ_FILE(PATH);
    std::vector<int16_t> OUT;
    if (W.size() < 44) return OUT;
    OUT.resize((W.size() - 44) / 2);
    memcpy(OUT.data(), W.data() + 44, OUT.size() * 2);
    return OUT;
}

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
    ASSERT_TRUE(door_harness::START(REF, DIR, O));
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
            door_harness::PUMP(REF, 5);
        ASSERT_NE(REF.REMOTE.find(S.SEEN, FROM), std::string::npos) << S.KEYS;
    }
    EXPECT_EQ(FINISH(REF), 0);
    EXPECT_EQ(DOOR_P.REMOTE, REF.REMOTE);
    door_harness::CLOSE(REF);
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
    ASSERT_GE(THERE.size(), HERE.size());
    EXPECT_TRUE(std::any_of(HERE.begin(), HERE.end(), [](int16_t S) { return S != 0; }));
    size_t DIFFER = 0;
    while (DIFFER < HERE.size() && HERE[DIFFER] == THERE[DIFFER]) DIFFER++;
    EXPECT_EQ(DIFFER, HERE.size()) << "the first sample that differs";
}

} // namespace
