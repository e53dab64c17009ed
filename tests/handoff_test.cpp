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

#include "tests/door_harness.h"

namespace {

using door_harness::LINES;
using door_harness::ON_LINE;
using door_harness::ON_TTY;
using door_harness::READ_FILE;
using door_harness::WRITE_FILE;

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

std::vector<std::string> DORINFO(const std::string& PORT, const std::string& FIRST,
                                 const std::string& LAST, const std::string& GRAPHICS) {
    return {"TEST BBS", "SYS", "OP", PORT, "38400 BAUD,N,8,1", "0", FIRST, LAST, "LOCAL", GRAPHICS};
}

std::vector<std::string> DOOR32(const std::string& TYPE, const std::string& HANDLE,
                                const std::string& REAL, const std::string& ALIAS,
                                const std::string& EMULATION, const std::string& NODE) {
    return {TYPE, HANDLE, "38400", "TEST BBS", "17", REAL, ALIAS, "100", "60", EMULATION, NODE};
}

// A 52-line DOOR.SYS; LINES_KEPT cuts it shorter.
std::vector<std::string> DOORSYS(const std::string& PORT, const std::string& NODE,
                                 const std::string& NAME, const std::string& GRAPHICS,
                                 size_t LINES_KEPT = 52) {
    std::vector<std::string> L(52, "0");
    L[0] = PORT;
    L[1] = "38400";
    L[2] = "8";
    L[3] = NODE;
    L[9] = NAME;
    L[10] = "SOMEWHERE, XX";
    L[19] = GRAPHICS;
    L.resize(LINES_KEPT);
    return L;
}

// ---- running the door ----

// Where standard input and output go.
enum class STDIO {
    SYSOP_PTY,     // a pseudo-terminal, the sysop's (the controlling terminal)
    CALLER_SOCKET, // both the caller's socket
    CALLER_PTY,    // both a pseudo-terminal the caller is on (as a BBS relays one)
    CALLER_PIPES,  // stdin a pipe from the caller, stdout a pipe to the caller
    DAEMON,        // stdin /dev/null, stdout closed
    DAEMON_CLOSED, // stdin closed, stdout a pipe nobody reads any more
    DAEMON_NONE,   // stdin and stdout closed
    DAEMON_SILENT, // stdin a pipe nobody writes, stdout /dev/null
    DAEMON_NULS,   // stdin a file of NULs, stdout /dev/null
};
// What descriptor 10 is: nothing, one end of a socket pair, or a pseudo-terminal's slave.
enum class LINE10 { NONE, SOCKET, PTY };

constexpr int CHILD_FD = 10;

struct SPEC {
    STDIO IO = STDIO::SYSOP_PTY;
    LINE10 LINE = LINE10::NONE;
    std::vector<std::string> ARGS;
    std::vector<std::pair<std::string, std::string>> ENV;
};

struct RUN {
    pid_t PID = -1;
    int SYSOP = -1;       // the sysop pseudo-terminal's master
    int CALLER = -1;      // the caller's end: a socket or a pseudo-terminal's master
    int CALLER_KEYS = -1; // with pipes: what the caller writes to
    bool CALLER_OPEN = false;
    std::vector<int> HELD; // descriptors kept open for the door's sake
    std::string LOCAL, REMOTE;
    int STATUS = -1;
    double CPU_SECONDS = 0;
};

class Handoff : public ::testing::Test {
  protected:
    std::string DIR;
    RUN R;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a caller's end written after the door has gone
        DIR = door_harness::MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
            WRITE_FILE(DIR + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
        }
    }
    void TearDown() override {
        CLOSE();
        if (HasFailure()) {
            std::cerr << "local: " << ::testing::PrintToString(R.LOCAL) << "\n"
                      << "remote: " << ::testing::PrintToString(R.REMOTE) << "\n"
                      << "stderr: " << READ_FILE(DIR + "/stderr.txt") << "\n";
        }
        door_harness::REMOVE_DIR(DIR);
    }
    void NEXT_ROW() {
        TearDown();
        R = RUN();
        SetUp();
    }
    void CLOSE() {
        if (R.STATUS == -1 && R.PID > 0) {
            kill(R.PID, SIGKILL);
            waitpid(R.PID, nullptr, 0);
            R.STATUS = -3;
        }
        for (int* FD : {&R.SYSOP, &R.CALLER, &R.CALLER_KEYS}) {
            if (*FD >= 0) close(*FD);
            *FD = -1;
        }
        for (int FD : R.HELD) close(FD);
        R.HELD.clear();
    }
    std::string LOG() { return READ_FILE(DIR + "/BELLRING.LOG"); }
    std::string ERR() { return READ_FILE(DIR + "/stderr.txt"); }
    // The names of the log's first record.
    std::string LOGGED_NAMES() {
        std::string L = LOG();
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

    bool START(const SPEC& S) {
        int SYSOP_SLAVE = -1, CALLER_CHILD = -1, LINE_CHILD = -1;
        int OUT_PIPE[2] = {-1, -1}, IN_PIPE[2] = {-1, -1};
        winsize SIZE{};
        SIZE.ws_row = 25;
        SIZE.ws_col = 80;
        if (S.IO == STDIO::SYSOP_PTY) {
            if (openpty(&R.SYSOP, &SYSOP_SLAVE, nullptr, nullptr, &SIZE) != 0) return false;
        }
        auto CALLER_END = [&](bool PTY, int* CHILD) {
            if (PTY) {
                if (openpty(&R.CALLER, CHILD, nullptr, nullptr, &SIZE) != 0) return false;
            } else {
                int PAIR[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, PAIR) != 0) return false;
                R.CALLER = PAIR[0];
                *CHILD = PAIR[1];
            }
            R.CALLER_OPEN = true;
            fcntl(R.CALLER, F_SETFD, FD_CLOEXEC);
            return true;
        };
        if (S.IO == STDIO::CALLER_PIPES) {
            if (pipe(IN_PIPE) != 0 || pipe(OUT_PIPE) != 0) return false;
            R.CALLER_KEYS = IN_PIPE[1];
            R.CALLER = OUT_PIPE[0];
            R.CALLER_OPEN = true;
            fcntl(R.CALLER_KEYS, F_SETFD, FD_CLOEXEC);
            fcntl(R.CALLER, F_SETFD, FD_CLOEXEC);
        } else if (S.IO == STDIO::CALLER_SOCKET || S.IO == STDIO::CALLER_PTY) {
            if (!CALLER_END(S.IO == STDIO::CALLER_PTY, &CALLER_CHILD)) return false;
        } else if (S.LINE != LINE10::NONE) {
            if (!CALLER_END(S.LINE == LINE10::PTY, &LINE_CHILD)) return false;
        }
        if (S.IO == STDIO::DAEMON_CLOSED) {
            if (pipe(OUT_PIPE) != 0) return false;
            close(OUT_PIPE[0]); // nobody reads: writes break
            OUT_PIPE[0] = -1;
        }
        if (S.IO == STDIO::DAEMON_SILENT) {
            if (pipe(IN_PIPE) != 0) return false;
            fcntl(IN_PIPE[1], F_SETFD, FD_CLOEXEC);
            R.HELD.push_back(IN_PIPE[1]); // open, never written
        }
        if (S.IO == STDIO::DAEMON_NULS) WRITE_FILE(DIR + "/nuls", std::string(4096, '\0'));

        std::vector<std::string> ENV;
        for (char** E = environ; *E != nullptr; E++) {
            std::string V = *E;
            if (V.rfind("BELLRING_", 0) == 0 || V.rfind("COMSPEC=", 0) == 0) continue;
            ENV.push_back(V);
        }
        ENV.push_back("BELLRING_SOUND=none");
        // No console socket: rows run side by side would meet in the shared default folder.
        ENV.push_back("BELLRING_CONSOLE=off");
        for (const auto& [NAME, VALUE] : S.ENV) {
            std::string PREFIX = NAME + "=";
            std::erase_if(ENV, [&](const std::string& V) { return V.rfind(PREFIX, 0) == 0; });
            ENV.push_back(PREFIX + VALUE);
        }
        std::vector<char*> ENVP;
        for (std::string& V : ENV) ENVP.push_back(V.data());
        ENVP.push_back(nullptr);
        std::string EXE = BELLRING_EXE;
        std::vector<std::string> ARGS = S.ARGS;
        std::vector<char*> ARGV = {EXE.data()};
        for (std::string& A : ARGS) ARGV.push_back(A.data());
        ARGV.push_back(nullptr);
        std::string ERRPATH = DIR + "/stderr.txt", NULS = DIR + "/nuls";

        R.PID = fork();
        if (R.PID < 0) return false;
        if (R.PID == 0) {
            setsid();
            int ERR = open(ERRPATH.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int IN = -1, OUT = -1;
            switch (S.IO) {
            case STDIO::SYSOP_PTY:
                ioctl(SYSOP_SLAVE, TIOCSCTTY, 0);
                IN = OUT = SYSOP_SLAVE;
                break;
            case STDIO::CALLER_SOCKET:
            case STDIO::CALLER_PTY:
                IN = OUT = CALLER_CHILD;
                break;
            case STDIO::CALLER_PIPES:
                IN = IN_PIPE[0];
                OUT = OUT_PIPE[1];
                break;
            case STDIO::DAEMON:
                IN = open("/dev/null", O_RDONLY);
                break;
            case STDIO::DAEMON_CLOSED:
                OUT = OUT_PIPE[1];
                break;
            case STDIO::DAEMON_NONE:
                break;
            case STDIO::DAEMON_SILENT:
                IN = IN_PIPE[0];
                OUT = open("/dev/null", O_WRONLY);
                break;
            case STDIO::DAEMON_NULS:
                IN = open(NULS.c_str(), O_RDONLY);
                OUT = open("/dev/null", O_WRONLY);
                break;
            }
            if (LINE_CHILD >= 0) {
                dup2(LINE_CHILD, CHILD_FD);
                if (LINE_CHILD != CHILD_FD) close(LINE_CHILD);
            }
            if (ERR >= 0 && ERR != 2) {
                dup2(ERR, 2);
                close(ERR);
            }
            if (IN >= 0) dup2(IN, 0);
            if (OUT >= 0) dup2(OUT, 1);
            if (IN < 0) close(0);
            if (OUT < 0) close(1);
            for (int FD : {IN, OUT}) {
                if (FD > 2 && FD != CHILD_FD) close(FD);
            }
            if (chdir(DIR.c_str()) != 0) _exit(126);
            execve(EXE.c_str(), ARGV.data(), ENVP.data());
            _exit(127);
        }
        for (int FD : {SYSOP_SLAVE, CALLER_CHILD, LINE_CHILD, OUT_PIPE[1], IN_PIPE[0]}) {
            if (FD >= 0) close(FD);
        }
        return true;
    }

    void PUMP(int WAIT_MS) {
        pollfd P[2] = {{R.SYSOP, POLLIN, 0}, {R.CALLER_OPEN ? R.CALLER : -1, POLLIN, 0}};
        if (poll(P, 2, WAIT_MS) <= 0) return;
        char BUF[4096];
        if (P[0].revents & (POLLIN | POLLHUP)) {
            ssize_t N = read(R.SYSOP, BUF, sizeof BUF);
            if (N > 0) R.LOCAL.append(BUF, static_cast<size_t>(N));
            if (N <= 0) {
                close(R.SYSOP);
                R.SYSOP = -1;
            }
        }
        if (P[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t N = read(R.CALLER, BUF, sizeof BUF);
            if (N > 0) {
                R.REMOTE.append(BUF, static_cast<size_t>(N));
            } else {
                R.CALLER_OPEN = false;
            }
        }
    }
    bool ENDED() {
        if (R.STATUS != -1) return true;
        int WS = 0;
        rusage USAGE{};
        if (wait4(R.PID, &WS, WNOHANG, &USAGE) != R.PID) return false;
        R.STATUS = WIFEXITED(WS) ? WEXITSTATUS(WS) : -2;
        R.CPU_SECONDS = static_cast<double>(USAGE.ru_utime.tv_sec + USAGE.ru_stime.tv_sec) +
                        static_cast<double>(USAGE.ru_utime.tv_usec + USAGE.ru_stime.tv_usec) / 1e6;
        return true;
    }
    bool WAIT(std::string RUN::*SIDE, const std::string& NEEDLE, int TIMEOUT_MS = 10000) {
        auto END = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
        for (;;) {
            if ((R.*SIDE).find(NEEDLE) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > END) return false;
            if (ENDED()) {
                PUMP(0);
                PUMP(0);
                return (R.*SIDE).find(NEEDLE) != std::string::npos;
            }
            PUMP(10);
        }
    }
    bool WAIT_REMOTE(const std::string& NEEDLE) { return WAIT(&RUN::REMOTE, NEEDLE); }
    bool WAIT_LOCAL(const std::string& NEEDLE) { return WAIT(&RUN::LOCAL, NEEDLE); }
    void TYPE_REMOTE(const std::string& BYTES) {
        door_harness::WRITE_ALL(R.CALLER_KEYS >= 0 ? R.CALLER_KEYS : R.CALLER, BYTES);
    }
    void TYPE_LOCAL(const std::string& BYTES) { door_harness::WRITE_ALL(R.SYSOP, BYTES); }
    int FINISH(int TIMEOUT_MS = 10000) {
        auto END = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
        while (!ENDED()) {
            if (std::chrono::steady_clock::now() > END) {
                kill(R.PID, SIGKILL);
                waitpid(R.PID, nullptr, 0);
                R.STATUS = -3;
                break;
            }
            PUMP(10);
        }
        for (int I = 0; I < 50; I++) {
            size_t BEFORE = R.LOCAL.size() + R.REMOTE.size();
            PUMP(5);
            if (R.LOCAL.size() + R.REMOTE.size() == BEFORE) break;
        }
        return R.STATUS;
    }

    // One run to the reason "Hello" and the refusal for want of a sound driver; the
    // caller types when REMOTE, the sysop otherwise.
    int REASON_RUN(const SPEC& S, bool REMOTE) {
        if (!START(S)) return -4;
        if (REMOTE) {
            if (!WAIT_REMOTE(PROMPT)) return -5;
            TYPE_REMOTE("Hello\r");
        } else {
            if (!WAIT_LOCAL(PROMPT)) return -5;
            TYPE_LOCAL("Hello\r");
        }
        return FINISH();
    }
};

// ---- DOOR32.SYS and DOOR.SYS: the caller's bytes as the equivalent DORINFO1.DEF run's ----

TEST_F(Handoff, DropFilesAsTheirDorinfoRuns) {
    const std::string LONG_NAME(100, 'x');
    struct ROW {
        const char* NAME;
        std::string FILE;               // the drop file's name
        std::vector<std::string> LINES; // its lines
        LINE10 LINE;                    // what descriptor 10 is
        std::string COM1;               // BELLRING_COM1 for this run; empty: unset
        std::vector<std::string> SAME;  // the DORINFO1.DEF run it stands for
        std::string SAME_COM1;          // BELLRING_COM1 for that run
        std::string NAMES;              // as logged
    };
    auto DOOR32_LONG = DOOR32("2", "10", "Long Bbs", "", "1", "1");
    DOOR32_LONG[3] = LONG_NAME; // the BBS name over 79 characters shifts nothing
    auto DORINFO_LONG = DORINFO("COM1", "Long", "Bbs", "1");
    DORINFO_LONG[0] = LONG_NAME;
    const ROW ROWS[] = {
        {"DOOR32.SYS telnet handle: a socket with telnet", "DOOR32.SYS",
         DOOR32("2", "10", "John Smith", "jsmith", "1", "3"), LINE10::SOCKET, "",
         DORINFO("COM1", "John", "Smith", "1"), "fd:10,telnet", "John Smith"},
        {"DOOR32.SYS serial handle on a pseudo-terminal, a one-word name", "DOOR32.SYS",
         DOOR32("1", "10", "Ann", "", "0", "1"), LINE10::PTY, "", DORINFO("COM1", "Ann", "", "0"),
         "fd:10", "Ann "},
        {"DOOR32.SYS local mode, RIP is ANSI", "door32.sys",
         DOOR32("0", "0", "Real Name", "alias", "3", "0"), LINE10::NONE, "",
         DORINFO("COM0", "Real", "Name", "1"), "", "Real Name"},
        {"DOOR32.SYS with no real name takes the alias, split at its first blank", "DOOR32.SYS",
         DOOR32("2", "10", "  ", " Zed  Alias Jr ", "4", "32767"), LINE10::SOCKET, "",
         DORINFO("COM1", "Zed", "Alias Jr", "1"), "fd:10,telnet", "Zed Alias Jr"},
        {"DOOR32.SYS Avatar has no colours", "DOOR32.SYS",
         DOOR32("2", "10", "Ava Tar", "", "2", "1"), LINE10::SOCKET, "",
         DORINFO("COM1", "Ava", "Tar", "0"), "fd:10,telnet", "Ava Tar"},
        {"BELLRING_COM1 overrides the handle", "DOOR32.SYS",
         DOOR32("2", "99", "Over Ride", "", "1", "1"), LINE10::SOCKET, "fd:10",
         DORINFO("COM1", "Over", "Ride", "1"), "fd:10", "Over Ride"},
        {"DOOR32.SYS with a BBS name over 79 characters", "DOOR32.SYS", DOOR32_LONG, LINE10::SOCKET,
         "", DORINFO("COM1", "Long", "Bbs", "1"), "fd:10,telnet", "Long Bbs"},
        {"DORINFO1.DEF with a BBS name over 79 characters", "DORINFO1.DEF", DORINFO_LONG,
         LINE10::SOCKET, "fd:10", DORINFO("COM1", "Long", "Bbs", "1"), "fd:10", "Long Bbs"},
        {"DOOR.SYS on COM1 with GR colours", "DOOR.SYS",
         DOORSYS("COM1:", "4", "Mary Jane Doe", "GR"), LINE10::SOCKET, "fd:10",
         DORINFO("COM1", "Mary", "Jane Doe", "1"), "fd:10", "Mary Jane Doe"},
        {"DOOR.SYS COM0: is local mode, NG no colours", "DOOR.SYS",
         DOORSYS("COM0:", "1", "Local Caller", "NG"), LINE10::NONE, "",
         DORINFO("COM0", "Local", "Caller", "0"), "", "Local Caller"},
        {"DOOR.SYS 0 is local mode, RIP colours", "door.sys",
         DOORSYS("0", "1", "Rip Caller", "RIP"), LINE10::NONE, "",
         DORINFO("COM0", "Rip", "Caller", "1"), "", "Rip Caller"},
        {"DOOR.SYS of 31 lines, 7E no colours, a name cut at 79", "DOOR.SYS",
         DOORSYS("COM0", "2", "Cut " + LONG_NAME, "7E", 31), LINE10::NONE, "",
         DORINFO("COM0", "Cut", std::string(75, 'x'), "0"), "", "Cut " + std::string(75, 'x')},
    };
    for (const ROW& ROW : ROWS) {
        SCOPED_TRACE(ROW.NAME);
        // The DORINFO1.DEF run first, then the run under test.
        std::string WANT_LOCAL, WANT_REMOTE;
        int WANT_STATUS = 0;
        for (bool REFERENCE : {true, false}) {
            NEXT_ROW();
            WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
            SPEC S;
            bool REMOTE = false;
            if (REFERENCE) {
                WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(ROW.SAME));
                REMOTE = !ROW.SAME_COM1.empty();
                if (REMOTE) S.ENV.push_back({"BELLRING_COM1", ROW.SAME_COM1});
            } else {
                WRITE_FILE(DIR + "/" + ROW.FILE, LINES(ROW.LINES));
                REMOTE = ROW.LINE != LINE10::NONE;
                if (!ROW.COM1.empty()) S.ENV.push_back({"BELLRING_COM1", ROW.COM1});
            }
            S.LINE = REMOTE ? ROW.LINE : LINE10::NONE;
            int STATUS = REASON_RUN(S, REMOTE);
            EXPECT_EQ(LOGGED_NAMES(), ROW.NAMES) << (REFERENCE ? "DORINFO1.DEF run" : "");
            if (REFERENCE) {
                WANT_LOCAL = R.LOCAL;
                WANT_REMOTE = R.REMOTE;
                WANT_STATUS = STATUS;
                EXPECT_EQ(STATUS, 1);
            } else {
                EXPECT_EQ(STATUS, WANT_STATUS);
                EXPECT_EQ(R.REMOTE, WANT_REMOTE);
                EXPECT_EQ(R.LOCAL, WANT_LOCAL);
            }
        }
        // The reference itself is what a caller gets without the sound driver.
        bool ANSI = ROW.SAME.back() == "1";
        std::string BYTES = ON_LINE(NO_SOUND(ANSI));
        if (ROW.SAME_COM1.find(",telnet") != std::string::npos) BYTES = TELNET(BYTES);
        EXPECT_EQ(WANT_REMOTE, ROW.SAME_COM1.empty() ? "" : BYTES);
    }
}

// Damaged drop files: one line on the sysop's screen, status 1, nothing sent.
TEST_F(Handoff, DamagedDropFiles) {
    auto SHORT_DOOR32 = DOOR32("2", "10", "A B", "", "1", "1");
    SHORT_DOOR32.resize(9);
    struct ROW {
        const char* NAME;
        std::string FILE;
        std::vector<std::string> LINES;
        std::string MESSAGE;
    };
    const ROW ROWS[] = {
        {"a comm type past 2", "DOOR32.SYS", DOOR32("3", "10", "A B", "", "1", "1"),
         "DOOR32.SYS line 1: comm type not 0, 1 or 2.\n"},
        {"a comm type that is no number", "DOOR32.SYS", DOOR32("telnet", "10", "A B", "", "1", "1"),
         "DOOR32.SYS line 1: not a number.\n"},
        {"a handle that is no number", "DOOR32.SYS", DOOR32("2", "sock", "A B", "", "1", "1"),
         "DOOR32.SYS line 2: not a number.\n"},
        {"a handle of -1", "DOOR32.SYS", DOOR32("2", "-1", "A B", "", "1", "1"), FOSSIL_FAULT},
        {"a handle far out of range", "DOOR32.SYS",
         DOOR32("1", "99999999999999999999", "A B", "", "1", "1"), FOSSIL_FAULT},
        {"a handle that is not open", "DOOR32.SYS", DOOR32("2", "57", "A B", "", "1", "1"),
         FOSSIL_FAULT},
        {"a node past 32767", "DOOR32.SYS", DOOR32("2", "10", "A B", "", "1", "40000"),
         "DOOR32.SYS line 11: node number out of range.\n"},
        {"DOOR32.SYS cut short", "DOOR32.SYS", SHORT_DOOR32,
         "DOOR32.SYS line 10: the file ends before this line.\n"},
        {"a port line that names no port", "DOOR.SYS", DOORSYS("LOCAL", "1", "A B", "GR"),
         "DOOR.SYS line 1: not a COM port.\n"},
        {"a port past 32767", "DOOR.SYS", DOORSYS("COM99999:", "1", "A B", "GR"),
         "DOOR.SYS line 1: port number out of range.\n"},
        {"a negative node", "DOOR.SYS", DOORSYS("COM1:", "-3", "A B", "GR"),
         "DOOR.SYS line 4: node number out of range.\n"},
        {"DOOR.SYS cut before the name", "DOOR.SYS", DOORSYS("COM1:", "1", "A B", "GR", 7),
         "DOOR.SYS line 10: the file ends before this line.\n"},
    };
    for (const ROW& ROW : ROWS) {
        SCOPED_TRACE(ROW.NAME);
        NEXT_ROW();
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
        WRITE_FILE(DIR + "/" + ROW.FILE, LINES(ROW.LINES));
        SPEC S;
        S.LINE = LINE10::SOCKET;
        S.ENV.push_back({"BELLRING_TRACE", DIR + "/trace.txt"});
        ASSERT_TRUE(START(S));
        EXPECT_EQ(FINISH(), 1);
        EXPECT_EQ(R.LOCAL, ON_TTY(ROW.MESSAGE));
        EXPECT_EQ(R.REMOTE, "");
        EXPECT_EQ(LOG(), "");
    }
}

// ---- which drop file ----

TEST_F(Handoff, TheDropFileNamedOrFound) {
    struct FILE {
        std::string PATH;
        std::vector<std::string> LINES;
    };
    const auto LOCAL_DORINFO = [](const std::string& FIRST) {
        return DORINFO("COM0", FIRST, "Caller", "0");
    };
    struct ROW {
        const char* NAME;
        std::vector<FILE> FILES;
        std::vector<std::string> ARGS;
        std::string NAMES;   // logged; empty: the door refuses to start
        std::string MESSAGE; // on the sysop's screen
        std::string ERR;     // on standard error
    };
    const ROW ROWS[] = {
        {"DORINFO1.DEF before every other",
         {{"DORINFO1.DEF", LOCAL_DORINFO("One")},
          {"DORINFO2.DEF", LOCAL_DORINFO("Two")},
          {"DOOR32.SYS", DOOR32("0", "0", "Door32 Caller", "", "0", "1")}},
         {},
         "One Caller",
         "",
         ""},
        {"any DORINFOn.DEF, whatever its case, before DOOR32.SYS",
         {{"dorinfoc.def", LOCAL_DORINFO("Node12")},
          {"DOOR32.SYS", DOOR32("0", "0", "Door32 Caller", "", "0", "1")}},
         {},
         "Node12 Caller",
         "",
         ""},
        {"DOOR32.SYS before DOOR.SYS",
         {{"Door32.Sys", DOOR32("0", "0", "Door32 Caller", "", "0", "1")},
          {"DOOR.SYS", DOORSYS("COM0:", "1", "DoorSys Caller", "NG")}},
         {},
         "Door32 Caller",
         "",
         ""},
        {"DOOR.SYS last",
         {{"door.sys", DOORSYS("0", "1", "DoorSys Caller", "NG")}},
         {},
         "DoorSys Caller",
         "",
         ""},
        {"none found names the folder and the names looked for",
         {},
         {},
         "",
         "no drop file in @DIR@: looked for DORINFO1.DEF, DORINFOn.DEF, DOOR32.SYS and "
         "DOOR.SYS.\n",
         ""},
        {"a path names the file, the door's files stay here",
         {{"DORINFO1.DEF", LOCAL_DORINFO("Here")},
          {"node7/DOOR32.SYS", DOOR32("0", "0", "Named Caller", "", "0", "7")}},
         {"node7/DOOR32.SYS"},
         "Named Caller",
         "",
         ""},
        {"a named file's format comes from its name, case-blind",
         {{"node7/dorinfo7.def", LOCAL_DORINFO("Seven")}},
         {"node7/dorinfo7.def"},
         "Seven Caller",
         "",
         ""},
        {"a name of no known format",
         {{"node7/CALLER.TXT", LOCAL_DORINFO("Text")}},
         {"node7/CALLER.TXT"},
         "",
         "node7/CALLER.TXT: not a drop file; the door reads DORINFO1.DEF (or DORINFOn.DEF), "
         "DOOR32.SYS or DOOR.SYS.\n",
         ""},
        {"a named file that is missing",
         {},
         {"node7/DOOR.SYS"},
         "",
         "node7/DOOR.SYS: not found in @DIR@/node7.\n",
         ""},
        {"two arguments",
         {{"DORINFO1.DEF", LOCAL_DORINFO("One")}},
         {"DORINFO1.DEF", "more"},
         "",
         "",
         "usage: bellring [--line LINE] [DROPFILE] | --check | --help | --version\n"},
    };
    for (const ROW& ROW : ROWS) {
        SCOPED_TRACE(ROW.NAME);
        NEXT_ROW();
        mkdir((DIR + "/node7").c_str(), 0755);
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
        for (const FILE& F : ROW.FILES) WRITE_FILE(DIR + "/" + F.PATH, LINES(F.LINES));
        SPEC S;
        S.ARGS = ROW.ARGS;
        if (ROW.NAMES.empty()) {
            ASSERT_TRUE(START(S));
            EXPECT_EQ(FINISH(), 1);
            std::string MESSAGE = ROW.MESSAGE; // the folder searched, as the message names it
            if (size_t AT = MESSAGE.find("@DIR@"); AT != std::string::npos) {
                MESSAGE.replace(AT, 5, DIR);
            }
            EXPECT_EQ(R.LOCAL, ON_TTY(MESSAGE));
        } else {
            EXPECT_EQ(REASON_RUN(S, false), 1);
            EXPECT_NE(R.LOCAL.find("SYSOP: " + ROW.NAMES + " wants to talk..."), std::string::npos);
        }
        EXPECT_EQ(LOGGED_NAMES(), ROW.NAMES);
        EXPECT_EQ(ERR(), ROW.ERR);
    }
}

// ---- the caller on standard input and output ----

TEST_F(Handoff, TheCallerOnStandardInputAndOutput) {
    struct ROW {
        const char* NAME;
        STDIO IO;
        std::string COM1; // empty: unset
        std::string FILE; // the drop file
        std::vector<std::string> DROP;
        // 0 a short reason, 1 the caller's "c" and the page's end, 2 end of file, 3 hang-up,
        // 4 the caller stops reading
        int END;
    };
    const auto DI = DORINFO("COM1", "Std", "Io", "1");
    const auto D32 = DOOR32("2", "99", "Std Io", "", "1", "1");
    const auto D32_0 = DOOR32("2", "0", "Std Io", "", "1", "1");
    const ROW ROWS[] = {
        {"a socket: a short reason", STDIO::CALLER_SOCKET, "stdio", "DORINFO1.DEF", DI, 0},
        {"a socket with telnet, over DOOR32.SYS's handle", STDIO::CALLER_SOCKET, "stdio,telnet",
         "DOOR32.SYS", D32, 0},
        {"a pseudo-terminal: the caller's keys never answer the page", STDIO::CALLER_PTY, "stdio",
         "DORINFO1.DEF", DI, 1},
        {"DOOR32.SYS handle 0, standard input: the caller's keys are not the sysop's",
         STDIO::CALLER_SOCKET, "", "DOOR32.SYS", D32_0, 1},
        {"a socket: end of file is carrier lost", STDIO::CALLER_SOCKET, "stdio", "DORINFO1.DEF", DI,
         2},
        {"a pseudo-terminal: hang-up is carrier lost", STDIO::CALLER_PTY, "stdio", "DORINFO1.DEF",
         DI, 3},
        {"pipes: end of file on stdin is carrier lost", STDIO::CALLER_PIPES, "stdio",
         "DORINFO1.DEF", DI, 2},
        {"pipes: a broken stdout is carrier lost", STDIO::CALLER_PIPES, "stdio", "DORINFO1.DEF", DI,
         4},
    };
    for (const ROW& ROW : ROWS) {
        SCOPED_TRACE(ROW.NAME);
        NEXT_ROW();
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG(ROW.END == 1 ? "2" : "60")));
        WRITE_FILE(DIR + "/" + ROW.FILE, LINES(ROW.DROP));
        SPEC S;
        S.IO = ROW.IO;
        S.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
        if (!ROW.COM1.empty()) S.ENV.push_back({"BELLRING_COM1", ROW.COM1});
        const bool TELNET_LINE =
            ROW.COM1 == "stdio,telnet" || (ROW.COM1.empty() && ROW.FILE == "DOOR32.SYS");
        ASSERT_TRUE(START(S));
        ASSERT_TRUE(WAIT_REMOTE(PROMPT));
        std::string WANT;
        int STATUS = 0;
        if (ROW.END == 0) {
            TYPE_REMOTE("Hi\x1b\r");
            WANT = INTAKE(true) + "Hi" + ESC + "[s \n\n" + ESC + "[37m" +
                   "Sorry, that is not considered a good explanation.\n" + ESC + "[0m";
            STATUS = 1;
        } else {
            TYPE_REMOTE("Hello\r");
            const std::string PAGED = ON_LINE(UP_TO_PAGE(true));
            ASSERT_TRUE(WAIT_REMOTE(TELNET_LINE ? TELNET(PAGED) : PAGED));
            WANT = UP_TO_PAGE(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (ROW.END == 1) {
                TYPE_REMOTE("c");
                WANT += RETURNING(true);
            } else if (ROW.END == 2 && R.CALLER_KEYS >= 0) {
                close(R.CALLER_KEYS);
                R.CALLER_KEYS = -1;
            } else if (ROW.END == 2) {
                shutdown(R.CALLER, SHUT_WR);
            } else {
                close(R.CALLER);
                R.CALLER = -1;
                R.CALLER_OPEN = false;
            }
        }
        EXPECT_EQ(FINISH(), STATUS);
        if (ROW.END < 3) {
            std::string BYTES = ON_LINE(WANT);
            EXPECT_EQ(R.REMOTE, TELNET_LINE ? TELNET(BYTES) : BYTES);
        }
        EXPECT_EQ(R.REMOTE.find("SYSOP"), std::string::npos);
        EXPECT_EQ(R.REMOTE.find("CARRIER"), std::string::npos);
        EXPECT_EQ(ERR(), "");
    }
}

// A misconfigured BBS: local mode with the caller's socket as standard input and output.
TEST_F(Handoff, LocalModeOnASocketIsRefused) {
    struct ROW {
        std::string NAME;
        std::vector<std::string> DROP;
        std::string ERR; // in the one line on standard error
    };
    const ROW ROWS[] = {
        {"DORINFO1.DEF", DORINFO("COM0", "Sock", "Et", "1"), "BELLRING_COM1=stdio"},
        {"DOOR32.SYS", DOOR32("0", "0", "Sock Et", "", "1", "1"), "BELLRING_COM1=stdio"},
        // A damaged drop file says nothing to the socket either.
        {"DOOR.SYS", DOORSYS("LOCAL", "1", "Sock Et", "GR"), "DOOR.SYS line 1: not a COM port."},
    };
    for (const auto& [NAME, DROP, WHAT] : ROWS) {
        SCOPED_TRACE(NAME);
        NEXT_ROW();
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
        WRITE_FILE(DIR + "/" + NAME, LINES(DROP));
        SPEC S;
        S.IO = STDIO::CALLER_SOCKET;
        ASSERT_TRUE(START(S));
        EXPECT_EQ(FINISH(), 1);
        EXPECT_EQ(R.REMOTE, "");
        std::string E = ERR();
        EXPECT_EQ(std::count(E.begin(), E.end(), '\n'), 1) << E;
        EXPECT_NE(E.find(WHAT), std::string::npos) << E;
        EXPECT_EQ(LOG(), "");
    }
}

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
    SPEC S;
    S.IO = GetParam().IO;
    S.LINE = LINE10::SOCKET;
    S.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
    ASSERT_TRUE(START(S));
    ASSERT_TRUE(WAIT_REMOTE(PROMPT));
    TYPE_REMOTE("Hello\r");
    EXPECT_EQ(FINISH(), 0);
    EXPECT_EQ(R.REMOTE, TELNET(ON_LINE(UP_TO_PAGE(true) + RETURNING(true))));
    EXPECT_EQ(LOGGED_NAMES(), "No Terminal");
    // The WAV file is the song's alone: complete, loud, no text of the door's in it.
    std::string W = READ_FILE(DIR + "/page.wav");
    ASSERT_GT(W.size(), 44u);
    uint32_t RIFF_SIZE = 0;
    memcpy(&RIFF_SIZE, W.data() + 4, 4);
    EXPECT_EQ(RIFF_SIZE + 8, W.size());
    EXPECT_GT(W.size(), 44u + 2u * 49716u * (PAGE_SECONDS - 1)) << "the song was written";
    EXPECT_EQ(W.find("SYSOP"), std::string::npos);
    // Nothing spins: the whole run, song rendering included, takes a small share of a core
    // (a generous bound for a sanitized build; build/door_bench measures the page's share).
    std::cerr << "CPU " << R.CPU_SECONDS << " s over a page of " << PAGE_SECONDS << " s\n";
    EXPECT_LT(R.CPU_SECONDS, 0.5 * PAGE_SECONDS + 0.5);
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
