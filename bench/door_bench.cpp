// The whole door during a page with music: the CPU share of the process (its sound
// driver's thread included) while it pages, and how soon a sysop's key ends the page.
// Runs the door built beside this program, with the music going to a WAV file:
//   build/door_bench
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// The build folder this program runs from, where the door and the demo are.
std::string BUILD_DIR() {
    char PATH[PATH_MAX] = {};
    ssize_t N = readlink("/proc/self/exe", PATH, sizeof PATH - 1);
    std::string SELF(PATH, N > 0 ? static_cast<size_t>(N) : 0);
    return SELF.substr(0, SELF.rfind('/'));
}
std::string EXE_PATH_TEXT;
const char* EXE_PATH() {
    EXE_PATH_TEXT = BUILD_DIR() + "/bellring";
    return EXE_PATH_TEXT.c_str();
}

} // namespace

#define BELLRING_BINARY_DIR BUILD_DIR()
#define BELLRING_EXE EXE_PATH()
#include "tests/door_harness.h"

namespace {

using namespace door_harness;

// CPU time of the process so far, in clock ticks.
long CPU_TICKS(pid_t PID) {
    std::string STAT = READ_FILE("/proc/" + std::to_string(PID) + "/stat");
    size_t AT = STAT.rfind(')');
    if (AT == std::string::npos) return 0;
    long UTIME = 0, STIME = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (sscanf(STAT.c_str() + AT + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &UTIME,
               &STIME) != 2) {
        return 0;
    }
    return UTIME + STIME;
}

// A door in a scratch folder with the demo song, paging for a minute, the caller's reason
// given; true once the page has begun.
bool START_PAGE(DOOR& D, std::string& DIR) {
    DIR = MAKE_DIR();
    WRITE_FILE(DIR + "/BELLRING.CFG",
               LINES({"bench", "Paging...", "60", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
    WRITE_FILE(DIR + "/DORINFO1.DEF",
               LINES({"BBS", "S", "O", "COM1", "38400", "0", "FIRST", "LAST", "LOCAL", "0"}));
    for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
        WRITE_FILE(DIR + "/" + NAME, READ_FILE(BUILD_DIR() + "/demo/" + NAME));
    }
    DOOR_OPTIONS O;
    O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
    if (!START(D, DIR, O)) return false;
    if (!WAIT_REMOTE(D, "\x1b[s")) return false;
    TYPE_REMOTE(D, "Hello\r");
    return WAIT_LOCAL(D, "Press C to chat");
}

void BM_PageWithMusicCpu(benchmark::State& STATE) {
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR;
        if (!START_PAGE(D, DIR)) {
            STATE.SkipWithError("the page did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long T0 = CPU_TICKS(D.PID);
        auto W0 = std::chrono::steady_clock::now();
        for (int I = 0; I < 100; I++) PUMP(D, 50); // five seconds
        long T1 = CPU_TICKS(D.PID);
        double WALL = std::chrono::duration<double>(std::chrono::steady_clock::now() - W0).count();
        STATE.counters["cpu_percent"] =
            100.0 * static_cast<double>(T1 - T0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / WALL;
        TYPE_LOCAL(D, "x");
        FINISH(D);
        CLOSE(D);
        REMOVE_DIR(DIR);
    }
}

void BM_KeyEndsThePage(benchmark::State& STATE) {
    std::vector<double> MS;
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR;
        if (!START_PAGE(D, DIR)) {
            STATE.SkipWithError("the page did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + 37 * MS.size()));
        auto T0 = std::chrono::steady_clock::now();
        TYPE_LOCAL(D, "x");
        // The first byte of the door's answer to the key, on the local screen.
        WAIT_LOCAL(D, "Returning to the BBS", 5000);
        MS.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0)
                .count());
        FINISH(D);
        CLOSE(D);
        REMOVE_DIR(DIR);
    }
    std::sort(MS.begin(), MS.end());
    double SUM = 0;
    for (double M : MS) SUM += M;
    STATE.counters["mean_ms"] = MS.empty() ? 0 : SUM / static_cast<double>(MS.size());
    STATE.counters["max_ms"] = MS.empty() ? 0 : MS.back();
}

BENCHMARK(BM_PageWithMusicCpu)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEndsThePage)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
