// Tests of the melody player against a recording stand-in for the sound driver: the
// set-up's and the senders' driver calls, the instrument cache, the dispatch loop, the
// pump's states, FLOAT_TO_INT, and one song rendered offline by our own driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/opl2/opl2.h"
#include "platform/sound/sound.h"
#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"
#include "tests/test_support.h"
#include "tools/bankwrite.h"
#include "tools/songwrite.h"

namespace {

using test_support::operator<<;
namespace fs = std::filesystem;
using CALLS = std::vector<std::string>;

// ---- Song and bank files, byte by byte ----

constexpr uint32_t F_0_3 = 0x3E99999Au;
constexpr uint32_t F_0_5 = 0x3F000000u;
constexpr uint32_t F_1_0 = 0x3F800000u;
constexpr uint32_t F_1_5 = 0x3FC00000u;
constexpr uint32_t F_2_0 = 0x40000000u;
constexpr uint32_t F_99_9 = 0x42C7CCCDu;
constexpr uint32_t F_120 = 0x42F00000u;
constexpr uint32_t F_255_9 = 0x437FE666u;

struct TRACKS {
    std::vector<std::pair<int16_t, int16_t>> NOTES; // note, duration
    std::vector<std::pair<int16_t, std::string>> INSTR;
    std::vector<std::pair<int16_t, uint32_t>> VOLUME;
    std::vector<std::pair<int16_t, uint32_t>> PITCH;
};

struct SONG {
    int16_t TPB = 24;
    int8_t MODE = 1;
    uint32_t BASIC = F_120;
    std::vector<std::pair<int16_t, uint32_t>> TEMPO;
    TRACKS V[11];
};

// The file's bytes, from our song writer.
std::string SONG_BYTES(const SONG& SG) {
    tools::SONG S;
    S.TICKS_IN_BEAT = SG.TPB;
    S.MUSIC_MODE = SG.MODE;
    S.BASIC_TEMPO = SG.BASIC;
    for (auto& [T, F] : SG.TEMPO) S.TEMPOS.push_back(tools::TEMPO(T, F));
    for (size_t V = 0; V < 11; ++V) {
        tools::SONG_VOICE& SV = S.VOICES[V];
        for (auto& [N, D] : SG.V[V].NOTES) SV.NOTES.push_back(tools::NOTE(N, D));
        for (auto& [T, NAME] : SG.V[V].INSTR) SV.INSTRS.push_back(tools::INSTR(T, NAME));
        for (auto& [T, F] : SG.V[V].VOLUME) SV.VOLS.push_back(tools::VOL(T, F));
        for (auto& [T, F] : SG.V[V].PITCH) SV.PITCHES.push_back(tools::PITCH(T, F));
    }
    const std::vector<uint8_t> BYTES = tools::WRITE_SONG(S);
    return {BYTES.begin(), BYTES.end()};
}

struct INSTRUMENT {
    std::string NAME;
    int8_t RECORD[30]; // as stored: MODE, PERCVOICE, 26 parameters, WAVE0, WAVE1
};

// A bank of the given instruments, from our bank writer.
std::string BANK_BYTES(const std::vector<INSTRUMENT>& INS) {
    tools::BANK_DRAFT B;
    for (const INSTRUMENT& I : INS) {
        bank::TIMBRE T{};
        T.MODE = I.RECORD[0];
        T.PERCVOICE = I.RECORD[1];
        auto* WORDS = reinterpret_cast<int16_t*>(&T.OP0);
        for (int W = 0; W < 28; ++W) WORDS[W] = I.RECORD[2 + W];
        tools::BANK_ADD(B, I.NAME, T);
    }
    const std::vector<uint8_t> BYTES = tools::BANK_BYTES(B);
    return {BYTES.begin(), BYTES.end()};
}

// An instrument whose record bytes are BASE, BASE+1, ... so that each word is telling.
INSTRUMENT NUMBERED(const std::string& NAME, int8_t BASE) {
    INSTRUMENT I{NAME, {}};
    for (int i = 0; i < 30; ++i) I.RECORD[i] = static_cast<int8_t>(BASE + i);
    return I;
}

using test_support::WRITE_FILE;

// ---- The recording stand-in for the sound driver ----

struct CALL {
    int16_t FN;
    std::vector<int16_t> WORDS;
    const int16_t* BLOCK;
};

// What the stand-in answers: queued calls (8, 9, 14, 16, 17) are taken while ROOM lasts,
// then refused; function 4 answers from BUSY, then BUSY_AFTER.
struct SCRIPT {
    int32_t ROOM = 1 << 30;
    std::deque<int16_t> BUSY;
    int16_t BUSY_AFTER = 1;
    std::vector<CALL> LOG;
};
SCRIPT* DRIVER = nullptr;

int16_t STANDIN(int16_t FN, const platform::SOUND_ARGS* A) {
    DRIVER->LOG.push_back({FN, std::vector<int16_t>(A->WORDS, A->WORDS + A->COUNT), A->BLOCK});
    switch (FN) {
    case platform::SND_SET_VOLUME:
    case platform::SND_SET_TEMPO:
    case platform::SND_PLAY_NOTE:
    case platform::SND_SET_TIMBRE:
    case platform::SND_SET_PITCH:
        if (DRIVER->ROOM <= 0) return platform::SND_QUEUE_FULL;
        --DRIVER->ROOM;
        return platform::SND_TAKEN;
    case platform::SND_IS_BUSY: {
        if (DRIVER->BUSY.empty()) return DRIVER->BUSY_AFTER;
        const int16_t A4 = DRIVER->BUSY.front();
        DRIVER->BUSY.pop_front();
        return A4;
    }
    default:
        return 0;
    }
}

std::string TEXT(const CALL& C) {
    std::string S = std::to_string(C.FN);
    if (C.BLOCK != nullptr) S += " @";
    for (int16_t W : C.WORDS) {
        S += ' ';
        S += std::to_string(W);
    }
    return S;
}

const CALLS INIT_CARD_CALLS = {"5", "0", "23 1", "10 0", "6 1"};

CALLS JOIN(std::initializer_list<CALLS> PARTS) {
    CALLS ALL;
    for (const CALLS& P : PARTS) ALL.insert(ALL.end(), P.begin(), P.end());
    return ALL;
}

// The set-up's calls for a melodic song at 24 ticks per beat and basic tempo 120.
const CALLS SETUP_CALLS = JOIN({INIT_CARD_CALLS, {"18 24", "2 0 24", "9 120 0 24", "6 0"}});

class PlayerTest : public testing::Test {
  protected:
    void SetUp() override {
        player::PLAYER_RESET();
        platform::SOUND_RESET();
        DRIVER = &SCRIPT_;
        platform::SOUND_INSTALL(STANDIN, 0x0100);
        HOME_ = fs::current_path();
        DIR_ = test_support::FRESH_DIR("player_test");
        fs::current_path(DIR_);
    }
    void TearDown() override {
        player::PLAYER_RESET();
        platform::SOUND_RESET();
        DRIVER = nullptr;
        fs::current_path(HOME_);
        fs::remove_all(DIR_);
    }

    // Writes the song and a bank of PIANO and FLUTE, and sets them up.
    int16_t SET_UP(const SONG& SG) {
        WRITE_FILE("SONG.ROL", SONG_BYTES(SG));
        WRITE_FILE("BANK.BNK", BANK_BYTES({NUMBERED("PIANO", 1), NUMBERED("FLUTE", 40)}));
        return player::SETUP_MELO("SONG.ROL", "BANK.BNK", 1);
    }
    // The calls made since the last TAKE, as text.
    CALLS TAKE() {
        CALLS OUT;
        for (const CALL& C : SCRIPT_.LOG) OUT.push_back(TEXT(C));
        SCRIPT_.LOG.clear();
        return OUT;
    }

    SCRIPT SCRIPT_;
    fs::path HOME_;
    fs::path DIR_;
};

SONG ONE_NOTE() {
    SONG SG;
    SG.V[0].NOTES = {{60, 24}};
    return SG;
}

// ---- Set-up ----

TEST_F(PlayerTest, InitCardPutsTheDriverIntoItsStartingState) {
    player::INIT_CARD();
    EXPECT_EQ(TAKE(), INIT_CARD_CALLS);
}

struct FIRST_SETUP_ROW {
    const char* NAME;
    int16_t TPB;
    int8_t MODE;
    uint32_t BASIC;
    CALLS TAIL;
};

const FIRST_SETUP_ROW FIRST_SETUP_ROWS[] = {
    {.NAME = "melodic, 120.0",
     .TPB = 24,
     .MODE = 1,
     .BASIC = F_120,
     .TAIL = {"18 24", "2 0 24", "9 120 0 24", "6 0"}},
    {.NAME = "percussive, 255.9",
     .TPB = 48,
     .MODE = 0,
     .BASIC = F_255_9,
     .TAIL = {"18 48", "2 0 48", "9 255 0 48", "6 1"}},
    {.NAME = "another melodic mode, 99.9",
     .TPB = 96,
     .MODE = -3,
     .BASIC = F_99_9,
     .TAIL = {"18 96", "2 0 96", "9 99 0 96", "6 0"}},
};

class PlayerFirstSetUp : public PlayerTest,
                         public ::testing::WithParamInterface<FIRST_SETUP_ROW> {};

TEST_P(PlayerFirstSetUp, HandsTheDriverTheSongsTimingAndMode) {
    const FIRST_SETUP_ROW& R = GetParam();
    SONG SG = ONE_NOTE();
    SG.TPB = R.TPB;
    SG.MODE = R.MODE;
    SG.BASIC = R.BASIC;
    ASSERT_EQ(SET_UP(SG), 0);
    EXPECT_EQ(TAKE(), JOIN({INIT_CARD_CALLS, R.TAIL}));
    EXPECT_EQ(player::TICKPERBEAT, R.TPB);
    EXPECT_EQ(player::NOTPERCUSMODE, R.MODE);
    EXPECT_EQ(player::CURRENT_VOICE, -1);
    EXPECT_EQ(player::ACTIVE, 0);
    EXPECT_EQ(player::INSTR_LIST, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerFirstSetUp, ::testing::ValuesIn(FIRST_SETUP_ROWS),
                         test_support::ROW_NAME<FIRST_SETUP_ROW>);

TEST_F(PlayerTest, RepeatSetUpReadsNoFileAndStartsTheSongAgain) {
    EXPECT_EQ(player::SETUP_MELO("", "", 0), -3) << "without a first set-up there is no song";
    SONG SG;
    SG.V[0].INSTR = {{0, "PIANO"}};
    SG.V[0].NOTES = {{60, 24}, {62, 24}};
    SG.V[3].NOTES = {{48, 48}};
    ASSERT_EQ(SET_UP(SG), 0);
    TAKE();
    ASSERT_EQ(player::SEND_MELO(), 0);
    const CALLS FIRST_PASS = TAKE();
    ASSERT_NE(player::INSTR_LIST, nullptr);

    fs::remove("SONG.ROL");
    fs::remove("BANK.BNK");
    EXPECT_EQ(player::SETUP_MELO("", "", 0), 0);
    EXPECT_EQ(TAKE(), SETUP_CALLS);
    EXPECT_EQ(player::INSTR_LIST, nullptr);
    EXPECT_EQ(player::CURRENT_VOICE, -1);
    EXPECT_EQ(player::ACTIVE, 0);

    // The second pass selects its voices and converts its instrument anew.
    ASSERT_EQ(player::SEND_MELO(), 0);
    EXPECT_EQ(TAKE(), FIRST_PASS);
    ASSERT_NE(player::INSTR_LIST, nullptr);
    EXPECT_EQ(player::INSTR_LIST->NEXT, nullptr);
}

struct SETUP_ROW {
    const char* NAME;
    std::vector<std::pair<std::string, std::string>> FILES;
    std::string SONG_NAME, BANK_NAME;
    int16_t RESULT;
};

// The set-up's results, a row each; made when the tests are listed, from our writers' bytes.
std::vector<SETUP_ROW> SETUP_ROWS() {
    const std::string SONG_FILE = SONG_BYTES(ONE_NOTE());
    const std::string BANK_FILE = BANK_BYTES({NUMBERED("PIANO", 1)});
    auto PADDED = [](std::string S, size_t N) {
        S.resize(N, '\0');
        return S;
    };
    std::string NOT_A_BANK = BANK_FILE;
    NOT_A_BANK[2] = 'a';
    const std::string NAME_39 = std::string(35, 's') + ".rol";
    const std::string BANK_123 = std::string(123, 'b'); // 127 bytes with ".bnk"
    const std::string BANK_124 = std::string(124, 'b');
    return {
        {.NAME = "both files good",
         .FILES = {{"S.ROL", SONG_FILE}, {"B.BNK", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = 0},
        {.NAME = "no bank file",
         .FILES = {{"S.ROL", SONG_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = -6},
        {.NAME = "bank without the signature",
         .FILES = {{"S.ROL", SONG_FILE}, {"B.BNK", NOT_A_BANK}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = -6},
        {.NAME = "bank longer than its image",
         .FILES = {{"S.ROL", SONG_FILE},
                   {"B.BNK", PADDED(BANK_FILE, player::BANK_IMAGE_BYTES + 1)}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = -6},
        {.NAME = "bank filling its image exactly",
         .FILES = {{"S.ROL", SONG_FILE}, {"B.BNK", PADDED(BANK_FILE, player::BANK_IMAGE_BYTES)}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = 0},
        {.NAME = "bank name that fits with .bnk",
         .FILES = {{"S.ROL", SONG_FILE}, {BANK_123 + ".bnk", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = BANK_123,
         .RESULT = 0},
        {.NAME = "bank name too long for .bnk",
         .FILES = {{"S.ROL", SONG_FILE}, {BANK_124 + ".bnk", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = BANK_124,
         .RESULT = -6},
        {.NAME = "a name without '.' reads and opens its .bnk file",
         .FILES = {{"S.ROL", SONG_FILE}, {"DEMO.bnk", BANK_FILE}, {"DEMO", "not a bank"}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "DEMO",
         .RESULT = 0},
        {.NAME = "a '.' in the folder part gets nothing appended",
         .FILES = {{"S.ROL", SONG_FILE}, {"my.dir/BANK", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "my.dir/BANK",
         .RESULT = 0},
        {.NAME = "no song file",
         .FILES = {{"B.BNK", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = -2},
        {.NAME = "song name of 39 characters",
         .FILES = {{NAME_39, SONG_FILE}, {"B.BNK", BANK_FILE}},
         .SONG_NAME = NAME_39,
         .BANK_NAME = "B.BNK",
         .RESULT = 0},
        {.NAME = "song name of 40 characters",
         .FILES = {{"x" + NAME_39, SONG_FILE}, {"B.BNK", BANK_FILE}},
         .SONG_NAME = "x" + NAME_39,
         .BANK_NAME = "B.BNK",
         .RESULT = -2},
        {.NAME = "song longer than its image",
         .FILES = {{"S.ROL", PADDED(SONG_FILE, player::SONG_IMAGE_BYTES + 1)},
                   {"B.BNK", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = -3},
        {.NAME = "song cut short",
         .FILES = {{"S.ROL", SONG_FILE.substr(0, 250)}, {"B.BNK", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = -3},
        {.NAME = "song filling its image exactly",
         .FILES = {{"S.ROL", PADDED(SONG_FILE, player::SONG_IMAGE_BYTES)}, {"B.BNK", BANK_FILE}},
         .SONG_NAME = "S.ROL",
         .BANK_NAME = "B.BNK",
         .RESULT = 0},
    };
}

class PlayerSetUp : public PlayerTest, public ::testing::WithParamInterface<SETUP_ROW> {};

TEST_P(PlayerSetUp, Results) {
    const SETUP_ROW& R = GetParam();
    for (auto& [NAME, BYTES] : R.FILES) WRITE_FILE(NAME, BYTES);
    EXPECT_EQ(player::SETUP_MELO(R.SONG_NAME.c_str(), R.BANK_NAME.c_str(), 1), R.RESULT);
    EXPECT_NE(player::IBUF, nullptr);
    if (R.RESULT == -6) {
        EXPECT_EQ(player::FBUF, nullptr);
    }
    if (R.RESULT == -2) {
        EXPECT_EQ(player::BNK_REC.BANK_ID, -1) << "the bank is closed";
    }
    if (R.RESULT == 0) {
        EXPECT_NE(player::LOAD_TIMBRE("PIANO"), nullptr) << "the bank image was read";
        EXPECT_EQ(std::string(player::ROL.F_NAME), R.SONG_NAME);
    }
    player::FREEBUFS();
    EXPECT_EQ(player::FBUF, nullptr);
    EXPECT_EQ(player::IBUF, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerSetUp, ::testing::ValuesIn(SETUP_ROWS()),
                         test_support::ROW_NAME<SETUP_ROW>);

TEST_F(PlayerTest, SecondFirstSetUpReusesTheImages) {
    ASSERT_EQ(SET_UP(ONE_NOTE()), 0);
    uint8_t* const SONG_IMAGE = player::FBUF;
    uint8_t* const BANK_IMAGE = player::IBUF;
    ASSERT_EQ(SET_UP(ONE_NOTE()), 0);
    EXPECT_EQ(player::FBUF, SONG_IMAGE);
    EXPECT_EQ(player::IBUF, BANK_IMAGE);
}

// ---- The instrument cache ----

TEST_F(PlayerTest, InstrumentCache) {
    ASSERT_EQ(SET_UP(ONE_NOTE()), 0);
    auto NODES = [] {
        std::vector<std::string> NAMES;
        for (auto* N = player::INSTR_LIST; N != nullptr; N = N->NEXT)
            NAMES.push_back(N->INSTR_NAME);
        return NAMES;
    };
    bank::TIMBRE* FLUTE = player::LOAD_TIMBRE("FLUTE");
    ASSERT_NE(FLUTE, nullptr);
    EXPECT_EQ(FLUTE->MODE, 40);
    EXPECT_EQ(FLUTE->OP0.KSL, 42);
    EXPECT_EQ(player::LOAD_TIMBRE("FLUTE"), FLUTE) << "one node, one address";
    bank::TIMBRE* PIANO = player::LOAD_TIMBRE("PIANO");
    bank::TIMBRE* piano = player::LOAD_TIMBRE("piano");
    ASSERT_NE(piano, nullptr);
    EXPECT_NE(piano, PIANO) << "the cache compares letter case";
    EXPECT_EQ(std::memcmp(&piano->OP0, &PIANO->OP0, 56), 0);
    EXPECT_EQ(player::LOAD_TIMBRE("ORGAN"), nullptr);
    EXPECT_EQ(player::LOAD_TIMBRE("PIANOPIAN"), nullptr);
    EXPECT_EQ(player::LOAD_TIMBRE("FLUTEFLUTE"), nullptr) << "longer than 9 characters";
    EXPECT_EQ(NODES(), (std::vector<std::string>{"FLUTE", "PIANO", "piano"}));
    player::INIT_VARS();
    EXPECT_EQ(player::INSTR_LIST, nullptr);
    EXPECT_EQ(player::CURRENT_VOICE, -1);
}

// ---- The senders ----

// The senders of one event each, for the senders' table.
std::function<int16_t()> NOTE(int16_t N, int16_t D) {
    return [=] {
        const rol::NOTEEVENT E{N, D};
        return player::SEND_NOTE(0, &E);
    };
}
std::function<int16_t()> VOLUME(int16_t T, uint32_t F) {
    return [=] {
        const rol::VOLUMEEVENT E{T, F};
        return player::SEND_VOLUME(0, &E);
    };
}
std::function<int16_t()> PITCH(int16_t T, uint32_t F) {
    return [=] {
        const rol::PITCHEVENT E{T, F};
        return player::SEND_PITCH(0, &E);
    };
}
std::function<int16_t()> TEMPO(int16_t T, uint32_t F) {
    return [=] {
        const rol::TEMPOEVENT E{T, F};
        return player::SEND_TEMPO(&E);
    };
}

struct SENDER_ROW {
    const char* NAME;
    std::function<int16_t()> SEND;
    std::string CALL;
};

const SENDER_ROW SENDER_ROWS[] = {
    {.NAME = "note 60 of 24 ticks", .SEND = NOTE(60, 24), .CALL = "14 0 24 24 24 24"},
    {.NAME = "note 72 of 12 ticks", .SEND = NOTE(72, 12), .CALL = "14 12 12 24 12 24"},
    {.NAME = "note 41", .SEND = NOTE(41, 6), .CALL = "14 -19 6 24 6 24"},
    {.NAME = "rest of 48 ticks", .SEND = NOTE(0, 48), .CALL = "14 2 0 24 48 24"},
    {.NAME = "volume 0.3", .SEND = VOLUME(10, F_0_3), .CALL = "8 38 128 10 24"},
    {.NAME = "volume 1.0", .SEND = VOLUME(0, F_1_0), .CALL = "8 128 128 0 24"},
    {.NAME = "volume 0.5", .SEND = VOLUME(96, F_0_5), .CALL = "8 64 128 96 24"},
    {.NAME = "pitch 1.0", .SEND = PITCH(5, F_1_0), .CALL = "17 0 0 100 5 24"},
    {.NAME = "pitch 2.0", .SEND = PITCH(5, F_2_0), .CALL = "17 0 100 100 5 24"},
    {.NAME = "pitch 0.5", .SEND = PITCH(5, F_0_5), .CALL = "17 0 -50 100 5 24"},
    {.NAME = "pitch 0.0", .SEND = PITCH(5, 0), .CALL = "17 0 -100 100 5 24"},
    {.NAME = "pitch 2.56 and beyond wraps as it always did",
     .SEND = PITCH(5, 0x4024CCCDu),
     .CALL = "17 0 -355 100 5 24"},
    {.NAME = "tempo 1.0", .SEND = TEMPO(48, F_1_0), .CALL = "9 120 48 24"},
    {.NAME = "tempo 1.5", .SEND = TEMPO(48, F_1_5), .CALL = "9 180 48 24"},
    {.NAME = "tempo 0.5", .SEND = TEMPO(48, F_0_5), .CALL = "9 60 48 24"},
    {.NAME = "tempo at 0 while the driver plays", .SEND = TEMPO(0, F_1_0), .CALL = "9 120 0 24"},
};

class PlayerSenders : public PlayerTest, public ::testing::WithParamInterface<SENDER_ROW> {};

TEST_P(PlayerSenders, Arguments) {
    const SENDER_ROW& R = GetParam();
    player::TICKPERBEAT = 24;
    player::BASICTEMPO = 120;
    player::ACTIVE = 1;
    SCRIPT_.ROOM = 1;
    EXPECT_EQ(R.SEND(), 0);
    EXPECT_EQ(TAKE(), CALLS{R.CALL});
    SCRIPT_.ROOM = 0;
    EXPECT_EQ(R.SEND(), -1) << "the queue is full";
    EXPECT_EQ(TAKE(), CALLS{R.CALL});
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerSenders, ::testing::ValuesIn(SENDER_ROWS),
                         test_support::ROW_NAME<SENDER_ROW>);

TEST_F(PlayerTest, InstrumentChangeHandsTheCachedOperatorBlock) {
    ASSERT_EQ(SET_UP(ONE_NOTE()), 0);
    TAKE();
    rol::INSTRUMEVENT E{36, "PIANO", 0, 0};
    EXPECT_EQ(player::SEND_INSTRUMENT(3, &E), 0);
    ASSERT_EQ(SCRIPT_.LOG.size(), 1u);
    const CALL C = SCRIPT_.LOG[0];
    EXPECT_EQ(TEXT(C), "16 @ 36 24");
    const bank::TIMBRE* T = player::LOAD_TIMBRE("PIANO");
    EXPECT_EQ(C.BLOCK, reinterpret_cast<const int16_t*>(&T->OP0)) << "the cached block itself";
    // Record bytes 1..30: MODE 1, PERCVOICE 2, the operators 3..28, the waves 29 and 30.
    for (int i = 0; i < 28; ++i) EXPECT_EQ(C.BLOCK[i], i + 3) << "word " << i;
    TAKE();
    SCRIPT_.ROOM = 0;
    EXPECT_EQ(player::SEND_INSTRUMENT(3, &E), -1);
    EXPECT_EQ(TAKE(), CALLS{"16 @ 36 24"});

    // An instrument the bank lacks is skipped and reported as taken; so is a name that
    // fills its 9 bytes without an end (it is read as those 9 letters and not found).
    rol::INSTRUMEVENT MISSING{0, "ORGAN", 0, 0};
    EXPECT_EQ(player::SEND_INSTRUMENT(3, &MISSING), 0);
    rol::INSTRUMEVENT UNENDED{0, {}, 'X', 0};
    std::memcpy(UNENDED.INSTRUMNAME, "PIANOPIAN", 9);
    EXPECT_EQ(player::SEND_INSTRUMENT(3, &UNENDED), 0);
    EXPECT_EQ(TAKE(), CALLS{});
}

// ---- The dispatch loop ----

TEST_F(PlayerTest, VoiceIsSelectedOnlyWhenItChanges) {
    SONG SG;
    SG.V[2].NOTES = {{60, 24}, {62, 24}, {64, 24}};
    SG.V[5].NOTES = {{67, 24}};
    ASSERT_EQ(SET_UP(SG), 0);
    TAKE();
    EXPECT_EQ(player::SEND_MELO(), 0);
    // The end of the song comes as voice 0, which is selected like any other.
    EXPECT_EQ(TAKE(), (CALLS{"12 2", "14 0 24 24 24 24", "12 5", "14 7 24 24 24 24", "12 2",
                             "14 2 24 24 24 24", "14 4 24 24 24 24", "12 0", "3 1"}));
    EXPECT_EQ(player::ACTIVE, 1);
}

struct MODE_ROW {
    const char* NAME;
    int8_t MODE;
    CALLS EXPECTED;
};

const MODE_ROW MODE_ROWS[] = {
    {.NAME = "melodic", .MODE = 1, .EXPECTED = {"12 8", "14 0 24 24 24 24", "12 0", "3 1"}},
    {.NAME = "percussive",
     .MODE = 0,
     .EXPECTED = {"12 9", "8 128 128 0 24", "12 8", "14 0 24 24 24 24", "12 9", "14 1 24 24 24 24",
                  "12 10", "14 2 24 24 24 24", "12 0", "3 1"}},
};

class PlayerMode : public PlayerTest, public ::testing::WithParamInterface<MODE_ROW> {};

TEST_P(PlayerMode, MelodicDropsVoicesNineAndTen) {
    const MODE_ROW& R = GetParam();
    SONG SG;
    SG.MODE = R.MODE;
    SG.V[8].NOTES = {{60, 24}};
    SG.V[9].NOTES = {{61, 24}};
    SG.V[10].NOTES = {{62, 24}};
    SG.V[9].VOLUME = {{0, F_1_0}};
    ASSERT_EQ(SET_UP(SG), 0);
    TAKE();
    EXPECT_EQ(player::SEND_MELO(), 0);
    EXPECT_EQ(TAKE(), R.EXPECTED);
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerMode, ::testing::ValuesIn(MODE_ROWS),
                         test_support::ROW_NAME<MODE_ROW>);

TEST_F(PlayerTest, RefusedEventIsSentFirstNextTime) {
    SONG SG;
    SG.V[0].NOTES = {{60, 24}, {62, 24}, {64, 24}, {65, 24}};
    SG.V[1].VOLUME = {{24, F_0_5}};
    ASSERT_EQ(SET_UP(SG), 0);
    TAKE();
    SCRIPT_.ROOM = 2;
    EXPECT_EQ(player::SEND_MELO(), 1);
    EXPECT_EQ(TAKE(), (CALLS{"12 0", "14 0 24 24 24 24", "12 1", "8 64 128 24 24", "12 0",
                             "14 2 24 24 24 24", "3 1"}));
    SCRIPT_.ROOM = 100;
    EXPECT_EQ(player::SEND_MELO(), 0);
    EXPECT_EQ(TAKE(), (CALLS{"14 2 24 24 24 24", "14 4 24 24 24 24", "14 5 24 24 24 24"}))
        << "the voice stays selected, and the driver already plays";
}

struct OPENING_TEMPO_ROW {
    const char* NAME;
    int16_t TIME;
    CALLS EXPECTED;
};

const OPENING_TEMPO_ROW OPENING_TEMPO_ROWS[] = {
    {.NAME = "tempo at 0 before the driver plays",
     .TIME = 0,
     .EXPECTED = {"12 0", "8 128 128 0 24", "9 180 0 24", "3 1", "4", "4", "4", "3 0", "2 0 24",
                  "14 0 24 24 24 24", "14 0 24 24 24 24", "3 1"}},
    {.NAME = "tempo later",
     .TIME = 24,
     .EXPECTED = {"12 0", "8 128 128 0 24", "14 0 24 24 24 24", "9 180 24 24", "14 0 24 24 24 24",
                  "3 1"}},
};

class PlayerOpeningTempo : public PlayerTest,
                           public ::testing::WithParamInterface<OPENING_TEMPO_ROW> {};

TEST_P(PlayerOpeningTempo, WaitsForTheDriverAndRestartsTheClock) {
    const OPENING_TEMPO_ROW& R = GetParam();
    SONG SG;
    SG.V[0].NOTES = {{60, 24}, {60, 24}};
    SG.V[0].VOLUME = {{0, F_1_0}};
    SG.TEMPO = {{R.TIME, F_1_5}};
    ASSERT_EQ(SET_UP(SG), 0);
    TAKE();
    SCRIPT_.BUSY = {1, 1, 0};
    EXPECT_EQ(player::SEND_MELO(), 0);
    EXPECT_EQ(TAKE(), R.EXPECTED);
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerOpeningTempo, ::testing::ValuesIn(OPENING_TEMPO_ROWS),
                         test_support::ROW_NAME<OPENING_TEMPO_ROW>);

// ---- The pump ----

// What the pump sends of ONE_NOTE, and the state it leaves.
const CALLS SEND = {"12 0", "14 0 24 24 24 24", "3 1"};
struct STATE {
    int16_t MUSPLAY, NMON, PLYRESULT;
    bool operator==(const STATE&) const = default;
};

struct PUMP_ROW {
    const char* NAME;
    int16_t MUSPLAY;
    int16_t REPFLAG;
    int32_t ROOM;
    std::deque<int16_t> BUSY;
    CALLS FIRST;  // the first DOMUS call's driver calls
    STATE AFTER;  // the state it leaves
    CALLS SECOND; // the next call's
};

const PUMP_ROW PUMP_ROWS[] = {
    {.NAME = "music off",
     .MUSPLAY = 0,
     .REPFLAG = 1,
     .ROOM = 100,
     .BUSY = {},
     .FIRST = {},
     .AFTER = {0, 0, 1},
     .SECOND = {}},
    {.NAME = "music 2 is not on",
     .MUSPLAY = 2,
     .REPFLAG = 1,
     .ROOM = 100,
     .BUSY = {},
     .FIRST = {},
     .AFTER = {2, 0, 1},
     .SECOND = {}},
    {.NAME = "music -1 is not on",
     .MUSPLAY = -1,
     .REPFLAG = 0,
     .ROOM = 100,
     .BUSY = {},
     .FIRST = {},
     .AFTER = {-1, 0, 1},
     .SECOND = {}},
    {.NAME = "queue full: still sending",
     .MUSPLAY = 1,
     .REPFLAG = 1,
     .ROOM = 0,
     .BUSY = {},
     .FIRST = {"12 0", "14 0 24 24 24 24", "3 1"},
     .AFTER = {1, 0, 1},
     .SECOND = {"14 0 24 24 24 24", "4"}},
    {.NAME = "fits in one call, driver still playing",
     .MUSPLAY = 1,
     .REPFLAG = 1,
     .ROOM = 100,
     .BUSY = {1},
     .FIRST = JOIN({SEND, {"4"}}),
     .AFTER = {1, 1, 1},
     .SECOND = {"4"}},
    {.NAME = "played out, repeat",
     .MUSPLAY = 1,
     .REPFLAG = 1,
     .ROOM = 100,
     .BUSY = {0},
     .FIRST = JOIN({SEND, {"4"}, SETUP_CALLS}),
     .AFTER = {1, 0, 1},
     .SECOND = JOIN({SEND, {"4"}})},
    {.NAME = "played out, no repeat",
     .MUSPLAY = 1,
     .REPFLAG = 0,
     .ROOM = 100,
     .BUSY = {0},
     .FIRST = JOIN({SEND, {"4"}}),
     .AFTER = {0, 1, 0},
     .SECOND = {}},
    {.NAME = "driver answers neither 0 nor 1",
     .MUSPLAY = 1,
     .REPFLAG = 1,
     .ROOM = 100,
     .BUSY = {2},
     .FIRST = JOIN({SEND, {"4"}}),
     .AFTER = {1, 1, 2},
     .SECOND = {}},
};

class PlayerPump : public PlayerTest, public ::testing::WithParamInterface<PUMP_ROW> {};

TEST_P(PlayerPump, States) {
    const PUMP_ROW& R = GetParam();
    ASSERT_EQ(SET_UP(ONE_NOTE()), 0);
    TAKE();
    player::SETVARS();
    player::MUSPLAY = R.MUSPLAY;
    SCRIPT_.ROOM = R.ROOM;
    SCRIPT_.BUSY = R.BUSY;
    player::DOMUS(R.REPFLAG);
    EXPECT_EQ(TAKE(), R.FIRST);
    EXPECT_TRUE((STATE{player::MUSPLAY, player::NMON, player::PLYRESULT} == R.AFTER));
    SCRIPT_.ROOM = 100;
    player::DOMUS(R.REPFLAG);
    EXPECT_EQ(TAKE(), R.SECOND);
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerPump, ::testing::ValuesIn(PUMP_ROWS),
                         test_support::ROW_NAME<PUMP_ROW>);

TEST_F(PlayerTest, SetVarsAfterAFinishedSongDoesNotRewindIt) {
    ASSERT_EQ(SET_UP(ONE_NOTE()), 0);
    player::SETVARS();
    EXPECT_EQ(player::MUSPLAY, 0);
    player::MUSPLAY = 1;
    SCRIPT_.BUSY = {0};
    player::DOMUS(0);
    ASSERT_EQ(player::MUSPLAY, 0);
    TAKE();

    player::SETVARS();
    EXPECT_EQ(player::MUSPLAY, 0);
    EXPECT_EQ(player::NMON, 0);
    EXPECT_EQ(player::PLYRESULT, 1);
    player::MUSPLAY = 1;
    player::DOMUS(0);
    EXPECT_EQ(TAKE(), CALLS{"4"}) << "nothing is left to send; the driver is asked at once";
}

// ---- FLOAT_TO_INT ----

struct FLOAT_ROW {
    const char* NAME;
    uint32_t F;
    int32_t N;
};

const FLOAT_ROW FLOAT_ROWS[] = {
    {.NAME = "0.0", .F = 0x00000000u, .N = 0},
    {.NAME = "minus 0.0", .F = 0x80000000u, .N = 0},
    {.NAME = "smallest denormal", .F = 0x00000001u, .N = 0},
    {.NAME = "largest denormal", .F = 0x007FFFFFu, .N = 0},
    {.NAME = "0.005", .F = 0x3BA3D70Au, .N = 0},
    {.NAME = "just below 1/128", .F = 0x3BFFFFFFu, .N = 0},
    {.NAME = "1/128", .F = 0x3C000000u, .N = 1},
    {.NAME = "0.01", .F = 0x3C23D70Au, .N = 1},
    {.NAME = "0.3", .F = F_0_3, .N = 38},
    {.NAME = "0.5", .F = F_0_5, .N = 64},
    {.NAME = "1.0", .F = F_1_0, .N = 128},
    {.NAME = "1.5", .F = F_1_5, .N = 192},
    {.NAME = "minus 1.0", .F = 0xBF800000u, .N = 128},
    {.NAME = "120.0", .F = F_120, .N = 15360},
    {.NAME = "255.99", .F = 0x437FFD71u, .N = 32766},
    {.NAME = "256.0 wraps to the sign", .F = 0x43800000u, .N = -32768},
    {.NAME = "65536.0 keeps only its low 16 bits", .F = 0x47800000u, .N = 0},
    {.NAME = "just below 2^17", .F = 0x47FFFFFFu, .N = -1},
    {.NAME = "2^17", .F = 0x48000000u, .N = 0},
    {.NAME = "1e30", .F = 0x7149F2CAu, .N = 0},
    {.NAME = "largest finite", .F = 0x7F7FFFFFu, .N = 0},
    {.NAME = "infinity", .F = 0x7F800000u, .N = 0},
    {.NAME = "minus infinity", .F = 0xFF800000u, .N = 0},
    {.NAME = "NaN", .F = 0x7FC00000u, .N = 0},
    {.NAME = "NaN with payload", .F = 0x7F800001u, .N = 0},
};

class FloatToIntBits : public ::testing::TestWithParam<FLOAT_ROW> {};

TEST_P(FloatToIntBits, Patterns) {
    const FLOAT_ROW& R = GetParam();
    EXPECT_EQ(player::FLOAT_TO_INT(R.F), R.N);
}

INSTANTIATE_TEST_SUITE_P(FloatToInt, FloatToIntBits, ::testing::ValuesIn(FLOAT_ROWS),
                         test_support::ROW_NAME<FLOAT_ROW>);

} // namespace

// ---- End to end: a song rendered offline by our own driver ----

constexpr double RATE_HZ =
    static_cast<double>(platform::OPL2_CLOCK_HZ) / platform::OPL2_CLOCKS_PER_SAMPLE;

// The signal's power at HZ over [FROM, TO) seconds (Goertzel).
double POWER(const int16_t* S, int64_t N, double HZ, double FROM, double TO) {
    const auto A = static_cast<int64_t>(FROM * RATE_HZ);
    const auto B = std::min<int64_t>(N, static_cast<int64_t>(TO * RATE_HZ));
    const double K = 2 * std::cos(2 * M_PI * HZ / RATE_HZ);
    double P1 = 0, P2 = 0;
    for (int64_t i = A; i < B; ++i) {
        const double P0 = S[i] + K * P1 - P2;
        P2 = P1;
        P1 = P0;
    }
    return (P1 * P1 + P2 * P2 - K * P1 * P2) / static_cast<double>(B - A);
}

// The frequency from the zero crossings over [FROM, TO) seconds.
double CROSSING_HZ(const int16_t* S, int64_t N, double FROM, double TO) {
    const auto A = static_cast<int64_t>(FROM * RATE_HZ);
    const auto B = std::min<int64_t>(N, static_cast<int64_t>(TO * RATE_HZ));
    int64_t FIRST = -1, LAST = -1, COUNT = 0;
    for (int64_t i = A + 1; i < B; ++i)
        if (S[i - 1] < 0 && S[i] >= 0) {
            if (FIRST < 0) FIRST = i;
            LAST = i;
            ++COUNT;
        }
    if (COUNT < 2) return 0;
    return static_cast<double>(COUNT - 1) * RATE_HZ / static_cast<double>(LAST - FIRST);
}

// The song's four notes: each window's pitch, measured in the rendered samples.
constexpr double PITCHES[] = {261.63, 329.63, 440.0, 392.0};
struct NOTE_WINDOW_ROW {
    const char* NAME;
    double FROM, TO, HZ;
};
const NOTE_WINDOW_ROW NOTE_WINDOW_ROWS[] = {
    {.NAME = "C4 from 0.0 s", .FROM = 0.0, .TO = 0.5, .HZ = PITCHES[0]},
    {.NAME = "E4 from 0.5 s", .FROM = 0.5, .TO = 1.0, .HZ = PITCHES[1]},
    {.NAME = "A4 on voice 1 from 1.0 s, in voice 0's rest",
     .FROM = 1.0,
     .TO = 1.5,
     .HZ = PITCHES[2]},
    {.NAME = "G4 from 1.5 s", .FROM = 1.5, .TO = 2.0, .HZ = PITCHES[3]},
};

class PlayerOffline : public PlayerTest, public ::testing::WithParamInterface<NOTE_WINDOW_ROW> {};

TEST_P(PlayerOffline, SongSoundsAtItsPitchesAndTimes) {
    const NOTE_WINDOW_ROW& R = GetParam();
    // 24 ticks a beat at 120 beats a minute: each note lasts half a second. Voice 0 plays
    // C4, E4, rests, then G4; voice 1 rests for a second, then plays A4.
    SONG SG;
    SG.V[0].INSTR = {{0, "SINE"}};
    SG.V[0].NOTES = {{60, 24}, {64, 24}, {0, 24}, {67, 24}};
    SG.V[1].INSTR = {{0, "SINE"}};
    SG.V[1].NOTES = {{0, 48}, {69, 24}};
    WRITE_FILE("SONG.ROL", SONG_BYTES(SG));
    // Operator 0 silent and modulating, operator 1 a plain sine held while the key is down.
    INSTRUMENT SINE{"SINE", {0, 0, 0, 1,  0, 15, 0, 1,  0, 15, 63, 0, 0, 0, 1,
                             0, 1, 0, 15, 0, 1,  0, 15, 0, 0,  0,  0, 0, 0, 0}};
    WRITE_FILE("BANK.BNK", BANK_BYTES({SINE}));

    platform::SOUND_RESET();
    platform::SOUND_CAPTURE(true);
    ASSERT_EQ(platform::SOUND_OFFLINE("none"), 0);
    ASSERT_EQ(player::SETUP_MELO("SONG.ROL", "BANK.BNK", 1), 0);
    const int64_t FIRST = platform::SOUND_POSITION();
    player::SETVARS();
    player::MUSPLAY = 1;
    for (int SLICES = 0; player::MUSPLAY != 0; ++SLICES) {
        ASSERT_LT(SLICES, 10000) << "the driver never reported the song played out";
        player::DOMUS(0);
        if (player::MUSPLAY != 0) platform::SOUND_RENDER(256);
    }
    int64_t N = 0;
    const int16_t* ALL = platform::SOUND_CAPTURED(&N);
    ASSERT_GE(N - FIRST, static_cast<int64_t>(2.0 * RATE_HZ)) << "ends when everything played";
    EXPECT_LT(N - FIRST, static_cast<int64_t>(2.1 * RATE_HZ));
    const int16_t* S = ALL + FIRST;
    N -= FIRST;

    EXPECT_NEAR(CROSSING_HZ(S, N, R.FROM + 0.05, R.TO - 0.05), R.HZ, R.HZ * 0.01);
    // Just after the note's start and just before its end, its pitch is the loudest.
    for (double AT : {R.FROM + 0.01, R.TO - 0.04}) {
        const double OWN = POWER(S, N, R.HZ, AT, AT + 0.03);
        EXPECT_GT(OWN, 1e3) << "sounding at " << AT << " s";
        for (double HZ : PITCHES) {
            if (HZ == R.HZ) continue;
            EXPECT_GT(OWN, 10 * POWER(S, N, HZ, AT, AT + 0.03)) << HZ;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerOffline, ::testing::ValuesIn(NOTE_WINDOW_ROWS),
                         test_support::ROW_NAME<NOTE_WINDOW_ROW>);
