// The model of the local 80-by-25 text screen, kept up to date from every byte written to
// standard output: characters, cursor, wrap and scroll, and the ANSI sequences the door
// sends. The cursor column and the characters shown are answered from here.
#include <cstring>
#include <mutex>

#include "platform/terminal/private/screen.h"

namespace platform {
namespace {

constexpr int COLS = 80;
constexpr int ROWS = 25;
constexpr int MAX_PARAMS = 8;

enum class PARSE { TEXT, ESC, CSI };

struct MODEL {
    uint8_t CELLS[ROWS][COLS];
    int X = 0, Y = 0; // from 0
    int SAVED_X = 0, SAVED_Y = 0;
    PARSE STATE = PARSE::TEXT;
    int PARAMS[MAX_PARAMS];
    int NPARAMS = 0;
    bool PRIVATE = false;    // a CSI with '?' or another marker: not one of ours
    bool ATTRIBUTES = false; // a colour or another attribute is set (SGR since the last 0)
};

MODEL M;
std::mutex MODEL_LOCK;

void CLEAR_ALL() {
    memset(M.CELLS, ' ', sizeof M.CELLS);
}

void SCROLL_UP() {
    memmove(M.CELLS[0], M.CELLS[1], sizeof(M.CELLS[0]) * (ROWS - 1));
    memset(M.CELLS[ROWS - 1], ' ', COLS);
}

void LINE_FEED() {
    // Standard output is a text stream: "\n" is a new line, back at column 1.
    M.X = 0;
    if (M.Y == ROWS - 1) {
        SCROLL_UP();
    } else {
        M.Y++;
    }
}

void PRINTABLE(uint8_t CH) {
    M.CELLS[M.Y][M.X] = CH;
    if (++M.X == COLS) LINE_FEED(); // the text screen wraps at once after column 80
}

int PARAM(int I, int DEFAULT) {
    if (I >= M.NPARAMS || M.PARAMS[I] == 0) return DEFAULT;
    return M.PARAMS[I];
}

int CLAMP(int V, int LO, int HI) {
    return V < LO ? LO : V > HI ? HI : V;
}

void CSI_FINAL(uint8_t F) {
    if (M.PRIVATE) return;
    switch (F) {
    case 'A':
        M.Y = CLAMP(M.Y - PARAM(0, 1), 0, ROWS - 1);
        break;
    case 'B':
        M.Y = CLAMP(M.Y + PARAM(0, 1), 0, ROWS - 1);
        break;
    case 'C':
        M.X = CLAMP(M.X + PARAM(0, 1), 0, COLS - 1);
        break;
    case 'D':
        M.X = CLAMP(M.X - PARAM(0, 1), 0, COLS - 1);
        break;
    case 'H':
    case 'f':
        M.Y = CLAMP(PARAM(0, 1) - 1, 0, ROWS - 1);
        M.X = CLAMP(PARAM(1, 1) - 1, 0, COLS - 1);
        break;
    case 's':
        M.SAVED_X = M.X;
        M.SAVED_Y = M.Y;
        break;
    case 'u':
        M.X = M.SAVED_X;
        M.Y = M.SAVED_Y;
        break;
    case 'K': {
        int MODE = M.NPARAMS > 0 ? M.PARAMS[0] : 0;
        int FROM = MODE == 0 ? M.X : 0;
        int TO = MODE == 1 ? M.X + 1 : COLS;
        memset(&M.CELLS[M.Y][FROM], ' ', static_cast<size_t>(TO - FROM));
        break;
    }
    case 'J': {
        int MODE = M.NPARAMS > 0 ? M.PARAMS[0] : 0;
        if (MODE == 2) {
            // As the DOS console driver does: clear and home.
            CLEAR_ALL();
            M.X = M.Y = 0;
        } else if (MODE == 0) {
            memset(&M.CELLS[M.Y][M.X], ' ', static_cast<size_t>(COLS - M.X));
            for (int R = M.Y + 1; R < ROWS; R++) memset(M.CELLS[R], ' ', COLS);
        } else if (MODE == 1) {
            for (int R = 0; R < M.Y; R++) memset(M.CELLS[R], ' ', COLS);
            memset(M.CELLS[M.Y], ' ', static_cast<size_t>(M.X + 1));
        }
        break;
    }
    case 'm':
        // Each parameter in turn: 0 (or none) back to plain, any other sets an attribute.
        if (M.NPARAMS == 0) M.ATTRIBUTES = false;
        for (int I = 0; I < M.NPARAMS; I++) M.ATTRIBUTES = M.PARAMS[I] != 0;
        break;
    default:
        break; // everything else leaves the text alone
    }
}

void FEED_ONE(uint8_t CH) {
    switch (M.STATE) {
    case PARSE::TEXT:
        switch (CH) {
        case 0x1B:
            M.STATE = PARSE::ESC;
            break;
        case '\r':
            M.X = 0;
            break;
        case '\n':
            LINE_FEED();
            break;
        case '\b':
            if (M.X > 0) M.X--;
            break;
        case '\t': {
            int NEXT = (M.X / 8 + 1) * 8;
            M.X = NEXT < COLS ? NEXT : COLS - 1;
            break;
        }
        default:
            if (CH >= 0x20 && CH != 0x7F) PRINTABLE(CH);
            break; // other control bytes show nothing
        }
        break;
    case PARSE::ESC:
        if (CH == '[') {
            M.STATE = PARSE::CSI;
            M.NPARAMS = 0;
            M.PRIVATE = false;
            for (int& P : M.PARAMS) P = 0;
            break;
        }
        if (CH == '7') {
            M.SAVED_X = M.X;
            M.SAVED_Y = M.Y;
        } else if (CH == '8') {
            M.X = M.SAVED_X;
            M.Y = M.SAVED_Y;
        }
        M.STATE = PARSE::TEXT; // any other two-byte escape shows nothing
        break;
    case PARSE::CSI:
        if (CH >= '0' && CH <= '9') {
            if (M.NPARAMS == 0) M.NPARAMS = 1;
            int& P = M.PARAMS[M.NPARAMS - 1];
            if (P < 10000) P = P * 10 + (CH - '0');
        } else if (CH == ';') {
            if (M.NPARAMS == 0) M.NPARAMS = 1;
            if (M.NPARAMS < MAX_PARAMS) M.NPARAMS++;
        } else if (CH >= 0x3C && CH <= 0x3F) {
            M.PRIVATE = true;
        } else if (CH >= 0x20 && CH <= 0x2F) {
            M.PRIVATE = true; // intermediate bytes: not a sequence the door sends
        } else if (CH >= 0x40 && CH <= 0x7E) {
            CSI_FINAL(CH);
            M.STATE = PARSE::TEXT;
        } else {
            // A control byte inside a sequence ends it; the byte counts as text.
            M.STATE = PARSE::TEXT;
            FEED_ONE(CH);
        }
        break;
    }
}

struct INIT {
    INIT() { CLEAR_ALL(); }
} INIT_ONCE;

} // namespace

void SCREEN_FEED(const uint8_t* BYTES, size_t LEN) {
    std::lock_guard<std::mutex> G(MODEL_LOCK);
    for (size_t I = 0; I < LEN; I++) FEED_ONE(BYTES[I]);
}

size_t SCREEN_PLAIN_LINE(uint8_t OUT[8]) {
    std::lock_guard<std::mutex> G(MODEL_LOCK);
    size_t N = 0;
    if (M.STATE != PARSE::TEXT) OUT[N++] = 0x18; // CAN: a sequence cut short ends here
    if (M.ATTRIBUTES) {
        memcpy(OUT + N, "\x1b[0m", 4);
        N += 4;
    }
    if (M.X != 0) OUT[N++] = '\n';
    for (size_t I = 0; I < N; I++) FEED_ONE(OUT[I]);
    return N;
}

void SCREEN_RESET() {
    std::lock_guard<std::mutex> G(MODEL_LOCK);
    M = MODEL{};
    CLEAR_ALL();
}

int16_t SCREEN_X() {
    return static_cast<int16_t>(M.X + 1);
}
int16_t SCREEN_Y() {
    return static_cast<int16_t>(M.Y + 1);
}

uint8_t SCREEN_AT(int16_t X, int16_t Y) {
    if (X < 1 || X > COLS || Y < 1 || Y > ROWS) return ' ';
    return M.CELLS[Y - 1][X - 1];
}

} // namespace platform
