// The sound driver: its gate, the song clock's sample positions, queues and function 4,
// the chip registers it writes (pitch, volume, instruments, percussive mode), the sound it
// makes (measured from the offline output), and its outputs (WAV, VGM, ALSA to a file).
#include "platform/console.h"
#include "platform/sound.h"
#include "platform/trace.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sndfile.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

constexpr double CHIP_RATE = 3579545.0 / 72.0;
constexpr uint8_t MOD_SLOT[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

// A sustained sine: operator 0 silent and modulating, operator 1 at full level.
//                       KSL MUL FB  AR  SL SUS  DR  RR OUT  AM VIB KSR FM
const int16_t SINE[28] = {0, 1, 0, 15, 0, 1, 0, 15, 63, 0, 0, 0, 1, //
                          0, 1, 0, 15, 0, 1, 0, 15, 0,  0, 0, 0, 0, //
                          0, 0};

std::string TEMP_PATH(const std::string& NAME) {
    const char* DIR = std::getenv("TMPDIR");
    return std::string(DIR && *DIR ? DIR : "/tmp") + "/bellring_sound_" + std::to_string(getpid()) +
           "_" + NAME;
}

std::vector<SOUND_REG_WRITE> WRITES() {
    int64_t N = 0;
    const SOUND_REG_WRITE* W = SOUND_CAPTURED_WRITES(&N);
    return std::vector<SOUND_REG_WRITE>(W, W + N);
}

std::vector<int16_t> SAMPLES() {
    int64_t N = 0;
    const int16_t* S = SOUND_CAPTURED(&N);
    return std::vector<int16_t>(S, S + N);
}

// Sample positions at which a register's bits MASK go from clear to set.
std::vector<int64_t> RISES(const std::vector<SOUND_REG_WRITE>& W, uint8_t REG, uint8_t MASK) {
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
int REG_AT(const std::vector<SOUND_REG_WRITE>& W, uint8_t REG, int64_t POS) {
    int V = -1;
    for (const SOUND_REG_WRITE& X : W)
        if (X.REG == REG && X.POS <= POS) V = X.VALUE;
    return V;
}

// Polls function 4 as the player does; offline, each call plays forward.
void PLAY_OUT() {
    for (int I = 0; I < 100000 && SOUNDCALL(4) == 1; ++I) {
    }
    ASSERT_EQ(SOUNDCALL(4), 0);
}

// The exact sample (rounded once) of tick T under a list of tempo changes.
struct TEMPO_AT {
    int64_t TICK;
    int64_t BPM;
};
int64_t EXPECTED_SAMPLE(int64_t T, int64_t TPB, const std::vector<TEMPO_AT>& TEMPI) {
    // samples per tick = 17897725 / (6 * BPM * TPB); summed as one exact fraction
    __int128 NUM = 0, DEN = 1;
    for (size_t I = 0; I < TEMPI.size(); ++I) {
        int64_t FROM = TEMPI[I].TICK;
        int64_t TO = I + 1 < TEMPI.size() ? TEMPI[I + 1].TICK : INT64_MAX;
        if (T <= FROM) break;
        int64_t TICKS = (T < TO ? T : TO) - FROM;
        __int128 D = (__int128)6 * TEMPI[I].BPM * TPB;
        NUM = NUM * D + (__int128)TICKS * 17897725 * DEN;
        DEN *= D;
    }
    return (int64_t)((2 * NUM + DEN) / (2 * DEN));
}

class Sound : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("BELLRING_TRACE");
        SOUND_RESET();
        ASSERT_EQ(SOUND_OFFLINE("none"), 0);
    }
    void TearDown() override { SOUND_RESET(); }

    // The player's preparation: reset, melodic or percussive mode, timing.
    void PREPARE(int16_t TPB, int16_t BPM, bool PERCUSSIVE = false) {
        SOUNDCALL(5);
        SOUNDCALL(0);
        SOUNDCALL(23, {1});
        SOUNDCALL(10, {0});
        SOUNDCALL(18, {TPB});
        SOUNDCALL(2, {0, TPB});
        SOUNDCALL(9, {BPM, 0, TPB});
        SOUNDCALL(6, {(int16_t)(PERCUSSIVE ? 1 : 0)});
    }
    int64_t START() {
        int64_t AT = SOUND_POSITION();
        SOUNDCALL(3, {1});
        return AT;
    }
};

// ----- the gate --------------------------------------------------------------------------

struct STAND_IN_CALL {
    int16_t FN;
    std::vector<int16_t> WORDS;
    const int16_t* BLOCK;
};
std::vector<STAND_IN_CALL> STAND_IN_LOG;
int16_t STAND_IN(int16_t FN, const SOUND_ARGS* A) {
    STAND_IN_LOG.push_back({FN, std::vector<int16_t>(A->WORDS, A->WORDS + A->COUNT), A->BLOCK});
    return (int16_t)(FN + 100);
}

TEST(SoundGate, AStandInIsFoundByItsSignatureAndCalledWithTheWordsInOrder) {
    SOUND_RESET();
    EXPECT_EQ(GETVECT(0x65), nullptr);
    SOUND_INSTALL(STAND_IN, 0x1234);
    const uint8_t* E = GETVECT(0x65);
    ASSERT_NE(E, nullptr);
    EXPECT_EQ(std::memcmp(E - 22, "SOUND-DRIVER-AD-LIB", 19), 0);
    EXPECT_EQ(GETSOUNDDRVVERSION(), 0x1234);
    STAND_IN_LOG.clear();
    int16_t BLOCK[28] = {7};
    EXPECT_EQ(SOUNDCALL(14, {-3, 24, 48, 12, 48}), 114);
    EXPECT_EQ(SOUNDCALL(16, BLOCK, {96, 24}), 116);
    EXPECT_EQ(SOUNDCALL(4), 104);
    ASSERT_EQ(STAND_IN_LOG.size(), 3u);
    EXPECT_EQ(STAND_IN_LOG[0].FN, 14);
    EXPECT_EQ(STAND_IN_LOG[0].WORDS, (std::vector<int16_t>{-3, 24, 48, 12, 48}));
    EXPECT_EQ(STAND_IN_LOG[0].BLOCK, nullptr);
    EXPECT_EQ(STAND_IN_LOG[1].WORDS, (std::vector<int16_t>{96, 24}));
    EXPECT_EQ(STAND_IN_LOG[1].BLOCK, BLOCK);
    EXPECT_TRUE(STAND_IN_LOG[2].WORDS.empty());
    SOUND_RESET();
}

TEST(SoundGate, OurDriverIsInstalledOnlyWhenEveryOutputOpens) {
    std::string WAV = TEMP_PATH("gate.wav"), VGM = TEMP_PATH("gate.vgm");
    struct ROW {
        const char* NAME;
        std::string SOUND;
        bool INSTALLED;
    } ROWS[] = {
        {"none", "none", false},
        {"unknown output", "speaker", false},
        {"wav in a missing folder", "wav:/nonexistent-folder/x.wav", false},
        {"alsa device that does not exist", "alsa:no_such_device_anywhere", false},
        {"one of two fails", "vgm:" + VGM + ",wav:/nonexistent-folder/x.wav", false},
        {"a wav file", "wav:" + WAV, true},
        {"wav and vgm", "wav:" + WAV + ",vgm:" + VGM, true},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        SOUND_RESET();
        setenv("BELLRING_SOUND", R.SOUND.c_str(), 1);
        uint16_t V = GETSOUNDDRVVERSION();
        EXPECT_EQ(V != 0, R.INSTALLED);
        EXPECT_EQ(GETVECT(0x65) != nullptr, R.INSTALLED);
        if (!R.INSTALLED) {
            EXPECT_EQ(SOUNDCALL(4), 0);
        }
        SOUND_RESET();
    }
    unsetenv("BELLRING_SOUND");
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
}

TEST(SoundGate, AStandInAlreadyInstalledKeepsOurDriverOut) {
    SOUND_RESET();
    setenv("BELLRING_SOUND", "none", 1);
    SOUND_INSTALL(STAND_IN, 7);
    EXPECT_EQ(GETSOUNDDRVVERSION(), 7);
    STAND_IN_LOG.clear();
    SOUNDCALL(3, {1});
    EXPECT_EQ(STAND_IN_LOG.size(), 1u);
    unsetenv("BELLRING_SOUND");
    SOUND_RESET();
}

TEST(SoundGate, EveryCallIsOneTraceLine) {
    std::string TRACE_FILE = TEMP_PATH("trace.txt");
    std::remove(TRACE_FILE.c_str());
    SOUND_RESET();
    setenv("BELLRING_TRACE", TRACE_FILE.c_str(), 1);
    TRACE_RESET();
    ASSERT_EQ(SOUND_OFFLINE("none"), 0);
    int16_t BLOCK[28];
    for (int I = 0; I < 28; ++I) BLOCK[I] = (int16_t)(I - 3);
    SOUNDCALL(12, {0});
    SOUNDCALL(16, BLOCK, {0, 24});
    SOUNDCALL(14, {-2, 24, 24, 24, 24});
    SOUNDCALL(4);
    SOUNDCALL(77, {1, -1});
    TRACE_FLUSH();
    TRACE_RESET();
    unsetenv("BELLRING_TRACE");
    std::ifstream IN(TRACE_FILE);
    std::vector<std::string> LINES;
    for (std::string L; std::getline(IN, L);) LINES.push_back(L);
    std::vector<std::string> WANT = {
        "snd 12 0 -> 0",
        "snd 16 [-3 -2 -1 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24] "
        "0 24 -> 1",
        "snd 14 -2 24 24 24 24 -> 1",
        "snd 4 -> 1",
        "snd 77 1 -1 -> 0",
    };
    EXPECT_EQ(LINES, WANT);
    std::remove(TRACE_FILE.c_str());
    SOUND_RESET();
}

// ----- the song clock --------------------------------------------------------------------

TEST_F(Sound, NotesStartAtTheExactSampleOfTheirTick) {
    struct ROW {
        int16_t TPB, BPM;
        std::vector<int16_t> DELAYS; // rests before each note, in ticks
    } ROWS[] = {
        {24, 120, {0, 24, 1, 7}}, {48, 90, {5, 13, 31}},      {96, 133, {1, 1, 97, 250}},
        {7, 61, {3, 2, 11}},      {1000, 240, {333, 1, 999}},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE("TPB " + std::to_string(R.TPB) + " BPM " + std::to_string(R.BPM));
        SOUND_RESET();
        ASSERT_EQ(SOUND_OFFLINE("none"), 0);
        PREPARE(R.TPB, R.BPM);
        SOUNDCALL(12, {0});
        std::vector<int64_t> TICKS;
        int64_t T = 0;
        for (int16_t D : R.DELAYS) {
            if (D) { // a rest
                ASSERT_EQ(SOUNDCALL(14, {2, 0, R.TPB, D, R.TPB}), 1);
            }
            T += D;
            TICKS.push_back(T);
            ASSERT_EQ(SOUNDCALL(14, {0, 1, R.TPB, 1, R.TPB}), 1);
            T += 1;
        }
        int64_t AT = START();
        PLAY_OUT();
        std::vector<int64_t> ON = RISES(WRITES(), 0xB0, 0x20);
        ASSERT_EQ(ON.size(), TICKS.size());
        for (size_t I = 0; I < TICKS.size(); ++I)
            EXPECT_EQ(ON[I] - AT, EXPECTED_SAMPLE(TICKS[I], R.TPB, {{0, R.BPM}}))
                << "note " << I << " at tick " << TICKS[I];
    }
}

TEST_F(Sound, TempoChangesTakeEffectAtTheirTimeWithoutAccumulatedRounding) {
    const int16_t TPB = 24;
    // Tempi chosen so that no tick falls on a whole sample: rounding per change would show.
    std::vector<TEMPO_AT> TEMPI = {{0, 120}, {13, 97}, {29, 181}, {30, 59}, {71, 113}};
    PREPARE(TPB, 120);
    for (size_t I = 1; I < TEMPI.size(); ++I)
        ASSERT_EQ(SOUNDCALL(9, {(int16_t)TEMPI[I].BPM, (int16_t)TEMPI[I].TICK, TPB}), 1);
    SOUNDCALL(12, {3});
    std::vector<int64_t> TICKS;
    for (int64_t T = 0; T < 100; T += 7) {
        TICKS.push_back(T);
        ASSERT_EQ(SOUNDCALL(14, {0, 3, TPB, 7, TPB}), 1);
    }
    int64_t AT = START();
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB3, 0x20);
    ASSERT_EQ(ON.size(), TICKS.size());
    for (size_t I = 0; I < TICKS.size(); ++I)
        EXPECT_EQ(ON[I] - AT, EXPECTED_SAMPLE(TICKS[I], TPB, TEMPI)) << "tick " << TICKS[I];
}

TEST_F(Sound, TheClockRunsOnlyWhilePlaying) {
    PREPARE(24, 120);
    SOUNDCALL(12, {0});
    SOUNDCALL(14, {2, 0, 24, 24, 24});
    SOUNDCALL(14, {0, 24, 24, 24, 24});
    int64_t AT = START();
    SOUND_RENDER(10000);
    SOUNDCALL(3, {0});
    EXPECT_EQ(SOUNDCALL(4), 1); // stopped: nothing more is played, the answer stays
    SOUND_RENDER(50000);
    EXPECT_EQ(SOUNDCALL(4), 1);
    SOUNDCALL(3, {1});
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB0, 0x20);
    ASSERT_EQ(ON.size(), 1u);
    EXPECT_EQ(ON[0] - AT, 50000 + EXPECTED_SAMPLE(24, 24, {{0, 120}}));
}

TEST_F(Sound, NonsenseTimingKeepsThePreviousValues) {
    PREPARE(24, 120);
    SOUNDCALL(18, {0});
    SOUNDCALL(2, {0, -5});
    EXPECT_EQ(SOUNDCALL(9, {0, 0, 24}), 1);
    EXPECT_EQ(SOUNDCALL(9, {-40, 0, 24}), 1);
    SOUNDCALL(12, {0});
    SOUNDCALL(14, {2, 0, 0, 24, -1}); // ticks per beat 0 and -1: the driver's 24
    SOUNDCALL(14, {0, 24, 24, 24, 24});
    int64_t AT = START();
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB0, 0x20);
    ASSERT_EQ(ON.size(), 1u);
    EXPECT_EQ(ON[0] - AT, EXPECTED_SAMPLE(24, 24, {{0, 120}}));
}

// ----- queues and function 4 -------------------------------------------------------------

TEST_F(Sound, AFullQueueRefusesAndChangesNothing) {
    PREPARE(24, 120);
    SOUNDCALL(12, {2});
    int TAKEN = 0;
    while (TAKEN < 10000 && SOUNDCALL(14, {0, 12, 24, 12, 24}) == 1) ++TAKEN;
    ASSERT_LT(TAKEN, 10000) << "the queue never fills";
    // Every kind of event on the full voice is refused; another voice's queue is free.
    EXPECT_EQ(SOUNDCALL(8, {64, 128, 0, 24}), 0);
    EXPECT_EQ(SOUNDCALL(16, SINE, {0, 24}), 0);
    EXPECT_EQ(SOUNDCALL(17, {0, 50, 100, 0, 24}), 0);
    EXPECT_EQ(SOUNDCALL(14, {0, 12, 24, 12, 24}), 0);
    SOUNDCALL(12, {3});
    EXPECT_EQ(SOUNDCALL(14, {0, 12, 24, 12, 24}), 1);
    int TEMPI = 0;
    while (TEMPI < 10000 && SOUNDCALL(9, {120, (int16_t)TEMPI, 24}) == 1) ++TEMPI;
    ASSERT_LT(TEMPI, 10000) << "the tempo queue never fills";

    // Once something is played a note is taken again, and it follows the last one taken:
    // the refused calls moved nothing on.
    SOUNDCALL(12, {2});
    int64_t AT = START();
    ASSERT_EQ(SOUNDCALL(4), 1);
    EXPECT_EQ(SOUNDCALL(14, {0, 12, 24, 12, 24}), 1);
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB2, 0x20);
    ASSERT_EQ(ON.size(), (size_t)TAKEN + 1);
    EXPECT_EQ(ON.back() - AT, EXPECTED_SAMPLE(TAKEN * 12, 24, {{0, 120}}));
}

TEST_F(Sound, FunctionFourCountsTheLastNotesLengthAndDelay) {
    struct ROW {
        const char* NAME;
        int16_t LENGTH, DELAY; // of the one note, in ticks at 24 per beat
        int64_t DONE_TICK;     // function 4 answers 0 from this tick on
    } ROWS[] = {
        {"delay longer than the note", 24, 48, 48},
        {"note longer than its delay", 60, 12, 60},
        {"a rest", 0, 36, 36},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        SOUND_RESET();
        ASSERT_EQ(SOUND_OFFLINE("none"), 0);
        PREPARE(24, 120);
        EXPECT_EQ(SOUNDCALL(4), 1); // the tempo at time 0 waits to be played
        SOUNDCALL(3, {1});
        PLAY_OUT();
        SOUNDCALL(3, {0});
        SOUNDCALL(2, {0, 24});
        SOUNDCALL(12, {1});
        SOUNDCALL(14, {0, R.LENGTH, 24, R.DELAY, 24});
        EXPECT_EQ(SOUNDCALL(4), 1) << "stopped, with a note to play";
        int64_t AT = START();
        int64_t LAST_BUSY = AT;
        while (SOUNDCALL(4) == 1) LAST_BUSY = SOUND_POSITION();
        EXPECT_EQ(SOUND_POSITION() - AT, EXPECTED_SAMPLE(R.DONE_TICK, 24, {{0, 120}}));
        EXPECT_LE(LAST_BUSY, SOUND_POSITION());
    }
}

TEST_F(Sound, FunctionFiveEmptiesTheQueuesAndSilences) {
    PREPARE(24, 120);
    SOUNDCALL(12, {0});
    SOUNDCALL(16, SINE, {0, 24});
    for (int I = 0; I < 8; ++I) SOUNDCALL(14, {(int16_t)I, 24, 24, 24, 24});
    START();
    SOUND_RENDER(30000);
    int64_t CUT_AT = SOUND_POSITION();
    SOUNDCALL(5);
    EXPECT_EQ(SOUNDCALL(4), 0);
    SOUND_RENDER(20000);
    std::vector<SOUND_REG_WRITE> W = WRITES();
    EXPECT_EQ(REG_AT(W, 0xB0, CUT_AT) & 0x20, 0);
    EXPECT_EQ(RISES(W, 0xB0, 0x20).size(), 2u) << "no note after the cut";
    std::vector<int16_t> S = SAMPLES();
    int PEAK_BEFORE = 0, PEAK_AFTER = 0;
    for (int64_t I = CUT_AT - 2000; I < CUT_AT; ++I)
        PEAK_BEFORE = std::max(PEAK_BEFORE, std::abs(S[I]));
    for (int64_t I = CUT_AT + (int64_t)(0.05 * CHIP_RATE); I < (int64_t)S.size(); ++I)
        PEAK_AFTER = std::max(PEAK_AFTER, std::abs(S[I]));
    EXPECT_GT(PEAK_BEFORE, 1000) << "the note sounded before the cut";
    EXPECT_EQ(PEAK_AFTER, 0) << "silent 50 ms after function 5";
}

} // namespace
