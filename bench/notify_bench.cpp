// The notify command (BELLRING_NOTIFY) as a sysop meets it: how soon after the caller's
// Enter the command starts (p50, p99 over 100 pages), and the door's CPU while it pages with
// and without a command. Runs the door built beside this program, music to a WAV file:
//   build/notify_bench
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"

#include "bench/bench_door.h"

namespace {

using namespace door_launcher;

// A door in a scratch folder at the reason prompt, the command in its environment.
bool AT_PROMPT(DOOR& D, std::string& DIR, const std::string& COMMAND) {
    DIR = MAKE_DIR();
    WRITE_FILE(DIR + "/BELLRING.CFG",
               LINES({"bench", "Paging...", "60", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
    WRITE_FILE(DIR + "/DORINFO1.DEF", LINES({"BBS", "S", "O", "COM1", "38400 BAUD,N,8,1", "0",
                                             "FIRST", "LAST", "LOCAL", "1"}));
    for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"})
        WRITE_FILE(DIR + "/" + NAME, READ_FILE(bench_door::BUILD_DIR() + "/demo/" + NAME));
    DOOR_OPTIONS O;
    O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
    O.ENV.push_back({"BELLRING_CONSOLE", "unix:" + DIR + "/node1.sock"});
    if (!COMMAND.empty()) O.ENV.push_back({"BELLRING_NOTIFY", COMMAND});
    if (!START(D, DIR, O)) return false;
    return WAIT_REMOTE(D, "\x1b[s");
}

int64_t REALTIME_NS() {
    timespec T{};
    clock_gettime(CLOCK_REALTIME, &T);
    return static_cast<int64_t>(T.tv_sec) * 1'000'000'000 + T.tv_nsec;
}

// From the caller's Enter to the command's start, as the command tells it: `date +%s%N`,
// its first act (a file's own time would be the kernel's coarse clock). The figure holds the
// start of `date` itself, a millisecond or so.
void BM_EnterToNotifyStart(benchmark::State& STATE) {
    std::vector<double> MS;
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR;
        if (!AT_PROMPT(D, DIR, "date +%s%N > started.new && mv started.new started")) {
            STATE.SkipWithError("the door did not start");
            break;
        }
        const int64_t T0 = REALTIME_NS();
        TYPE_REMOTE(D, "Hello there\r");
        struct stat ST;
        const auto UNTIL = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stat((DIR + "/started").c_str(), &ST) != 0 &&
               std::chrono::steady_clock::now() < UNTIL)
            PUMP(D, 1);
        const std::string SAID = READ_FILE(DIR + "/started");
        const int64_t T1 = SAID.empty() ? T0 : std::stoll(SAID);
        MS.push_back(static_cast<double>(T1 - T0) / 1e6);
        TYPE_LOCAL(D, "x");
        FINISH(D);
        CLOSE(D);
        REMOVE_DIR(DIR);
    }
    std::vector<double> SORTED = MS;
    std::sort(SORTED.begin(), SORTED.end());
    STATE.counters["p50_ms"] = SORTED.empty() ? 0 : SORTED[SORTED.size() / 2];
    bench_latency::REPORT_MS(STATE, MS);
}

// The door's CPU share (percent of one core) over its first five seconds of paging, from
// the Enter on: the command's start (a fork, its reaping) included when there is one.
void BM_PageCpu(benchmark::State& STATE) {
    const bool WITH = STATE.range(0) != 0;
    STATE.SetLabel(WITH ? "with BELLRING_NOTIFY" : "without");
    std::vector<double> SHARES;
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR;
        if (!AT_PROMPT(D, DIR, WITH ? "true" : "")) {
            STATE.SkipWithError("the door did not start");
            break;
        }
        const long T0 = bench_door::CPU_TICKS_OF("/proc/" + std::to_string(D.PID) + "/stat");
        const auto W0 = std::chrono::steady_clock::now();
        TYPE_REMOTE(D, "Hello there\r");
        for (int I = 0; I < 100; I++) PUMP(D, 50);
        const long T1 = bench_door::CPU_TICKS_OF("/proc/" + std::to_string(D.PID) + "/stat");
        const double WALL =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - W0).count();
        SHARES.push_back(100.0 * static_cast<double>(T1 - T0) /
                         static_cast<double>(sysconf(_SC_CLK_TCK)) / WALL);
        TYPE_LOCAL(D, "x");
        FINISH(D);
        CLOSE(D);
        REMOVE_DIR(DIR);
    }
    double SUM = 0;
    for (double S : SHARES) SUM += S;
    STATE.counters["cpu_percent"] = SHARES.empty() ? 0 : SUM / static_cast<double>(SHARES.size());
}

BENCHMARK(BM_EnterToNotifyStart)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageCpu)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
