// The notify command's run: its environment made before the fork, a short-lived child that
// lets go of a watcher in a session of its own, and the watcher, which starts the shell in
// a process group of its own and ends that group when its time is up. After the fork only
// system calls are made (the door has other threads).
#include "sysop/notify/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char** environ;

namespace sysop {

namespace {

constexpr int MAX_FD_CLOSED = 65536; // when close_range is not there

const char* const FACT_NAMES[] = {"BELLRING_EVENT=",  "BELLRING_NODE=", "BELLRING_CALLER=",
                                  "BELLRING_REASON=", "BELLRING_TIME=", "BELLRING_HOST="};

bool IS_FACT(const char* VAR) {
    for (const char* N : FACT_NAMES)
        if (strncmp(VAR, N, strlen(N)) == 0) return true;
    return false;
}

std::string CLEAN(std::string T) {
    for (char& C : T)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = ' ';
    return T;
}

std::string HOST() {
    char H[256] = {};
    if (gethostname(H, sizeof H - 1) != 0) return "";
    return H;
}

// The watcher, in the grandchild: the command in a group of its own, waited for, ended when
// its time is up. Never returns.
[[noreturn]] void WATCH(char* const* ARGV, char* const* ENVP, int TIMEOUT_MS) {
    setsid(); // the BBS's hang-up of the door's session does not reach it
    // Nothing of the door's stays open here (the caller's line above all): only the
    // standard three.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int FD = 3; FD < MAX_FD_CLOSED; FD++) close(FD);
    signal(SIGCHLD, SIG_DFL);
    sigset_t NONE;
    sigemptyset(&NONE);
    sigprocmask(SIG_SETMASK, &NONE, nullptr);
    const pid_t CMD = fork();
    if (CMD < 0) _exit(127);
    if (CMD == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        int NUL = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (NUL >= 0) dup2(NUL, 0);
        dup2(2, 1); // the door's diagnostics, never the caller's line
        execve("/bin/sh", ARGV, ENVP);
        _exit(127);
    }
    setpgid(CMD, CMD); // either of the two may come first
    const int PIDFD = static_cast<int>(syscall(SYS_pidfd_open, CMD, 0));
    auto ENDED_WITHIN = [&](int MS) {
        if (PIDFD >= 0) {
            pollfd P{PIDFD, POLLIN, 0};
            while (poll(&P, 1, MS) < 0 && errno == EINTR) {
            }
            return waitpid(CMD, nullptr, WNOHANG) == CMD;
        }
        for (int T = 0; T < MS; T += 50) { // no pidfd (an old kernel): a slow look
            if (waitpid(CMD, nullptr, WNOHANG) == CMD) return true;
            timespec NAP{0, 50'000'000};
            nanosleep(&NAP, nullptr);
        }
        return waitpid(CMD, nullptr, WNOHANG) == CMD;
    };
    if (!ENDED_WITHIN(TIMEOUT_MS)) {
        kill(-CMD, SIGTERM);
        if (!ENDED_WITHIN(NOTIFY_GRACE_MS)) kill(-CMD, SIGKILL);
        waitpid(CMD, nullptr, 0);
    }
    _exit(0);
}

} // namespace

int NOTIFY_TIMEOUT_S() {
    const char* V = getenv("BELLRING_NOTIFY_TIMEOUT");
    if (V == nullptr || *V == 0) return NOTIFY_TIMEOUT_DEFAULT_S;
    char* END = nullptr;
    errno = 0;
    long S = strtol(V, &END, 10);
    if (errno != 0 || *END != 0 || S < 1 || S > NOTIFY_TIMEOUT_MAX_S)
        return NOTIFY_TIMEOUT_DEFAULT_S;
    return static_cast<int>(S);
}

std::string ISO_TIME_NOW() {
    time_t NOW = time(nullptr);
    tm L{};
    localtime_r(&NOW, &L);
    char BUF[40];
    if (strftime(BUF, sizeof BUF, "%Y-%m-%dT%H:%M:%S%z", &L) == 0) return "";
    std::string S = BUF; // +0200 as ISO 8601's extended +02:00
    if (S.size() < 5) return S;
    const std::string MINUTES = S.substr(S.size() - 2);
    S.resize(S.size() - 2);
    return S.append(":").append(MINUTES);
}

bool NOTIFY(const NOTIFY_EVENT& E) {
    const char* COMMAND = getenv("BELLRING_NOTIFY");
    if (COMMAND == nullptr || *COMMAND == 0) return false;
    // Everything the children use is made here: after the fork only system calls.
    std::vector<std::string> FACTS = {std::string("BELLRING_EVENT=") + CLEAN(E.EVENT),
                                      std::string("BELLRING_NODE=") + CLEAN(E.NODE),
                                      std::string("BELLRING_CALLER=") + CLEAN(E.CALLER),
                                      std::string("BELLRING_REASON=") + CLEAN(E.REASON),
                                      std::string("BELLRING_TIME=") + ISO_TIME_NOW(),
                                      std::string("BELLRING_HOST=") + CLEAN(HOST())};
    std::vector<char*> ENVP;
    for (char** V = environ; V != nullptr && *V != nullptr; V++)
        if (!IS_FACT(*V)) ENVP.push_back(*V);
    for (std::string& F : FACTS) ENVP.push_back(F.data());
    ENVP.push_back(nullptr);
    std::string SH = "sh", DASH_C = "-c", CMD = COMMAND;
    char* ARGV[] = {SH.data(), DASH_C.data(), CMD.data(), nullptr};
    const int TIMEOUT_MS = NOTIFY_TIMEOUT_S() * 1000;

    const pid_t MIDDLE = fork();
    if (MIDDLE < 0) {
        fprintf(stderr, "BELLRING: the notify command cannot be started: %s\n", strerror(errno));
        return false;
    }
    if (MIDDLE == 0) {
        // The middle child goes at once: the watcher is nobody's child here, and no zombie
        // of it stays with the door.
        const pid_t W = fork();
        if (W == 0) WATCH(ARGV, ENVP.data(), TIMEOUT_MS);
        _exit(W < 0 ? 1 : 0);
    }
    int STATUS = 0;
    while (waitpid(MIDDLE, &STATUS, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(STATUS) || WEXITSTATUS(STATUS) != 0) {
        fprintf(stderr, "BELLRING: the notify command cannot be started\n");
        return false;
    }
    return true;
}

} // namespace sysop
