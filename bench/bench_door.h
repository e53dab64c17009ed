// What the benchmarks that run the real door share: the build folder this program runs
// from (where the door and the demo are), and the tests' door harness pointed there.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <string>

namespace bench_door {

inline std::string BUILD_DIR() {
    char PATH[PATH_MAX] = {};
    ssize_t N = readlink("/proc/self/exe", PATH, sizeof PATH - 1);
    std::string SELF(PATH, N > 0 ? static_cast<size_t>(N) : 0);
    return SELF.substr(0, SELF.rfind('/'));
}

inline const char* EXE_PATH() {
    static const std::string PATH = BUILD_DIR() + "/bellring";
    return PATH.c_str();
}

} // namespace bench_door

#define BELLRING_BINARY_DIR bench_door::BUILD_DIR()
#define BELLRING_EXE bench_door::EXE_PATH()
#include "tests/door_harness.h"
