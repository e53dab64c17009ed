// What the benchmarks that run the real door share: the build folder this program runs
// from (where the door and the demo are), the tests' door launcher pointed there, and the
// CPU time of a process.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace bench_door {

inline std::string BUILD_DIR() {
    char PATH[PATH_MAX] = {};
    ssize_t N = readlink("/proc/self/exe", PATH, sizeof PATH - 1);
    std::string SELF(PATH, N > 0 ? static_cast<size_t>(N) : 0);
    return SELF.substr(0, SELF.rfind('/'));
}

// The door the harness starts: the one built beside this program, unless a benchmark
// points it at another build (today's against an earlier one, side by side).
inline std::string& DOOR_EXE() {
    static std::string PATH = BUILD_DIR() + "/bellring";
    return PATH;
}

// The build a case runs: this one, or (BEFORE) the earlier build BELLRING_BENCH_BEFORE names,
// side by side in one run; "" when it names none. The door the launcher starts is that
// build's.
inline std::string USE_BUILD(bool BEFORE) {
    const char* EARLIER = getenv("BELLRING_BENCH_BEFORE");
    std::string BUILD = !BEFORE ? BUILD_DIR() : EARLIER != nullptr ? EARLIER : "";
    if (!BUILD.empty()) DOOR_EXE() = BUILD + "/bellring";
    return BUILD;
}

// USE_BUILD, with the case marked skipped (and its loop run empty) when there is none.
inline std::string BUILD_OR_SKIP(benchmark::State& STATE, bool BEFORE) {
    std::string BUILD = USE_BUILD(BEFORE);
    if (BUILD.empty()) {
        STATE.SkipWithError("BELLRING_BENCH_BEFORE names no build");
        for (auto _ : STATE) {
        }
    }
    return BUILD;
}

// A measuring window: BELLRING_BENCH_WINDOW_S seconds, else UNSET_S.
inline int WINDOW_S(int UNSET_S) {
    const char* S = getenv("BELLRING_BENCH_WINDOW_S");
    const int N = S != nullptr ? atoi(S) : 0;
    return N > 0 ? N : UNSET_S;
}

} // namespace bench_door

#define BELLRING_BINARY_DIR bench_door::BUILD_DIR()
#define BELLRING_EXE bench_door::DOOR_EXE()
// The launcher's header brings the tests' support along; the benchmarks use none of it that
// needs the source tree or ringtool.
#define RINGTOOL_EXE (bench_door::BUILD_DIR() + "/ringtool")
#define BELLRING_SOURCE_DIR ""
#include "tests/door_launcher.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_door {

// CPU time so far, in clock ticks, of a process or one of its threads (a stat file under
// /proc: /proc/PID/stat, /proc/PID/task/TID/stat); 0 when it cannot be read.
inline long CPU_TICKS_OF(const std::string& STAT_PATH) {
    std::string STAT = door_launcher::READ_FILE(STAT_PATH);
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

// The context switches so far of every thread of a process (voluntary and involuntary,
// from /proc/PID/task/TID/status): each is a wake-up of a sleeping thread or a preemption.
inline long WAKEUPS_OF(pid_t PID) {
    std::string BASE = "/proc/" + std::to_string(PID) + "/task";
    long SUM = 0;
    if (DIR* D = opendir(BASE.c_str())) {
        while (dirent* E = readdir(D)) {
            if (E->d_name[0] == '.') continue;
            std::string STATUS = door_launcher::READ_FILE(BASE + "/" + E->d_name + "/status");
            for (const char* KEY : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                size_t AT = STATUS.find(KEY);
                if (AT != std::string::npos) SUM += atol(STATUS.c_str() + AT + strlen(KEY));
            }
        }
        closedir(D);
    }
    return SUM;
}

// The page ended by a key, the console started beside it (CON, on the terminal MASTER; 0
// for none) stopped, the door reaped and its folder removed.
inline void END_PAGE(door_launcher::DOOR& D, pid_t CON, int MASTER, const std::string& DIR) {
    door_launcher::TYPE_LOCAL(D, "x");
    door_launcher::FINISH(D);
    if (CON > 0) {
        kill(CON, SIGTERM);
        waitpid(CON, nullptr, 0);
        close(MASTER);
    }
    door_launcher::CLOSE(D);
    door_launcher::REMOVE_DIR(DIR);
}

// A fresh node folder for a bench's door: BELLRING.CFG with a page of PAGE_S seconds, a
// local caller's DORINFO1.DEF (no ANSI), and the demo's song and bank.
inline std::string NODE_FOLDER(const char* PAGE_S) {
    const std::string DIR = door_launcher::MAKE_DIR();
    door_launcher::WRITE_FILE(
        DIR + "/BELLRING.CFG",
        door_launcher::LINES({"bench", "Paging...", PAGE_S, "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
    door_launcher::WRITE_FILE(DIR + "/DORINFO1.DEF",
                              door_launcher::LINES({"BBS", "S", "O", "COM1", "38400", "0", "FIRST",
                                                    "LAST", "LOCAL", "0"}));
    for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"})
        door_launcher::WRITE_FILE(DIR + "/" + NAME,
                                  door_launcher::READ_FILE(BUILD_DIR() + "/demo/" + NAME));
    return DIR;
}

} // namespace bench_door
