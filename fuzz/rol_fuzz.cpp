// Fuzz target of the song reader: arbitrary bytes as a song in the song image, loaded,
// drained through the scheduler with put-backs between the takes, then loaded again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"

namespace {

constexpr size_t SONG_CAPACITY = player::SONG_IMAGE_BYTES;

// Every record a load accepts lies inside the file, and each takes at least 4 bytes: more
// takes than that is a runaway.
void DRAIN(size_t SIZE, uint8_t PATTERN) {
    const size_t MOST = SIZE / 4 + 1;
    size_t TAKES = 0;
    for (unsigned I = 0;; ++I) {
        int16_t VOICE = -1;
        void* REC = nullptr;
        const int16_t KIND = rol::FIND_NEXT_EVENT(&VOICE, &REC);
        if (KIND == rol::EV_NONE) {
            if (VOICE != 0 || REC != nullptr) __builtin_trap();
            return;
        }
        if (REC == nullptr || ++TAKES > MOST) __builtin_trap();
        if (((PATTERN >> (I % 8)) & 1) == 0) continue;
        // Refused: put it back; the same record must be offered again.
        rol::UNDO_EVENT(KIND, VOICE);
        int16_t AGAIN_VOICE = -1;
        void* AGAIN = nullptr;
        if (rol::FIND_NEXT_EVENT(&AGAIN_VOICE, &AGAIN) != KIND || AGAIN_VOICE != VOICE ||
            AGAIN != REC)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    if (SIZE > SONG_CAPACITY) return 0; // refused before it reaches the reader
    static std::vector<uint8_t> IMAGE(SONG_CAPACITY);
    std::memset(IMAGE.data(), 0, SONG_CAPACITY);
    if (SIZE > 0) std::memcpy(IMAGE.data(), DATA, SIZE);
    rol::BUFINIT(IMAGE.data(), SONG_CAPACITY, static_cast<int32_t>(SIZE));
    rol::ROL_FILE ROL{};
    const uint8_t PATTERN = SIZE > 0 ? DATA[SIZE - 1] : 0;
    if (rol::LOAD_FILE(&ROL) == 1) {
        DRAIN(SIZE, PATTERN);
        // A repeat from the same image loads again and plays the same way.
        rol::MYLSEEK(0, 0, 0);
        if (rol::LOAD_FILE(&ROL) != 1) __builtin_trap();
        DRAIN(SIZE, static_cast<uint8_t>(~PATTERN));
    } else {
        int16_t VOICE = -1;
        void* REC = nullptr;
        if (rol::FIND_NEXT_EVENT(&VOICE, &REC) != rol::EV_NONE) __builtin_trap();
    }
    rol::ROL_RESET();
    rol::IMAGE_RESET();
    return 0;
}
