// The local console on Linux: the signal set-up and its thread, the break handler's call,
// the program's end and its exit hooks, the keyboard (raw terminal or piped bytes, escape
// sequences as PC scan codes, the idle wait), local output, and the command interpreter.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/platform_internal.h"
#include "platform/trace.h"

namespace platform {
namespace {

constexpr int IDLE_WAIT_MS = 5;               // one key test's wait when nothing is waiting
constexpr int64_t LONE_ESC_NS = 30'000'000;   // an ESC with nothing after it for this long is ESC
constexpr int16_t BREAK_KEY = -1;             // in the key queue: a 03h byte from the keyboard
constexpr size_t MAX_SEQUENCE = 32;           // longer escape sequences are line noise, dropped
constexpr int16_t NO_HANDLER_STATUS = 130;    // a break with no handler: ended as interrupted
constexpr int64_t QUIET_FRESH_NS = 1'000'000; // a wait's "nothing to read" holds this long

// ---- signals and the end of the program ----

pthread_mutex_t INIT_LOCK = PTHREAD_MUTEX_INITIALIZER;
bool INITED = false;
int WAKE[2] = {-1, -1}; // the signal thread's nudge to a waiting key test
sem_t THREAD_UP;        // posted by the signal thread once it waits for signals

std::atomic<bool> BREAK_PENDING{false};
std::atomic<bool> SHELL_RUNNING{false};
std::atomic<BREAK_HANDLER> HANDLER{nullptr};

std::atomic<bool> ENDING{false};
thread_local bool ENDING_HERE = false;

std::mutex HOOK_LOCK;
std::vector<void (*)()> HOOKS;

// The keyboard's terminal settings to put back (read by the exit path on any thread).
std::mutex TERM_LOCK;
bool RAW_ON = false;
int RAW_FD = -1;
termios COOKED;

void TERMINAL_RESTORE() {
    std::lock_guard<std::mutex> G(TERM_LOCK);
    if (RAW_ON) tcsetattr(RAW_FD, TCSANOW, &COOKED);
    RAW_ON = false;
}

void SIGNAL_SET(sigset_t* S) {
    sigemptyset(S);
    sigaddset(S, SIGINT);
    sigaddset(S, SIGQUIT);
    sigaddset(S, SIGTERM);
    sigaddset(S, SIGHUP);
}

[[noreturn]] void PARK() {
    for (;;) pause(); // every signal of ours is blocked here: this waits for the end
}

// Hooks newest first, the lines' settings, the trace, the terminal.
void FINISH() {
    std::vector<void (*)()> RUN;
    {
        std::lock_guard<std::mutex> G(HOOK_LOCK);
        RUN = HOOKS;
        HOOKS.clear();
    }
    for (auto IT = RUN.rbegin(); IT != RUN.rend(); ++IT) (*IT)();
    LINE_RESTORE_ALL();
    TRACE_FLUSH();
    TERMINAL_RESTORE();
}

// Claims the end for this thread; false when another thread has it already.
bool CLAIM_END() {
    bool EXPECTED = false;
    if (!ENDING.compare_exchange_strong(EXPECTED, true)) return false;
    ENDING_HERE = true;
    return true;
}

// The end as EXIT makes it, from the signal thread: nothing more is sent or shown, and
// the door's own state (its lines) is not touched from here.
[[noreturn]] void END_FROM_SIGNAL(int STATUS) {
    if (!CLAIM_END()) PARK();
    FINISH();
    _exit(STATUS);
}

void* SIGNAL_THREAD(void*) {
    sigset_t S;
    SIGNAL_SET(&S);
    sem_post(&THREAD_UP);
    for (;;) {
        int SIG = 0;
        if (sigwait(&S, &SIG) != 0) continue;
        if (SIG == SIGINT || SIG == SIGQUIT) {
            if (SHELL_RUNNING.load()) continue; // the break keys are the shell's meanwhile
            if (HANDLER.load() == nullptr) END_FROM_SIGNAL(NO_HANDLER_STATUS);
            BREAK_PENDING.store(true);
            char NUDGE = 0;
            if (write(WAKE[1], &NUDGE, 1) < 0) {
                // a full pipe already wakes the key test
            }
        } else {
            END_FROM_SIGNAL(0); // SIGTERM, SIGHUP
        }
    }
    return nullptr;
}

void AFTER_FORK_IN_CHILD() {
    // The signal thread stays behind in the parent; the child starts its own when it
    // next needs one.
    pthread_mutex_init(&INIT_LOCK, nullptr);
    INITED = false;
}

// main() returned without EXIT: the same end, without the exit call.
void AT_PROCESS_EXIT() {
    if (CLAIM_END()) FINISH();
}

// ---- the keyboard ----

struct KEYBOARD {
    int IN_FD = 0;
    int OUT_FD = 1;
    bool SET_UP = false; // raw mode decided for IN_FD
    bool TTY = false;
    uint8_t RAW[256]; // bytes read and not yet decoded
    size_t RAW_LEN = 0;
    int64_t LAST_BYTE_NS = 0;
    bool AT_END = false; // the input has ended: no further keys
    std::deque<int16_t> KEYS;
    bool IN_HANDLER = false;
    uint64_t EVENTS_AT_LAST_TEST = 0;
    int16_t ERASE = -1; // the terminal's erase key (DEL on most), read as the PC's backspace
    // When a wait last found nothing to read (the keyboard included): a read of the
    // keyboard at once after it has nothing to find, and is skipped.
    int64_t QUIET_AT_NS = -1;
};

KEYBOARD K;

int64_t NOW_NS() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

void MAKE_RAW() {
    termios T;
    if (tcgetattr(K.IN_FD, &T) != 0) return;
    {
        std::lock_guard<std::mutex> G(TERM_LOCK);
        COOKED = T;
        RAW_FD = K.IN_FD;
        RAW_ON = true;
    }
    // The Backspace key of a terminal sends its erase character (mostly DEL, 7Fh); on the
    // PC keyboard it is 08h, the code the line editor erases with.
    if (T.c_cc[VERASE] != _POSIX_VDISABLE) K.ERASE = T.c_cc[VERASE];
    // No echo, a byte at a time, Enter as CR; the signal keys and output processing stay.
    T.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    T.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    // Ctrl-Z is a key, as on the PC: a suspended door would leave the terminal raw.
    T.c_cc[VSUSP] = _POSIX_VDISABLE;
    tcsetattr(K.IN_FD, TCSANOW, &T);
}

void SETUP() {
    PLATFORM_INIT();
    if (K.SET_UP) return;
    K.SET_UP = true;
    K.ERASE = -1;
    K.TTY = isatty(K.IN_FD) == 1;
    if (K.TTY) MAKE_RAW();
}

void READ_KEYBOARD() {
    if (K.QUIET_AT_NS >= 0) {
        bool JUST_NOW = NOW_NS() - K.QUIET_AT_NS < QUIET_FRESH_NS;
        K.QUIET_AT_NS = -1;
        if (JUST_NOW) return;
    }
    while (!K.AT_END && K.RAW_LEN < sizeof K.RAW) {
        pollfd P{K.IN_FD, POLLIN, 0};
        if (poll(&P, 1, 0) <= 0) return;
        if (P.revents & POLLNVAL) {
            K.AT_END = true;
            return;
        }
        ssize_t N = read(K.IN_FD, K.RAW + K.RAW_LEN, sizeof K.RAW - K.RAW_LEN);
        if (N < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (N <= 0) {
            K.AT_END = true; // end of a pipe or file, or a terminal that is gone
            return;
        }
        K.RAW_LEN += static_cast<size_t>(N);
        K.LAST_BYTE_NS = NOW_NS();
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

void DECODE() {
    size_t I = 0;
    int64_t NOW = NOW_NS();
    while (I < K.RAW_LEN) {
        uint8_t B = K.RAW[I];
        if (B == 0x03) {
            K.KEYS.push_back(BREAK_KEY);
            I++;
            continue;
        }
        if (B != 0x1B) {
            K.KEYS.push_back(B == K.ERASE && B != 0x08 ? 0x08 : B);
            I++;
            continue;
        }
        size_t LEN = 0;
        int16_t SCAN = 0;
        SEQ R = PARSE_SEQUENCE(K.RAW + I, K.RAW_LEN - I, &LEN, &SCAN);
        if (R == SEQ::INCOMPLETE && !K.AT_END && NOW - K.LAST_BYTE_NS < LONE_ESC_NS) break;
        if (R == SEQ::COMPLETE) {
            if (SCAN != 0) {
                K.KEYS.push_back(0);
                K.KEYS.push_back(SCAN);
            }
            I += LEN;
            continue;
        }
        K.KEYS.push_back(0x1B); // an ESC on its own; what follows is keys of its own
        I++;
    }
    memmove(K.RAW, K.RAW + I, K.RAW_LEN - I);
    K.RAW_LEN -= I;
}

bool KEY_READY() {
    if (!K.KEYS.empty()) return true;
    READ_KEYBOARD();
    DECODE();
    return !K.KEYS.empty();
}

// The handler in force, for a break just noticed.
void TAKE_BREAK() {
    if (K.IN_HANDLER) {
        BREAK_PENDING.store(true); // the handler's own output: the break waits for it
        return;
    }
    BREAK_HANDLER H = HANDLER.load();
    if (H == nullptr) EXIT(NO_HANDLER_STATUS);
    K.IN_HANDLER = true;
    int16_t R = H();
    K.IN_HANDLER = false;
    if (R == 0) EXIT(0);
}

void NOTICE_BREAK() {
    if (K.IN_HANDLER) return;
    if (BREAK_PENDING.exchange(false)) TAKE_BREAK();
}

void DRAIN_WAKE() {
    char BUF[64];
    while (read(WAKE[0], BUF, sizeof BUF) > 0) {
    }
}

// Gives the time slice back: waits a little for the keyboard, the caller's lines or a
// break signal.
void IDLE_WAIT() {
    LINE_FLUSH_HELD();
    pollfd FDS[24];
    int N = 0;
    if (!K.AT_END) FDS[N++] = pollfd{K.IN_FD, POLLIN, 0};
    FDS[N++] = pollfd{WAKE[0], POLLIN, 0};
    const int ROOM = static_cast<int>(sizeof FDS / sizeof FDS[0]) - N;
    const int LINES_POLLED = LINE_POLL_FDS(FDS + N, ROOM);
    N += LINES_POLLED;
    int TIMEOUT = IDLE_WAIT_MS;
    if (K.RAW_LEN > 0) { // an escape sequence so far: wait no longer than its time
        int64_t LEFT = LONE_ESC_NS - (NOW_NS() - K.LAST_BYTE_NS);
        int LEFT_MS = static_cast<int>(LEFT / 1000000) + 1;
        if (LEFT_MS < TIMEOUT) TIMEOUT = LEFT_MS < 1 ? 1 : LEFT_MS;
    }
    K.QUIET_AT_NS = -1;
    if (poll(FDS, static_cast<nfds_t>(N), TIMEOUT) == 0 && LINES_POLLED < ROOM) {
        // Nothing came (the usual pass of a paging loop): no nudge to drain, no line to
        // read, and the keyboard has nothing either.
        if (!K.AT_END) K.QUIET_AT_NS = NOW_NS();
        return;
    }
    DRAIN_WAKE();
    LINE_PUMP();
}

// A key is waiting (a 03h before it has been taken as a break).
bool KEY_WAITING() {
    while (KEY_READY()) {
        if (K.KEYS.front() != BREAK_KEY) return true;
        K.KEYS.pop_front();
        TAKE_BREAK();
    }
    return false;
}

void WRITE_OUT(const uint8_t* BYTES, size_t LEN) {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    if (ENDING.load()) return;
    NOTICE_BREAK();
    size_t DONE = 0;
    while (DONE < LEN) {
        ssize_t N = write(K.OUT_FD, BYTES + DONE, LEN - DONE);
        if (N > 0) {
            DONE += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd P{K.OUT_FD, POLLOUT, 0};
            poll(&P, 1, -1);
        } else {
            break; // the screen is gone; the model still follows what was meant
        }
    }
    SCREEN_FEED(BYTES, LEN);
}

void CLEAR_KEYS() {
    K.RAW_LEN = 0;
    K.KEYS.clear();
    K.AT_END = false;
    K.LAST_BYTE_NS = 0;
    K.QUIET_AT_NS = -1;
}

} // namespace

bool PLATFORM_ENDING() {
    return ENDING.load();
}

void PLATFORM_PARK_IF_ENDING() {
    if (ENDING.load() && !ENDING_HERE) PARK();
}

void PLATFORM_INIT() {
    pthread_mutex_lock(&INIT_LOCK);
    if (INITED) {
        pthread_mutex_unlock(&INIT_LOCK);
        return;
    }
    static bool REGISTERED = false;
    if (!REGISTERED) {
        REGISTERED = true;
        pthread_atfork(nullptr, nullptr, AFTER_FORK_IN_CHILD);
        atexit(AT_PROCESS_EXIT);
    }
    sigset_t S;
    SIGNAL_SET(&S);
    pthread_sigmask(SIG_BLOCK, &S, nullptr);
    signal(SIGPIPE, SIG_IGN); // a caller gone shows as an error of the write, not a kill
    if (WAKE[0] < 0 && pipe2(WAKE, O_NONBLOCK | O_CLOEXEC) != 0) WAKE[0] = WAKE[1] = -1;
    pthread_attr_t A;
    pthread_attr_init(&A);
    pthread_attr_setdetachstate(&A, PTHREAD_CREATE_DETACHED);
    // Returns once the thread is at its wait: a thread still starting may hold a lock of the
    // C library's (or a sanitizer's) that a fork right after would leave locked in the child.
    sem_init(&THREAD_UP, 0, 0);
    pthread_t T;
    if (pthread_create(&T, &A, SIGNAL_THREAD, nullptr) == 0) {
        while (sem_wait(&THREAD_UP) != 0 && errno == EINTR) {
        }
    }
    pthread_attr_destroy(&A);
    INITED = true;
    pthread_mutex_unlock(&INIT_LOCK);
}

void CTRLBRK(BREAK_HANDLER H) {
    SETUP();
    HANDLER.store(H);
}

int16_t KBHIT() {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    NOTICE_BREAK();
    if (KEY_WAITING()) return 1;
    // Nothing waits: wait a little, unless the lines moved since the last key test began
    // (a byte that came during that test's wait is then seen at once).
    uint64_t EVENTS = LINE_EVENTS();
    bool MOVED = EVENTS != K.EVENTS_AT_LAST_TEST;
    K.EVENTS_AT_LAST_TEST = EVENTS;
    if (MOVED) return 0;
    IDLE_WAIT();
    NOTICE_BREAK();
    return KEY_WAITING() ? 1 : 0;
}

int16_t GETCH() {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    NOTICE_BREAK();
    for (;;) {
        if (KEY_WAITING()) {
            int16_t KEY = K.KEYS.front();
            K.KEYS.pop_front();
            return KEY;
        }
        if (K.AT_END && K.RAW_LEN == 0) return 0; // no key will ever come
        IDLE_WAIT();
        NOTICE_BREAK();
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

void SHELL() {
    SETUP();
    PLATFORM_PARK_IF_ENDING();
    const char* NAME = getenv("COMSPEC");
    if (NAME == nullptr || *NAME == 0) NAME = getenv("SHELL");
    if (NAME == nullptr || *NAME == 0) NAME = "/bin/sh";
    bool WAS_RAW = K.TTY;
    TERMINAL_RESTORE();
    SHELL_RUNNING.store(true);
    pid_t PID = fork();
    if (PID == 0) {
        sigset_t S;
        SIGNAL_SET(&S);
        signal(SIGPIPE, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &S, nullptr);
        if (K.IN_FD != 0) dup2(K.IN_FD, 0);
        if (K.OUT_FD != 1) dup2(K.OUT_FD, 1);
        char* ARGV[] = {const_cast<char*>(NAME), nullptr};
        execvp(NAME, ARGV);
        _exit(127);
    }
    if (PID > 0) {
        int STATUS;
        while (waitpid(PID, &STATUS, 0) < 0 && errno == EINTR) {
        }
    }
    if (WAS_RAW) {
        // A shell with job control may have left the terminal to another process group.
        if (tcgetpgrp(K.IN_FD) != getpgrp()) {
            void (*OLD)(int) = signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(K.IN_FD, getpgrp());
            signal(SIGTTOU, OLD);
        }
        MAKE_RAW();
    }
    SHELL_RUNNING.store(false);
    BREAK_PENDING.store(false); // a break meanwhile was the shell's
    DRAIN_WAKE();
}

[[noreturn]] void EXIT(int16_t STATUS) {
    if (!CLAIM_END()) {
        if (ENDING_HERE) _exit(STATUS & 0xFF); // an exit hook ended the program itself
        PARK();
    }
    LINE_FLUSH_HELD(); // the last send's line end, held back by a telnet line
    FINISH();
    _exit(STATUS & 0xFF);
}

void ON_EXIT(void (*HOOK)()) {
    std::lock_guard<std::mutex> G(HOOK_LOCK);
    for (auto* H : HOOKS) {
        if (H == HOOK) return;
    }
    HOOKS.push_back(HOOK);
}

void CONSOLE_ATTACH(int IN_FD, int OUT_FD) {
    TERMINAL_RESTORE();
    K.IN_FD = IN_FD;
    K.OUT_FD = OUT_FD;
    K.SET_UP = false;
    CLEAR_KEYS();
    SETUP();
}

void CONSOLE_RESET() {
    PLATFORM_INIT();
    TERMINAL_RESTORE();
    K.IN_FD = 0;
    K.OUT_FD = 1;
    K.SET_UP = false;
    K.TTY = false;
    K.IN_HANDLER = false;
    K.EVENTS_AT_LAST_TEST = LINE_EVENTS();
    CLEAR_KEYS();
    HANDLER.store(nullptr);
    BREAK_PENDING.store(false);
    SHELL_RUNNING.store(false);
    DRAIN_WAKE();
    SCREEN_RESET();
}

} // namespace platform
