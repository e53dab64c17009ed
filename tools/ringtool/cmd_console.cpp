// ringtool console: the sysop's console. Attaches to one door's console socket, or watches
// every node socket of the console folders (sysop/console_side does both); draws a node's
// screen or the list of nodes (with the nodes that went, and the missed pages), takes the
// sysop's keys (for the node in focus, or for the list), and says how it ended.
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
#include "sysop/web/web.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"

namespace tools {

namespace {

using sysop::CONSOLE;
using sysop::NODE;
using sysop::NODE_END;
using sysop::NODE_STATE;

extern "C" char** environ;

constexpr const char* CONSOLE_USAGE = "console [--web [ADDR:]PORT] [FOLDER|SOCKET]";
constexpr uint8_t KEY_DETACH = 0x1D;        // Ctrl-]: back to the list, or out of a single node
constexpr int TICK_MS = 20;                 // the loop's step while a song plays
constexpr int IDLE_TICK_MS = 250;           // and otherwise
constexpr int SHELL_TICK_MS = 50;           // the doors' frames still come in while a shell runs
constexpr int64_t STALL_NS = 1'000'000'000; // a write to the terminal this long: a stall
constexpr int64_t STALL_MEMORY_NS = 30'000'000'000; // and it explains a drop this long after
constexpr int REATTACH_TRIES = 20;
constexpr int REATTACH_WAIT_MS = 100;
constexpr int64_t FOLDERS_CHECK_NS = 2'000'000'000; // the search order's folders looked for

bool IN_SHELL = false; // the terminal is the shell's: nothing is shown meanwhile
bool QUIT = false;
int64_t STALLED_AT_NS = -1; // when a write to this terminal last took STALL_NS or more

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

// ESC in a node's chat: a shell here; the door waits until it ends (or this console goes).
void RUN_SHELL(NODE& N) {
    IN_SHELL = true;
    platform::RAW_TERMINAL_SHELL([] { sysop::CONSOLE_SERVICE(SHELL_TICK_MS, -1); });
    IN_SHELL = false;
    sysop::CONSOLE_SHELL_DONE(N);
    if (CONSOLE.FOCUS != nullptr) SHOW_NODE(*CONSOLE.FOCUS);
    CONSOLE.LIST_DIRTY = true;
}

// A key at the list.
void LIST_KEY(uint8_t B) {
    if (B == 'q' || B == 'Q' || B == 0x03) {
        QUIT = true;
    } else if (B == '\r' || B == ' ') {
        if (NODE* N = sysop::CONSOLE_NEXT_PAGING()) sysop::CONSOLE_FOCUS(N);
    } else if (B == 'm' || B == 'M') {
        sysop::CONSOLE_ACK_PAGES();
        CONSOLE.LIST_DIRTY = true;
    } else if (B >= '1' && B <= '9') {
        // The first door of that node; pressed again, the next door with that number.
        NODE* PICK = nullptr;
        bool AFTER_FOCUS = false;
        for (const sysop::NODE_ROW& R : sysop::CONSOLE_NODE_LIST()) {
            if (!R.LIVE || R.NUMBER != B - '0') continue;
            NODE* N = const_cast<NODE*>(R.N);
            if (PICK == nullptr || AFTER_FOCUS) PICK = N;
            if (AFTER_FOCUS) break;
            AFTER_FOCUS = N == CONSOLE.FOCUS;
        }
        if (PICK != nullptr) sysop::CONSOLE_FOCUS(PICK);
    }
}

void TAKE_KEYS(const std::string& KEYS) {
    const int ERASE = platform::RAW_TERMINAL_ERASE();
    std::string FOR_DOOR;
    for (char CH : KEYS) {
        uint8_t B = static_cast<uint8_t>(CH);
        if (B == KEY_DETACH) {
            sysop::CONSOLE_KEYS(FOR_DOOR);
            FOR_DOOR.clear();
            if (CONSOLE.SINGLE || CONSOLE.FOCUS == nullptr) {
                QUIT = true;
                return;
            }
            sysop::CONSOLE_FOCUS(nullptr);
        } else if (CONSOLE.FOCUS != nullptr) {
            FOR_DOOR.push_back(static_cast<int>(B) == ERASE && B != 0x08 ? 0x08 : CH);
        } else {
            LIST_KEY(B);
            if (QUIT) return;
        }
    }
    sysop::CONSOLE_KEYS(FOR_DOOR);
}

// The sysop's keys since the last turn; Ctrl-] when the keyboard has ended (no more keys:
// leave).
std::string READ_KEYS() {
    char BUF[512];
    ssize_t G = read(0, BUF, sizeof BUF);
    if (G > 0) return std::string(BUF, static_cast<size_t>(G));
    if (G == 0) return std::string(1, static_cast<char>(KEY_DETACH));
    return "";
}

int16_t ON_BREAK() {
    QUIT = true;
    return 1;
}

// Where the console attaches: a folder to watch, or one socket. False when it cannot.
bool ATTACH(const std::string& WHERE, bool FOLDER) {
    if (!FOLDER) return sysop::CONSOLE_ATTACH(WHERE);
    std::string WHY;
    if (!sysop::DIR_IS_PRIVATE(WHERE, &WHY)) {
        fprintf(stderr, "ringtool: the console folder %s is not used (%s)\n", WHERE.c_str(),
                WHY.c_str());
        return false;
    }
    sysop::CONSOLE_WATCH(WHERE);
    return true;
}

// With no argument: every folder of the search order that is there and ours, the one a
// door here would use made first. False when none can be used.
int64_t FOLDERS_CHECKED_NS = 0;
bool WATCH_THE_ORDER() {
    FOLDERS_CHECKED_NS = platform::NOW_NS();
    std::string WHY;
    std::string MADE = sysop::CONSOLE_DIR_FOR_DOOR(&WHY);
    bool ANY = false;
    for (const std::string& F : sysop::CONSOLE_DIRS()) {
        std::string W;
        if (!sysop::DIR_IS_PRIVATE(F, &W)) continue;
        sysop::CONSOLE_WATCH(F);
        ANY = true;
    }
    if (!ANY) fprintf(stderr, "ringtool: no console folder can be used (%s)\n", WHY.c_str());
    return ANY;
}

// How a single socket's connection ended: the words, and the status (-1: attached again).
int SINGLE_ENDED() {
    const NODE& N = *CONSOLE.NODES.front();
    const bool STALLED = STALLED_AT_NS >= 0 && platform::NOW_NS() - STALLED_AT_NS < STALL_MEMORY_NS;
    switch (N.END) {
    case NODE_END::REFUSED:
        OUT("\x1b[0m\nringtool: the door refused this console (it takes 8 at most, and only its "
            "own user's).\n");
        return 1;
    case NODE_END::BAD_FRAME:
        OUT("\x1b[0m\nringtool: the door sent a bad frame; this console closed the connection.\n");
        return 1;
    case NODE_END::STALLED:
        OUT("\x1b[0m\nringtool: the door took nothing from this console for too long; closed.\n");
        return 1;
    case NODE_END::CLOSED:
        if (N.VERSION < 2) break; // a version 1 door always ends so
        // No goodbye: the door dropped this console (or was ended). Attach again if it is there.
        for (int T = 0; T < REATTACH_TRIES; T++) {
            if (sysop::CONSOLE_REATTACH()) {
                OUT(std::string("\x1b[0m\nringtool: the door dropped this console") +
                    (STALLED ? " (this terminal fell behind)" : "") + "; attached again.\n");
                return -1;
            }
            sysop::CONSOLE_SERVICE(REATTACH_WAIT_MS, -1);
        }
        if (STALLED) {
            OUT("\x1b[0m\nringtool: the door dropped this console (this terminal fell behind) "
                "and cannot be reached again.\n");
            return 1;
        }
        break;
    default:
        break;
    }
    OUT("\x1b[0m\nringtool: the door has ended.\n");
    return 0;
}

} // namespace

int RT_CONSOLE(int ARGC, char** ARGV) {
    // --web [ADDR:]PORT: the console served to browsers instead of drawn here.
    const bool WEB = ARGC >= 2 && strcmp(ARGV[1], "--web") == 0;
    web::Listen LISTEN;
    if (WEB) {
        std::string WHY;
        if (ARGC < 3) return RT_USAGE(CONSOLE_USAGE);
        if (!web::parse_listen(ARGV[2], &LISTEN, &WHY)) {
            fprintf(stderr, "ringtool: %s\n", WHY.c_str());
            return 1;
        }
        ARGV += 2;
        ARGC -= 2;
    }
    if (ARGC > 2) return RT_USAGE(CONSOLE_USAGE);
    const char* SOUND = getenv("BELLRING_SOUND");
    struct stat ST;
    if (ARGC == 2 && stat(ARGV[1], &ST) != 0) {
        fprintf(stderr, "ringtool: %s: %s\n", ARGV[1], strerror(errno));
        return 1;
    }
    platform::PLATFORM_INIT();
    platform::BREAK_HANDLER_SET(ON_BREAK);
    FIND_NOTIFY_SEND();
    // The browser plays the song: no output here unless one is named.
    const char* DEFAULT_SOUND = WEB ? "none" : "alsa";
    sysop::CONSOLE_BEGIN(
        SOUND != nullptr && *SOUND != 0 ? SOUND : DEFAULT_SOUND,
        {.OUT = DOOR_OUT, .SHOW = SHOW_NODE, .PAGED = DESKTOP_NOTICE, .NOTICE = NOTICE});
    if (ARGC == 2 ? !ATTACH(ARGV[1], S_ISDIR(ST.st_mode)) : !WATCH_THE_ORDER()) return 1;
    if (WEB) platform::EXIT(static_cast<int16_t>(web::serve(LISTEN)));
    if (isatty(0)) platform::RAW_TERMINAL_ON();
    int STATUS = 0;

    while (!QUIT) {
        const int TICK = sysop::CONSOLE_PLAYING() ? TICK_MS : IDLE_TICK_MS;
        if (sysop::CONSOLE_SERVICE(TICK, 0)) TAKE_KEYS(platform::RAW_TERMINAL_KEYS(READ_KEYS()));
        // One shell after another: a door that asks meanwhile waits for its turn.
        while (NODE* N = sysop::CONSOLE_NEXT_SHELL()) RUN_SHELL(*N);
        sysop::CONSOLE_PLAY();
        REAP_NOTICES();
        if (CONSOLE.SINGLE && (CONSOLE.NODES.empty() || CONSOLE.NODES.front()->GONE)) {
            sysop::CONSOLE_STOP_SONGS();
            STATUS = CONSOLE.NODES.empty() ? 0 : SINGLE_ENDED();
            if (STATUS >= 0) break;
            STATUS = 0;
        }
        sysop::CONSOLE_DROP_GONE();
        if (!CONSOLE.SINGLE) {
            if (ARGC < 2 && platform::NOW_NS() - FOLDERS_CHECKED_NS > FOLDERS_CHECK_NS)
                WATCH_THE_ORDER();
            sysop::CONSOLE_SCAN_IF_DUE();
            if (CONSOLE.FOCUS == nullptr && CONSOLE.LIST_DIRTY) DRAW_LIST();
        }
    }
    sysop::CONSOLE_BYE();
    sysop::CONSOLE_STOP_SONGS();
    if (!CONSOLE.SINGLE) OUT("\x1b[0m\n");
    platform::EXIT(static_cast<int16_t>(STATUS));
}

} // namespace tools
