// ringtool console: the sysop's console. Its arguments, the attach to one socket or to the
// console folders (sysop/console_side does both), the sysop's keys for the node in focus or
// the list, and how it ended; the drawing is console_view's.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process/process.h"
#include "platform/terminal/terminal.h"
#include "sysop/console_side/console_side.h"
#include "sysop/web/web.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"
#include "tools/ringtool/console_view.h"

namespace tools {

namespace {

using sysop::CONSOLE;
using sysop::NODE;
using sysop::NODE_END;
using sysop::NODE_STATE;
using namespace console_view;

constexpr const char* CONSOLE_USAGE = "console [--web [ADDR:]PORT] [FOLDER|SOCKET]";
constexpr uint8_t KEY_DETACH = 0x1D; // Ctrl-]: back to the list, or out of a single node
constexpr int IDLE_TICK_MS = 250;    // the loop's longest wait (a card's song asks less)
constexpr int SHELL_TICK_MS = 50;    // the doors' frames still come in while a shell runs
constexpr int REATTACH_TRIES = 20;
constexpr int REATTACH_WAIT_MS = 100;
constexpr int64_t FOLDERS_CHECK_NS = 2'000'000'000; // the search order's folders looked for

bool QUIT = false;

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
        if (sysop::CONSOLE_SERVICE(sysop::CONSOLE_WAIT_MS(IDLE_TICK_MS), 0))
            TAKE_KEYS(platform::RAW_TERMINAL_KEYS(READ_KEYS()));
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
