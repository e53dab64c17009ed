// Fuzz target of the bank lookup: arbitrary bytes as a bank file in the 20,000-byte bank
// image, opened, then searched for a set of names and for the names of its own entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bank/bank.h"
#include "player/player.h"
#include "rol/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    static std::vector<uint8_t> IMAGE(player::BANK_IMAGE_BYTES);
    const size_t FILLED = SIZE < IMAGE.size() ? SIZE : IMAGE.size();
    std::fill(IMAGE.begin(), IMAGE.end(), 0);
    if (FILLED > 0) std::memcpy(IMAGE.data(), DATA, FILLED);
    rol::BUFINIT2(IMAGE.data(), static_cast<int32_t>(IMAGE.size()), static_cast<int32_t>(FILLED));

    bank::BANKREC REC{};
    REC.BANK_ID = -1;
    // Any file that opens will do: the header comes from the image.
    if (bank::OPEN_BANK("/dev/null", 0, &REC) != bank::BANK_OK) {
        // Not a bank by its signature; look it up all the same, as if it were open.
        rol::MYLSEEK2(0, 0, 0);
        rol::MYREAD2(0, &REC.HEAD, sizeof(REC.HEAD));
    }

    static const char* const NAMES[] = {
        "", "A", "BELL", "piano", "ZZZZZZZZ", "_", "-ELL", "\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
    bank::TIMBRE T{};
    for (const char* N : NAMES) bank::READ_TIMBRE_DEF(N, &T, &REC);

    const uint16_t COUNT = REC.HEAD.NRENTRY < 64 ? REC.HEAD.NRENTRY : 64;
    for (uint16_t I = 0; I <= COUNT; I++) {
        char NAME[10] = {};
        if (bank::READ_TIMBRE_NAME(I, NAME, &REC) == bank::BANK_OK) {
            bank::READ_TIMBRE_DEF(NAME, &T, &REC);
            bank::NAME_COMPARE(NAME, NAMES[2]);
        }
    }
    bank::SEEK_NTH_TIMBRE(0xFFFF, &REC);
    if (REC.BANK_ID >= 0) bank::CLOSE_BANK(&REC);
    rol::IMAGE_RESET();
    return 0;
}
