// Direct tests of the MIDI file reader (tools/midi): the events it keeps from files our
// own writer makes, and the reason it gives for each kind of damage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/midi_writer.h"
#include "tools/midi/midi.h"

namespace {

using midi_writer::Track;

TEST(MidiRead, KeepsChannelTempoAndMeterEventsAtTheirTicks) {
    Track t(true, true); // running status, releases as note-ons of velocity 0
    t.tempo(0, 600000).raw(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8}).text(5, "x").sysex(6);
    t.note(10, 20, 3, 64, 99).bend(15, 3, -8192).program(40, 3, 7);
    const std::vector<uint8_t> bytes = midi_writer::file(0, 480, {t});
    midi::File f;
    std::string why;
    ASSERT_TRUE(midi::read(bytes.data(), bytes.size(), f, why)) << why;
    EXPECT_EQ(f.division, 480);
    ASSERT_EQ(f.tracks.size(), 1u);
    const std::vector<midi::Event>& e = f.tracks[0].events;
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].kind, midi::Event::TEMPO);
    EXPECT_EQ(e[0].tempo, 600000u);
    EXPECT_EQ(e[1].kind, midi::Event::METER);
    EXPECT_EQ(e[1].data1, 3);
    EXPECT_EQ(e[2].tick, 10u);
    EXPECT_EQ(e[2].status, 0x93);
    EXPECT_EQ(e[2].data2, 99);
    EXPECT_EQ(e[3].status, 0xE3);
    EXPECT_EQ(e[3].data1 | e[3].data2 << 7, 0);
    EXPECT_EQ(e[4].tick, 30u);
    EXPECT_EQ(e[4].data2, 0) << "a release as a note-on of velocity 0";
    EXPECT_EQ(e[5].status, 0xC3);
    EXPECT_EQ(e[5].data1, 7);
}

TEST(MidiRead, SmpteDivisionGivesFramesAndTicksPerFrame) {
    std::vector<uint8_t> bytes = midi_writer::file(0, 0, {Track().note(0, 1, 0, 60)});
    bytes[12] = static_cast<uint8_t>(-29);
    bytes[13] = 80;
    midi::File f;
    std::string why;
    ASSERT_TRUE(midi::read(bytes.data(), bytes.size(), f, why)) << why;
    EXPECT_EQ(f.frames_per_second, 29);
    EXPECT_EQ(f.division, 80);
}

struct DamageRow {
    const char* name;
    size_t at; // bytes written from here (SIZE_MAX: the file cut to CUT bytes)
    std::vector<uint8_t> bytes;
    size_t cut;
    const char* why;
};

class MidiDamage : public testing::TestWithParam<DamageRow> {};

// The good file: header (14 bytes), "MTrk", length, then delta 00, 90 3C 64, ...
TEST_P(MidiDamage, IsRefusedWithItsReason) {
    const DamageRow& r = GetParam();
    std::vector<uint8_t> b = midi_writer::file(0, 96, {Track().note(0, 96, 0, 60)});
    if (r.at == SIZE_MAX) {
        b.resize(r.cut);
    } else {
        b.resize(std::max(b.size(), r.at + r.bytes.size()));
        std::copy(r.bytes.begin(), r.bytes.end(), b.begin() + static_cast<long>(r.at));
    }
    midi::File f;
    std::string why;
    EXPECT_FALSE(midi::read(b.data(), b.size(), f, why));
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
}

const DamageRow DAMAGE_ROWS[] = {
    {.name = "empty", .at = SIZE_MAX, .bytes = {}, .cut = 0, .why = "not a MIDI file"},
    {.name = "header_cut", .at = SIZE_MAX, .bytes = {}, .cut = 10, .why = "cut short"},
    {.name = "track_cut", .at = SIZE_MAX, .bytes = {}, .cut = 26, .why = "cut short"},
    {.name = "endless_delta",
     .at = 22,
     .bytes = {0x81, 0x81, 0x81, 0x81, 0x01},
     .cut = 0,
     .why = "delta time"},
    {.name = "data_without_status", .at = 23, .bytes = {0x3C}, .cut = 0, .why = "data byte"},
    {.name = "meta_past_track",
     .at = 22,
     .bytes = {0x00, 0xFF, 0x01, 0x7F},
     .cut = 0,
     .why = "meta event"},
    {.name = "unknown_format", .at = 9, .bytes = {7}, .cut = 0, .why = "format"},
    {.name = "no_ticks", .at = 12, .bytes = {0, 0}, .cut = 0, .why = "0 ticks"},
    {.name = "tracks_missing", .at = 11, .bytes = {3}, .cut = 0, .why = "announces 3 tracks"},
};
INSTANTIATE_TEST_SUITE_P(Rows, MidiDamage, testing::ValuesIn(DAMAGE_ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
