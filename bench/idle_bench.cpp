// Idle cost and latency of the door's waiting loops on the platform's key test: the CPU
// share of the page loop and of the line editor while nothing happens, and how soon a
// local key or a caller's byte is seen. Figures are reported as counters:
//   build/idle_bench
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"

#include "platform/line/fossil.h"
#include "platform/terminal/terminal.h"

namespace {

int64_t NS(clockid_t C) {
    timespec T;
    clock_gettime(C, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

struct RIG {
    int KEYS[2];
    int LINE[2];
    RIG() {
        if (pipe(KEYS) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, LINE) != 0) abort();
        setenv("BELLRING_COM1", ("fd:" + std::to_string(LINE[1])).c_str(), 1);
        unsetenv("BELLRING_TRACE");
        platform::FOSSIL_RESET();
        platform::TERMINAL_RESET();
        platform::TERMINAL_ATTACH(KEYS[0], open("/dev/null", O_WRONLY));
        if (platform::FOSSIL(platform::FOSSIL_INIT, 0) != platform::FOSSIL_SIGNATURE) abort();
    }
    ~RIG() {
        platform::FOSSIL_RESET();
        platform::TERMINAL_RESET();
        for (int FD : {KEYS[0], KEYS[1], LINE[0], LINE[1]}) close(FD);
    }
};

// One pass of the page loop: carrier, key test (the clock and the pump cost nothing here).
void PAGE_PASS() {
    platform::FOSSIL(platform::FOSSIL_STATUS, 0);
    if (platform::KBHIT()) platform::GETCH();
}

// One pass of the line editor: MYGETC (status, key test, then the status's data bit),
// then CARRIER. Returns the caller's byte, or -1.
int EDITOR_PASS() {
    uint16_t STATUS = platform::FOSSIL(platform::FOSSIL_STATUS, 0);
    int GOT = -1;
    if (platform::KBHIT()) {
        GOT = platform::GETCH();
    } else if (STATUS & 0x0100) {
        GOT = platform::FOSSIL(platform::FOSSIL_RECEIVE, 0) & 0x7F;
    }
    platform::FOSSIL(platform::FOSSIL_STATUS, 0);
    return GOT;
}

void IDLE(benchmark::State& STATE, bool PAGE, bool UNREAD_BYTES) {
    RIG R;
    if (UNREAD_BYTES) {
        // What the caller typed during the page waits in the receive buffer for the chat.
        if (write(R.LINE[0], "typed ahead", 11) != 11) abort();
    }
    for (auto _ : STATE) {
        int64_t WALL0 = NS(CLOCK_MONOTONIC), CPU0 = NS(CLOCK_PROCESS_CPUTIME_ID);
        long PASSES = 0;
        while (NS(CLOCK_MONOTONIC) - WALL0 < 2000000000LL) {
            if (PAGE) {
                PAGE_PASS();
            } else {
                EDITOR_PASS();
            }
            PASSES++;
        }
        double WALL = static_cast<double>(NS(CLOCK_MONOTONIC) - WALL0);
        double CPU = static_cast<double>(NS(CLOCK_PROCESS_CPUTIME_ID) - CPU0);
        STATE.counters["cpu_percent"] = 100.0 * CPU / WALL;
        STATE.counters["passes_per_s"] = static_cast<double>(PASSES) * 1e9 / WALL;
    }
}

// A thread writes a key or a caller's byte at irregular moments; the loop notes how long
// after the write it saw it. PAGE: the page loop's pass with its patient wait (it sleeps
// until something can change) and a local key, which is what ends a page.
void LATENCY(benchmark::State& STATE, bool CALLER, bool PAGE = false) {
    RIG R;
    platform::KEY_WAIT_PATIENT(PAGE);
    for (auto _ : STATE) {
        std::atomic<int64_t> SENT{0};
        std::vector<double> MS;
        for (int I = 0; I < 100; I++) {
            std::thread W([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(3000 + (I * 7919) % 9000));
                SENT = NS(CLOCK_MONOTONIC);
                if (write(CALLER ? R.LINE[0] : R.KEYS[1], "k", 1) != 1) abort();
            });
            int GOT = -1;
            while (GOT != 'k') {
                if (!PAGE) {
                    GOT = EDITOR_PASS();
                } else {
                    platform::FOSSIL(platform::FOSSIL_STATUS, 0);
                    if (platform::KBHIT()) GOT = platform::GETCH();
                }
            }
            MS.push_back(static_cast<double>(NS(CLOCK_MONOTONIC) - SENT) / 1e6);
            W.join();
        }
        bench_latency::REPORT_MS(STATE, MS);
    }
    platform::KEY_WAIT_PATIENT(false);
}

void BM_PageLoopIdle(benchmark::State& S) {
    IDLE(S, true, false);
}
void BM_PageLoopIdleWithUnreadCallerBytes(benchmark::State& S) {
    IDLE(S, true, true);
}
void BM_LineEditorIdle(benchmark::State& S) {
    IDLE(S, false, false);
}
void BM_LocalKeyLatency(benchmark::State& S) {
    LATENCY(S, false);
}
void BM_CallerByteLatency(benchmark::State& S) {
    LATENCY(S, true);
}
void BM_LocalKeyLatencyInThePage(benchmark::State& S) {
    LATENCY(S, false, true);
}

BENCHMARK(BM_PageLoopIdle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoopIdleWithUnreadCallerBytes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineEditorIdle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalKeyLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallerByteLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalKeyLatencyInThePage)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
