// ringtool commands not written yet.
#include <cstdio>

#include "tools/ringtool/commands.h"

namespace tools {

int RT_VGMPLAY(int, char** ARGV) {
    std::fprintf(stderr, "ringtool: %s is not available yet\n", ARGV[0]);
    return 1;
}

} // namespace tools
