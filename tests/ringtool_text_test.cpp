// End-to-end tests of the text commands: `compose` and `score`, `mkbank` and `bank --text`
// taken round trip over the demo and over random songs and banks from our writers, and
// the faults of a text told by line and column with nothing written.
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "tools/bankwrite.h"
#include "tools/songwrite.h"

namespace {

using test_support::operator<<;
namespace fs = std::filesystem;
using test_support::RUN;

class RingtoolTextTest : public testing::Test {
  protected:
    void SetUp() override { dir = test_support::FRESH_DIR("ringtool_text_test"); }
    void TearDown() override { fs::remove_all(dir); }
    RUN ringtool(const std::string& args) { return test_support::RINGTOOL(dir, args); }

    // compose(score(SONG)) must have SONG's events.
    void expect_song_round_trip(const fs::path& song) {
        const RUN want = ringtool("events '" + song.string() + "'");
        ASSERT_EQ(want.STATUS, 0) << want.ERR;
        const RUN text = ringtool("score '" + song.string() + "'");
        ASSERT_EQ(text.STATUS, 0) << text.ERR;
        test_support::WRITE_BYTES(dir / "SCORE.txt", {text.OUT.begin(), text.OUT.end()});
        const RUN made = ringtool("compose SCORE.txt AGAIN.ROL");
        ASSERT_EQ(made.STATUS, 0) << made.ERR << text.OUT;
        const RUN got = ringtool("events AGAIN.ROL");
        EXPECT_EQ(got.OUT, want.OUT);
        EXPECT_EQ(ringtool("info AGAIN.ROL").OUT.substr(0, 60),
                  ringtool("info '" + song.string() + "'").OUT.substr(0, 60))
            << "the same header";
    }
    // mkbank(bank --text(BANK)) must hold BANK's instruments with the same values.
    void expect_bank_round_trip(const fs::path& bank) {
        const RUN text = ringtool("bank --text '" + bank.string() + "'");
        ASSERT_EQ(text.STATUS, 0) << text.ERR;
        test_support::WRITE_BYTES(dir / "BANK.txt", {text.OUT.begin(), text.OUT.end()});
        const RUN made = ringtool("mkbank BANK.txt AGAIN.BNK");
        ASSERT_EQ(made.STATUS, 0) << made.ERR;
        const RUN names = ringtool("bank '" + bank.string() + "'");
        std::istringstream in(names.OUT);
        int count = 0;
        for (std::string name, ref; in >> name >> ref; count++) {
            SCOPED_TRACE(name);
            if (name.find('\\') != std::string::npos) continue; // shown escaped: compared below
            const RUN want = ringtool("timbre '" + bank.string() + "' '" + name + "'");
            ASSERT_EQ(want.STATUS, 0) << want.ERR;
            EXPECT_EQ(ringtool("timbre AGAIN.BNK '" + name + "'").OUT, want.OUT);
        }
        EXPECT_GT(count, 0);
        EXPECT_EQ(ringtool("bank --text AGAIN.BNK").OUT, text.OUT);
    }
    fs::path dir;
};

// The files the build makes, each through its text and back.
struct BUILT_FILE_ROW {
    const char* NAME; // under the build's folder
    bool BANK;        // an instrument bank, else a song
};
const BUILT_FILE_ROW BUILT_FILE_ROWS[] = {
    {.NAME = "demo/WESTMIN.ROL", .BANK = false},
    {.NAME = "demo/GROOVE.ROL", .BANK = false},
    {.NAME = "demo/DEMO.BNK", .BANK = true},
    {.NAME = "share/GM.BNK", .BANK = true},
};

class RingtoolTextBuilt : public RingtoolTextTest,
                          public ::testing::WithParamInterface<BUILT_FILE_ROW> {};

TEST_P(RingtoolTextBuilt, TakesTheRoundTrip) {
    const fs::path file = fs::path(BELLRING_BINARY_DIR) / GetParam().NAME;
    if (GetParam().BANK)
        expect_bank_round_trip(file);
    else
        expect_song_round_trip(file);
}

INSTANTIATE_TEST_SUITE_P(RingtoolText, RingtoolTextBuilt, ::testing::ValuesIn(BUILT_FILE_ROWS),
                         test_support::ROW_NAME<BUILT_FILE_ROW>);

// The song reader's own odd seeds (negative times, stored counts that disagree) that still
// load: the score holds what the player takes from them.
TEST_F(RingtoolTextTest, TheSongReadersOddSeedsTakeTheRoundTrip) {
    for (const auto& e :
         fs::directory_iterator(fs::path(BELLRING_SOURCE_DIR) / "fuzz" / "corpus" / "rol_fuzz")) {
        if (ringtool("events '" + e.path().string() + "'").STATUS != 0) continue;
        // Negative note lengths have no score: a score's notes last 0 ticks or more.
        if (e.path().filename() == "negative-times.rol") continue;
        SCOPED_TRACE(e.path().filename().string());
        expect_song_round_trip(e.path());
    }
}

uint32_t random_single(std::mt19937& rng) {
    // 0 to 400 in 128ths: exact as a float.
    const float f = static_cast<float>(std::uniform_int_distribution<int>(0, 400)(rng)) / 128.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

TEST_F(RingtoolTextTest, RandomSongsAndBanksTakeTheRoundTrip) {
    std::mt19937 rng(15);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Names a bank editor would not make: a control character, a '#' first, a backslash.
    const std::string names[] = {"PIANO", "\x1b[2J", "#HASH", "back\\sl", "lower", "NINECHARS"};
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("song " + std::to_string(round));
        tools::SONG s;
        s.TICKS_IN_BEAT = static_cast<int16_t>(pick(1, 96));
        s.BEATS_IN_MEASURE = static_cast<int16_t>(pick(1, 8));
        s.MUSIC_MODE = static_cast<int8_t>(pick(0, 1));
        s.BASIC_TEMPO = round == 0 ? 0x42F1999Au /* 120.8 */ : random_single(rng);
        for (int t = 0, n = pick(0, 4); t < n; t++)
            s.TEMPOS.push_back(tools::TEMPO(static_cast<int16_t>(t * 50), random_single(rng)));
        for (tools::SONG_VOICE& sv : s.VOICES) {
            if (pick(0, 3) == 0) continue;
            int at = 0;
            for (int n = 0, count = pick(1, 40); n < count; n++) {
                const int16_t len = static_cast<int16_t>(pick(1, 30));
                sv.NOTES.push_back(
                    tools::NOTE(static_cast<int16_t>(pick(0, 4) == 0 ? 0 : pick(1, 127)), len));
                if (pick(0, 4) == 0)
                    sv.INSTRS.push_back(tools::INSTR(static_cast<int16_t>(at), names[pick(0, 5)]));
                if (pick(0, 4) == 0)
                    sv.VOLS.push_back(tools::VOL(static_cast<int16_t>(at), random_single(rng)));
                if (pick(0, 4) == 0)
                    sv.PITCHES.push_back(
                        tools::PITCH(static_cast<int16_t>(at + 1), random_single(rng)));
                at += len;
            }
        }
        ASSERT_TRUE(tools::WRITE_SONG_FILE(s, (dir / "RANDOM.ROL").string()));
        expect_song_round_trip(dir / "RANDOM.ROL");
    }
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("bank " + std::to_string(round));
        tools::BANK_DRAFT b;
        for (int i = 0, n = pick(1, 40); i < n; i++) {
            bank::TIMBRE t{};
            t.MODE = static_cast<int8_t>(pick(0, 1));
            t.PERCVOICE = static_cast<int8_t>(pick(0, 10));
            bank::OPERATOR* ops[] = {&t.OP0, &t.OP1};
            for (bank::OPERATOR* o : ops) {
                *o = {static_cast<int16_t>(pick(0, 3)),  static_cast<int16_t>(pick(0, 15)),
                      static_cast<int16_t>(pick(0, 7)),  static_cast<int16_t>(pick(0, 15)),
                      static_cast<int16_t>(pick(0, 15)), static_cast<int16_t>(pick(0, 1)),
                      static_cast<int16_t>(pick(0, 15)), static_cast<int16_t>(pick(0, 15)),
                      static_cast<int16_t>(pick(0, 63)), static_cast<int16_t>(pick(0, 1)),
                      static_cast<int16_t>(pick(0, 1)),  static_cast<int16_t>(pick(0, 1)),
                      static_cast<int16_t>(pick(0, 1))};
            }
            t.WAVE0 = static_cast<int16_t>(pick(0, 3));
            t.WAVE1 = static_cast<int16_t>(pick(0, 3));
            std::string name = "I" + std::to_string(i);
            if (i == 0) name = "\x7f#x\\";
            tools::BANK_ADD(b, name, t);
        }
        if (round == 1) tools::BANK_DELETE(b, "I1"); // a freed entry keeps its old name
        ASSERT_TRUE(tools::BANK_WRITE(b, (dir / "RANDOM.BNK").string()));
        expect_bank_round_trip(dir / "RANDOM.BNK");
    }
}

struct FAULT_ROW {
    const char* NAME;
    const char* command; // compose or mkbank
    std::string text;
    std::string message;
};

const FAULT_ROW FAULT_ROWS[] = {
    {.NAME = "unknown line",
     .command = "compose",
     .text = "ticks 4\n  flute 3\n",
     .message = "IN.txt:2:3: cannot read 'flute'"},
    {.NAME = "bad note",
     .command = "compose",
     .text = "voice 0 PIANO\nC4:4 H4:4\n",
     .message = "IN.txt:2:6: expected NOTE:TICKS"},
    {.NAME = "notes before a voice",
     .command = "compose",
     .text = "# comment\nC4:4\n",
     .message = "IN.txt:2:1: 'C4:4' before any"},
    {.NAME = "a terminal escape is shown, not sent",
     .command = "compose",
     .text = "\x1b[2J:4\n",
     .message = "IN.txt:1:1: '\\x1B[2J:4' before any"},
    {.NAME = "voice out of range",
     .command = "compose",
     .text = "voice 11 PIANO\n",
     .message = "IN.txt:1:1: expected 'voice V"},
    {.NAME = "name too long",
     .command = "compose",
     .text = "voice 0 ABCDEFGHIJ\n",
     .message = "IN.txt:1:9: an instrument name"},
    {.NAME = "changes out of order",
     .command = "compose",
     .text = "voice 0\nvolume 8 1\nvolume 4 1\n",
     .message = "IN.txt:3:8: volume changes must come in time order"},
    {.NAME = "bad value",
     .command = "compose",
     .text = "voice 0\npitch 0 high\n",
     .message = "IN.txt:2:9: expected a number"},
    {.NAME = "voice too long",
     .command = "compose",
     .text = "voice 0 P\n*256 C4:200\n",
     .message = "longer than 32767 ticks"},
    {.NAME = "operator value out of range",
     .command = "mkbank",
     .text = "instrument A\nmod ksl=0 output=64\n",
     .message = "IN.txt:2:11: output must be 0 to 63"},
    {.NAME = "unknown key",
     .command = "mkbank",
     .text = "instrument A\ncar loud=1\n",
     .message = "IN.txt:2:5: unknown operator value 'loud=1'"},
    {.NAME = "operator outside an instrument",
     .command = "mkbank",
     .text = "mod ksl=0\n",
     .message = "IN.txt:1:1: expected"},
    {.NAME = "bank name too long",
     .command = "mkbank",
     .text = "instrument NINECHARS\n",
     .message = "IN.txt:1:12: an instrument"},
};

class RingtoolTextFaults : public RingtoolTextTest,
                           public ::testing::WithParamInterface<FAULT_ROW> {};

TEST_P(RingtoolTextFaults, AreToldByLineAndColumnAndNothingIsWritten) {
    const FAULT_ROW& r = GetParam();
    test_support::WRITE_BYTES(dir / "IN.txt", {r.text.begin(), r.text.end()});
    test_support::WRITE_BYTES(dir / "OUT", {7});
    const RUN run = ringtool(std::string(r.command) + " IN.txt OUT");
    EXPECT_EQ(run.STATUS, 1);
    EXPECT_NE(run.ERR.find(r.message), std::string::npos) << run.ERR;
    EXPECT_EQ(test_support::READ_BYTES(dir / "OUT"), std::vector<uint8_t>{7});
}

INSTANTIATE_TEST_SUITE_P(RingtoolText, RingtoolTextFaults, ::testing::ValuesIn(FAULT_ROWS),
                         test_support::ROW_NAME<FAULT_ROW>);

// Notes on the drum voices of a melodic song are kept but never heard: compose says so.
struct UNPLAYED_ROW {
    const char* NAME;
    std::string text;
    const char* warning = nullptr; // none
};

const UNPLAYED_ROW UNPLAYED_ROWS[] = {
    {.NAME = "melodic, voice 10",
     .text = "voice 10 SNARE\nC4:4\n",
     .warning = "the notes of voice 10 are not played"},
    {.NAME = "melodic, voices 9 and 10",
     .text = "voice 9\nC4:4\nvoice 10\nC4:4\n",
     .warning = "the notes of voice 9 and 10 are not played"},
    {.NAME = "melodic, rests only", .text = "voice 10\nr:4\n"},
    {.NAME = "percussive", .text = "mode percussive\nvoice 10 SNARE\nC4:4\n"},
};

class RingtoolTextUnplayedNotes : public RingtoolTextTest,
                                  public ::testing::WithParamInterface<UNPLAYED_ROW> {};

TEST_P(RingtoolTextUnplayedNotes, AreWarnedOf) {
    const UNPLAYED_ROW& r = GetParam();
    test_support::WRITE_FILE(dir / "IN.txt", r.text);
    const RUN run = ringtool("compose IN.txt OUT.ROL");
    EXPECT_EQ(run.STATUS, 0) << run.ERR;
    if (r.warning != nullptr)
        EXPECT_NE(run.ERR.find(std::string("warning: IN.txt: ") + r.warning), std::string::npos)
            << run.ERR;
    else
        EXPECT_EQ(run.ERR, "");
}

INSTANTIATE_TEST_SUITE_P(RingtoolText, RingtoolTextUnplayedNotes,
                         ::testing::ValuesIn(UNPLAYED_ROWS), test_support::ROW_NAME<UNPLAYED_ROW>);

// A file the commands replace keeps what the sysop gave it: its permissions, and a link
// that names it stays a link (the file it names gets the new bytes).
TEST_F(RingtoolTextTest, AReplacedFileKeepsItsModeAndItsLink) {
    const std::string TEXT = "instrument A\n";
    test_support::WRITE_BYTES(dir / "IN.txt", {TEXT.begin(), TEXT.end()});
    test_support::WRITE_BYTES(dir / "PRIVATE.BNK", {7});
    fs::permissions(dir / "PRIVATE.BNK", fs::perms::owner_read | fs::perms::owner_write);
    test_support::WRITE_BYTES(dir / "REAL.BNK", {7});
    fs::create_symlink("REAL.BNK", dir / "LINK.BNK");
    ASSERT_EQ(ringtool("mkbank IN.txt PRIVATE.BNK").STATUS, 0);
    ASSERT_EQ(ringtool("mkbank IN.txt LINK.BNK").STATUS, 0);
    EXPECT_EQ(fs::status(dir / "PRIVATE.BNK").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_symlink(dir / "LINK.BNK"));
    EXPECT_GT(fs::file_size(dir / "REAL.BNK"), 1u) << "the linked file has the bank";
}

TEST_F(RingtoolTextTest, ComposedScoreAndMadeBankPlayTogether) {
    const std::string bank = "instrument SINE\n"
                             "mod freqmult=1 attack=15 sustain=1 output=63 fm=1\n"
                             "car freqmult=1 attack=15 sustain=1 output=0\n";
    const std::string song = "ticks 4\ntempo 120\nvoice 0 SINE\nC4:4 r:4\n*2 E4:2\n"
                             "voice 1\ninstrument 4 sine\nvolume 4 0.5\nr:4 G4:4\n";
    test_support::WRITE_BYTES(dir / "B.txt", {bank.begin(), bank.end()});
    test_support::WRITE_BYTES(dir / "S.txt", {song.begin(), song.end()});
    ASSERT_EQ(ringtool("mkbank B.txt B.BNK").STATUS, 0);
    ASSERT_EQ(ringtool("compose S.txt S.ROL").STATUS, 0);
    EXPECT_EQ(ringtool("events S.ROL").OUT, "instrument 0 0 SINE\n"
                                            "note 0 0 60 4\n"
                                            "note 1 0 0 4\n"
                                            "instrument 1 4 sine\n"
                                            "volume 1 4 3F000000\n"
                                            "note 0 4 0 4\n"
                                            "note 1 4 67 4\n"
                                            "note 0 8 64 2\n"
                                            "note 0 10 64 2\n");
    const RUN info = ringtool("info S.ROL B.BNK");
    EXPECT_NE(info.OUT.find("missing from the bank: none"), std::string::npos) << info.OUT;
}

} // namespace
