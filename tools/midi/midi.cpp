// The Standard MIDI File reader. All numbers in the file are big-endian.
//
// A file is a sequence of chunks: 4-byte type, 4-byte length, then that many bytes.
// The header chunk, first:
//   off size field
//     0    4 "MThd"
//     4    4 length (6 or more; bytes beyond 6 are skipped)
//     8    2 format     0 one track, 1 simultaneous tracks, 2 independent sequences
//    10    2 ntrks
//    12    2 division   bit 15 clear: ticks per quarter note;
//                       set: high byte -frames per second, low byte ticks per frame
// Track chunks are "MTrk"; chunks of any other type are skipped. A track holds events,
// each a variable-length delta time (7 bits a byte, high bit set on all but the last,
// at most 4 bytes) followed by
//   8n-Bn, En  status, 2 data bytes     Cn, Dn  status, 1 data byte
//   (a data byte in place of the status repeats the last channel status: running status)
//   F0 len bytes / F7 len bytes         sysex, len variable-length
//   FF type len bytes                   meta: 2F end of track, 51 tempo (3 bytes),
//                                       58 time signature (4 bytes)
#include "tools/midi/midi.h"

namespace midi {

namespace {

class Cursor {
  public:
    Cursor(const uint8_t* bytes, size_t size) : p_(bytes), size_(size) {}
    size_t at() const { return at_; }
    size_t left() const { return size_ - at_; }
    bool byte(uint8_t& b) {
        if (at_ >= size_) return false;
        b = p_[at_++];
        return true;
    }
    bool peek(uint8_t& b) const {
        if (at_ >= size_) return false;
        b = p_[at_];
        return true;
    }
    bool be(int n, uint32_t& v) {
        if (left() < static_cast<size_t>(n)) return false;
        v = 0;
        for (int i = 0; i < n; i++) v = (v << 8) | p_[at_++];
        return true;
    }
    bool varlen(uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; i++) {
            uint8_t b = 0;
            if (!byte(b)) return false;
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false; // a fifth byte would be needed
    }
    void unread() { at_--; }
    bool skip(size_t n) {
        if (left() < n) return false;
        at_ += n;
        return true;
    }
    const uint8_t* here() const { return p_ + at_; }

  private:
    const uint8_t* p_;
    size_t size_;
    size_t at_ = 0;
};

std::string where(size_t track, size_t offset) {
    return "track " + std::to_string(track + 1) + " at byte " + std::to_string(offset);
}

// One track chunk's bytes (the chunk starting at BASE in the file) into TRACK.
bool read_track(const uint8_t* bytes, size_t size, size_t base, size_t index, Track& track,
                size_t& total, std::string& why) {
    Cursor c(bytes, size);
    uint64_t tick = 0;
    uint8_t running = 0;
    auto fail = [&](const std::string& what) {
        why = what + " (" + where(index, base + c.at()) + ")";
        return false;
    };
    while (c.left() > 0) {
        uint32_t delta = 0;
        if (!c.varlen(delta)) return fail("a delta time is cut short or longer than 4 bytes");
        tick += delta;
        uint8_t status = 0;
        if (!c.byte(status)) return fail("an event is cut short");
        if (status < 0x80) {
            if (running == 0) return fail("a data byte where an event's status belongs");
            status = running;
            c.unread(); // the byte is the message's first data byte
        }
        if (status >= 0x80 && status < 0xF0) {
            running = status;
            Event e;
            e.tick = tick;
            e.status = status;
            if (!c.byte(e.data1)) return fail("a channel message is cut short");
            const uint8_t kind = status & 0xF0;
            if (kind != 0xC0 && kind != 0xD0 && !c.byte(e.data2))
                return fail("a channel message is cut short");
            if ((e.data1 | e.data2) & 0x80)
                return fail("a channel message's data byte is 80h or more");
            if (++total > MAX_EVENTS) return fail("more than 4,000,000 events");
            track.events.push_back(e);
        } else if (status == 0xF0 || status == 0xF7) {
            uint32_t len = 0;
            if (!c.varlen(len) || !c.skip(len)) return fail("a sysex event is cut short");
        } else if (status == 0xFF) {
            uint8_t type = 0;
            uint32_t len = 0;
            if (!c.byte(type) || !c.varlen(len) || c.left() < len)
                return fail("a meta event is cut short");
            const uint8_t* data = c.here();
            c.skip(len);
            if (type == 0x2F) return true;
            Event e;
            e.tick = tick;
            if (type == 0x51 && len == 3) {
                e.kind = Event::TEMPO;
                e.tempo = (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2];
                if (e.tempo == 0) return fail("a tempo of 0 microseconds per quarter note");
            } else if (type == 0x58 && len >= 1) {
                e.kind = Event::METER;
                e.data1 = data[0];
            } else {
                continue;
            }
            if (++total > MAX_EVENTS) return fail("more than 4,000,000 events");
            track.events.push_back(e);
        } else {
            return fail("a system message (" + std::to_string(status) + ") inside a track");
        }
    }
    return true; // a track without its end-of-track event ends with its chunk
}

} // namespace

bool read(const uint8_t* bytes, size_t size, File& out, std::string& why) {
    out = File{};
    Cursor c(bytes, size);
    uint32_t type = 0, len = 0, format = 0, ntrks = 0, division = 0;
    if (!c.be(4, type) || type != 0x4D546864) {
        why = "not a MIDI file (no MThd header)";
        return false;
    }
    if (!c.be(4, len) || len < 6 || !c.be(2, format) || !c.be(2, ntrks) || !c.be(2, division) ||
        !c.skip(len - 6)) {
        why = "the MIDI header is cut short";
        return false;
    }
    if (format > 2) {
        why = "unknown MIDI file format " + std::to_string(format);
        return false;
    }
    out.format = static_cast<int>(format);
    if (division & 0x8000) {
        const int fps = -static_cast<int8_t>(division >> 8);
        out.division = static_cast<int>(division & 0xFF);
        out.frames_per_second = fps;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || out.division == 0) {
            why = "the MIDI header's SMPTE timing is not valid";
            return false;
        }
    } else {
        out.division = static_cast<int>(division);
        if (out.division == 0) {
            why = "the MIDI header gives 0 ticks per quarter note";
            return false;
        }
    }
    size_t total = 0;
    while (c.left() > 0 && out.tracks.size() < ntrks) {
        const size_t start = c.at();
        if (!c.be(4, type) || !c.be(4, len) || c.left() < len) {
            why = "a chunk is cut short (at byte " + std::to_string(start) + ")";
            return false;
        }
        const size_t body = c.at();
        c.skip(len);
        if (type != 0x4D54726B) continue;
        out.tracks.emplace_back();
        if (!read_track(bytes + body, len, body, out.tracks.size() - 1, out.tracks.back(), total,
                        why))
            return false;
    }
    if (out.tracks.size() < ntrks) {
        why = "the header announces " + std::to_string(ntrks) + " tracks, the file holds " +
              std::to_string(out.tracks.size());
        return false;
    }
    return true;
}

} // namespace midi
