// The remote console: the caller's line through the FOSSIL calls (open, close, carrier
// watch, sending with the local copy) and the line editor that reads the caller's line
// and the local keyboard at once, with the chat's typing colours and the sysop's shell.
#include "console/console.h"

#include <cstring>

#include "platform/dos/dos.h"
#include "platform/line/fossil.h"
#include "platform/terminal/terminal.h"

namespace console {

int16_t PORT = 0;
int16_t ANSI = 0;
int16_t CHCOLOR = 0;
int16_t CURCOL = 0;
const char* TEXTCOLOR = nullptr;
int16_t IDLE = 0;
int16_t TIMEDOUT = 0;

namespace {

constexpr int8_t KEY_BS = 8;
constexpr int8_t KEY_CR = 13;
constexpr int8_t KEY_ESC = 27;
constexpr int8_t KEY_SHIFT_OUT = 14;
constexpr int8_t KEY_DEL = 0x7F; // most clients' Backspace
constexpr int16_t CHAT_LIMIT = 5000;
constexpr int16_t SCREEN_COLS = 80;
constexpr int16_t SEQUENCE_MAX = 32; // a longer escape sequence from the caller is noise
constexpr const char* SYSOP_COLOUR = "[0;1;34m";  // bright blue
constexpr const char* CALLER_COLOUR = "[0;1;32m"; // bright green
constexpr int16_t TYPIST_SYSOP = 1;               // as CURCOL counts them
constexpr int16_t TYPIST_CALLER = 2;

// The caller's escape sequences (cursor and function keys: ESC [ ... final, ESC O x) are
// taken out whole. A lone ESC is a blank once the byte after it shows it is not a
// sequence; that byte is then held for the next call.
enum CALLER_ESC_STATE : int16_t { ESC_NONE, ESC_SEEN, ESC_CSI, ESC_SS3 };
int16_t ESCSTATE = ESC_NONE;
int16_t ESCLEN = 0;
int16_t HELD = 0; // a byte of the caller's taken in but not yet given out, 0 none
int64_t LASTINPUT_MS = 0;
int16_t SHELLX = 0; // the local cursor's column the sysop last shelled out from, 0 none

bool IS_CONTROL(int8_t CH) {
    return static_cast<uint8_t>(CH) < 0x20;
}

// An ANSI sequence: the ESC on its own, then the rest as text.
void SEND_SEQUENCE(const char* REST) {
    SENDCHAR(KEY_ESC);
    SENDSTR(REST);
}

// Blanks every ESC in STR and hands its bytes to the line, "\n" as LF CR.
void SEND_TO_LINE(char* STR) {
    for (char* P = STR; *P != 0; P++) {
        if (*P == KEY_ESC) *P = ' ';
    }
    if (PORT == -1) return;
    for (const char* P = STR; *P != 0; P++) {
        platform::FOSSIL(platform::FOSSIL_SEND, PORT, static_cast<uint8_t>(*P));
        if (*P == '\n') platform::FOSSIL(platform::FOSSIL_SEND, PORT, '\r');
    }
}

// An editing move: the sysop's screen (and a caller with ANSI) gets the escape sequence
// ESC REST, a caller without ANSI the plain bytes PLAIN instead (none when empty).
void EDIT_MOVE(const char* REST, const char* PLAIN) {
    if (ANSI == 1) {
        SEND_SEQUENCE(REST);
        return;
    }
    if (PORT != -1) {
        for (const char* P = PLAIN; *P != 0; P++) {
            platform::FOSSIL(platform::FOSSIL_SEND, PORT, static_cast<uint8_t>(*P));
        }
    }
    platform::PUTCH(static_cast<uint8_t>(KEY_ESC));
    platform::PUTS(REST);
    CARRIER();
}

// The next byte from the caller with the escape sequences taken out; 0 when none is
// ready (or the bytes so far belong to a sequence). Takes a bounded number of bytes per
// call, so that a stream of sequences leaves the key test its turn.
int8_t CALLER_BYTE(uint16_t STATUS) {
    for (int16_t TAKEN = 0; TAKEN < SEQUENCE_MAX; TAKEN++) {
        int8_t OUT = 0;
        if (HELD != 0) {
            OUT = static_cast<int8_t>(HELD);
            HELD = 0;
        } else {
            if ((STATUS & platform::FOSSIL_ST_DATA) == 0) return 0;
            // A line of seven data bits has parity in the eighth; any other line's bytes
            // are characters of the door's set, from 80h up too.
            uint16_t GOT = platform::FOSSIL(platform::FOSSIL_RECEIVE, PORT);
            if (platform::FOSSIL_SEVEN_BITS(PORT)) GOT &= 0x7F;
            OUT = static_cast<int8_t>(GOT);
            LASTINPUT_MS = platform::TICKS_MS();
            STATUS = platform::FOSSIL(platform::FOSSIL_STATUS, PORT);
            if (OUT == 0) continue;
        }
        switch (ESCSTATE) {
        case ESC_NONE:
            if (OUT != KEY_ESC) return OUT;
            ESCSTATE = ESC_SEEN;
            break;
        case ESC_SEEN:
            ESCSTATE = ESC_NONE;
            if (OUT == '[') {
                ESCSTATE = ESC_CSI;
                ESCLEN = 2;
            } else if (OUT == 'O') {
                ESCSTATE = ESC_SS3;
            } else {
                HELD = OUT;
                return KEY_ESC;
            }
            break;
        case ESC_SS3:
            ESCSTATE = ESC_NONE;
            if (IS_CONTROL(OUT)) return OUT; // a control byte ends it and counts
            break;
        case ESC_CSI:
            if (IS_CONTROL(OUT)) { // a control byte ends it and counts
                ESCSTATE = ESC_NONE;
                return OUT;
            }
            // Parameters and intermediates go on; a final byte (or the length) ends it.
            // The Linux console's F1 to F5 are ESC [ [ and a letter.
            if (OUT == '[' && ESCLEN == 2) {
                ESCSTATE = ESC_SS3;
            } else if (static_cast<uint8_t>(OUT) >= 0x40 || ++ESCLEN >= SEQUENCE_MAX) {
                ESCSTATE = ESC_NONE;
            }
            break;
        default:
            ESCSTATE = ESC_NONE;
            break;
        }
    }
    return 0;
}

// The sysop leaves for the command interpreter; the caller is told and waits.
void SHELL_TO_DOS() {
    SHELLX = platform::WHEREX();
    CURCOL = 0;
    if (ANSI == 1) SEND_SEQUENCE("[37m");
    SENDSTR("\n");
    SENDSTR("The SysOp has shelled to DOS, please wait...\n");
    platform::PUTS("\nType EXIT to return to BELLRING...\n\n");
    platform::SHELL(); // for a console's ESC, the shell opens at that console
    SENDSTR("\n");
    SENDSTR("The SysOp is back...\n");
    SENDSTR("\n");
}

// The typing colours follow the typist: in the chat, in remote mode.
bool TYPING_COLOURS() {
    return CHCOLOR == 1 && PORT != -1;
}

// After the sysop's shell the line's text is shown again on the fresh line: what stood on
// the screen line the shell was left from (the columns before the cursor, at most the
// whole text), in the colours it was typed in. The cursor is saved at its start and at
// each blank, as while typing, so that word wrap and backspace go on from here.
// TYPIST holds who typed each of the last SCREEN_COLS characters (0: no typing colour).
void SHOW_AGAIN(const char* TEXT, int16_t ASKLEN, const int8_t* TYPIST) {
    int16_t COUNT = static_cast<int16_t>(SHELLX - 1);
    SHELLX = 0;
    if (COUNT > ASKLEN) COUNT = ASKLEN;
    if (COUNT > SCREEN_COLS - 1) COUNT = SCREEN_COLS - 1;
    if (!TYPING_COLOURS() && ANSI == 1 && TEXTCOLOR != nullptr) SEND_SEQUENCE(TEXTCOLOR);
    if (COUNT <= 0) return;
    EDIT_MOVE("[s", "");
    for (int16_t I = static_cast<int16_t>(ASKLEN - COUNT); I < ASKLEN; I++) {
        const int16_t WHO = TYPIST[I % SCREEN_COLS];
        if (WHO != 0 && WHO != CURCOL) {
            if (ANSI == 1) SEND_SEQUENCE(WHO == TYPIST_SYSOP ? SYSOP_COLOUR : CALLER_COLOUR);
            CURCOL = WHO;
        }
        if (TEXT[I] == ' ') EDIT_MOVE("[s", "");
        SENDCHAR(static_cast<int8_t>(TEXT[I]));
    }
}

} // namespace

void FOSINIT() {
    if (PORT == -1) return;
    if (platform::FOSSIL(platform::FOSSIL_INIT, PORT) != platform::FOSSIL_SIGNATURE) {
        platform::FAULT_NOTICE("\nThis program requires a FOSSIL to operate remotely...\n\n");
        platform::EXIT(1);
    }
}

void FOSUNINIT() {
    if (PORT == -1) return;
    platform::FOSSIL(platform::FOSSIL_DEINIT, PORT);
}

void CARRIER() {
    if (PORT == -1) return;
    if ((platform::FOSSIL(platform::FOSSIL_STATUS, PORT) & platform::FOSSIL_ST_CARRIER) != 0)
        return;
    platform::PUTS("\nCARRIER LOST....\n");
    platform::EXIT(0);
}

void SENDCHAR(int8_t CH) {
    if (PORT != -1) platform::FOSSIL(platform::FOSSIL_SEND, PORT, static_cast<uint8_t>(CH));
    platform::PUTCH(static_cast<uint8_t>(CH));
    CARRIER();
}

void SENDSTR(char* STR) {
    SEND_TO_LINE(STR);
    CARRIER();
    platform::PUTS(STR);
}

void SENDSTR(const char* STR) {
    // Our constant texts are short; a longer one goes through in pieces.
    char COPY[1024];
    size_t LEFT = strlen(STR);
    do {
        size_t PIECE = LEFT < sizeof COPY - 1 ? LEFT : sizeof COPY - 1;
        memcpy(COPY, STR, PIECE);
        COPY[PIECE] = 0;
        SENDSTR(COPY);
        STR += PIECE;
        LEFT -= PIECE;
    } while (LEFT > 0);
}

void SENDSTRONLY(char* STR) {
    SEND_TO_LINE(STR);
    CARRIER();
}

uint8_t GETSCR(int16_t XPOS, int16_t YPOS) {
    return platform::SCREEN_CHAR(XPOS, YPOS);
}

int8_t MYGETC() {
    if (PORT == -1) {
        if (platform::KBHIT() == 0) return 0;
        LASTINPUT_MS = platform::TICKS_MS();
        int8_t KEY = static_cast<int8_t>(platform::GETCH());
        if (KEY == 0) { // an extended key (function, cursor): its scan code is dropped
            platform::GETCH();
            return 0;
        }
        if (KEY == KEY_ESC) {
            // Only the sysop shells out: never from a keyboard that has ended.
            if (platform::SHELL_ALLOWED()) SHELL_TO_DOS();
            return 0;
        }
        return KEY;
    }

    uint16_t STATUS = platform::FOSSIL(platform::FOSSIL_STATUS, PORT);
    if (platform::KBHIT() != 0) {
        LASTINPUT_MS = platform::TICKS_MS();
        int8_t OUT = static_cast<int8_t>(platform::GETCH());
        if (OUT == 0) { // an extended key (function, cursor): its scan code is dropped
            platform::GETCH();
            return 0;
        }
        if (CHCOLOR == 1 && OUT == KEY_ESC) {
            if (platform::SHELL_ALLOWED()) SHELL_TO_DOS();
            OUT = 0;
        }
        // The sysop's control bytes that would drive both terminals count as blanks, as
        // the caller's do (ESC shells in the chat instead).
        if (OUT == KEY_ESC || OUT == KEY_SHIFT_OUT) OUT = ' ';
        if (CHCOLOR == 1 && (CURCOL == TYPIST_CALLER || CURCOL == 0)) {
            if (ANSI == 1) SEND_SEQUENCE(SYSOP_COLOUR);
            CURCOL = TYPIST_SYSOP;
        }
        return OUT;
    }
    {
        int8_t OUT = CALLER_BYTE(STATUS);
        if (OUT != 0) {
            // A caller's ESC would reach the sysop's terminal raw, where escape sequences
            // drive it, and a shift-out (0Eh) would switch it to its line-drawing set:
            // both count as a blank. DEL is the Backspace of most clients.
            if (OUT == KEY_ESC || OUT == KEY_SHIFT_OUT) OUT = ' ';
            if (OUT == KEY_DEL) OUT = KEY_BS;
            if (CHCOLOR == 1 && (CURCOL == TYPIST_SYSOP || CURCOL == 0)) {
                if (ANSI == 1) SEND_SEQUENCE(CALLER_COLOUR);
                CURCOL = TYPIST_CALLER;
            }
            return OUT;
        }
    }
    return 0;
}

void MYSCANF(char* STRTOASK, int16_t MAXLEN) {
    int16_t ASKLEN = 0;
    int16_t SPACEPOS = 0;
    int8_t TYPIST[SCREEN_COLS] = {}; // by position modulo SCREEN_COLS
    TIMEDOUT = 0;
    SHELLX = 0;
    LASTINPUT_MS = platform::TICKS_MS();
    EDIT_MOVE("[s", "");
    for (;;) {
        int8_t CH = MYGETC();
        CARRIER();
        if (SHELLX != 0) SHOW_AGAIN(STRTOASK, ASKLEN, TYPIST);
        if (CH == 0) {
            if (IDLE > 0 && platform::TICKS_MS() - LASTINPUT_MS >= IDLE * int64_t{1000}) {
                TIMEDOUT = 1;
                return;
            }
            continue;
        }
        if (CH == KEY_BS) {
            if (ASKLEN == 0) continue;
            EDIT_MOVE("[1D", "\b");
            SENDCHAR(' ');
            EDIT_MOVE("[1D", "\b");
            ASKLEN--;
            STRTOASK[ASKLEN] = 0;
            continue;
        }
        if (CH == KEY_CR) return;
        if (MAXLEN != 0 && ASKLEN >= MAXLEN) continue;
        if (MAXLEN == 0 && ASKLEN >= CHAT_LIMIT) return;
        STRTOASK[ASKLEN] = static_cast<char>(CH);
        TYPIST[ASKLEN % SCREEN_COLS] = static_cast<int8_t>(TYPING_COLOURS() ? CURCOL : 0);
        ASKLEN++;
        if (CH == ' ') {
            EDIT_MOVE("[s", "");
            SPACEPOS = 0;
        } else {
            SPACEPOS++;
        }
        const int16_t X = platform::WHEREX();
        if (X >= SCREEN_COLS) {
            if (CH == ' ') { // the blank at the edge is the line's end: the next starts clean
                SENDSTR("\n");
                continue;
            }
            // Backspaces may have taken the word back past the start of the text.
            int16_t FROM = ASKLEN - SPACEPOS;
            if (FROM < 0) FROM = 0;
            const int16_t SHOWN = static_cast<int16_t>(ASKLEN - 1 - FROM); // before CH
            if (SHOWN < X - 1 && SHOWN < SCREEN_COLS) {
                // The word starts on this line after something else: it moves down whole.
                // Without ANSI the caller's cursor goes back over it and blanks it out.
                char PLAIN[2 * SCREEN_COLS + 1];
                int16_t N = 0;
                for (int16_t I = 0; I < SHOWN; I++) PLAIN[N++] = '\b';
                for (int16_t I = 0; I < SHOWN; I++) PLAIN[N++] = ' ';
                PLAIN[N] = 0;
                EDIT_MOVE("[u", PLAIN);
                EDIT_MOVE("[K", "");
                SENDSTR("\n");
                for (int16_t I = FROM; I <= ASKLEN - 2; I++) {
                    SENDCHAR(static_cast<int8_t>(STRTOASK[I]));
                }
            } else {
                SENDSTR("\n"); // a word as long as the line is broken at the edge
            }
        }
        SENDCHAR(CH);
    }
}

void CONSOLE_RESET() {
    PORT = 0;
    ANSI = 0;
    CHCOLOR = 0;
    CURCOL = 0;
    TEXTCOLOR = nullptr;
    IDLE = 0;
    TIMEDOUT = 0;
    ESCSTATE = ESC_NONE;
    ESCLEN = 0;
    HELD = 0;
    LASTINPUT_MS = 0;
    SHELLX = 0;
}

} // namespace console
