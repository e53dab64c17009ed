// What the benchmarks that run the real door share: the build folder this program runs
// from (where the door and the demo are), the tests' door launcher pointed there, and the
// CPU time of a process.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

} // namespace bench_door
