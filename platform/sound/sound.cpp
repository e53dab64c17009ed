// The sound driver's call gate (the vector table, detection by signature, the calls and
// their trace lines), and the running of our own driver behind it: its outputs, its
// real-time thread on the monotonic clock, the offline mode, and its shutdown.
#include "platform/sound/sound.h"
#include "platform/diag/diag.h"
#include "platform/process/process.h"
#include "platform/sound/private/sound_internal.h"
#include "platform/trace/trace.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace platform {

using namespace sound_internal;

namespace {

// ---------------------------------------------------------------------------------------
// The vector table and the resident driver's image as the detection reads it.
//
// Driver image, the entry E at offset 24:
//   off size field
//     0    2 version word, little-endian           (E-24)
//     2   19 "SOUND-DRIVER-AD-LIB"                 (E-22)
//    21    3 zero
//    24    8 the entry (a SOUND_ENTRY)            (E)

constexpr uint8_t SOUND_VECTOR = 0x65;
constexpr char SIGNATURE[] = "SOUND-DRIVER-AD-LIB";
constexpr size_t SIGNATURE_BYTES = sizeof SIGNATURE - 1; // 19, no terminating zero
constexpr size_t SIGNATURE_AT = 2;                       // after the version word
constexpr size_t ENTRY_AT = 24;                          // E's offset in the image
constexpr size_t DETECTION_BYTES = 21;                   // what detection copies from E-24
constexpr uint16_t OUR_VERSION = 0x0100;

struct DRIVER_IMAGE {
    uint8_t HEAD[ENTRY_AT];
    SOUND_ENTRY ENTRY;
};
static_assert(offsetof(DRIVER_IMAGE, ENTRY) == ENTRY_AT);
static_assert(SIGNATURE_AT + SIGNATURE_BYTES == DETECTION_BYTES);

// The gate's state: the program's thread only (the signal thread's shutdown never reads it).
DRIVER_IMAGE IMAGE;
const uint8_t* VECTORS[256];
bool INSTALL_TRIED = false;
bool SILENT_FALLBACK = false; // SOUND_SILENT_FALLBACK

void SET_IMAGE(SOUND_ENTRY ENTRY, uint16_t VERSION) {
    std::memset(&IMAGE, 0, sizeof IMAGE);
    IMAGE.HEAD[0] = static_cast<uint8_t>(VERSION); // the low byte first
    IMAGE.HEAD[1] = static_cast<uint8_t>(VERSION >> 8);
    std::memcpy(IMAGE.HEAD + SIGNATURE_AT, SIGNATURE, SIGNATURE_BYTES);
    IMAGE.ENTRY = ENTRY;
    VECTORS[SOUND_VECTOR] = reinterpret_cast<const uint8_t*>(&IMAGE) + ENTRY_AT;
}

// ---------------------------------------------------------------------------------------
// Our own driver at run time.

// The thread's step: it wakes this often and renders what the clock has passed. A card
// is fed every 20 ms (its write-ahead of 30 ms outlasts a step); files, which nobody
// hears as they are written, every 40 ms. Function 5 wakes the thread at once either way,
// so the card is cut without waiting for the step.
constexpr int64_t HEARD_STEP_SAMPLES = 994; // about 20 ms
constexpr int64_t FILE_STEP_SAMPLES = 1989; // about 40 ms
// A caller asking function 4 again within this time of an answer 1 is polling it in a
// loop: it waits for the next step (at most POLL_WAIT) instead of spinning. A caller that
// asks once per pass of its own loop, which has its own wait, is answered at once.
constexpr auto POLLING_GAP = std::chrono::milliseconds(1);
constexpr auto POLL_WAIT = std::chrono::milliseconds(5);
constexpr int64_t OFFLINE_PIECE = 16384; // offline rendering goes out in pieces this long
constexpr int64_t TAIL_SAMPLES = 994;    // about 20 ms of release after the last cut
constexpr size_t CAPTURE_SAMPLES = size_t{1} << 24; // offline capture for tests, bounded
constexpr size_t CAPTURE_WRITES = size_t{1} << 22;
// Shutdown is bounded whatever the thread is doing: it waits this long for the thread to
// stop and for each output to be free. An output whose write is stuck (a FIFO nobody
// reads, a hung network file) is left to the stuck thread, unclosed; the rest are closed.
constexpr auto STOP_PATIENCE = std::chrono::milliseconds(250);
constexpr auto LOCK_PATIENCE = std::chrono::milliseconds(150);
constexpr auto SECOND_CALLER_PATIENCE = std::chrono::seconds(1);

// A lock that can also be waited for until a deadline (shutdown's bounded waits). It is a
// plain mutex and a condition, which ThreadSanitizer follows; std::timed_mutex's
// try_lock_until is a call it does not see, so every lock taken that way looked unheld.
// The lower-case members are the names std::unique_lock and condition_variable_any ask for.
class DEADLINE_MUTEX {
  public:
    void lock() {
        std::unique_lock<std::mutex> L(M_);
        FREED_.wait(L, [this] { return !HELD_; });
        HELD_ = true;
    }
    bool try_lock_until(std::chrono::steady_clock::time_point UNTIL) {
        std::unique_lock<std::mutex> L(M_);
        if (!FREED_.wait_until(L, UNTIL, [this] { return !HELD_; })) return false;
        HELD_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> L(M_);
            HELD_ = false;
        }
        FREED_.notify_one();
    }

  private:
    std::mutex M_; // guards HELD_
    std::condition_variable FREED_;
    bool HELD_ = false;
};

// One output with its own lock: the thread holds it while it writes to that output, and
// shutdown closes the output only when it can have the lock.
struct SLOT {
    std::unique_ptr<OUTPUT> OUT;
    DEADLINE_MUTEX M;    // guards OUT's use and CLOSED
    bool CLOSED = false; // under M
};

// Our driver at run time. Its ownership is shared by RUN and the real-time thread: a
// thread that cannot be stopped (stuck in an output's write) and is left behind keeps
// the runner, its outputs and its locks alive for as long as it runs.
struct RUNNER {
    // Set before the runner is published in RUN (and before the thread starts), then
    // only read: OFFLINE, CAPTURING, STEP, OUTS (the vector; each output under its own
    // lock), THREAD_STARTED. THREAD itself is joined or detached by the one shutdown.
    bool OFFLINE = false;
    bool CAPTURING = false; // offline, SOUND_CAPTURE asked for it: keep what is rendered
    int64_t STEP = FILE_STEP_SAMPLES;
    std::vector<std::unique_ptr<SLOT>> OUTS; // only a joined thread's outputs are let go
    bool THREAD_STARTED = false;
    std::thread THREAD;

    // M guards the driver and what is rendered from it: DRV, LAST_BUSY, CAPTURE,
    // CAPTURE_WRITES, CAPTURE_FULL, BUF and LOG.
    DEADLINE_MUTEX M;
    DRIVER* DRV = nullptr;
    std::chrono::steady_clock::time_point LAST_BUSY{}; // function 4's last answer 1
    bool CAPTURE_FULL = false; // the capture reached its bound: nothing more is kept
    std::vector<int16_t> CAPTURE;
    std::vector<REG_WRITE> CAPTURE_WRITES;
    std::vector<int16_t> BUF;
    std::vector<REG_WRITE> LOG;
    std::condition_variable_any RENDERED; // with M: the thread has rendered another step
    std::atomic<int> WAITING{0};          // callers waiting on RENDERED

    // NAP_M guards STOPPED, and with NAP the thread's sleep between steps, cut short by
    // STOP or CUT; ENDED tells shutdown that STOPPED was set.
    std::mutex NAP_M;
    std::condition_variable NAP;
    std::condition_variable ENDED;
    bool STOPPED = false; // the thread has left its loop
    std::atomic<bool> STOP{false};
    std::atomic<bool> CUT{false};

    // CLOSE_M guards CLOSED; DONE tells a second shutdown that the first has ended.
    std::atomic<bool> CLOSING{false}; // a shutdown has begun (it runs once)
    std::mutex CLOSE_M;
    std::condition_variable DONE;
    bool CLOSED = false;
};

// The runner in place, written by the program's thread only (installation, reset); the
// shutdown, which may run on the signal thread, reads it under RUN_M.
std::shared_ptr<RUNNER> RUN;
std::mutex RUN_M;
// Set by the program's thread, read by the thread that renders (hence atomic).
std::atomic<SOUND_TAP> TAP{nullptr};

// Hands a rendered piece's register writes and restarts to the tap, when one is set.
void TAP_PIECE(const std::vector<REG_WRITE>& LOG, const std::vector<SOUND_RESTART>& RESTARTS,
               int64_t FIRST, int64_t N) {
    SOUND_TAP T = TAP.load();
    if (T == nullptr) return;
    T(SOUND_TAP_BATCH{LOG.data(), LOG.size(), RESTARTS.data(), RESTARTS.size(), FIRST,
                      FIRST + (N > 0 ? N : 0)});
}

// The program's thread only.
bool HOOK_REGISTERED = false;
bool CAPTURE_ASKED = false; // SOUND_CAPTURE, for the next offline installation

void PUBLISH(std::shared_ptr<RUNNER> R) {
    std::shared_ptr<RUNNER> OLD;
    {
        std::lock_guard<std::mutex> L(RUN_M);
        OLD = std::move(RUN);
        RUN = std::move(R);
    }
    // OLD is let go out of the lock: its last owner may be a thread left behind.
}

// Keeps a rendered piece when capturing. The capture is always the run from the first
// sample on: once a piece would pass the bound, what fits is kept and nothing after it.
void KEEP_CAPTURE(size_t N) {
    if (!RUN->CAPTURING || RUN->CAPTURE_FULL) return;
    size_t ROOM_S = CAPTURE_SAMPLES - RUN->CAPTURE.size();
    size_t ROOM_W = CAPTURE_WRITES - RUN->CAPTURE_WRITES.size();
    size_t TAKE_S = std::min(N, ROOM_S);
    size_t TAKE_W = std::min(RUN->LOG.size(), ROOM_W);
    RUN->CAPTURE.insert(RUN->CAPTURE.end(), RUN->BUF.data(), RUN->BUF.data() + TAKE_S);
    RUN->CAPTURE_WRITES.insert(RUN->CAPTURE_WRITES.end(), RUN->LOG.data(),
                               RUN->LOG.data() + TAKE_W);
    if (TAKE_S < N || TAKE_W < RUN->LOG.size()) RUN->CAPTURE_FULL = true;
}

// Renders one piece of N samples (at most OFFLINE_PIECE; none: only what is due now is
// carried out) into RUN->BUF, its register writes into RUN->LOG; its first position.
// The caller holds RUN->M.
int64_t RENDER_PIECE(int64_t N) {
    const size_t COUNT = N > 0 ? static_cast<size_t>(N) : 0;
    RUN->BUF.resize(std::max<size_t>(COUNT, 1));
    int64_t FIRST = DRIVER_POSITION(RUN->DRV);
    DRIVER_RENDER(RUN->DRV, RUN->BUF.data(), N);
    RUN->LOG.clear();
    DRIVER_TAKE_LOG(RUN->DRV, &RUN->LOG);
    std::vector<SOUND_RESTART> RESTARTS;
    DRIVER_TAKE_RESTARTS(RUN->DRV, &RESTARTS);
    TAP_PIECE(RUN->LOG, RESTARTS, FIRST, N);
    KEEP_CAPTURE(COUNT);
    return FIRST;
}

// Renders COUNT samples and hands them, with the register writes made, to every output.
// Offline only (no thread writes to the outputs); the caller holds RUN->M.
void RENDER_OUT(int64_t COUNT) {
    do {
        int64_t N = COUNT < OFFLINE_PIECE ? COUNT : OFFLINE_PIECE;
        int64_t FIRST = RENDER_PIECE(N);
        for (auto& S : RUN->OUTS) {
            std::lock_guard<DEADLINE_MUTEX> SL(S->M);
            if (!S->CLOSED)
                S->OUT->WRITE(RUN->BUF.data(), N, FIRST, RUN->LOG.data(), RUN->LOG.size());
        }
        COUNT -= N;
    } while (COUNT > 0);
}

// Offline function 4: while something handed over remains and the song clock runs,
// renders up to the next timed action, until at least one has been carried out.
void PLAY_SOMETHING() {
    uint64_t BEFORE = DRIVER_ACTIONS_DONE(RUN->DRV);
    while (DRIVER_PLAYING(RUN->DRV) && DRIVER_BUSY(RUN->DRV) &&
           DRIVER_ACTIONS_DONE(RUN->DRV) == BEFORE) {
        int64_t N = DRIVER_SAMPLES_TO_NEXT(RUN->DRV);
        if (N < 0) break;
        RENDER_OUT(N);
    }
}

int16_t OWN_ENTRY(int16_t FN_NUM, const SOUND_ARGS* ARGS) {
    if (!RUN) return 0;
    std::unique_lock<DEADLINE_MUTEX> L(RUN->M);
    if (!RUN->DRV) return 0;
    if (RUN->OFFLINE && FN_NUM == SND_IS_BUSY) PLAY_SOMETHING();
    int16_t ANSWER = DRIVER_CALL(RUN->DRV, FN_NUM, ARGS);
    if (FN_NUM == SND_STOP && !RUN->OFFLINE) {
        // The card is cut now, not at the thread's next step.
        RUN->CUT = true;
        { std::lock_guard<std::mutex> NL(RUN->NAP_M); }
        RUN->NAP.notify_one();
    }
    // A caller polling function 4 in a loop waits for the next step instead of spinning:
    // the answer cannot change before it.
    if (FN_NUM == SND_IS_BUSY && ANSWER == 1 && !RUN->OFFLINE) {
        auto NOW = std::chrono::steady_clock::now();
        bool POLLING = NOW - RUN->LAST_BUSY < POLLING_GAP;
        if (POLLING) {
            RUN->WAITING++;
            RUN->RENDERED.wait_for(L, POLL_WAIT);
            RUN->WAITING--;
        }
        RUN->LAST_BUSY = POLLING ? std::chrono::steady_clock::now() : NOW;
    }
    return ANSWER;
}

int64_t SAMPLES_AT(std::chrono::steady_clock::duration ELAPSED) {
    __int128 NS = std::chrono::duration_cast<std::chrono::nanoseconds>(ELAPSED).count();
    return static_cast<int64_t>(NS * OPL2_CLOCK_HZ /
                                (__int128{OPL2_CLOCKS_PER_SAMPLE} * 1000000000));
}

std::chrono::steady_clock::duration TIME_OF(int64_t SAMPLES) {
    __int128 NS = __int128{SAMPLES} * OPL2_CLOCKS_PER_SAMPLE * 1000000000 / OPL2_CLOCK_HZ;
    return std::chrono::nanoseconds(static_cast<int64_t>(NS));
}

// The real-time thread: the chip's samples are made as the monotonic clock passes them,
// a step at a time, and go to the outputs outside the driver's lock, each output under
// its own.
void THREAD_MAIN(std::shared_ptr<RUNNER> R) {
    pthread_setname_np(pthread_self(), "bellring-sound"); // for top -H and the benchmarks
    using CLOCK = std::chrono::steady_clock;
    const CLOCK::time_point T0 = CLOCK::now();
    int64_t DONE = 0;
    const int64_t CAPACITY = R->STEP * 4; // samples rendered at most under the lock at once
    std::vector<int16_t> BUF(static_cast<size_t>(CAPACITY));
    std::vector<REG_WRITE> LOG;
    std::vector<SOUND_RESTART> RESTARTS;
    while (!R->STOP) {
        int64_t TARGET = SAMPLES_AT(CLOCK::now() - T0);
        // At least one pass when a cut waits, even with no new sample to make.
        while ((DONE < TARGET || R->CUT) && !R->STOP) {
            int64_t N = TARGET - DONE;
            if (N > CAPACITY) N = CAPACITY;
            int64_t FIRST;
            bool CUT, MUSIC;
            {
                std::unique_lock<DEADLINE_MUTEX> L(R->M);
                if (!R->DRV) R->STOP = true; // the driver is gone: nothing left to play
                if (R->STOP) break;
                FIRST = DRIVER_POSITION(R->DRV);
                DRIVER_RENDER(R->DRV, BUF.data(), N);
                LOG.clear();
                DRIVER_TAKE_LOG(R->DRV, &LOG);
                DRIVER_TAKE_RESTARTS(R->DRV, &RESTARTS);
                CUT = R->CUT.exchange(false);
                MUSIC = DRIVER_PLAYING(R->DRV) && DRIVER_BUSY(R->DRV);
            }
            TAP_PIECE(LOG, RESTARTS, FIRST, N);
            if (R->WAITING > 0) R->RENDERED.notify_all();
            // What was rendered goes out even when a stop came meanwhile: the shutdown's
            // release follows it, with no gap between them. A cut's pass may render no
            // sample, but its log holds every write made since the last pass (the cut's,
            // and the next song's start): a file that missed them would replay without them.
            for (auto& S : R->OUTS) {
                std::lock_guard<DEADLINE_MUTEX> SL(S->M);
                if (S->CLOSED) continue;
                if (CUT) S->OUT->CUT();
                S->OUT->MUSIC(MUSIC);
                S->OUT->WRITE(BUF.data(), N, FIRST, LOG.data(), LOG.size());
            }
            DONE += N;
        }
        std::unique_lock<std::mutex> SL(R->NAP_M);
        R->NAP.wait_until(SL, T0 + TIME_OF(DONE + R->STEP),
                          [&R] { return R->STOP.load() || R->CUT.load(); });
    }
    {
        std::lock_guard<std::mutex> NL(R->NAP_M);
        R->STOPPED = true;
    }
    R->ENDED.notify_all();
}

// Opens every output named in LIST; false (and none kept) when one cannot be opened.
bool OPEN_OUTPUTS(const std::string& LIST, std::vector<std::unique_ptr<SLOT>>* OUTS) {
    std::vector<std::string> NAMES;
    for (const std::string& NAME : OUTPUT_NAMES(LIST))
        if (NAME != "none") NAMES.push_back(NAME);
    // The card first, so that a missing card leaves no file behind.
    std::stable_partition(NAMES.begin(), NAMES.end(),
                          [](const std::string& N) { return N.rfind("alsa", 0) == 0; });
    for (const std::string& NAME : NAMES) {
        std::string ERROR;
        std::unique_ptr<OUTPUT> O = OUTPUT_OPEN(NAME, &ERROR);
        if (!O) {
            DIAG("Sound output \"" + NAME + "\" cannot be opened: " + ERROR);
            OUTS->clear();
            return false;
        }
        OUTS->push_back(std::make_unique<SLOT>());
        OUTS->back()->OUT = std::move(O);
    }
    return true;
}

// FOR_TAPS: a driver even with no output, for the register tap alone.
bool INSTALL_OWN(const std::string& LIST, bool OFFLINE, bool FOR_TAPS = false) {
    SOUND_SHUTDOWN();
    std::vector<std::unique_ptr<SLOT>> OUTS;
    if (!OPEN_OUTPUTS(LIST, &OUTS)) return false;
    if (!OFFLINE && !FOR_TAPS && OUTS.empty()) return false; // "none": no driver
    DRIVER* DRV = DRIVER_CREATE();
    if (!DRV) return false;
    auto R = std::make_shared<RUNNER>();
    R->DRV = DRV;
    R->OUTS = std::move(OUTS);
    R->OFFLINE = OFFLINE;
    R->CAPTURING = OFFLINE && CAPTURE_ASKED;
    for (auto& S : R->OUTS)
        if (S->OUT->HEARD()) R->STEP = HEARD_STEP_SAMPLES;
    if (!OFFLINE) {
        // The thread takes no signals: they are the main thread's, where the platform
        // handles them.
        sigset_t ALL, OLD;
        sigfillset(&ALL);
        pthread_sigmask(SIG_BLOCK, &ALL, &OLD);
        R->THREAD = std::thread(THREAD_MAIN, R);
        R->THREAD_STARTED = true;
        pthread_sigmask(SIG_SETMASK, &OLD, nullptr);
    }
    // Complete before a shutdown on the signal thread can see it.
    PUBLISH(std::move(R));
    SET_IMAGE(OWN_ENTRY, OUR_VERSION);
    PLATFORM_INIT();
    if (!HOOK_REGISTERED) {
        ON_EXIT(SOUND_SHUTDOWN);
        HOOK_REGISTERED = true;
    }
    return true;
}

void TRACE_CALL(int16_t FN_NUM, const int16_t* BLOCK, bool HAS_BLOCK,
                std::initializer_list<int16_t> ARGS, int16_t ANSWER) {
    const char* TRACING = std::getenv("BELLRING_TRACE"); // the line costs more than the call
    if (!TRACING || !*TRACING) return;
    // Appended piece by piece: GCC 12 misreads a temporary string put in front of another.
    std::string LINE = "snd ";
    LINE += std::to_string(FN_NUM);
    if (HAS_BLOCK) {
        LINE += " [";
        for (int I = 0; BLOCK && I < SND_TIMBRE_WORDS; ++I) {
            if (I) LINE += ' ';
            LINE += std::to_string(BLOCK[I]);
        }
        LINE += ']';
    }
    for (int16_t A : ARGS) {
        LINE += ' ';
        LINE += std::to_string(A);
    }
    LINE += " -> ";
    LINE += std::to_string(ANSWER);
    TRACE(LINE.c_str());
}

int16_t CALL(int16_t FN_NUM, const int16_t* BLOCK, std::initializer_list<int16_t> ARGS) {
    SOUND_ARGS A{};
    A.BLOCK = BLOCK;
    for (int16_t W : ARGS) {
        if (A.COUNT == SND_MAX_ARGS) break;
        A.WORDS[A.COUNT++] = W;
    }
    const uint8_t* E = GETVECT(SOUND_VECTOR);
    if (!E) return 0;
    SOUND_ENTRY ENTRY;
    std::memcpy(&ENTRY, E, sizeof ENTRY);
    return ENTRY ? ENTRY(FN_NUM, &A) : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------

const uint8_t* GETVECT(uint8_t VECTOR) {
    return VECTORS[VECTOR];
}

void SOUND_INSTALL(SOUND_ENTRY ENTRY, uint16_t VERSION) {
    SOUND_SHUTDOWN();
    SET_IMAGE(ENTRY, VERSION);
}

uint16_t GETSOUNDDRVVERSION() {
    if (!VECTORS[SOUND_VECTOR] && !INSTALL_TRIED) {
        INSTALL_TRIED = true;
        const char* LIST = std::getenv("BELLRING_SOUND");
        if (LIST && *LIST) {
            INSTALL_OWN(LIST, false);
        } else if (!INSTALL_OWN("alsa", false) && SILENT_FALLBACK) {
            // No sound card here (a headless host): the music still plays, for the taps.
            DIAG("no sound card: the page plays for the consoles only");
            INSTALL_OWN("none", false, true);
        }
    }
    const uint8_t* E = GETVECT(SOUND_VECTOR);
    if (!E) return 0;
    uint8_t COPY[DETECTION_BYTES];
    std::memcpy(COPY, E - ENTRY_AT, sizeof COPY);
    if (std::memcmp(COPY + SIGNATURE_AT, SIGNATURE, SIGNATURE_BYTES) != 0) return 0;
    return static_cast<uint16_t>(COPY[0] | (COPY[1] << 8));
}

int16_t SOUNDCALL(int16_t FN_NUM, std::initializer_list<int16_t> ARGS) {
    int16_t ANSWER = CALL(FN_NUM, nullptr, ARGS);
    TRACE_CALL(FN_NUM, nullptr, false, ARGS, ANSWER);
    return ANSWER;
}

int16_t SOUNDCALL(int16_t FN_NUM, const int16_t* BLOCK, std::initializer_list<int16_t> ARGS) {
    int16_t ANSWER = CALL(FN_NUM, BLOCK, ARGS);
    TRACE_CALL(FN_NUM, BLOCK, true, ARGS, ANSWER);
    return ANSWER;
}

void SOUND_TAP_SET(SOUND_TAP T) {
    TAP.store(T);
}

void SOUND_CAPTURE(bool ON) {
    CAPTURE_ASKED = ON;
}

int16_t SOUND_OFFLINE(const char* OUTPUTS) {
    INSTALL_TRIED = true;
    if (!INSTALL_OWN(OUTPUTS ? OUTPUTS : "none", true)) return -1;
    return 0;
}

int64_t SOUND_RENDER(int64_t SAMPLES) {
    if (!RUN || !RUN->OFFLINE || SAMPLES <= 0) return 0;
    std::unique_lock<DEADLINE_MUTEX> L(RUN->M);
    if (!RUN->DRV) return 0;
    RENDER_OUT(SAMPLES);
    return SAMPLES;
}

int64_t SOUND_POSITION() {
    if (!RUN) return 0;
    std::unique_lock<DEADLINE_MUTEX> L(RUN->M);
    return RUN->DRV ? DRIVER_POSITION(RUN->DRV) : 0;
}

const SOUND_REG_WRITE* SOUND_CAPTURED_WRITES(int64_t* COUNT) {
    if (!RUN || !RUN->OFFLINE) {
        if (COUNT) *COUNT = 0;
        return nullptr;
    }
    if (COUNT) *COUNT = static_cast<int64_t>(RUN->CAPTURE_WRITES.size());
    return RUN->CAPTURE_WRITES.data();
}

const int16_t* SOUND_CAPTURED(int64_t* COUNT) {
    if (!RUN || !RUN->OFFLINE) {
        if (COUNT) *COUNT = 0;
        return nullptr;
    }
    if (COUNT) *COUNT = static_cast<int64_t>(RUN->CAPTURE.size());
    return RUN->CAPTURE.data();
}

void SOUND_SHUTDOWN() {
    std::shared_ptr<RUNNER> R;
    {
        std::lock_guard<std::mutex> RL(RUN_M);
        R = RUN;
    }
    if (!R) return;
    if (R->CLOSING.exchange(true)) {
        // Another thread (the signal thread, or the main thread's own call) is shutting
        // down: wait for it to finish, boundedly, so that neither ends the process before
        // the files are complete.
        std::unique_lock<std::mutex> CL(R->CLOSE_M);
        R->DONE.wait_for(CL, SECOND_CALLER_PATIENCE, [&R] { return R->CLOSED; });
        return;
    }
    bool JOINED = !R->THREAD_STARTED;
    if (R->THREAD.joinable()) {
        bool STOPPED;
        {
            std::unique_lock<std::mutex> NL(R->NAP_M);
            R->STOP = true;
            R->NAP.notify_one();
            // Bounded: the thread may be stuck in an output's write, which nothing can cut.
            STOPPED = R->ENDED.wait_for(NL, STOP_PATIENCE, [&R] { return R->STOPPED; });
        }
        if (STOPPED) {
            R->THREAD.join();
            JOINED = true;
        } else {
            R->THREAD.detach();
        }
    }
    auto UNTIL = std::chrono::steady_clock::now() + LOCK_PATIENCE;
    std::unique_lock<DEADLINE_MUTEX> L(R->M, std::defer_lock);
    bool LOCKED = L.try_lock_until(UNTIL);
    // The outputs that are free now; one the stuck thread is writing to is left to it.
    std::vector<std::pair<SLOT*, std::unique_lock<DEADLINE_MUTEX>>> HELD;
    for (auto& S : R->OUTS) {
        std::unique_lock<DEADLINE_MUTEX> SL(S->M, std::defer_lock);
        if (SL.try_lock_until(UNTIL) && !S->CLOSED) HELD.emplace_back(S.get(), std::move(SL));
    }
    int64_t END = 0;
    if (LOCKED && R->DRV) {
        // Everything keyed off and cut, and a short release rendered, so that the files
        // end in silence rather than in the middle of a note.
        DRIVER_SILENCE(R->DRV);
        int64_t FIRST = RENDER_PIECE(TAIL_SAMPLES);
        for (auto& H : HELD)
            H.first->OUT->WRITE(R->BUF.data(), TAIL_SAMPLES, FIRST, R->LOG.data(), R->LOG.size());
        END = DRIVER_POSITION(R->DRV);
        DRIVER_DESTROY(R->DRV);
        R->DRV = nullptr;
    }
    for (auto& H : HELD) {
        H.first->OUT->CLOSE(END);
        H.first->CLOSED = true;
    }
    HELD.clear();
    if (L.owns_lock()) L.unlock();
    // A thread left running still walks the outputs: they stay, with the record.
    if (JOINED) R->OUTS.clear();
    {
        std::lock_guard<std::mutex> CL(R->CLOSE_M);
        R->CLOSED = true;
    }
    R->DONE.notify_all();
}

void SOUND_SILENT_FALLBACK(bool ON) {
    SILENT_FALLBACK = ON;
}

void SOUND_RESET() {
    SOUND_SHUTDOWN();
    // A thread that could not be stopped keeps its share of the runner.
    PUBLISH(nullptr);
    std::memset(VECTORS, 0, sizeof VECTORS);
    std::memset(&IMAGE, 0, sizeof IMAGE);
    INSTALL_TRIED = false;
    SILENT_FALLBACK = false;
    CAPTURE_ASKED = false;
}

} // namespace platform
