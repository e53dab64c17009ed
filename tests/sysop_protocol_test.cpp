// The console protocol's reader: which frames each side takes, and which close the
// connection, as docs/console-protocol.md lays them out (frames built here byte by byte).
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/wire/wire.h"

namespace {

using sysop::SIDE;

std::string FRAME(uint8_t TYPE, const std::string& BODY, uint32_t LENGTH = 0) {
    if (LENGTH == 0) LENGTH = static_cast<uint32_t>(BODY.size() + 1);
    std::string F;
    for (int I = 0; I < 4; I++) F.push_back(static_cast<char>((LENGTH >> (8 * I)) & 0xFF));
    F.push_back(static_cast<char>(TYPE));
    return F + BODY;
}
std::string LE(uint64_t V, int BYTES) {
    std::string S;
    for (int I = 0; I < BYTES; I++) S.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
    return S;
}
const std::string HELLO = FRAME(1, LE(1, 2) + LE(1, 2) + LE(3, 2));

// The types taken, in order, then "BAD" when the reader gave up.
std::string READ(SIDE S, const std::string& BYTES, bool ONE_BY_ONE) {
    sysop::FRAME_READER R(S);
    std::string GOT;
    auto TAKE = [&] {
        sysop::MESSAGE M;
        for (;;) {
            auto G = R.NEXT(&M);
            if (G == sysop::FRAME_READER::MORE) return true;
            if (G == sysop::FRAME_READER::BAD) {
                GOT += "BAD";
                return false;
            }
            GOT += std::to_string(M.TYPE) + " ";
        }
    };
    if (ONE_BY_ONE) {
        for (char C : BYTES) {
            R.FEED(reinterpret_cast<const uint8_t*>(&C), 1);
            if (!TAKE()) break;
        }
    } else {
        R.FEED(reinterpret_cast<const uint8_t*>(BYTES.data()), BYTES.size());
        TAKE();
    }
    return GOT;
}

// One row: bytes from a peer, read by one side whole and a byte at a time.
struct FRAMES_ROW {
    const char* NAME;
    SIDE S;
    std::string BYTES;
    std::string GOT; // the types taken, then "BAD" when the reader gave up
};

const std::string WRITES =
    FRAME(9, LE(100, 8) + LE(10, 4) + LE(0, 4) + "\xA0\x41" + LE(10, 4) + "\xB0\x32");

const std::vector<FRAMES_ROW> FRAMES_ROWS = {
    {.NAME = "a console's frames",
     .S = SIDE::DOOR,
     .BYTES = HELLO + FRAME(3, "c") + FRAME(11, "") + FRAME(12, ""),
     .GOT = "1 3 11 12 "},
    {.NAME = "a door's frames",
     .S = SIDE::CONSOLE,
     .BYTES = HELLO + FRAME(2, "x") +
              FRAME(4, "\x02"
                       "AB\x01"
                       "C") +
              FRAME(5, "\x02") + FRAME(6, "") + FRAME(8, LE(5, 8) + std::string(256, '\0')) +
              WRITES + FRAME(10, "") + FRAME(7, ""),
     .GOT = "1 2 4 5 6 8 9 10 7 "},
    {.NAME = "the screen is not the door's to take",
     .S = SIDE::DOOR,
     .BYTES = HELLO + FRAME(2, "x"),
     .GOT = "1 BAD"},
    {.NAME = "keys are not the console's to take",
     .S = SIDE::CONSOLE,
     .BYTES = HELLO + FRAME(3, "x"),
     .GOT = "1 BAD"},
    {.NAME = "an unknown type", .S = SIDE::CONSOLE, .BYTES = FRAME(16, ""), .GOT = "BAD"},
    {.NAME = "a notice and the longest one",
     .S = SIDE::CONSOLE,
     .BYTES = HELLO + FRAME(14, "DEMO.BNK: cannot be read.") + FRAME(14, std::string(1024, 'n')),
     .GOT = "1 14 14 "},
    {.NAME = "a notice is not the door's to take",
     .S = SIDE::DOOR,
     .BYTES = HELLO + FRAME(14, "x"),
     .GOT = "1 BAD"},
    {.NAME = "an empty notice", .S = SIDE::CONSOLE, .BYTES = FRAME(14, ""), .GOT = "BAD"},
    {.NAME = "a notice a byte too long",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(14, std::string(1025, 'n')),
     .GOT = "BAD"},
    {.NAME = "a console's LISTEN off and on",
     .S = SIDE::DOOR,
     .BYTES = HELLO + FRAME(15, std::string(1, '\0')) + FRAME(15, "\x01"),
     .GOT = "1 15 15 "},
    {.NAME = "LISTEN is not the console's to take",
     .S = SIDE::CONSOLE,
     .BYTES = HELLO + FRAME(15, "\x01"),
     .GOT = "1 BAD"},
    {.NAME = "a LISTEN neither on nor off",
     .S = SIDE::DOOR,
     .BYTES = FRAME(15, "\x02"),
     .GOT = "BAD"},
    {.NAME = "a length of 0", .S = SIDE::DOOR, .BYTES = LE(0, 4), .GOT = "BAD"},
    {.NAME = "too long, refused before its body",
     .S = SIDE::DOOR,
     .BYTES = LE(65537, 4) + "\x03",
     .GOT = "BAD"},
    {.NAME = "the longest frame",
     .S = SIDE::DOOR,
     .BYTES = FRAME(3, std::string(65535, 'k')),
     .GOT = "3 "},
    {.NAME = "a HELLO a byte short",
     .S = SIDE::DOOR,
     .BYTES = FRAME(1, LE(1, 2) + LE(1, 2) + "\x01"),
     .GOT = "BAD"},
    {.NAME = "a HELLO whose versions run backwards",
     .S = SIDE::DOOR,
     .BYTES = FRAME(1, LE(2, 2) + LE(1, 2) + LE(0, 2)),
     .GOT = "BAD"},
    {.NAME = "empty keys", .S = SIDE::DOOR, .BYTES = FRAME(3, ""), .GOT = "BAD"},
    {.NAME = "a name longer than its frame",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(4, "\x05"
                       "AB\x00"),
     .GOT = "BAD"},
    {.NAME = "bytes after the reason",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(4, "\x01"
                       "A\x01"
                       "BC"),
     .GOT = "BAD"},
    {.NAME = "an answer that is none of the three",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(5, "\x03"),
     .GOT = "BAD"},
    {.NAME = "a chip state a byte short",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(8, LE(0, 8) + std::string(255, '\0')),
     .GOT = "BAD"},
    {.NAME = "a chip state before the first sample",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(8, LE(UINT64_MAX, 8) + std::string(256, '\0')),
     .GOT = "BAD"},
    {.NAME = "a write past the samples rendered",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(9, LE(0, 8) + LE(10, 4) + LE(11, 4) + "\x01\x01"),
     .GOT = "BAD"},
    {.NAME = "writes going back",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(9, LE(0, 8) + LE(10, 4) + LE(5, 4) + "\x01\x01" + LE(4, 4) + "\x01\x01"),
     .GOT = "BAD"},
    {.NAME = "half a write",
     .S = SIDE::CONSOLE,
     .BYTES = FRAME(9, LE(0, 8) + LE(10, 4) + LE(5, 4) + "\x01"),
     .GOT = "BAD"},
    {.NAME = "an empty frame with a body", .S = SIDE::DOOR, .BYTES = FRAME(12, "x"), .GOT = "BAD"},
    {.NAME = "nothing after a bad frame",
     .S = SIDE::DOOR,
     .BYTES = FRAME(12, "x") + HELLO,
     .GOT = "BAD"},
};

void PrintTo(const FRAMES_ROW& R, std::ostream* OS) {
    *OS << R.NAME;
}

class SysopFrames : public ::testing::TestWithParam<FRAMES_ROW> {};

TEST_P(SysopFrames, TakenOrRefused) {
    const FRAMES_ROW& R = GetParam();
    EXPECT_EQ(READ(R.S, R.BYTES, false), R.GOT);
    EXPECT_EQ(READ(R.S, R.BYTES, true), R.GOT) << "a byte at a time";
}

INSTANTIATE_TEST_SUITE_P(SysopProtocol, SysopFrames, ::testing::ValuesIn(FRAMES_ROWS),
                         [](const ::testing::TestParamInfo<FRAMES_ROW>& I) {
                             std::string N;
                             for (const char* P = I.param.NAME; *P != 0; P++)
                                 N += std::isalnum(static_cast<unsigned char>(*P)) ? *P : '_';
                             return N;
                         });

// What the encoders make is what the reader takes back, frames split where they must be.
TEST(SysopProtocol, EncodedFramesReadBack) {
    std::string OUT;
    std::string BIG(70000, 's');
    sysop::PUT_BYTES(&OUT, sysop::T_SCREEN, reinterpret_cast<const uint8_t*>(BIG.data()),
                     BIG.size());
    std::vector<sysop::CHIP_WRITE> W;
    for (int I = 0; I < 20000; I++)
        W.push_back({1000 + I, static_cast<uint8_t>(I), static_cast<uint8_t>(I >> 8)});
    sysop::PUT_CHIP_WRITES(&OUT, 1000, 50000, W.data(), W.size());
    sysop::PUT_PAGE_START(&OUT, std::string(300, 'N'), "why");
    sysop::FRAME_READER R(SIDE::CONSOLE);
    R.FEED(reinterpret_cast<const uint8_t*>(OUT.data()), OUT.size());
    sysop::MESSAGE M;
    std::string SCREEN;
    std::vector<sysop::CHIP_WRITE> GOT;
    int64_t COVERED_FROM = 1000, COVERED_TO = 1000;
    while (R.NEXT(&M) == sysop::FRAME_READER::GOT) {
        if (M.TYPE == sysop::T_SCREEN) SCREEN += M.BYTES;
        if (M.TYPE == sysop::T_CHIP_WRITES) {
            EXPECT_EQ(M.POS, COVERED_TO) << "the frames cover the samples without a gap";
            COVERED_TO = M.POS + M.SAMPLES;
            GOT.insert(GOT.end(), M.WRITES.begin(), M.WRITES.end());
        }
        if (M.TYPE == sysop::T_PAGE_START) {
            EXPECT_EQ(M.NAME, std::string(255, 'N'));
            EXPECT_EQ(M.REASON, "why");
        }
    }
    EXPECT_EQ(SCREEN, BIG);
    EXPECT_EQ(COVERED_FROM, 1000);
    EXPECT_EQ(COVERED_TO, 50000);
    ASSERT_EQ(GOT.size(), W.size());
    for (size_t I = 0; I < W.size(); I++) {
        ASSERT_EQ(GOT[I].POS, W[I].POS) << I;
        ASSERT_EQ(GOT[I].REG, W[I].REG) << I;
        ASSERT_EQ(GOT[I].VALUE, W[I].VALUE) << I;
    }
}

} // namespace
