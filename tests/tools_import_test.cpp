// Direct tests of the MIDI import (tools/import): MIDI files from our own writer converted
// in memory, the song's events and the report looked at.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/midi_writer.h"
#include "tests/test_support.h"
#include "tools/import/import.h"
#include "tools/midi/midi.h"

namespace {

using test_support::operator<<;
using midi_writer::Track;

struct Converted {
    bool ok = false;
    tools::SONG song;
    midi_import::Report report;
    std::string why;
};

Converted convert(const std::vector<uint8_t>& bytes, const midi_import::Options& options = {},
                  size_t limit = SIZE_MAX) {
    Converted c;
    midi::File file;
    if (!midi::read(bytes.data(), bytes.size(), file, c.why)) return c;
    c.ok = limit == SIZE_MAX
               ? midi_import::convert(file, options, c.song, c.report, c.why)
               : midi_import::convert_to_fit(file, options, limit, c.song, c.report, c.why);
    return c;
}

// The sounding notes of a voice as (start tick, key, length).
struct Sounding {
    int start, key, ticks;
};
std::vector<Sounding> sounding(const tools::SONG_VOICE& v) {
    std::vector<Sounding> out;
    int at = 0;
    for (const rol::NOTEEVENT& n : v.NOTES) {
        if (n.NOTE != 0) out.push_back({at, n.NOTE, n.DUREE});
        at += n.DUREE;
    }
    return out;
}

TEST(MidiImport, NotesKeepTheirTimesOnTheFinestGrid) {
    // At 120 beats a minute, 48 ticks a beat: a quarter note at beat 2 is ticks 96-144.
    Track t;
    t.note(2 * 96, 96, 0, 64).note(0, 48, 0, 60);
    const Converted c = convert(midi_writer::file(0, 96, {t}));
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_EQ(c.report.ticks_per_beat, 48);
    const std::vector<Sounding> s = sounding(c.song.VOICES[0]);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].start, 0);
    EXPECT_EQ(s[0].ticks, 24);
    EXPECT_EQ(s[1].start, 96);
    EXPECT_EQ(s[1].key, 64);
    EXPECT_EQ(s[1].ticks, 48);
    EXPECT_DOUBLE_EQ(c.report.seconds, 1.5);
}

TEST(MidiImport, AFormat2FileIsRefused) {
    std::vector<uint8_t> bytes = midi_writer::file(1, 96, {Track().note(0, 96, 0, 60)});
    bytes[9] = 2;
    const Converted c = convert(bytes);
    EXPECT_FALSE(c.ok);
    EXPECT_NE(c.why.find("format-2"), std::string::npos) << c.why;
}

struct ProgramRow {
    const char* name;
    int program; // General MIDI, from 0
    const char* instrument;
};
class MidiImportPrograms : public testing::TestWithParam<ProgramRow> {};

TEST_P(MidiImportPrograms, PlayWithTheirFamilysInstrument) {
    EXPECT_STREQ(midi_import::program_instrument(GetParam().program), GetParam().instrument);
}

// The General MIDI families, eight programs each.
const ProgramRow PROGRAM_ROWS[] = {
    {.name = "grand_piano", .program = 0, .instrument = "PIANO"},
    {.name = "celesta", .program = 8, .instrument = "CHROMPER"},
    {.name = "violin", .program = 40, .instrument = "STRINGS"},
    {.name = "trumpet", .program = 56, .instrument = "BRASS"},
    {.name = "flute", .program = 73, .instrument = "PIPE"},
    {.name = "gunshot", .program = 127, .instrument = "SOUNDFX"},
};
INSTANTIATE_TEST_SUITE_P(Rows, MidiImportPrograms, testing::ValuesIn(PROGRAM_ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(MidiImport, ATuneTooBigIsCutToItsBeginningAndSaysSo) {
    Track t;
    for (int i = 0; i < 400; i++) t.note(i * 48, 40, i % 4, 48 + i % 30, 30 + i % 90);
    const Converted c = convert(midi_writer::file(0, 96, {t}), {}, 4000);
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_TRUE(c.report.cut);
    EXPECT_LE(tools::WRITE_SONG(c.song).size(), 4000u);
    EXPECT_NEAR(c.report.full_seconds, 400 * 0.25, 0.3);
    EXPECT_LT(c.report.seconds, c.report.full_seconds);
}

} // namespace

namespace {

// A long tune cut to fit keeps the resolution its kept part allows: a 30-minute file at
// 120 beats a minute would count 9 ticks a beat whole; its first seconds count 48.
TEST(MidiImport, ALongTuneCutToFitKeepsAFineGrid) {
    Track t;
    for (int i = 0; i < 30 * 60 * 2; i++) t.note(i * 96, 90, 0, 48 + i % 24, 90);
    const Converted c = convert(midi_writer::file(0, 96, {t}), {}, 3000);
    ASSERT_TRUE(c.ok) << c.why;
    ASSERT_TRUE(c.report.cut);
    EXPECT_EQ(c.report.ticks_per_beat, 48);
    for (const Sounding& s : sounding(c.song.VOICES[0])) EXPECT_EQ(s.start % 48, 0) << s.start;
}

// Rhythm mode: the snare and the hi-hat are keyed on one channel's frequency, the tom
// and the cymbal on another's; wherever two of a pair sound at once they must ask for one
// pitch, or the later write retunes the other.
struct DRUM_PAIR_ROW {
    const char* NAME;
    size_t A, B; // the two drum voices that share a channel
};
const DRUM_PAIR_ROW DRUM_PAIR_ROWS[] = {
    {.NAME = "snare and hi-hat", .A = 7, .B = 10},
    {.NAME = "tom-tom and cymbal", .A = 8, .B = 9},
};

class MidiImportDrumPair : public ::testing::TestWithParam<DRUM_PAIR_ROW> {};

TEST_P(MidiImportDrumPair, AsksForOnePitch) {
    const DRUM_PAIR_ROW& R = GetParam();
    Track t;
    for (int i = 0; i < 16; i++) {
        t.note(i * 48, 40, 9, 42);                     // closed hi-hat, every quaver
        if (i % 4 == 2) t.note(i * 48, 40, 9, 38);     // snare on the backbeat
        if (i % 4 == 0) t.note(i * 48, 90, 9, 49);     // crash
        if (i % 2 == 1) t.note(i * 48, 40, 9, 45 + i); // toms
    }
    midi_import::Options o;
    o.percussive = true;
    const Converted c = convert(midi_writer::file(0, 96, {t}), o);
    ASSERT_TRUE(c.ok) << c.why;
    const std::vector<Sounding> x = sounding(c.song.VOICES[R.A]), y = sounding(c.song.VOICES[R.B]);
    ASSERT_FALSE(x.empty());
    ASSERT_FALSE(y.empty());
    for (const Sounding& p : x)
        for (const Sounding& q : y) {
            if (p.start < q.start + q.ticks && q.start < p.start + p.ticks) {
                EXPECT_EQ(p.key, q.key) << "at ticks " << p.start << " and " << q.start;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(MidiImport, MidiImportDrumPair, ::testing::ValuesIn(DRUM_PAIR_ROWS),
                         test_support::ROW_NAME<DRUM_PAIR_ROW>);

// Rhythm mode: General MIDI's percussion keys go to the drum of their family, hand drums
// to the tom at a pitch that follows the key; a sound no drum is like is left out.
TEST(MidiImport, HandDrumsAreTomsAtTheirOwnPitchAndBellsAreLeftOut) {
    Track t;
    const int keys[] = {60, 61, 62, 63, 64, 56, 71, 36, 38, 42, 51};
    for (int i = 0; const int k : keys) t.note(i++ * 96, 48, 9, k);
    midi_import::Options o;
    o.percussive = true;
    const Converted c = convert(midi_writer::file(0, 96, {t}), o);
    ASSERT_TRUE(c.ok) << c.why;
    const std::vector<Sounding> tom = sounding(c.song.VOICES[8]);
    ASSERT_EQ(tom.size(), 5u) << "bongos and congas on the tom";
    // High bongo above low bongo above the congas, the low conga lowest.
    EXPECT_GT(tom[0].key, tom[1].key);
    EXPECT_GT(tom[1].key, tom[4].key);
    EXPECT_GE(tom[3].key, tom[4].key);
    for (size_t v = 6; v <= 10; v++)
        for (const Sounding& s : sounding(c.song.VOICES[v])) {
            EXPECT_NE(s.start, 5 * 48) << "the cowbell has no drum like it";
        }
    EXPECT_EQ(sounding(c.song.VOICES[6]).size(), 1u);
    EXPECT_EQ(sounding(c.song.VOICES[7]).size(), 1u);
    EXPECT_EQ(sounding(c.song.VOICES[9]).size(), 1u);
    EXPECT_EQ(sounding(c.song.VOICES[10]).size(), 1u);
}

} // namespace
