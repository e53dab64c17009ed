// The in-memory file image reader: positioned seeks and reads over a song or bank file
// held whole in a buffer. The copy is bounded by the image's capacity; bytes beyond it,
// and before its start, read as zero.
#include "rol/image.h"

#include <cstring>

namespace rol {

uint8_t* FBUF2 = nullptr;
int32_t BUFPOS = 0;
int32_t BUFCAP = 0;
int32_t BUFLEN = 0;
uint8_t* FBUF3 = nullptr;
int32_t BUFPOS2 = 0;
int32_t BUFCAP2 = 0;
int32_t BUFLEN2 = 0;

namespace {

void INIT(uint8_t*& BASE, int32_t& POS, int32_t& CAP, int32_t& LEN, uint8_t* FB, int32_t CAPACITY,
          int32_t FILLED) {
    BASE = FB;
    POS = 0;
    CAP = (FB == nullptr || CAPACITY < 0) ? 0 : CAPACITY;
    LEN = FILLED < 0 ? 0 : (FILLED > CAP ? CAP : FILLED);
}

// Copies what of [POS, POS+LEN) lies inside [0, CAP) and zeroes the rest of BUF.
int16_t READ(const uint8_t* BASE, int32_t& POS, int32_t CAP, void* BUF, uint16_t LEN) {
    if (LEN == 0) return 0;
    auto* OUT = static_cast<uint8_t*>(BUF);
    std::memset(OUT, 0, LEN);
    const int64_t FROM = POS;
    const int64_t TO = FROM + LEN;
    const int64_t LO = FROM < 0 ? 0 : FROM;
    const int64_t HI = TO > CAP ? CAP : TO;
    if (BASE != nullptr && LO < HI)
        std::memcpy(OUT + (LO - FROM), BASE + LO, static_cast<size_t>(HI - LO));
    // The position never wraps: at the top of its range it stays there.
    POS = TO > INT32_MAX ? INT32_MAX : static_cast<int32_t>(TO);
    return static_cast<int16_t>(LEN);
}

} // namespace

void BUFINIT(uint8_t* FB, int32_t CAPACITY, int32_t FILLED) {
    INIT(FBUF2, BUFPOS, BUFCAP, BUFLEN, FB, CAPACITY, FILLED);
}
void BUFINIT2(uint8_t* FB, int32_t CAPACITY, int32_t FILLED) {
    INIT(FBUF3, BUFPOS2, BUFCAP2, BUFLEN2, FB, CAPACITY, FILLED);
}

int32_t MYLSEEK(int16_t, int32_t OFFSET, int16_t) {
    return BUFPOS = OFFSET;
}
int32_t MYLSEEK2(int16_t, int32_t OFFSET, int16_t) {
    return BUFPOS2 = OFFSET;
}

int16_t MYREAD(int16_t, void* BUF, uint16_t LEN) {
    return READ(FBUF2, BUFPOS, BUFCAP, BUF, LEN);
}
int16_t MYREAD2(int16_t, void* BUF, uint16_t LEN) {
    return READ(FBUF3, BUFPOS2, BUFCAP2, BUF, LEN);
}

void IMAGE_RESET() {
    INIT(FBUF2, BUFPOS, BUFCAP, BUFLEN, nullptr, 0, 0);
    INIT(FBUF3, BUFPOS2, BUFCAP2, BUFLEN2, nullptr, 0, 0);
}

} // namespace rol
