// Direct tests of the MIDI import (tools/import): MIDI files from our own writer converted
// in memory, the song's events and the report looked at.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/midi_writer.h"
#include "tools/import/import.h"
#include "tools/midi/midi.h"

namespace {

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
