// Fuzz target: a caller's bytes through the edge decoder, in two pieces cut where the
// first byte says, into buffers of exactly the size promised; then the door's bytes out to
// UTF-8 and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/charset/charset.h"

namespace {

// Decodes IN into a buffer of exactly LEN + 1 bytes (a held sequence's stand-in), so that
// a write past the promise is caught.
std::vector<uint8_t> DECODE(platform::CHARSET_DECODER* D, const uint8_t* IN, size_t LEN) {
    std::vector<uint8_t> OUT(LEN + 1);
    size_t TAKEN = 0;
    const size_t N = platform::CHARSET_DECODE(D, IN, LEN, OUT.data(), OUT.size(), &TAKEN);
    if (TAKEN != LEN || N > LEN + 1) abort();
    OUT.resize(N);
    return OUT;
}

std::vector<uint8_t> WHOLE(platform::CHARSET SET, const uint8_t* IN, size_t LEN) {
    platform::CHARSET_DECODER D;
    D.SET = SET;
    // A copy of exactly LEN bytes on the heap: a read past it is caught.
    std::vector<uint8_t> COPY(IN, IN + LEN);
    return DECODE(&D, COPY.data(), LEN);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    if (SIZE == 0) return 0;
    const auto SET = static_cast<platform::CHARSET>(DATA[0] & 3);
    const size_t CUT = DATA[0] >> 2;
    DATA++;
    SIZE--;
    const std::vector<uint8_t> ONCE = WHOLE(SET, DATA, SIZE);
    if (ONCE.size() > SIZE) abort(); // one character a byte at most
    // In two pieces: the same characters.
    platform::CHARSET_DECODER D;
    D.SET = SET;
    const size_t FIRST = CUT < SIZE ? CUT : SIZE;
    std::vector<uint8_t> A(DATA, DATA + FIRST), B(DATA + FIRST, DATA + SIZE);
    std::vector<uint8_t> TWICE = DECODE(&D, A.data(), A.size());
    const std::vector<uint8_t> REST = DECODE(&D, B.data(), B.size());
    TWICE.insert(TWICE.end(), REST.begin(), REST.end());
    // A sequence still held at the end is the only difference allowed: none here, since
    // both decoders saw the same bytes.
    if (TWICE != ONCE) abort();
    // The door's bytes to a UTF-8 caller and back are the same bytes.
    std::vector<uint8_t> WIRE;
    for (uint8_t C : ONCE) {
        uint8_t OUT[platform::CHARSET_MAX_BYTES];
        const size_t N = platform::CHARSET_ENCODE(platform::CHARSET::UTF8, C, OUT);
        if (N < 1 || N > platform::CHARSET_MAX_BYTES) abort();
        WIRE.insert(WIRE.end(), OUT, OUT + N);
    }
    if (WHOLE(platform::CHARSET::UTF8, WIRE.data(), WIRE.size()) != ONCE) abort();
    return 0;
}
