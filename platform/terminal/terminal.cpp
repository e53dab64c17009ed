// The local console on Linux: the keyboard (raw terminal or piped bytes, escape sequences
// as PC scan codes, the idle wait over every registered source), local output with its
// screen model, and the command interpreter (the injected keys' own through its hook).
#include "platform/terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diag/diag.h"
#include "platform/process/process.h"
#include "platform/terminal/private/screen.h"
#include "platform/terminal/private/screen_charset.h"

namespace platform {
namespace {

constexpr int64_t IDLE_WAIT_NS = 5'000'000;   // one key test's wait when nothing is waiting
constexpr int64_t PAST_SECOND_NS = 1'000'000; // a patient wait ends this long after the second
constexpr int64_t LONE_ESC_NS = 30'000'000;   // an ESC with nothing after it for this long is ESC
constexpr int16_t BREAK_KEY = -1;             // in the key queue: a 03h or 1Ch byte
constexpr uint8_t CTRL_C = 0x03;              // the break keys, read as bytes in raw mode:
constexpr uint8_t CTRL_BACKSLASH = 0x1C;      // Ctrl-C, and Ctrl-\ for Ctrl-Break
constexpr size_t MAX_SEQUENCE = 32;           // longer escape sequences are line noise, dropped
constexpr int64_t QUIET_FRESH_NS = 1'000'000; // a wait's "nothing to read" holds this long
constexpr int END_WRITE_MS = 100;             // the end's reset waits no longer for the screen
constexpr int SHELL_GRACE_MS = 500;           // SIGHUP to the shell, then SIGKILL after this

// Every local output byte is also handed to the tap (a console's copy of the screen).
OUTPUT_TAP TAP = nullptr;
// The shell for an injected key, run at the keyboard that sent it.
INJECTED_SHELL OTHER_SHELL = nullptr;

// The keyboard's terminal settings to put back (read by the exit path on any thread).
std::mutex TERM_LOCK;
bool RAW_ON = false;
bool STOPPED_RAW = false; // raw when a SIGTSTP stopped the program: raw again on continue
int RAW_FD = -1;
termios COOKED;
termios RAW_MODE;

void TERMINAL_RESTORE() {
    std::lock_guard<std::mutex> G(TERM_LOCK);
    if (RAW_ON) tcsetattr(RAW_FD, TCSANOW, &COOKED);
    RAW_ON = false;
    STOPPED_RAW = false;
}

// The local screen's descriptor for writing: our own open file description of the
// terminal (or pipe), non-blocking, so that a screen that stops reading holds the program
// no longer than the transmit timeout, without changing the mode of the descriptor the
// BBS shares. -1 until the first write; the standard output itself when it cannot be had.
std::atomic<int> WRITE_FD{-1};
bool WRITE_OWN = false;        // WRITE_FD is ours to close
int SCREEN_TIMEOUT_MS = 60000; // the transmit time-out, read at set-up
bool STALLED = false;          // the last write timed out: the next ones do not wait again

// Writes what a screen that still reads takes within WAIT_MS; false when it timed out.
bool WRITE_BOUNDED(int FD, const uint8_t* BYTES, size_t LEN, int WAIT_MS);

// The screen back to plain attributes on a fresh line (every way out, before the shell,
// and before a stop).
void PLAIN_LINE(int WAIT_MS) {
    uint8_t BYTES[8];
    size_t N = SCREEN_PLAIN_LINE(BYTES);
    int FD = WRITE_FD.load();
    if (N > 0 && FD >= 0) WRITE_BOUNDED(FD, BYTES, N, WAIT_MS);
}

// A last hook: the attributes and the terminal's mode back as they were.
void TERMINAL_END() {
    PLAIN_LINE(END_WRITE_MS);
    TERMINAL_RESTORE();
}

void TERMINAL_STOP() {
    PLAIN_LINE(END_WRITE_MS);
    std::lock_guard<std::mutex> G(TERM_LOCK);
    if (!RAW_ON) return;
    tcsetattr(RAW_FD, TCSANOW, &COOKED);
    RAW_ON = false;
    STOPPED_RAW = true;
}

void TERMINAL_CONTINUE() {
    std::lock_guard<std::mutex> G(TERM_LOCK);
    if (!STOPPED_RAW) return;
    // Continued in the background, this stops again (SIGTTOU) until brought to the front.
    tcsetattr(RAW_FD, TCSANOW, &RAW_MODE);
    RAW_ON = true;
    STOPPED_RAW = false;
}

// The command interpreter's process group while it runs, 0 otherwise; and the terminal
// (-1 none) whose foreground it was given.
std::atomic<pid_t> SHELL_GROUP{0};
std::atomic<int> SHELL_TERMINAL{-1};

// Gives the terminal's foreground to GROUP. From a background group that would stop the
// caller with SIGTTOU, which is ignored meanwhile.
void TERMINAL_GIVE(int FD, pid_t GROUP) {
    void (*OLD)(int) = signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(FD, GROUP);
    signal(SIGTTOU, OLD);
}

void TERMINAL_TO_FRONT(int FD) {
    TERMINAL_GIVE(FD, getpgrp());
}

// An exit hook: a shell still running when the program ends is ended with it.
void SHELL_END() {
    pid_t G = SHELL_GROUP.load();
    if (G <= 0) return;
    kill(-G, SIGHUP);
    kill(-G, SIGCONT);
    for (int WAITED = 0; WAITED < SHELL_GRACE_MS; WAITED += 10) {
        if (kill(-G, 0) != 0 && errno == ESRCH) break;
        usleep(10000);
    }
    if (kill(-G, 0) == 0) kill(-G, SIGKILL);
    int FD = SHELL_TERMINAL.load();
    if (FD >= 0) TERMINAL_TO_FRONT(FD); // the BBS's group gets its terminal back
}

// ---- the keyboard ----

// Bytes to be decoded as keys: the keyboard's, and those injected from another keyboard
// (a console), each with its own escape-sequence state so that the two never interleave.
struct KEY_SOURCE {
    uint8_t RAW[256]; // bytes read and not yet decoded
    size_t RAW_LEN = 0;
    int64_t LAST_BYTE_NS = 0;
    bool INJECTED = false;
};

struct KEYBOARD {
    int IN_FD = 0;
    int OUT_FD = 1;
    bool SET_UP = false; // raw mode decided for IN_FD
    bool TTY = false;
    KEY_SOURCE LOCAL;
    KEY_SOURCE OTHER{{}, 0, 0, true};
    bool AT_END = false; // the input has ended: no further keys
    std::deque<int16_t> KEYS;
    std::deque<bool> KEYS_INJECTED; // beside KEYS: the key came from the injected source
    bool LAST_INJECTED = false;     // the key GETCH gave last
    uint64_t EVENTS_AT_LAST_TEST = 0;
    int16_t ERASE = -1; // the terminal's erase key (DEL on most), read as the PC's backspace
    // When a wait last found nothing to read (the keyboard included): a read of the
    // keyboard at once after it has nothing to find, and is skipped.
    int64_t QUIET_AT_NS = -1;
};

KEYBOARD K;
int INJECT_SOURCES = 0; // another keyboard may inject keys (GETCH then waits for them)
bool PATIENT = false;   // KEY_WAIT_PATIENT

void MAKE_RAW() {
    termios T;
    if (tcgetattr(K.IN_FD, &T) != 0) return;
    {
        std::lock_guard<std::mutex> G(TERM_LOCK);
        COOKED = T;
        RAW_FD = K.IN_FD;
    }
    ON_STOP(TERMINAL_STOP);
    ON_CONTINUE(TERMINAL_CONTINUE);
    // The Backspace key of a terminal sends its erase character (mostly DEL, 7Fh); on the
    // PC keyboard it is 08h, the code the line editor erases with.
    if (T.c_cc[VERASE] != _POSIX_VDISABLE) K.ERASE = T.c_cc[VERASE];
    // No echo, a byte at a time, Enter as CR; output processing stays. The terminal sends
    // no signals: Ctrl-C and Ctrl-\ would reach the whole foreground process group (the
    // BBS that started the door too); they are read as bytes and taken as the break here.
    T.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN | ISIG);
    T.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    // Ctrl-Z is a key, as on the PC: a suspended door would leave the terminal raw.
    T.c_cc[VSUSP] = _POSIX_VDISABLE;
    std::lock_guard<std::mutex> G(TERM_LOCK);
    RAW_MODE = T;
    RAW_ON = true;
    tcsetattr(K.IN_FD, TCSANOW, &T);
}

// Our own non-blocking description of the screen, where the kind allows one.
void OPEN_WRITER() {
    if (WRITE_FD.load() >= 0) return;
    int FD = K.OUT_FD;
    WRITE_OWN = false;
    struct stat ST;
    if (fstat(K.OUT_FD, &ST) == 0 && (S_ISCHR(ST.st_mode) || S_ISFIFO(ST.st_mode))) {
        char PATH[48];
        snprintf(PATH, sizeof PATH, "/proc/self/fd/%d", K.OUT_FD);
        int OWN = open(PATH, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (OWN >= 0) {
            FD = OWN;
            WRITE_OWN = true;
        }
    }
    WRITE_FD.store(FD);
}

void CLOSE_WRITER() {
    int FD = WRITE_FD.exchange(-1);
    if (WRITE_OWN && FD >= 0) close(FD);
    WRITE_OWN = false;
    STALLED = false;
}

int KEYBOARD_FD();
bool KEYBOARD_PUMP();

void SETUP() {
    PLATFORM_INIT();
    if (K.SET_UP) return;
    K.SET_UP = true;
    static const BREAK_KEYS KEYBOARD_BREAK = {KEYBOARD_FD, KEYBOARD_PUMP};
    BREAK_KEYS_SET(&KEYBOARD_BREAK);
    K.ERASE = -1;
    K.TTY = isatty(K.IN_FD) == 1;
    SCREEN_TIMEOUT_MS = static_cast<int>(TX_TIMEOUT_MS());
    SCREEN_CHARSET_SETUP(K.IN_FD, K.OUT_FD);
    ON_EXIT(SHELL_END);
    ON_EXIT_LAST(TERMINAL_END);
    if (K.TTY) MAKE_RAW();
}

void READ_KEYBOARD() {
    if (K.IN_FD < 0) return; // no local keyboard
    if (K.QUIET_AT_NS >= 0) {
        bool JUST_NOW = NOW_NS() - K.QUIET_AT_NS < QUIET_FRESH_NS;
        K.QUIET_AT_NS = -1;
        if (JUST_NOW) return;
    }
    KEY_SOURCE& L = K.LOCAL;
    while (!K.AT_END && L.RAW_LEN < sizeof L.RAW) {
        pollfd P{K.IN_FD, POLLIN, 0};
        if (poll(&P, 1, 0) <= 0) return;
        if (P.revents & POLLNVAL) {
            K.AT_END = true;
            return;
        }
        // The terminal's characters become the door's, one byte each; a held sequence that
        // the next byte breaks gives one key more than is read.
        uint8_t GOT[sizeof L.RAW];
        const size_t ROOM = sizeof L.RAW - L.RAW_LEN;
        const size_t ASK = SCREEN_CHARSET_HOLDING() ? ROOM - 1 : ROOM;
        if (ASK == 0) return;
        ssize_t N = read(K.IN_FD, GOT, ASK);
        if (N < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (N <= 0) {
            K.AT_END = true; // end of a pipe or file, or a terminal that is gone
            return;
        }
        L.RAW_LEN += SCREEN_CHARSET_KEYS(GOT, static_cast<size_t>(N), L.RAW + L.RAW_LEN, ROOM);
        L.LAST_BYTE_NS = NOW_NS();
    }
}

enum class SEQ { COMPLETE, INCOMPLETE, NONE };

// The scan code of "ESC [ n ~", 0 for a key the PC keyboard does not have.
int16_t TILDE_KEY(int N) {
    switch (N) {
    case 1:
    case 7:
        return 0x47; // Home
    case 2:
        return 0x52; // Ins
    case 3:
        return 0x53; // Del
    case 4:
    case 8:
        return 0x4F; // End
    case 5:
        return 0x49; // PgUp
    case 6:
        return 0x51; // PgDn
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return static_cast<int16_t>(0x3B + N - 11); // F1-F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return static_cast<int16_t>(0x40 + N - 17); // F6-F10
    case 23:
        return 0x85; // F11
    case 24:
        return 0x86; // F12
    default:
        return 0;
    }
}

// The scan code of a final letter of CSI or SS3 without parameters, 0 when none.
int16_t LETTER_KEY(uint8_t F) {
    switch (F) {
    case 'A':
        return 0x48;
    case 'B':
        return 0x50;
    case 'C':
        return 0x4D;
    case 'D':
        return 0x4B;
    case 'H':
        return 0x47;
    case 'F':
        return 0x4F;
    case 'P':
        return 0x3B;
    case 'Q':
        return 0x3C;
    case 'R':
        return 0x3D;
    case 'S':
        return 0x3E;
    default:
        return 0;
    }
}

// Looks at an escape sequence at P (P[0] is ESC): its length and scan code (0: a key
// without one, dropped).
SEQ PARSE_SEQUENCE(const uint8_t* P, size_t N, size_t* LEN, int16_t* SCAN) {
    *SCAN = 0;
    if (N < 2) return SEQ::INCOMPLETE;
    if (P[1] == 'O') {
        if (N < 3) return SEQ::INCOMPLETE;
        if (P[2] < 0x40 || P[2] > 0x7E) return SEQ::NONE;
        *LEN = 3;
        *SCAN = LETTER_KEY(P[2]);
        return SEQ::COMPLETE;
    }
    if (P[1] != '[') return SEQ::NONE;
    if (N < 3) return SEQ::INCOMPLETE;
    if (P[2] == '[') { // the Linux console's F1-F5: ESC [ [ A to E
        if (N < 4) return SEQ::INCOMPLETE;
        if (P[3] < 0x40 || P[3] > 0x7E) return SEQ::NONE;
        *LEN = 4;
        if (P[3] >= 'A' && P[3] <= 'E') *SCAN = static_cast<int16_t>(0x3B + P[3] - 'A');
        return SEQ::COMPLETE;
    }
    size_t I = 2;
    while (I < N && P[I] >= 0x20 && P[I] <= 0x3F) I++; // parameters and intermediates
    if (I == N) {
        if (I >= MAX_SEQUENCE) { // never ends: dropped
            *LEN = I;
            return SEQ::COMPLETE;
        }
        return SEQ::INCOMPLETE;
    }
    uint8_t F = P[I];
    if (F < 0x40 || F > 0x7E) return SEQ::NONE;
    *LEN = I + 1;
    // Only plain keys: a modifier or a private marker makes another key.
    int NUM = 0;
    bool DIGITS_ONLY = true;
    for (size_t J = 2; J < I; J++) {
        if (P[J] < '0' || P[J] > '9') {
            DIGITS_ONLY = false;
            break;
        }
        if (NUM < 1000) NUM = NUM * 10 + (P[J] - '0');
    }
    if (!DIGITS_ONLY) return SEQ::COMPLETE;
    if (F == '~') {
        *SCAN = TILDE_KEY(NUM);
    } else if (I == 2 || NUM == 1) {
        *SCAN = LETTER_KEY(F);
    }
    return SEQ::COMPLETE;
}

void PUSH_KEY(int16_t KEY, const KEY_SOURCE& S) {
    K.KEYS.push_back(KEY);
    K.KEYS_INJECTED.push_back(S.INJECTED);
}

void DECODE(KEY_SOURCE& S) {
    size_t I = 0;
    int64_t NOW = NOW_NS();
    // Injected bytes come whole from their own keyboard, which has already read its erase
    // key as 08h; the local keyboard's end is only its own.
    const bool AT_END = S.INJECTED ? false : K.AT_END;
    while (I < S.RAW_LEN) {
        uint8_t B = S.RAW[I];
        if (B == CTRL_C || B == CTRL_BACKSLASH) {
            PUSH_KEY(BREAK_KEY, S);
            I++;
            continue;
        }
        if (B != 0x1B) {
            PUSH_KEY(!S.INJECTED && B == K.ERASE && B != 0x08 ? 0x08 : B, S);
            I++;
            continue;
        }
        size_t LEN = 0;
        int16_t SCAN = 0;
        SEQ R = PARSE_SEQUENCE(S.RAW + I, S.RAW_LEN - I, &LEN, &SCAN);
        if (R == SEQ::INCOMPLETE && !AT_END && NOW - S.LAST_BYTE_NS < LONE_ESC_NS) break;
        if (R == SEQ::COMPLETE) {
            if (SCAN != 0) {
                PUSH_KEY(0, S);
                PUSH_KEY(SCAN, S);
            }
            I += LEN;
            continue;
        }
        PUSH_KEY(0x1B, S); // an ESC on its own; what follows is keys of its own
        I++;
    }
    memmove(S.RAW, S.RAW + I, S.RAW_LEN - I);
    S.RAW_LEN -= I;
}

void DECODE() {
    DECODE(K.LOCAL);
    DECODE(K.OTHER);
}

bool KEY_READY() {
    if (!K.KEYS.empty()) return true;
    READ_KEYBOARD();
    DECODE();
    return !K.KEYS.empty();
}

// The break keys for a wait elsewhere (a send waiting for a stalled line): what the
// keyboard has is read in, and a break key among it is taken out of the keys.
int KEYBOARD_FD() {
    return K.AT_END || K.IN_FD < 0 ? -1 : K.IN_FD;
}

bool KEYBOARD_PUMP() {
    READ_KEYBOARD();
    DECODE();
    for (size_t I = 0; I < K.KEYS.size(); I++) {
        if (K.KEYS[I] != BREAK_KEY || K.KEYS_INJECTED[I]) continue;
        K.KEYS.erase(K.KEYS.begin() + static_cast<std::ptrdiff_t>(I));
        K.KEYS_INJECTED.erase(K.KEYS_INJECTED.begin() + static_cast<std::ptrdiff_t>(I));
        K.LAST_INJECTED = false;
        return true;
    }
    return false;
}

// How long an idle wait may sleep from NOW: a few milliseconds, or when patient until just
// after the time of day's next second; never past a source's due time, nor past the time
// that makes a lone ESC so far a key of its own.
int64_t WAIT_LIMIT_NS(int64_t NOW) {
    int64_t LIMIT = IDLE_WAIT_NS;
    if (PATIENT) {
        timespec WALL;
        clock_gettime(CLOCK_REALTIME, &WALL);
        LIMIT = 1'000'000'000 - WALL.tv_nsec + PAST_SECOND_NS;
    }
    int64_t DUE = WAIT_DUE_NS();
    if (DUE >= 0 && DUE - NOW < LIMIT) LIMIT = DUE - NOW;
    for (const KEY_SOURCE* S : {&K.LOCAL, &K.OTHER}) {
        if (S->RAW_LEN == 0) continue; // an escape sequence so far: wait no longer than its time
        int64_t LEFT = LONE_ESC_NS - (NOW - S->LAST_BYTE_NS) + 1'000'000;
        if (LEFT < LIMIT) LIMIT = LEFT;
    }
    return LIMIT < 0 ? 0 : LIMIT;
}

// Gives the time slice back: waits for the keyboard, the caller's lines, a break signal or
// a source's due time, a little (or, patient, as long as nothing can change).
void IDLE_WAIT() {
    WAIT_BEFORE();
    pollfd FDS[24];
    int N = 0;
    if (!K.AT_END && K.IN_FD >= 0) FDS[N++] = pollfd{K.IN_FD, POLLIN, 0};
    if (WAKE_FD() >= 0) FDS[N++] = pollfd{WAKE_FD(), POLLIN, 0};
    const int ROOM = static_cast<int>(sizeof FDS / sizeof FDS[0]) - N;
    const int LINES_POLLED = WAIT_POLL_FDS(FDS + N, ROOM);
    N += LINES_POLLED;
    const int64_t LIMIT = WAIT_LIMIT_NS(NOW_NS());
    const timespec TIMEOUT{static_cast<time_t>(LIMIT / 1'000'000'000),
                           static_cast<long>(LIMIT % 1'000'000'000)};
    K.QUIET_AT_NS = -1;
    if (ppoll(FDS, static_cast<nfds_t>(N), &TIMEOUT, nullptr) == 0 && LINES_POLLED < ROOM) {
        // Nothing came (the usual pass of a paging loop): no nudge to drain, no line to
        // read, and the keyboard has nothing either.
        if (!K.AT_END && K.IN_FD >= 0) K.QUIET_AT_NS = NOW_NS();
        return;
    }
    WAKE_DRAIN();
    WAIT_AFTER();
}

// A key is waiting (a 03h before it has been taken as a break).
bool KEY_WAITING() {
    while (KEY_READY()) {
        if (K.KEYS.front() != BREAK_KEY) return true;
        K.LAST_INJECTED = K.KEYS_INJECTED.front();
        K.KEYS.pop_front();
        K.KEYS_INJECTED.pop_front();
        BREAK_TAKE();
    }
    return false;
}

bool WRITE_BOUNDED(int FD, const uint8_t* BYTES, size_t LEN, int WAIT_MS) {
    const int64_t DEADLINE = NOW_NS() + static_cast<int64_t>(WAIT_MS) * 1000000;
    size_t DONE = 0;
    while (DONE < LEN) {
        ssize_t N = write(FD, BYTES + DONE, LEN - DONE);
        if (N > 0) {
            DONE += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t LEFT_MS = (DEADLINE - NOW_NS()) / 1000000;
            if (LEFT_MS <= 0) return false;
            pollfd P{FD, POLLOUT, 0};
            poll(&P, 1, static_cast<int>(LEFT_MS));
        } else {
            break; // the screen is gone; the model still follows what was meant
        }
    }
    return true;
}

void WRITE_OUT(const uint8_t* BYTES, size_t LEN) {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    if (PLATFORM_ENDING()) return;
    BREAK_NOTICE();
    if (K.OUT_FD >= 0) { // no local screen: only the model sees it
        OPEN_WRITER();
        // A screen that stopped reading costs the caller's side one timeout, not one per
        // write: what it does not take meanwhile is dropped (the model still follows it).
        // The screen's own character set; the model and the tap keep the door's bytes.
        std::string SHOWN;
        const bool CONVERTED = SCREEN_CHARSET_CONVERT(BYTES, LEN, &SHOWN);
        const uint8_t* OUT = CONVERTED ? reinterpret_cast<const uint8_t*>(SHOWN.data()) : BYTES;
        const size_t OUT_LEN = CONVERTED ? SHOWN.size() : LEN;
        STALLED = !WRITE_BOUNDED(WRITE_FD.load(), OUT, OUT_LEN, STALLED ? 0 : SCREEN_TIMEOUT_MS);
    }
    SCREEN_FEED(BYTES, LEN);
    if (TAP != nullptr) TAP(BYTES, LEN);
}

void CLEAR_KEYS() {
    K.LOCAL.RAW_LEN = 0;
    K.LOCAL.LAST_BYTE_NS = 0;
    K.OTHER.RAW_LEN = 0;
    K.OTHER.LAST_BYTE_NS = 0;
    K.KEYS.clear();
    K.KEYS_INJECTED.clear();
    K.LAST_INJECTED = false;
    K.AT_END = false;
    K.QUIET_AT_NS = -1;
}

} // namespace

void CTRLBRK(BREAK_HANDLER H) {
    SETUP();
    BREAK_HANDLER_SET(H);
}

int16_t KBHIT() {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    BREAK_NOTICE();
    if (KEY_WAITING()) return 1;
    // Nothing waits: wait a little, unless the lines moved since the last key test began
    // (a byte that came during that test's wait is then seen at once).
    uint64_t EVENTS = WAIT_EVENTS();
    bool MOVED = EVENTS != K.EVENTS_AT_LAST_TEST;
    K.EVENTS_AT_LAST_TEST = EVENTS;
    if (MOVED) return 0;
    IDLE_WAIT();
    BREAK_NOTICE();
    return KEY_WAITING() ? 1 : 0;
}

void KEY_WAIT_PATIENT(bool ON) {
    PATIENT = ON;
}

int16_t GETCH() {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    BREAK_NOTICE();
    for (;;) {
        if (KEY_WAITING()) {
            int16_t KEY = K.KEYS.front();
            K.LAST_INJECTED = K.KEYS_INJECTED.front();
            K.KEYS.pop_front();
            K.KEYS_INJECTED.pop_front();
            return KEY;
        }
        // No key will ever come (while no other keyboard injects any).
        if ((K.AT_END || K.IN_FD < 0) && K.LOCAL.RAW_LEN == 0 && INJECT_SOURCES == 0) return 0;
        IDLE_WAIT();
        BREAK_NOTICE();
    }
}

void PUTCH(uint8_t CH) {
    WRITE_OUT(&CH, 1);
}

void PUTS(const char* TEXT) {
    WRITE_OUT(reinterpret_cast<const uint8_t*>(TEXT), strlen(TEXT));
}

int16_t WHEREX() {
    return SCREEN_X();
}
int16_t WHEREY() {
    return SCREEN_Y();
}
uint8_t SCREEN_CHAR(int16_t X, int16_t Y) {
    return SCREEN_AT(X, Y);
}

namespace {
// A keyboard that has not ended, and a screen: the terminal the door was started from.
bool LOCAL_SHELL_ALLOWED() {
    return K.IN_FD >= 0 && K.OUT_FD >= 0 && !K.AT_END;
}
} // namespace

bool SHELL_ALLOWED() {
    SETUP();
    // A console's key: its shell is the console's own (it asked as the door's user).
    if (TERMINAL_LAST_KEY_INJECTED()) return true;
    return LOCAL_SHELL_ALLOWED();
}

bool LOCAL_SCREEN() {
    SETUP();
    return K.OUT_FD >= 0;
}

bool KEYBOARD_IS_SOCKET() {
    SETUP();
    struct stat ST;
    return K.IN_FD >= 0 && fstat(K.IN_FD, &ST) == 0 && S_ISSOCK(ST.st_mode);
}

void FAULT_NOTICE(const char* TEXT) {
    // A screen someone can read is the sysop's; none, or /dev/null (a daemon's start),
    // leaves it to the diagnostics, which keep the caller's line out.
    struct stat ST, NUL;
    const bool DEV_NULL = fstat(K.OUT_FD, &ST) == 0 && S_ISCHR(ST.st_mode) &&
                          stat("/dev/null", &NUL) == 0 && ST.st_rdev == NUL.st_rdev;
    if (LOCAL_SCREEN() && !DEV_NULL) {
        PUTS(TEXT);
        DIAG_SHOWN(TEXT);
        return;
    }
    DIAG(TEXT);
}

void SHELL() {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    // Never on this host for a console's key: the sysop is elsewhere, and the shell too.
    if (TERMINAL_LAST_KEY_INJECTED()) {
        if (OTHER_SHELL != nullptr) OTHER_SHELL();
        return;
    }
    if (!LOCAL_SHELL_ALLOWED()) return;
    const char* NAME = getenv("COMSPEC");
    if (NAME == nullptr || *NAME == 0) NAME = getenv("SHELL");
    if (NAME == nullptr || *NAME == 0) NAME = "/bin/sh";
    bool WAS_RAW = K.TTY;
    WAIT_BEFORE(); // what is held for the caller goes before the wait for the interpreter
    OPEN_WRITER();
    PLAIN_LINE(STALLED ? 0 : SCREEN_TIMEOUT_MS);
    TERMINAL_RESTORE();
    // The shell runs in a process group of its own, in the terminal's foreground when the
    // door holds it: the break keys it gets reach it alone (not the door, nor the BBS),
    // and the group can be ended with the door.
    const bool GIVE_TERMINAL = K.TTY && tcgetpgrp(K.IN_FD) == getpgrp();
    BREAK_TO_CHILD(true);
    pid_t PID = fork();
    if (PID == 0) {
        CHILD_SIGNALS_DEFAULT();
        setpgid(0, 0);
        if (GIVE_TERMINAL) TERMINAL_GIVE(K.IN_FD, getpid());
        if (K.IN_FD != 0) dup2(K.IN_FD, 0);
        if (K.OUT_FD != 1) dup2(K.OUT_FD, 1);
        char* ARGV[] = {const_cast<char*>(NAME), nullptr};
        execvp(NAME, ARGV);
        _exit(127);
    }
    if (PID > 0) {
        setpgid(PID, PID);
        SHELL_GROUP.store(PID);
        if (GIVE_TERMINAL) {
            SHELL_TERMINAL.store(K.IN_FD);
            // Both sides give it (whichever comes first): the door may already be behind.
            TERMINAL_GIVE(K.IN_FD, PID);
        }
        int STATUS;
        while (waitpid(PID, &STATUS, 0) < 0 && errno == EINTR) {
        }
        // The program may have begun to end meanwhile (SIGTERM): its end has the terminal.
        PLATFORM_PARK_IF_ENDING();
        SHELL_GROUP.store(0);
        SHELL_TERMINAL.store(-1);
    }
    // Back to the front (the shell, or one it started, may have left it elsewhere).
    if (GIVE_TERMINAL || (WAS_RAW && tcgetpgrp(K.IN_FD) != getpgrp())) TERMINAL_TO_FRONT(K.IN_FD);
    if (WAS_RAW) MAKE_RAW();
    BREAK_TO_CHILD(false);
}

void TERMINAL_TAP_SET(OUTPUT_TAP T) {
    TAP = T;
}

void TERMINAL_INJECTED_SHELL_SET(INJECTED_SHELL HOOK) {
    OTHER_SHELL = HOOK;
}

void TERMINAL_INJECT(const uint8_t* BYTES, size_t LEN) {
    KEY_SOURCE& S = K.OTHER;
    while (LEN > 0) {
        if (S.RAW_LEN == sizeof S.RAW) DECODE(S); // room for the rest: what is whole goes
        if (S.RAW_LEN == sizeof S.RAW) return;    // a sequence that never ends: dropped
        size_t N = std::min(LEN, sizeof S.RAW - S.RAW_LEN);
        memcpy(S.RAW + S.RAW_LEN, BYTES, N);
        S.RAW_LEN += N;
        BYTES += N;
        LEN -= N;
        S.LAST_BYTE_NS = NOW_NS();
    }
}

void TERMINAL_INJECTING(bool ON) {
    INJECT_SOURCES = ON ? 1 : 0;
}

bool TERMINAL_LAST_KEY_INJECTED() {
    return K.LAST_INJECTED;
}

void TERMINAL_ATTACH(int IN_FD, int OUT_FD) {
    TERMINAL_RESTORE();
    CLOSE_WRITER();
    K.IN_FD = IN_FD;
    K.OUT_FD = OUT_FD;
    K.SET_UP = false;
    CLEAR_KEYS();
    SETUP();
}

void TERMINAL_RESET() {
    PLATFORM_INIT();
    TERMINAL_RESTORE();
    CLOSE_WRITER();
    K.IN_FD = 0;
    K.OUT_FD = 1;
    K.SET_UP = false;
    K.TTY = false;
    K.EVENTS_AT_LAST_TEST = WAIT_EVENTS();
    CLEAR_KEYS();
    TAP = nullptr;
    OTHER_SHELL = nullptr;
    INJECT_SOURCES = 0;
    PATIENT = false;
    BREAK_RESET();
    SCREEN_RESET();
}

} // namespace platform
