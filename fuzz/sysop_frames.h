// What the two console-protocol fuzz targets share: bytes from an untrusted peer through
// one side's frame reader, fed in pieces, every frame taken checked against its layout and
// encoded again to the same frame.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysop/wire/wire.h"

namespace sysop_fuzz {

// The frame M again, through the encoders (the side's own frames only).
inline std::string ENCODED(const sysop::MESSAGE& M) {
    using namespace sysop;
    std::string OUT;
    switch (M.TYPE) {
    case T_HELLO: {
        // Our HELLO always says our own versions: check the layout by hand.
        OUT = std::string("\x07\x00\x00\x00\x01", 5);
        for (uint16_t V : {M.VERSION_MIN, M.VERSION_MAX, M.NODE}) {
            OUT.push_back(static_cast<char>(V & 0xFF));
            OUT.push_back(static_cast<char>(V >> 8));
        }
        return OUT;
    }
    case T_SCREEN:
    case T_KEYS:
        PUT_BYTES(&OUT, M.TYPE, reinterpret_cast<const uint8_t*>(M.BYTES.data()), M.BYTES.size());
        return OUT;
    case T_PAGE_START:
        PUT_PAGE_START(&OUT, M.NAME, M.REASON);
        return OUT;
    case T_PAGE_END:
        PUT_PAGE_END(&OUT, M.ANSWER);
        return OUT;
    case T_CHIP_STATE:
        PUT_CHIP_STATE(&OUT, M.POS, M.REGS);
        return OUT;
    case T_CHIP_WRITES:
        PUT_CHIP_WRITES(&OUT, M.POS, M.POS + M.SAMPLES, M.WRITES.data(), M.WRITES.size());
        return OUT;
    default:
        PUT_EMPTY(&OUT, M.TYPE);
        return OUT;
    }
}

inline void RUN(sysop::SIDE SIDE, const uint8_t* DATA, size_t SIZE) {
    if (SIZE == 0) return;
    // The first byte says how the rest arrives: in pieces of 1 to 256 bytes.
    const size_t PIECE = static_cast<size_t>(DATA[0]) + 1;
    DATA++;
    SIZE--;
    sysop::FRAME_READER R(SIDE);
    size_t AT = 0, TAKEN = 0;
    bool BAD = false;
    while (AT < SIZE && !BAD) {
        size_t N = SIZE - AT < PIECE ? SIZE - AT : PIECE;
        R.FEED(DATA + AT, N);
        AT += N;
        sysop::MESSAGE M;
        for (;;) {
            sysop::FRAME_READER::RESULT G = R.NEXT(&M);
            if (G == sysop::FRAME_READER::MORE) break;
            if (G == sysop::FRAME_READER::BAD) {
                BAD = true;
                break;
            }
            // The frame as it came: its length field, then the bytes it covers.
            uint32_t LEN = 0;
            if (TAKEN + 4 > SIZE) abort();
            memcpy(&LEN, DATA + TAKEN, 4);
            if (TAKEN + 4 + LEN > SIZE) abort();
            std::string CAME(reinterpret_cast<const char*>(DATA + TAKEN), 4 + LEN);
            TAKEN += 4 + LEN;
            if (M.TYPE == sysop::T_CHIP_WRITES) {
                int64_t LAST = M.POS;
                for (const sysop::CHIP_WRITE& W : M.WRITES) {
                    if (W.POS < LAST || W.POS > M.POS + M.SAMPLES) abort();
                    LAST = W.POS;
                }
            }
            if (ENCODED(M) != CAME) abort();
        }
    }
    // Once bad, always bad: nothing more is taken from that connection.
    if (BAD) {
        sysop::MESSAGE M;
        R.FEED(DATA, SIZE);
        if (R.NEXT(&M) != sysop::FRAME_READER::BAD) abort();
    }
}

} // namespace sysop_fuzz
