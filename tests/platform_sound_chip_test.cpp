// What the sound driver tells the chip (pitch, volume, instruments, percussive mode) and
// the sound it makes, measured from the offline output.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sound/sound.h"
#include "tests/sound_test_support.h"
#include "tests/test_support.h"

namespace {

using namespace sound_test;
using test_support::operator<<;

// ----- what the chip is told and what it sounds like --------------------------------------

// The frequency the output plays between samples FROM and TO, from its rising zero
// crossings (interpolated between samples). A crossing counts once the wave has been
// well below zero since the last: at low notes under a quiet modulator the chip's -1s
// make the output flutter by a step around its falling zero.
double MEASURED_HZ(const std::vector<int16_t>& ALL, int64_t FROM, int64_t TO) {
    const std::span<const int16_t> S = BETWEEN(ALL, FROM, TO);
    double FIRST = -1, LAST = -1;
    int CROSSINGS = 0;
    bool ARMED = false;
    for (size_t I = 1; I < S.size(); ++I) {
        if (S[I - 1] < -64) ARMED = true;
        if (ARMED && S[I - 1] < 0 && S[I] >= 0) {
            ARMED = false;
            // Counted from FROM: only the span between the crossings matters.
            double T =
                static_cast<double>(I - 1) + -S[I - 1] / static_cast<double>(S[I] - S[I - 1]);
            if (FIRST < 0) FIRST = T;
            LAST = T;
            ++CROSSINGS;
        }
    }
    if (CROSSINGS < 2) return 0;
    return (CROSSINGS - 1) * CHIP_RATE / (LAST - FIRST);
}

double CENTS(double A, double B) {
    return 1200.0 * std::log2(A / B);
}

// The chip's frequency nearest to a pitch, over every block and F-number (block 0 drops
// the F-number's lowest bit).
double NEAREST_CHIP_HZ(double SEMITONES) {
    double WANT = 440.0 * std::pow(2.0, (SEMITONES - 9.0) / 12.0), BEST = 0;
    for (int BLOCK = 0; BLOCK < 8; ++BLOCK)
        for (int FNUM = 2; FNUM < 1024; ++FNUM) {
            double HZ = (BLOCK ? FNUM : FNUM & ~1) * CHIP_RATE / std::ldexp(1.0, 20 - BLOCK);
            if (BEST == 0 || std::fabs(CENTS(HZ, WANT)) < std::fabs(CENTS(BEST, WANT))) BEST = HZ;
        }
    return BEST;
}

double RMS(const std::vector<int16_t>& S, int64_t FROM, int64_t TO) {
    double SUM = 0;
    for (int16_t X : BETWEEN(S, FROM, TO)) SUM += X * X;
    return std::sqrt(SUM / static_cast<double>(TO - FROM));
}

TEST_F(Sound, NotesSoundAtTheChipsNearestFrequency) {
    for (int16_t PITCH : std::initializer_list<int16_t>{0, 9, -24, 15, 31, -40}) {
        SCOPED_TRACE("pitch " + std::to_string(PITCH));
        FRESH_DRIVER();
        PREPARE(24, 120);
        SOUNDCALL(SND_SET_VOICE, {0});
        SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
        SOUNDCALL(SND_PLAY_NOTE, {PITCH, 48, 24, 48, 24});
        int64_t AT = START();
        PLAY_OUT();
        std::vector<int16_t> S = SAMPLES();
        double HZ = MEASURED_HZ(S, AT + 2000, AT + 49000);
        double WANT = 440.0 * std::pow(2.0, (PITCH - 9.0) / 12.0);
        EXPECT_NEAR(CENTS(HZ, NEAREST_CHIP_HZ(PITCH)), 0.0, 1.0) << HZ << " Hz";
        // The chip's steps are finer than 3 cents from 31 Hz up (6.3 cents at 26 Hz).
        EXPECT_NEAR(CENTS(HZ, WANT), 0.0, PITCH < -30 ? 3.5 : 1.5) << "middle C is 261.63 Hz";
    }
}

struct BEND_ROW {
    const char* NAME; // the bend: A + B/C semitones
    int16_t A, B, C;
    double CENTS_UP;
};

const BEND_ROW BEND_ROWS[] = {
    {.NAME = "0 + 50/100", .A = 0, .B = 50, .C = 100, .CENTS_UP = 50},
    {.NAME = "0 - 100/100", .A = 0, .B = -100, .C = 100, .CENTS_UP = -100},
    {.NAME = "1 + 25/100", .A = 1, .B = 25, .C = 100, .CENTS_UP = 125},
    {.NAME = "0 + 0/100", .A = 0, .B = 0, .C = 100, .CENTS_UP = 0},
    {.NAME = "-2 + 1/3", .A = -2, .B = 1, .C = 3, .CENTS_UP = -166.67}};

class SoundPitchBend : public Sound, public ::testing::WithParamInterface<BEND_ROW> {};

TEST_P(SoundPitchBend, ShiftsTheSoundingNoteFromItsTime) {
    const BEND_ROW& R = GetParam();
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {5});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {12, 96, 24, 96, 24});    // two seconds
    SOUNDCALL(SND_SET_PITCH, {R.A, R.B, R.C, 48, 24}); // bent after one second
    int64_t AT = START();
    PLAY_OUT();
    std::vector<int16_t> S = SAMPLES();
    int64_t SECOND = static_cast<int64_t>(CHIP_RATE);
    double BEFORE = MEASURED_HZ(S, AT + 2000, AT + SECOND - 100);
    double AFTER = MEASURED_HZ(S, AT + SECOND + 2000, AT + 2 * SECOND - 100);
    EXPECT_NEAR(CENTS(BEFORE, NEAREST_CHIP_HZ(12)), 0.0, 1.0);
    EXPECT_NEAR(CENTS(AFTER, NEAREST_CHIP_HZ(12 + R.CENTS_UP / 100)), 0.0, 1.0);
    EXPECT_NEAR(CENTS(AFTER, BEFORE), R.CENTS_UP, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundPitchBend, ::testing::ValuesIn(BEND_ROWS),
                         test_support::ROW_NAME<BEND_ROW>);

TEST_F(Sound, TheInstrumentsFieldsGoToTheirRegisterBits) {
    //                        KSL  MUL  FB   AR SL SUS    DR RR  OUT AM VIB KSR FM
    const int16_t BLOCK[SND_TIMBRE_WORDS] = {2, 0x1C, 5, 0x1A, 3, 7, 0x25, 9, 0x7F, 1, 0, 3, 0, //
                                             1, 1,    0, 15,   0, 0, 2,    4, 20,   0, 1, 0, 1, //
                                             6, 1};
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {4});
    SOUNDCALL(SND_SET_TIMBRE, BLOCK, {0, 24});
    START();
    PLAY_OUT();
    std::vector<SOUND_REG_WRITE> W = WRITES();
    int64_t END = SOUND_POSITION();
    const int M = MOD_SLOT[4], C = MOD_SLOT[4] + 3;
    std::map<int, int> WANT = {
        {0x20 + M, 0xBC}, {0x40 + M, 0xBF}, {0x60 + M, 0xA5}, {0x80 + M, 0x39},
        {0xE0 + M, 0x02}, {0x20 + C, 0x41}, {0x40 + C, 0x54}, {0x60 + C, 0xF2},
        {0x80 + C, 0x04}, {0xE0 + C, 0x01}, {0xC4, 0x0B},
    };
    for (auto [REG, VALUE] : WANT)
        EXPECT_EQ(REG_AT(W, REG, END), VALUE) << "register " << std::hex << REG;
}

struct VOLUME_FRACTION_ROW {
    const char* NAME;
    int16_t FM, N, D;
    int MOD_TL, CAR_TL; // own levels 10 and 20
};

const VOLUME_FRACTION_ROW VOLUME_FRACTION_ROWS[] = {
    {.NAME = "full", .FM = 1, .N = 128, .D = 128, .MOD_TL = 10, .CAR_TL = 20},
    {.NAME = "half, modulator untouched", .FM = 1, .N = 64, .D = 128, .MOD_TL = 10, .CAR_TL = 42},
    {.NAME = "none", .FM = 1, .N = 0, .D = 128, .MOD_TL = 10, .CAR_TL = 63},
    {.NAME = "half, additive", .FM = 0, .N = 64, .D = 128, .MOD_TL = 37, .CAR_TL = 42},
    {.NAME = "none, additive", .FM = 0, .N = 0, .D = 128, .MOD_TL = 63, .CAR_TL = 63},
    {.NAME = "more than full is the loudest",
     .FM = 1,
     .N = 256,
     .D = 128,
     .MOD_TL = 10,
     .CAR_TL = 0},
    {.NAME = "no fraction keeps the level", .FM = 1, .N = 64, .D = 0, .MOD_TL = 10, .CAR_TL = 20},
};

class SoundVolumeFraction : public Sound,
                            public ::testing::WithParamInterface<VOLUME_FRACTION_ROW> {};

TEST_P(SoundVolumeFraction, AttenuatesTheSoundingOperators) {
    const VOLUME_FRACTION_ROW& R = GetParam();
    int16_t BLOCK[SND_TIMBRE_WORDS];
    std::memcpy(BLOCK, SINE, sizeof BLOCK);
    BLOCK[8] = 10;
    BLOCK[13 + 8] = 20;
    BLOCK[12] = R.FM;
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {1});
    SOUNDCALL(SND_SET_TIMBRE, BLOCK, {0, 24});
    SOUNDCALL(SND_SET_VOLUME, {R.N, R.D, 24, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 48, 24, 48, 24});
    START();
    PLAY_OUT();
    std::vector<SOUND_REG_WRITE> W = WRITES();
    int64_t END = SOUND_POSITION();
    EXPECT_EQ(REG_AT(W, 0x40 + MOD_SLOT[1], END) & 63, R.MOD_TL);
    EXPECT_EQ(REG_AT(W, 0x40 + MOD_SLOT[1] + 3, END) & 63, R.CAR_TL);
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundVolumeFraction, ::testing::ValuesIn(VOLUME_FRACTION_ROWS),
                         test_support::ROW_NAME<VOLUME_FRACTION_ROW>);

TEST_F(Sound, TheVolumeFractionIsHeardAsTheLevelsAttenuation) {
    // One note at full volume, then the same note at a fraction: 0.75 dB per level step.
    for (int16_t N : std::initializer_list<int16_t>{96, 64, 32}) {
        SCOPED_TRACE("volume " + std::to_string(N) + "/128");
        FRESH_DRIVER();
        PREPARE(24, 120);
        SOUNDCALL(SND_SET_VOICE, {0});
        SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
        SOUNDCALL(SND_PLAY_NOTE, {0, 48, 24, 48, 24});
        SOUNDCALL(SND_SET_VOLUME, {N, 128, 48, 24});
        SOUNDCALL(SND_PLAY_NOTE, {0, 48, 24, 48, 24});
        int64_t AT = START();
        PLAY_OUT();
        std::vector<int16_t> S = SAMPLES();
        int64_t SECOND = static_cast<int64_t>(CHIP_RATE);
        double FULL = RMS(S, AT + 5000, AT + SECOND - 5000);
        double PART = RMS(S, AT + SECOND + 5000, AT + 2 * SECOND - 5000);
        int TL = 63 - 63 * N / 128;
        EXPECT_NEAR(20 * std::log10(FULL / PART), 0.75 * TL, 0.5);
    }
}

TEST_F(Sound, AnInstrumentChangeBetweenTwoNotesChangesTheSecond) {
    int16_t OCTAVE_UP[SND_TIMBRE_WORDS];
    std::memcpy(OCTAVE_UP, SINE, sizeof OCTAVE_UP);
    OCTAVE_UP[13 + 1] = 2; // the carrier's multiplier 2
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {2});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 48, 24, 48, 24});
    SOUNDCALL(SND_SET_TIMBRE, OCTAVE_UP, {48, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 48, 24, 48, 24});
    int64_t AT = START();
    PLAY_OUT();
    std::vector<int16_t> S = SAMPLES();
    int64_t SECOND = static_cast<int64_t>(CHIP_RATE);
    double FIRST = MEASURED_HZ(S, AT + 2000, AT + SECOND - 100);
    double SECOND_HZ = MEASURED_HZ(S, AT + SECOND + 2000, AT + 2 * SECOND - 100);
    EXPECT_NEAR(CENTS(SECOND_HZ, FIRST), 1200.0, 1.0);
    // The new operator settings are written at the instrument's own time.
    std::vector<SOUND_REG_WRITE> W = WRITES();
    int64_t CHANGE = AT + EXPECTED_SAMPLE(48, 24, {{0, 120}});
    EXPECT_EQ(REG_AT(W, 0x20 + MOD_SLOT[2] + 3, CHANGE - 1) & 15, 1);
    EXPECT_EQ(REG_AT(W, 0x20 + MOD_SLOT[2] + 3, CHANGE) & 15, 2);
}

struct DRUM_ROW {
    const char* NAME;
    int16_t VOICE;
    uint8_t BIT;
    int CHANNEL;            // whose pitch the note sets
    std::vector<int> SLOTS; // operators its instrument sets
};

const DRUM_ROW DRUM_ROWS[] = {
    {.NAME = "bass drum", .VOICE = 6, .BIT = 0x10, .CHANNEL = 6, .SLOTS = {0x10, 0x13}},
    {.NAME = "snare drum", .VOICE = 7, .BIT = 0x08, .CHANNEL = 7, .SLOTS = {0x14}},
    {.NAME = "tom-tom", .VOICE = 8, .BIT = 0x04, .CHANNEL = 8, .SLOTS = {0x12}},
    {.NAME = "cymbal", .VOICE = 9, .BIT = 0x02, .CHANNEL = 8, .SLOTS = {0x15}},
    {.NAME = "hi-hat", .VOICE = 10, .BIT = 0x01, .CHANNEL = 7, .SLOTS = {0x11}},
};

class SoundPercussiveMode : public Sound, public ::testing::WithParamInterface<DRUM_ROW> {};

TEST_P(SoundPercussiveMode, PlaysTheDrumsThroughTheirBits) {
    const DRUM_ROW& R = GetParam();
    int16_t DRUM[SND_TIMBRE_WORDS];
    std::memcpy(DRUM, SINE, sizeof DRUM);
    DRUM[8] = 0;      // operator 0 at full level: it is the one-operator drums' operator
    DRUM[1] = 3;      // and its multiplier 3, to tell it in the registers
    DRUM[13 + 1] = 5; // operator 1's multiplier 5
    PREPARE(24, 120, true);
    SOUNDCALL(SND_SET_VOICE, {R.VOICE});
    SOUNDCALL(SND_SET_TIMBRE, DRUM, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {7, 12, 24, 24, 24});
    SOUNDCALL(SND_PLAY_NOTE, {7, 12, 24, 24, 24});
    int64_t AT = START();
    PLAY_OUT();
    std::vector<SOUND_REG_WRITE> W = WRITES();
    std::vector<int64_t> ON = RISES(W, 0xBD, R.BIT);
    ASSERT_EQ(ON.size(), 2u) << "each note keys the drum anew";
    EXPECT_EQ(ON[0], AT);
    EXPECT_EQ(REG_AT(W, 0xBD, AT) & 0x20, 0x20) << "rhythm mode";
    for (int CH = 6; CH < 9; ++CH)
        EXPECT_TRUE(RISES(W, 0xB0 + CH, 0x20).empty()) << "melodic key on " << CH;
    int FNUM = REG_AT(W, 0xA0 + R.CHANNEL, AT) | ((REG_AT(W, 0xB0 + R.CHANNEL, AT) & 3) << 8);
    int BLOCK = (REG_AT(W, 0xB0 + R.CHANNEL, AT) >> 2) & 7;
    EXPECT_NEAR(CENTS(FNUM * CHIP_RATE / std::ldexp(1.0, 20 - BLOCK), NEAREST_CHIP_HZ(7)), 0.0,
                0.01);
    int MULT = R.SLOTS.size() == 2 ? 5 : 3;
    EXPECT_EQ(REG_AT(W, 0x20 + R.SLOTS.back(), AT) & 15, MULT);
    if (R.SLOTS.size() == 2) {
        EXPECT_EQ(REG_AT(W, 0x20 + R.SLOTS[0], AT) & 15, 3);
    }
    std::vector<int16_t> S = SAMPLES();
    int PEAK = 0;
    for (int16_t X : BETWEEN(S, AT, AT + 5000)) PEAK = std::max(PEAK, std::abs(X));
    EXPECT_GT(PEAK, 200) << "the drum sounds";
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundPercussiveMode, ::testing::ValuesIn(DRUM_ROWS),
                         test_support::ROW_NAME<DRUM_ROW>);

TEST_F(Sound, MelodicModeKeysChannelsSixToEight) {
    PREPARE(24, 120, false);
    for (int16_t V = 0; V < 9; ++V) {
        SOUNDCALL(SND_SET_VOICE, {V});
        SOUNDCALL(SND_PLAY_NOTE, {V, 12, 24, 12, 24});
    }
    START();
    PLAY_OUT();
    std::vector<SOUND_REG_WRITE> W = WRITES();
    for (int CH = 0; CH < 9; ++CH)
        EXPECT_EQ(RISES(W, 0xB0 + CH, 0x20).size(), 1u) << "channel " << CH;
    EXPECT_TRUE(RISES(W, 0xBD, 0x20).empty());
}

} // namespace
