// Runs the real door for end-to-end tests: a scratch folder for its files, a
// pseudo-terminal as the sysop's console, a socket pair as the caller's line (handed over
// as BELLRING_COM<n>=fd:N), and the bytes each side receives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace door_harness {

inline std::string MAKE_DIR() {
    std::string BASE = std::string(BELLRING_BINARY_DIR) + "/door-test-XXXXXX";
    std::vector<char> NAME(BASE.begin(), BASE.end());
    NAME.push_back(0);
    if (mkdtemp(NAME.data()) == nullptr) return "";
    return NAME.data();
}

inline void REMOVE_DIR(const std::string& DIR) {
    if (DIR.empty()) return;
    std::string COMMAND = "rm -rf '" + DIR + "'";
    if (system(COMMAND.c_str()) != 0) return;
}

inline void WRITE_FILE(const std::string& PATH, const std::string& BYTES) {
    std::ofstream OUT(PATH, std::ios::binary | std::ios::trunc);
    OUT << BYTES;
}

inline std::string READ_FILE(const std::string& PATH) {
    std::ifstream IN(PATH, std::ios::binary);
    std::stringstream S;
    S << IN.rdbuf();
    return S.str();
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

struct DOOR_OPTIONS {
    std::vector<std::pair<std::string, std::string>> ENV; // added to the door's environment
    bool LINE = true;                                     // give the door a caller's line
    int COM = 1;                                          // the line is BELLRING_COM<COM>
    std::string SUFFIX;                                   // after fd:N, for example ",telnet"
    // A parent stands in for the BBS: it leads the terminal's session and starts the door as
    // a plain child, in its own process group (the terminal's foreground), and exits with
    // the door's status; a signal that reaches the BBS ends it (STATUS -2).
    bool BBS = false;
    int BBS_LINGER_MS = 0;   // how long the BBS goes on after the door (its menu, say)
    int LINE_SNDBUF = 0;     // the door's end of the line sends this much at most (0: as is)
    std::vector<int> CLOSED; // descriptors the door starts without (0, 1, 2)
};

// The environment that runs the door at a fixed time of day (frozen when FROZEN, else
// running on from it), in UTC, through libfaketime. Empty when libfaketime is missing.
inline std::vector<std::pair<std::string, std::string>> FAKE_TIME(const std::string& WHEN,
                                                                  bool FROZEN = true) {
    const char* LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(LIB, R_OK) != 0) return {};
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

struct DOOR {
    pid_t PID = -1;      // the door, or the BBS standing in for it
    pid_t DOOR_PID = -1; // the door itself
    int MASTER = -1;
    int SLAVE = -1; // kept open, so the terminal's settings can be read after the end
    int LINE = -1;  // the caller's end of the socket pair
    bool LINE_OPEN = false;
    bool READ_LINE = true; // PUMP takes in what the caller receives (false: a caller who
                           // stops reading)
    termios BEFORE{};
    std::string DIR;
    std::string LOCAL;  // every byte the sysop's terminal received
    std::string REMOTE; // every byte the caller received
    int STATUS = -1;    // exit status once ended; -2 killed by a signal; -1 still running
};

constexpr int CHILD_LINE_FD = 10;

// Starts the door in DIR. False when it could not be started.
inline bool START(DOOR& D, const std::string& DIR, const DOOR_OPTIONS& OPTIONS = {}) {
    D.DIR = DIR;
    winsize SIZE{};
    SIZE.ws_row = 25;
    SIZE.ws_col = 80;
    if (openpty(&D.MASTER, &D.SLAVE, nullptr, nullptr, &SIZE) != 0) return false;
    fcntl(D.MASTER, F_SETFD, FD_CLOEXEC);
    fcntl(D.SLAVE, F_SETFD, FD_CLOEXEC);
    tcgetattr(D.SLAVE, &D.BEFORE);
    int PAIR[2] = {-1, -1};
    if (OPTIONS.LINE) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, PAIR) != 0) return false;
        if (OPTIONS.LINE_SNDBUF > 0) {
            setsockopt(PAIR[1], SOL_SOCKET, SO_SNDBUF, &OPTIONS.LINE_SNDBUF,
                       sizeof OPTIONS.LINE_SNDBUF);
        }
        D.LINE = PAIR[0];
        D.LINE_OPEN = true;
    }

    std::vector<std::string> ENV;
    for (char** E = environ; *E != nullptr; E++) {
        std::string V = *E;
        if (V.rfind("BELLRING_", 0) == 0 || V.rfind("COMSPEC=", 0) == 0) continue;
        ENV.push_back(V);
    }
    if (OPTIONS.LINE) {
        ENV.push_back("BELLRING_COM" + std::to_string(OPTIONS.COM) +
                      "=fd:" + std::to_string(CHILD_LINE_FD) + OPTIONS.SUFFIX);
    }
    ENV.push_back("BELLRING_SOUND=none");
    ENV.push_back("BELLRING_CONSOLE=off"); // tests that want a console socket name one
    for (const auto& [NAME, VALUE] : OPTIONS.ENV) {
        std::string PREFIX = NAME + "=";
        for (auto IT = ENV.begin(); IT != ENV.end();) {
            IT = IT->rfind(PREFIX, 0) == 0 ? ENV.erase(IT) : IT + 1;
        }
        ENV.push_back(PREFIX + VALUE);
    }
    std::vector<char*> ENVP;
    for (std::string& V : ENV) ENVP.push_back(V.data());
    ENVP.push_back(nullptr);
    std::string ERRPATH = DIR + "/stderr.txt";
    std::string EXE = BELLRING_EXE;

    int PID_PIPE[2] = {-1, -1};
    if (OPTIONS.BBS && pipe2(PID_PIPE, O_CLOEXEC) != 0) return false;
    D.PID = fork();
    if (D.PID < 0) return false;
    if (D.PID == 0) {
        setsid();
        ioctl(D.SLAVE, TIOCSCTTY, 0);
        dup2(D.SLAVE, 0);
        dup2(D.SLAVE, 1);
        int ERR = open(ERRPATH.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (ERR >= 0) dup2(ERR, 2);
        if (OPTIONS.LINE) {
            if (PAIR[1] == CHILD_LINE_FD) {
                fcntl(PAIR[1], F_SETFD, 0);
            } else {
                dup2(PAIR[1], CHILD_LINE_FD);
            }
        }
        if (chdir(DIR.c_str()) != 0) _exit(126);
        if (OPTIONS.BBS) {
            for (int SIG : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) signal(SIG, SIG_DFL);
            sigset_t NONE;
            sigemptyset(&NONE);
            sigprocmask(SIG_SETMASK, &NONE, nullptr);
            pid_t CHILD = fork();
            if (CHILD < 0) _exit(125);
            if (CHILD > 0) {
                if (write(PID_PIPE[1], &CHILD, sizeof CHILD) != sizeof CHILD) _exit(125);
                if (OPTIONS.LINE) close(CHILD_LINE_FD); // the line is the door's now
                int WS = 0;
                while (waitpid(CHILD, &WS, 0) < 0 && errno == EINTR) {
                }
                usleep(static_cast<useconds_t>(OPTIONS.BBS_LINGER_MS) * 1000);
                _exit(WIFEXITED(WS) ? WEXITSTATUS(WS) : 124);
            }
        }
        // The door gets what a BBS would give it: the terminal, standard error and the
        // caller's line, not the test runner's own descriptors.
        close_range(3, CHILD_LINE_FD - 1, 0);
        close_range(CHILD_LINE_FD + 1, ~0U, 0);
        for (int FD : OPTIONS.CLOSED) close(FD);
        char* ARGV[] = {EXE.data(), nullptr};
        execve(EXE.c_str(), ARGV, ENVP.data());
        _exit(127);
    }
    if (OPTIONS.LINE) close(PAIR[1]);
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
    if (P[0].revents & POLLIN) {
        ssize_t N = read(D.MASTER, BUF, sizeof BUF);
        if (N > 0) D.LOCAL.append(BUF, static_cast<size_t>(N));
    }
    if (P[1].revents & (POLLIN | POLLHUP)) {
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
    if (waitpid(D.PID, &WS, WNOHANG) != D.PID) return false;
    D.STATUS = WIFEXITED(WS) ? WEXITSTATUS(WS) : -2;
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

inline void WRITE_ALL(int FD, const std::string& BYTES) {
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        ssize_t N = write(FD, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N <= 0) return;
        DONE += static_cast<size_t>(N);
    }
}

// Keys typed at the sysop's terminal, and bytes the caller sends.
inline void TYPE_LOCAL(DOOR& D, const std::string& BYTES) {
    WRITE_ALL(D.MASTER, BYTES);
}
inline void TYPE_REMOTE(DOOR& D, const std::string& BYTES) {
    WRITE_ALL(D.LINE, BYTES);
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
    for (int* FD : {&D.MASTER, &D.SLAVE, &D.LINE}) {
        if (*FD >= 0) close(*FD);
        *FD = -1;
    }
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

} // namespace door_harness
