// The one launcher of the door for end-to-end tests: runs the real bellring of the build in
// a scratch folder as a BBS would (a pseudo-terminal as the sysop's console, the caller's
// line a socket pair or pseudo-terminal handed over as descriptor 10, or the caller on
// standard input and output, or no terminal at all as a daemon starts it), and keeps the
// bytes each side receives.
//
// How a test uses it:
//   class MyRows : public door_launcher::DoorRows<MY_ROW> {};   // DIR and D set up per row
//   TEST_P(MyRows, Something) {
//       const MY_ROW& R = GetParam();
//       WRITE_FILE(DIR + "/BELLRING.CFG", LINES(...));         // the node's files
//       DOOR_OPTIONS O{.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}}};
//       ASSERT_TRUE(START(D, DIR, O));
//       ASSERT_TRUE(WAIT_REMOTE(D, "...")); TYPE_REMOTE(D, "Hello\r");
//       EXPECT_EQ(FINISH(D), 1);                              // the exit status
//   }
//   INSTANTIATE_TEST_SUITE_P(Door, MyRows, ::testing::ValuesIn(MY_ROWS),
//                            test_support::ROW_NAME<MY_ROW>);
// DoorTest is the same fixture for a test of one run (TEST_F). On a failure the fixture
// prints both sides' bytes and the door's standard error; the door is killed and its folder
// removed after every case.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

extern char** environ;

namespace door_launcher {

using test_support::WRITE_ALL;

inline std::string MAKE_DIR() {
    std::string BASE = std::string(BELLRING_BINARY_DIR) + "/door-test-XXXXXX";
    std::vector<char> NAME(BASE.begin(), BASE.end());
    NAME.push_back(0);
    if (mkdtemp(NAME.data()) == nullptr) return "";
    return NAME.data();
}

inline void REMOVE_DIR(const std::string& DIR) {
    if (DIR.empty()) return;
    std::error_code IGNORED;
    std::filesystem::remove_all(DIR, IGNORED);
}

using test_support::WRITE_FILE;

inline std::string READ_FILE(const std::string& PATH) {
    return test_support::READ_ALL(PATH);
}

// Lines joined with "\n", the last one ended too.
inline std::string LINES(const std::vector<std::string>& L) {
    std::string OUT;
    for (const std::string& X : L) OUT += X + "\n";
    return OUT;
}

// The text as the local terminal shows it (output processing makes "\n" CR LF).
inline std::string ON_TTY(const std::string& TEXT) {
    std::string OUT;
    for (char C : TEXT) {
        if (C == '\n') OUT += '\r';
        OUT += C;
    }
    return OUT;
}

// The text as the caller receives it from the door's texts ("\n" goes as LF CR).
inline std::string ON_LINE(const std::string& TEXT) {
    std::string OUT;
    for (char C : TEXT) {
        OUT += C;
        if (C == '\n') OUT += '\r';
    }
    return OUT;
}

// Where the door's standard input and output go.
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

// What descriptor 10 (the caller's line) is: nothing, one end of a socket pair, or a
// pseudo-terminal's slave. With the caller on standard input and output it is nothing.
enum class LINE10 { NONE, SOCKET, PTY };

constexpr int CHILD_LINE_FD = 10;

struct DOOR_OPTIONS {
    std::vector<std::pair<std::string, std::string>> ENV{}; // added to the door's environment
    STDIO IO = STDIO::SYSOP_PTY;
    LINE10 LINE = LINE10::SOCKET;
    bool NAME_LINE = true;           // BELLRING_COM<COM>=fd:10 in the environment (false: the drop
                                     // file or ENV says where the line is)
    int COM = 1;                     // the line is BELLRING_COM<COM>
    std::string SUFFIX{};            // after fd:N, for example ",telnet"
    std::vector<std::string> ARGS{}; // the door's arguments
    // A parent stands in for the BBS: it leads the terminal's session and starts the door as
    // a plain child, in its own process group (the terminal's foreground), and exits with
    // the door's status; a signal that reaches the BBS ends it (STATUS -2).
    bool BBS = false;
    // With BBS: the door in a process group of its own, given the terminal's foreground, as a
    // job-control shell starts a job (the BBS's group is then not orphaned: a stop stops it).
    bool JOB = false;
    int BBS_LINGER_MS = 0;     // how long the BBS goes on after the door (its menu, say)
    int LINE_SNDBUF = 0;       // the door's end of the line sends this much at most (0: as is)
    std::vector<int> CLOSED{}; // descriptors the door starts without (0, 1, 2)
};

// The library of libfaketime as the system's loader finds it ("$LIB" is the loader's own
// folder of libraries, as the faketime wrapper names it), or "" when faking the time does
// not work here (checked once, on date(1)).
inline std::string FAKETIME_LIBRARY() {
    static const std::string FOUND = [] {
        const std::string LIB = "/usr/$LIB/faketime/libfaketime.so.1";
        const std::string PROBE =
            "LD_PRELOAD='" + LIB + "' FAKETIME='@1994-03-05 09:07:03' TZ=UTC date +%Y 2>/dev/null";
        FILE* P = popen(PROBE.c_str(), "r");
        if (P == nullptr) return std::string();
        char BUF[16] = {};
        const bool READ = fgets(BUF, sizeof BUF, P) != nullptr;
        const int RC = pclose(P);
        return READ && RC == 0 && std::string(BUF) == "1994\n" ? LIB : std::string();
    }();
    return FOUND;
}

// The environment that runs the door at a fixed time of day (frozen when FROZEN, else
// running on from it), in UTC, through libfaketime. Empty when libfaketime is missing: the
// caller skips, saying so (GTEST_SKIP).
inline std::vector<std::pair<std::string, std::string>> FAKE_TIME(const std::string& WHEN,
                                                                  bool FROZEN = true) {
    const std::string LIB = FAKETIME_LIBRARY();
    if (LIB.empty()) return {};
    std::string ASAN = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (!ASAN.empty()) ASAN += ":";
    // The sanitizers' run-time must come first unless told otherwise.
    ASAN += "verify_asan_link_order=0";
    return {{"LD_PRELOAD", LIB},
            {"FAKETIME", (FROZEN ? "" : "@") + WHEN},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"TZ", "UTC"},
            {"ASAN_OPTIONS", ASAN}};
}
constexpr const char* NO_FAKETIME = "libfaketime does not work here (faketime not installed?)";

struct DOOR {
    pid_t PID = -1;      // the door, or the BBS standing in for it
    pid_t DOOR_PID = -1; // the door itself
    int MASTER = -1;     // the sysop's terminal (-1 with no terminal)
    int SLAVE = -1;      // kept open, so the terminal's settings can be read after the end
    int LINE = -1;       // the caller's end: a socket, a pseudo-terminal's master, a pipe
    int LINE_KEYS = -1;  // with pipes: what the caller writes to
    bool LINE_OPEN = false;
    bool READ_LINE = true; // PUMP takes in what the caller receives (false: a caller who
                           // stops reading)
    std::vector<int> HELD; // descriptors kept open for the door's sake
    termios BEFORE{};
    std::string DIR;
    std::string LOCAL;      // every byte the sysop's terminal received
    std::string REMOTE;     // every byte the caller received
    int STATUS = -1;        // exit status once ended; -2 killed by a signal; -1 still running
    double CPU_SECONDS = 0; // the door's (or the BBS's and the door's) once ended
};

namespace detail {

// The environment the door gets: the test runner's without BELLRING_ and COMSPEC settings,
// no sound, no console socket (tests that want one name it), then OPTIONS.ENV.
inline std::vector<std::string> ENVIRONMENT(const DOOR_OPTIONS& OPTIONS) {
    std::vector<std::string> ENV;
    for (char** E = environ; *E != nullptr; E++) {
        std::string V = *E;
        if (V.rfind("BELLRING_", 0) == 0 || V.rfind("COMSPEC=", 0) == 0) continue;
        ENV.push_back(V);
    }
    if (OPTIONS.LINE != LINE10::NONE && OPTIONS.NAME_LINE) {
        ENV.push_back("BELLRING_COM" + std::to_string(OPTIONS.COM) +
                      "=fd:" + std::to_string(CHILD_LINE_FD) + OPTIONS.SUFFIX);
    }
    ENV.push_back("BELLRING_SOUND=none");
    ENV.push_back("BELLRING_CONSOLE=off");
    for (const auto& [NAME, VALUE] : OPTIONS.ENV) {
        std::string PREFIX = NAME + "=";
        std::erase_if(ENV, [&](const std::string& V) { return V.rfind(PREFIX, 0) == 0; });
        ENV.push_back(PREFIX + VALUE);
    }
    return ENV;
}

// The door's descriptors, made in the parent before the fork: IN and OUT for standard input
// and output (-1: closed), LINE for descriptor 10 (-1: none); the parent's ends go into D.
struct CHILD_FDS {
    int IN = -1, OUT = -1, LINE = -1;
    bool CTTY = false; // IN is the sysop's terminal, to be the door's controlling terminal
    std::vector<int> CLOSE_AFTER; // the child's ends, closed in the parent after the fork
};

// One end of the caller's line for the door (*CHILD) and the other kept in D.LINE.
inline bool CALLER_END(DOOR& D, LINE10 KIND, const DOOR_OPTIONS& OPTIONS, int* CHILD) {
    if (KIND == LINE10::PTY) {
        winsize SIZE{.ws_row = 25, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
        if (openpty(&D.LINE, CHILD, nullptr, nullptr, &SIZE) != 0) return false;
    } else {
        int PAIR[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, PAIR) != 0) return false;
        if (OPTIONS.LINE_SNDBUF > 0) {
            setsockopt(PAIR[1], SOL_SOCKET, SO_SNDBUF, &OPTIONS.LINE_SNDBUF,
                       sizeof OPTIONS.LINE_SNDBUF);
        }
        D.LINE = PAIR[0];
        *CHILD = PAIR[1];
    }
    fcntl(D.LINE, F_SETFD, FD_CLOEXEC);
    D.LINE_OPEN = true;
    return true;
}

inline int OPEN_CLOSED(CHILD_FDS& C, const char* PATH, int FLAGS) {
    int FD = open(PATH, FLAGS | O_CLOEXEC);
    if (FD >= 0) C.CLOSE_AFTER.push_back(FD);
    return FD;
}

inline bool MAKE_FDS(DOOR& D, const DOOR_OPTIONS& O, CHILD_FDS& C) {
    winsize SIZE{.ws_row = 25, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    int P[2];
    switch (O.IO) {
    case STDIO::SYSOP_PTY:
        if (openpty(&D.MASTER, &D.SLAVE, nullptr, nullptr, &SIZE) != 0) return false;
        fcntl(D.MASTER, F_SETFD, FD_CLOEXEC);
        fcntl(D.SLAVE, F_SETFD, FD_CLOEXEC);
        tcgetattr(D.SLAVE, &D.BEFORE);
        C.IN = C.OUT = D.SLAVE;
        C.CTTY = true;
        break;
    case STDIO::CALLER_SOCKET:
    case STDIO::CALLER_PTY: {
        int CHILD = -1;
        LINE10 KIND = O.IO == STDIO::CALLER_PTY ? LINE10::PTY : LINE10::SOCKET;
        if (!CALLER_END(D, KIND, O, &CHILD)) return false;
        C.IN = C.OUT = CHILD;
        C.CLOSE_AFTER.push_back(CHILD);
        break;
    }
    case STDIO::CALLER_PIPES:
        if (pipe2(P, O_CLOEXEC) != 0) return false;
        C.IN = P[0];
        D.LINE_KEYS = P[1];
        C.CLOSE_AFTER.push_back(P[0]);
        if (pipe2(P, O_CLOEXEC) != 0) return false;
        D.LINE = P[0];
        C.OUT = P[1];
        C.CLOSE_AFTER.push_back(P[1]);
        D.LINE_OPEN = true;
        break;
    case STDIO::DAEMON:
        C.IN = OPEN_CLOSED(C, "/dev/null", O_RDONLY);
        break;
    case STDIO::DAEMON_CLOSED:
        if (pipe2(P, O_CLOEXEC) != 0) return false;
        close(P[0]); // nobody reads: writes break
        C.OUT = P[1];
        C.CLOSE_AFTER.push_back(P[1]);
        break;
    case STDIO::DAEMON_NONE:
        break;
    case STDIO::DAEMON_SILENT:
        if (pipe2(P, O_CLOEXEC) != 0) return false;
        C.IN = P[0];
        C.CLOSE_AFTER.push_back(P[0]);
        D.HELD.push_back(P[1]); // open, never written
        C.OUT = OPEN_CLOSED(C, "/dev/null", O_WRONLY);
        break;
    case STDIO::DAEMON_NULS:
        WRITE_FILE(D.DIR + "/nuls", std::string(4096, '\0'));
        C.IN = OPEN_CLOSED(C, (D.DIR + "/nuls").c_str(), O_RDONLY);
        C.OUT = OPEN_CLOSED(C, "/dev/null", O_WRONLY);
        break;
    }
    const bool ON_STDIO =
        O.IO == STDIO::CALLER_SOCKET || O.IO == STDIO::CALLER_PTY || O.IO == STDIO::CALLER_PIPES;
    if (!ON_STDIO && O.LINE != LINE10::NONE) {
        if (!CALLER_END(D, O.LINE, O, &C.LINE)) return false;
        C.CLOSE_AFTER.push_back(C.LINE);
    }
    return true;
}

// In the child: descriptors 0, 1, 2 and 10 as the BBS gives them, nothing else but KEEP
// (-1: none), which is moved and returned, to be closed at the exec.
inline int PLACE_FDS(const CHILD_FDS& C, int ERR, const DOOR_OPTIONS& O, int KEEP) {
    // Moved above 10 first, so that no dup2 below overwrites a descriptor still needed.
    auto HIGH = [](int FD) { return FD < 0 ? -1 : fcntl(FD, F_DUPFD, CHILD_LINE_FD + 1); };
    const int IN = HIGH(C.IN), OUT = HIGH(C.OUT), LINE = HIGH(C.LINE), E = HIGH(ERR);
    const int KEPT = KEEP < 0 ? -1 : fcntl(KEEP, F_DUPFD_CLOEXEC, CHILD_LINE_FD + 1);
    if (IN >= 0) dup2(IN, 0);
    if (OUT >= 0) dup2(OUT, 1);
    if (E >= 0) dup2(E, 2);
    if (LINE >= 0) dup2(LINE, CHILD_LINE_FD);
    if (IN < 0) close(0);
    if (OUT < 0) close(1);
    // The door gets what a BBS would give it: not the test runner's own descriptors.
    close_range(3, CHILD_LINE_FD - 1, 0);
    if (LINE < 0) close(CHILD_LINE_FD);
    if (KEPT < 0) {
        close_range(CHILD_LINE_FD + 1, ~0U, 0);
    } else {
        if (KEPT > CHILD_LINE_FD + 1) {
            close_range(CHILD_LINE_FD + 1, static_cast<unsigned>(KEPT) - 1, 0);
        }
        close_range(static_cast<unsigned>(KEPT) + 1, ~0U, 0);
    }
    for (int FD : O.CLOSED) close(FD);
    return KEPT;
}

// In the child, with OPTIONS.BBS: the BBS's process stays, the door goes on in its child.
inline void BBS_PARENT(const DOOR_OPTIONS& O, int PID_WRITE) {
    for (int SIG : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) signal(SIG, SIG_DFL);
    sigset_t NONE;
    sigemptyset(&NONE);
    sigprocmask(SIG_SETMASK, &NONE, nullptr);
    pid_t CHILD = fork();
    if (CHILD < 0) _exit(125);
    if (CHILD == 0) {
        if (O.JOB) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN); // taking the foreground from the background, as shells do
            tcsetpgrp(0, getpid());
            signal(SIGTTOU, SIG_DFL);
        }
        return;
    }
    if (O.JOB) setpgid(CHILD, CHILD);
    if (write(PID_WRITE, &CHILD, sizeof CHILD) != sizeof CHILD) _exit(125);
    close(CHILD_LINE_FD); // the line is the door's now
    int WS = 0;
    while (waitpid(CHILD, &WS, 0) < 0 && errno == EINTR) {
    }
    usleep(static_cast<useconds_t>(O.BBS_LINGER_MS) * 1000);
    _exit(WIFEXITED(WS) ? WEXITSTATUS(WS) : 124);
}

} // namespace detail

// Starts the door in DIR. False when it could not be started.
inline bool START(DOOR& D, const std::string& DIR, const DOOR_OPTIONS& OPTIONS = {}) {
    D.DIR = DIR;
    detail::CHILD_FDS C;
    if (!detail::MAKE_FDS(D, OPTIONS, C)) return false;
    std::vector<std::string> ENV = detail::ENVIRONMENT(OPTIONS);
    std::vector<char*> ENVP;
    for (std::string& V : ENV) ENVP.push_back(V.data());
    ENVP.push_back(nullptr);
    std::string EXE = BELLRING_EXE;
    std::vector<std::string> ARGS = OPTIONS.ARGS;
    std::vector<char*> ARGV = {EXE.data()};
    for (std::string& A : ARGS) ARGV.push_back(A.data());
    ARGV.push_back(nullptr);
    const std::string ERRPATH = DIR + "/stderr.txt";

    int PID_PIPE[2] = {-1, -1};
    if (OPTIONS.BBS && pipe2(PID_PIPE, O_CLOEXEC) != 0) return false;
    D.PID = fork();
    if (D.PID < 0) return false;
    if (D.PID == 0) {
        setsid();
        if (C.CTTY) ioctl(C.IN, TIOCSCTTY, 0);
        signal(SIGPIPE, SIG_DFL); // as a BBS starts it, whatever the test runner ignores
        int ERR = open(ERRPATH.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (chdir(DIR.c_str()) != 0) _exit(126);
        const int PID_WRITE = detail::PLACE_FDS(C, ERR, OPTIONS, PID_PIPE[1]);
        if (OPTIONS.BBS) detail::BBS_PARENT(OPTIONS, PID_WRITE);
        execve(EXE.c_str(), ARGV.data(), ENVP.data());
        _exit(127);
    }
    for (int FD : C.CLOSE_AFTER) close(FD);
    D.DOOR_PID = D.PID;
    if (OPTIONS.BBS) {
        close(PID_PIPE[1]);
        bool GOT = read(PID_PIPE[0], &D.DOOR_PID, sizeof D.DOOR_PID) == sizeof D.DOOR_PID;
        close(PID_PIPE[0]);
        if (!GOT) return false;
    }
    return true;
}

// Takes in whatever either side has received, waiting at most WAIT_MS for the first byte.
inline void PUMP(DOOR& D, int WAIT_MS) {
    pollfd P[2] = {{D.MASTER, POLLIN, 0}, {D.LINE_OPEN && D.READ_LINE ? D.LINE : -1, POLLIN, 0}};
    if (poll(P, 2, WAIT_MS) <= 0) return;
    char BUF[4096];
    if (P[0].revents & (POLLIN | POLLHUP)) {
        ssize_t N = read(D.MASTER, BUF, sizeof BUF);
        if (N > 0) D.LOCAL.append(BUF, static_cast<size_t>(N));
    }
    if (P[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t N = read(D.LINE, BUF, sizeof BUF);
        if (N > 0) {
            D.REMOTE.append(BUF, static_cast<size_t>(N));
        } else {
            D.LINE_OPEN = false; // the door's end is closed
        }
    }
}

inline bool ENDED(DOOR& D) {
    if (D.STATUS != -1) return true;
    int WS = 0;
    rusage USAGE{};
    if (wait4(D.PID, &WS, WNOHANG, &USAGE) != D.PID) return false;
    D.STATUS = WIFEXITED(WS) ? WEXITSTATUS(WS) : -2;
    D.CPU_SECONDS = static_cast<double>(USAGE.ru_utime.tv_sec + USAGE.ru_stime.tv_sec) +
                    static_cast<double>(USAGE.ru_utime.tv_usec + USAGE.ru_stime.tv_usec) / 1e6;
    return true;
}

using CLOCK = std::chrono::steady_clock;

// Waits until the side's bytes hold NEEDLE (true) or the time runs out or the door ends
// without it (false).
inline bool WAIT_FOR(DOOR& D, std::string DOOR::*SIDE, const std::string& NEEDLE,
                     int TIMEOUT_MS = 10000) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    for (;;) {
        if ((D.*SIDE).find(NEEDLE) != std::string::npos) return true;
        if (CLOCK::now() > END) return false;
        if (ENDED(D)) {
            PUMP(D, 0);
            PUMP(D, 0);
            return (D.*SIDE).find(NEEDLE) != std::string::npos;
        }
        PUMP(D, 10);
    }
}
inline bool WAIT_LOCAL(DOOR& D, const std::string& NEEDLE, int TIMEOUT_MS = 10000) {
    return WAIT_FOR(D, &DOOR::LOCAL, NEEDLE, TIMEOUT_MS);
}
inline bool WAIT_REMOTE(DOOR& D, const std::string& NEEDLE, int TIMEOUT_MS = 10000) {
    return WAIT_FOR(D, &DOOR::REMOTE, NEEDLE, TIMEOUT_MS);
}

// Keys typed at the sysop's terminal, and bytes the caller sends (a door that has gone
// takes them no more: that is no fault of the test's).
inline void TYPE_LOCAL(DOOR& D, const std::string& BYTES) {
    WRITE_ALL<true>(D.MASTER, BYTES);
}
inline void TYPE_REMOTE(DOOR& D, const std::string& BYTES) {
    WRITE_ALL<true>(D.LINE_KEYS >= 0 ? D.LINE_KEYS : D.LINE, BYTES);
}

// The caller hangs up.
inline void HANG_UP(DOOR& D) {
    if (D.LINE >= 0) shutdown(D.LINE, SHUT_RDWR);
}

// Waits for the end and takes in the last bytes; the exit status, or -3 after a time-out
// (the door is then killed), -2 when a signal ended it.
inline int FINISH(DOOR& D, int TIMEOUT_MS = 10000) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (!ENDED(D)) {
        if (CLOCK::now() > END) {
            kill(D.PID, SIGKILL);
            waitpid(D.PID, nullptr, 0);
            D.STATUS = -3;
            break;
        }
        PUMP(D, 10);
    }
    for (int I = 0; I < 50; I++) {
        size_t BEFORE = D.LOCAL.size() + D.REMOTE.size();
        PUMP(D, 5);
        if (D.LOCAL.size() + D.REMOTE.size() == BEFORE) break;
    }
    return D.STATUS;
}

// The terminal's settings are as they were before the door started.
inline bool TERMINAL_RESTORED(const DOOR& D) {
    termios NOW{};
    if (tcgetattr(D.SLAVE, &NOW) != 0) return false;
    return NOW.c_iflag == D.BEFORE.c_iflag && NOW.c_oflag == D.BEFORE.c_oflag &&
           NOW.c_lflag == D.BEFORE.c_lflag && NOW.c_cflag == D.BEFORE.c_cflag &&
           memcmp(NOW.c_cc, D.BEFORE.c_cc, sizeof NOW.c_cc) == 0;
}

inline void CLOSE(DOOR& D) {
    if (D.STATUS == -1 && D.PID > 0) {
        kill(D.PID, SIGKILL);
        waitpid(D.PID, nullptr, 0);
    }
    for (int* FD : {&D.MASTER, &D.SLAVE, &D.LINE, &D.LINE_KEYS}) {
        if (*FD >= 0) close(*FD);
        *FD = -1;
    }
    for (int FD : D.HELD) close(FD);
    D.HELD.clear();
}

// Connects to a Unix stream socket (a door's console socket); -1 when it cannot.
inline int DIAL(const std::string& PATH) {
    int FD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    if (FD < 0 || PATH.size() >= sizeof A.sun_path) {
        if (FD >= 0) close(FD);
        return -1;
    }
    memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
    if (connect(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(FD);
        return -1;
    }
    return FD;
}

// One run of the door per test: a fresh folder DIR and the door D, closed and removed after
// the test; on a failure both sides' bytes and the door's standard error are printed.
class DoorTest : public ::testing::Test {
  protected:
    std::string DIR;
    DOOR D;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a caller's end written after the door has gone
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
    }
    void TearDown() override {
        CLOSE(D);
        if (HasFailure()) {
            std::cerr << "local: " << ::testing::PrintToString(D.LOCAL) << "\n"
                      << "remote: " << ::testing::PrintToString(D.REMOTE) << "\n"
                      << "stderr: " << ERR() << "\n";
        }
        REMOVE_DIR(DIR);
    }
    // The demo's song and bank (WESTMIN.ROL, DEMO.BNK) in FOLDER (DIR unless named).
    void DEMO_FILES(const std::string& FOLDER = "") const {
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
            WRITE_FILE((FOLDER.empty() ? DIR : FOLDER) + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
        }
    }
    std::string ERR() const { return READ_FILE(DIR + "/stderr.txt"); }
    std::string LOG() const { return READ_FILE(DIR + "/BELLRING.LOG"); }
};

// The fixture of a table: every row of ROW is a case of its own, with its own run.
template <class ROW>
class DoorRows : public DoorTest, public ::testing::WithParamInterface<ROW> {};

} // namespace door_launcher
