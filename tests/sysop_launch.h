// What the end-to-end tests of the sysop's rooms share: the real door started as a BBS
// daemon starts it (no terminal, the caller on a socket pair), the real `ringtool console`
// on a pseudo-terminal of its own, and the waits for what each of them receives.
#pragma once
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"

namespace sysop_launch {

using namespace door_launcher;

inline bool EXISTS(const std::string& PATH) {
    struct stat S;
    return lstat(PATH.c_str(), &S) == 0;
}

inline bool WAIT_UNTIL(const std::function<bool()>& OK, int TIMEOUT_MS = 10000) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (!OK()) {
        if (CLOCK::now() > END) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using test_support::ROW_NAME;

// A program on a pseudo-terminal of its own (the console), or with no terminal at all
// (the door as a daemon starts it: standard input from /dev/null, output to a file).
struct PROGRAM {
    pid_t PID = -1;
    int MASTER = -1;
    int LINE = -1;  // the caller's end, for a door
    int SLAVE = -1; // a console's terminal, kept to read its settings after the end
    termios BEFORE{};
    bool LINE_OPEN = false;
    std::string SCREEN; // what its terminal received
    std::string REMOTE; // what the caller received
    int STATUS = -1;
};

// The test's environment without BELLRING_ and SHELL, or (BARE: as a daemon-run BBS gives
// it) only PATH and the sanitizers' options; then ADD.
inline std::vector<char*> ENVIRONMENT(std::vector<std::string>* KEEP,
                                      const std::vector<std::pair<std::string, std::string>>& ADD,
                                      bool BARE = false) {
    for (char** E = environ; *E != nullptr; E++) {
        std::string V = *E;
        if (V.rfind("BELLRING_", 0) == 0 || V.rfind("SHELL=", 0) == 0) continue;
        if (BARE && V.rfind("PATH=", 0) != 0 && V.find("SAN_OPTIONS=") == std::string::npos)
            continue;
        KEEP->push_back(V);
    }
    for (const auto& [N, V] : ADD) KEEP->push_back(N + "=" + V);
    std::vector<char*> P;
    for (std::string& V : *KEEP) P.push_back(V.data());
    P.push_back(nullptr);
    return P;
}

inline bool START_DAEMON(PROGRAM& P, const std::string& DIR,
                         const std::vector<std::pair<std::string, std::string>>& ENV,
                         bool BARE = false) {
    int PAIR[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, PAIR) != 0) return false;
    P.LINE = PAIR[0];
    P.LINE_OPEN = true;
    std::vector<std::string> KEEP;
    auto ENVP = ENVIRONMENT(&KEEP, ENV, BARE);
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

// `ringtool WORDS...` on a pseudo-terminal of its own, the sysop's (80 by 25).
inline bool START_RINGTOOL(PROGRAM& P, const std::vector<std::string>& WORDS,
                           const std::vector<std::pair<std::string, std::string>>& ENV) {
    winsize SIZE{};
    SIZE.ws_row = 25;
    SIZE.ws_col = 80;
    if (openpty(&P.MASTER, &P.SLAVE, nullptr, nullptr, &SIZE) != 0) return false;
    const int SLAVE = P.SLAVE;
    fcntl(P.MASTER, F_SETFD, FD_CLOEXEC);
    fcntl(P.SLAVE, F_SETFD, FD_CLOEXEC);
    tcgetattr(P.SLAVE, &P.BEFORE);
    std::vector<std::string> KEEP;
    auto ENVP = ENVIRONMENT(&KEEP, ENV);
    std::string EXE = RINGTOOL_EXE;
    std::vector<std::string> ALL = {EXE};
    ALL.insert(ALL.end(), WORDS.begin(), WORDS.end());
    std::vector<char*> ARGV;
    for (std::string& W : ALL) ARGV.push_back(W.data());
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
    return true;
}

inline bool START_CONSOLE(PROGRAM& P, const std::vector<std::string>& ARGS,
                          const std::vector<std::pair<std::string, std::string>>& ENV) {
    std::vector<std::string> WORDS = {"console"};
    WORDS.insert(WORDS.end(), ARGS.begin(), ARGS.end());
    return START_RINGTOOL(P, WORDS, ENV);
}

inline void PUMP(PROGRAM& P, int WAIT_MS) {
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

inline bool GONE(PROGRAM& P) {
    if (P.STATUS != -1) return true;
    int WS = 0;
    if (waitpid(P.PID, &WS, WNOHANG) != P.PID) return false;
    P.STATUS = WIFEXITED(WS) ? WEXITSTATUS(WS) : -2;
    return true;
}

// Waits until the side holds NEEDLE, taking in what every program receives meanwhile.
// Only what comes after FROM counts.
inline bool WAIT_IN(std::vector<PROGRAM*> ALL, std::string* SIDE, const std::string& NEEDLE,
                    int TIMEOUT_MS = 10000, size_t FROM = 0) {
    auto END = CLOCK::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (SIDE->find(NEEDLE, FROM) == std::string::npos) {
        if (CLOCK::now() > END) return false;
        for (PROGRAM* P : ALL) PUMP(*P, 2);
    }
    return true;
}

inline int END_OF(PROGRAM& P, int TIMEOUT_MS = 10000) {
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

inline void STOP(PROGRAM& P) {
    if (P.PID > 0 && P.STATUS == -1) {
        kill(P.PID, SIGKILL);
        waitpid(P.PID, nullptr, 0);
    }
    for (int* FD : {&P.MASTER, &P.LINE, &P.SLAVE}) {
        if (*FD >= 0) close(*FD);
        *FD = -1;
    }
}

inline void TYPE(int FD, const std::string& BYTES) {
    door_launcher::WRITE_ALL<true>(FD, BYTES);
}

// The samples of a 16-bit mono WAV file written by our outputs (a 44-byte header).
inline std::vector<int16_t> SAMPLES(const std::string& PATH) {
    std::string W = READ_FILE(PATH);
    std::vector<int16_t> OUT;
    if (W.size() < 44) return OUT;
    OUT.resize((W.size() - 44) / 2);
    memcpy(OUT.data(), W.data() + 44, OUT.size() * 2);
    return OUT;
}

// A console's terminal is as it was before it started.
inline bool RESTORED(const PROGRAM& P) {
    termios NOW{};
    if (tcgetattr(P.SLAVE, &NOW) != 0) return false;
    return NOW.c_iflag == P.BEFORE.c_iflag && NOW.c_oflag == P.BEFORE.c_oflag &&
           NOW.c_lflag == P.BEFORE.c_lflag && memcmp(NOW.c_cc, P.BEFORE.c_cc, sizeof NOW.c_cc) == 0;
}

} // namespace sysop_launch
