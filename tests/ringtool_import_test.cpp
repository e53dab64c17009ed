// End-to-end tests of `ringtool import`: small MIDI files from our own writer, imported by
// the real tool, then looked at through `ringtool events` and `ringtool info`, and heard
// through an offline `ringtool render` whose pitches and times are measured.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/player.h"
#include "tests/midi_writer.h"
#include "tests/test_support.h"

namespace {

using test_support::operator<<;
namespace fs = std::filesystem;
using midi_writer::Track;
using test_support::RUN;

struct Ev {
    std::string kind;
    int voice = 0, tick = 0;
    std::string a, b; // note: number and length; others: the value
};

std::vector<Ev> parse_events(const std::string& out) {
    std::vector<Ev> evs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        Ev e;
        w >> e.kind >> e.voice >> e.tick >> e.a >> e.b;
        evs.push_back(e);
    }
    return evs;
}

// The sounding notes (rests left out).
std::vector<Ev> notes_of(const std::vector<Ev>& evs) {
    std::vector<Ev> out;
    for (const Ev& e : evs)
        if (e.kind == "note" && e.a != "0") out.push_back(e);
    return out;
}

std::vector<Ev> kind_of(const std::vector<Ev>& evs, const std::string& kind) {
    std::vector<Ev> out;
    for (const Ev& e : evs)
        if (e.kind == kind) out.push_back(e);
    return out;
}

float single_of(const std::string& hex) {
    const uint32_t bits = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

class RingtoolImportTest : public testing::Test {
  protected:
    void SetUp() override { dir = test_support::FRESH_DIR("ringtool_import_test"); }
    void TearDown() override { fs::remove_all(dir); }
    RUN ringtool(const std::string& args) { return test_support::RINGTOOL(dir, args); }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        test_support::WRITE_BYTES(dir / name, bytes);
    }
    // Imports BYTES as IN.mid into OUT.ROL and GM.BNK; the events of the song.
    std::vector<Ev> import(const std::vector<uint8_t>& bytes, const std::string& options = "",
                           RUN* report = nullptr) {
        write("IN.mid", bytes);
        const RUN r = ringtool("import IN.mid OUT.ROL --bank GM.BNK " + options);
        EXPECT_EQ(r.STATUS, 0) << r.ERR;
        if (report) *report = r;
        const RUN ev = ringtool("events OUT.ROL");
        EXPECT_EQ(ev.STATUS, 0) << ev.ERR;
        return parse_events(ev.OUT);
    }
    // Seconds from the start of the song to ROL tick TICK, from the song's ticks a beat,
    // basic tempo and tempo events, as the player computes the driver's tempi.
    double seconds_at(const std::vector<Ev>& evs, int tick) {
        const RUN info = ringtool("info OUT.ROL");
        int tpb = 0;
        unsigned basic_bits = 0;
        std::istringstream in(info.OUT);
        for (std::string line; std::getline(in, line);) {
            std::sscanf(line.c_str(), "ticks per beat %d", &tpb);
            std::sscanf(line.c_str(), "basic tempo %*s (%X)", &basic_bits);
        }
        const int basic = player::FLOAT_TO_INT(basic_bits) >> 7;
        double seconds = 0;
        int from = 0, bpm = basic;
        for (const Ev& t : kind_of(evs, "tempo")) {
            if (t.tick >= tick) break;
            seconds += (t.tick - from) * 60.0 / (bpm * tpb);
            from = t.tick;
            bpm = (player::FLOAT_TO_INT(static_cast<uint32_t>(std::stoul(t.a, nullptr, 16))) *
                   basic) >>
                  7;
        }
        return seconds + (tick - from) * 60.0 / (bpm * tpb);
    }
    // One ROL tick in seconds at TICK.
    double tick_seconds(const std::vector<Ev>& evs, int tick) {
        return seconds_at(evs, tick + 1) - seconds_at(evs, tick);
    }
    // The rendered sound of OUT.ROL with GM.BNK.
    std::vector<short> render(double& rate) {
        const RUN r = ringtool("render OUT.ROL GM.BNK OUT.wav");
        EXPECT_EQ(r.STATUS, 0) << r.ERR;
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / "OUT.wav").c_str(), SFM_READ, &info);
        if (!f) return {};
        std::vector<short> s(static_cast<size_t>(info.frames * info.channels));
        sf_read_short(f, s.data(), static_cast<sf_count_t>(s.size()));
        sf_close(f);
        rate = info.samplerate;
        return s;
    }
    fs::path dir;
};

// The signal's power at HZ over [FROM, TO) seconds (Goertzel).
double power(const std::vector<short>& s, double rate, double hz, double from, double to) {
    const auto a = static_cast<size_t>(from * rate);
    const auto b = std::min(s.size(), static_cast<size_t>(to * rate));
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double p1 = 0, p2 = 0;
    for (size_t i = a; i < b; ++i) {
        const double p0 = s[i] + k * p1 - p2;
        p2 = p1;
        p1 = p0;
    }
    return b > a ? (p1 * p1 + p2 * p2 - k * p1 * p2) / static_cast<double>(b - a) : 0;
}

double hz_of(int key) {
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}

// A scale played one note a beat, first at 120 beats a minute, then from beat 4 at a
// tempo of 640,000 microseconds a quarter (93.75 beats a minute, which the player can
// only come near in whole beats), on a flute (the bank's near-sine PIPE).
constexpr int SCALE[] = {60, 62, 64, 65, 67, 69, 71, 72, 74, 76, 77, 79};
constexpr int DIVISION = 96;

std::vector<uint8_t> scale_file() {
    Track tempo, tune;
    tempo.tempo(0, 500000).tempo(4 * DIVISION, 640000);
    tune.program(0, 0, 73);
    for (int i = 0; i < 12; i++) tune.note(i * DIVISION, DIVISION - 8, 0, SCALE[i], 127);
    return midi_writer::file(1, DIVISION, {tempo, tune});
}

double scale_seconds(int beat) {
    return beat < 4 ? beat * 0.5 : 2.0 + (beat - 4) * 0.64;
}

TEST_F(RingtoolImportTest, NotesLandWithinATickOfTheirTimeThroughTempoChanges) {
    const std::vector<Ev> evs = import(scale_file());
    const std::vector<Ev> notes = notes_of(evs);
    ASSERT_EQ(notes.size(), 12u);
    EXPECT_FALSE(kind_of(evs, "tempo").empty()) << "the tempo change is a tempo event";
    for (int i = 0; const Ev& n : notes) {
        SCOPED_TRACE("beat " + std::to_string(i));
        EXPECT_EQ(std::stoi(n.a), SCALE[i]);
        EXPECT_NEAR(seconds_at(evs, n.tick), scale_seconds(i), tick_seconds(evs, n.tick));
        i++;
    }
}

TEST_F(RingtoolImportTest, RenderedSongSoundsAtTheMidiFilesPitchesAndTimes) {
    import(scale_file());
    double rate = 0;
    const std::vector<short> s = render(rate);
    ASSERT_GT(rate, 0);
    ASSERT_GE(s.size(), static_cast<size_t>(scale_seconds(11) * rate));
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE("beat " + std::to_string(i));
        // Inside each note's own time its pitch is the loudest of the scale's.
        const double from = scale_seconds(i) + 0.03, to = scale_seconds(i) + 0.3;
        const double own = power(s, rate, hz_of(SCALE[i]), from, to);
        EXPECT_GT(own, 1e3);
        for (int other : SCALE)
            if (other != SCALE[i]) {
                EXPECT_GT(own, 10 * power(s, rate, hz_of(other), from, to)) << other;
            }
    }
}

struct ENCODING_ROW {
    const char* NAME;
    bool running, zero_on_offs, noise;
    int format;
};

const ENCODING_ROW ENCODING_ROWS[] = {
    {.NAME = "format 0", .running = false, .zero_on_offs = false, .noise = false, .format = 0},
    {.NAME = "running status", .running = true, .zero_on_offs = false, .noise = false, .format = 1},
    {.NAME = "running status, releases as note-ons of velocity 0",
     .running = true,
     .zero_on_offs = true,
     .noise = false,
     .format = 1},
    {.NAME = "text and sysex events",
     .running = false,
     .zero_on_offs = false,
     .noise = true,
     .format = 1},
    {.NAME = "format 0 with running status and noise",
     .running = true,
     .zero_on_offs = true,
     .noise = true,
     .format = 0},
};

class RingtoolImportEncodings : public RingtoolImportTest,
                                public ::testing::WithParamInterface<ENCODING_ROW> {};

TEST_P(RingtoolImportEncodings, OfOneTuneGiveOneSong) {
    const ENCODING_ROW& r = GetParam();
    // Two channels: a melody with a program change and a bend, and a bass line.
    auto tune = [](Track& t, int only_channel) {
        for (int ch : {0, 1}) {
            if (only_channel >= 0 && ch != only_channel) continue;
            t.program(0, ch, ch == 0 ? 0 : 33);
            for (int i = 0; i < 8; i++) t.note(i * 48, 40, ch, (ch == 0 ? 60 : 36) + i, 90);
        }
        if (only_channel != 1) t.bend(100, 0, 2048).bend(200, 0, 0);
    };
    auto build = [&](bool running, bool zero_on_offs, bool noise, int format) {
        std::vector<Track> tracks;
        Track conductor(running, zero_on_offs);
        conductor.tempo(0, 400000);
        if (noise) conductor.text(0, "title").sysex(10);
        if (format == 0) {
            tune(conductor, -1);
            tracks.push_back(conductor);
        } else {
            tracks.push_back(conductor);
            for (int ch : {0, 1}) {
                Track t(running, zero_on_offs);
                tune(t, ch);
                tracks.push_back(t);
            }
        }
        return midi_writer::file(format, 96, tracks);
    };
    const std::vector<Ev> want = import(build(false, false, false, 1));
    ASSERT_EQ(notes_of(want).size(), 16u);
    const std::vector<Ev> got = import(build(r.running, r.zero_on_offs, r.noise, r.format));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].kind + " " + std::to_string(got[i].voice) + " " +
                      std::to_string(got[i].tick) + " " + got[i].a + " " + got[i].b,
                  want[i].kind + " " + std::to_string(want[i].voice) + " " +
                      std::to_string(want[i].tick) + " " + want[i].a + " " + want[i].b);
    }
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportEncodings,
                         ::testing::ValuesIn(ENCODING_ROWS), test_support::ROW_NAME<ENCODING_ROW>);

struct CHORD_ROW {
    const char* NAME;
    std::string options;
    int chord;          // notes struck together at tick 0
    size_t sounding;    // of them, those in the song
    std::string report; // in the import's report
};

const CHORD_ROW CHORD_ROWS[] = {
    {.NAME = "nine voices take a nine-note chord",
     .options = "",
     .chord = 9,
     .sounding = 9,
     .report = "0 notes shortened and 0 dropped"},
    {.NAME = "a twelve-note chord loses three",
     .options = "",
     .chord = 12,
     .sounding = 9,
     .report = "0 notes shortened and 3 dropped"},
    {.NAME = "six melodic voices in rhythm mode",
     .options = "--percussive",
     .chord = 12,
     .sounding = 6,
     .report = "and 6 dropped"},
};

class RingtoolImportChords : public RingtoolImportTest,
                             public ::testing::WithParamInterface<CHORD_ROW> {};

TEST_P(RingtoolImportChords, NotesAreSpreadOverTheVoicesAndCutWhenNoneIsFree) {
    const CHORD_ROW& r = GetParam();
    Track t;
    for (int i = 0; i < r.chord; i++) t.note(0, 96, 0, 48 + 2 * i);
    RUN rep;
    const std::vector<Ev> notes = notes_of(import(midi_writer::file(0, 96, {t}), r.options, &rep));
    EXPECT_EQ(notes.size(), r.sounding);
    std::map<int, int> per_voice;
    for (const Ev& n : notes) per_voice[n.voice]++;
    EXPECT_EQ(per_voice.size(), r.sounding) << "one voice each";
    EXPECT_NE(rep.OUT.find(r.report), std::string::npos) << rep.OUT;
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportChords, ::testing::ValuesIn(CHORD_ROWS),
                         test_support::ROW_NAME<CHORD_ROW>);

// Ten held notes struck one a beat: the tenth takes the voice of the first, which is cut
// at the tenth's start; the others keep their length.
TEST_F(RingtoolImportTest, ATenthHeldNoteTakesTheVoiceOfTheFirst) {
    Track t;
    for (int i = 0; i < 10; i++) t.note(i * 96, 2000, 0, 50 + i);
    RUN rep;
    const std::vector<Ev> notes = notes_of(import(midi_writer::file(0, 96, {t}), "", &rep));
    ASSERT_EQ(notes.size(), 10u);
    EXPECT_NE(rep.OUT.find("1 notes shortened and 0 dropped"), std::string::npos) << rep.OUT;
    const Ev& first = notes[0];
    const Ev& tenth = notes.back();
    EXPECT_EQ(first.a, "50");
    EXPECT_EQ(tenth.a, "59");
    EXPECT_EQ(tenth.voice, first.voice);
    EXPECT_EQ(first.tick + std::stoi(first.b), tenth.tick);
    EXPECT_GT(std::stoi(notes[1].b), std::stoi(first.b));
}

TEST_F(RingtoolImportTest, EachChannelKeepsToAsFewVoicesAsItNeeds) {
    // Channel 0 plays one note at a time, channel 1 two at a time, their notes starting at
    // alternating moments, with gaps in which any voice is free.
    Track t;
    for (int i = 0; i < 8; i++) {
        t.note(i * 192, 96, 0, 72 + i);
        t.note(i * 192 + 48, 96, 1, 40 + i).note(i * 192 + 48, 96, 1, 52 + i);
    }
    std::map<int, std::set<int>> voices; // channel: voices
    for (const Ev& n : notes_of(import(midi_writer::file(0, 96, {t}))))
        voices[std::stoi(n.a) >= 72 ? 0 : 1].insert(n.voice);
    EXPECT_EQ(voices[0].size(), 1u);
    EXPECT_EQ(voices[1].size(), 2u);
}

struct OVERLAP_ROW {
    const char* NAME;
    int second_key;
};

const OVERLAP_ROW OVERLAP_ROWS[] = {
    {.NAME = "two keys", .second_key = 64},
    {.NAME = "one key struck again before its release", .second_key = 60}};

class RingtoolImportOverlaps : public RingtoolImportTest,
                               public ::testing::WithParamInterface<OVERLAP_ROW> {};

TEST_P(RingtoolImportOverlaps, NotesOfOneChannelSoundTogether) {
    const OVERLAP_ROW& r = GetParam();
    // 0-96 and 48-144 at 96 ticks a quarter, 120 a minute: ROL ticks 0-48 and 24-72.
    Track t;
    t.on(0, 0, 60).on(48, 0, r.second_key).off(96, 0, 60).off(144, 0, r.second_key);
    const std::vector<Ev> notes = notes_of(import(midi_writer::file(0, 96, {t})));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].voice, notes[1].voice);
    EXPECT_EQ(notes[0].tick, 0);
    EXPECT_EQ(notes[0].b, "48");
    EXPECT_EQ(notes[1].tick, 24);
    EXPECT_EQ(notes[1].b, "48");
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportOverlaps, ::testing::ValuesIn(OVERLAP_ROWS),
                         test_support::ROW_NAME<OVERLAP_ROW>);

TEST_F(RingtoolImportTest, ProgramsVelocitiesAndVolumesBecomeInstrumentAndVolumeEvents) {
    Track t;
    t.program(0, 0, 0).program(0, 1, 73).program(0, 2, 127);
    t.note(0, 96, 0, 60, 127);
    t.note(0, 96, 1, 64, 64).control(48, 1, 7, 127); // velocity 64, then full channel volume
    t.control(0, 2, 7, 127).note(0, 96, 2, 67, 127);
    t.program(96, 0, 40).note(192, 96, 0, 62, 127); // a violin after the piano
    const std::vector<Ev> evs = import(midi_writer::file(0, 96, {t}));
    std::map<std::string, int> instrument_tick;
    for (const Ev& e : kind_of(evs, "instrument")) instrument_tick[e.a] = e.tick;
    EXPECT_EQ(instrument_tick.count("PIANO"), 1u);
    EXPECT_EQ(instrument_tick.count("PIPE"), 1u);
    EXPECT_EQ(instrument_tick.count("SOUNDFX"), 1u);
    ASSERT_EQ(instrument_tick.count("STRINGS"), 1u);
    EXPECT_EQ(instrument_tick["STRINGS"], 96) << "at the violin's note";

    // Loudness: the loudest note (velocity 127, full channel volume) at full volume; the
    // soft note below it, and louder from the channel volume change inside it on.
    std::map<int, std::vector<std::pair<int, float>>> volumes; // voice: (tick, value)
    for (const Ev& e : kind_of(evs, "volume")) volumes[e.voice].push_back({e.tick, single_of(e.a)});
    std::map<std::string, int> voice_of;
    for (const Ev& n : notes_of(evs)) voice_of[n.a] = n.voice;
    const auto& full = volumes[voice_of["67"]];
    ASSERT_FALSE(full.empty());
    EXPECT_FLOAT_EQ(full[0].second, 1.0f);
    const auto& soft = volumes[voice_of["64"]];
    ASSERT_EQ(soft.size(), 2u) << "at the note, and at the channel volume change inside it";
    EXPECT_LT(soft[0].second, soft[1].second);
    EXPECT_LT(soft[1].second, 1.0f);
    EXPECT_EQ(soft[1].first, 24);

    const RUN info = ringtool("info OUT.ROL GM.BNK");
    EXPECT_NE(info.OUT.find("missing from the bank: none"), std::string::npos) << info.OUT;
}

struct MODE_ROW {
    const char* NAME;
    const char* OPTIONS;
};
const MODE_ROW MODE_ROWS[] = {
    {.NAME = "melodic", .OPTIONS = ""},
    {.NAME = "percussive", .OPTIONS = "--percussive"},
};

class RingtoolImportModes : public RingtoolImportTest,
                            public ::testing::WithParamInterface<MODE_ROW> {};

TEST_P(RingtoolImportModes, EveryProgramAndDrumHasItsInstrumentInTheBank) {
    Track t;
    for (int p = 0; p < 128; p++) t.program(p * 10, p % 9, p).note(p * 10, 8, p % 9, 60);
    for (int key = 27; key <= 87; key++) t.note(key * 10, 8, 9, key);
    import(midi_writer::file(0, 96, {t}), GetParam().OPTIONS);
    const RUN info = ringtool("info OUT.ROL GM.BNK");
    EXPECT_NE(info.OUT.find("missing from the bank: none"), std::string::npos) << info.OUT;
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportModes, ::testing::ValuesIn(MODE_ROWS),
                         test_support::ROW_NAME<MODE_ROW>);

// The bank an import of every program and drum writes names them in one line each.
TEST_F(RingtoolImportTest, TheBankOfEveryProgramAndDrumListsThem) {
    Track t;
    for (int p = 0; p < 128; p++) t.program(p * 10, p % 9, p).note(p * 10, 8, p % 9, 60);
    for (int key = 27; key <= 87; key++) t.note(key * 10, 8, 9, key);
    import(midi_writer::file(0, 96, {t}), "--percussive");
    const RUN bank = ringtool("bank GM.BNK");
    std::istringstream in(bank.OUT);
    int names = 0;
    for (std::string line; std::getline(in, line);) names++;
    EXPECT_GE(names, 16 + 5) << bank.OUT;
}

struct DRUM_ROW {
    const char* NAME;
    std::string options;
    std::vector<std::pair<int, std::string>> voices; // per key: voice, instrument
};

const DRUM_ROW DRUM_ROWS[] = {
    {.NAME = "rhythm mode",
     .options = "--percussive",
     .voices = {{6, "BASSDRUM"}, {7, "SNARE"}, {10, "HIHAT"}, {9, "CYMBAL"}, {8, "TOMTOM"}}},
    {.NAME = "melodic mode",
     .options = "",
     .voices = {{0, "KIT"}, {0, "KIT"}, {0, "KIT"}, {0, "KIT"}, {0, "KIT"}}},
};

class RingtoolImportDrums : public RingtoolImportTest,
                            public ::testing::WithParamInterface<DRUM_ROW> {};

TEST_P(RingtoolImportDrums, TheDrumChannelFeedsThemByKey) {
    const DRUM_ROW& r = GetParam();
    Track t;
    const int keys[] = {36, 38, 42, 49, 45};
    for (int i = 0; i < 5; i++) t.note(i * 96, 48, 9, keys[i]);
    const std::vector<Ev> evs = import(midi_writer::file(0, 96, {t}), r.options);
    const std::vector<Ev> notes = notes_of(evs);
    ASSERT_EQ(notes.size(), 5u);
    std::map<int, std::string> instrument;
    for (const Ev& e : kind_of(evs, "instrument")) instrument[e.voice] = e.a;
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(notes[i].tick, static_cast<int>(i) * 48);
        EXPECT_EQ(notes[i].voice, r.voices[i].first);
        EXPECT_EQ(instrument[notes[i].voice], r.voices[i].second);
    }
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportDrums, ::testing::ValuesIn(DRUM_ROWS),
                         test_support::ROW_NAME<DRUM_ROW>);

struct BEND_ROW {
    const char* NAME;
    int range;    // set by RPN 0 when not 0
    int bend;     // -8192 to 8191
    float factor; // the pitch event's value
    bool clamped;
};

const BEND_ROW BEND_ROWS[] = {
    {.NAME = "a semitone up at the default range",
     .range = 0,
     .bend = 4096,
     .factor = 2.0f,
     .clamped = false},
    {.NAME = "half a semitone down", .range = 0, .bend = -2048, .factor = 0.5f, .clamped = false},
    {.NAME = "a semitone down at a range of 12",
     .range = 12,
     .bend = -683,
     .factor = 0.0f,
     .clamped = false},
    {.NAME = "twelve up is more than the player bends",
     .range = 12,
     .bend = 8191,
     .factor = 326 / 128.0f,
     .clamped = true},
};

class RingtoolImportBends : public RingtoolImportTest,
                            public ::testing::WithParamInterface<BEND_ROW> {};

TEST_P(RingtoolImportBends, BecomePitchEvents) {
    const BEND_ROW& r = GetParam();
    Track t;
    if (r.range) t.control(0, 0, 101, 0).control(0, 0, 100, 0).control(0, 0, 6, r.range);
    t.note(0, 192, 0, 60).bend(96, 0, r.bend);
    RUN rep;
    const std::vector<Ev> pitches =
        kind_of(import(midi_writer::file(0, 96, {t}), "", &rep), "pitch");
    ASSERT_EQ(pitches.size(), 1u);
    EXPECT_EQ(pitches[0].tick, 48);
    EXPECT_NEAR(single_of(pitches[0].a), r.factor, 1.0 / 128);
    EXPECT_EQ(rep.OUT.find("pitch bends held") != std::string::npos, r.clamped) << rep.OUT;
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportBends, ::testing::ValuesIn(BEND_ROWS),
                         test_support::ROW_NAME<BEND_ROW>);

TEST_F(RingtoolImportTest, ABentNoteSoundsAtItsBentPitch) {
    Track t;
    t.program(0, 0, 73).note(0, 384, 0, 60, 127).bend(192, 0, 4096); // C4, then C#4
    import(midi_writer::file(0, 96, {t}));
    double rate = 0;
    const std::vector<short> s = render(rate);
    const double c4 = hz_of(60), cs4 = hz_of(61);
    EXPECT_GT(power(s, rate, c4, 0.1, 0.9), 10 * power(s, rate, cs4, 0.1, 0.9));
    EXPECT_GT(power(s, rate, cs4, 1.1, 1.9), 10 * power(s, rate, c4, 1.1, 1.9));
}

// A good file of one note, and its bytes from AT on replaced (grown where they go past
// its end), or its first N bytes.
std::vector<uint8_t> GOOD_MIDI() {
    Track good;
    good.note(0, 96, 0, 60);
    return midi_writer::file(0, 96, {good});
}
std::vector<uint8_t> EDITED(size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = GOOD_MIDI();
    b.resize(std::max(b.size(), at + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
    return b;
}
std::vector<uint8_t> CUT(size_t n) {
    const std::vector<uint8_t> ok = GOOD_MIDI();
    return std::vector<uint8_t>(ok.begin(), ok.begin() + static_cast<long>(n));
}

struct DAMAGED_ROW {
    const char* NAME;
    std::vector<uint8_t> bytes;
    std::string message;
};

const DAMAGED_ROW DAMAGED_ROWS[] = {
    {.NAME = "empty", .bytes = {}, .message = "not a MIDI file"},
    {.NAME = "not MIDI", .bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0}, .message = "not a MIDI file"},
    {.NAME = "header cut short", .bytes = CUT(10), .message = "header is cut short"},
    {.NAME = "track cut short",
     .bytes = CUT(GOOD_MIDI().size() - 5),
     .message = "chunk is cut short"},
    {.NAME = "five-byte delta time",
     .bytes = EDITED(22, {0x81, 0x81, 0x81, 0x81, 0x01}),
     .message = "delta time"},
    {.NAME = "data byte with no status before it",
     .bytes = EDITED(23, {0x3C}),
     .message = "data byte where"},
    {.NAME = "meta event longer than its track",
     .bytes = EDITED(22, {0x00, 0xFF, 0x01, 0x7F}),
     .message = "meta event"},
    {.NAME = "format 2", .bytes = EDITED(9, {2}), .message = "format-2"},
    {.NAME = "format 7", .bytes = EDITED(9, {7}), .message = "unknown MIDI file format"},
    {.NAME = "no ticks per quarter", .bytes = EDITED(12, {0, 0}), .message = "0 ticks"},
    {.NAME = "tracks missing", .bytes = EDITED(11, {3}), .message = "announces 3 tracks"},
};

class RingtoolImportDamaged : public RingtoolImportTest,
                              public ::testing::WithParamInterface<DAMAGED_ROW> {};

TEST_P(RingtoolImportDamaged, FilesAreRefusedAndNothingIsWritten) {
    const DAMAGED_ROW& r = GetParam();
    // The track's events start at byte 22: delta 00, 90 3C 64, ...
    write("BAD.mid", r.bytes);
    write("KEEP.ROL", {1, 2, 3});
    const RUN run = ringtool("import BAD.mid KEEP.ROL --bank NEW.BNK");
    EXPECT_EQ(run.STATUS, 1);
    EXPECT_NE(run.ERR.find("BAD.mid: "), std::string::npos) << run.ERR;
    EXPECT_NE(run.ERR.find(r.message), std::string::npos) << run.ERR;
    EXPECT_EQ(test_support::READ_BYTES(dir / "KEEP.ROL"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(dir / "NEW.BNK"));

    size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.') left++;
    EXPECT_EQ(left, 0u) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(RingtoolImport, RingtoolImportDamaged, ::testing::ValuesIn(DAMAGED_ROWS),
                         test_support::ROW_NAME<DAMAGED_ROW>);

TEST_F(RingtoolImportTest, TheBankGoesNextToTheSongWithoutBank) {
    Track t;
    t.note(0, 96, 0, 60);
    write("IN.mid", midi_writer::file(0, 96, {t}));
    fs::create_directories(dir / "page");
    const RUN r = ringtool("import IN.mid page/PAGE.ROL");
    ASSERT_EQ(r.STATUS, 0) << r.ERR;
    EXPECT_TRUE(fs::exists(dir / "page" / "GM.BNK"));
    EXPECT_EQ(ringtool("info page/PAGE.ROL page/GM.BNK").STATUS, 0);
}

TEST_F(RingtoolImportTest, SmpteTimingCountsTicksInFramesNotBeats) {
    // 25 frames a second of 40 ticks: 1,000 ticks a second, whatever the tempo says.
    Track t;
    t.tempo(0, 1000000).note(0, 500, 0, 60).note(1500, 500, 0, 64);
    std::vector<uint8_t> bytes = midi_writer::file(0, 0, {t});
    bytes[12] = static_cast<uint8_t>(-25);
    bytes[13] = 40;
    const std::vector<Ev> evs = import(bytes);
    const std::vector<Ev> notes = notes_of(evs);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NEAR(seconds_at(evs, notes[0].tick), 0.0, 1e-9);
    EXPECT_NEAR(seconds_at(evs, notes[1].tick), 1.5, tick_seconds(evs, notes[1].tick));
    EXPECT_NEAR(seconds_at(evs, notes[1].tick + std::stoi(notes[1].b)), 2.0,
                tick_seconds(evs, notes[1].tick));
}

TEST_F(RingtoolImportTest, ATuneTooBigForThePlayerIsCutWhereItStillFits) {
    // Eight channels of quavers with changing velocities for five minutes: far more than
    // the player's 60,000-byte song image holds.
    Track t;
    for (int ch = 0; ch < 8; ch++)
        for (int i = 0; i < 1200; i++)
            t.note(i * 48, 40, ch, 48 + (i + ch * 5) % 36, 30 + (i * 7) % 97);
    RUN rep;
    const std::vector<Ev> notes = notes_of(import(midi_writer::file(0, 96, {t}), "", &rep));
    EXPECT_NE(rep.OUT.find("cut after"), std::string::npos) << rep.OUT;
    const auto size = fs::file_size(dir / "OUT.ROL");
    EXPECT_LE(size, 60000u);
    EXPECT_GT(size, 50000u) << "the cut leaves as much as fits";
    // What is kept is the tune's beginning, every quaver of it on all eight channels.
    ASSERT_GT(notes.size(), 800u);
    std::map<int, int> at_tick;
    int last = 0;
    for (const Ev& n : notes) at_tick[n.tick]++, last = std::max(last, n.tick);
    for (int tick = 0; tick < last; tick += 24) EXPECT_EQ(at_tick[tick], 8) << tick;
}

// A bank the sysop has edited is never overwritten by an import without --bank: only
// the instruments it lacks are added, and the import says which.
TEST_F(RingtoolImportTest, AnEditedBankKeepsItsInstrumentsAndGainsOnlyWhatItLacks) {
    const std::string edited = "instrument PIANO mode=0 voice=0\nmod attack=3 output=20\n"
                               "car attack=4 output=5\n";
    test_support::WRITE_BYTES(dir / "EDITED.txt", {edited.begin(), edited.end()});
    ASSERT_EQ(ringtool("mkbank EDITED.txt GM.BNK").STATUS, 0);
    const std::string piano = ringtool("timbre GM.BNK PIANO").OUT;
    Track t;
    t.program(0, 0, 0).note(0, 96, 0, 60).program(0, 1, 73).note(0, 96, 1, 72);
    write("IN.mid", midi_writer::file(0, 96, {t}));
    const RUN first = ringtool("import IN.mid OUT.ROL");
    ASSERT_EQ(first.STATUS, 0) << first.ERR;
    EXPECT_NE(first.OUT.find("added to GM.BNK: PIPE"), std::string::npos) << first.OUT;
    EXPECT_EQ(ringtool("timbre GM.BNK PIANO").OUT, piano) << "the edit stays";
    EXPECT_NE(ringtool("info OUT.ROL GM.BNK").OUT.find("missing from the bank: none"),
              std::string::npos);
    const std::vector<uint8_t> bank = test_support::READ_BYTES(dir / "GM.BNK");
    const RUN again = ringtool("import IN.mid OUT.ROL");
    ASSERT_EQ(again.STATUS, 0) << again.ERR;
    EXPECT_EQ(test_support::READ_BYTES(dir / "GM.BNK"), bank) << "nothing to add: untouched";
    EXPECT_NE(again.OUT.find("GM.BNK kept"), std::string::npos) << again.OUT;
}

// A failed import replaces nothing: the song is only renamed into place once the bank
// is written too.
TEST_F(RingtoolImportTest, AFailedImportLeavesTheOldSong) {
    Track t;
    t.note(0, 96, 0, 60);
    write("IN.mid", midi_writer::file(0, 96, {t}));
    write("OUT.ROL", {1, 2, 3});
    const RUN r = ringtool("import IN.mid OUT.ROL --bank no/such/folder/GM.BNK");
    EXPECT_EQ(r.STATUS, 1);
    EXPECT_NE(r.ERR.find("cannot write no/such/folder/GM.BNK"), std::string::npos) << r.ERR;
    EXPECT_EQ(test_support::READ_BYTES(dir / "OUT.ROL"), (std::vector<uint8_t>{1, 2, 3}));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// A file with no notes is no page tune: refused, nothing written.
TEST_F(RingtoolImportTest, AFileWithNoNotesIsRefused) {
    Track t;
    t.tempo(0, 500000).program(0, 0, 5).control(10, 0, 7, 100);
    write("IN.mid", midi_writer::file(0, 96, {t}));
    const RUN r = ringtool("import IN.mid OUT.ROL");
    EXPECT_EQ(r.STATUS, 1);
    EXPECT_NE(r.ERR.find("IN.mid: holds no notes"), std::string::npos) << r.ERR;
    EXPECT_FALSE(fs::exists(dir / "OUT.ROL"));
    EXPECT_FALSE(fs::exists(dir / "GM.BNK"));
}

// Drum hits struck on one tick are merged into one; the report counts them apart from
// the notes no voice could take.
TEST_F(RingtoolImportTest, MergedDrumHitsAreCountedApart) {
    Track t;
    t.note(0, 48, 9, 36).note(0, 48, 9, 35).note(96, 48, 9, 42).note(96, 48, 9, 44);
    RUN rep;
    import(midi_writer::file(0, 96, {t}), "--percussive", &rep);
    EXPECT_NE(rep.OUT.find("0 dropped (no voice free, or not playable)"), std::string::npos)
        << rep.OUT;
    EXPECT_NE(rep.OUT.find("2 drum hits merged with another on the same tick"), std::string::npos)
        << rep.OUT;
}

// ---- loudness: measured from renders ----

// The RMS level in dB (full scale 0) of a 16-bit render over [FROM, TO) seconds.
double rms_db(const std::vector<short>& s, double rate, double from, double to) {
    const auto a = static_cast<size_t>(from * rate);
    const auto b = std::min(s.size(), static_cast<size_t>(to * rate));
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += static_cast<double>(s[i]) * s[i];
    return 10 * std::log10(std::max(sum / static_cast<double>(std::max<size_t>(b - a, 1)), 1e-9) /
                           (32768.0 * 32768.0));
}

// A chord of three held flutes and a piano, two seconds at VELOCITY and channel volume
// CC7; then, when SECOND_VELOCITY is given, two more seconds at it.
std::vector<uint8_t> loudness_file(int velocity, int cc7, int second_velocity = 0) {
    Track t;
    for (int ch : {0, 1}) t.program(0, ch, ch == 0 ? 73 : 0).control(0, ch, 7, cc7);
    for (int part = 0; part < (second_velocity ? 2 : 1); part++) {
        const int v = part == 0 ? velocity : second_velocity;
        for (int key : {60, 64, 67}) t.note(part * 384, 384, 0, key, v);
        t.note(part * 384, 384, 1, 48, v);
    }
    return midi_writer::file(0, 96, {t});
}

struct LoudnessRow {
    const char* name;
    std::vector<uint8_t> a, b; // two tunes, or one (b empty): its two halves
    std::string options;
    double want_db; // b's level less a's
    double within_db;
};

class ImportLoudness : public RingtoolImportTest, public testing::WithParamInterface<LoudnessRow> {
  protected:
    // The RMS of the import's render over the steady part of [FROM, TO) seconds.
    double level(const std::vector<uint8_t>& midi, const std::string& options, double from,
                 double to) {
        import(midi, options);
        double rate = 0;
        const std::vector<short> s = render(rate);
        return rms_db(s, rate, from + 0.2, to - 0.1);
    }
    void TestBody() override {}
};

// The General MIDI curve: 40 log10 of each of velocity and channel volume over 127.
double gm_db(int velocity, int cc7) {
    return 40 * std::log10(velocity / 127.0) + 40 * std::log10(cc7 / 127.0);
}

TEST_P(ImportLoudness, FollowsTheGeneralMidiCurve) {
    const LoudnessRow& r = GetParam();
    double a = 0, b = 0;
    if (r.b.empty()) {
        a = level(r.a, r.options, 0, 2);
        b = level(r.a, r.options, 2, 4);
    } else {
        a = level(r.a, r.options, 0, 2);
        b = level(r.b, r.options, 0, 2);
    }
    std::printf("loudness %s: %.1f dB and %.1f dB RMS, %+.1f dB (wanted %+.1f within %.0f)\n",
                r.name, a, b, b - a, r.want_db, r.within_db);
    EXPECT_NEAR(b - a, r.want_db, r.within_db) << a << " dB and " << b << " dB";
}

const LoudnessRow LOUDNESS_ROWS[] = {
    {.name = "soft_file_against_loud_file",
     .a = loudness_file(120, 127),
     .b = loudness_file(40, 64),
     .options = "",
     .want_db = 0,
     .within_db = 6},
    {.name = "soft_file_against_loud_file_not_normalised",
     .a = loudness_file(120, 127),
     .b = loudness_file(40, 64),
     .options = "--no-normalise",
     .want_db = gm_db(40, 64) - gm_db(120, 127),
     .within_db = 6},
    {.name = "velocity_40_after_120_in_one_tune",
     .a = loudness_file(120, 100, 40),
     .b = {},
     .options = "",
     .want_db = gm_db(40, 100) - gm_db(120, 100),
     .within_db = 3},
};
INSTANTIATE_TEST_SUITE_P(Rows, ImportLoudness, testing::ValuesIn(LOUDNESS_ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds() {
    Track busy(true, true);
    busy.tempo(0, 450000).program(0, 0, 19).program(0, 9, 0).control(0, 0, 7, 90);
    for (int i = 0; i < 16; i++) {
        busy.note(i * 48, 60, 0, 60 + i % 12, 40 + i * 5);
        busy.note(i * 48, 20, 9, i % 2 ? 38 : 36);
        busy.bend(i * 48 + 24, 0, i * 500 - 4000);
    }
    busy.control(0, 0, 101, 0).control(0, 0, 100, 0).control(0, 0, 6, 7).tempo(400, 300000);
    std::vector<uint8_t> cut = scale_file();
    // Erased rather than resized: GCC's release build warns of a growth resize never makes.
    cut.erase(cut.end() - 9, cut.end());
    return {{"scale.mid", scale_file()},
            {"busy-running-status.mid", midi_writer::file(0, 120, {busy})},
            {"cut.mid", cut}};
}

TEST_F(RingtoolImportTest, FuzzSeedsAreCurrent) {
    test_support::EXPECT_SEEDS_CURRENT("midi_fuzz", seeds());
}

} // namespace
