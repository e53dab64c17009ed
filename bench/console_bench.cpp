// The sysop's console: how soon a key typed at a console reaches the door (measured as
// the round trip to the door's echo of it on the console's copy of the screen, from a
// socket of the bench's own and through `ringtool console`'s terminal), the
// CPU that an attached `ringtool console` adds to a page with music (door and console
// together, against the door alone), and the console's own CPU on a folder of 1, 50 or
// 250 paging doors. Runs the programs built beside this one:
//   build/console_bench
//   BELLRING_BENCH_BEFORE=/tmp/old/build BELLRING_BENCH_WINDOW_S=25 build/console_bench
//       --benchmark_filter=ConsoleWithNodes  (one line: the earlier build's side by side)
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"

#include "sysop/wire/wire.h"

#include "bench/bench_door.h"

namespace {

using namespace door_launcher;
using STEADY = std::chrono::steady_clock;

long CPU_TICKS(pid_t PID) {
    return bench_door::CPU_TICKS_OF("/proc/" + std::to_string(PID) + "/stat");
}

// A door at its intake with a console socket in its scratch folder; if it does not get
// there, the case is skipped.
bool START_DOOR(benchmark::State& STATE, DOOR& D, std::string& DIR) {
    DIR = bench_door::NODE_FOLDER("60");
    DOOR_OPTIONS O;
    O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
    O.ENV.push_back({"BELLRING_CONSOLE", "unix:" + DIR + "/node1.sock"});
    if (START(D, DIR, O) && WAIT_LOCAL(D, "\x1b[s")) return true;
    STATE.SkipWithError("the door did not start");
    return false;
}

// A key from a console at the reason prompt, until the door's echo of it comes back on
// the console's screen frames: the door's wait wakes for the socket, takes the key as
// the local keyboard's, and echoes it. Keys alternate with Backspace, a few ms apart,
// so that each finds the door in its idle wait.
void BM_ConsoleKeyRoundTrip(benchmark::State& STATE) {
    const bool BEFORE = STATE.range(0) != 0;
    if (bench_door::BUILD_OR_SKIP(STATE, BEFORE).empty()) return;
    STATE.SetLabel(BEFORE ? "before" : "now");
    DOOR D;
    std::string DIR;
    if (!START_DOOR(STATE, D, DIR)) return;
    int FD = DIAL(DIR + "/node1.sock");
    std::string HELLO;
    sysop::PUT_HELLO(&HELLO, 0);
    WRITE_ALL<true>(FD, HELLO);
    sysop::FRAME_READER R(sysop::SIDE::CONSOLE);
    std::vector<double> MS;
    int I = 0;
    for (auto _ : STATE) {
        PUMP(D, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + (I * 7) % 15));
        std::string KEY, SEEN;
        const char* K = (I++ % 2 == 0) ? "x" : "\x08";
        sysop::PUT_BYTES(&KEY, sysop::T_KEYS, reinterpret_cast<const uint8_t*>(K), 1);
        const std::string ECHOED = K[0] == 'x' ? "x" : "\x1b[1D";
        auto T0 = STEADY::now();
        WRITE_ALL<true>(FD, KEY);
        while (SEEN.find(ECHOED) == std::string::npos &&
               STEADY::now() - T0 < std::chrono::seconds(2)) {
            pollfd P{FD, POLLIN, 0};
            if (poll(&P, 1, 100) <= 0) continue;
            uint8_t BUF[4096];
            ssize_t N = read(FD, BUF, sizeof BUF);
            if (N <= 0) break;
            R.FEED(BUF, static_cast<size_t>(N));
            sysop::MESSAGE M;
            while (R.NEXT(&M) == sysop::FRAME_READER::GOT)
                if (M.TYPE == sysop::T_SCREEN) SEEN += M.BYTES;
        }
        MS.push_back(std::chrono::duration<double, std::milli>(STEADY::now() - T0).count());
    }
    close(FD);
    TYPE_REMOTE(D, "Hi\r");
    FINISH(D);
    CLOSE(D);
    REMOVE_DIR(DIR);
    bench_latency::REPORT_MS(STATE, MS);
}

// The same key typed at `ringtool console`'s own terminal (attached to the door's socket):
// the console's wait wakes for it, sends it on, and shows the door's echo of it on its
// terminal, where the round trip ends.
void BM_RingtoolConsoleKeyRoundTrip(benchmark::State& STATE) {
    const bool BEFORE = STATE.range(0) != 0;
    const std::string BUILD = bench_door::BUILD_OR_SKIP(STATE, BEFORE);
    if (BUILD.empty()) return;
    STATE.SetLabel(BEFORE ? "before" : "now");
    DOOR D;
    std::string DIR;
    if (!START_DOOR(STATE, D, DIR)) return;
    std::string EXE = BUILD + "/ringtool", SOCK = DIR + "/node1.sock";
    std::string SOUND = "BELLRING_SOUND=none";
    int MASTER = -1;
    const pid_t CON = forkpty(&MASTER, nullptr, nullptr, nullptr);
    if (CON == 0) {
        putenv(SOUND.data());
        char* ARGV[] = {EXE.data(), const_cast<char*>("console"), SOCK.data(), nullptr};
        execv(EXE.c_str(), ARGV);
        _exit(127);
    }
    // What the console's terminal shows within WAIT_MS, until it holds NEEDLE.
    auto READ_UNTIL = [&](std::string* SEEN, const std::string& NEEDLE, int WAIT_MS) {
        const auto T0 = STEADY::now();
        while (SEEN->find(NEEDLE) == std::string::npos &&
               STEADY::now() - T0 < std::chrono::milliseconds(WAIT_MS)) {
            pollfd P{MASTER, POLLIN, 0};
            char BUF[4096];
            ssize_t N = poll(&P, 1, 20) > 0 ? read(MASTER, BUF, sizeof BUF) : 0;
            if (N < 0) break;
            SEEN->append(BUF, static_cast<size_t>(N));
        }
        return SEEN->find(NEEDLE) != std::string::npos;
    };
    std::string SHOWN;
    if (!READ_UNTIL(&SHOWN, "\x1b[s", 10000)) STATE.SkipWithError("the console showed no prompt");
    std::vector<double> MS;
    int I = 0;
    for (auto _ : STATE) {
        PUMP(D, 0);
        std::string SEEN;
        READ_UNTIL(&SEEN, "\x01", 3 + (I * 7) % 15); // the terminal taken in, a few ms apart
        const bool KEY = I++ % 2 == 0;
        const std::string ECHOED = KEY ? "x" : "\x1b[1D";
        SEEN.clear();
        auto T0 = STEADY::now();
        WRITE_ALL<true>(MASTER, KEY ? "x" : "\x08");
        READ_UNTIL(&SEEN, ECHOED, 2000);
        MS.push_back(std::chrono::duration<double, std::milli>(STEADY::now() - T0).count());
    }
    kill(CON, SIGTERM);
    waitpid(CON, nullptr, 0);
    close(MASTER);
    TYPE_REMOTE(D, "Hi\r");
    FINISH(D);
    CLOSE(D);
    REMOVE_DIR(DIR);
    bench_latency::REPORT_MS(STATE, MS);
}

// A page's CPU share (percent of one core) over ten seconds: the door alone (0), or the
// door with `ringtool console` attached and rendering the song to a WAV file (1).
void BM_PageCpuWithConsole(benchmark::State& STATE) {
    bench_door::USE_BUILD(false); // this build's door, whatever the case before ran
    const bool WITH = STATE.range(0) != 0;
    STATE.SetLabel(WITH ? "door + console" : "door alone");
    for (auto _ : STATE) {
        DOOR D;
        std::string DIR;
        if (!START_DOOR(STATE, D, DIR)) break;
        pid_t CON = -1;
        int MASTER = -1;
        if (WITH) {
            std::string EXE = bench_door::BUILD_DIR() + "/ringtool", SOCK = DIR + "/node1.sock";
            std::string SOUND = "BELLRING_SOUND=wav:" + DIR + "/console.wav";
            CON = forkpty(&MASTER, nullptr, nullptr, nullptr);
            if (CON == 0) {
                putenv(SOUND.data());
                char* ARGV[] = {EXE.data(), const_cast<char*>("console"), SOCK.data(), nullptr};
                execv(EXE.c_str(), ARGV);
                _exit(127);
            }
        }
        TYPE_REMOTE(D, "Hello\r");
        WAIT_LOCAL(D, "Press C to chat");
        auto DRAIN = [&] {
            char BUF[4096];
            while (MASTER >= 0) {
                pollfd P{MASTER, POLLIN, 0};
                if (poll(&P, 1, 0) <= 0 || read(MASTER, BUF, sizeof BUF) <= 0) break;
            }
        };
        std::this_thread::sleep_for(std::chrono::seconds(1));
        DRAIN();
        long D0 = CPU_TICKS(D.PID), C0 = WITH ? CPU_TICKS(CON) : 0;
        auto W0 = STEADY::now();
        for (int I = 0; I < 200; I++) {
            PUMP(D, 50);
            DRAIN();
        }
        long D1 = CPU_TICKS(D.PID), C1 = WITH ? CPU_TICKS(CON) : 0;
        double WALL = std::chrono::duration<double>(STEADY::now() - W0).count();
        auto SHARE = [&](long A, long B) {
            return 100.0 * static_cast<double>(B - A) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                   WALL;
        };
        STATE.counters["door_percent"] = SHARE(D0, D1);
        STATE.counters["console_percent"] = SHARE(C0, C1);
        STATE.counters["total_percent"] = SHARE(D0 + C0, D1 + C1);
        bench_door::END_PAGE(D, CON, MASTER, DIR);
    }
}

// ---- the console on a folder of paging doors ----
//
// N real doors paging at once (the demo song, no sound output of their own: ALSA given no
// configuration, so only a console hears them), each with its socket node<K>.sock in one
// console folder, and `ringtool console` watching that folder and playing the song in
// focus to a WAV file. The console's CPU share (utime + stime from /proc, in percent of
// one core) over BELLRING_BENCH_WINDOW_S seconds (25 unset), and the doors' together.
// With BELLRING_BENCH_BEFORE naming another build folder, each N runs that build's doors
// and console too, right after this one's.

// A door of the build in use, paging in a scratch folder of its own, its socket SOCK.
bool START_PAGING_DOOR(DOOR& D, std::string& DIR, const std::string& SOCK) {
    DIR = bench_door::NODE_FOLDER("600");
    DOOR_OPTIONS O;
    O.ENV.push_back({"BELLRING_CONSOLE", "unix:" + SOCK});
    O.ENV.push_back({"BELLRING_SOUND", ""});
    O.ENV.push_back({"ALSA_CONFIG_PATH", "/dev/null"}); // no card: no output at all
    return START(D, DIR, O);
}

void BM_ConsoleWithNodes(benchmark::State& STATE) {
    const int NODES = static_cast<int>(STATE.range(0));
    const bool BEFORE = STATE.range(1) != 0;
    const std::string BUILD = bench_door::BUILD_OR_SKIP(STATE, BEFORE);
    if (BUILD.empty()) return;
    STATE.SetLabel(std::to_string(NODES) + (NODES == 1 ? " node " : " nodes ") +
                   (BEFORE ? "before" : "now"));
    for (auto _ : STATE) {
        const std::string TOP = MAKE_DIR(), FOLDER = TOP + "/consoles";
        mkdir(FOLDER.c_str(), 0700);
        std::vector<std::unique_ptr<DOOR>> DOORS;
        std::vector<std::string> DIRS;
        bool STARTED = true;
        for (int K = 1; K <= NODES && STARTED; K++) {
            DOORS.push_back(std::make_unique<DOOR>());
            DIRS.emplace_back();
            STARTED = START_PAGING_DOOR(*DOORS.back(), DIRS.back(),
                                        FOLDER + "/node" + std::to_string(K) + ".sock");
        }
        for (auto& D : DOORS) {
            STARTED = STARTED && WAIT_LOCAL(*D, "\x1b[s", 30000);
            if (STARTED) TYPE_REMOTE(*D, "Hello\r");
        }
        for (auto& D : DOORS) STARTED = STARTED && WAIT_LOCAL(*D, "Press C to chat", 30000);
        pid_t CON = -1;
        int MASTER = -1;
        if (STARTED) {
            std::string EXE = BUILD + "/ringtool", WATCHED = FOLDER;
            std::string SOUND = "BELLRING_SOUND=wav:" + TOP + "/console.wav";
            CON = forkpty(&MASTER, nullptr, nullptr, nullptr);
            if (CON == 0) {
                putenv(SOUND.data());
                char* ARGV[] = {EXE.data(), const_cast<char*>("console"), WATCHED.data(), nullptr};
                execv(EXE.c_str(), ARGV);
                _exit(127);
            }
        }
        // The doors' screens and the console's terminal taken in, as a sysop's would be.
        auto PUMP_ALL = [&](int WAIT_MS) {
            for (auto& D : DOORS) PUMP(*D, 0);
            char BUF[4096];
            pollfd P{MASTER, POLLIN, 0};
            while (MASTER >= 0 && poll(&P, 1, WAIT_MS) > 0 && read(MASTER, BUF, sizeof BUF) > 0)
                WAIT_MS = 0;
        };
        auto DOORS_TICKS = [&] {
            long T = 0;
            for (auto& D : DOORS) T += CPU_TICKS(D->PID);
            return T;
        };
        if (!STARTED) {
            STATE.SkipWithError("the pages did not start");
        } else {
            // Every door attached and the first page taken into focus.
            for (auto T0 = STEADY::now(); STEADY::now() - T0 < std::chrono::seconds(3);)
                PUMP_ALL(100);
            const long C0 = CPU_TICKS(CON), D0 = DOORS_TICKS();
            const auto W0 = STEADY::now();
            while (STEADY::now() - W0 < std::chrono::seconds(bench_door::WINDOW_S(25)))
                PUMP_ALL(200);
            const long C1 = CPU_TICKS(CON), D1 = DOORS_TICKS();
            const double WALL = std::chrono::duration<double>(STEADY::now() - W0).count();
            auto SHARE = [&](long A, long B) {
                return 100.0 * static_cast<double>(B - A) /
                       static_cast<double>(sysconf(_SC_CLK_TCK)) / WALL;
            };
            STATE.counters["console_percent"] = SHARE(C0, C1);
            STATE.counters["doors_percent"] = SHARE(D0, D1);
        }
        if (CON > 0) {
            kill(CON, SIGTERM);
            waitpid(CON, nullptr, 0);
            close(MASTER);
        }
        for (auto& D : DOORS) kill(D->PID, SIGTERM);
        for (auto& D : DOORS) {
            FINISH(*D, 5000);
            CLOSE(*D);
        }
        for (const std::string& D : DIRS) REMOVE_DIR(D);
        REMOVE_DIR(TOP);
    }
}

BENCHMARK(BM_ConsoleWithNodes)
    ->ArgsProduct({{1, 50, 250}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ConsoleKeyRoundTrip)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingtoolConsoleKeyRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageCpuWithConsole)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
