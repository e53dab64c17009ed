// The block-wise generator (OPL2_GENERATE) against the sample-by-sample one
// (OPL2_GENERATE_PLAIN): random scripts, quiet stretches whose channels lag and are caught up,
// phases that cannot move, a feedback chain sounding alone. Not one sample may differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/opl2/opl2.h"
#include "tests/opl2_test_chip.h"

namespace {

using opl2_test::CHIP;
using opl2_test::ROW_NAME;
using opl2_test::operator<<;

// The block-wise generator against the sample-by-sample one, on scripts of random writes
// between random run lengths: not one sample may differ.
struct BLOCKWISE_ROW {
    const char* NAME;
    uint32_t SEED;
    bool RHYTHM;  // rhythm mode kept on, drums struck
    bool ANY_REG; // any register and value at all
};
class BlockwiseGenerationMatchesSampleBySample : public ::testing::TestWithParam<BLOCKWISE_ROW> {};

TEST_P(BlockwiseGenerationMatchesSampleBySample, OnRandomScripts) {
    const BLOCKWISE_ROW& r = GetParam();
    uint32_t s = r.SEED;
    auto next = [&s] {
        s = s * 1103515245u + 12345u;
        return (s >> 16) & 0x7FFF;
    };
    CHIP block, plain;
    auto both = [&](uint8_t reg, uint8_t v) {
        platform::OPL2_WRITE(block.C, reg, v);
        platform::OPL2_WRITE(plain.C, reg, v);
    };
    both(0x01, 0x20);
    std::vector<int16_t> a(2048), b(2048);
    size_t compared = 0, sounding = 0;
    for (int step = 0; step < 600; step++) {
        uint32_t writes = next() % 6;
        for (uint32_t w = 0; w < writes; w++) {
            uint8_t reg, v = static_cast<uint8_t>(next());
            if (r.ANY_REG) {
                reg = static_cast<uint8_t>(next());
            } else {
                static const uint8_t BASES[] = {0x20, 0x40, 0x60, 0x80, 0xE0, 0xA0, 0xB0, 0xC0};
                uint8_t base = BASES[next() % 8];
                reg = static_cast<uint8_t>(base + next() % (base >= 0xA0 && base < 0xE0 ? 9 : 22));
                if ((base & 0xE0) == 0x40) v &= 0x9F; // mostly loud
                if (base == 0x60) v |= 0x22;          // always some attack
            }
            both(reg, v);
        }
        if (r.RHYTHM && next() % 4 == 0) both(0xBD, static_cast<uint8_t>(0x20 | (next() & 0xDF)));
        if (next() % 50 == 0) both(0x08, static_cast<uint8_t>(next() & 0x40));
        // 1 to 2,000 samples: within the buffers, and within an int32_t.
        const size_t n = 1 + next() % (next() % 3 ? 100 : 2000);
        platform::OPL2_GENERATE(block.C, a.data(), static_cast<int32_t>(n));
        platform::OPL2_GENERATE_PLAIN(plain.C, b.data(), static_cast<int32_t>(n));
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(a[i], b[i]) << "step " << step << " sample " << compared + i;
        ASSERT_EQ(platform::OPL2_STATUS(block.C), platform::OPL2_STATUS(plain.C));
        for (size_t i = 0; i < n; i++) sounding += a[i] != 0;
        compared += n;
    }
    EXPECT_GT(sounding, compared / 2); // the scripts make sound most of the time
}

const BLOCKWISE_ROW BLOCKWISE_ROWS[] = {
    {.NAME = "melodic", .SEED = 1, .RHYTHM = false, .ANY_REG = false},
    {.NAME = "melodic, other notes", .SEED = 7, .RHYTHM = false, .ANY_REG = false},
    {.NAME = "rhythm", .SEED = 2, .RHYTHM = true, .ANY_REG = false},
    {.NAME = "any register", .SEED = 3, .RHYTHM = false, .ANY_REG = true},
    {.NAME = "any register, rhythm", .SEED = 4, .RHYTHM = true, .ANY_REG = true},
};
INSTANTIATE_TEST_SUITE_P(Opl2, BlockwiseGenerationMatchesSampleBySample,
                         ::testing::ValuesIn(BLOCKWISE_ROWS), ROW_NAME<BLOCKWISE_ROW>);

// Quiet stretches: a note released fast, then a silence in which only the decayed
// modulator's sign (its -1s feeding back) still moves, and a next note that takes up its
// last two outputs. The block-wise generator skips decayed channels and catches them up
// later; every sample must still be the sample-by-sample one. Each silence is made to end
// just after a sample where the phase lands on the start of a positive half-wave (there the
// -1s before it hold the sign at -1), so the carried history is the one that counts.
struct QUIET_ROW {
    const char* NAME;
    uint8_t C3;       // channel 3's C0h: feedback, connection
    uint16_t FNUM;    // channel 3's note, block 4, multiplier 1
    bool OTHERS;      // channel 8 sounds throughout
    int32_t CALL_MAX; // the longest OPL2_GENERATE call
    uint8_t MOD_20;   // the modulator's 20h (vibrato in some)
    uint8_t MOD_E0;   // its waveform
    bool POKE;        // a write mid-silence that the chip takes a sample late (A0h)
    bool SNARE;       // at the end, the snare drum alone: channel 7's phases, never keyed
};
class QuietStretchesMatchSampleBySample : public ::testing::TestWithParam<QUIET_ROW> {};

TEST_P(QuietStretchesMatchSampleBySample, ThroughTheSilences) {
    const QUIET_ROW& r = GetParam();
    static const int32_t LENGTHS[] = {1, 2, 3, 63, 64, 65, 700, 1023, 1024, 1025, 5000};
    CHIP block, plain;
    auto both = [&](uint8_t reg, uint8_t v) {
        platform::OPL2_WRITE(block.C, reg, v);
        platform::OPL2_WRITE(plain.C, reg, v);
    };
    both(0x01, 0x20);
    for (int m : {0x08, 0x12}) { // channel 3's and channel 8's operators
        both(static_cast<uint8_t>(0x20 + m), m == 0x08 ? r.MOD_20 : 0x21);
        both(static_cast<uint8_t>(0xE0 + m), m == 0x08 ? r.MOD_E0 : 0);
        both(static_cast<uint8_t>(0x23 + m), 0x21);
        both(static_cast<uint8_t>(0x40 + m), 0x00);
        both(static_cast<uint8_t>(0x43 + m), 0x00);
        both(static_cast<uint8_t>(0x60 + m), 0xF4);
        both(static_cast<uint8_t>(0x63 + m), 0xF4);
        both(static_cast<uint8_t>(0x80 + m), 0x0F); // released at the fastest rate
        both(static_cast<uint8_t>(0x83 + m), 0x0F);
    }
    both(0xC3, r.C3);
    both(0xA7, 0x81); // channel 7 pitched but never keyed: its phases run on
    both(0xB7, 0x15);
    both(0x54, 0x00); // the snare drum's operator, loud
    both(0x74, 0xF4);
    both(0x94, 0x0F);
    if (r.OTHERS) {
        both(0xA8, 0x44);
        both(0xB8, 0x32); // held: its release rate never comes into play
    }
    // The modulator's accumulator, F-number x 2^block / 2 a sample, from its key-on
    // sample (which already has one increment).
    const uint32_t inc = static_cast<uint32_t>(r.FNUM) << 4 >> 1;
    size_t now = 0, key_on = 0, compared = 0, heard = 0;
    int call = 0;
    auto run = [&](size_t n) {
        std::vector<int16_t> a(n), b(n);
        for (size_t done = 0; done < n;) {
            size_t k = std::min<size_t>(
                n - done, static_cast<size_t>(std::min(r.CALL_MAX, LENGTHS[call++ % 11])));
            platform::OPL2_GENERATE(block.C, a.data() + done, static_cast<int32_t>(k));
            done += k;
        }
        platform::OPL2_GENERATE_PLAIN(plain.C, b.data(), static_cast<int32_t>(n));
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(a[i], b[i]) << "sample " << now + i;
            heard += a[i] != 0;
        }
        now += n;
        compared += n;
    };
    for (int note = 0; note < 12; note++) {
        both(0xA3, static_cast<uint8_t>(r.FNUM));
        both(0xB3, static_cast<uint8_t>(0x20 | 4 << 2 | r.FNUM >> 8));
        key_on = now;
        run(200);
        both(0xB3, static_cast<uint8_t>(4 << 2 | r.FNUM >> 8));
        // Far past the release, the next sample whose phase lands on a positive
        // half-wave's start; the silence ends one or two samples after it.
        size_t s = now + 3000 + static_cast<size_t>(note) * 977;
        while (((inc * static_cast<uint32_t>(s - key_on + 1)) >> 9 & 1023) != 0) s++;
        if (r.POKE) {
            run(1500);
            both(0xA0, static_cast<uint8_t>(note));
        }
        run(s + 1 + static_cast<size_t>(note % 2) - now);
        if (HasFatalFailure()) return;
    }
    if (r.SNARE) {
        both(0xBD, 0x28);
        run(3000);
    }
    EXPECT_GT(heard, 12 * 100u); // the notes sound
}

const QUIET_ROW QUIET_ROWS[] = {
    {.NAME = "feedback 7, additive",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = false,
     .CALL_MAX = 5000,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "feedback 4, additive",
     .C3 = 0x09,
     .FNUM = 0x0A3,
     .OTHERS = false,
     .CALL_MAX = 5000,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "feedback 7, FM",
     .C3 = 0x0E,
     .FNUM = 0x1CA,
     .OTHERS = false,
     .CALL_MAX = 5000,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "feedback 7, another channel sounding",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = true,
     .CALL_MAX = 5000,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "feedback 6, another channel, short calls",
     .C3 = 0x0D,
     .FNUM = 0x155,
     .OTHERS = true,
     .CALL_MAX = 100,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "feedback 5, short calls",
     .C3 = 0x0B,
     .FNUM = 0x2A0,
     .OTHERS = false,
     .CALL_MAX = 70,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "vibrato, another channel sounding",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = true,
     .CALL_MAX = 5000,
     .MOD_20 = 0x61,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "vibrato, quiet",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = false,
     .CALL_MAX = 5000,
     .MOD_20 = 0x61,
     .MOD_E0 = 0,
     .POKE = false,
     .SNARE = false},
    {.NAME = "half sine, one-sample calls",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = false,
     .CALL_MAX = 1,
     .MOD_20 = 0x21,
     .MOD_E0 = 1,
     .POKE = false,
     .SNARE = false},
    {.NAME = "a late write mid-silence, another channel",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = true,
     .CALL_MAX = 5000,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = true,
     .SNARE = false},
    {.NAME = "a late write mid-silence, then the snare",
     .C3 = 0x0F,
     .FNUM = 0x1CA,
     .OTHERS = true,
     .CALL_MAX = 700,
     .MOD_20 = 0x21,
     .MOD_E0 = 0,
     .POKE = true,
     .SNARE = true},
};
INSTANTIATE_TEST_SUITE_P(Opl2, QuietStretchesMatchSampleBySample, ::testing::ValuesIn(QUIET_ROWS),
                         ROW_NAME<QUIET_ROW>);

// A modulator with feedback whose phase cannot move (F-number 0): never keyed, or stopped
// where its phase lands on the start of a half-wave (where the -1s fed back hold the sign:
// its outputs then run round a cycle of up to three) or off one. The block generator takes
// such a silence in one step and lets the channel lag across calls; every sample must still
// be the sample-by-sample one, through silences of any length and into the next note, whose
// first samples take up the modulator's last two outputs.
struct STILL_ROW {
    const char* NAME;
    uint32_t STOP_AT; // 0: never keyed; else samples from key-on (256 a sample) to F-number 0
    bool VIBRATO;     // the modulator takes the vibrato
    bool OTHERS;      // channel 8 sounds throughout
    bool AHEAD;       // the next note written a sample ahead
    bool PLAIN_TAIL;  // the block-wise chip ends sample by sample
};
class StillPhaseMatchesSampleBySample : public ::testing::TestWithParam<STILL_ROW> {};

TEST_P(StillPhaseMatchesSampleBySample, IntoTheNextNote) {
    const STILL_ROW& r = GetParam();
    static const int32_t CALLS[] = {1, 2, 3, 512, 700, 1025, 5000, 100000};
    for (int32_t silence : {1, 2, 3, 4, 5, 1000, 1024, 70001, 250000}) {
        SCOPED_TRACE("silence " + std::to_string(silence));
        CHIP block, plain;
        auto both = [&](uint8_t reg, uint8_t v, bool ahead = false) {
            (ahead ? platform::OPL2_WRITE_AHEAD : platform::OPL2_WRITE)(block.C, reg, v);
            (ahead ? platform::OPL2_WRITE_AHEAD : platform::OPL2_WRITE)(plain.C, reg, v);
        };
        size_t now = 0, heard = 0;
        int call = 0;
        auto run = [&](size_t n, bool plain_tail = false) {
            std::vector<int16_t> a(n), b(n);
            for (size_t done = 0; done < n;) {
                size_t k = std::min<size_t>(n - done, static_cast<size_t>(CALLS[call++ % 8]));
                (plain_tail ? platform::OPL2_GENERATE_PLAIN : platform::OPL2_GENERATE)(
                    block.C, a.data() + done, static_cast<int32_t>(k));
                done += k;
            }
            platform::OPL2_GENERATE_PLAIN(plain.C, b.data(), static_cast<int32_t>(n));
            for (size_t i = 0; i < n; i++) {
                if (a[i] != b[i]) {
                    ADD_FAILURE() << "sample " << now + i << ": " << a[i] << " against " << b[i];
                    return false;
                }
                heard += a[i] != 0;
            }
            now += n;
            return true;
        };
        both(0x01, 0x20);
        for (int m : {0x08, 0x12}) { // channel 3's and channel 8's operators
            both(static_cast<uint8_t>(0x20 + m),
                 static_cast<uint8_t>(m == 0x08 && r.VIBRATO ? 0x61 : 0x21));
            both(static_cast<uint8_t>(0x23 + m), 0x21);
            both(static_cast<uint8_t>(0x40 + m), 0x00);
            both(static_cast<uint8_t>(0x43 + m), 0x00);
            both(static_cast<uint8_t>(0x60 + m), 0xF4);
            both(static_cast<uint8_t>(0x63 + m), 0xF4);
            both(static_cast<uint8_t>(0x80 + m), 0x0F); // released at the fastest rate
            both(static_cast<uint8_t>(0x83 + m), 0x0F);
        }
        both(0xC3, 0x0E); // feedback 7, frequency modulation
        if (r.OTHERS) {
            both(0xA8, 0x44);
            both(0xB8, 0x32);
        }
        if (!run(1)) return; // the multipliers are taken a sample late
        if (r.STOP_AT) {
            both(0xA3, 0x00); // F-number 512, block 0: the phase moves 256 a sample
            both(0xB3, 0x22);
            if (!run(r.STOP_AT)) return;
            both(0xB3, 0x20); // F-number 0, still keyed: the phase stops at 256 x STOP_AT
            if (!run(300)) return;
            both(0xB3, 0x00);
        }
        if (!run(static_cast<size_t>(silence))) return;
        both(0xA3, 0xCA);
        both(0xB3, 0x31, r.AHEAD); // F-number 0x1CA, block 4, keyed
        if (!run(400, r.PLAIN_TAIL)) return;
        EXPECT_GT(heard, 300u); // the note sounds
    }
}

const STILL_ROW STILL_ROWS[] = {
    {.NAME = "never keyed",
     .STOP_AT = 0,
     .VIBRATO = false,
     .OTHERS = false,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "never keyed, another channel sounding",
     .STOP_AT = 0,
     .VIBRATO = false,
     .OTHERS = true,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "stopped at a negative half-wave's start",
     .STOP_AT = 1024,
     .VIBRATO = false,
     .OTHERS = false,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "stopped at the wave's start, after its negative half",
     .STOP_AT = 2048,
     .VIBRATO = false,
     .OTHERS = false,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "stopped off a half-wave's start",
     .STOP_AT = 1027,
     .VIBRATO = false,
     .OTHERS = false,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "stopped at a half-wave's start, vibrato",
     .STOP_AT = 1024,
     .VIBRATO = true,
     .OTHERS = false,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "stopped at a half-wave's start, another channel sounding",
     .STOP_AT = 1024,
     .VIBRATO = false,
     .OTHERS = true,
     .AHEAD = false,
     .PLAIN_TAIL = false},
    {.NAME = "the next note written a sample ahead",
     .STOP_AT = 1024,
     .VIBRATO = false,
     .OTHERS = false,
     .AHEAD = true,
     .PLAIN_TAIL = false},
    {.NAME = "the next note sample by sample",
     .STOP_AT = 1024,
     .VIBRATO = true,
     .OTHERS = true,
     .AHEAD = false,
     .PLAIN_TAIL = true},
};
INSTANTIATE_TEST_SUITE_P(Opl2, StillPhaseMatchesSampleBySample, ::testing::ValuesIn(STILL_ROWS),
                         ROW_NAME<STILL_ROW>);

// One channel sounding alone, its modulator a feedback chain at full level (its last two
// outputs near the extremes, so that the strongest feedback reaches furthest past the phase's
// ends), its attenuation moved every so often (a level, an envelope's step, the tremolo) and
// then held: the block generator cuts the run where it moves and makes the chain's output
// table for each stretch long enough. Calls of every length leave runs of every length.
struct LONE_ROW {
    const char* NAME;
    uint8_t C0;            // C0h: feedback, connection
    uint8_t MOD_E0;        // the modulator's waveform (01h enables them)
    uint8_t MOD_20;        // its 20h (tremolo in some)
    int32_t CALL;          // OPL2_GENERATE's call length; 0: every length in turn
    uint8_t MOD_60 = 0xF0; // its attack and decay: full level at once, held while keyed
    uint8_t MOD_80 = 0x0F; // its sustain level and release
    uint8_t C0_THEN = 0;   // C0h written halfway through the second level, if not 0
};
class LoneChainMatchesSampleBySample : public ::testing::TestWithParam<LONE_ROW> {};

TEST_P(LoneChainMatchesSampleBySample, AsItsAttenuationMovesAndHolds) {
    const LONE_ROW& r = GetParam();
    static const int32_t CALLS[] = {1, 37, 255, 256, 257, 512, 1000, 3};
    CHIP block, plain;
    auto both = [&](uint8_t reg, uint8_t v) {
        platform::OPL2_WRITE(block.C, reg, v);
        platform::OPL2_WRITE(plain.C, reg, v);
    };
    both(0x01, 0x20);
    both(0xBD, 0x80); // the deeper tremolo
    both(0x20, r.MOD_20);
    both(0x23, 0x21);
    both(0x60, r.MOD_60);
    both(0x63, 0xF0);
    both(0x80, r.MOD_80);
    both(0x83, 0x0F);
    both(0xE0, r.MOD_E0);
    both(0xC0, r.C0);
    both(0xA0, 0x57);
    both(0xB0, 0x31); // F-number 0x157, block 4, keyed
    size_t now = 0, heard = 0;
    int call = 0;
    int level = 0;
    for (int tl : {0x00, 0x01, 0x04, 0x00, 0x10, 0x02, 0x00}) {
        both(0x40, static_cast<uint8_t>(tl));
        // Held 3,000 samples, then the next level.
        std::vector<int16_t> a(3000), b(3000);
        for (size_t done = 0; done < a.size();) {
            const size_t half = a.size() / 2;
            size_t k = std::min<size_t>(a.size() - done,
                                        static_cast<size_t>(r.CALL ? r.CALL : CALLS[call++ % 8]));
            if (done < half && done + k > half) k = half - done;
            platform::OPL2_GENERATE(block.C, a.data() + done, static_cast<int32_t>(k));
            platform::OPL2_GENERATE_PLAIN(plain.C, b.data() + done, static_cast<int32_t>(k));
            done += k;
            if (done == half && level == 1 && r.C0_THEN) both(0xC0, r.C0_THEN);
        }
        level++;
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(a[i], b[i]) << "sample " << now + i;
            heard += a[i] != 0;
        }
        now += a.size();
    }
    EXPECT_GT(heard, now / 2);
}

const LONE_ROW LONE_ROWS[] = {
    {.NAME = "feedback 7", .C0 = 0x0E, .MOD_E0 = 0x00, .MOD_20 = 0x21, .CALL = 512},
    {.NAME = "feedback 7, calls of every length",
     .C0 = 0x0E,
     .MOD_E0 = 0x00,
     .MOD_20 = 0x21,
     .CALL = 0},
    {.NAME = "feedback 7, tremolo", .C0 = 0x0E, .MOD_E0 = 0x00, .MOD_20 = 0xA1, .CALL = 512},
    {.NAME = "feedback 7, additive", .C0 = 0x0F, .MOD_E0 = 0x00, .MOD_20 = 0x21, .CALL = 512},
    {.NAME = "feedback 1", .C0 = 0x02, .MOD_E0 = 0x00, .MOD_20 = 0x21, .CALL = 512},
    {.NAME = "feedback 4, half-sine", .C0 = 0x08, .MOD_E0 = 0x01, .MOD_20 = 0x21, .CALL = 0},
    {.NAME = "feedback 6, pulse-sine", .C0 = 0x0C, .MOD_E0 = 0x03, .MOD_20 = 0x21, .CALL = 512},
    // A step every 512 samples, down to 45 dB: a new table at each.
    {.NAME = "feedback 5, absolute sine, decaying",
     .C0 = 0x0A,
     .MOD_E0 = 0x02,
     .MOD_20 = 0x21,
     .CALL = 0,
     .MOD_60 = 0xF3,
     .MOD_80 = 0xFF},
    // The attenuation held as the feedback strengthens: the same output table reaching
    // further.
    {.NAME = "feedback 4, then 7",
     .C0 = 0x08,
     .MOD_E0 = 0x00,
     .MOD_20 = 0x21,
     .CALL = 512,
     .C0_THEN = 0x0E},
    {.NAME = "feedback 5, sine, decaying with tremolo",
     .C0 = 0x0A,
     .MOD_E0 = 0x00,
     .MOD_20 = 0xA1,
     .CALL = 512,
     .MOD_60 = 0xF4,
     .MOD_80 = 0xFF},
};
INSTANTIATE_TEST_SUITE_P(Opl2, LoneChainMatchesSampleBySample, ::testing::ValuesIn(LONE_ROWS),
                         ROW_NAME<LONE_ROW>);

} // namespace
