// Tests of the demo that the build makes: the bank holds the instruments the demo needs,
// each song loads and plays through the scheduler, and every instrument a song names is
// in the bank with the mode its voice needs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bank/bank.h"
#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"
#include "tests/test_support.h"

namespace {

using test_support::operator<<;

const std::string DEMO = BELLRING_BINARY_DIR "/demo/";

// The file's bytes in a zero-filled image of CAPACITY bytes; false when it is missing or
// larger.
bool LOAD_IMAGE(const std::string& PATH, std::vector<uint8_t>& IMAGE, int32_t CAPACITY,
                int32_t& FILLED) {
    std::ifstream IN(PATH, std::ios::binary);
    if (!IN) return false;
    const std::vector<uint8_t> BYTES((std::istreambuf_iterator<char>(IN)),
                                     std::istreambuf_iterator<char>());
    if (BYTES.size() > static_cast<size_t>(CAPACITY)) return false;
    IMAGE.assign(static_cast<size_t>(CAPACITY), 0);
    std::copy(BYTES.begin(), BYTES.end(), IMAGE.begin());
    FILLED = static_cast<int32_t>(BYTES.size());
    return true;
}

class DemoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rol::IMAGE_RESET();
        rol::ROL_RESET();
        int32_t FILLED = 0;
        ASSERT_TRUE(LOAD_IMAGE(DEMO + "DEMO.BNK", BANK_IMAGE, player::BANK_IMAGE_BYTES, FILLED));
        rol::BUFINIT2(BANK_IMAGE.data(), player::BANK_IMAGE_BYTES, FILLED);
        ASSERT_EQ(bank::OPEN_BANK((DEMO + "DEMO.BNK").c_str(), 0, &REC), bank::BANK_OK);
    }
    void TearDown() override {
        if (REC.BANK_ID >= 0) bank::CLOSE_BANK(&REC);
        rol::ROL_RESET();
        rol::IMAGE_RESET();
    }
    std::vector<uint8_t> BANK_IMAGE, SONG_IMAGE;
    bank::BANKREC REC{-1, {}};
};

struct INSTRUMENT_ROW {
    const char* NAME;
    int MODE = 0, PERCVOICE = 0;
};
const INSTRUMENT_ROW INSTRUMENT_ROWS[] = {
    {.NAME = "BELL"},
    {.NAME = "PIANO"},
    {.NAME = "ORGAN"},
    {.NAME = "BASS"},
    {.NAME = "BASSDRUM", .MODE = 1, .PERCVOICE = 6},
    {.NAME = "SNARE", .MODE = 1, .PERCVOICE = 7},
    {.NAME = "TOMTOM", .MODE = 1, .PERCVOICE = 8},
    {.NAME = "CYMBAL", .MODE = 1, .PERCVOICE = 9},
    {.NAME = "HIHAT", .MODE = 1, .PERCVOICE = 10},
};

class DemoBank : public DemoTest, public ::testing::WithParamInterface<INSTRUMENT_ROW> {};

TEST_P(DemoBank, HoldsTheDemoInstrument) {
    const INSTRUMENT_ROW& C = GetParam();
    bank::TIMBRE T{};
    ASSERT_EQ(bank::READ_TIMBRE_DEF(C.NAME, &T, &REC), bank::BANK_OK);
    EXPECT_EQ(T.MODE, C.MODE);
    EXPECT_EQ(T.PERCVOICE, C.PERCVOICE);
    // A voice that can be heard: the carrier is not at full attenuation.
    EXPECT_LT(T.OP1.OUTPUT, 63);
    EXPECT_GT(T.OP1.ATTACK, 0);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoBank, ::testing::ValuesIn(INSTRUMENT_ROWS),
                         test_support::ROW_NAME<INSTRUMENT_ROW>);

struct SONG_ROW {
    const char* NAME; // the song's file
    bool MELODIC;
    std::set<std::string> INSTRUMENTS;
};
const SONG_ROW SONG_ROWS[] = {
    {.NAME = "WESTMIN.ROL", .MELODIC = true, .INSTRUMENTS = {"BELL"}},
    {.NAME = "GROOVE.ROL",
     .MELODIC = false,
     .INSTRUMENTS = {"BASS", "PIANO", "ORGAN", "BASSDRUM", "SNARE", "TOMTOM", "CYMBAL", "HIHAT"}},
};

class DemoSong : public DemoTest, public ::testing::WithParamInterface<SONG_ROW> {};

TEST_P(DemoSong, LoadsAndNamesOnlyInstrumentsOfTheBank) {
    const SONG_ROW& C = GetParam();
    int32_t FILLED = 0;
    ASSERT_TRUE(LOAD_IMAGE(DEMO + C.NAME, SONG_IMAGE, player::SONG_IMAGE_BYTES, FILLED));
    rol::BUFINIT(SONG_IMAGE.data(), player::SONG_IMAGE_BYTES, FILLED);
    rol::ROL_FILE SONG{};
    ASSERT_EQ(rol::LOAD_FILE(&SONG), 1);
    EXPECT_EQ(SONG.ROL_HEADER.MUSIC_MODE != 0, C.MELODIC);

    std::set<std::string> NAMED;
    std::set<int16_t> SOUNDING; // voices with notes that are not rests
    int16_t VOICE = 0;
    void* RECORD = nullptr;
    for (int16_t KIND; (KIND = rol::FIND_NEXT_EVENT(&VOICE, &RECORD)) != rol::EV_NONE;) {
        ASSERT_NE(RECORD, nullptr);
        if (KIND == rol::EV_NOTE && static_cast<rol::NOTEEVENT*>(RECORD)->NOTE != 0)
            SOUNDING.insert(VOICE);
        if (KIND != rol::EV_INSTRUMENT) continue;
        const auto* I = static_cast<rol::INSTRUMEVENT*>(RECORD);
        const std::string NAME(I->INSTRUMNAME, strnlen(I->INSTRUMNAME, 9));
        SCOPED_TRACE(NAME);
        NAMED.insert(NAME);
        bank::TIMBRE T{};
        ASSERT_EQ(bank::READ_TIMBRE_DEF(I->INSTRUMNAME, &T, &REC), bank::BANK_OK);
        // A drum on its own drum voice in a percussive song; a melodic instrument
        // anywhere else.
        const bool DRUM_VOICE = !C.MELODIC && VOICE >= 6;
        EXPECT_EQ(T.MODE, DRUM_VOICE ? 1 : 0);
        if (DRUM_VOICE) {
            EXPECT_EQ(T.PERCVOICE, VOICE);
        }
    }
    EXPECT_EQ(NAMED, C.INSTRUMENTS);
    // Melodic mode drops voices 9 and 10; the chime must not rely on them.
    if (C.MELODIC) {
        EXPECT_FALSE(SOUNDING.count(9) || SOUNDING.count(10));
    } else {
        for (int16_t DRUM = 6; DRUM <= 10; DRUM++) EXPECT_TRUE(SOUNDING.count(DRUM)) << DRUM;
    }
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoSong, ::testing::ValuesIn(SONG_ROWS),
                         test_support::ROW_NAME<SONG_ROW>);

TEST(DemoConfig, NamesTheChimeAndTheBank) {
    std::ifstream IN(BELLRING_SOURCE_DIR "/demo/BELLRING.CFG");
    std::vector<std::string> LINES;
    for (std::string L; std::getline(IN, L);) LINES.push_back(L);
    ASSERT_GE(LINES.size(), 6u);
    EXPECT_EQ(LINES[2], "60");
    EXPECT_EQ(LINES[3], "0 2359");
    EXPECT_EQ(LINES[4], "WESTMIN.ROL");
    EXPECT_EQ(LINES[5], "DEMO.BNK");
    for (size_t I = 4; I < 6; I++) {
        SCOPED_TRACE(LINES[I]);
        EXPECT_TRUE(std::ifstream(DEMO + LINES[I]).good());
    }
}

} // namespace
