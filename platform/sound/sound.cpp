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

// The thread's step: it wakes this often, renders what the clock has passed and writes it
// out. A card is fed every 20 ms (its write-ahead of 30 ms outlasts a step); files, which
// nobody hears as they are written, twice a second; with no output at all the thread has
// nothing to write and sleeps. Function 5 wakes the thread at once either way, so the card
// is cut without waiting for the step. The program's own waits render too, when the music
// needs them (below), never writing to an output: that is the thread's alone.
constexpr int64_t HEARD_STEP_SAMPLES = 994; // about 20 ms
constexpr auto FILE_STEP = std::chrono::milliseconds(500);
constexpr int64_t LOCKED_PIECE_SAMPLES = 8192;   // rendered at most under the driver's lock
constexpr int64_t HELD_MAX_SAMPLES = 10 * 49716; // rendered, not yet written: the waits stop
// While a console plays the tap's writes, the program's waits render every TAP_STEP, so
// that what the console plays (60 ms behind the chip) has always come.
constexpr int64_t TAP_STEP_NS = 50'000'000;
// A due time already passed whose render another thread holds is looked at again this
// much later, instead of at once.
constexpr int64_t RETRY_NS = 1'000'000;
// A caller asking function 4 again within this time of an answer 1 is polling it in a
// loop: it waits up to POLL_WAIT before the next answer instead of spinning. A caller that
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
    bool HEARD = false;     // an output is heard as it plays (a card)
    bool CHIP_RUNS = true;  // some output (or the offline capture) takes the samples
    std::vector<std::unique_ptr<SLOT>> OUTS; // only a joined thread's outputs are let go
    bool THREAD_STARTED = false;
    std::thread THREAD;
    std::chrono::steady_clock::time_point T0; // sample 0 of the real-time clock

    // RENDER_M orders the renders (whichever thread makes them) and guards what they hold
    // for the outputs: HELD, HELD_SAMPLES, HELD_WRITES. Taken before M, never while an
    // output is written.
    struct PIECE {
        int64_t FIRST, N;
        size_t SAMPLES_AT, WRITES_AT, NWRITES;
        bool MUSIC;
    };
    std::mutex RENDER_M;
    std::vector<PIECE> HELD;
    std::vector<int16_t> HELD_SAMPLES;
    std::vector<REG_WRITE> HELD_WRITES;
    std::vector<int16_t> PIECE_BUF; // under RENDER_M: one piece's samples
    std::vector<REG_WRITE> PIECE_LOG;
    std::vector<SOUND_RESTART> PIECE_RESTARTS;
    std::atomic<int64_t> RENDERED_NS{0}; // NOW_NS of the last render to the clock

    // What the program waits for from the driver, under M: room in the queue that refused
    // its last call (WANT_QUEUE), or the end of the music after function 4 answered 1.
    enum class WANT { NOTHING, ROOM, IDLE };
    WANT WANTS = WANT::NOTHING;
    int WANT_QUEUE = -1;
    std::atomic<int64_t> WANT_DUE_NS{-1}; // when it will be there (0: it is), -1 never
    // The driver was set up afresh (function 0, a song's set-up): the song's events come
    // at the program's next pass, so the one wait that follows does not sleep (SOON_NOW,
    // the program's own, from SOON as that wait begins).
    std::atomic<bool> SOON{false};
    bool SOON_NOW = false;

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
    std::condition_variable_any RENDERED; // with M: another piece has been rendered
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

int64_t SAMPLES_AT_NS(int64_t NS) {
    return static_cast<int64_t>(__int128{NS} * OPL2_CLOCK_HZ /
                                (__int128{OPL2_CLOCKS_PER_SAMPLE} * 1000000000));
}

int64_t NS_OF(int64_t SAMPLES) {
    return static_cast<int64_t>(__int128{SAMPLES} * OPL2_CLOCKS_PER_SAMPLE * 1000000000 /
                                OPL2_CLOCK_HZ);
}

int64_t T0_NS(const RUNNER& R) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(R.T0.time_since_epoch()).count();
}

// Under R.M: when what the program waits for will be there, on the NOW_NS clock (0: it
// is). An action at sample S is carried out by a render that reaches S.
void WANT_UPDATE(RUNNER& R) {
    int64_t SAMPLES = -1;
    bool THERE = false;
    if (R.WANTS == RUNNER::WANT::ROOM) {
        THERE = DRIVER_HAS_ROOM(R.DRV, R.WANT_QUEUE);
        SAMPLES = DRIVER_SAMPLES_TO_ROOM(R.DRV, R.WANT_QUEUE);
    } else if (R.WANTS == RUNNER::WANT::IDLE) {
        THERE = !DRIVER_BUSY(R.DRV);
        SAMPLES = DRIVER_SAMPLES_TO_NEXT(R.DRV);
    }
    if (THERE) {
        R.WANT_DUE_NS = 0;
    } else if (SAMPLES < 0) {
        R.WANT_DUE_NS = -1;
    } else {
        R.WANT_DUE_NS = T0_NS(R) + NS_OF(DRIVER_POSITION(R.DRV) + SAMPLES + 1);
    }
}

// Keeps a rendered piece for the outputs (the thread writes it). Under R.RENDER_M.
void HOLD(RUNNER& R, int64_t FIRST, int64_t N, bool MUSIC) {
    R.HELD.push_back(RUNNER::PIECE{FIRST, N, R.HELD_SAMPLES.size(), R.HELD_WRITES.size(),
                                   R.PIECE_LOG.size(), MUSIC});
    if (N > 0)
        R.HELD_SAMPLES.insert(R.HELD_SAMPLES.end(), R.PIECE_BUF.data(), R.PIECE_BUF.data() + N);
    R.HELD_WRITES.insert(R.HELD_WRITES.end(), R.PIECE_LOG.begin(), R.PIECE_LOG.end());
}

// Renders up to the clock's present sample, in pieces, each under the driver's lock: the
// register writes to the tap, the samples (when anyone takes them) held for the thread to
// write. WAIT false: nothing is done when another thread renders right now, or when what
// is held has grown full (the thread is stuck in an output). AT_LEAST_ONE: one pass even
// with no sample to make (a cut's writes go out at once). False when nothing was rendered.
bool RENDER_TO_NOW(RUNNER& R, bool WAIT, bool AT_LEAST_ONE = false) {
    std::unique_lock<std::mutex> RL(R.RENDER_M, std::defer_lock);
    if (WAIT) {
        RL.lock();
    } else if (!RL.try_lock() || R.HELD_SAMPLES.size() > static_cast<size_t>(HELD_MAX_SAMPLES)) {
        return false;
    }
    const int64_t NOW = NOW_NS();
    const int64_t TARGET = SAMPLES_AT_NS(NOW - T0_NS(R));
    bool ANY = false;
    for (;;) {
        int64_t FIRST = 0, N = 0;
        bool MUSIC = false;
        {
            std::unique_lock<DEADLINE_MUTEX> L(R.M);
            if (!R.DRV) return ANY;
            FIRST = DRIVER_POSITION(R.DRV);
            N = std::min(TARGET - FIRST, LOCKED_PIECE_SAMPLES);
            if (N <= 0 && (ANY || !AT_LEAST_ONE)) break;
            if (N < 0) N = 0;
            int16_t* OUT = nullptr;
            if (R.CHIP_RUNS) {
                R.PIECE_BUF.resize(static_cast<size_t>(std::max<int64_t>(N, 1)));
                OUT = R.PIECE_BUF.data();
            }
            DRIVER_RENDER(R.DRV, OUT, N);
            R.PIECE_LOG.clear();
            DRIVER_TAKE_LOG(R.DRV, &R.PIECE_LOG);
            DRIVER_TAKE_RESTARTS(R.DRV, &R.PIECE_RESTARTS);
            MUSIC = DRIVER_PLAYING(R.DRV) && DRIVER_BUSY(R.DRV);
            WANT_UPDATE(R);
        }
        ANY = true;
        TAP_PIECE(R.PIECE_LOG, R.PIECE_RESTARTS, FIRST, N);
        if (R.WAITING > 0) R.RENDERED.notify_all();
        if (!R.OUTS.empty()) HOLD(R, FIRST, N, MUSIC);
        if (FIRST + N >= TARGET) break;
    }
    R.RENDERED_NS = NOW;
    return ANY;
}

// What the renders held, taken for writing.
struct HELD_OUT {
    std::vector<RUNNER::PIECE> PIECES;
    std::vector<int16_t> SAMPLES;
    std::vector<REG_WRITE> WRITES;
};

void TAKE_HELD(RUNNER& R, HELD_OUT* H) {
    H->PIECES.clear();
    H->SAMPLES.clear();
    H->WRITES.clear();
    std::lock_guard<std::mutex> RL(R.RENDER_M);
    H->PIECES.swap(R.HELD);
    H->SAMPLES.swap(R.HELD_SAMPLES);
    H->WRITES.swap(R.HELD_WRITES);
}

// One output gets the pieces, in order; the caller holds its lock.
void WRITE_HELD(OUTPUT& O, const HELD_OUT& H, bool CUT) {
    if (CUT) O.CUT();
    for (const RUNNER::PIECE& P : H.PIECES) {
        O.MUSIC(P.MUSIC);
        O.WRITE(H.SAMPLES.data() + P.SAMPLES_AT, P.N, P.FIRST, H.WRITES.data() + P.WRITES_AT,
                P.NWRITES);
    }
}

// Function 4 and the calls that start, stop or move the song clock act at the clock's
// present sample: what it has passed is rendered first (unless another thread is at it).
bool ACTS_NOW(int16_t FN_NUM) {
    return FN_NUM == SND_IS_BUSY || FN_NUM == SND_SET_PLAYING || FN_NUM == SND_SET_SONG_TIME ||
           FN_NUM == SND_STOP || FN_NUM == SND_INIT;
}

// What the program now waits for, after its call: room in a queue that refused it, the
// music's end after function 4 answered 1, the song's events after function 0. A call
// taken by a queue ends only a wait for room: the song's set-up queues its tempo after
// function 0, and the events still come at the next pass (had the take ended that wait,
// every repeat of the song would have waited for the next second).
void WANT_AFTER_CALL(RUNNER& R, int16_t FN_NUM, int16_t ANSWER) {
    const int QUEUE = DRIVER_QUEUE_OF(R.DRV, FN_NUM);
    if (FN_NUM == SND_INIT) {
        R.SOON = true;
    } else if (FN_NUM == SND_IS_BUSY || FN_NUM == SND_STOP ||
               (QUEUE >= 0 && ANSWER == SND_QUEUE_FULL)) {
        R.SOON = false;
    }
    if (QUEUE >= 0) {
        if (ANSWER == SND_QUEUE_FULL) {
            R.WANTS = RUNNER::WANT::ROOM;
            R.WANT_QUEUE = QUEUE;
        } else if (R.WANTS == RUNNER::WANT::ROOM) {
            R.WANTS = RUNNER::WANT::NOTHING;
        }
    } else if (FN_NUM == SND_IS_BUSY) {
        R.WANTS = ANSWER == 1 ? RUNNER::WANT::IDLE : RUNNER::WANT::NOTHING;
    } else if (FN_NUM == SND_INIT || FN_NUM == SND_STOP) {
        R.WANTS = RUNNER::WANT::NOTHING;
    } else {
        return;
    }
    WANT_UPDATE(R);
}

int16_t OWN_ENTRY(int16_t FN_NUM, const SOUND_ARGS* ARGS) {
    if (!RUN) return 0;
    RUNNER& R = *RUN;
    if (!R.OFFLINE && ACTS_NOW(FN_NUM)) RENDER_TO_NOW(R, false);
    std::unique_lock<DEADLINE_MUTEX> L(R.M);
    if (!R.DRV) return 0;
    if (R.OFFLINE && FN_NUM == SND_IS_BUSY) PLAY_SOMETHING();
    int16_t ANSWER = DRIVER_CALL(R.DRV, FN_NUM, ARGS);
    if (R.OFFLINE) return ANSWER;
    WANT_AFTER_CALL(R, FN_NUM, ANSWER);
    if (FN_NUM == SND_STOP) {
        // The card is cut now, not at the thread's next step.
        R.CUT = true;
        { std::lock_guard<std::mutex> NL(R.NAP_M); }
        R.NAP.notify_one();
    }
    // A caller polling function 4 in a loop waits a little instead of spinning; its next
    // call renders what the clock has passed meanwhile.
    if (FN_NUM == SND_IS_BUSY && ANSWER == 1) {
        auto NOW = std::chrono::steady_clock::now();
        bool POLLING = NOW - R.LAST_BUSY < POLLING_GAP;
        if (POLLING) {
            R.WAITING++;
            R.RENDERED.wait_for(L, POLL_WAIT);
            R.WAITING--;
        }
        R.LAST_BUSY = POLLING ? std::chrono::steady_clock::now() : NOW;
    }
    return ANSWER;
}

// The real-time thread: renders what the monotonic clock has passed (what the program's
// waits have not rendered already) and writes it to the outputs, each under its own lock,
// once a step; with no output it only waits for the end.
void THREAD_MAIN(std::shared_ptr<RUNNER> R) {
    pthread_setname_np(pthread_self(), "bellring-sound"); // for top -H and the benchmarks
    HELD_OUT H;
    while (!R->STOP) {
        const bool CUT = R->CUT.exchange(false);
        RENDER_TO_NOW(*R, true, CUT);
        {
            std::unique_lock<DEADLINE_MUTEX> L(R->M);
            if (!R->DRV) break; // the driver is gone: nothing left to play
        }
        // What was rendered goes out even when a stop came meanwhile: the shutdown's
        // release follows it, with no gap between them. A cut's pass may render no
        // sample, but its log holds every write made since the last pass (the cut's,
        // and the next song's start): a file that missed them would replay without them.
        TAKE_HELD(*R, &H);
        for (auto& S : R->OUTS) {
            std::lock_guard<DEADLINE_MUTEX> SL(S->M);
            if (!S->CLOSED) WRITE_HELD(*S->OUT, H, CUT);
        }
        auto AWAKE = [&R] { return R->STOP.load() || R->CUT.load(); };
        std::unique_lock<std::mutex> SL(R->NAP_M);
        if (R->HEARD) {
            const int64_t NEXT = SAMPLES_AT_NS(NOW_NS() - T0_NS(*R)) + HEARD_STEP_SAMPLES;
            R->NAP.wait_until(SL, R->T0 + std::chrono::nanoseconds(NS_OF(NEXT)), AWAKE);
        } else if (!R->OUTS.empty()) {
            R->NAP.wait_for(SL, FILE_STEP, AWAKE);
        } else {
            R->NAP.wait(SL, AWAKE);
        }
    }
    {
        std::lock_guard<std::mutex> NL(R->NAP_M);
        R->STOPPED = true;
    }
    R->ENDED.notify_all();
}

// ---- the music in the program's waits ----
// The key test's wait ends when the music needs the program (room again in the queue that
// refused it, the song played out) or, while a console plays the tap's writes, every
// TAP_STEP; the wait's first step then renders what is due, before the consoles' source
// sends the chip's writes on.

std::atomic<bool> TAP_HEARD{false}; // SOUND_TAP_HEARD

// When the music next needs a render from the program's waits (NOW: at once), -1 never.
int64_t MUSIC_RENDER_AT(const RUNNER& R, int64_t NOW) {
    const int64_t WANT = R.WANT_DUE_NS.load();
    int64_t AT = WANT == 0 ? NOW : WANT;
    if (TAP_HEARD.load()) {
        const int64_t STEP = R.RENDERED_NS.load() + TAP_STEP_NS;
        if (AT < 0 || STEP < AT) AT = STEP;
    }
    return AT;
}

int64_t MUSIC_DUE_NS() {
    if (!RUN || RUN->OFFLINE) return -1;
    const int64_t NOW = NOW_NS();
    // The program has something to do.
    if (RUN->SOON_NOW || RUN->WANT_DUE_NS.load() == 0) return NOW;
    const int64_t AT = MUSIC_RENDER_AT(*RUN, NOW);
    // Passed, and still not rendered: another thread holds the render right now.
    return AT >= 0 && AT <= NOW ? NOW + RETRY_NS : AT;
}

void MUSIC_BEFORE_WAIT() {
    if (!RUN || RUN->OFFLINE) return;
    RUN->SOON_NOW = RUN->SOON.exchange(false);
    const int64_t NOW = NOW_NS();
    const int64_t AT = MUSIC_RENDER_AT(*RUN, NOW);
    if (AT >= 0 && AT <= NOW) RENDER_TO_NOW(*RUN, false);
}

// Something came (a key, a line, a console): the chip's state is brought up to the
// present first, so that a console attaching now starts from it.
void MUSIC_AFTER_WAIT() {
    if (RUN && !RUN->OFFLINE) RENDER_TO_NOW(*RUN, false);
}

const WAIT_SOURCE MUSIC_SOURCE = {MUSIC_BEFORE_WAIT, nullptr, MUSIC_AFTER_WAIT, nullptr,
                                  MUSIC_DUE_NS};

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
        if (S->OUT->HEARD()) R->HEARD = true;
    // Nobody takes the door's own samples when it has no output: its chip is not run
    // (the song, the registers and the tap go on; a console plays on a chip of its own).
    R->CHIP_RUNS = OFFLINE || !R->OUTS.empty();
    R->T0 = std::chrono::steady_clock::now();
    R->RENDERED_NS = NOW_NS();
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
    if (!OFFLINE) WAIT_SOURCE_ADD(&MUSIC_SOURCE, true);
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

void SOUND_TAP_HEARD(bool ON) {
    TAP_HEARD.store(ON);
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
    // The music up to this moment, as the thread would have written it at its next step.
    HELD_OUT REST;
    if (!R->OFFLINE) {
        RENDER_TO_NOW(*R, true);
        TAKE_HELD(*R, &REST);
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
        for (auto& S : HELD) {
            WRITE_HELD(*S.first->OUT, REST, false);
            S.first->OUT->WRITE(R->BUF.data(), TAIL_SAMPLES, FIRST, R->LOG.data(), R->LOG.size());
        }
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
