// Tests of the song writer: the bytes it lays out, checked at their offsets without the
// song reader, and the fuzz seed songs it makes, which are kept in fuzz/corpus/rol_fuzz/.
// Run with BELLRING_WRITE_SEEDS=1 to write the seeds afresh after a change.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "tools/songwrite.h"

namespace {

using test_support::operator<<;
using tools::INSTR;
using tools::NOTE;
using tools::PITCH;
using tools::SONG;
using tools::TEMPO;
using tools::VOL;

int16_t AT16(const std::vector<uint8_t>& B, size_t OFF) {
    return static_cast<int16_t>(B.at(OFF) | (B.at(OFF + 1) << 8));
}
uint32_t AT32(const std::vector<uint8_t>& B, size_t OFF) {
    return static_cast<uint32_t>(AT16(B, OFF) & 0xFFFF) |
           (static_cast<uint32_t>(AT16(B, OFF + 2) & 0xFFFF) << 16);
}

// A song with something in every kind of track of voice 0, a tempo change, and voice 1's
// END_TIME.
SONG LAID_OUT() {
    SONG S;
    S.TICKS_IN_BEAT = 48;
    S.MUSIC_MODE = 0;
    S.BASIC_TEMPO = tools::SINGLE_120;
    S.TEMPOS = {TEMPO(7, tools::SINGLE_2)};
    S.VOICES[0].NOTES = {NOTE(60, 48), NOTE(0, 24)};
    S.VOICES[0].INSTRS = {INSTR(3, "PIANO1")};
    S.VOICES[0].VOLS = {VOL(9, tools::SINGLE_0_5)};
    S.VOICES[0].PITCH_COUNT = -4;
    S.VOICES[1].END_TIME = 5;
    return S;
}

struct FIELD {
    const char* NAME;
    size_t offset;
    int32_t want;
    bool wide; // a 4-byte single rather than an int16
};

// After voice 0's pitch count at 294, voice 1's END_TIME follows its 15-byte field.
const FIELD FIELDS[] = {
    {.NAME = "ticks per beat", .offset = 44, .want = 48, .wide = false},
    {.NAME = "music mode byte pair", .offset = 52, .want = 0, .wide = false},
    {.NAME = "basic tempo",
     .offset = 197,
     .want = static_cast<int32_t>(tools::SINGLE_120),
     .wide = true},
    {.NAME = "tempo count", .offset = 201, .want = 1, .wide = false},
    {.NAME = "tempo time", .offset = 203, .want = 7, .wide = false},
    {.NAME = "tempo value",
     .offset = 205,
     .want = static_cast<int32_t>(tools::SINGLE_2),
     .wide = true},
    {.NAME = "voice 0 END_TIME", .offset = 224, .want = 72, .wide = false},
    {.NAME = "first note", .offset = 226, .want = 60, .wide = false},
    {.NAME = "second duration", .offset = 232, .want = 24, .wide = false},
    {.NAME = "instrument count", .offset = 249, .want = 1, .wide = false},
    {.NAME = "instrument time", .offset = 251, .want = 3, .wide = false},
    {.NAME = "volume count", .offset = 280, .want = 1, .wide = false},
    {.NAME = "volume value",
     .offset = 284,
     .want = static_cast<int32_t>(tools::SINGLE_0_5),
     .wide = true},
    {.NAME = "pitch count", .offset = 303, .want = -4, .wide = false},
    {.NAME = "voice 1 END_TIME", .offset = 320, .want = 5, .wide = false},
};

class SongWriteField : public ::testing::TestWithParam<FIELD> {};

TEST_P(SongWriteField, IsWhereTheFileKeepsIt) {
    const FIELD& f = GetParam();
    const std::vector<uint8_t> B = tools::WRITE_SONG(LAID_OUT());
    if (f.wide)
        EXPECT_EQ(AT32(B, f.offset), static_cast<uint32_t>(f.want));
    else
        EXPECT_EQ(AT16(B, f.offset), f.want);
}

INSTANTIATE_TEST_SUITE_P(SongWriteTest, SongWriteField, ::testing::ValuesIn(FIELDS),
                         test_support::ROW_NAME<FIELD>);

TEST(SongWriteTest, LaysOutTheFileInOrder) {
    const SONG S = LAID_OUT();
    const std::vector<uint8_t> B = tools::WRITE_SONG(S);
    EXPECT_EQ(std::memcmp(&B[253], "PIANO1", 7), 0);
    // Voices 1 to 9 take 68 bytes each from their END_TIME on; the last has no field after it.
    EXPECT_EQ(B.size(), 320u + 9 * 68 + 53);
    SONG CUT = S;
    CUT.TRUNCATE_AT = 230;
    EXPECT_EQ(tools::WRITE_SONG(CUT), std::vector<uint8_t>(B.begin(), B.begin() + 230));
}

// The seed songs of the song reader's fuzz target: small, each reaching a different path.
std::vector<std::pair<std::string, std::vector<uint8_t>>> SEEDS() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> OUT;
    auto ADD = [&OUT](const char* NAME, const SONG& S) {
        OUT.emplace_back(NAME, tools::WRITE_SONG(S));
    };
    ADD("empty.rol", SONG{});
    SONG NO_TEMPO;
    NO_TEMPO.TEMPO_COUNT = 0;
    NO_TEMPO.VOICES[4].NOTES = {NOTE(60, 2), NOTE(0, 0), NOTE(62, 3)};
    ADD("no-tempo.rol", NO_TEMPO);
    SONG ALL;
    ALL.TEMPOS = {TEMPO(0), TEMPO(6, tools::SINGLE_2)};
    for (size_t V = 0; V < ALL.VOICES.size(); ++V) {
        const auto T = static_cast<int16_t>(V);
        ALL.VOICES[V].NOTES = {NOTE(static_cast<int16_t>(40 + V), 3), NOTE(0, 2),
                               NOTE(static_cast<int16_t>(50 + V), 4)};
        ALL.VOICES[V].INSTRS = {INSTR(0, "PIANO1"), INSTR(T, "FLUTE")};
        ALL.VOICES[V].VOLS = {VOL(T, tools::SINGLE_0_5)};
        ALL.VOICES[V].PITCHES = {PITCH(static_cast<int16_t>(T + 1))};
    }
    ADD("every-kind.rol", ALL);
    SONG LONG;
    for (int I = 0; I < 13; ++I) LONG.TEMPOS.push_back(TEMPO(static_cast<int16_t>(I)));
    for (int I = 0; I < 70; ++I) LONG.VOICES[2].NOTES.push_back(NOTE(static_cast<int16_t>(I), 1));
    for (int I = 0; I < 30; ++I) LONG.VOICES[2].VOLS.push_back(VOL(static_cast<int16_t>(2 * I)));
    ADD("refills.rol", LONG);
    SONG NEG = ALL;
    NEG.VOICES[3].VOLS = {VOL(1), VOL(-2), VOL(4)};
    NEG.VOICES[5].NOTES = {NOTE(60, 5), NOTE(61, -9), NOTE(62, 20)};
    NEG.VOICES[5].END_TIME = 10;
    ADD("negative-times.rol", NEG);
    SONG CUT = ALL;
    CUT.TRUNCATE_AT = tools::WRITE_SONG(ALL).size() - 5;
    ADD("truncated.rol", CUT);
    SONG BAD = ALL;
    BAD.VOICES[6].INSTR_COUNT = -1;
    ADD("negative-count.rol", BAD);
    return OUT;
}

TEST(SongWriteTest, FuzzSeedsAreCurrent) {
    test_support::EXPECT_SEEDS_CURRENT("rol_fuzz", SEEDS());
}

} // namespace
