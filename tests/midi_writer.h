// A small Standard MIDI File writer for the tests, fuzz seeds and benchmarks: tracks of
// timed events (optionally with running status) laid out as a format 0 or 1 file, and
// damaged variants made by editing the bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace midi_writer {

class Track {
  public:
    // RUNNING_STATUS leaves out a status byte equal to the last one; ZERO_ON_OFFS writes
    // releases as note-ons of velocity 0.
    explicit Track(bool running_status = false, bool zero_on_offs = false)
        : running_(running_status), zero_on_offs_(zero_on_offs) {}

    Track& on(int64_t tick, int ch, int key, int velocity = 100) {
        return channel(tick, 0x90 | ch, key, velocity);
    }
    Track& off(int64_t tick, int ch, int key) {
        return zero_on_offs_ ? channel(tick, 0x90 | ch, key, 0) : channel(tick, 0x80 | ch, key, 64);
    }
    Track& note(int64_t tick, int64_t length, int ch, int key, int velocity = 100) {
        on(tick, ch, key, velocity);
        return off(tick + length, ch, key);
    }
    Track& program(int64_t tick, int ch, int program) { return channel(tick, 0xC0 | ch, program); }
    Track& control(int64_t tick, int ch, int cc, int value) {
        return channel(tick, 0xB0 | ch, cc, value);
    }
    // BEND from -8192 to 8191.
    Track& bend(int64_t tick, int ch, int bend) {
        const int v = bend + 8192;
        return channel(tick, 0xE0 | ch, v & 0x7F, (v >> 7) & 0x7F);
    }
    Track& tempo(int64_t tick, uint32_t us_per_quarter) {
        return raw(tick, {0xFF, 0x51, 0x03, static_cast<uint8_t>(us_per_quarter >> 16),
                          static_cast<uint8_t>(us_per_quarter >> 8),
                          static_cast<uint8_t>(us_per_quarter)});
    }
    Track& text(int64_t tick, const std::string& s) {
        std::vector<uint8_t> b = {0xFF, 0x01, static_cast<uint8_t>(s.size())};
        b.insert(b.end(), s.begin(), s.end());
        return raw(tick, b);
    }
    Track& sysex(int64_t tick) { return raw(tick, {0xF0, 0x03, 0x7E, 0x09, 0xF7}); }

    // Events may be added in any order, at ticks from 0 on; the track sorts them by tick
    // (stable).
    Track& channel(int64_t tick, int status, int d1, int d2 = -1) {
        std::vector<uint8_t> b = {static_cast<uint8_t>(status), static_cast<uint8_t>(d1)};
        if (d2 >= 0) b.push_back(static_cast<uint8_t>(d2));
        return raw(tick, b);
    }
    Track& raw(int64_t tick, std::vector<uint8_t> bytes) {
        events_.push_back({tick, std::move(bytes)});
        return *this;
    }

    // The chunk: "MTrk", length, events, end of track.
    std::vector<uint8_t> chunk() const {
        std::vector<Timed> sorted = events_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
        std::vector<uint8_t> body;
        int64_t last = 0;
        uint8_t status = 0;
        for (const Timed& e : sorted) {
            varlen(body, static_cast<uint64_t>(e.tick - last)); // sorted, from 0: not negative
            last = e.tick;
            const bool is_channel = e.bytes[0] < 0xF0;
            const bool skip = running_ && is_channel && e.bytes[0] == status;
            body.insert(body.end(), e.bytes.begin() + (skip ? 1 : 0), e.bytes.end());
            status = is_channel ? e.bytes[0] : status;
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        std::vector<uint8_t> out = {'M', 'T', 'r', 'k'};
        be32(out, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    static void varlen(std::vector<uint8_t>& out, uint64_t v) {
        uint8_t bytes[5];
        int n = 0;
        do bytes[n++] = v & 0x7F, v >>= 7;
        while (v != 0 && n < 5);
        while (n-- > 0) out.push_back(static_cast<uint8_t>(bytes[n] | (n > 0 ? 0x80 : 0)));
    }
    static void be32(std::vector<uint8_t>& out, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    }

  private:
    struct Timed {
        int64_t tick;
        std::vector<uint8_t> bytes;
    };
    bool running_;
    bool zero_on_offs_;
    std::vector<Timed> events_;
};

// The file's bytes: header (FORMAT, one entry per track, DIVISION) and the tracks.
inline std::vector<uint8_t> file(int format, int division, const std::vector<Track>& tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, static_cast<uint8_t>(format)};
    out.push_back(static_cast<uint8_t>(tracks.size() >> 8));
    out.push_back(static_cast<uint8_t>(tracks.size()));
    out.push_back(static_cast<uint8_t>(division >> 8));
    out.push_back(static_cast<uint8_t>(division));
    for (const Track& t : tracks) {
        const std::vector<uint8_t> c = t.chunk();
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

} // namespace midi_writer
