// The console's drawing for ringtool console: the door's screen and the status line, the
// node list with the missed pages, and the desktop notices (console_view.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/terminal/terminal.h"
#include "sysop/console_side/console_side.h"
#include "tools/ringtool/console_view.h"

extern "C" char** environ;

namespace tools::console_view {

using sysop::CONSOLE;
using sysop::NODE;
using sysop::NODE_END;
using sysop::NODE_STATE;

bool IN_SHELL = false;
int64_t STALLED_AT_NS = -1;

void OUT(const std::string& BYTES) {
    if (IN_SHELL) return; // the node's screen is shown again when the shell ends
    const int64_t T0 = platform::NOW_NS();
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        ssize_t N = write(1, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N > 0) {
            DONE += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    const int64_t T1 = platform::NOW_NS();
    if (T1 - T0 >= STALL_NS) STALLED_AT_NS = T1;
}

// Where the door's screen stands in an escape sequence: the status line is drawn only
// between two, never inside one.
enum class ESCAPE { NONE, ESC, CSI };
ESCAPE DOOR_ESCAPE = ESCAPE::NONE;
bool STATUS_OWED = false; // a notice came inside a sequence: drawn once it is over

void FOLLOW_ESCAPES(const std::string& BYTES) {
    for (char CH : BYTES) {
        const unsigned char B = static_cast<unsigned char>(CH);
        if (DOOR_ESCAPE == ESCAPE::NONE) {
            if (B == 0x1B) DOOR_ESCAPE = ESCAPE::ESC;
        } else if (DOOR_ESCAPE == ESCAPE::ESC) {
            DOOR_ESCAPE = B == '[' ? ESCAPE::CSI : B == 0x1B ? ESCAPE::ESC : ESCAPE::NONE;
        } else if (B >= 0x40 && B <= 0x7E) {
            DOOR_ESCAPE = ESCAPE::NONE;
        }
    }
}

void DRAW_STATUS();

// The door's screen (code page 437) on this terminal.
void DOOR_OUT(const std::string& BYTES) {
    OUT(platform::RAW_TERMINAL_SHOWN(BYTES));
    FOLLOW_ESCAPES(BYTES);
    if (STATUS_OWED && DOOR_ESCAPE == ESCAPE::NONE) DRAW_STATUS();
}

// A caller's name or reason from a door (code page 437), for this terminal: controls as
// blanks, the rest in the terminal's own characters.
std::string CALLER_SHOWN(std::string T) {
    for (char& C : T) {
        const unsigned char B = static_cast<unsigned char>(C);
        if (B < 0x20 || B == 0x7F) C = ' ';
    }
    return platform::RAW_TERMINAL_SHOWN(T);
}

// Text of this machine's own (a folder's name) for this terminal: controls as blanks, the
// 8-bit ones (a terminal may take 9Bh as the start of a sequence) too.
std::string SHOWN(std::string T) {
    for (char& C : T) {
        const unsigned char B = static_cast<unsigned char>(C);
        if (B < 0x20 || (B >= 0x7F && B < 0xA0)) C = ' ';
    }
    return T;
}

// The doors' last diagnostic, on the terminal's bottom line (drawn again after each
// whole screen); empty before any.
std::string STATUS_TEXT; // code page 437, controls blanked

void DRAW_STATUS() {
    if (STATUS_TEXT.empty()) return;
    if (DOOR_ESCAPE != ESCAPE::NONE) {
        STATUS_OWED = true;
        return;
    }
    STATUS_OWED = false;
    winsize W{};
    const bool KNOWN = ioctl(1, TIOCGWINSZ, &W) == 0 && W.ws_row > 0 && W.ws_col > 1;
    const int ROWS = KNOWN ? W.ws_row : 25;
    const size_t COLS = KNOWN ? W.ws_col : 80;
    // One byte a column in the door's set: cut before the last column, so nothing scrolls.
    const std::string TEXT = STATUS_TEXT.substr(0, COLS - 1);
    OUT("\x1b"
        "7\x1b[" +
        std::to_string(ROWS) + ";1H\x1b[0;1;37;41m" + CALLER_SHOWN(TEXT) +
        "\x1b[K\x1b[0m\x1b"
        "8");
}

// A door's diagnostic: on the status line, whichever node is in focus.
void NOTICE(const NODE& N, const std::string& LINE) {
    STATUS_TEXT = " node ";
    STATUS_TEXT.append(std::to_string(N.NUMBER));
    if (N.SEAT > 1) STATUS_TEXT.append("-").append(std::to_string(N.SEAT));
    STATUS_TEXT.append(": ").append(LINE).append(" ");
    for (char& C : STATUS_TEXT) {
        const unsigned char B = static_cast<unsigned char>(C);
        if (B < 0x20 || B == 0x7F) C = ' ';
    }
    DRAW_STATUS();
}

void SHOW_NODE(const NODE& N) {
    DOOR_ESCAPE = ESCAPE::NONE;
    OUT("\x1b[0m\x1b[2J\x1b[H");
    if (N.AT == NODE_STATE::PAGING) {
        OUT("\x1b[0;1;33;41m *** Node " + std::to_string(N.NUMBER) + ": " + CALLER_SHOWN(N.NAME) +
            " is paging: " + CALLER_SHOWN(N.REASON) + " *** \x1b[0m\n");
    }
    DOOR_OUT(N.REPLAY);
    DRAW_STATUS();
}

std::string FOLDERS_SHOWN() {
    std::string S;
    for (const std::string& F : CONSOLE.FOLDERS) S += (S.empty() ? "" : ", ") + SHOWN(F);
    return S;
}

// The missed pages not yet acknowledged, for the list.
std::string MISSED_LINES() {
    std::string S;
    size_t COUNT = 0;
    for (const sysop::JOURNAL_PAGE& P : sysop::CONSOLE_PAGES()) {
        if (!P.UNSEEN) continue;
        COUNT++;
        S += "  \x1b[1;31munseen\x1b[0m " + P.R.TIME.substr(0, 19) + "Z node " + SHOWN(P.R.NODE) +
             "  " + CALLER_SHOWN(P.R.CALLER) + " - " + CALLER_SHOWN(P.R.REASON) + " (" +
             sysop::OUTCOME_WORD(P.R.OUTCOME) + ", waited " + std::to_string(P.R.WAITED_S) +
             " s)\n";
    }
    if (COUNT == 0) return "";
    return "\nMissed pages (m: mark them seen):\n" + S;
}

void DRAW_LIST() {
    CONSOLE.LIST_DIRTY = false;
    std::string S = "\x1b[0m\x1b[2J\x1b[HBELLRING console: " + FOLDERS_SHOWN() + "\n\n";
    const std::vector<sysop::NODE_ROW> ROWS = sysop::CONSOLE_NODE_LIST();
    bool ANY_LIVE = false;
    for (const sysop::NODE_ROW& R : ROWS) {
        if (!R.LIVE) continue;
        ANY_LIVE = true;
        S += "  node " + R.LABEL + "  ";
        if (R.AT == NODE_STATE::PAGING)
            S += "\x1b[1;33mpaging: " + CALLER_SHOWN(R.NAME) + " - " + CALLER_SHOWN(R.REASON) +
                 "  [waiting: Enter answers]\x1b[0m";
        else if (R.AT == NODE_STATE::CHAT)
            S += "in chat";
        else
            S += "idle (at the intake)";
        S += "\n";
    }
    if (!ANY_LIVE) S += "  no node is running\n";
    for (const sysop::NODE_ROW& R : ROWS)
        if (!R.LIVE)
            S += "  node " + R.LABEL + "  gone: " + sysop::CONSOLE_WHY_GONE(R) +
                 (R.NAME.empty() ? "" : " (" + CALLER_SHOWN(R.NAME) + ")") + "\n";
    S += MISSED_LINES();
    S += "\nEnter: the waiting page   1-9: show a node   Ctrl-]: back here   q: quit\n";
    OUT(S);
    DOOR_ESCAPE = ESCAPE::NONE;
    DRAW_STATUS();
}

// A desktop notice for a new page, where the notify-send command is (libnotify's): its
// words as arguments, never through a shell; the body's markup characters escaped.
std::string NOTIFY_SEND;
std::vector<pid_t> NOTICES;

std::string MARKUP_SAFE(const std::string& T) {
    std::string O;
    for (char C : CALLER_SHOWN(T)) {
        if (C == '&')
            O += "&amp;";
        else if (C == '<')
            O += "&lt;";
        else if (C == '>')
            O += "&gt;";
        else
            O += C;
    }
    return O;
}

void FIND_NOTIFY_SEND() {
    const char* PATH = getenv("PATH");
    std::string P = PATH != nullptr ? PATH : "/usr/bin:/bin";
    size_t AT = 0;
    while (AT <= P.size()) {
        size_t END = P.find(':', AT);
        if (END == std::string::npos) END = P.size();
        std::string CAND = P.substr(AT, END - AT) + "/notify-send";
        if (END > AT && CAND[0] == '/' && access(CAND.c_str(), X_OK) == 0) {
            NOTIFY_SEND = CAND;
            return;
        }
        AT = END + 1;
    }
}

void DESKTOP_NOTICE(const NODE& N) {
    if (NOTIFY_SEND.empty()) return;
    std::string TITLE =
        "Node " + std::to_string(N.NUMBER) + ": " + CALLER_SHOWN(N.NAME) + " is paging";
    std::string BODY = MARKUP_SAFE(N.REASON);
    std::string APP = "--app-name=BELLRING";
    std::string EXE = NOTIFY_SEND;
    char* ARGV[] = {EXE.data(), APP.data(), TITLE.data(), BODY.data(), nullptr};
    posix_spawn_file_actions_t FA;
    posix_spawn_file_actions_init(&FA);
    for (int FD = 0; FD < 3; FD++)
        posix_spawn_file_actions_addopen(&FA, FD, "/dev/null", FD == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t PID = -1;
    if (posix_spawn(&PID, EXE.c_str(), &FA, nullptr, ARGV, environ) == 0) NOTICES.push_back(PID);
    posix_spawn_file_actions_destroy(&FA);
}

void REAP_NOTICES() {
    std::erase_if(NOTICES, [](pid_t P) { return waitpid(P, nullptr, WNOHANG) != 0; });
}

} // namespace tools::console_view
