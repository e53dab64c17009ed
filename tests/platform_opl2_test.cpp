// The OPL2 emulation measured from its output: pitch, levels, envelopes, waveforms, feedback,
// LFOs, drums, status; the die's facts (key-scale levels, the sign, the write timing by channel
// group, excerpts of its output). The block-wise generator against the sample-by-sample one is
// platform_opl2_block_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/opl2/opl2.h"
#include "tests/opl2_die_excerpts.h"
#include "tests/opl2_test_chip.h"

namespace {

using opl2_test::CHIP;
using opl2_test::RATE_HZ;
using opl2_test::WRITES;
using opl2_test::operator<<;

// N samples from the key-on that ends the writes W.
std::vector<int16_t> RENDER(const WRITES& w, int32_t n) {
    CHIP chip;
    chip.START(w);
    return chip.RUN(n);
}

// Channel 0 as a plain sine: the modulator falls at once to nothing and leaves the mix (its
// envelope runs out at the fastest rates; TL 63), and the connection is additive, so that its
// -1s on negative half-waves do not move the carrier's phase; the carrier sustains at full
// level.
WRITES SINE(int fnum, int block, int mult = 1, int tl = 0) {
    return {{0x20, 0x01},
            {0x40, 0x3F},
            {0x60, 0xFF},
            {0x80, 0xFF},
            {0x23, static_cast<uint8_t>(0x20 | mult)},
            {0x43, static_cast<uint8_t>(tl)},
            {0x63, 0xF0},
            {0x83, 0x0F},
            {0xC0, 0x01},
            {0xA0, static_cast<uint8_t>(fnum & 0xFF)},
            {0xB0, static_cast<uint8_t>(0x20 | (block << 2) | (fnum >> 8))}};
}

WRITES OPERATOR(int op_offset, int r20, int r40, int r60, int r80, int re0 = 0) {
    return {{static_cast<uint8_t>(0x20 + op_offset), static_cast<uint8_t>(r20)},
            {static_cast<uint8_t>(0x40 + op_offset), static_cast<uint8_t>(r40)},
            {static_cast<uint8_t>(0x60 + op_offset), static_cast<uint8_t>(r60)},
            {static_cast<uint8_t>(0x80 + op_offset), static_cast<uint8_t>(r80)},
            {static_cast<uint8_t>(0xE0 + op_offset), static_cast<uint8_t>(re0)}};
}

WRITES operator+(WRITES a, const WRITES& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frequency from rising zero crossings, interpolated, between samples FROM and TO.
double FREQUENCY(const std::vector<int16_t>& x, size_t from, size_t to) {
    double first = -1, last = -1;
    int cycles = -1;
    for (size_t i = from + 1; i < to; i++) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double t = static_cast<double>(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0) first = t;
            last = t;
            cycles++;
        }
    }
    if (cycles < 1) return 0;
    return cycles / (last - first) * RATE_HZ;
}

double CENTS(double f, double ref) {
    return 1200.0 * std::log2(f / ref);
}

int PEAK(const std::vector<int16_t>& x, size_t from, size_t to) {
    int m = 0;
    for (size_t i = from; i < to; i++) m = std::max(m, std::abs(int(x[i])));
    return m;
}

double DB(double v, double ref) {
    return 20.0 * std::log10(v / ref);
}

// Magnitude of harmonic K of a signal whose period is exactly PERIOD samples.
double HARMONIC(const std::vector<int16_t>& x, size_t from, int period, int k, int periods) {
    double re = 0, im = 0;
    for (size_t i = 0; i < static_cast<size_t>(period * periods); i++) {
        double a = 2 * M_PI * k * static_cast<double>(i) / period;
        re += x[from + i] * std::cos(a);
        im += x[from + i] * std::sin(a);
    }
    return 2 * std::hypot(re, im) / (period * periods);
}

struct SINE_ROW {
    const char* NAME;
    int FNUM, BLOCK;
};
class SineFrequency : public ::testing::TestWithParam<SINE_ROW> {};

TEST_P(SineFrequency, FollowsFnumberAndBlock) {
    const SINE_ROW& r = GetParam();
    auto x = RENDER(SINE(r.FNUM, r.BLOCK), 2 * platform::OPL2_RATE_HZ);
    double want = r.FNUM * RATE_HZ / std::pow(2.0, 20 - r.BLOCK);
    EXPECT_NEAR(CENTS(FREQUENCY(x, 100, x.size()), want), 0.0, 0.1);
}

const SINE_ROW SINE_ROWS[] = {
    {.NAME = "fnum 0x244 block 4", .FNUM = 0x244, .BLOCK = 4},
    {.NAME = "fnum 0x16B block 5", .FNUM = 0x16B, .BLOCK = 5},
    {.NAME = "fnum 0x2AE block 2", .FNUM = 0x2AE, .BLOCK = 2},
    {.NAME = "fnum 0x3FF block 1", .FNUM = 0x3FF, .BLOCK = 1},
    {.NAME = "fnum 0x200 block 0", .FNUM = 0x200, .BLOCK = 0},
    {.NAME = "fnum 0x1C9 block 7", .FNUM = 0x1C9, .BLOCK = 7},
    {.NAME = "fnum 0x081 block 3", .FNUM = 0x081, .BLOCK = 3},
};
INSTANTIATE_TEST_SUITE_P(Opl2, SineFrequency, ::testing::ValuesIn(SINE_ROWS),
                         opl2_test::ROW_NAME<SINE_ROW>);

struct MULTIPLIER_ROW {
    const char* NAME;
    int MULT;
    double TIMES;
};
class Multiplier : public ::testing::TestWithParam<MULTIPLIER_ROW> {};

TEST_P(Multiplier, ScalesThePitchAsTabled) {
    const MULTIPLIER_ROW& r = GetParam();
    auto x = RENDER(SINE(0x100, 2, r.MULT), platform::OPL2_RATE_HZ);
    double want = r.TIMES * 0x100 * RATE_HZ / std::pow(2.0, 18);
    EXPECT_NEAR(CENTS(FREQUENCY(x, 100, x.size()), want), 0.0, 0.1);
}

const MULTIPLIER_ROW MULTIPLIER_ROWS[] = {
    {.NAME = "mult 0 halves", .MULT = 0, .TIMES = 0.5},
    {.NAME = "mult 1", .MULT = 1, .TIMES = 1},
    {.NAME = "mult 2", .MULT = 2, .TIMES = 2},
    {.NAME = "mult 3", .MULT = 3, .TIMES = 3},
    {.NAME = "mult 7", .MULT = 7, .TIMES = 7},
    {.NAME = "mult 9", .MULT = 9, .TIMES = 9},
    {.NAME = "mult 10", .MULT = 10, .TIMES = 10},
    {.NAME = "mult 11 is 10", .MULT = 11, .TIMES = 10},
    {.NAME = "mult 12", .MULT = 12, .TIMES = 12},
    {.NAME = "mult 13 is 12", .MULT = 13, .TIMES = 12},
    {.NAME = "mult 14 is 15", .MULT = 14, .TIMES = 15},
    {.NAME = "mult 15", .MULT = 15, .TIMES = 15},
};
INSTANTIATE_TEST_SUITE_P(Opl2, Multiplier, ::testing::ValuesIn(MULTIPLIER_ROWS),
                         opl2_test::ROW_NAME<MULTIPLIER_ROW>);

// The documented 0.75 dB step is an eighth of a factor of two in the chip (0.7526 dB).
struct TOTAL_LEVEL_ROW {
    const char* NAME;
    int TL;
};
class TotalLevel : public ::testing::TestWithParam<TOTAL_LEVEL_ROW> {};

TEST_P(TotalLevel, StepsOf075Db) {
    const double step = 20 * std::log10(2.0) / 8;
    auto full = RENDER(SINE(0x244, 4), 20000);
    int ref = PEAK(full, 1000, full.size());
    EXPECT_GE(ref, 4000);
    auto x = RENDER(SINE(0x244, 4, 1, GetParam().TL), 20000);
    EXPECT_NEAR(DB(PEAK(x, 1000, x.size()), ref), -step * GetParam().TL, 0.15);
}

const TOTAL_LEVEL_ROW TOTAL_LEVEL_ROWS[] = {
    {.NAME = "tl 1", .TL = 1},   {.NAME = "tl 2", .TL = 2},   {.NAME = "tl 4", .TL = 4},
    {.NAME = "tl 8", .TL = 8},   {.NAME = "tl 16", .TL = 16}, {.NAME = "tl 24", .TL = 24},
    {.NAME = "tl 32", .TL = 32}, {.NAME = "tl 40", .TL = 40}, {.NAME = "tl 48", .TL = 48},
};
INSTANTIATE_TEST_SUITE_P(Opl2, TotalLevel, ::testing::ValuesIn(TOTAL_LEVEL_ROWS),
                         opl2_test::ROW_NAME<TOTAL_LEVEL_ROW>);

// 32 samples a cycle: F-number 512, block 5, multiplier 2.
struct WAVEFORM_ROW {
    const char* NAME;
    bool WSE;
    int WS;
    double (*SHAPE)(double); // the wave by the sine; null: the quarter pulses
};
class Waveform : public ::testing::TestWithParam<WAVEFORM_ROW> {};

TEST_P(Waveform, Shape) {
    const WAVEFORM_ROW& r = GetParam();
    WRITES w = WRITES{{0xE3, static_cast<uint8_t>(r.WS)}} + SINE(512, 5, 2);
    if (r.WSE) w.insert(w.begin(), {0x01, 0x20});
    auto x = RENDER(w, 3200);
    for (int i = 3200 - 64; i < 3200; i++) {
        // The accumulator restarts at key-on and advances before each sample.
        double phase = ((i + 1) % 32) / 32.0;
        double s = std::sin(2 * M_PI * phase);
        double want = r.SHAPE                                            ? r.SHAPE(s)
                      : (phase < 0.25 || (phase >= 0.5 && phase < 0.75)) ? std::fabs(s)
                                                                         : 0.0;
        EXPECT_NEAR(x[static_cast<size_t>(i)] / 4084.0, want, 0.02) << "sample " << i;
    }
}

const WAVEFORM_ROW WAVEFORM_ROWS[] = {
    {.NAME = "sine", .WSE = true, .WS = 0, .SHAPE = [](double s) { return s; }},
    {.NAME = "half sine", .WSE = true, .WS = 1, .SHAPE = [](double s) { return s > 0 ? s : 0.0; }},
    {.NAME = "absolute sine", .WSE = true, .WS = 2, .SHAPE = [](double s) { return std::fabs(s); }},
    {.NAME = "quarter pulses", .WSE = true, .WS = 3, .SHAPE = nullptr},
    {.NAME = "wave select off plays sine",
     .WSE = false,
     .WS = 3,
     .SHAPE = [](double s) { return s; }},
};
INSTANTIATE_TEST_SUITE_P(Opl2, Waveform, ::testing::ValuesIn(WAVEFORM_ROWS),
                         opl2_test::ROW_NAME<WAVEFORM_ROW>);

// Key-scale level as the die gives it: its peak level (dB below full scale) for a held
// carrier with TL 0, read from the die-level simulation's output. KSL 1 is 3 dB an octave
// (at block 7 the table 0, 9, 12, 13.875 ... 21 dB by the F-number's top four bits, 3 dB less
// each block below), KSL 2 half of it and KSL 3 twice it.
struct KSL_ROW {
    const char* NAME;
    int KSL, BLOCK, FNUM;
    double DIE_DB;
};
class KeyScaleLevel : public ::testing::TestWithParam<KSL_ROW> {};

TEST_P(KeyScaleLevel, AsTheDieGivesIt) {
    const KSL_ROW& r = GetParam();
    auto flat = RENDER(SINE(r.FNUM, r.BLOCK), 20000);
    auto scaled = RENDER(SINE(r.FNUM, r.BLOCK, 1, r.KSL << 6), 20000);
    EXPECT_NEAR(DB(PEAK(flat, 1000, 20000), 4084), 0, 0.05);
    // Within 0.1 dB, or the die's -1s of a silent modulator at the quietest rows.
    double want = 4084 * std::pow(10.0, r.DIE_DB / 20);
    EXPECT_NEAR(PEAK(scaled, 1000, 20000), want, 1.5 + want * 0.0116);
}

const KSL_ROW KSL_ROWS[] = {
    {.NAME = "ksl 1 block 1 fnum 900", .KSL = 1, .BLOCK = 1, .FNUM = 900, .DIE_DB = -2.61},
    {.NAME = "ksl 1 block 2 fnum 900", .KSL = 1, .BLOCK = 2, .FNUM = 900, .DIE_DB = -5.63},
    {.NAME = "ksl 1 block 3 fnum 900", .KSL = 1, .BLOCK = 3, .FNUM = 900, .DIE_DB = -8.63},
    {.NAME = "ksl 1 block 4 fnum 900", .KSL = 1, .BLOCK = 4, .FNUM = 900, .DIE_DB = -11.65},
    {.NAME = "ksl 1 block 5 fnum 900", .KSL = 1, .BLOCK = 5, .FNUM = 900, .DIE_DB = -14.65},
    {.NAME = "ksl 1 block 6 fnum 900", .KSL = 1, .BLOCK = 6, .FNUM = 900, .DIE_DB = -17.64},
    {.NAME = "ksl 1 block 7 fnum 900", .KSL = 1, .BLOCK = 7, .FNUM = 900, .DIE_DB = -20.65},
    {.NAME = "ksl 1 block 5 fnum 100", .KSL = 1, .BLOCK = 5, .FNUM = 100, .DIE_DB = -2.99},
    {.NAME = "ksl 1 block 5 fnum 300", .KSL = 1, .BLOCK = 5, .FNUM = 300, .DIE_DB = -9.01},
    {.NAME = "ksl 1 block 5 fnum 500", .KSL = 1, .BLOCK = 5, .FNUM = 500, .DIE_DB = -11.65},
    {.NAME = "ksl 1 block 5 fnum 700", .KSL = 1, .BLOCK = 5, .FNUM = 700, .DIE_DB = -13.14},
    {.NAME = "ksl 1 block 5 fnum 1023", .KSL = 1, .BLOCK = 5, .FNUM = 1023, .DIE_DB = -15.03},
    {.NAME = "ksl 2 block 1 fnum 900", .KSL = 2, .BLOCK = 1, .FNUM = 900, .DIE_DB = -1.31},
    {.NAME = "ksl 2 block 4 fnum 900", .KSL = 2, .BLOCK = 4, .FNUM = 900, .DIE_DB = -5.79},
    {.NAME = "ksl 2 block 7 fnum 900", .KSL = 2, .BLOCK = 7, .FNUM = 900, .DIE_DB = -10.33},
    {.NAME = "ksl 2 block 5 fnum 100", .KSL = 2, .BLOCK = 5, .FNUM = 100, .DIE_DB = -1.49},
    {.NAME = "ksl 2 block 5 fnum 700", .KSL = 2, .BLOCK = 5, .FNUM = 700, .DIE_DB = -6.57},
    {.NAME = "ksl 2 block 5 fnum 1023", .KSL = 2, .BLOCK = 5, .FNUM = 1023, .DIE_DB = -7.51},
    {.NAME = "ksl 3 block 1 fnum 900", .KSL = 3, .BLOCK = 1, .FNUM = 900, .DIE_DB = -5.25},
    {.NAME = "ksl 3 block 3 fnum 900", .KSL = 3, .BLOCK = 3, .FNUM = 900, .DIE_DB = -17.26},
    {.NAME = "ksl 3 block 5 fnum 900", .KSL = 3, .BLOCK = 5, .FNUM = 900, .DIE_DB = -29.24},
    {.NAME = "ksl 3 block 7 fnum 900", .KSL = 3, .BLOCK = 7, .FNUM = 900, .DIE_DB = -41.1},
    {.NAME = "ksl 3 block 5 fnum 100", .KSL = 3, .BLOCK = 5, .FNUM = 100, .DIE_DB = -6.01},
    {.NAME = "ksl 3 block 5 fnum 300", .KSL = 3, .BLOCK = 5, .FNUM = 300, .DIE_DB = -18.04},
    {.NAME = "ksl 3 block 5 fnum 500", .KSL = 3, .BLOCK = 5, .FNUM = 500, .DIE_DB = -23.28},
    {.NAME = "ksl 3 block 5 fnum 1023", .KSL = 3, .BLOCK = 5, .FNUM = 1023, .DIE_DB = -30.01},
};
INSTANTIATE_TEST_SUITE_P(Opl2, KeyScaleLevel, ::testing::ValuesIn(KSL_ROWS),
                         opl2_test::ROW_NAME<KSL_ROW>);

// Channel 0's carrier at 8 samples a cycle (F-number 512, block 5, multiplier 8): from its
// key-on every fourth sample, starting with the second, falls on the peak of the sine, so
// those samples read the envelope itself. The key scaling of rate at this note is 2 with
// KSR off, 11 with KSR on (10 with note select on).
WRITES PEAK_READER(int r20, int r40, int r60, int r80, int r08 = 0) {
    return WRITES{{0x08, static_cast<uint8_t>(r08)}} + OPERATOR(0, 0x01, 0x3F, 0x00, 0x0F) +
           OPERATOR(3, r20 | 0x08, r40, r60, r80) + WRITES{{0xA0, 0x00}, {0xB0, 0x36}};
}

// The envelope in dB below full level at each peak sample from FROM on (index i: sample
// FROM + 1 + 4i).
std::vector<double> ENVELOPE(const std::vector<int16_t>& x, size_t from) {
    std::vector<double> db;
    for (size_t i = from + 1; i < x.size(); i += 4)
        db.push_back(x[i] ? DB(std::abs(int(x[i])), 4084) : -200.0);
    return db;
}

// Samples, at 4-sample resolution, until the envelope first reaches LEVEL dB (falling when
// FALLING, else rising); -1 when it never does.
double TIME_TO(const std::vector<double>& env, double level, bool falling) {
    for (size_t i = 0; i < env.size(); i++)
        if (falling ? env[i] <= level : env[i] >= level) return 1 + 4.0 * static_cast<double>(i);
    return -1;
}

// The documented envelope times for rates 1-15 at key scaling 0, attack 0-100% and decay
// 0-96 dB, in ms with the chip at 3.6 MHz (50,000 samples a second); the other key-scaling
// columns are these times over 1.25, 1.5 and 1.75, and every rate from 60 on is the fastest.
const double ATTACK_MS[16] = {0,     2826.24, 1413.12, 706.56, 353.28, 176.64, 88.32, 44.16,
                              22.08, 11.04,   5.52,    2.76,   1.38,   0.69,   0.35,  0};
const double DECAY_MS[16] = {0,      39280.64, 19640.32, 9820.16, 4910.08, 2455.04, 1227.52, 613.76,
                             306.88, 153.44,   76.72,    38.36,   19.18,   9.59,    4.79,    2.40};

double TABLE_SAMPLES(const double* table, int rate) {
    if (rate > 60) rate = 60;
    return table[rate >> 2] * 4 / (4 + (rate & 3)) * 50.0;
}

struct ATTACK_ROW {
    const char* NAME;
    int AR, KSR, NTS, RKS;
};
class AttackTime : public ::testing::TestWithParam<ATTACK_ROW> {};

TEST_P(AttackTime, FollowsTheRateTable) {
    const ATTACK_ROW& r = GetParam();
    int rate = 4 * r.AR + r.RKS;
    SCOPED_TRACE("rate " + std::to_string(rate));
    double want = TABLE_SAMPLES(ATTACK_MS, rate);
    auto x = RENDER(PEAK_READER(0x20 | r.KSR << 4, 0x00, r.AR << 4, 0x0F, r.NTS << 6),
                    static_cast<int32_t>(want * 1.2) + 1000);
    EXPECT_NEAR(TIME_TO(ENVELOPE(x, 0), -0.01, false) / want, 1.0, 0.05);
}

const ATTACK_ROW ATTACK_ROWS[] = {
    {.NAME = "AR 1 KSR 0 NTS 0", .AR = 1, .KSR = 0, .NTS = 0, .RKS = 2},
    {.NAME = "AR 3 KSR 0 NTS 0", .AR = 3, .KSR = 0, .NTS = 0, .RKS = 2},
    {.NAME = "AR 5 KSR 0 NTS 0", .AR = 5, .KSR = 0, .NTS = 0, .RKS = 2},
    {.NAME = "AR 8 KSR 0 NTS 0", .AR = 8, .KSR = 0, .NTS = 0, .RKS = 2},
    {.NAME = "AR 10 KSR 0 NTS 0", .AR = 10, .KSR = 0, .NTS = 0, .RKS = 2},
    {.NAME = "AR 2 KSR 1 NTS 0", .AR = 2, .KSR = 1, .NTS = 0, .RKS = 11},
    {.NAME = "AR 4 KSR 1 NTS 0", .AR = 4, .KSR = 1, .NTS = 0, .RKS = 11},
    {.NAME = "AR 6 KSR 1 NTS 0", .AR = 6, .KSR = 1, .NTS = 0, .RKS = 11},
    {.NAME = "AR 3 KSR 1 NTS 1", .AR = 3, .KSR = 1, .NTS = 1, .RKS = 10},
    {.NAME = "AR 7 KSR 1 NTS 1", .AR = 7, .KSR = 1, .NTS = 1, .RKS = 10},
};
INSTANTIATE_TEST_SUITE_P(Opl2, AttackTime, ::testing::ValuesIn(ATTACK_ROWS),
                         opl2_test::ROW_NAME<ATTACK_ROW>);

// The table's 0-96 dB decay times are 6.5% shorter than the 512 steps of the chip's
// attenuation counter take (its 96 dB are 480 steps), so they are met within 8%: still
// well apart from the neighbouring rates, 14% or more away.
struct DECAY_ROW {
    const char* NAME;
    bool RELEASE;
    int RATE_REG, KSR, RKS;
};
class DecayAndReleaseTime : public ::testing::TestWithParam<DECAY_ROW> {};

TEST_P(DecayAndReleaseTime, FollowsTheRateTable) {
    const DECAY_ROW& r = GetParam();
    int rate = 4 * r.RATE_REG + r.RKS;
    SCOPED_TRACE("rate " + std::to_string(rate));
    double want = TABLE_SAMPLES(DECAY_MS, rate) * 24.0 / 96.0; // from -12 to -36 dB
    int r60 = r.RELEASE ? 0xF0 : 0xF0 | r.RATE_REG;
    int r80 = r.RELEASE ? 0xF0 | r.RATE_REG : 0xF0;
    CHIP chip;
    chip.START(PEAK_READER(0x20 | r.KSR << 4, 0x00, r60, r80));
    size_t off = 0;
    std::vector<int16_t> x = chip.RUN(r.RELEASE ? 1000 : 0);
    if (r.RELEASE) {
        chip.WRITE({{0xB0, 0x16}});
        off = x.size(); // a multiple of 8: the peaks keep their places
    }
    auto y = chip.RUN(static_cast<int32_t>(want * 4.5) + 1000);
    x.insert(x.end(), y.begin(), y.end());
    auto env = ENVELOPE(x, off);
    double t = TIME_TO(env, -36, true) - TIME_TO(env, -12, true);
    EXPECT_NEAR(t / want, 1.0, 0.08);
}

const DECAY_ROW DECAY_ROWS[] = {
    {.NAME = "decay 3 KSR 0", .RELEASE = false, .RATE_REG = 3, .KSR = 0, .RKS = 2},
    {.NAME = "decay 5 KSR 0", .RELEASE = false, .RATE_REG = 5, .KSR = 0, .RKS = 2},
    {.NAME = "decay 8 KSR 0", .RELEASE = false, .RATE_REG = 8, .KSR = 0, .RKS = 2},
    {.NAME = "decay 11 KSR 0", .RELEASE = false, .RATE_REG = 11, .KSR = 0, .RKS = 2},
    {.NAME = "decay 13 KSR 0", .RELEASE = false, .RATE_REG = 13, .KSR = 0, .RKS = 2},
    {.NAME = "decay 4 KSR 1", .RELEASE = false, .RATE_REG = 4, .KSR = 1, .RKS = 11},
    {.NAME = "decay 9 KSR 1", .RELEASE = false, .RATE_REG = 9, .KSR = 1, .RKS = 11},
    {.NAME = "release 4 KSR 0", .RELEASE = true, .RATE_REG = 4, .KSR = 0, .RKS = 2},
    {.NAME = "release 7 KSR 0", .RELEASE = true, .RATE_REG = 7, .KSR = 0, .RKS = 2},
    {.NAME = "release 10 KSR 0", .RELEASE = true, .RATE_REG = 10, .KSR = 0, .RKS = 2},
    {.NAME = "release 6 KSR 1", .RELEASE = true, .RATE_REG = 6, .KSR = 1, .RKS = 11},
    {.NAME = "release 12 KSR 1", .RELEASE = true, .RATE_REG = 12, .KSR = 1, .RKS = 11},
};
INSTANTIATE_TEST_SUITE_P(Opl2, DecayAndReleaseTime, ::testing::ValuesIn(DECAY_ROWS),
                         opl2_test::ROW_NAME<DECAY_ROW>);

// Decay stops at the sustain level for a sustained envelope (EGT set) and goes on at the
// release rate for a percussive one; a key-off then falls at the release rate.
// AR 15, DR 6, SL 3 (9 dB), RR 6 (rate 26 at this note).
struct ENVELOPE_TYPE_ROW {
    const char* NAME;
    bool EGT;
};
class EnvelopeType : public ::testing::TestWithParam<ENVELOPE_TYPE_ROW> {};

TEST_P(EnvelopeType, SustainedOrPercussive) {
    const bool egt = GetParam().EGT;
    const double release = TABLE_SAMPLES(DECAY_MS, 26) * 24.0 / 96.0; // from -12 to -36 dB
    CHIP chip;
    chip.START(PEAK_READER(egt ? 0x20 : 0x00, 0x00, 0xF6, 0x36));
    auto x = chip.RUN(40000);
    auto env = ENVELOPE(x, 0);
    if (egt) {
        EXPECT_NEAR(env[10000 / 4], -9, 0.3);
        EXPECT_NEAR(env[39000 / 4], -9, 0.3);
        chip.WRITE({{0xB0, 0x16}});
        x = chip.RUN(40000);
        env = ENVELOPE(x, 0);
    }
    double t = TIME_TO(env, -36, true) - TIME_TO(env, -12, true);
    EXPECT_NEAR(t / release, 1.0, 0.08);
}

const ENVELOPE_TYPE_ROW ENVELOPE_TYPE_ROWS[] = {
    {.NAME = "sustained", .EGT = true},
    {.NAME = "percussive", .EGT = false},
};
INSTANTIATE_TEST_SUITE_P(Opl2, EnvelopeType, ::testing::ValuesIn(ENVELOPE_TYPE_ROWS),
                         opl2_test::ROW_NAME<ENVELOPE_TYPE_ROW>);

// Modulator at f, carrier at 2f, 512 samples a cycle of f: added, the two lines alone;
// frequency-modulated, the carrier's sidebands at odd multiples as well.
struct CONNECTION_ROW {
    const char* NAME;
    int C0;
    double H1, H2, H3, H4; // relative to full level; negative: at most this much
};
class Connection : public ::testing::TestWithParam<CONNECTION_ROW> {};

TEST_P(Connection, Harmonics) {
    const CONNECTION_ROW& r = GetParam();
    auto x = RENDER(OPERATOR(0, 0x21, 0x18, 0xF0, 0x0F) + OPERATOR(3, 0x22, 0x00, 0xF0, 0x0F) +
                        WRITES{{0xC0, static_cast<uint8_t>(r.C0)}, {0xA0, 0x00}, {0xB0, 0x2A}},
                    512 * 12);
    double want[4] = {r.H1, r.H2, r.H3, r.H4};
    double mod_level = std::pow(2.0, -0x18 / 8.0); // TL 24: 18 dB down
    for (int k = 1; k <= 4; k++) {
        double h = HARMONIC(x, 512 * 4, 512, k, 8) / 4084;
        double w = want[k - 1];
        if (k == 1 && w > 0) w = mod_level;
        if (w > 0 && k <= 2) {
            EXPECT_NEAR(DB(h, w), 0, 0.3) << "harmonic " << k;
        } else if (w > 0) {
            EXPECT_GT(h, w) << "harmonic " << k;
        } else if (w > -1) {
            EXPECT_LT(h, -w) << "harmonic " << k;
        }
    }
}

const CONNECTION_ROW CONNECTION_ROWS[] = {
    {.NAME = "additive", .C0 = 0x01, .H1 = 1.0, .H2 = 1.0, .H3 = -0.002, .H4 = -0.002},
    {.NAME = "frequency modulation", .C0 = 0x00, .H1 = -1, .H2 = -1, .H3 = 0.05, .H4 = -1},
};
INSTANTIATE_TEST_SUITE_P(Opl2, Connection, ::testing::ValuesIn(CONNECTION_ROWS),
                         opl2_test::ROW_NAME<CONNECTION_ROW>);

// Tremolo: a triangle of 210 steps of 64 samples (3.7 Hz), 4.8 dB deep, or 1 dB with BDh bit
// 7 clear. Vibrato: eight steps of 1024 samples (6.1 Hz) moving the F-number by up to its top
// three bits (14 cents at F-number 512), or half that (7 cents) with BDh bit 6 clear.
struct TREMOLO_ROW {
    const char* NAME;
    int BD;
    double DEPTH_DB;
};
class TremoloDepthAndRate : public ::testing::TestWithParam<TREMOLO_ROW> {};

TEST_P(TremoloDepthAndRate, AsSet) {
    const TREMOLO_ROW& r = GetParam();
    auto x = RENDER(WRITES{{0xBD, static_cast<uint8_t>(r.BD)}} + PEAK_READER(0xA0, 0, 0xF0, 0x0F),
                    13440 * 3);
    auto env = ENVELOPE(x, 0);
    double lo = 0, hi = -100;
    for (double d : env) lo = std::min(lo, d), hi = std::max(hi, d);
    EXPECT_NEAR(hi - lo, r.DEPTH_DB, 0.1);
    EXPECT_NEAR(hi, 0, 0.05);
    // The deepest points come round every 13,440 samples.
    std::vector<double> deepest;
    for (size_t i = 1; i < env.size(); i++) {
        double t = 1 + 4.0 * static_cast<double>(i);
        if (env[i] <= lo + 0.1 && env[i - 1] > lo + 0.1 &&
            (deepest.empty() || t - deepest.back() > 1000))
            deepest.push_back(t);
    }
    ASSERT_GE(deepest.size(), 2u);
    EXPECT_NEAR(RATE_HZ / (deepest[1] - deepest[0]), 3.7, 0.01);
}

const TREMOLO_ROW TREMOLO_ROWS[] = {
    {.NAME = "deep", .BD = 0x80, .DEPTH_DB = 4.875},
    {.NAME = "shallow", .BD = 0x00, .DEPTH_DB = 1.125},
};
INSTANTIATE_TEST_SUITE_P(Opl2, TremoloDepthAndRate, ::testing::ValuesIn(TREMOLO_ROWS),
                         opl2_test::ROW_NAME<TREMOLO_ROW>);

struct VIBRATO_ROW {
    const char* NAME;
    int BD;
    double CENTS;
};
class VibratoDepthAndRate : public ::testing::TestWithParam<VIBRATO_ROW> {};

TEST_P(VibratoDepthAndRate, AsSet) {
    const VIBRATO_ROW& r = GetParam();
    WRITES w = WRITES{{0xBD, static_cast<uint8_t>(r.BD)}} + SINE(512, 7);
    w.insert(w.end() - 1, {0x23, 0x61});
    auto x = RENDER(w, 1024 * 16);
    double base = 512 * RATE_HZ / 8192;
    std::vector<double> cents;
    for (size_t w = 0; w < 16; w++)
        cents.push_back(CENTS(FREQUENCY(x, 1024 * w + 8, 1024 * w + 1020), base));
    // 0, +1/2, +1, +1/2, 0, -1/2, -1, -1/2 of the full swing, once every 8 steps.
    const double SHAPE[8] = {0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5};
    for (size_t w = 0; w < 16; w++)
        EXPECT_NEAR(cents[w], SHAPE[w % 8] * r.CENTS, 0.6) << "step " << w;
}

const VIBRATO_ROW VIBRATO_ROWS[] = {
    {.NAME = "deep", .BD = 0x40, .CENTS = 14},
    {.NAME = "shallow", .BD = 0x00, .CENTS = 7},
};
INSTANTIATE_TEST_SUITE_P(Opl2, VibratoDepthAndRate, ::testing::ValuesIn(VIBRATO_ROWS),
                         opl2_test::ROW_NAME<VIBRATO_ROW>);

// Rhythm mode: channels 6-8's operators as the five drums, each struck by its BDh bit with the
// channels' own keys off. Channel 6 (97 Hz, 512 samples a cycle) is the bass drum, both its
// operators; channels 7 and 8 (194 Hz, 256 samples a cycle) give the hi-hat and snare (noise
// in their phases) and the tom-tom and cymbal (no noise).
WRITES DRUM_KIT() {
    return OPERATOR(0x10, 0x21, 0x10, 0xF0, 0x0F) + OPERATOR(0x13, 0x21, 0x00, 0xF0, 0x0F) +
           OPERATOR(0x11, 0x21, 0x00, 0xF0, 0x0F) + OPERATOR(0x14, 0x21, 0x00, 0xF0, 0x0F) +
           OPERATOR(0x12, 0x21, 0x00, 0xF0, 0x0F) + OPERATOR(0x15, 0x21, 0x00, 0xF0, 0x0F) +
           WRITES{{0xA6, 0x00}, {0xB6, 0x0A}, {0xA7, 0x00}, {0xB7, 0x0E},
                  {0xA8, 0x00}, {0xB8, 0x0E}, {0xC6, 0x00}};
}
constexpr double F6_HZ = 512 * RATE_HZ / (1 << 18), F8_HZ = 512 * RATE_HZ / (1 << 17);

TEST(Opl2, RhythmDrumsUnstruckAreQuiet) {
    auto quiet = RENDER(DRUM_KIT() + WRITES{{0xBD, 0x20}}, 4000);
    EXPECT_EQ(PEAK(quiet, 0, quiet.size()), 0);
}

struct DRUM_ROW {
    const char* NAME;
    uint8_t BD;
    WRITES EXTRA = {};
    double HZ = 0; // the drum's pitch; 0: none
    bool PERIODIC; // repeats exactly every 512 samples
    double H2_MIN = 0, H2_MAX = 1;
};
class RhythmDrum : public ::testing::TestWithParam<DRUM_ROW> {};

TEST_P(RhythmDrum, Sounds) {
    const DRUM_ROW& r = GetParam();
    auto x = RENDER(DRUM_KIT() + r.EXTRA + WRITES{{0xBD, r.BD}}, 512 * 40);
    EXPECT_GT(PEAK(x, 0, x.size()), 1000);
    if (r.HZ > 0 && r.H2_MAX < 0.01) {
        EXPECT_NEAR(CENTS(FREQUENCY(x, 1000, x.size()), r.HZ), 0, 0.1);
    }
    size_t differ = 0;
    for (size_t i = 2048; i + 512 < x.size(); i++) differ += x[i] != x[i + 512];
    if (r.PERIODIC) {
        EXPECT_EQ(differ, 0u);
    } else {
        EXPECT_GT(differ, (x.size() - 2048) / 5); // the noise never lets it repeat
    }
    if (r.HZ > 0) {
        int period = int(std::lround(RATE_HZ / r.HZ));
        int n = int(x.size() - 2048) / period;
        double h2 = HARMONIC(x, 2048, period, 2, n) / HARMONIC(x, 2048, period, 1, n);
        EXPECT_GE(h2, r.H2_MIN);
        EXPECT_LE(h2, r.H2_MAX);
    }
}

const DRUM_ROW DRUM_ROWS[] = {
    {.NAME = "bass drum, modulated",
     .BD = 0x30,
     .HZ = F6_HZ,
     .PERIODIC = true,
     .H2_MIN = 0.05,
     .H2_MAX = 1},
    // A silent modulator still gives -1 on its negative half-waves, moving the carrier's
    // phase by a step in 1024: a trace of a second harmonic.
    {.NAME = "bass drum, modulator silent",
     .BD = 0x30,
     .EXTRA = {{0x70, 0x00}},
     .HZ = F6_HZ,
     .PERIODIC = true,
     .H2_MIN = 0.0005,
     .H2_MAX = 0.005},
    {.NAME = "bass drum, additive: carrier alone",
     .BD = 0x30,
     .EXTRA = {{0xC6, 0x01}},
     .HZ = F6_HZ,
     .PERIODIC = true,
     .H2_MIN = 0,
     .H2_MAX = 0.002},
    {.NAME = "tom-tom", .BD = 0x24, .HZ = F8_HZ, .PERIODIC = true, .H2_MIN = 0, .H2_MAX = 0.002},
    {.NAME = "top cymbal", .BD = 0x22, .PERIODIC = true},
    {.NAME = "snare drum", .BD = 0x28, .PERIODIC = false},
    {.NAME = "hi-hat", .BD = 0x21, .PERIODIC = false},
};
INSTANTIATE_TEST_SUITE_P(Opl2, RhythmDrum, ::testing::ValuesIn(DRUM_ROWS),
                         opl2_test::ROW_NAME<DRUM_ROW>);

// Reset puts the envelope, LFO and timer clocks back at zero: a used chip, once reset, plays
// a script exactly as a new one.
TEST(Opl2, ResetStartsEveryCounterFromZero) {
    WRITES script = WRITES{{0xBD, 0xC0}, {0x02, 0x80}, {0x04, 0x01}} +
                    PEAK_READER(0xE1, 0x00, 0x73, 0x45) + WRITES{{0x20, 0xC1}};
    CHIP fresh, used;
    used.WRITE(script + WRITES{{0xBD, 0x3F}});
    used.RUN(12345);
    platform::OPL2_RESET(used.C);
    fresh.WRITE(script);
    used.WRITE(script);
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(fresh.RUN(1000), used.RUN(1000)) << "block " << i;
        ASSERT_EQ(platform::OPL2_STATUS(fresh.C), platform::OPL2_STATUS(used.C));
    }
}

// Feedback adds the mean of the modulator's last two outputs to its phase, scaled to the
// documented modulation depths: pi/16 for FB 1, doubling up to 4 pi for FB 7. The chip should
// match that model's harmonics; channel 0 plays the modulator alone (additive, carrier silent),
// 512 samples a cycle.
TEST(Opl2, FeedbackDepths) {
    const int period = 512;
    for (int fb = 0; fb <= 5; fb++) {
        SCOPED_TRACE("fb " + std::to_string(fb));
        auto x = RENDER(
            OPERATOR(0, 0x21, 0x00, 0xF0, 0x0F) + OPERATOR(3, 0x21, 0x00, 0x00, 0x0F) +
                WRITES{{0xC0, static_cast<uint8_t>(fb << 1 | 1)}, {0xA0, 0x00}, {0xB0, 0x2A}},
            period * 12);
        double beta = fb ? M_PI / 16 * (1 << (fb - 1)) : 0.0;
        std::vector<int16_t> model(x.size());
        double y1 = 0, y2 = 0;
        for (size_t i = 0; i < model.size(); i++) {
            double y = std::sin(2 * M_PI * double(i) / period + beta * (y1 + y2) / 2);
            model[i] = static_cast<int16_t>(std::lround(4084 * y));
            y2 = y1;
            y1 = y;
        }
        double h1 = HARMONIC(x, period * 4, period, 1, 8);
        for (int k = 2; k <= 4; k++) {
            double want = HARMONIC(model, period * 4, period, k, 8) /
                          HARMONIC(model, period * 4, period, 1, 8);
            double got = HARMONIC(x, period * 4, period, k, 8) / h1;
            if (fb == 0)
                EXPECT_LT(got, 0.001) << "harmonic " << k;
            else
                EXPECT_NEAR(DB(got, want), 0.0, 0.5) << "harmonic " << k;
        }
    }
}

TEST(Opl2, KeyOnTakesEffectInItsSampleAndChannels6To8OneLater) {
    for (int ch : {0, 3, 5, 6, 8}) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        CHIP chip;
        int m = (ch / 3) * 8 + ch % 3;
        chip.WRITE(OPERATOR(m, 0x01, 0x3F, 0x00, 0x0F) + OPERATOR(m + 3, 0x21, 0x00, 0xF0, 0x0F) +
                   WRITES{{static_cast<uint8_t>(0xA0 + ch), 0x44}});
        auto before = chip.RUN(100);
        chip.WRITE({{static_cast<uint8_t>(0xB0 + ch), 0x32}});
        auto after = chip.RUN(10);
        EXPECT_EQ(PEAK(before, 0, before.size()), 0);
        size_t late = ch >= 6 ? 1 : 0;
        for (size_t i = 0; i < late; i++) EXPECT_EQ(after[i], 0);
        EXPECT_NE(after[late], 0);
    }
}

// A player's schedule: each write due at chip sample N made a sample ahead, as ringtool
// vgmplay makes them, and the output up to sample TOTAL.
std::vector<int16_t> PLAY(const std::vector<opl2_die::WRITE>& writes, uint32_t total) {
    CHIP chip;
    std::vector<int16_t> out;
    for (const opl2_die::WRITE& w : writes) {
        if (w.N == 0) {
            platform::OPL2_WRITE(chip.C, w.REG, w.VALUE);
            continue;
        }
        auto part = chip.RUN(static_cast<int32_t>(w.N - 1 - out.size()));
        out.insert(out.end(), part.begin(), part.end());
        platform::OPL2_WRITE_AHEAD(chip.C, w.REG, w.VALUE);
    }
    auto rest = chip.RUN(static_cast<int32_t>(total - out.size()));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Where the output first changes for a write due at sample N, by register and by channel
// group, as measured on the die with pairs of scripts that differ in one data byte. Each
// operator is heard alone (additive connection, the other operator decayed out of the mix),
// 32 samples a cycle, keyed at sample 100; the write falls on a negative half-wave.
constexpr int NA = 99; // a group the register has no meaning for
enum KIND { OP_REG, CH_REG, BD_REG };
struct WRITE_TIMING_ROW {
    const char* NAME;
    KIND KIND_;
    uint8_t BASE, A, B; // the register (plus the operator's or channel's offset), two values
    std::vector<std::pair<uint8_t, uint8_t>> SETUP = {}; // BASE + offset, value, at sample 0
    bool KEYED = true;                                   // keyed at sample 100
    int PRE_KEY_OFF = 0;                                 // keyed off this long before N (0: not)
    int AT[5]; // carrier ch 1, carrier ch 7, modulator ch 1, ch 4, ch 7
};
class WriteTimingByChannelGroup : public ::testing::TestWithParam<WRITE_TIMING_ROW> {};

TEST_P(WriteTimingByChannelGroup, AsTheDieShowsIt) {
    const WRITE_TIMING_ROW& r = GetParam();
    const int CH[5] = {1, 7, 1, 4, 7};
    const bool CARRIER[5] = {true, true, false, false, false};
    const char* GROUP[5] = {"carrier ch 1", "carrier ch 7", "modulator ch 1", "modulator ch 4",
                            "modulator ch 7"};
    constexpr uint32_t KEY_N = 100, N = KEY_N + 32 * 40 + 20;
    for (int g = 0; g < 5; g++) {
        if (r.AT[g] == NA) continue;
        SCOPED_TRACE(std::string(r.NAME) + ", " + GROUP[g]);
        int ch = CH[g];
        uint8_t mod = static_cast<uint8_t>((ch / 3) * 8 + ch % 3);
        uint8_t heard = CARRIER[g] ? mod + 3 : mod, other = CARRIER[g] ? mod : mod + 3;
        auto at = [&](uint8_t base) {
            return static_cast<uint8_t>(r.KIND_ == OP_REG   ? base + heard
                                        : r.KIND_ == CH_REG ? base + ch
                                                            : base);
        };
        std::vector<opl2_die::WRITE> base = {
            {0, static_cast<uint8_t>(0x20 + heard), 0x22}, // EGT, multiplier 2
            {0, static_cast<uint8_t>(0x40 + heard), 0x00},
            {0, static_cast<uint8_t>(0x60 + heard), 0xF0},
            {0, static_cast<uint8_t>(0x80 + heard), 0x01},
            {0, static_cast<uint8_t>(0x20 + other), 0x00},
            {0, static_cast<uint8_t>(0x40 + other), 0x3F},
            {0, static_cast<uint8_t>(0x60 + other), 0xFF},
            {0, static_cast<uint8_t>(0x80 + other), 0xFF},
            {0, static_cast<uint8_t>(0xC0 + ch), 0x01},
            {0, static_cast<uint8_t>(0xA0 + ch), 0x00}, // F-number 512, block 5
        };
        for (auto [reg, v] : r.SETUP)
            base.push_back(
                {0, reg == 0xBD || reg == 0x01 ? reg : static_cast<uint8_t>(reg + heard), v});
        if (r.KIND_ == OP_REG && r.BASE == 0x20 && r.SETUP.size())
            base[0].VALUE = 0xA2; // the tremolo row's operator has AM on
        if (r.KIND_ == BD_REG) base[0].VALUE = 0xA2;
        if (r.KEYED) base.push_back({KEY_N, static_cast<uint8_t>(0xB0 + ch), 0x36});
        if (r.PRE_KEY_OFF)
            base.push_back(
                {N - static_cast<uint32_t>(r.PRE_KEY_OFF), static_cast<uint8_t>(0xB0 + ch), 0x16});
        auto a = base, b = base;
        a.push_back({N, at(r.BASE), r.A});
        b.push_back({N, at(r.BASE), r.B});
        auto x = PLAY(a, N + 40), y = PLAY(b, N + 40);
        size_t first = 0;
        while (first < x.size() && x[first] == y[first]) first++;
        ASSERT_LT(first, x.size()) << "the two scripts sound alike";
        EXPECT_EQ(static_cast<int>(first) - static_cast<int>(N), r.AT[g]);
    }
}

const WRITE_TIMING_ROW WRITE_TIMING_ROWS[] = {
    {.NAME = "key-on",
     .KIND_ = CH_REG,
     .BASE = 0xB0,
     .A = 0x36,
     .B = 0x16,
     .KEYED = false,
     .AT = {0, 1, 1, 0, 0}},
    {.NAME = "F-number",
     .KIND_ = CH_REG,
     .BASE = 0xA0,
     .A = 0xFF,
     .B = 0x00,
     .AT = {0, 1, 1, 0, 0}},
    {.NAME = "block", .KIND_ = CH_REG, .BASE = 0xB0, .A = 0x3A, .B = 0x36, .AT = {0, 1, 1, 0, 0}},
    {.NAME = "key-off",
     .KIND_ = CH_REG,
     .BASE = 0xB0,
     .A = 0x16,
     .B = 0x36,
     .SETUP = {{0x80, 0x0F}},
     .AT = {1, 2, 2, 1, 1}},
    {.NAME = "TL", .KIND_ = OP_REG, .BASE = 0x40, .A = 0x10, .B = 0x00, .AT = {0, 1, 0, 0, 0}},
    {.NAME = "KSL", .KIND_ = OP_REG, .BASE = 0x40, .A = 0xC0, .B = 0x00, .AT = {0, 1, 0, 0, 0}},
    {.NAME = "waveform",
     .KIND_ = OP_REG,
     .BASE = 0xE0,
     .A = 0x01,
     .B = 0x00,
     .SETUP = {{0x01, 0x20}},
     .AT = {0, 1, 0, 0, 0}},
    {.NAME = "AM bit",
     .KIND_ = OP_REG,
     .BASE = 0x20,
     .A = 0xA2,
     .B = 0x22,
     .SETUP = {{0xBD, 0x80}},
     .AT = {0, 1, 0, 0, 0}},
    {.NAME = "multiplier",
     .KIND_ = OP_REG,
     .BASE = 0x20,
     .A = 0x23,
     .B = 0x22,
     .AT = {1, 2, 1, 1, 1}},
    {.NAME = "release rate",
     .KIND_ = OP_REG,
     .BASE = 0x80,
     .A = 0x0F,
     .B = 0x01,
     .PRE_KEY_OFF = 96,
     .AT = {1, 2, 1, 1, 1}},
    {.NAME = "feedback",
     .KIND_ = CH_REG,
     .BASE = 0xC0,
     .A = 0x0F,
     .B = 0x01,
     .AT = {NA, NA, 0, 0, -1}},
    {.NAME = "connection",
     .KIND_ = CH_REG,
     .BASE = 0xC0,
     .A = 0x00,
     .B = 0x01,
     .AT = {NA, NA, 0, -1, -1}},
    {.NAME = "tremolo depth",
     .KIND_ = BD_REG,
     .BASE = 0xBD,
     .A = 0x00,
     .B = 0x80,
     .SETUP = {{0xBD, 0x80}},
     .AT = {-1, 0, -1, -1, -1}},
};
INSTANTIATE_TEST_SUITE_P(Opl2, WriteTimingByChannelGroup, ::testing::ValuesIn(WRITE_TIMING_ROWS),
                         opl2_test::ROW_NAME<WRITE_TIMING_ROW>);

// The die's own output words for our scripts, played as a player plays them: every
// sample of each excerpt must be the die's.
TEST(Opl2, DieExcerpts) {
    for (const opl2_die::EXCERPT& e : opl2_die::EXCERPTS) {
        SCOPED_TRACE(e.WHAT);
        auto x = PLAY(std::vector<opl2_die::WRITE>(e.WRITES, e.WRITES + e.WRITE_COUNT),
                      e.FROM + static_cast<uint32_t>(e.COUNT));
        for (size_t i = 0; i < static_cast<size_t>(e.COUNT); i++)
            EXPECT_EQ(x[e.FROM + i], e.DIE[i]) << "sample " << e.FROM + i;
    }
}

// A negative half-wave is the ones' complement of the positive one (-x-1), so a keyed
// operator whose output has rounded to nothing gives -1 there and 0 elsewhere; out of its
// attack with the envelope past 94.5 dB it leaves the mix and gives exactly 0. Channel 0's
// carrier alone (additive, the modulator decayed out of the mix), 32 samples a cycle.
struct ROUNDED_ROW {
    const char* NAME;
    uint8_t R60, R80; // the carrier's rates and levels
    int TL = 0;
    bool KEY_OFF = false; // released, and long enough to decay fully
    bool SIGN;            // -1 on negative half-waves; else exactly 0 throughout
};
class RoundedToNothing : public ::testing::TestWithParam<ROUNDED_ROW> {};

TEST_P(RoundedToNothing, GivesItsSign) {
    const ROUNDED_ROW& r = GetParam();
    CHIP chip;
    WRITES w = SINE(512, 5, 2, r.TL);
    w.insert(w.end() - 1,
             {{0x63, r.R60}, {0x83, r.R80}, {0x43, static_cast<uint8_t>(0xC0 | r.TL)}});
    chip.START(w);
    chip.RUN(4000);
    if (r.KEY_OFF) {
        chip.WRITE({{0xB0, 0x16}});
        chip.RUN(4000);
    }
    auto x = chip.RUN(320);
    int low = 0, high = 0, negatives = 0;
    for (int16_t v : x) {
        low = std::min(low, int(v));
        high = std::max(high, int(v));
        negatives += v < 0;
    }
    if (r.SIGN) {
        EXPECT_EQ(low, -1);
        EXPECT_EQ(high, 0);
        EXPECT_EQ(negatives, 160); // every negative half-wave
    } else if (r.TL == 63) {
        EXPECT_GT(high, 0); // the quietest keyed level still sounds: 47 dB + 24 dB down
        EXPECT_LT(high, 5);
        EXPECT_EQ(low, -high - 1);
    } else {
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 0);
    }
}

const ROUNDED_ROW ROUNDED_ROWS[] = {
    {.NAME = "attack rate 0: never rises", .R60 = 0x00, .R80 = 0x0F, .SIGN = true},
    {.NAME = "held at sustain level 15 (93 dB)", .R60 = 0xFF, .R80 = 0xF0, .SIGN = true},
    {.NAME = "full level under TL 63 and key-scale level",
     .R60 = 0xF0,
     .R80 = 0x0F,
     .TL = 63,
     .SIGN = false},
    {.NAME = "fully released", .R60 = 0xF0, .R80 = 0x0F, .KEY_OFF = true, .SIGN = false},
};
INSTANTIATE_TEST_SUITE_P(Opl2, RoundedToNothing, ::testing::ValuesIn(ROUNDED_ROWS),
                         opl2_test::ROW_NAME<ROUNDED_ROW>);

TEST(Opl2, FullyDecayedEnvelopeGivesExactZero) {
    CHIP chip;
    chip.WRITE(OPERATOR(0, 0x21, 0x00, 0xF0, 0x0F) + OPERATOR(3, 0x21, 0x00, 0xF0, 0x0F) +
               WRITES{{0xC0, 0x0F}, {0xA0, 0x44}, {0xB0, 0x32}});
    auto on = chip.RUN(2000);
    EXPECT_GT(PEAK(on, 0, on.size()), 1000);
    chip.WRITE({{0xB0, 0x12}});
    chip.RUN(2000);
    auto off = chip.RUN(5000);
    EXPECT_EQ(PEAK(off, 0, off.size()), 0);
}

TEST(Opl2, TimersAsADriverDetectsTheChip) {
    CHIP chip;
    chip.WRITE({{0x04, 0x60}, {0x04, 0x80}});
    EXPECT_EQ(platform::OPL2_STATUS(chip.C) & 0xE0, 0);
    chip.WRITE({{0x02, 0xFF}, {0x04, 0x21}});
    chip.RUN(3);
    EXPECT_EQ(platform::OPL2_STATUS(chip.C) & 0xE0, 0);
    chip.RUN(2); // 80 us is four samples
    EXPECT_EQ(platform::OPL2_STATUS(chip.C) & 0xE0, 0xC0);
    chip.WRITE({{0x04, 0x60}, {0x04, 0x80}});
    EXPECT_EQ(platform::OPL2_STATUS(chip.C) & 0xE0, 0);
    // Timer 2 counts in 320 us steps; a masked timer raises no flag.
    chip.WRITE({{0x03, 0xFE}, {0x04, 0x42}});
    chip.RUN(33);
    EXPECT_EQ(platform::OPL2_STATUS(chip.C) & 0xE0, 0xA0);
    chip.WRITE({{0x04, 0x80}, {0x02, 0xFF}, {0x04, 0x41}});
    chip.RUN(100);
    EXPECT_EQ(platform::OPL2_STATUS(chip.C) & 0x40, 0);
}

} // namespace
