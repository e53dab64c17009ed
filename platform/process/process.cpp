// The process on Linux: the signal set-up and its thread, the break handler's state and
// call, the program's end (claimed by one thread, its hooks in a fixed order), and the
// registry of sources a waiting key test polls.
#include "platform/process/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

constexpr int16_t NO_HANDLER_STATUS = 130; // a break with no handler: ended as interrupted

pthread_mutex_t INIT_LOCK = PTHREAD_MUTEX_INITIALIZER; // guards INITED and the set-up
bool INITED = false;
int WAKE[2] = {-1, -1}; // the signal thread's nudge to a waiting key test
sem_t THREAD_UP;        // posted by the signal thread once it waits for signals

std::atomic<bool> BREAK_PENDING{false};
std::atomic<bool> CHILD_HAS_BREAK{false};
std::atomic<BREAK_HANDLER> HANDLER{nullptr};
bool IN_HANDLER = false; // the program's thread is inside the handler

std::atomic<bool> ENDING{false};
thread_local bool ENDING_HERE = false;

using HOOK = void (*)();
std::mutex HOOK_LOCK;             // guards the five lists
std::vector<HOOK> HOOKS;          // newest last, run newest first
std::vector<HOOK> LAST_HOOKS;     // run in the order registered
std::vector<HOOK> SEND_HOOKS;     // run first, by EXIT only
std::vector<HOOK> STOP_HOOKS;     // before a SIGTSTP stops the process
std::vector<HOOK> CONTINUE_HOOKS; // on SIGCONT

std::mutex SOURCE_LOCK; // guards SOURCES
std::vector<const WAIT_SOURCE*> SOURCES;

void ADD_ONCE(std::vector<HOOK>* LIST, HOOK H) {
    std::lock_guard<std::mutex> G(HOOK_LOCK);
    for (HOOK HAVE : *LIST) {
        if (HAVE == H) return;
    }
    LIST->push_back(H);
}

std::vector<HOOK> TAKE(std::vector<HOOK>* LIST) {
    std::lock_guard<std::mutex> G(HOOK_LOCK);
    std::vector<HOOK> RUN;
    RUN.swap(*LIST);
    return RUN;
}

void SIGNAL_SET(sigset_t* S) {
    sigemptyset(S);
    sigaddset(S, SIGINT);
    sigaddset(S, SIGQUIT);
    sigaddset(S, SIGTERM);
    sigaddset(S, SIGHUP);
    sigaddset(S, SIGTSTP);
    sigaddset(S, SIGCONT); // still continues the process while blocked
}

void RUN_ALL(std::vector<HOOK>* LIST) {
    std::vector<HOOK> RUN;
    {
        std::lock_guard<std::mutex> G(HOOK_LOCK);
        RUN = *LIST;
    }
    for (HOOK H : RUN) H();
}

[[noreturn]] void PARK() {
    for (;;) pause(); // every signal of ours is blocked here: this waits for the end
}

void FINISH() {
    std::vector<HOOK> RUN = TAKE(&HOOKS);
    for (auto IT = RUN.rbegin(); IT != RUN.rend(); ++IT) (*IT)();
    for (HOOK H : TAKE(&LAST_HOOKS)) H();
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
            if (CHILD_HAS_BREAK.load()) continue;
            if (HANDLER.load() == nullptr) END_FROM_SIGNAL(NO_HANDLER_STATUS);
            BREAK_PENDING.store(true);
            char NUDGE = 0;
            if (write(WAKE[1], &NUDGE, 1) < 0) {
                // a full pipe already wakes the key test
            }
        } else if (SIG == SIGTSTP) {
            if (ENDING.load()) continue;
            RUN_ALL(&STOP_HOOKS);
            kill(getpid(), SIGSTOP); // this thread goes on here once continued
        } else if (SIG == SIGCONT) {
            if (ENDING.load()) continue;
            RUN_ALL(&CONTINUE_HOOKS);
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

} // namespace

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

[[noreturn]] void EXIT(int16_t STATUS) {
    if (!CLAIM_END()) {
        if (ENDING_HERE) _exit(STATUS & 0xFF); // an exit hook ended the program itself
        PARK();
    }
    for (HOOK H : TAKE(&SEND_HOOKS)) H();
    FINISH();
    _exit(STATUS & 0xFF);
}

void ON_EXIT(void (*H)()) {
    ADD_ONCE(&HOOKS, H);
}

void ON_EXIT_LAST(void (*H)()) {
    ADD_ONCE(&LAST_HOOKS, H);
}

void ON_EXIT_SEND(void (*H)()) {
    ADD_ONCE(&SEND_HOOKS, H);
}

void ON_STOP(void (*H)()) {
    ADD_ONCE(&STOP_HOOKS, H);
}

void ON_CONTINUE(void (*H)()) {
    ADD_ONCE(&CONTINUE_HOOKS, H);
}

bool PLATFORM_ENDING() {
    return ENDING.load();
}

void PLATFORM_PARK_IF_ENDING() {
    if (ENDING.load() && !ENDING_HERE) PARK();
}

int64_t NOW_NS() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

int64_t TX_TIMEOUT_MS() {
    constexpr int64_t DEFAULT_S = 60, MAX_S = 86400;
    const char* SET = getenv("BELLRING_TX_TIMEOUT");
    int64_t SECONDS = 0;
    for (const char* P = SET; P != nullptr && *P != 0; P++) {
        if (*P < '0' || *P > '9' || SECONDS > MAX_S) return DEFAULT_S * 1000;
        SECONDS = SECONDS * 10 + (*P - '0');
    }
    return (SECONDS < 1 || SECONDS > MAX_S ? DEFAULT_S : SECONDS) * 1000;
}

void BREAK_HANDLER_SET(BREAK_HANDLER H) {
    HANDLER.store(H);
}

bool BREAK_HANDLER_SET_UP() {
    return HANDLER.load() != nullptr;
}

void BREAK_TAKE() {
    if (IN_HANDLER) {
        BREAK_PENDING.store(true); // the handler's own output: the break waits for it
        return;
    }
    BREAK_HANDLER H = HANDLER.load();
    if (H == nullptr) EXIT(NO_HANDLER_STATUS);
    IN_HANDLER = true;
    int16_t R = H();
    IN_HANDLER = false;
    if (R == 0) EXIT(0);
}

void BREAK_NOTICE() {
    if (IN_HANDLER) return;
    if (BREAK_PENDING.exchange(false)) BREAK_TAKE();
}

std::atomic<const BREAK_KEYS*> KEYBOARD{nullptr};

void BREAK_KEYS_SET(const BREAK_KEYS* KEYS) {
    KEYBOARD.store(KEYS);
}

int BREAK_KEYS_FD() {
    const BREAK_KEYS* KEYS = KEYBOARD.load();
    return KEYS != nullptr ? KEYS->FD() : -1;
}

bool BREAK_KEYS_PUMP() {
    const BREAK_KEYS* KEYS = KEYBOARD.load();
    if (KEYS == nullptr || !KEYS->PUMP()) return false;
    BREAK_PENDING.store(true);
    return true;
}

void BREAK_TO_CHILD(bool CHILD_HAS_IT) {
    CHILD_HAS_BREAK.store(CHILD_HAS_IT);
    if (!CHILD_HAS_IT) {
        BREAK_PENDING.store(false); // a break meanwhile was the child's
        WAKE_DRAIN();
    }
}

void CHILD_SIGNALS_DEFAULT() {
    sigset_t S;
    SIGNAL_SET(&S);
    signal(SIGPIPE, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &S, nullptr);
}

int WAKE_FD() {
    return WAKE[0];
}

void WAKE_DRAIN() {
    if (WAKE[0] < 0) return;
    char BUF[64];
    while (read(WAKE[0], BUF, sizeof BUF) > 0) {
    }
}

void WAIT_SOURCE_ADD(const WAIT_SOURCE* SOURCE, bool FIRST) {
    std::lock_guard<std::mutex> G(SOURCE_LOCK);
    for (const WAIT_SOURCE* HAVE : SOURCES) {
        if (HAVE == SOURCE) return;
    }
    SOURCES.insert(FIRST ? SOURCES.begin() : SOURCES.end(), SOURCE);
}

// The sources are registered and polled from the program's thread; the lock only keeps
// a registration from another thread safe.
void WAIT_BEFORE() {
    std::lock_guard<std::mutex> G(SOURCE_LOCK);
    for (const WAIT_SOURCE* S : SOURCES) {
        if (S->BEFORE_WAIT != nullptr) S->BEFORE_WAIT();
    }
}

int WAIT_POLL_FDS(pollfd* FDS, int MAX) {
    std::lock_guard<std::mutex> G(SOURCE_LOCK);
    int N = 0;
    for (const WAIT_SOURCE* S : SOURCES) {
        if (S->POLL_FDS != nullptr) N += S->POLL_FDS(FDS + N, MAX - N);
    }
    return N;
}

void WAIT_AFTER() {
    std::lock_guard<std::mutex> G(SOURCE_LOCK);
    for (const WAIT_SOURCE* S : SOURCES) {
        if (S->AFTER_WAIT != nullptr) S->AFTER_WAIT();
    }
}

uint64_t WAIT_EVENTS() {
    std::lock_guard<std::mutex> G(SOURCE_LOCK);
    uint64_t SUM = 0;
    for (const WAIT_SOURCE* S : SOURCES) {
        if (S->EVENTS != nullptr) SUM += S->EVENTS();
    }
    return SUM;
}

int64_t WAIT_DUE_NS() {
    std::lock_guard<std::mutex> G(SOURCE_LOCK);
    int64_t DUE = -1;
    for (const WAIT_SOURCE* S : SOURCES) {
        int64_t AT = S->DUE_NS != nullptr ? S->DUE_NS() : -1;
        if (AT >= 0 && (DUE < 0 || AT < DUE)) DUE = AT;
    }
    return DUE;
}

void BREAK_RESET() {
    PLATFORM_INIT();
    HANDLER.store(nullptr);
    BREAK_PENDING.store(false);
    CHILD_HAS_BREAK.store(false);
    IN_HANDLER = false;
    WAKE_DRAIN();
}

} // namespace platform
