// The terminal's second face: standard input raw for a program that reads its own keys
// and passes them on (the sysop's console), its normal mode put back on every way out,
// and a shell run on it meanwhile.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/process/process.h"
#include "platform/terminal/terminal.h"

namespace platform {
namespace {

// The normal mode to put back (read by the exit path on any thread).
std::mutex RAW_LOCK;
bool RAW_ON = false;
termios COOKED;
int ERASE_KEY = -1;

void RESTORE() {
    std::lock_guard<std::mutex> G(RAW_LOCK);
    if (RAW_ON) tcsetattr(0, TCSANOW, &COOKED);
    RAW_ON = false;
}

} // namespace

void RAW_TERMINAL_ON() {
    ON_EXIT_LAST(RESTORE);
    termios T;
    if (tcgetattr(0, &T) != 0) return;
    {
        std::lock_guard<std::mutex> G(RAW_LOCK);
        if (!RAW_ON) COOKED = T;
        RAW_ON = true;
        if (COOKED.c_cc[VERASE] != _POSIX_VDISABLE) ERASE_KEY = COOKED.c_cc[VERASE];
    }
    // Every key goes on as it is, Ctrl-C and Ctrl-Z too; output as the door's terminal
    // does it ("\n" as CR LF).
    T.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN | ISIG);
    T.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &T);
}

void RAW_TERMINAL_OFF() {
    RESTORE();
}

int RAW_TERMINAL_ERASE() {
    std::lock_guard<std::mutex> G(RAW_LOCK);
    return ERASE_KEY;
}

void RAW_TERMINAL_SHELL(void (*WHILE_WAITING)()) {
    const char* NAME = getenv("SHELL");
    if (NAME == nullptr || *NAME == 0) NAME = "/bin/sh";
    RESTORE();
    BREAK_TO_CHILD(true);
    pid_t PID = fork();
    if (PID == 0) {
        CHILD_SIGNALS_DEFAULT();
        char* ARGV[] = {const_cast<char*>(NAME), nullptr};
        execvp(NAME, ARGV);
        _exit(127);
    }
    while (PID > 0) {
        int STATUS;
        pid_t W = waitpid(PID, &STATUS, WNOHANG);
        if (W == PID || (W < 0 && errno != EINTR)) break;
        WHILE_WAITING();
    }
    // The shell, or one it started, may have left the terminal's foreground elsewhere.
    if (tcgetpgrp(0) >= 0 && tcgetpgrp(0) != getpgrp()) {
        void (*OLD)(int) = signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(0, getpgrp());
        signal(SIGTTOU, OLD);
    }
    RAW_TERMINAL_ON();
    BREAK_TO_CHILD(false);
}

} // namespace platform
