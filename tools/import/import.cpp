// The MIDI import's steps: the MIDI file's events merged into time order and timed in
// seconds by its tempo map; a ROL tempo map the player can play (whole beats per minute)
// and the ROL tick of every moment under it; notes spread over the monophonic voices;
// each voice's note, instrument, volume and pitch tracks.
//
// Time is kept exact to the player's clock rather than to the MIDI beat: every event's
// ROL tick is rounded from its time in seconds under the ROL tempo map the player uses,
// so that the rounding never adds up over the song, whatever tempi the file asks for.
#include "tools/import/import.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "tools/score/score.h"

namespace midi_import {

namespace {

constexpr int MAX_TICK = 32767;
constexpr int PREFERRED_TICKS_PER_BEAT = 48;
constexpr int DRUM_CHANNEL = 9;

constexpr const char* FAMILIES[16] = {
    "PIANO", "CHROMPER", "ORGAN",   "GUITAR", "BASS",  "STRINGS", "ENSEMBLE", "BRASS",
    "REED",  "PIPE",     "SYNLEAD", "SYNPAD", "SYNFX", "ETHNIC",  "PERCUSS",  "SOUNDFX"};

// ---- the MIDI file in seconds ----

struct Tempo {
    double at;  // seconds
    double bpm; // quarter notes a minute
};

// A note as the file plays it.
struct Note {
    uint8_t channel; // 0 to 15
    int key, velocity, program;
    double start, end; // seconds
};

// A channel's control that changes over time: its level (dB, 0 loudest) or its bend
// (semitones).
struct Change {
    double at;
    double value;
};

// General MIDI's loudness curve: a velocity, channel volume or expression V of 127 as
// 40 log10(V / 127) dB.
constexpr double SILENT_DB = -96;
double level_db(int v) {
    return v <= 0 ? SILENT_DB : 40 * std::log10(v / 127.0);
}

struct Channel {
    int program = 0;
    int volume = 100, expression = 127;
    int bend = 8192;
    double bend_range = 2;
    int rpn_msb = 127, rpn_lsb = 127;
    std::array<std::deque<size_t>, 128> sounding; // each key's notes not yet released
    std::vector<Change> levels{{0, level_db(100)}};
    std::vector<Change> bends{{0, 0}};
};

struct Timeline {
    std::vector<Tempo> tempi; // metrical files only; starts at 0
    std::vector<Note> notes;
    std::array<Channel, 16> channels;
    int meter = 4;
    double end = 0;
};

struct Merged {
    const midi::Event* event;
    size_t track, index;
};

double value_at(const std::vector<Change>& changes, double at) {
    auto it = std::upper_bound(changes.begin(), changes.end(), at,
                               [](double t, const Change& c) { return t < c.at; });
    return it == changes.begin() ? changes.front().value : std::prev(it)->value;
}

// A channel message at NOW seconds: notes started and released, the controls followed.
void channel_event(Timeline& tl, const midi::Event& e, double now) {
    Channel& ch = tl.channels[e.status & 0x0F];
    const uint8_t channel = e.status & 0x0F;
    switch (e.status & 0xF0) {
    case 0x90:
        if (e.data2 != 0) {
            ch.sounding[e.data1].push_back(tl.notes.size());
            tl.notes.push_back({channel, e.data1, e.data2, ch.program, now, -1});
            break;
        }
        [[fallthrough]];
    case 0x80: {
        // Two notes of one key: a release ends the one that started first.
        std::deque<size_t>& on = ch.sounding[e.data1];
        if (!on.empty()) {
            tl.notes[on.front()].end = now;
            on.pop_front();
        }
        break;
    }
    case 0xB0:
        switch (e.data1) {
        case 7:
        case 11:
            (e.data1 == 7 ? ch.volume : ch.expression) = e.data2;
            ch.levels.push_back({now, level_db(ch.volume) + level_db(ch.expression)});
            break;
        case 101:
            ch.rpn_msb = e.data2;
            break;
        case 100:
            ch.rpn_lsb = e.data2;
            break;
        case 6:
            if (ch.rpn_msb == 0 && ch.rpn_lsb == 0) ch.bend_range = e.data2;
            break;
        case 38:
            if (ch.rpn_msb == 0 && ch.rpn_lsb == 0)
                ch.bend_range = std::floor(ch.bend_range) + e.data2 / 100.0;
            break;
        case 121: // reset all controllers
            ch.volume = 100;
            ch.expression = 127;
            ch.bend = 8192;
            ch.levels.push_back({now, level_db(100)});
            ch.bends.push_back({now, 0});
            break;
        }
        break;
    case 0xC0:
        ch.program = e.data1;
        break;
    case 0xE0:
        ch.bend = e.data1 | (e.data2 << 7);
        ch.bends.push_back({now, (ch.bend - 8192) / 8192.0 * ch.bend_range});
        break;
    }
}

Timeline read_timeline(const midi::File& file) {
    std::vector<Merged> all;
    for (size_t t = 0; t < file.tracks.size(); t++)
        for (size_t i = 0; i < file.tracks[t].events.size(); i++)
            all.push_back({&file.tracks[t].events[i], t, i});
    std::stable_sort(all.begin(), all.end(), [](const Merged& a, const Merged& b) {
        return a.event->tick < b.event->tick;
    });

    Timeline tl;
    tl.tempi.push_back({0, 120});
    bool meter_seen = false;
    // Seconds at the tick of the last tempo change, and that tick.
    double base_seconds = 0;
    uint64_t base_tick = 0;
    double seconds_per_tick =
        file.frames_per_second != 0
            ? 1.0 /
                  ((file.frames_per_second == 29 ? 29.97 : file.frames_per_second) * file.division)
            : 0.5 / file.division;
    for (const Merged& m : all) {
        const midi::Event& e = *m.event;
        const double now =
            base_seconds + static_cast<double>(e.tick - base_tick) * seconds_per_tick;
        tl.end = std::max(tl.end, now);
        if (e.kind == midi::Event::TEMPO) {
            if (file.frames_per_second != 0) continue;
            base_seconds = now;
            base_tick = e.tick;
            seconds_per_tick = e.tempo / 1e6 / file.division;
            const double bpm = 60e6 / e.tempo;
            if (tl.tempi.back().at == now)
                tl.tempi.back().bpm = bpm;
            else
                tl.tempi.push_back({now, bpm});
            continue;
        }
        if (e.kind == midi::Event::METER) {
            if (!meter_seen && e.data1 >= 1 && e.data1 <= 32) tl.meter = e.data1;
            meter_seen = true;
            continue;
        }
        channel_event(tl, e, now);
    }
    for (Note& n : tl.notes)
        if (n.end < 0) n.end = tl.end; // never released: it sounds to the end
    return tl;
}

// ---- the ROL tempo map ----

// One stretch of constant tempo in the ROL song, from ROL tick TICK (played at SECONDS).
struct Segment {
    int64_t tick;
    double seconds;
    int bpm;    // what the player plays: whole beats a minute
    uint32_t k; // the tempo event's factor in 1/128 (the basic tempo's is 128)
};

class TempoMap {
  public:
    TempoMap(const std::vector<Tempo>& tempi, int ticks_per_beat) : tpb_(ticks_per_beat) {
        basic_ = std::clamp(static_cast<int>(std::lround(tempi.front().bpm)), 1, 255);
        for (const Tempo& t : tempi) {
            uint32_t k = 0;
            const int bpm = playable(t.bpm, k);
            if (!segments_.empty() && segments_.back().bpm == bpm) continue;
            const int64_t tick = segments_.empty() ? 0 : tick_of(t.at);
            if (!segments_.empty() && segments_.back().tick == tick) {
                // Two changes on one tick: the later one stands from the earlier's start.
                segments_.back().bpm = bpm;
                segments_.back().k = k;
                continue;
            }
            const double seconds = segments_.empty() ? 0 : seconds_of(tick);
            segments_.push_back({tick, seconds, bpm, k});
        }
    }
    int basic() const { return basic_; }
    const std::vector<Segment>& segments() const { return segments_; }

    // The nearest ROL tick to AT seconds under the tempi the player plays.
    int64_t tick_of(double at) const {
        const Segment& s = segment_at(at);
        return s.tick + std::llround((at - s.seconds) * s.bpm * tpb_ / 60.0);
    }
    double seconds_of(int64_t tick) const {
        auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                   [](int64_t t, const Segment& s) { return t < s.tick; });
        const Segment& s = *std::prev(it);
        return s.seconds + static_cast<double>(tick - s.tick) * 60.0 / (s.bpm * tpb_);
    }

  private:
    // The player's tempo for a wanted BPM: factor K/128 of the basic tempo, truncated to
    // whole beats (as the player computes it), the nearest it can come.
    int playable(double bpm, uint32_t& k_out) const {
        int best = 0;
        double best_error = 1e300;
        const double want = bpm * 128 / basic_;
        const int64_t near =
            std::clamp<int64_t>(static_cast<int64_t>(std::min(want, 1e6)), 3, 32765);
        for (int64_t k = near - 2; k <= near + 2; k++) {
            const int got = static_cast<int>(k * basic_ / 128);
            if (got < 1 || got > 32767) continue;
            const double error = std::fabs(got - bpm);
            if (error < best_error || (error == best_error && k == 128)) {
                best_error = error;
                best = got;
                k_out = static_cast<uint32_t>(k);
            }
        }
        if (best == 0) best = basic_, k_out = 128;
        return best;
    }
    const Segment& segment_at(double at) const {
        auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                                   [](double t, const Segment& s) { return t < s.seconds; });
        return it == segments_.begin() ? segments_.front() : *std::prev(it);
    }

    int tpb_;
    int basic_ = 120;
    std::vector<Segment> segments_;
};

uint32_t single_bits(double v) {
    const auto f = static_cast<float>(v);
    uint32_t bits = 0;
    static_assert(sizeof f == sizeof bits);
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// ---- voices ----

struct Placed {
    int64_t start, end; // ROL ticks, end > start
    int key, velocity;
    uint8_t channel;
    std::string instrument;
    double seconds; // the start in the MIDI file
    int program;
};

const char* const DRUM_NAMES[5] = {"BASSDRUM", "SNARE", "TOMTOM", "CYMBAL", "HIHAT"};
const char* const DRUM_WORDS[5] = {"bass", "snare", "tom", "cymbal", "hihat"};

// The carrier's own attenuation (0-63) of each instrument of the General MIDI bank: the
// driver scales a voice's volume over what is left of the 63 steps.
int carrier_level(const std::string& instrument) {
    static const std::vector<score::Instrument> BANK = [] {
        std::vector<score::Instrument> ins;
        std::vector<score::Error> errors;
        score::parse_bank(GM_BANK_TEXT, ins, errors);
        return ins;
    }();
    for (const score::Instrument& i : BANK)
        if (i.name == instrument) return i.timbre.OP1.OUTPUT;
    return 0;
}

// The driver's volume (in 1/128) that puts a voice LEVEL dB below full, the driver
// attenuating by (63 - its level) * (1 - volume) steps of 0.75 dB.
int volume_for(double level, int carrier) {
    const double steps = -level / 0.75;
    const double range = 63 - std::clamp(carrier, 0, 62);
    return std::clamp(static_cast<int>(std::lround((1 - steps / range) * 128)), 0, 128);
}

} // namespace

const char* program_instrument(int program) {
    return FAMILIES[(program & 127) / 8];
}

DrumMap default_drums() {
    DrumMap m;
    auto set = [&m](std::initializer_list<int> keys, int voice, int note) {
        for (int k : keys) m[static_cast<size_t>(k)] = {voice, note};
    };
    set({35, 36, 86, 87}, 6, 36);              // kicks, surdos
    set({37, 38, 39, 40}, 7, 60);              // side stick, snares, clap
    set({42, 44, 46, 54, 69, 70, 82}, 10, 72); // hi-hats, tambourine, cabasa, maracas, shaker
    set({49, 51, 52, 53, 55, 57, 59}, 9, 72);  // crashes, rides, china, splash
    // Toms low to high, then bongos, congas and timbales, each at a note of its own.
    const int toms[][2] = {{41, 55}, {43, 57}, {45, 59}, {47, 62}, {48, 64}, {50, 67}, {60, 74},
                           {61, 69}, {62, 67}, {63, 66}, {64, 62}, {65, 71}, {66, 64}};
    for (const auto& t : toms) m[static_cast<size_t>(t[0])] = {8, t[1]};
    return m;
}

bool parse_drum_map(std::string_view text, DrumMap& map, std::string& why) {
    int line_no = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(at, end - at));
        at = end + 1;
        line_no++;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        char drum[16] = {};
        int key = -1, note = 0, used = 0;
        const int got = std::sscanf(line.c_str(), "%d %15s %d %n", &key, drum, &note, &used);
        if (got <= 0) {
            bool blank = true;
            for (char ch : line) blank = blank && std::isspace(static_cast<unsigned char>(ch));
            if (blank) continue;
        }
        int voice = -2;
        if (std::strcmp(drum, "none") == 0) voice = NO_DRUM;
        for (int d = 0; d < 5; d++)
            if (std::strcmp(drum, DRUM_WORDS[d]) == 0) voice = 6 + d;
        if (got < 2 || key < 0 || key > 127 || voice == -2 ||
            (got == 3 && (note < 1 || note > 127))) {
            why = "line " + std::to_string(line_no) +
                  ": expected 'KEY DRUM [NOTE]', KEY 0-127, DRUM bass, snare, tom, cymbal, hihat "
                  "or none, NOTE 1-127";
            return false;
        }
        Drum& d = map[static_cast<size_t>(key)];
        d.voice = voice;
        if (got == 3) d.note = note;
        if (got < 3 && voice != NO_DRUM && d.note == 0)
            d.note = voice == 6 ? 36 : voice == 7 ? 60 : 72;
    }
    return true;
}

namespace {

// The part of the tune kept, at the speed asked for, with its own time from 0: notes
// that sound across its start begin there, notes past its end are cut.
void keep_part(Timeline& tl, const Options& o) {
    const double stretch = 100.0 / std::clamp(o.tempo_percent, 1, 100000);
    const double from = o.from_seconds * stretch;
    const double until = std::min(tl.end * stretch, from + o.length_seconds * stretch);
    std::vector<Tempo> tempi;
    for (const Tempo& t : tl.tempi) {
        const Tempo shifted{std::max(0.0, t.at * stretch - from), t.bpm / stretch};
        if (!tempi.empty() && shifted.at == 0)
            tempi.back() = shifted;
        else if (t.at * stretch < until)
            tempi.push_back(shifted);
    }
    tl.tempi = tempi;
    std::vector<Note> notes;
    for (Note n : tl.notes) {
        n.start = n.start * stretch - from;
        n.end = std::min(n.end * stretch, until) - from;
        if (n.end <= 0 || n.start >= until - from) continue;
        n.start = std::max(n.start, 0.0);
        notes.push_back(n);
    }
    tl.notes = notes;
    for (Channel& ch : tl.channels)
        for (std::vector<Change>* changes : {&ch.levels, &ch.bends})
            for (Change& c : *changes) c.at = c.at * stretch - from;
    tl.end = std::max(0.0, until - from);
}

// The finest resolution whose last tick fits the ROL format; false with the reason.
bool choose_resolution(const Timeline& tl, int& tpb, std::string& why) {
    tpb = PREFERRED_TICKS_PER_BEAT;
    for (;;) {
        const int64_t last = TempoMap(tl.tempi, tpb).tick_of(tl.end) + 1;
        if (last <= MAX_TICK) return true;
        const int next = std::min<int>(tpb - 1, static_cast<int>(tpb * (MAX_TICK - 1) / last));
        if (next < 1) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.0f", tl.end);
            why = std::string("the tune lasts ") + seconds +
                  " seconds, longer than a ROL song can count (32,767 ticks)";
            return false;
        }
        tpb = next;
    }
}

// One conversion's steps and what they share.
struct Conversion {
    const Timeline& tl;
    const TempoMap& map;
    const Options& options;
    tools::SONG& song;
    Report& report;
    int64_t end_tick = 0;
    double gain_db = 0; // added to every note's level
    std::vector<Placed> notes;
    std::vector<Placed> drums[5];
    std::vector<std::vector<Placed>> voices = std::vector<std::vector<Placed>>(rol::NR_VOICES);
};

// The song's header and its tempo events.
void write_header(Conversion& c, int tpb) {
    c.song = tools::SONG{};
    c.song.MUSIC_MODE = c.options.percussive ? 0 : 1;
    c.song.TICKS_IN_BEAT = static_cast<int16_t>(tpb);
    c.song.BEATS_IN_MEASURE = static_cast<int16_t>(c.tl.meter);
    c.song.BASIC_TEMPO = single_bits(c.map.basic());
    for (const Segment& s : c.map.segments()) {
        if ((s.tick == 0 && s.k == 128) || s.tick >= c.end_tick) continue;
        c.song.TEMPOS.push_back(
            tools::TEMPO(static_cast<int16_t>(s.tick), single_bits(s.k / 128.0)));
    }
    c.report.tempo_changes = static_cast<int>(c.song.TEMPOS.size());
    c.report.ticks_per_beat = tpb;
}

bool by_start(const Placed& a, const Placed& b) {
    return a.start != b.start       ? a.start < b.start
           : a.channel != b.channel ? a.channel < b.channel
                                    : a.key < b.key;
}

// The loudest the note is while it sounds, in dB.
double loudest(const Timeline& tl, const Note& n) {
    const std::vector<Change>& levels = tl.channels[n.channel].levels;
    double top = value_at(levels, n.start);
    for (const Change& c : levels)
        if (c.at > n.start && c.at < n.end) top = std::max(top, c.value);
    return level_db(n.velocity) + top;
}

// The instrument a melodic note plays with.
std::string instrument_of(const Options& o, const Note& n) {
    if (!o.channel_instruments[n.channel].empty()) return o.channel_instruments[n.channel];
    if (n.channel == DRUM_CHANNEL) return "KIT";
    const std::string& chosen = o.program_instruments[static_cast<size_t>(n.program & 127)];
    return chosen.empty() ? program_instrument(n.program) : chosen;
}

// Notes onto the ROL grid, in the order they start; the drums' hits apart.
void place_notes(Conversion& c) {
    const Options& o = c.options;
    double top = SILENT_DB;
    for (const Note& n : c.tl.notes) {
        if ((o.channels >> n.channel & 1) == 0) continue;
        Placed p{c.map.tick_of(n.start), 0, n.key, n.velocity, n.channel, {}, n.start, n.program};
        p.end = std::min(std::max(p.start + 1, c.map.tick_of(n.end)), c.end_tick);
        if (p.start >= c.end_tick) continue;
        top = std::max(top, loudest(c.tl, n));
        if (n.channel == DRUM_CHANNEL && o.percussive) {
            const Drum& d = o.drums[static_cast<size_t>(n.key & 127)];
            if (d.voice == NO_DRUM) {
                c.report.drums_left_out++;
                continue;
            }
            p.key = d.note;
            p.instrument = DRUM_NAMES[d.voice - 6];
            c.drums[d.voice - 6].push_back(p);
            continue;
        }
        p.instrument = instrument_of(o, n);
        if (n.channel != DRUM_CHANNEL) p.key += o.transpose;
        if (p.key <= 0 || p.key > 127) { // note 0 is a rest in a ROL song
            c.report.dropped++;
            continue;
        }
        c.notes.push_back(p);
    }
    c.gain_db = o.normalise && top > SILENT_DB ? -top : 0;
    std::stable_sort(c.notes.begin(), c.notes.end(), by_start);
}

// Each voice's notes; a voice plays one note at a time. A free voice that last played
// the note's channel is taken first, then one never used, then the one idle longest;
// with none free, the note that started first is cut.
void assign_voices(Conversion& c) {
    const size_t melodic = c.options.percussive ? 6 : 9;
    std::vector<int> last_channel(melodic, -1);
    constexpr size_t NO_VOICE = SIZE_MAX;
    for (const Placed& n : c.notes) {
        size_t pick = NO_VOICE;
        for (int pass = 0; pass < 3 && pick == NO_VOICE; pass++) {
            int64_t idle_since = INT64_MAX;
            for (size_t v = 0; v < melodic; v++) {
                std::vector<Placed>& vn = c.voices[v];
                const bool free = vn.empty() || vn.back().end <= n.start;
                if (!free) continue;
                if (pass == 0 && last_channel[v] == n.channel) {
                    pick = v;
                    break;
                }
                if (pass == 1 && vn.empty()) {
                    pick = v;
                    break;
                }
                if (pass == 2 && vn.back().end < idle_since) idle_since = vn.back().end, pick = v;
            }
        }
        if (pick == NO_VOICE) {
            int64_t oldest = INT64_MAX;
            for (size_t v = 0; v < melodic; v++)
                if (c.voices[v].back().start < oldest) oldest = c.voices[v].back().start, pick = v;
            Placed& cut = c.voices[pick].back();
            if (cut.start == n.start) {
                c.voices[pick].pop_back();
                c.report.dropped++;
            } else {
                cut.end = n.start;
                c.report.shortened++;
            }
        }
        c.voices[pick].push_back(n);
        last_channel[pick] = n.channel;
    }
}

// The snare and the hi-hat are keyed on one channel's frequency, the tom-tom and the
// cymbal on another's: a hit struck while its partner sounds takes the partner's note,
// so that neither retunes the other.
void share_pitches(std::vector<Placed>& a, std::vector<Placed>& b) {
    size_t i = 0, j = 0;
    const Placed* sounding_a = nullptr;
    const Placed* sounding_b = nullptr;
    while (i < a.size() || j < b.size()) {
        const bool take_a = j >= b.size() || (i < a.size() && a[i].start <= b[j].start);
        Placed& h = take_a ? a[i++] : b[j++];
        const Placed* partner = take_a ? sounding_b : sounding_a;
        if (partner != nullptr && partner->start <= h.start && h.start < partner->end)
            h.key = partner->key;
        (take_a ? sounding_a : sounding_b) = &h;
    }
}

// Each drum sounds until its next hit at the latest; hits on one tick are one hit.
void merge_drums(Conversion& c) {
    for (size_t d = 0; d < 5; d++) {
        std::vector<Placed>& hits = c.drums[d];
        std::stable_sort(hits.begin(), hits.end(), by_start);
        std::vector<Placed>& out = c.voices[6 + d];
        for (const Placed& h : hits) {
            if (!out.empty() && out.back().start == h.start) {
                c.report.merged++;
                continue;
            }
            if (!out.empty() && out.back().end > h.start) out.back().end = h.start;
            out.push_back(h);
        }
        c.report.drum_hits[d] = out.size();
    }
    share_pitches(c.voices[7], c.voices[10]);
    share_pitches(c.voices[8], c.voices[9]);
}

int16_t t16(int64_t t) {
    return static_cast<int16_t>(t);
}

// A voice's track as it is written: the instrument, volume and pitch last set.
struct TrackState {
    tools::SONG_VOICE& sv;
    std::string instrument;
    int volume = -1, pitch = 128;
};

// One note's volume and pitch events: at its start, and at every change of its
// channel while it sounds.
void note_controls(Conversion& c, TrackState& st, const Placed& n, bool drum) {
    const Channel& ch = c.tl.channels[n.channel];
    const int carrier = carrier_level(n.instrument);
    auto set_volume = [&](int64_t tick, double channel_db) {
        const int k = volume_for(level_db(n.velocity) + channel_db + c.gain_db, carrier);
        if (k == st.volume) return;
        st.volume = k;
        st.sv.VOLS.push_back(tools::VOL(t16(tick), single_bits(k / 128.0)));
    };
    auto set_bend = [&](int64_t tick, double semitones) {
        // The player bends by (factor - 1) semitones, factors 0 to 2.55 in 1/128.
        int k = static_cast<int>(std::lround((1 + semitones) * 128));
        if (k < 0 || k > 326) c.report.bends_clamped++;
        k = std::clamp(k, 0, 326);
        if (k == st.pitch) return;
        st.pitch = k;
        st.sv.PITCHES.push_back(tools::PITCH(t16(tick), single_bits(k / 128.0)));
    };
    const double start_s = n.seconds;
    set_volume(n.start, value_at(ch.levels, start_s));
    if (!drum) set_bend(n.start, value_at(ch.bends, start_s));
    auto inside = [&](const std::vector<Change>& changes, auto&& apply) {
        auto it = std::upper_bound(changes.begin(), changes.end(), start_s,
                                   [](double t, const Change& ch2) { return t < ch2.at; });
        for (; it != changes.end(); ++it) {
            const int64_t tick = c.map.tick_of(it->at);
            if (tick >= n.end) break;
            apply(std::max(tick, n.start), it->value);
        }
    };
    inside(ch.levels, set_volume);
    if (!drum) inside(ch.bends, set_bend);
}

// Where a voice's notes came from, for the score's comment.
void note_source(std::string& sources, const Placed& n, bool drum) {
    char one[64];
    if (drum || n.channel == DRUM_CHANNEL)
        std::snprintf(one, sizeof one, "MIDI channel %d", n.channel + 1);
    else
        std::snprintf(one, sizeof one, "MIDI channel %d program %d", n.channel + 1, n.program + 1);
    if (sources.find(one) != std::string::npos) return;
    sources += (sources.empty() ? "" : ", ") + std::string(one);
}

// Every voice's four tracks; the song's length.
void write_tracks(Conversion& c) {
    int64_t song_end = 0;
    for (size_t v = 0; v < c.song.VOICES.size(); v++) {
        TrackState st{c.song.VOICES[v], {}};
        int64_t at = 0;
        const bool drum = c.options.percussive && v >= 6;
        for (const Placed& n : c.voices[v]) {
            if (n.instrument != st.instrument) {
                st.instrument = n.instrument;
                st.sv.INSTRS.push_back(tools::INSTR(t16(n.start), st.instrument));
            }
            note_controls(c, st, n, drum);
            note_source(c.report.sources[v], n, drum);
            if (n.start > at) st.sv.NOTES.push_back(tools::NOTE(0, t16(n.start - at)));
            st.sv.NOTES.push_back(tools::NOTE(static_cast<int16_t>(n.key), t16(n.end - n.start)));
            at = n.end;
            c.report.notes++;
        }
        if (!c.voices[v].empty()) c.report.voices++;
        song_end = std::max(song_end, at);
    }
    c.report.seconds = c.map.seconds_of(song_end);
    c.report.ticks = song_end;
}

} // namespace

bool convert(const midi::File& file, const Options& options, tools::SONG& song, Report& report,
             std::string& why) {
    if (file.format == 2) {
        why = "a format-2 MIDI file holds independent sequences, not one song; only formats 0 "
              "and 1 are imported";
        return false;
    }
    report = Report{};
    Timeline tl = read_timeline(file);
    keep_part(tl, options);
    int tpb = 0;
    if (!choose_resolution(tl, tpb, why)) return false;
    const TempoMap map(tl.tempi, tpb);
    Conversion c{tl, map, options, song, report,
                 0,  0,   {},      {},   std::vector<std::vector<Placed>>(rol::NR_VOICES)};
    c.end_tick = map.tick_of(tl.end) + 1;
    write_header(c, tpb);
    place_notes(c);
    assign_voices(c);
    merge_drums(c);
    write_tracks(c);
    if (report.notes == 0) {
        const bool narrowed =
            options.from_seconds > 0 || options.length_seconds < 1e12 || options.channels != 0xFFFF;
        why = narrowed ? "holds no notes in the part and channels chosen" : "holds no notes";
        return false;
    }
    return true;
}

bool convert_to_fit(const midi::File& file, Options options, size_t limit, tools::SONG& song,
                    Report& report, std::string& why) {
    if (!convert(file, options, song, report, why)) return false;
    // Each trial conversion below starts its report anew: the whole tune's length is kept.
    const double full = report.seconds;
    report.full_seconds = full;
    if (tools::WRITE_SONG(song).size() <= limit) return true;
    // The file's size grows with the length kept: the longest that fits, by halves, to a
    // few milliseconds. Each trial chooses its own resolution, as the kept part allows.
    const double stretch = 100.0 / std::clamp(options.tempo_percent, 1, 100000);
    double fits = 0, too_big = std::min(options.length_seconds, full / stretch);
    while (too_big - fits > 0.002) {
        options.length_seconds = (fits + too_big) / 2;
        const bool ok = convert(file, options, song, report, why);
        (ok && tools::WRITE_SONG(song).size() <= limit ? fits : too_big) = options.length_seconds;
    }
    options.length_seconds = fits;
    if (fits == 0 || !convert(file, options, song, report, why)) {
        why = "not even the tune's first moment fits a song";
        return false;
    }
    report.cut = true;
    report.full_seconds = full;
    return true;
}

} // namespace midi_import
