// Direct tests of the text forms (tools/score): what a score line reads as, the faults
// told by line and column, names and singles taken round trip.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/score/score.h"

namespace {

// One score line after a header and 'voice 0'; what voice 0's first note becomes.
struct NoteRow {
    const char* name;
    const char* line;
    int note;
    int ticks;
};

class ScoreNotes : public testing::TestWithParam<NoteRow> {};

TEST_P(ScoreNotes, ANoteWordIsItsMidiNumberAndLength) {
    const NoteRow& r = GetParam();
    tools::SONG song;
    std::vector<score::Error> errors;
    ASSERT_TRUE(score::parse_song(std::string("voice 0\n") + r.line + "\n", song, errors))
        << score::describe("s", errors);
    ASSERT_FALSE(song.VOICES[0].NOTES.empty());
    EXPECT_EQ(song.VOICES[0].NOTES[0].NOTE, r.note);
    EXPECT_EQ(song.VOICES[0].NOTES[0].DUREE, r.ticks);
}

// Middle C is MIDI 60 (C4), A4 is 69 (440 Hz): the General MIDI numbering.
const NoteRow NOTE_ROWS[] = {
    {.name = "middle_c", .line = "C4:24", .note = 60, .ticks = 24},
    {.name = "a440", .line = "A4:1", .note = 69, .ticks = 1},
    {.name = "sharp", .line = "F#3:2", .note = 54, .ticks = 2},
    {.name = "flat", .line = "Bb2:3", .note = 46, .ticks = 3},
    {.name = "lower_case_letter", .line = "g5:4", .note = 79, .ticks = 4},
    {.name = "rest", .line = "r:8", .note = 0, .ticks = 8},
    {.name = "number", .line = "61:5", .note = 61, .ticks = 5},
    {.name = "repeat", .line = "*3 D4:6", .note = 62, .ticks = 6},
};
INSTANTIATE_TEST_SUITE_P(Rows, ScoreNotes, testing::ValuesIn(NOTE_ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

// A score with one fault: where it is told.
struct FaultRow {
    const char* name;
    const char* text;
    int line, column;
    const char* what;
};

class ScoreFaults : public testing::TestWithParam<FaultRow> {};

TEST_P(ScoreFaults, AreToldByLineAndColumn) {
    const FaultRow& r = GetParam();
    tools::SONG song;
    std::vector<score::Error> errors;
    EXPECT_FALSE(score::parse_song(r.text, song, errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].line, r.line);
    EXPECT_EQ(errors[0].column, r.column);
    EXPECT_NE(errors[0].what.find(r.what), std::string::npos) << errors[0].what;
}

const FaultRow FAULT_ROWS[] = {
    {.name = "note_before_voice", .text = "C4:4\n", .line = 1, .column = 1, .what = "before any"},
    {.name = "unknown_word",
     .text = "\n  flute 3\n",
     .line = 2,
     .column = 3,
     .what = "cannot read"},
    {.name = "bad_note",
     .text = "voice 0\nC4:4 H4:4\n",
     .line = 2,
     .column = 6,
     .what = "expected NOTE:TICKS"},
    {.name = "voice_out_of_range",
     .text = "voice 11\n",
     .line = 1,
     .column = 1,
     .what = "V 0 to 10"},
    {.name = "tempo_out_of_order",
     .text = "tempo 10 1\ntempo 5 1\n",
     .line = 2,
     .column = 7,
     .what = "time order"},
    {.name = "too_long",
     .text = "voice 0\n*2 C4:20000\n",
     .line = 2,
     .column = 1,
     .what = "longer than 32767"},
    {.name = "name_too_long",
     .text = "voice 0 ABCDEFGHIJ\n",
     .line = 1,
     .column = 9,
     .what = "1 to 9 characters"},
    // What the player cannot play as written.
    {.name = "basic_tempo_past_255",
     .text = "tempo 300\n",
     .line = 1,
     .column = 7,
     .what = "1 to 255"},
    {.name = "basic_tempo_0", .text = "tempo 0\n", .line = 1, .column = 7, .what = "1 to 255"},
    {.name = "tempo_factor_0",
     .text = "tempo 4 0\n",
     .line = 1,
     .column = 9,
     .what = "1/128 to 255"},
    {.name = "note_of_no_ticks",
     .text = "voice 0\nC4:0\n",
     .line = 2,
     .column = 1,
     .what = "1 to 32767"},
    {.name = "volume_past_1",
     .text = "voice 0\nvolume 0 2\n",
     .line = 2,
     .column = 10,
     .what = "0 to 1"},
    {.name = "pitch_past_2_55",
     .text = "voice 0\npitch 0 3\n",
     .line = 2,
     .column = 9,
     .what = "0 to 2.55"},
    {.name = "note_128", .text = "voice 0\n128:4\n", .line = 2, .column = 1, .what = "1 to 127"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ScoreFaults, testing::ValuesIn(FAULT_ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ScoreText, APrintedSongReadsBackToTheSameEvents) {
    tools::SONG song;
    song.MUSIC_MODE = 0;
    song.TICKS_IN_BEAT = 12;
    song.BEATS_IN_MEASURE = 3;
    song.TEMPOS = {tools::TEMPO(6, tools::SINGLE_2)};
    song.VOICES[7].INSTRS = {tools::INSTR(0, "SNARE"), tools::INSTR(12, "#odd\\x")};
    song.VOICES[7].VOLS = {tools::VOL(0, tools::SINGLE_0_5)};
    song.VOICES[7].PITCHES = {tools::PITCH(3, 0x3FC00000)};
    song.VOICES[7].NOTES = {tools::NOTE(60, 5), tools::NOTE(0, 7), tools::NOTE(127, 30)};
    tools::SONG again;
    std::vector<score::Error> errors;
    ASSERT_TRUE(score::parse_song(score::print_song(song), again, errors))
        << score::describe("s", errors) << score::print_song(song);
    EXPECT_EQ(tools::WRITE_SONG(again), tools::WRITE_SONG(song));
}

TEST(ScoreText, NamesAreQuotedSafelyAndReadBack) {
    const std::string raw("A\x1b[2J\\ #\x80", 9);
    const std::string quoted = score::quote_name(raw);
    for (char c : quoted) EXPECT_TRUE(c > 0x20 && c < 0x7F) << quoted;
    std::string back;
    ASSERT_TRUE(score::unquote_name(quoted, back));
    EXPECT_EQ(back, raw);
    EXPECT_EQ(score::quote_name("#A").substr(0, 4), "\\x23") << "a leading '#' is no comment";
    EXPECT_FALSE(score::unquote_name("A\\x4", back));
    EXPECT_FALSE(score::unquote_name("A\\q41", back));
}

TEST(ScoreText, SinglesReadBackBitForBit) {
    for (uint32_t bits : {0x3F800000u, 0x3DCCCCCDu, 0x00000001u, 0xFF800000u, 0x7FC00001u}) {
        uint32_t back = 0;
        ASSERT_TRUE(score::parse_single(score::single_text(bits), back)) << bits;
        EXPECT_EQ(back, bits);
    }
    uint32_t bits = 0;
    EXPECT_FALSE(score::parse_single("1.5x", bits));
    EXPECT_FALSE(score::parse_single("", bits));
}

TEST(ScoreText, ABankTextGivesItsInstrumentsAndItsFaults) {
    std::vector<score::Instrument> ins;
    std::vector<score::Error> errors;
    ASSERT_TRUE(score::parse_bank("instrument FLUTE mode=0 voice=0\n"
                                  "mod attack=15 output=63 wave=1\ncar freqmult=2\n",
                                  ins, errors));
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_EQ(ins[0].timbre.OP0.ATTACK, 15);
    EXPECT_EQ(ins[0].timbre.OP0.OUTPUT, 63);
    EXPECT_EQ(ins[0].timbre.WAVE0, 1);
    EXPECT_EQ(ins[0].timbre.OP1.FREQMULT, 2);
    EXPECT_FALSE(
        score::parse_bank("mod attack=1\ninstrument X\ncar attack=16 bogus=1\n", ins, errors));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].line, 1);
    EXPECT_NE(errors[1].what.find("0 to 15"), std::string::npos);
    EXPECT_NE(errors[2].what.find("unknown operator value"), std::string::npos);
}

} // namespace
