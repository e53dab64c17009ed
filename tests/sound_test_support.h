// What the sound room's tests share: the offline driver with its captured samples and
// register writes as a fixture, a sustained sine instrument, the chip's rate, where a
// register's bits rise, the exact sample of a tick, and a WAV file's samples beside a VGM
// file replayed.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/opl2/opl2.h"
#include "platform/sound/sound.h"
#include "tests/test_support.h"

namespace sound_test {

using namespace platform;

constexpr double CHIP_RATE = static_cast<double>(OPL2_CLOCK_HZ) / OPL2_CLOCKS_PER_SAMPLE;
constexpr uint8_t MOD_SLOT[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

// A sustained sine: operator 0 silent and modulating, operator 1 at full level.
//                       KSL MUL FB  AR  SL SUS  DR  RR OUT  AM VIB KSR FM
const int16_t SINE[SND_TIMBRE_WORDS] = {0, 1, 0, 15, 0, 1, 0, 15, 63, 0, 0, 0, 1, //
                                        0, 1, 0, 15, 0, 1, 0, 15, 0,  0, 0, 0, 0, //
                                        0, 0};

inline std::string TEMP_PATH(const std::string& NAME) {
    const char* DIR = std::getenv("TMPDIR");
    return std::string(DIR && *DIR ? DIR : "/tmp") + "/bellring_sound_" + std::to_string(getpid()) +
           "_" + NAME;
}

inline std::vector<SOUND_REG_WRITE> WRITES() {
    int64_t N = 0;
    const SOUND_REG_WRITE* W = SOUND_CAPTURED_WRITES(&N);
    return std::vector<SOUND_REG_WRITE>(W, W + N);
}

inline std::vector<int16_t> SAMPLES() {
    int64_t N = 0;
    const int16_t* S = SOUND_CAPTURED(&N);
    return std::vector<int16_t>(S, S + N);
}

// The samples from position FROM up to TO, or up to the end of what was captured.
inline std::span<const int16_t> BETWEEN(const std::vector<int16_t>& S, int64_t FROM,
                                        int64_t TO = INT64_MAX) {
    const auto INDEX = [&S](int64_t POS) {
        return POS <= 0 ? size_t{0} : std::min(S.size(), static_cast<size_t>(POS));
    };
    const size_t BEGIN = INDEX(FROM);
    return std::span<const int16_t>(S).subspan(BEGIN, std::max(BEGIN, INDEX(TO)) - BEGIN);
}

// Sample positions at which a register's bits MASK go from clear to set.
inline std::vector<int64_t> RISES(const std::vector<SOUND_REG_WRITE>& W, int REG, uint8_t MASK) {
    std::vector<int64_t> OUT;
    uint8_t OLD = 0;
    for (const SOUND_REG_WRITE& X : W) {
        if (X.REG != REG) continue;
        if ((X.VALUE & MASK) == MASK && (OLD & MASK) != MASK) OUT.push_back(X.POS);
        OLD = X.VALUE;
    }
    return OUT;
}

// The value register REG holds after every write up to and including sample POS.
inline int REG_AT(const std::vector<SOUND_REG_WRITE>& W, int REG, int64_t POS) {
    int V = -1;
    for (const SOUND_REG_WRITE& X : W)
        if (X.REG == REG && X.POS <= POS) V = X.VALUE;
    return V;
}

// Polls function 4 as the player does; offline, each call plays forward.
inline void PLAY_OUT() {
    for (int I = 0; I < 100000 && SOUNDCALL(SND_IS_BUSY) == 1; ++I) {
    }
    ASSERT_EQ(SOUNDCALL(SND_IS_BUSY), 0);
}

// The exact sample (rounded once) of tick T under a list of tempo changes.
struct TEMPO_AT {
    int64_t TICK;
    int64_t BPM;
};
inline int64_t EXPECTED_SAMPLE(int64_t T, int64_t TPB, const std::vector<TEMPO_AT>& TEMPI) {
    // samples per tick = 60 * clock / (clocks per sample * BPM * TPB); summed as one exact
    // fraction
    __int128 NUM = 0, DEN = 1;
    for (size_t I = 0; I < TEMPI.size(); ++I) {
        int64_t FROM = TEMPI[I].TICK;
        int64_t TO = I + 1 < TEMPI.size() ? TEMPI[I + 1].TICK : INT64_MAX;
        if (T <= FROM) break;
        int64_t TICKS = (T < TO ? T : TO) - FROM;
        __int128 D = __int128{OPL2_CLOCKS_PER_SAMPLE} * TEMPI[I].BPM * TPB;
        NUM = NUM * D + __int128{TICKS} * 60 * OPL2_CLOCK_HZ * DEN;
        DEN *= D;
    }
    return static_cast<int64_t>((2 * NUM + DEN) / (2 * DEN));
}

class Sound : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("BELLRING_TRACE");
        FRESH_DRIVER();
    }
    // A new offline driver with no output, keeping what it renders for the measurements.
    void FRESH_DRIVER() {
        SOUND_RESET();
        SOUND_CAPTURE(true);
        ASSERT_EQ(SOUND_OFFLINE("none"), 0);
    }
    void TearDown() override { SOUND_RESET(); }

    // The player's preparation: reset, melodic or percussive mode, timing.
    void PREPARE(int16_t TPB, int16_t BPM, bool PERCUSSIVE = false) {
        SOUNDCALL(SND_STOP);
        SOUNDCALL(SND_INIT);
        SOUNDCALL(SND_SET_WAVE_SELECT, {1});
        SOUNDCALL(SND_SET_TRANSPOSE, {0});
        SOUNDCALL(SND_SET_TICK_BEAT, {TPB});
        SOUNDCALL(SND_SET_SONG_TIME, {0, TPB});
        SOUNDCALL(SND_SET_TEMPO, {BPM, 0, TPB});
        SOUNDCALL(SND_SET_PERCUSSIVE, {int16_t{PERCUSSIVE}});
    }
    int64_t START() {
        int64_t AT = SOUND_POSITION();
        SOUNDCALL(SND_SET_PLAYING, {1});
        return AT;
    }
};

// The samples of a 16-bit mono WAV file.
inline std::vector<int16_t> WAV_SAMPLES(const std::string& PATH) {
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    if (!F) return {};
    std::vector<int16_t> OUT(static_cast<size_t>(INFO.frames));
    sf_read_short(F, OUT.data(), INFO.frames);
    sf_close(F);
    return OUT;
}

// The VGM file replayed (ringtool vgmplay, in DIR) sounds where the WAV file does, to a
// chip sample or two: the VGM's waits in 44,100 Hz samples move a write by that much.
inline void EXPECT_VGM_SOUNDS_AS_WAV(const std::string& VGM, const std::string& WAV,
                                     const std::filesystem::path& DIR) {
    test_support::RUN R = test_support::RINGTOOL(DIR, "vgmplay '" + VGM + "' vgm.wav");
    ASSERT_EQ(R.STATUS, 0) << R.ERR;
    auto SOUNDED = [](const std::vector<int16_t>& S) { // the first and last sound, -1: none
        std::pair<int64_t, int64_t> AT{-1, -1};
        for (size_t I = 0; I < S.size(); ++I)
            if (S[I] != 0) {
                if (AT.first < 0) AT.first = static_cast<int64_t>(I);
                AT.second = static_cast<int64_t>(I);
            }
        return AT;
    };
    auto FROM_WAV = SOUNDED(WAV_SAMPLES(WAV));
    auto FROM_VGM = SOUNDED(WAV_SAMPLES((DIR / "vgm.wav").string()));
    ASSERT_GE(FROM_WAV.first, 0) << "the WAV holds the sound";
    ASSERT_GE(FROM_VGM.first, 0) << "the VGM holds the sound";
    EXPECT_LE(std::abs(FROM_VGM.first - FROM_WAV.first), 2);
    EXPECT_LE(std::abs(FROM_VGM.second - FROM_WAV.second), 2);
}

} // namespace sound_test
