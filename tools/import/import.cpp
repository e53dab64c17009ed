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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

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

// A channel's control that changes over time: its volume (0-1) or its bend (semitones).
struct Change {
    double at;
    double value;
};

struct Channel {
    int program = 0;
    int volume = 100, expression = 127;
    int bend = 8192;
    double bend_range = 2;
    int rpn_msb = 127, rpn_lsb = 127;
    std::array<std::deque<size_t>, 128> sounding; // each key's notes not yet released
    std::vector<Change> volumes{{0, 100.0 / 127}};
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
            ch.volumes.push_back({now, ch.volume / 127.0 * ch.expression / 127.0});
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
            ch.volumes.push_back({now, 100.0 / 127});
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
    const char* instrument;
    double seconds; // the start in the MIDI file
};

// General MIDI drum keys onto the rhythm-mode drum voices (6 bass drum, 7 snare, 8 tom,
// 9 cymbal, 10 hi-hat) and the pitch each is keyed at.
void drum_of(int key, int& voice, int& pitch) {
    if (key == 35 || key == 36)
        voice = 6, pitch = 36;
    else if (key >= 37 && key <= 40)
        voice = 7, pitch = 60;
    else if (key == 42 || key == 44 || key == 46 || key == 54 || key >= 69)
        voice = 10, pitch = 72;
    else if (key == 49 || key == 51 || key == 52 || key == 53 || key == 55 || key == 57 ||
             key == 59)
        voice = 9, pitch = 72;
    else
        voice = 8, pitch = key <= 43 ? 55 : key <= 47 ? 60 : 67; // toms, congas, bongos
}

const char* const DRUM_NAMES[5] = {"BASSDRUM", "SNARE", "TOMTOM", "CYMBAL", "HIHAT"};

} // namespace

const char* program_instrument(int program) {
    return FAMILIES[(program & 127) / 8];
}

namespace {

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
        if ((s.tick == 0 && s.k == 128) || s.tick >= c.options.end_tick) continue;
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

// Notes onto the ROL grid, in the order they start; the drums' hits apart.
void place_notes(Conversion& c) {
    for (const Note& n : c.tl.notes) {
        Placed p{c.map.tick_of(n.start),        0,      n.key, n.velocity, n.channel,
                 program_instrument(n.program), n.start};
        p.end = std::max(p.start + 1, c.map.tick_of(n.end));
        if (p.start >= c.options.end_tick) continue;
        p.end = std::min(p.end, c.options.end_tick);
        if (n.channel == DRUM_CHANNEL) {
            if (c.options.percussive) {
                int voice = 0;
                drum_of(n.key, voice, p.key);
                p.instrument = DRUM_NAMES[voice - 6];
                c.drums[voice - 6].push_back(p);
                continue;
            }
            p.instrument = "KIT";
        }
        if (p.key == 0) { // note 0 is a rest in a ROL song
            c.report.dropped++;
            continue;
        }
        c.notes.push_back(p);
    }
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

// Each drum sounds until its next hit at the latest; hits on one tick are one hit.
void merge_drums(Conversion& c) {
    for (size_t d = 0; d < 5; d++) {
        std::vector<Placed>& hits = c.drums[d];
        std::stable_sort(hits.begin(), hits.end(), by_start);
        std::vector<Placed>& out = c.voices[6 + d];
        for (const Placed& h : hits) {
            if (!out.empty() && out.back().start == h.start) {
                c.report.dropped++;
                continue;
            }
            if (!out.empty() && out.back().end > h.start) out.back().end = h.start;
            out.push_back(h);
        }
    }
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
    auto set_volume = [&](int64_t tick, double channel_volume) {
        const int k = std::clamp(
            static_cast<int>(std::lround(n.velocity / 127.0 * channel_volume * 128)), 0, 128);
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
    set_volume(n.start, value_at(ch.volumes, start_s));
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
    inside(ch.volumes, set_volume);
    if (!drum) inside(ch.bends, set_bend);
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
    const Timeline tl = read_timeline(file);
    int tpb = 0;
    if (!choose_resolution(tl, tpb, why)) return false;
    const TempoMap map(tl.tempi, tpb);
    Conversion c{tl, map, options, song, report, {}, {}};
    write_header(c, tpb);
    place_notes(c);
    assign_voices(c);
    merge_drums(c);
    write_tracks(c);
    return true;
}

bool convert_to_fit(const midi::File& file, Options options, size_t limit, tools::SONG& song,
                    Report& report, std::string& why) {
    if (!convert(file, options, song, report, why)) return false;
    // Each trial conversion below starts its report anew: the whole tune's length is kept.
    const double full = report.seconds;
    report.full_seconds = full;
    if (tools::WRITE_SONG(song).size() <= limit) return true;
    // The file's size grows with the tick it ends at: the last tick that fits, by halves.
    int64_t fits = 0, too_big = report.ticks;
    while (too_big - fits > 1) {
        options.end_tick = fits + (too_big - fits) / 2;
        convert(file, options, song, report, why);
        (tools::WRITE_SONG(song).size() <= limit ? fits : too_big) = options.end_tick;
    }
    options.end_tick = fits;
    if (fits == 0 || !convert(file, options, song, report, why)) {
        why = "not even the tune's first tick fits a song";
        return false;
    }
    report.cut = true;
    report.full_seconds = full;
    return true;
}

} // namespace midi_import
