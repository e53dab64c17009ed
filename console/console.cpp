// The remote console: the caller's line through the FOSSIL calls (open, close, carrier
// watch, sending with the local copy) and the line editor that reads the caller's line
// and the local keyboard at once, with the chat's typing colours and the sysop's shell.
#include "console/console.h"

#include <cstring>

#include "platform/line/fossil.h"
#include "platform/terminal/console.h"

namespace console {

int16_t PORT = 0;
int16_t ANSI = 0;
int16_t CHCOLOR = 0;
int16_t CURCOL = 0;

namespace {

constexpr uint8_t FN_SEND = 0x01;
constexpr uint8_t FN_RECEIVE = 0x02;
constexpr uint8_t FN_STATUS = 0x03;
constexpr uint8_t FN_INIT = 0x04;
constexpr uint8_t FN_DEINIT = 0x05;
constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;
constexpr uint16_t STATUS_CARRIER = 0x0080;
constexpr uint16_t STATUS_DATA = 0x0100;

constexpr int8_t KEY_BS = 8;
constexpr int8_t KEY_CR = 13;
constexpr int8_t KEY_ESC = 27;
constexpr int8_t KEY_SHIFT_OUT = 14;
constexpr int16_t CHAT_LIMIT = 5000;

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
        platform::FOSSIL(FN_SEND, PORT, static_cast<uint8_t>(*P));
        if (*P == '\n') platform::FOSSIL(FN_SEND, PORT, '\r');
    }
}

// The sysop leaves for the command interpreter; the caller is told and waits.
void SHELL_TO_DOS() {
    CURCOL = 0;
    if (ANSI == 1) SEND_SEQUENCE("[37m");
    SENDSTR("\n");
    SENDSTR("The SysOp has shelled to DOS, please wait...\n");
    platform::PUTS("\nType EXIT to return to BELLRING...\n\n");
    platform::SHELL();
    SENDSTR("\n");
    SENDSTR("The SysOp is back...\n");
    SENDSTR("\n");
}

} // namespace

void FOSINIT() {
    if (PORT == -1) return;
    if (platform::FOSSIL(FN_INIT, PORT) != FOSSIL_SIGNATURE) {
        platform::FAULT_NOTICE("\nThis program requires a FOSSIL to operate remotely...\n\n");
        platform::EXIT(1);
    }
}

void FOSUNINIT() {
    if (PORT == -1) return;
    platform::FOSSIL(FN_DEINIT, PORT);
}

void CARRIER() {
    if (PORT == -1) return;
    if ((platform::FOSSIL(FN_STATUS, PORT) & STATUS_CARRIER) != 0) return;
    platform::PUTS("\nCARRIER LOST....\n");
    platform::EXIT(0);
}

void SENDCHAR(int8_t CH) {
    if (PORT != -1) platform::FOSSIL(FN_SEND, PORT, static_cast<uint8_t>(CH));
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
        int8_t KEY = static_cast<int8_t>(platform::GETCH());
        if (KEY == KEY_ESC) {
            // Only the sysop shells out: never from a keyboard that has ended.
            if (platform::SHELL_ALLOWED()) SHELL_TO_DOS();
            return 0;
        }
        return KEY;
    }

    uint16_t STATUS = platform::FOSSIL(FN_STATUS, PORT);
    if (platform::KBHIT() != 0) {
        int8_t OUT = static_cast<int8_t>(platform::GETCH());
        if (CHCOLOR == 1 && OUT == KEY_ESC) {
            if (platform::SHELL_ALLOWED()) SHELL_TO_DOS();
            OUT = 0;
        }
        if (CHCOLOR == 1 && (CURCOL == 2 || CURCOL == 0)) {
            if (ANSI == 1) SEND_SEQUENCE("[0;1;34m");
            CURCOL = 1;
        }
        return OUT;
    }
    if ((STATUS & STATUS_DATA) != 0) {
        int8_t OUT = static_cast<int8_t>(platform::FOSSIL(FN_RECEIVE, PORT) & 0x7F);
        if (OUT != 0) {
            // A caller's ESC would reach the sysop's terminal raw, where escape sequences
            // drive it, and a shift-out (0Eh) would switch it to its line-drawing set:
            // both count as a blank.
            if (OUT == KEY_ESC || OUT == KEY_SHIFT_OUT) OUT = ' ';
            if (CHCOLOR == 1 && (CURCOL == 1 || CURCOL == 0)) {
                if (ANSI == 1) SEND_SEQUENCE("[0;1;32m");
                CURCOL = 2;
            }
            return OUT;
        }
    }
    return 0;
}

void MYSCANF(char* STRTOASK, int16_t MAXLEN) {
    int16_t ASKLEN = 0;
    int16_t SPACEPOS = 0;
    SEND_SEQUENCE("[s");
    for (;;) {
        int8_t CH = MYGETC();
        CARRIER();
        if (CH == 0) continue;
        if (CH == KEY_BS) {
            if (ASKLEN == 0) continue;
            SEND_SEQUENCE("[1D");
            SENDCHAR(' ');
            SEND_SEQUENCE("[1D");
            ASKLEN--;
            STRTOASK[ASKLEN] = 0;
            continue;
        }
        if (CH == KEY_CR) return;
        if (MAXLEN != 0 && ASKLEN >= MAXLEN) continue;
        if (MAXLEN == 0 && ASKLEN >= CHAT_LIMIT) return;
        STRTOASK[ASKLEN] = static_cast<char>(CH);
        ASKLEN++;
        if (CH == ' ') {
            SEND_SEQUENCE("[s");
            SPACEPOS = 0;
        } else {
            SPACEPOS++;
        }
        if (platform::WHEREX() >= 80) {
            SEND_SEQUENCE("[u");
            SEND_SEQUENCE("[K");
            SENDSTR("\n");
            // Backspaces may have taken the word back past the start of the text.
            int16_t FROM = ASKLEN - SPACEPOS;
            if (FROM < 0) FROM = 0;
            for (int16_t I = FROM; I <= ASKLEN - 2; I++) SENDCHAR(static_cast<int8_t>(STRTOASK[I]));
        }
        SENDCHAR(CH);
    }
}

void CONSOLE_RESET() {
    PORT = 0;
    ANSI = 0;
    CHCOLOR = 0;
    CURCOL = 0;
}

} // namespace console
