// Fuzz target: bytes a console sends to the door, through the door side's frame reader.
#include "fuzz/sysop_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    sysop_fuzz::RUN(sysop::SIDE::DOOR, DATA, SIZE);
    return 0;
}
