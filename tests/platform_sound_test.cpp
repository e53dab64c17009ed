// The sound driver: its gate, the song clock's sample positions, queues and function 4,
// the chip registers it writes (pitch, volume, instruments, percussive mode), the sound it
// makes (measured from the offline output), and its outputs (WAV, VGM, ALSA to a file).
#include "platform/sound/sound.h"
#include "platform/terminal/terminal.h"
#include "platform/trace/trace.h"
#include "tests/test_support.h"
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <sndfile.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace platform;

namespace {

constexpr double CHIP_RATE = 3579545.0 / 72.0;
constexpr uint8_t MOD_SLOT[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

// A sustained sine: operator 0 silent and modulating, operator 1 at full level.
//                       KSL MUL FB  AR  SL SUS  DR  RR OUT  AM VIB KSR FM
const int16_t SINE[SND_TIMBRE_WORDS] = {0, 1, 0, 15, 0, 1, 0, 15, 63, 0, 0, 0, 1, //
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

// The samples from position FROM up to TO, or up to the end of what was captured.
std::span<const int16_t> BETWEEN(const std::vector<int16_t>& S, int64_t FROM,
                                 int64_t TO = INT64_MAX) {
    const auto INDEX = [&S](int64_t POS) {
        return POS <= 0 ? size_t{0} : std::min(S.size(), static_cast<size_t>(POS));
    };
    const size_t BEGIN = INDEX(FROM);
    return std::span<const int16_t>(S).subspan(BEGIN, std::max(BEGIN, INDEX(TO)) - BEGIN);
}

// Sample positions at which a register's bits MASK go from clear to set.
std::vector<int64_t> RISES(const std::vector<SOUND_REG_WRITE>& W, int REG, uint8_t MASK) {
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
int REG_AT(const std::vector<SOUND_REG_WRITE>& W, int REG, int64_t POS) {
    int V = -1;
    for (const SOUND_REG_WRITE& X : W)
        if (X.REG == REG && X.POS <= POS) V = X.VALUE;
    return V;
}

// Polls function 4 as the player does; offline, each call plays forward.
void PLAY_OUT() {
    for (int I = 0; I < 100000 && SOUNDCALL(SND_IS_BUSY) == 1; ++I) {
    }
    ASSERT_EQ(SOUNDCALL(SND_IS_BUSY), 0);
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
        __int128 D = __int128{6} * TEMPI[I].BPM * TPB;
        NUM = NUM * D + __int128{TICKS} * 17897725 * DEN;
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

// ----- the gate --------------------------------------------------------------------------

struct STAND_IN_CALL {
    int16_t FN;
    std::vector<int16_t> WORDS;
    const int16_t* BLOCK;
};
std::vector<STAND_IN_CALL> STAND_IN_LOG;
int16_t STAND_IN(int16_t FN, const SOUND_ARGS* A) {
    STAND_IN_LOG.push_back({FN, std::vector<int16_t>(A->WORDS, A->WORDS + A->COUNT), A->BLOCK});
    return static_cast<int16_t>(FN + 100);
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
    int16_t BLOCK[SND_TIMBRE_WORDS] = {7};
    EXPECT_EQ(SOUNDCALL(SND_PLAY_NOTE, {-3, 24, 48, 12, 48}), SND_PLAY_NOTE + 100);
    EXPECT_EQ(SOUNDCALL(SND_SET_TIMBRE, BLOCK, {96, 24}), SND_SET_TIMBRE + 100);
    EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), SND_IS_BUSY + 100);
    ASSERT_EQ(STAND_IN_LOG.size(), 3u);
    EXPECT_EQ(STAND_IN_LOG[0].FN, SND_PLAY_NOTE);
    EXPECT_EQ(STAND_IN_LOG[0].WORDS, (std::vector<int16_t>{-3, 24, 48, 12, 48}));
    EXPECT_EQ(STAND_IN_LOG[0].BLOCK, nullptr);
    EXPECT_EQ(STAND_IN_LOG[1].WORDS, (std::vector<int16_t>{96, 24}));
    EXPECT_EQ(STAND_IN_LOG[1].BLOCK, BLOCK);
    EXPECT_TRUE(STAND_IN_LOG[2].WORDS.empty());
    SOUND_RESET();
}

TEST(SoundGate, OurDriverIsInstalledOnlyWhenEveryOutputOpens) {
    std::string WAV = TEMP_PATH("gate.wav"), VGM = TEMP_PATH("gate.vgm");
    std::string FIFO = TEMP_PATH("gate.fifo");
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
        {"a FIFO with no reader", "wav:" + FIFO, false},
    };
    std::remove(FIFO.c_str());
    ASSERT_EQ(mkfifo(FIFO.c_str(), 0600), 0);
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        SOUND_RESET();
        setenv("BELLRING_SOUND", R.SOUND.c_str(), 1);
        uint16_t V = GETSOUNDDRVVERSION();
        EXPECT_EQ(V != 0, R.INSTALLED);
        EXPECT_EQ(GETVECT(0x65) != nullptr, R.INSTALLED);
        if (!R.INSTALLED) {
            EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 0);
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
    SOUNDCALL(SND_SET_PLAYING, {1});
    EXPECT_EQ(STAND_IN_LOG.size(), 1u);
    unsetenv("BELLRING_SOUND");
    SOUND_RESET();
}

constexpr int16_t NOT_A_FUNCTION = 77; // the driver answers 0 and does nothing

// A call with N argument words, each -32768 (the longest a word is written).
template <size_t... I>
void CALL_WITH_LONGEST_WORDS(std::index_sequence<I...>) {
    SOUNDCALL(NOT_A_FUNCTION, {(static_cast<void>(I), int16_t{-32768})...});
}

TEST(SoundGate, EveryCallIsOneTraceLine) {
    std::string TRACE_FILE = TEMP_PATH("trace.txt");
    std::remove(TRACE_FILE.c_str());
    SOUND_RESET();
    setenv("BELLRING_TRACE", TRACE_FILE.c_str(), 1);
    TRACE_RESET();
    ASSERT_EQ(SOUND_OFFLINE("none"), 0);
    int16_t BLOCK[SND_TIMBRE_WORDS];
    for (int I = 0; I < SND_TIMBRE_WORDS; ++I) BLOCK[I] = static_cast<int16_t>(I - 3);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, BLOCK, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {-2, 24, 24, 24, 24});
    SOUNDCALL(SND_IS_BUSY);
    SOUNDCALL(NOT_A_FUNCTION, {1, -1});
    // Longer than any line a call of the driver's own functions makes: all of it is traced.
    CALL_WITH_LONGEST_WORDS(std::make_index_sequence<100>());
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
    std::string LONGEST = "snd 77";
    for (int I = 0; I < 100; ++I) LONGEST += " -32768";
    WANT.push_back(LONGEST + " -> 0");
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
        FRESH_DRIVER();
        PREPARE(R.TPB, R.BPM);
        SOUNDCALL(SND_SET_VOICE, {0});
        std::vector<int64_t> TICKS;
        int64_t T = 0;
        for (int16_t D : R.DELAYS) {
            if (D) { // a rest
                ASSERT_EQ(SOUNDCALL(SND_PLAY_NOTE, {2, 0, R.TPB, D, R.TPB}), 1);
            }
            T += D;
            TICKS.push_back(T);
            ASSERT_EQ(SOUNDCALL(SND_PLAY_NOTE, {0, 1, R.TPB, 1, R.TPB}), 1);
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
        ASSERT_EQ(SOUNDCALL(SND_SET_TEMPO, {static_cast<int16_t>(TEMPI[I].BPM),
                                            static_cast<int16_t>(TEMPI[I].TICK), TPB}),
                  1);
    SOUNDCALL(SND_SET_VOICE, {3});
    std::vector<int64_t> TICKS;
    for (int64_t T = 0; T < 100; T += 7) {
        TICKS.push_back(T);
        ASSERT_EQ(SOUNDCALL(SND_PLAY_NOTE, {0, 3, TPB, 7, TPB}), 1);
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
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_PLAY_NOTE, {2, 0, 24, 24, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 24, 24, 24, 24});
    int64_t AT = START();
    SOUND_RENDER(10000);
    SOUNDCALL(SND_SET_PLAYING, {0});
    EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 1); // stopped: nothing more is played, the answer stays
    SOUND_RENDER(50000);
    EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 1);
    SOUNDCALL(SND_SET_PLAYING, {1});
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB0, 0x20);
    ASSERT_EQ(ON.size(), 1u);
    EXPECT_EQ(ON[0] - AT, 50000 + EXPECTED_SAMPLE(24, 24, {{0, 120}}));
}

TEST_F(Sound, NonsenseTimingKeepsThePreviousValues) {
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_TICK_BEAT, {0});
    SOUNDCALL(SND_SET_SONG_TIME, {0, -5});
    EXPECT_EQ(SOUNDCALL(SND_SET_TEMPO, {0, 0, 24}), 1);
    EXPECT_EQ(SOUNDCALL(SND_SET_TEMPO, {-40, 0, 24}), 1);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_PLAY_NOTE, {2, 0, 0, 24, -1}); // ticks per beat 0 and -1: the driver's 24
    SOUNDCALL(SND_PLAY_NOTE, {0, 24, 24, 24, 24});
    int64_t AT = START();
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB0, 0x20);
    ASSERT_EQ(ON.size(), 1u);
    EXPECT_EQ(ON[0] - AT, EXPECTED_SAMPLE(24, 24, {{0, 120}}));
}

TEST_F(Sound, ArgumentsAtTheEndsOfTheirRangeAreHandled) {
    struct ROW {
        const char* NAME;
        int16_t VOICE, PITCH, BEND_A, BEND_B, BEND_C;
        bool KEYED; // a note is keyed on channel 0
    } ROWS[] = {
        {"highest pitch", 0, 32767, 0, 0, 100, true},  {"lowest pitch", 0, -32768, 0, 0, 100, true},
        {"largest bend", 0, 0, 32767, 32767, 1, true}, {"bend over zero", 0, 0, 0, 5, 0, true},
        {"no such voice", -1, 0, 0, 0, 100, false},    {"voice above 10", 11, 0, 0, 0, 100, false},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        FRESH_DRIVER();
        PREPARE(24, 120);
        SOUNDCALL(SND_SET_VOICE, {R.VOICE});
        EXPECT_EQ(SOUNDCALL(SND_SET_PITCH, {R.BEND_A, R.BEND_B, R.BEND_C, 0, 24}), 1);
        EXPECT_EQ(SOUNDCALL(SND_PLAY_NOTE, {R.PITCH, 6, 24, 6, 24}), 1);
        START();
        PLAY_OUT();
        std::vector<SOUND_REG_WRITE> W = WRITES();
        std::vector<int64_t> ON = RISES(W, 0xB0, 0x20);
        EXPECT_EQ(ON.size(), R.KEYED ? 1u : 0u);
        if (R.KEYED) {
            int FNUM = REG_AT(W, 0xA0, ON[0]) | ((REG_AT(W, 0xB0, ON[0]) & 3) << 8);
            EXPECT_GT(FNUM, 0);
        }
    }
}

TEST_F(Sound, NumbersWithoutAFunctionAnswerZeroAndChangeNothing) {
    // Around and between the functions, and the ends of the word.
    const int16_t NUMBERS[] = {-32768, -1, 1, 7, 11, 13, 15, 19, 22, 24, 25, 32767};
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_PLAY_NOTE, {0, 24, 24, 24, 24});
    const size_t BEFORE = WRITES().size();
    for (int16_t N : NUMBERS) {
        SCOPED_TRACE(N);
        EXPECT_EQ(SOUNDCALL(N, {1, 1, 1, 1, 1}), 0);
        EXPECT_EQ(WRITES().size(), BEFORE) << "a register was written";
    }
    // The note queued before them plays as it would have.
    int64_t AT = START();
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB0, 0x20);
    ASSERT_EQ(ON.size(), 1u);
    EXPECT_EQ(ON[0], AT);
}

// ----- queues and function 4 -------------------------------------------------------------

TEST_F(Sound, AFullQueueRefusesAndChangesNothing) {
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {2});
    int TAKEN = 0;
    while (TAKEN < 10000 && SOUNDCALL(SND_PLAY_NOTE, {0, 12, 24, 12, 24}) == 1) ++TAKEN;
    ASSERT_LT(TAKEN, 10000) << "the queue never fills";
    // Every kind of event on the full voice is refused; another voice's queue is free.
    EXPECT_EQ(SOUNDCALL(SND_SET_VOLUME, {64, 128, 0, 24}), 0);
    EXPECT_EQ(SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24}), 0);
    EXPECT_EQ(SOUNDCALL(SND_SET_PITCH, {0, 50, 100, 0, 24}), 0);
    EXPECT_EQ(SOUNDCALL(SND_PLAY_NOTE, {0, 12, 24, 12, 24}), 0);
    SOUNDCALL(SND_SET_VOICE, {3});
    EXPECT_EQ(SOUNDCALL(SND_PLAY_NOTE, {0, 12, 24, 12, 24}), 1);
    int16_t TEMPI = 0;
    while (TEMPI < 10000 && SOUNDCALL(SND_SET_TEMPO, {120, TEMPI, 24}) == 1) ++TEMPI;
    ASSERT_LT(TEMPI, 10000) << "the tempo queue never fills";

    // Once something is played a note is taken again, and it follows the last one taken:
    // the refused calls moved nothing on.
    SOUNDCALL(SND_SET_VOICE, {2});
    int64_t AT = START();
    ASSERT_EQ(SOUNDCALL(SND_IS_BUSY), 1);
    EXPECT_EQ(SOUNDCALL(SND_PLAY_NOTE, {0, 12, 24, 12, 24}), 1);
    PLAY_OUT();
    std::vector<int64_t> ON = RISES(WRITES(), 0xB2, 0x20);
    ASSERT_EQ(ON.size(), static_cast<size_t>(TAKEN) + 1);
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
        FRESH_DRIVER();
        PREPARE(24, 120);
        EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 1); // the tempo at time 0 waits to be played
        SOUNDCALL(SND_SET_PLAYING, {1});
        PLAY_OUT();
        SOUNDCALL(SND_SET_PLAYING, {0});
        SOUNDCALL(SND_SET_SONG_TIME, {0, 24});
        SOUNDCALL(SND_SET_VOICE, {1});
        SOUNDCALL(SND_PLAY_NOTE, {0, R.LENGTH, 24, R.DELAY, 24});
        EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 1) << "stopped, with a note to play";
        int64_t AT = START();
        int64_t LAST_BUSY = AT;
        while (SOUNDCALL(SND_IS_BUSY) == 1) LAST_BUSY = SOUND_POSITION();
        EXPECT_EQ(SOUND_POSITION() - AT, EXPECTED_SAMPLE(R.DONE_TICK, 24, {{0, 120}}));
        EXPECT_LE(LAST_BUSY, SOUND_POSITION());
    }
}

TEST_F(Sound, FunctionFiveEmptiesTheQueuesAndSilences) {
    PREPARE(24, 120);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    for (int16_t I = 0; I < 8; ++I) SOUNDCALL(SND_PLAY_NOTE, {I, 24, 24, 24, 24});
    START();
    SOUND_RENDER(30000);
    int64_t CUT_AT = SOUND_POSITION();
    SOUNDCALL(SND_STOP);
    EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 0);
    SOUND_RENDER(20000);
    std::vector<SOUND_REG_WRITE> W = WRITES();
    EXPECT_EQ(REG_AT(W, 0xB0, CUT_AT) & 0x20, 0);
    EXPECT_EQ(RISES(W, 0xB0, 0x20).size(), 2u) << "no note after the cut";
    std::vector<int16_t> S = SAMPLES();
    int PEAK_BEFORE = 0, PEAK_AFTER = 0;
    for (int16_t X : BETWEEN(S, CUT_AT - 2000, CUT_AT))
        PEAK_BEFORE = std::max(PEAK_BEFORE, std::abs(X));
    for (int16_t X : BETWEEN(S, CUT_AT + static_cast<int64_t>(0.05 * CHIP_RATE)))
        PEAK_AFTER = std::max(PEAK_AFTER, std::abs(X));
    EXPECT_GT(PEAK_BEFORE, 1000) << "the note sounded before the cut";
    EXPECT_EQ(PEAK_AFTER, 0) << "silent 50 ms after function 5";
}

// An offline run keeps its samples and register writes only when asked to.
TEST(SoundCapture, IsKeptOnlyWhenAskedFor) {
    for (bool ASK : {false, true}) {
        SCOPED_TRACE(ASK ? "asked for" : "not asked for");
        SOUND_RESET();
        SOUND_CAPTURE(ASK);
        ASSERT_EQ(SOUND_OFFLINE("none"), 0);
        SOUNDCALL(SND_INIT);
        SOUNDCALL(SND_SET_VOICE, {0});
        SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
        SOUNDCALL(SND_PLAY_NOTE, {0, 24, 24, 24, 24});
        SOUNDCALL(SND_SET_PLAYING, {1});
        SOUND_RENDER(40000);
        int64_t NS = -1, NW = -1;
        SOUND_CAPTURED(&NS);
        SOUND_CAPTURED_WRITES(&NW);
        EXPECT_EQ(NS, ASK ? SOUND_POSITION() : 0);
        EXPECT_EQ(NW > 0, ASK);
    }
    SOUND_RESET();
}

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

TEST_F(Sound, APitchBendShiftsTheSoundingNoteFromItsTime) {
    struct ROW {
        int16_t A, B, C;
        double CENTS_UP;
    } ROWS[] = {{0, 50, 100, 50},
                {0, -100, 100, -100},
                {1, 25, 100, 125},
                {0, 0, 100, 0},
                {-2, 1, 3, -166.67}};
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(std::to_string(R.A) + " + " + std::to_string(R.B) + "/" + std::to_string(R.C));
        FRESH_DRIVER();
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
}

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

TEST_F(Sound, TheVolumeFractionAttenuatesTheSoundingOperators) {
    struct ROW {
        const char* NAME;
        int16_t FM, N, D;
        int MOD_TL, CAR_TL; // own levels 10 and 20
    } ROWS[] = {
        {"full", 1, 128, 128, 10, 20},
        {"half, modulator untouched", 1, 64, 128, 10, 42},
        {"none", 1, 0, 128, 10, 63},
        {"half, additive", 0, 64, 128, 37, 42},
        {"none, additive", 0, 0, 128, 63, 63},
        {"more than full is the loudest", 1, 256, 128, 10, 0},
        {"no fraction keeps the level", 1, 64, 0, 10, 20},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        FRESH_DRIVER();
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
}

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

TEST_F(Sound, PercussiveModePlaysTheDrumsThroughTheirBits) {
    struct ROW {
        const char* NAME;
        int16_t VOICE;
        uint8_t BIT;
        int CHANNEL;            // whose pitch the note sets
        std::vector<int> SLOTS; // operators its instrument sets
    } ROWS[] = {
        {"bass drum", 6, 0x10, 6, {0x10, 0x13}}, {"snare drum", 7, 0x08, 7, {0x14}},
        {"tom-tom", 8, 0x04, 8, {0x12}},         {"cymbal", 9, 0x02, 8, {0x15}},
        {"hi-hat", 10, 0x01, 7, {0x11}},
    };
    int16_t DRUM[SND_TIMBRE_WORDS];
    std::memcpy(DRUM, SINE, sizeof DRUM);
    DRUM[8] = 0;      // operator 0 at full level: it is the one-operator drums' operator
    DRUM[1] = 3;      // and its multiplier 3, to tell it in the registers
    DRUM[13 + 1] = 5; // operator 1's multiplier 5
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        FRESH_DRIVER();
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
}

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

// ----- outputs ---------------------------------------------------------------------------

uint32_t LE32(const std::vector<uint8_t>& B, size_t AT) {
    return B[AT] | (B[AT + 1] << 8) | (B[AT + 2] << 16) | (uint32_t{B[AT + 3]} << 24);
}

using test_support::FRESH_DIR;
using test_support::READ_BYTES;
using test_support::RINGTOOL;
namespace fs = std::filesystem;

TEST(SoundOutputs, AVgmFileReplaysTheWritesWithoutDrift) {
    std::string PATH = TEMP_PATH("out.vgm");
    SOUND_RESET();
    SOUND_CAPTURE(true);
    ASSERT_EQ(SOUND_OFFLINE(("vgm:" + PATH).c_str()), 0);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_TEMPO, {137, 0, 24});
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    for (int16_t I = 0; I < 20; ++I) SOUNDCALL(SND_PLAY_NOTE, {I, 5, 24, 7, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    PLAY_OUT();
    SOUND_RENDER(12345);
    std::vector<SOUND_REG_WRITE> WANT = WRITES();
    SOUND_RESET(); // completes the file
    int64_t TOTAL = 0;
    std::vector<uint8_t> B = READ_BYTES(PATH);
    ASSERT_GT(B.size(), 0x80u);
    EXPECT_EQ(std::memcmp(B.data(), "Vgm ", 4), 0);
    EXPECT_GE(LE32(B, 0x08), 0x151u);
    EXPECT_EQ(LE32(B, 0x50), 3579545u);
    EXPECT_EQ(LE32(B, 0x04), B.size() - 4);
    // Replay: every write in order, at floor(chip sample * 44100 / chip rate).
    size_t AT = 0x34 + LE32(B, 0x34), NEXT = 0;
    int64_t T = 0;
    bool ENDED = false;
    while (AT < B.size() && !ENDED) {
        uint8_t CMD = B[AT];
        if (CMD == 0x5A) {
            if (NEXT < WANT.size()) { // the shutdown's cut follows the rendered writes
                EXPECT_EQ(B[AT + 1], WANT[NEXT].REG);
                EXPECT_EQ(B[AT + 2], WANT[NEXT].VALUE);
                EXPECT_EQ(T, static_cast<int64_t>(__int128{WANT[NEXT].POS} * 44100 * 72 / 3579545));
            }
            ++NEXT;
            AT += 3;
        } else if (CMD == 0x61) {
            T += B[AT + 1] | (B[AT + 2] << 8);
            AT += 3;
        } else if (CMD >= 0x70 && CMD <= 0x7F) {
            T += CMD - 0x6F;
            AT += 1;
        } else {
            ASSERT_EQ(CMD, 0x66) << "at byte " << AT;
            ENDED = true;
        }
    }
    TOTAL = T;
    EXPECT_TRUE(ENDED);
    EXPECT_GE(NEXT, WANT.size()) << "every write replayed (the shutdown adds its cut)";
    EXPECT_EQ(int64_t{LE32(B, 0x18)}, TOTAL);
    std::remove(PATH.c_str());
}

TEST(SoundOutputs, TheWavFileHoldsWhatWasRendered) {
    std::string PATH = TEMP_PATH("out.wav");
    SOUND_RESET();
    SOUND_CAPTURE(true);
    ASSERT_EQ(SOUND_OFFLINE(("wav:" + PATH).c_str()), 0);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 24, 24, 24, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    PLAY_OUT();
    SOUND_RENDER(1000);
    std::vector<int16_t> WANT = SAMPLES();
    SOUND_SHUTDOWN();
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(INFO.samplerate, 49716);
    EXPECT_EQ(INFO.channels, 1);
    std::vector<int16_t> GOT(static_cast<size_t>(INFO.frames));
    sf_read_short(F, GOT.data(), INFO.frames);
    sf_close(F);
    ASSERT_GE(GOT.size(), WANT.size());
    EXPECT_TRUE(std::equal(WANT.begin(), WANT.end(), GOT.begin()));
    SOUND_RESET();
    std::remove(PATH.c_str());
}

// In a child process: the real-time driver on SOUND, playing one note of LENGTH ticks.
void PLAY_A_NOTE(const std::string& SOUND, int16_t LENGTH) {
    setenv("BELLRING_SOUND", SOUND.c_str(), 1);
    SOUND_RESET();
    if (GETSOUNDDRVVERSION() == 0) _exit(3);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, LENGTH, 24, LENGTH, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
}

// In a child process: a signal sent to itself is noticed at the next console operation;
// a child still running after a second or two ends with status 4.
[[noreturn]] void AWAIT_THE_SIGNAL() {
    for (int I = 0; I < 400; ++I) {
        KBHIT();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _exit(4);
}

// A WAV file that opens, holds more than AT_LEAST frames, and whose header counts every
// sample written.
void EXPECT_COMPLETE_WAV(const std::string& PATH, sf_count_t AT_LEAST, const char* WHAT) {
    std::vector<uint8_t> B = READ_BYTES(PATH);
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    ASSERT_NE(F, nullptr);
    sf_close(F);
    EXPECT_GT(INFO.frames, AT_LEAST) << WHAT;
    EXPECT_EQ(static_cast<size_t>(INFO.frames) * 2 + 44, B.size())
        << "the header counts every sample";
}

// The real-time driver in a child process, ended as the door ends; the WAV it leaves.
TEST(SoundOutputs, AWavFileIsCompleteHoweverTheProgramEnds) {
    struct ROW {
        const char* NAME;
        int HOW; // 0 EXIT (as on carrier loss), 1 SIGTERM, 2 SIGHUP, 3 Ctrl-C, 4 SIGKILL
    } ROWS[] = {{"EXIT", 0}, {"terminated", 1}, {"hung up", 2}, {"break", 3}, {"killed", 4}};
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        std::string PATH = TEMP_PATH(std::string("end_") + std::to_string(R.HOW) + ".wav");
        std::remove(PATH.c_str());
        pid_t PID = fork();
        ASSERT_GE(PID, 0);
        if (PID == 0) {
            PLAY_A_NOTE("wav:" + PATH, 96);
            // Killed outright, the file keeps what was written with its header, a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(R.HOW == 4 ? 1300 : 300));
            if (R.HOW == 4) kill(getpid(), SIGKILL);
            if (R.HOW == 1) kill(getpid(), SIGTERM);
            if (R.HOW == 2) kill(getpid(), SIGHUP);
            if (R.HOW == 3) {
                CTRLBRK([]() -> int16_t { return 0; }); // the door's handler ends the run
                kill(getpid(), SIGINT);
            }
            if (R.HOW == 0) EXIT(0);
            AWAIT_THE_SIGNAL();
        }
        int STATUS = 0;
        ASSERT_EQ(waitpid(PID, &STATUS, 0), PID);
        if (R.HOW == 4) {
            ASSERT_TRUE(WIFSIGNALED(STATUS));
        } else {
            ASSERT_TRUE(WIFEXITED(STATUS)) << "ended by signal " << WTERMSIG(STATUS);
            EXPECT_EQ(WEXITSTATUS(STATUS), 0);
        }
        EXPECT_COMPLETE_WAV(PATH, 49716 / 10, "a tenth of a second at least");
        std::remove(PATH.c_str());
    }
}

// Waits for a child that should end of itself; one still running after LIMIT_S is hung:
// it is killed and false returned.
bool ENDS_OF_ITSELF(pid_t PID, int* STATUS, int LIMIT_S) {
    for (int I = 0; I < LIMIT_S * 100; ++I) {
        if (waitpid(PID, STATUS, WNOHANG) == PID) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(PID, SIGKILL);
    waitpid(PID, STATUS, 0);
    return false;
}

// An output whose writes block (a FIFO whose reader never reads) holds up neither the
// end nor the other outputs: the WAV beside it is still completed.
TEST(SoundOutputs, AStuckOutputDoesNotHoldUpTheEnd) {
    struct ROW {
        const char* NAME;
        bool SIGNAL; // SIGTERM instead of EXIT
    } ROWS[] = {{"EXIT", false}, {"terminated", true}};
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        std::string FIFO = TEMP_PATH("stuck.fifo"), WAV = TEMP_PATH("beside.wav");
        std::remove(FIFO.c_str());
        std::remove(WAV.c_str());
        ASSERT_EQ(mkfifo(FIFO.c_str(), 0600), 0);
        // The reader: a small pipe, nearly full, never read. The VGM header at opening
        // fits; the driver's first flush a second later does not, and blocks for good.
        int FD = open(FIFO.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(FD, 0);
        int SIZE = fcntl(FD, F_SETPIPE_SZ, 4096);
        ASSERT_GT(SIZE, 200);
        std::string FILL(static_cast<size_t>(SIZE) - 200, 'x');
        ASSERT_EQ(write(FD, FILL.data(), FILL.size()), static_cast<ssize_t>(FILL.size()));
        pid_t PID = fork();
        ASSERT_GE(PID, 0);
        if (PID == 0) {
            close(FD);
            PLAY_A_NOTE("vgm:" + FIFO + ",wav:" + WAV, 192);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (!R.SIGNAL) EXIT(0);
            kill(getpid(), SIGTERM);
            AWAIT_THE_SIGNAL();
        }
        int STATUS = 0;
        bool ENDED = ENDS_OF_ITSELF(PID, &STATUS, 10);
        close(FD);
        std::remove(FIFO.c_str());
        ASSERT_TRUE(ENDED) << "the end waited on the stuck output";
        ASSERT_TRUE(WIFEXITED(STATUS)) << "ended by signal " << WTERMSIG(STATUS);
        EXPECT_EQ(WEXITSTATUS(STATUS), 0);
        EXPECT_COMPLETE_WAV(WAV, 49716 / 2, "what was played before the end");
        std::remove(WAV.c_str());
    }
}

// The exit hook on the signal thread and the main thread's own shutdown at the same
// moment: the shutdown runs once, and both return with the file complete.
TEST(SoundOutputs, TwoShutdownsAtOnceEndTheDriverOnce) {
    std::string PATH = TEMP_PATH("twice.wav");
    setenv("BELLRING_SOUND", ("wav:" + PATH).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    unsetenv("BELLRING_SOUND");
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 96, 24, 96, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<int> READY{0};
    std::atomic<bool> GO{false};
    auto SHUT = [&] {
        READY++;
        while (!GO) {
        }
        SOUND_SHUTDOWN();
    };
    std::thread A(SHUT), B(SHUT);
    while (READY < 2) {
    }
    GO = true;
    A.join();
    B.join();
    EXPECT_COMPLETE_WAV(PATH, 49716 / 10, "a tenth of a second at least");
    SOUND_RESET();
    std::remove(PATH.c_str());
}

TEST(SoundOutputs, AlsaPlaysThroughItsDevice) {
    // An ALSA configuration of our own: the device writes what it is given to a file and
    // plays it on the null device, so the ALSA code runs without a sound card.
    std::string CONF = TEMP_PATH("asound.conf"), RAW = TEMP_PATH("alsa.raw");
    std::remove(RAW.c_str());
    {
        std::ofstream OUT(CONF);
        OUT << "pcm.bellring_null { type null }\n"
            << "pcm.bellring_file { type file slave.pcm \"bellring_null\" file \"" << RAW
            << "\" format \"raw\" }\n";
    }
    setenv("ALSA_CONFIG_PATH", CONF.c_str(), 1);
    setenv("BELLRING_SOUND", "alsa:bellring_file", 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 96, 24, 96, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 1);
    SOUNDCALL(SND_STOP);
    SOUND_RESET();
    unsetenv("BELLRING_SOUND");
    unsetenv("ALSA_CONFIG_PATH");
    std::vector<uint8_t> B = READ_BYTES(RAW);
    size_t LOUD = 0;
    for (size_t I = 0; I + 1 < B.size(); I += 2)
        if (std::abs(static_cast<int16_t>(B[I] | (B[I + 1] << 8))) > 1000) ++LOUD;
    EXPECT_GT(B.size(), 48000u * 2 / 10) << "a tenth of a second of sound at least";
    EXPECT_GT(LOUD, 1000u) << "the note was played";
    std::remove(CONF.c_str());
    std::remove(RAW.c_str());
}

// A comma separates two outputs only where the next one's kind follows it: a device name
// or a path may hold commas.
TEST(SoundOutputs, ACommaSeparatesOnlyWhereAnOutputFollows) {
    // An ALSA device that takes two arguments, as hw:CARD,DEVICE does; it plays on the null
    // device, so no sound card is needed.
    std::string CONF = TEMP_PATH("args.conf");
    {
        std::ofstream OUT(CONF);
        OUT << "pcm.bellring_two {\n @args [ CARD DEV ]\n @args.CARD { type integer }\n"
            << " @args.DEV { type integer }\n type null\n}\n";
    }
    setenv("ALSA_CONFIG_PATH", CONF.c_str(), 1);
    std::string A = TEMP_PATH("a,b.wav"), B = TEMP_PATH("alsa-b.vgm"), C = TEMP_PATH("c.wav");
    struct ROW {
        const char* NAME;
        std::string SOUND;
        bool INSTALLED;
        std::vector<std::string> FILES; // made by the outputs
    } ROWS[] = {
        {"a comma in a path", "wav:" + A, true, {A}},
        {"a word after the comma that is not a kind", "vgm:" + B, true, {B}},
        {"two files", "wav:" + A + ",vgm:" + B, true, {A, B}},
        {"none and a file", "none,wav:" + C, true, {C}},
        {"a device with two arguments", "alsa:bellring_two:1,0", true, {}},
        {"a device with two arguments and a file", "alsa:bellring_two:1,0,wav:" + C, true, {C}},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        for (const std::string& F : {A, B, C}) std::remove(F.c_str());
        SOUND_RESET();
        setenv("BELLRING_SOUND", R.SOUND.c_str(), 1);
        EXPECT_EQ(GETSOUNDDRVVERSION() != 0, R.INSTALLED);
        SOUND_RESET();
        for (const std::string& F : R.FILES) {
            struct stat ST;
            EXPECT_EQ(stat(F.c_str(), &ST), 0) << F;
        }
    }
    unsetenv("BELLRING_SOUND");
    unsetenv("ALSA_CONFIG_PATH");
    for (const std::string& F : {A, B, C, CONF}) std::remove(F.c_str());
}

// The samples of a 16-bit mono WAV file.
std::vector<int16_t> WAV_SAMPLES(const std::string& PATH) {
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    if (!F) return {};
    std::vector<int16_t> OUT(static_cast<size_t>(INFO.frames));
    sf_read_short(F, OUT.data(), INFO.frames);
    sf_close(F);
    return OUT;
}

// The longest run of silent samples between the first and the last sound of SAMPLES.
int64_t LONGEST_INNER_SILENCE(const std::vector<int16_t>& S) {
    int64_t BEST = 0, RUN = 0;
    bool HEARD = false;
    for (int16_t X : S) {
        if (X != 0) {
            if (HEARD) BEST = std::max(BEST, RUN);
            HEARD = true;
            RUN = 0;
        } else {
            RUN++;
        }
    }
    return BEST;
}

// The VGM file replayed (ringtool vgmplay, in DIR) sounds where the WAV file does, to a
// chip sample or two: the VGM's waits in 44,100 Hz samples move a write by that much.
void EXPECT_VGM_SOUNDS_AS_WAV(const std::string& VGM, const std::string& WAV, const fs::path& DIR) {
    test_support::RUN R = RINGTOOL(DIR, "vgmplay '" + VGM + "' vgm.wav");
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

// A file keeps the music, not the silence between songs: a second after the music stops
// it stops writing, and it goes on when a song plays again. Measured on the file itself
// (the VGM replayed through ringtool vgmplay).
TEST(SoundOutputs, AFileStopsASecondAfterTheMusicAndGoesOnWithTheNext) {
    const int64_t SECOND = 49716;
    std::string WAV = TEMP_PATH("pause.wav"), VGM = TEMP_PATH("pause.vgm");
    setenv("BELLRING_SOUND", ("wav:" + WAV + ",vgm:" + VGM).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    unsetenv("BELLRING_SOUND");
    const auto GIVE_UP = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int SONG = 0; SONG < 2; ++SONG) {
        SOUNDCALL(5);
        SOUNDCALL(0);
        SOUNDCALL(12, {0});
        SOUNDCALL(16, SINE, {0, 24});
        SOUNDCALL(14, {0, 12, 24, 12, 24});
        SOUNDCALL(3, {1});
        while (SOUNDCALL(4) == 1 && std::chrono::steady_clock::now() < GIVE_UP) {
        }
        SOUNDCALL(5);
        // The pause between the pages: two and a half seconds with no music.
        if (SONG == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    SOUND_RESET();
    fs::path DIR = FRESH_DIR("pause");
    test_support::RUN R = RINGTOOL(DIR, "vgmplay '" + VGM + "' vgm.wav");
    ASSERT_EQ(R.STATUS, 0) << R.ERR;
    for (const std::string& PATH : {WAV, (DIR / "vgm.wav").string()}) {
        SCOPED_TRACE(PATH);
        std::vector<int16_t> S = WAV_SAMPLES(PATH);
        ASSERT_FALSE(S.empty());
        int64_t GAP = LONGEST_INNER_SILENCE(S);
        EXPECT_GT(GAP, SECOND / 2) << "the second of release after the first song is kept";
        EXPECT_LT(GAP, SECOND * 3 / 2) << "the pause without music is left out";
        EXPECT_LT(static_cast<int64_t>(S.size()), SECOND * 3)
            << "two short songs and the second between";
    }
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// A register tap that holds the driver's thread in its first piece of sound until let go,
// as a busy machine may leave the thread waiting just there: calls made meanwhile reach
// the driver while the thread has rendered everything the clock has passed.
struct HOLD {
    std::mutex M; // guards HELD and LET_GO
    std::condition_variable CV;
    bool HELD = false, LET_GO = false;
};
std::atomic<HOLD*> HOLDING{nullptr};

void HOLD_TAP(const SOUND_TAP_BATCH& B) {
    HOLD* H = HOLDING.load();
    if (H == nullptr || B.END == B.FIRST) return;
    std::unique_lock<std::mutex> L(H->M);
    if (H->HELD) return;
    H->HELD = true;
    H->CV.notify_all();
    H->CV.wait_for(L, std::chrono::seconds(10), [H] { return H->LET_GO; });
}

// The sound is cut (function 5) and the next song started while the thread is behind:
// its pass for the cut renders no new sample, and the writes it carries (the cut's, the
// song's instrument and first note) must reach the VGM as they reach the chip. Measured
// on the files: the VGM replayed sounds where the WAV does.
TEST(SoundOutputs, AVgmFileKeepsTheWritesOfACutAndTheSongAfterIt) {
    std::string WAV = TEMP_PATH("cut.wav"), VGM = TEMP_PATH("cut.vgm");
    HOLD H;
    HOLDING = &H;
    SOUND_TAP_SET(HOLD_TAP);
    setenv("BELLRING_SOUND", ("wav:" + WAV + ",vgm:" + VGM).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    unsetenv("BELLRING_SOUND");
    {
        std::unique_lock<std::mutex> L(H.M);
        EXPECT_TRUE(H.CV.wait_for(L, std::chrono::seconds(10), [&H] { return H.HELD; }));
    }
    SOUNDCALL(SND_STOP);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 12, 24, 12, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    {
        std::lock_guard<std::mutex> L(H.M);
        H.LET_GO = true;
    }
    H.CV.notify_all();
    const auto GIVE_UP = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SOUNDCALL(SND_IS_BUSY) == 1 && std::chrono::steady_clock::now() < GIVE_UP) {
    }
    SOUND_RESET();
    SOUND_TAP_SET(nullptr);
    HOLDING = nullptr;
    fs::path DIR = FRESH_DIR("cut");
    test_support::RUN R = RINGTOOL(DIR, "vgmplay '" + VGM + "' vgm.wav");
    ASSERT_EQ(R.STATUS, 0) << R.ERR;
    EXPECT_VGM_SOUNDS_AS_WAV(VGM, WAV, DIR);
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// The chip stream hands its files the writes due exactly where a rendering stops (a
// console caught up with the door gets the next batch's writes at the point it renders
// to): the chip plays them from there, and so does the VGM.
TEST(SoundOutputs, TheChipStreamsVgmKeepsTheWritesDueWhereARenderingStops) {
    std::string WAV = TEMP_PATH("stream.wav"), VGM = TEMP_PATH("stream.vgm");
    SOUND_STREAM* S = SOUND_STREAM_OPEN(("wav:" + WAV + ",vgm:" + VGM).c_str(), 0);
    ASSERT_NE(S, nullptr);
    const int64_t AT = 1000;
    // Channel 0: a silent modulator, a full carrier held at its sustain, then keyed on.
    const std::pair<uint8_t, uint8_t> NOTE[] = {
        {0x20, 0x01}, {0x23, 0x21}, {0x40, 0x3F}, {0x43, 0x00}, {0x60, 0xF0}, {0x63, 0xF0},
        {0x80, 0x0F}, {0x83, 0x0F}, {0xC0, 0x01}, {0xA0, 0x41}, {0xB0, 0x32}};
    for (auto [REG, VALUE] : NOTE) SOUND_STREAM_WRITE(S, AT, REG, VALUE);
    SOUND_STREAM_RENDER_TO(S, AT);
    SOUND_STREAM_WRITE(S, AT + 3000, 0xB0, 0x12); // key off
    SOUND_STREAM_RENDER_TO(S, AT + 6000);
    SOUND_STREAM_CLOSE(S);
    fs::path DIR = FRESH_DIR("stream");
    EXPECT_VGM_SOUNDS_AS_WAV(VGM, WAV, DIR);
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// A stream that starts from a chip's state (a console attached mid-song): its VGM carries
// that state as writes, so that the replay has the instrument and the sounding note.
TEST(SoundOutputs, TheChipStreamsVgmCarriesTheStateItStartsFrom) {
    std::string WAV = TEMP_PATH("restart.wav"), VGM = TEMP_PATH("restart.vgm");
    SOUND_STREAM* S = SOUND_STREAM_OPEN(("wav:" + WAV + ",vgm:" + VGM).c_str(), 0);
    ASSERT_NE(S, nullptr);
    uint8_t REGS[256] = {};
    const std::pair<uint8_t, uint8_t> NOTE[] = {
        {0x20, 0x01}, {0x23, 0x21}, {0x40, 0x3F}, {0x43, 0x00}, {0x60, 0xF0}, {0x63, 0xF0},
        {0x80, 0x0F}, {0x83, 0x0F}, {0xC0, 0x01}, {0xA0, 0x41}, {0xB0, 0x32}};
    for (auto [REG, VALUE] : NOTE) REGS[REG] = VALUE;
    SOUND_STREAM_RESTART(S, 0, REGS);
    SOUND_STREAM_WRITE(S, 3000, 0xB0, 0x12); // key off
    SOUND_STREAM_RENDER_TO(S, 6000);
    SOUND_STREAM_CLOSE(S);
    fs::path DIR = FRESH_DIR("restart");
    EXPECT_VGM_SOUNDS_AS_WAV(VGM, WAV, DIR);
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// The same calls in real time and offline give the same samples from the start of play.
TEST(SoundOutputs, RealTimeAndOfflineSoundTheSame) {
    int16_t WOBBLE[SND_TIMBRE_WORDS];
    std::memcpy(WOBBLE, SINE, sizeof WOBBLE);
    WOBBLE[13 + 9] = 1;  // tremolo
    WOBBLE[13 + 10] = 1; // vibrato
    auto SONG = [&] {
        SOUNDCALL(SND_STOP);
        SOUNDCALL(SND_INIT);
        SOUNDCALL(SND_SET_WAVE_SELECT, {1});
        SOUNDCALL(SND_SET_SONG_TIME, {0, 24});
        SOUNDCALL(SND_SET_TEMPO, {150, 0, 24});
        SOUNDCALL(SND_SET_VOICE, {0});
        SOUNDCALL(SND_SET_TIMBRE, WOBBLE, {0, 24});
        for (int I = 0; I < 6; ++I)
            SOUNDCALL(SND_PLAY_NOTE, {static_cast<int16_t>(I * 2), 5, 24, 6, 24});
        SOUNDCALL(SND_SET_TEMPO, {90, 18, 24});
        SOUNDCALL(SND_SET_PLAYING, {1});
    };
    std::string PATH = TEMP_PATH("same.wav");
    setenv("BELLRING_SOUND", ("wav:" + PATH).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    SONG();
    // In real time the calls may come far apart on a busy machine: wait by the clock, not
    // by a count of calls.
    const auto GIVE_UP = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SOUNDCALL(SND_IS_BUSY) == 1 && std::chrono::steady_clock::now() < GIVE_UP) {
    }
    ASSERT_EQ(SOUNDCALL(SND_IS_BUSY), 0) << "the song did not play out in 30 s";
    SOUND_RESET();
    unsetenv("BELLRING_SOUND");
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    ASSERT_NE(F, nullptr);
    std::vector<int16_t> REAL(static_cast<size_t>(INFO.frames));
    sf_read_short(F, REAL.data(), INFO.frames);
    sf_close(F);

    SOUND_CAPTURE(true);
    ASSERT_EQ(SOUND_OFFLINE("none"), 0);
    SONG();
    PLAY_OUT();
    std::vector<int16_t> OFF = SAMPLES();
    SOUND_RESET();

    auto FIRST_SOUND = [](const std::vector<int16_t>& S) {
        size_t I = 0;
        while (I < S.size() && S[I] == 0) ++I;
        return I;
    };
    size_t R0 = FIRST_SOUND(REAL), O0 = FIRST_SOUND(OFF);
    size_t N = OFF.size() - O0;
    ASSERT_GT(N, 10000u);
    ASSERT_GE(REAL.size() - R0, N);
    size_t DIFFER = 0;
    for (size_t I = 0; I < N; ++I) DIFFER += REAL[R0 + I] != OFF[O0 + I];
    EXPECT_EQ(DIFFER, 0u) << "of " << N << " samples";
    std::remove(PATH.c_str());
}

} // namespace
