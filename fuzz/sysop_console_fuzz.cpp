// Fuzz target: bytes a door sends to a console, through the console side's frame reader.
#include "fuzz/sysop_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    sysop_fuzz::RUN(sysop::SIDE::CONSOLE, DATA, SIZE);
    return 0;
}
