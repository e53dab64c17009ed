// Speed of the OPL2 emulation, as a multiple of real time on one core: nine melodic channels
// sounding (feedback, vibrato and tremolo on some), rhythm mode with six melodic channels and
// the five drums struck over and over, and a sparse song: a short note now and then, released
// fast, with long silences between, as it goes on and over its first minute from a new chip.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/opl2/opl2.h"

namespace {

constexpr int32_t RATE_HZ = platform::OPL2_RATE_HZ;
constexpr int32_t BLOCK = 512; // about 10 ms, as a driver renders

void INSTRUMENT(platform::OPL2* c, int ch, int variant) {
    static const uint8_t OPS[4][2][5] = {
        // 20h, 40h, 60h, 80h, E0h for the modulator, then the carrier
        {{0x21, 0x1A, 0xF3, 0x24, 0x00}, {0x21, 0x00, 0xF2, 0x14, 0x00}}, // piano-like
        {{0xE1, 0x16, 0x71, 0x12, 0x01}, {0xA1, 0x00, 0x81, 0x13, 0x00}}, // strings, vibrato
        {{0x31, 0x1F, 0xD4, 0x05, 0x02}, {0x22, 0x02, 0x84, 0x15, 0x00}}, // organ, tremolo
        {{0x01, 0x0F, 0xF8, 0x0B, 0x00}, {0x01, 0x00, 0xF5, 0x04, 0x01}}, // plucked, percussive
    };
    int m = (ch / 3) * 8 + ch % 3;
    for (int k = 0; k < 2; k++) {
        const uint8_t* o = OPS[variant][k];
        int off = m + 3 * k;
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0x20 + off), o[0]);
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0x40 + off), o[1]);
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0x60 + off), o[2]);
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0x80 + off), o[3]);
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0xE0 + off), o[4]);
    }
    platform::OPL2_WRITE(c, static_cast<uint8_t>(0xC0 + ch),
                         static_cast<uint8_t>(0x08 + 2 * variant));
}

void NOTE(platform::OPL2* c, int ch, int fnum, int block, bool on) {
    platform::OPL2_WRITE(c, static_cast<uint8_t>(0xA0 + ch), static_cast<uint8_t>(fnum));
    platform::OPL2_WRITE(c, static_cast<uint8_t>(0xB0 + ch),
                         static_cast<uint8_t>((on ? 0x20 : 0) | block << 2 | fnum >> 8));
}

// Samples per second of CPU time over the chip's rate: the multiple of real time.
void REPORT(benchmark::State& state, int64_t samples) {
    state.SetItemsProcessed(samples);
    state.counters["x_realtime"] =
        benchmark::Counter(double(samples) / RATE_HZ, benchmark::Counter::kIsRate);
}

void RUN(benchmark::State& state, bool rhythm) {
    platform::OPL2* c = platform::OPL2_CREATE();
    platform::OPL2_WRITE(c, 0x01, 0x20);
    platform::OPL2_WRITE(c, 0xBD, rhythm ? 0xE0 : 0xC0);
    int melodic = rhythm ? 6 : 9;
    for (int ch = 0; ch < 9; ch++) INSTRUMENT(c, ch, ch % 4);
    static const int FNUMS[9] = {0x157, 0x16B, 0x181, 0x198, 0x1B0, 0x1CA, 0x1E5, 0x202, 0x220};
    std::vector<int16_t> out(BLOCK);
    int64_t samples = 0, blocks = 0;
    for (auto _ : state) {
        // A new chord every 25 blocks (a quarter of a second), drums every 10.
        if (blocks % 25 == 0)
            for (int ch = 0; ch < melodic; ch++) {
                NOTE(c, ch, FNUMS[(ch + blocks / 25) % 9], 3 + ch % 3, false);
                NOTE(c, ch, FNUMS[(ch + blocks / 25) % 9], 3 + ch % 3, true);
            }
        if (rhythm && blocks % 10 == 0) {
            NOTE(c, 6, 0x150, 2, false);
            NOTE(c, 7, 0x1E0, 3, false);
            NOTE(c, 8, 0x160, 4, false);
            platform::OPL2_WRITE(c, 0xBD, 0xE0);
            platform::OPL2_WRITE(c, 0xBD, static_cast<uint8_t>(0xE0 | (blocks % 20 ? 0x1B : 0x15)));
        }
        platform::OPL2_GENERATE(c, out.data(), BLOCK);
        benchmark::DoNotOptimize(out.data());
        samples += BLOCK;
        blocks++;
    }
    platform::OPL2_DESTROY(c);
    REPORT(state, samples);
}

// A note of a second and a half on one channel in turn, released at rate 11, then nothing
// but the released operators for the rest of its four seconds. Until its first note a channel
// has never been keyed: feedback on, F-number 0.
platform::OPL2* SPARSE_CHIP() {
    platform::OPL2* c = platform::OPL2_CREATE();
    platform::OPL2_WRITE(c, 0x01, 0x20);
    for (int ch = 0; ch < 9; ch++) {
        INSTRUMENT(c, ch, ch % 4);
        int m = (ch / 3) * 8 + ch % 3;
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0x80 + m), 0x2B);
        platform::OPL2_WRITE(c, static_cast<uint8_t>(0x83 + m), 0x2B);
    }
    return c;
}

// Block number BLOCKS of the sparse song into OUT.
void SPARSE_BLOCK(platform::OPL2* c, int64_t blocks, int16_t* out) {
    int ch = static_cast<int>(blocks / 400) % 9;
    if (blocks % 400 == 0) NOTE(c, ch, 0x1CA, 4, true);
    if (blocks % 400 == 150) NOTE(c, ch, 0x1CA, 4, false);
    platform::OPL2_GENERATE(c, out, BLOCK);
}

// The sparse song as it goes on: after its first pass over the channels, every one played.
void SPARSE(benchmark::State& state) {
    platform::OPL2* c = SPARSE_CHIP();
    std::vector<int16_t> out(BLOCK);
    int64_t samples = 0, blocks = 0;
    for (auto _ : state) {
        SPARSE_BLOCK(c, blocks, out.data());
        benchmark::DoNotOptimize(out.data());
        samples += BLOCK;
        blocks++;
    }
    platform::OPL2_DESTROY(c);
    REPORT(state, samples);
}

// The sparse song's first minute from a new chip, over and over: the channels not played
// yet (a minute holds 15 of its notes) wait unkeyed.
void SPARSE_FIRST_MINUTE(benchmark::State& state) {
    constexpr int64_t MINUTE_BLOCKS = (60 * int64_t{RATE_HZ} + BLOCK - 1) / BLOCK;
    std::vector<int16_t> out(BLOCK);
    int64_t samples = 0;
    for (auto _ : state) {
        platform::OPL2* c = SPARSE_CHIP();
        for (int64_t blocks = 0; blocks < MINUTE_BLOCKS; blocks++) {
            SPARSE_BLOCK(c, blocks, out.data());
            benchmark::DoNotOptimize(out.data());
        }
        platform::OPL2_DESTROY(c);
        samples += MINUTE_BLOCKS * BLOCK;
    }
    REPORT(state, samples);
}

void BM_Opl2NineMelodic(benchmark::State& state) {
    RUN(state, false);
}
void BM_Opl2Rhythm(benchmark::State& state) {
    RUN(state, true);
}
void BM_Opl2Sparse(benchmark::State& state) {
    SPARSE(state);
}
void BM_Opl2SparseFirstMinute(benchmark::State& state) {
    SPARSE_FIRST_MINUTE(state);
}

} // namespace

BENCHMARK(BM_Opl2NineMelodic)->MinTime(2.0);
BENCHMARK(BM_Opl2Rhythm)->MinTime(2.0);
BENCHMARK(BM_Opl2Sparse)->MinTime(2.0);
BENCHMARK(BM_Opl2SparseFirstMinute)->MinTime(2.0);
