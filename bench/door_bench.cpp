// The whole door during a page with music: the CPU share of the process (its sound
// driver's thread included) while it pages, its wake-ups by what hears the music, and how
// soon a sysop's key ends the page. Runs the door built beside this program:
//   build/door_bench
//   BELLRING_BENCH_BEFORE=/tmp/old/build BELLRING_BENCH_WINDOW_S=20 build/door_bench
//       --benchmark_filter=DoorDuringAPage --benchmark_repetitions=3  (one line)
#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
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
    if (!WAIT_LOCAL(D, "\x1b[s")) return false;
    TYPE_REMOTE(D, "Hello\r");
    return WAIT_LOCAL(D, "Press C to chat");
}

// The process's CPU share while it pages (in percent of one core), and the shares of its
// two busy threads: the door's loop and the sound driver.
void BM_PageWithMusicCpu(benchmark::State& STATE) {
    bench_door::USE_BUILD(false); // this build's door, whatever the case before ran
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
    const bool BEFORE = STATE.range(0) != 0;
    if (bench_door::BUILD_OR_SKIP(STATE, BEFORE).empty()) return;
    STATE.SetLabel(BEFORE ? "before" : "now");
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

// ---- the door during a page, by what hears it ----
//
// The whole process's CPU share (utime + stime from /proc, every thread) and its wake-ups
// a second (voluntary and involuntary context switches of every thread) over a window of
// BELLRING_BENCH_WINDOW_S seconds (60 unset) while it pages with the demo song, for three
// outputs: a WAV file; a WAV file and `ringtool console` attached (its own CPU not
// counted); no output and no console (no sound card: the music plays for a console that
// may come). With BELLRING_BENCH_BEFORE naming another build folder, each case runs that
// build's door (and console) too, right after this one's: the two side by side.

enum HEARS { WAV = 0, WAV_AND_CONSOLE = 1, NOBODY = 2 };

// A console of BUILD attached to the socket, its terminal a pseudo-terminal drained by
// nobody but the kernel's buffer (it writes little while the page goes on).
pid_t START_CONSOLE(const std::string& BUILD, const std::string& DIR, int* MASTER) {
    std::string EXE = BUILD + "/ringtool", SOCK = DIR + "/node1.sock";
    std::string SOUND = "BELLRING_SOUND=wav:" + DIR + "/console.wav";
    pid_t PID = forkpty(MASTER, nullptr, nullptr, nullptr);
    if (PID == 0) {
        putenv(SOUND.data());
        char* ARGV[] = {EXE.data(), const_cast<char*>("console"), SOCK.data(), nullptr};
        execv(EXE.c_str(), ARGV);
        _exit(127);
    }
    return PID;
}

void BM_DoorDuringAPage(benchmark::State& STATE) {
    const auto CASE = static_cast<HEARS>(STATE.range(0));
    const bool BEFORE = STATE.range(1) != 0;
    const std::string BUILD = bench_door::BUILD_OR_SKIP(STATE, BEFORE);
    if (BUILD.empty()) return;
    static const char* const NAMES[] = {"wav", "wav+console", "nobody"};
    STATE.SetLabel(std::string(NAMES[CASE]) + (BEFORE ? " before" : " now"));
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR = bench_door::NODE_FOLDER("600");
        DOOR_OPTIONS O;
        O.ENV.push_back({"BELLRING_CONSOLE", "unix:" + DIR + "/node1.sock"});
        if (CASE == NOBODY) {
            O.ENV.push_back({"BELLRING_SOUND", ""});
            O.ENV.push_back({"ALSA_CONFIG_PATH", "/dev/null"}); // no card: no output at all
        } else {
            O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
        }
        pid_t CON = -1;
        int MASTER = -1;
        bool STARTED = START(D, DIR, O) && WAIT_LOCAL(D, "\x1b[s");
        if (STARTED && CASE == WAV_AND_CONSOLE) CON = START_CONSOLE(BUILD, DIR, &MASTER);
        if (STARTED) {
            TYPE_REMOTE(D, "Hello\r");
            STARTED = WAIT_LOCAL(D, "Press C to chat");
        }
        if (!STARTED) {
            STATE.SkipWithError("the page did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long T0 = CPU_TICKS_OF("/proc/" + std::to_string(D.PID) + "/stat");
        const long W0 = bench_door::WAKEUPS_OF(D.PID);
        const auto C0 = std::chrono::steady_clock::now();
        // The harness's pump reads what the door shows; it wakes only for that.
        const auto UNTIL = C0 + std::chrono::seconds(bench_door::WINDOW_S(60));
        while (std::chrono::steady_clock::now() < UNTIL) {
            PUMP(D, 200);
            char BUF[4096];
            while (MASTER >= 0) {
                pollfd P{MASTER, POLLIN, 0};
                if (poll(&P, 1, 0) <= 0 || read(MASTER, BUF, sizeof BUF) <= 0) break;
            }
        }
        const long T1 = CPU_TICKS_OF("/proc/" + std::to_string(D.PID) + "/stat");
        const long W1 = bench_door::WAKEUPS_OF(D.PID);
        const double WALL =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - C0).count();
        STATE.counters["cpu_percent"] =
            100.0 * static_cast<double>(T1 - T0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / WALL;
        STATE.counters["wakeups_per_s"] = static_cast<double>(W1 - W0) / WALL;
        bench_door::END_PAGE(D, CON, MASTER, DIR);
    }
}

BENCHMARK(BM_DoorDuringAPage)
    ->ArgsProduct({{WAV, WAV_AND_CONSOLE, NOBODY}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PageWithMusicCpu)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEndsThePage)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
