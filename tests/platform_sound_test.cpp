// The sound driver: its gate, the song clock's sample positions, its queues and function
// 4, and the capture of what it renders.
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
#include "platform/terminal/terminal.h"
#include "platform/trace/trace.h"
#include "tests/sound_test_support.h"
#include "tests/test_support.h"

namespace {

using namespace sound_test;
using test_support::operator<<;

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

// The files of the gate's outputs.
const std::string GATE_WAV = TEMP_PATH("gate.wav"), GATE_VGM = TEMP_PATH("gate.vgm");
const std::string GATE_FIFO = TEMP_PATH("gate.fifo");

struct GATE_ROW {
    const char* NAME;
    std::string SOUND;
    bool INSTALLED;
};

const GATE_ROW GATE_ROWS[] = {
    {.NAME = "none", .SOUND = "none", .INSTALLED = false},
    {.NAME = "unknown output", .SOUND = "speaker", .INSTALLED = false},
    {.NAME = "wav in a missing folder",
     .SOUND = "wav:/nonexistent-folder/x.wav",
     .INSTALLED = false},
    {.NAME = "alsa device that does not exist",
     .SOUND = "alsa:no_such_device_anywhere",
     .INSTALLED = false},
    {.NAME = "one of two fails",
     .SOUND = "vgm:" + GATE_VGM + ",wav:/nonexistent-folder/x.wav",
     .INSTALLED = false},
    {.NAME = "a wav file", .SOUND = "wav:" + GATE_WAV, .INSTALLED = true},
    {.NAME = "wav and vgm", .SOUND = "wav:" + GATE_WAV + ",vgm:" + GATE_VGM, .INSTALLED = true},
    {.NAME = "a GATE_FIFO with no reader", .SOUND = "wav:" + GATE_FIFO, .INSTALLED = false},
};

class SoundGateOutputs : public ::testing::TestWithParam<GATE_ROW> {};

TEST_P(SoundGateOutputs, OurDriverIsInstalledOnlyWhenEveryOneOpens) {
    const GATE_ROW& R = GetParam();
    std::remove(GATE_FIFO.c_str());
    ASSERT_EQ(mkfifo(GATE_FIFO.c_str(), 0600), 0);
    SOUND_RESET();
    setenv("BELLRING_SOUND", R.SOUND.c_str(), 1);
    uint16_t V = GETSOUNDDRVVERSION();
    EXPECT_EQ(V != 0, R.INSTALLED);
    EXPECT_EQ(GETVECT(0x65) != nullptr, R.INSTALLED);
    if (!R.INSTALLED) {
        EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 0);
    }
    SOUND_RESET();

    unsetenv("BELLRING_SOUND");
    std::remove(GATE_WAV.c_str());
    std::remove(GATE_VGM.c_str());
    std::remove(GATE_FIFO.c_str());
}

INSTANTIATE_TEST_SUITE_P(SoundGate, SoundGateOutputs, ::testing::ValuesIn(GATE_ROWS),
                         test_support::ROW_NAME<GATE_ROW>);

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

struct NOTE_START_ROW {
    const char* NAME;
    int16_t TPB, BPM;
    std::vector<int16_t> DELAYS; // rests before each note, in ticks
};

const NOTE_START_ROW NOTE_START_ROWS[] = {
    {.NAME = "TPB 24 BPM 120", .TPB = 24, .BPM = 120, .DELAYS = {0, 24, 1, 7}},
    {.NAME = "TPB 48 BPM 90", .TPB = 48, .BPM = 90, .DELAYS = {5, 13, 31}},
    {.NAME = "TPB 96 BPM 133", .TPB = 96, .BPM = 133, .DELAYS = {1, 1, 97, 250}},
    {.NAME = "TPB 7 BPM 61", .TPB = 7, .BPM = 61, .DELAYS = {3, 2, 11}},
    {.NAME = "TPB 1000 BPM 240", .TPB = 1000, .BPM = 240, .DELAYS = {333, 1, 999}},
};

class SoundNoteStarts : public Sound, public ::testing::WithParamInterface<NOTE_START_ROW> {};

TEST_P(SoundNoteStarts, AtTheExactSampleOfTheirTick) {
    const NOTE_START_ROW& R = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Sound, SoundNoteStarts, ::testing::ValuesIn(NOTE_START_ROWS),
                         test_support::ROW_NAME<NOTE_START_ROW>);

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

struct RANGE_ROW {
    const char* NAME;
    int16_t VOICE, PITCH, BEND_A, BEND_B, BEND_C;
    bool KEYED; // a note is keyed on channel 0
};

const RANGE_ROW RANGE_ROWS[] = {
    {.NAME = "highest pitch",
     .VOICE = 0,
     .PITCH = 32767,
     .BEND_A = 0,
     .BEND_B = 0,
     .BEND_C = 100,
     .KEYED = true},
    {.NAME = "lowest pitch",
     .VOICE = 0,
     .PITCH = -32768,
     .BEND_A = 0,
     .BEND_B = 0,
     .BEND_C = 100,
     .KEYED = true},
    {.NAME = "largest bend",
     .VOICE = 0,
     .PITCH = 0,
     .BEND_A = 32767,
     .BEND_B = 32767,
     .BEND_C = 1,
     .KEYED = true},
    {.NAME = "bend over zero",
     .VOICE = 0,
     .PITCH = 0,
     .BEND_A = 0,
     .BEND_B = 5,
     .BEND_C = 0,
     .KEYED = true},
    {.NAME = "no such voice",
     .VOICE = -1,
     .PITCH = 0,
     .BEND_A = 0,
     .BEND_B = 0,
     .BEND_C = 100,
     .KEYED = false},
    {.NAME = "voice above 10",
     .VOICE = 11,
     .PITCH = 0,
     .BEND_A = 0,
     .BEND_B = 0,
     .BEND_C = 100,
     .KEYED = false},
};

class SoundRangeEnds : public Sound, public ::testing::WithParamInterface<RANGE_ROW> {};

TEST_P(SoundRangeEnds, ArgumentsAreHandled) {
    const RANGE_ROW& R = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Sound, SoundRangeEnds, ::testing::ValuesIn(RANGE_ROWS),
                         test_support::ROW_NAME<RANGE_ROW>);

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

struct FUNCTION_FOUR_ROW {
    const char* NAME;
    int16_t LENGTH, DELAY; // of the one note, in ticks at 24 per beat
    int64_t DONE_TICK;     // function 4 answers 0 from this tick on
};

const FUNCTION_FOUR_ROW FUNCTION_FOUR_ROWS[] = {
    {.NAME = "delay longer than the note", .LENGTH = 24, .DELAY = 48, .DONE_TICK = 48},
    {.NAME = "note longer than its delay", .LENGTH = 60, .DELAY = 12, .DONE_TICK = 60},
    {.NAME = "a rest", .LENGTH = 0, .DELAY = 36, .DONE_TICK = 36},
};

class SoundFunctionFour : public Sound, public ::testing::WithParamInterface<FUNCTION_FOUR_ROW> {};

TEST_P(SoundFunctionFour, CountsTheLastNotesLengthAndDelay) {
    const FUNCTION_FOUR_ROW& R = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Sound, SoundFunctionFour, ::testing::ValuesIn(FUNCTION_FOUR_ROWS),
                         test_support::ROW_NAME<FUNCTION_FOUR_ROW>);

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

} // namespace
