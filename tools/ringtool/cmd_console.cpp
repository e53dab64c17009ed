// ringtool console: the sysop's console. Attaches to one door's console socket, or watches
// every node socket of a console folder (sysop/console_side does both); draws a node's
// screen or the list of nodes, and takes the sysop's keys: for the node in focus, or for
// the list.
#include <sys/stat.h>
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
using sysop::NODE_STATE;

constexpr const char* CONSOLE_USAGE = "console [--web [ADDR:]PORT] [FOLDER|SOCKET]";
constexpr uint8_t KEY_DETACH = 0x1D; // Ctrl-]: back to the list, or out of a single node
constexpr int TICK_MS = 20;          // the loop's step while a song plays
constexpr int IDLE_TICK_MS = 250;    // and otherwise
constexpr int SHELL_TICK_MS = 50;    // the doors' frames still come in while a shell runs

bool IN_SHELL = false; // the terminal is the shell's: nothing is shown meanwhile
bool QUIT = false;

void OUT(const std::string& BYTES) {
    if (IN_SHELL) return; // the node's screen is shown again when the shell ends
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        ssize_t N = write(1, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N > 0) {
            DONE += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// The door's screen (code page 437) on this terminal.
void DOOR_OUT(const std::string& BYTES) {
    OUT(platform::RAW_TERMINAL_SHOWN(BYTES));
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

void SHOW_NODE(const NODE& N) {
    OUT("\x1b[0m\x1b[2J\x1b[H");
    if (N.AT == NODE_STATE::PAGING) {
        OUT("\x1b[0;1;33;41m *** Node " + std::to_string(N.NUMBER) + ": " + CALLER_SHOWN(N.NAME) +
            " is paging: " + CALLER_SHOWN(N.REASON) + " *** \x1b[0m\n");
    }
    DOOR_OUT(N.REPLAY);
}

void DRAW_LIST() {
    CONSOLE.LIST_DIRTY = false;
    std::string S = "\x1b[0m\x1b[2J\x1b[HBELLRING console: " + SHOWN(CONSOLE.FOLDER) + "\n\n";
    std::vector<NODE*> SORTED;
    for (auto& N : CONSOLE.NODES)
        if (N->GREETED && !N->GONE) SORTED.push_back(N.get());
    std::sort(SORTED.begin(), SORTED.end(), [](NODE* A, NODE* B) { return A->NUMBER < B->NUMBER; });
    if (SORTED.empty()) S += "  no node is running\n";
    for (NODE* N : SORTED) {
        S += "  node " + std::to_string(N->NUMBER) + "  ";
        if (N->AT == NODE_STATE::PAGING)
            S += "\x1b[1;33mpaging: " + CALLER_SHOWN(N->NAME) + " - " + CALLER_SHOWN(N->REASON) +
                 "  [waiting: Enter answers]\x1b[0m";
        else if (N->AT == NODE_STATE::CHAT)
            S += "in chat";
        else
            S += "idle (at the intake)";
        S += "\n";
    }
    S += "\nEnter: the waiting page   1-9: show a node   Ctrl-]: back here   q: quit\n";
    OUT(S);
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
    } else if (B >= '1' && B <= '9') {
        for (auto& N : CONSOLE.NODES)
            if (N->GREETED && N->NUMBER == B - '0') sysop::CONSOLE_FOCUS(N.get());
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
    std::string WHERE = ARGC == 2 ? ARGV[1] : sysop::CONSOLE_DIR();
    struct stat ST;
    if (stat(WHERE.c_str(), &ST) != 0) {
        fprintf(stderr, "ringtool: %s: %s\n", WHERE.c_str(), strerror(errno));
        return 1;
    }
    const char* SOUND = getenv("BELLRING_SOUND");
    platform::PLATFORM_INIT();
    platform::BREAK_HANDLER_SET(ON_BREAK);
    // The browser plays the song: no output here unless one is named.
    const char* DEFAULT_SOUND = WEB ? "none" : "alsa";
    sysop::CONSOLE_BEGIN(SOUND != nullptr && *SOUND != 0 ? SOUND : DEFAULT_SOUND,
                         {DOOR_OUT, SHOW_NODE});
    if (!ATTACH(WHERE, S_ISDIR(ST.st_mode))) return 1;
    if (WEB) platform::EXIT(static_cast<int16_t>(web::serve(LISTEN)));
    if (isatty(0)) platform::RAW_TERMINAL_ON();

    while (!QUIT) {
        const int TICK = sysop::CONSOLE_PLAYING() ? TICK_MS : IDLE_TICK_MS;
        if (sysop::CONSOLE_SERVICE(TICK, 0)) TAKE_KEYS(platform::RAW_TERMINAL_KEYS(READ_KEYS()));
        // One shell after another: a door that asks meanwhile waits for its turn.
        while (NODE* N = sysop::CONSOLE_NEXT_SHELL()) RUN_SHELL(*N);
        sysop::CONSOLE_PLAY();
        if (CONSOLE.SINGLE && (CONSOLE.NODES.empty() || CONSOLE.NODES.front()->GONE)) {
            sysop::CONSOLE_STOP_SONGS();
            OUT("\x1b[0m\nringtool: the door has ended.\n");
            break;
        }
        sysop::CONSOLE_DROP_GONE();
        if (!CONSOLE.SINGLE) {
            sysop::CONSOLE_SCAN_IF_DUE();
            if (CONSOLE.FOCUS == nullptr && CONSOLE.LIST_DIRTY) DRAW_LIST();
        }
    }
    sysop::CONSOLE_BYE();
    sysop::CONSOLE_STOP_SONGS();
    if (!CONSOLE.SINGLE) OUT("\x1b[0m\n");
    platform::EXIT(0);
}

} // namespace tools
