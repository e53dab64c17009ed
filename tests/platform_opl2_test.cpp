// The OPL2 emulation measured from its output: pitch, levels, key scaling, envelope times,
// waveforms, feedback and connection, the LFOs, the rhythm drums, the chip's timing, the
// status register, and the block-wise generator against the sample-by-sample one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/opl2.h"

namespace {

using platform::OPL2;
using WRITES = std::vector<std::pair<uint8_t, uint8_t>>;

constexpr double RATE_HZ = 3579545.0 / 72.0;

struct CHIP {
    OPL2* C = platform::OPL2_CREATE();
    CHIP() { EXPECT_NE(C, nullptr); }
    ~CHIP() { platform::OPL2_DESTROY(C); }
    void WRITE(const WRITES& w) {
        for (auto [r, v] : w) platform::OPL2_WRITE(C, r, v);
    }
    std::vector<int16_t> RUN(int32_t n) {
        std::vector<int16_t> out(static_cast<size_t>(n));
        platform::OPL2_GENERATE(C, out.data(), n);
        return out;
    }
};

std::vector<int16_t> RENDER(const WRITES& w, int32_t n) {
    CHIP chip;
    chip.WRITE(w);
    return chip.RUN(n);
}

// Channel 0 as a plain sine: the modulator never attacks (AR 0), so it stays silent and the
// carrier sounds alone, sustained at full level.
WRITES SINE(int fnum, int block, int mult = 1, int tl = 0) {
    return {{0x20, 0x21},
            {0x60, 0x00},
            {0x80, 0x0F},
            {0x23, static_cast<uint8_t>(0x20 | mult)},
            {0x43, static_cast<uint8_t>(tl)},
            {0x63, 0xF0},
            {0x83, 0x0F},
            {0xC0, 0x00},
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
            double t = (i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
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
    for (int i = 0; i < period * periods; i++) {
        double a = 2 * M_PI * k * i / period;
        re += x[from + i] * std::cos(a);
        im += x[from + i] * std::sin(a);
    }
    return 2 * std::hypot(re, im) / (period * periods);
}

TEST(Opl2, SineFrequencyFollowsFnumberAndBlock) {
    struct ROW {
        int FNUM, BLOCK;
    } rows[] = {{0x244, 4}, {0x16B, 5}, {0x2AE, 2}, {0x3FF, 1}, {0x200, 0}, {0x1C9, 7}, {0x081, 3}};
    for (const ROW& r : rows) {
        SCOPED_TRACE("fnum " + std::to_string(r.FNUM) + " block " + std::to_string(r.BLOCK));
        auto x = RENDER(SINE(r.FNUM, r.BLOCK), 2 * 49716);
        double want = r.FNUM * RATE_HZ / std::pow(2.0, 20 - r.BLOCK);
        EXPECT_NEAR(CENTS(FREQUENCY(x, 100, x.size()), want), 0.0, 0.1);
    }
}

TEST(Opl2, MultiplierTable) {
    struct ROW {
        int MULT;
        double TIMES;
    } rows[] = {{0, 0.5}, {1, 1},   {2, 2},   {3, 3},   {7, 7},   {9, 9},
                {10, 10}, {11, 10}, {12, 12}, {13, 12}, {14, 15}, {15, 15}};
    for (const ROW& r : rows) {
        SCOPED_TRACE("mult " + std::to_string(r.MULT));
        auto x = RENDER(SINE(0x100, 2, r.MULT), 49716);
        double want = r.TIMES * 0x100 * RATE_HZ / std::pow(2.0, 18);
        EXPECT_NEAR(CENTS(FREQUENCY(x, 100, x.size()), want), 0.0, 0.1);
    }
}

// The documented 0.75 dB step is an eighth of a factor of two in the chip (0.7526 dB).
TEST(Opl2, TotalLevelStepsOf075Db) {
    const double step = 20 * std::log10(2.0) / 8;
    auto full = RENDER(SINE(0x244, 4), 20000);
    int ref = PEAK(full, 1000, full.size());
    EXPECT_GE(ref, 4000);
    for (int tl : {1, 2, 4, 8, 16, 24, 32, 40, 48}) {
        SCOPED_TRACE("tl " + std::to_string(tl));
        auto x = RENDER(SINE(0x244, 4, 1, tl), 20000);
        EXPECT_NEAR(DB(PEAK(x, 1000, x.size()), ref), -step * tl, 0.15);
    }
}

TEST(Opl2, WaveformShapes) {
    // 32 samples a cycle: F-number 512, block 5, multiplier 2.
    struct ROW {
        const char* NAME;
        bool WSE;
        int WS;
        double (*SHAPE)(double);
    } rows[] = {
        {"sine", true, 0, [](double s) { return s; }},
        {"half sine", true, 1, [](double s) { return s > 0 ? s : 0.0; }},
        {"absolute sine", true, 2, [](double s) { return std::fabs(s); }},
        {"quarter pulses", true, 3, nullptr},
        {"wave select off plays sine", false, 3, [](double s) { return s; }},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.NAME);
        WRITES w = SINE(512, 5, 2) + WRITES{{0xE3, static_cast<uint8_t>(r.WS)}};
        if (r.WSE) w.insert(w.begin(), {0x01, 0x20});
        auto x = RENDER(w, 3200);
        for (int i = 3200 - 64; i < 3200; i++) {
            double phase = (i % 32) / 32.0; // the accumulator restarts at key-on
            double s = std::sin(2 * M_PI * phase);
            double want = r.SHAPE                                            ? r.SHAPE(s)
                          : (phase < 0.25 || (phase >= 0.5 && phase < 0.75)) ? std::fabs(s)
                                                                             : 0.0;
            EXPECT_NEAR(x[i] / 4084.0, want, 0.02) << "sample " << i;
        }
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
        int late = ch >= 6 ? 1 : 0;
        for (int i = 0; i < late; i++) EXPECT_EQ(after[i], 0);
        EXPECT_NE(after[late], 0);
    }
}

TEST(Opl2, ModulatorsOfChannels0To2RunOneSampleBehind) {
    for (int ch : {0, 2, 3, 4}) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        int m = (ch / 3) * 8 + ch % 3;
        WRITES setup = OPERATOR(m, 0x21, 0x3F, 0xF0, 0x0F) +
                       OPERATOR(m + 3, 0x21, 0x00, 0xF0, 0x0F) +
                       WRITES{{static_cast<uint8_t>(0xA0 + ch), 0x44},
                              {static_cast<uint8_t>(0xB0 + ch), 0x32}};
        CHIP plain, changed;
        plain.WRITE(setup);
        changed.WRITE(setup);
        auto a0 = plain.RUN(500), b0 = changed.RUN(500);
        ASSERT_EQ(a0, b0);
        changed.WRITE({{static_cast<uint8_t>(0x40 + m), 0x00}});
        auto a = plain.RUN(10), b = changed.RUN(10);
        int late = ch < 3 ? 1 : 0;
        for (int i = 0; i < late; i++) EXPECT_EQ(a[i], b[i]);
        EXPECT_NE(a[late], b[late]);
    }
}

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

// The block-wise generator against the sample-by-sample one, on scripts of random writes
// between random run lengths: not one sample may differ.
TEST(Opl2, BlockwiseGenerationMatchesSampleBySample) {
    struct ROW {
        const char* NAME;
        uint32_t SEED;
        bool RHYTHM;  // rhythm mode kept on, drums struck
        bool ANY_REG; // any register and value at all
    } rows[] = {{"melodic", 1, false, false},
                {"melodic, other notes", 7, false, false},
                {"rhythm", 2, true, false},
                {"any register", 3, false, true},
                {"any register, rhythm", 4, true, true}};
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.NAME);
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
            int writes = next() % 6;
            for (int w = 0; w < writes; w++) {
                uint8_t reg, v = static_cast<uint8_t>(next());
                if (r.ANY_REG) {
                    reg = static_cast<uint8_t>(next());
                } else {
                    static const uint8_t BASES[] = {0x20, 0x40, 0x60, 0x80, 0xE0, 0xA0, 0xB0, 0xC0};
                    uint8_t base = BASES[next() % 8];
                    reg = static_cast<uint8_t>(base +
                                               next() % (base >= 0xA0 && base < 0xE0 ? 9 : 22));
                    if ((base & 0xE0) == 0x40) v &= 0x9F; // mostly loud
                    if (base == 0x60) v |= 0x22;          // always some attack
                }
                both(reg, v);
            }
            if (r.RHYTHM && next() % 4 == 0)
                both(0xBD, static_cast<uint8_t>(0x20 | (next() & 0xDF)));
            if (next() % 50 == 0) both(0x08, static_cast<uint8_t>(next() & 0x40));
            int32_t n = 1 + next() % (next() % 3 ? 100 : 2000);
            platform::OPL2_GENERATE(block.C, a.data(), n);
            platform::OPL2_GENERATE_PLAIN(plain.C, b.data(), n);
            for (int32_t i = 0; i < n; i++)
                ASSERT_EQ(a[i], b[i]) << "step " << step << " sample " << compared + i;
            ASSERT_EQ(platform::OPL2_STATUS(block.C), platform::OPL2_STATUS(plain.C));
            for (int32_t i = 0; i < n; i++) sounding += a[i] != 0;
            compared += n;
        }
        EXPECT_GT(sounding, compared / 2); // the scripts make sound most of the time
    }
}
