// The whole door during a page with music: the CPU share of the process (its sound
// driver's thread included) while it pages, and how soon a sysop's key ends the page.
// Runs the door built beside this program, with the music going to a WAV file:
//   build/door_bench
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"

#include "bench/bench_door.h"

namespace {

using namespace door_launcher;

using bench_door::CPU_TICKS_OF;

// The CPU ticks of the whole process, of its main thread (the door's loop) and of the
// sound driver's thread (named "bellring-sound").
struct TICKS {
    long ALL = 0, DOOR = 0, DRIVER = 0;
};
TICKS CPU_TICKS(pid_t PID) {
    std::string BASE = "/proc/" + std::to_string(PID);
    TICKS T;
    T.ALL = CPU_TICKS_OF(BASE + "/stat");
    T.DOOR = CPU_TICKS_OF(BASE + "/task/" + std::to_string(PID) + "/stat");
    if (DIR* D = opendir((BASE + "/task").c_str())) {
        while (dirent* E = readdir(D)) {
            if (E->d_name[0] == '.') continue;
            std::string TASK = BASE + "/task/" + E->d_name;
            std::string NAME = READ_FILE(TASK + "/comm");
            if (NAME.rfind("bellring-sound", 0) == 0) T.DRIVER += CPU_TICKS_OF(TASK + "/stat");
        }
        closedir(D);
    }
    return T;
}

// A door in a scratch folder with the demo song, paging for a minute, the caller's reason
// given; true once the page has begun.
bool START_PAGE(DOOR& D, std::string& DIR, bool ALSA = false) {
    DIR = MAKE_DIR();
    WRITE_FILE(DIR + "/BELLRING.CFG",
               LINES({"bench", "Paging...", "60", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
    WRITE_FILE(DIR + "/DORINFO1.DEF",
               LINES({"BBS", "S", "O", "COM1", "38400", "0", "FIRST", "LAST", "LOCAL", "0"}));
    for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
        WRITE_FILE(DIR + "/" + NAME, READ_FILE(bench_door::BUILD_DIR() + "/demo/" + NAME));
    }
    DOOR_OPTIONS O;
    if (ALSA) {
        // The real ALSA code, on a device that writes to a file and plays on nothing.
        WRITE_FILE(DIR + "/asound.conf",
                   "pcm.bellring_null { type null }\n"
                   "pcm.bellring_file { type file slave.pcm \"bellring_null\" file \"" +
                       DIR + "/page.raw\" format \"raw\" }\n");
        O.ENV.push_back({"ALSA_CONFIG_PATH", DIR + "/asound.conf"});
        O.ENV.push_back({"BELLRING_SOUND", "alsa:bellring_file"});
    } else {
        O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
    }
    if (!START(D, DIR, O)) return false;
    if (!WAIT_REMOTE(D, "\x1b[s")) return false;
    TYPE_REMOTE(D, "Hello\r");
    return WAIT_LOCAL(D, "Press C to chat");
}

// The process's CPU share while it pages (in percent of one core), and the shares of its
// two busy threads: the door's loop and the sound driver.
void BM_PageWithMusicCpu(benchmark::State& STATE) {
    bool ALSA = STATE.range(0) != 0;
    STATE.SetLabel(ALSA ? "alsa" : "wav");
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR;
        if (!START_PAGE(D, DIR, ALSA)) {
            STATE.SkipWithError("the page did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        TICKS T0 = CPU_TICKS(D.PID);
        auto W0 = std::chrono::steady_clock::now();
        for (int I = 0; I < 200; I++) PUMP(D, 50); // ten seconds
        TICKS T1 = CPU_TICKS(D.PID);
        double WALL = std::chrono::duration<double>(std::chrono::steady_clock::now() - W0).count();
        auto SHARE = [&](long A, long B) {
            return 100.0 * static_cast<double>(B - A) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                   WALL;
        };
        STATE.counters["cpu_percent"] = SHARE(T0.ALL, T1.ALL);
        STATE.counters["door_percent"] = SHARE(T0.DOOR, T1.DOOR);
        STATE.counters["driver_percent"] = SHARE(T0.DRIVER, T1.DRIVER);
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
    bench_latency::REPORT_MS(STATE, MS);
}

BENCHMARK(BM_PageWithMusicCpu)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEndsThePage)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
