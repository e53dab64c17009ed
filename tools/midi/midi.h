// The Standard MIDI File reader: formats 0, 1 and 2, any division, running status; the
// channel messages and the tempo, time signature and end of track meta events are kept,
// every other meta and sysex event is stepped over. Input is untrusted: every length is
// checked against the bytes there are, and a damaged file yields a reason, never a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace midi {

// One event of one track at its absolute tick.
//   kind CHANNEL: status (80h-EFh), data1, data2 (0 for the one-byte messages)
//   kind TEMPO:   tempo = microseconds per quarter note
//   kind METER:   data1 = the time signature's numerator
struct Event {
    enum Kind : uint8_t { CHANNEL, TEMPO, METER };
    uint64_t tick = 0;
    Kind kind = CHANNEL;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t tempo = 0;
};

struct Track {
    std::vector<Event> events; // in file order, ticks never decreasing
};

struct File {
    int format = 0;
    // Ticks per quarter note when positive; with SMPTE timing (frames_per_second
    // non-zero) ticks per frame instead, and the tempo events do not apply.
    int division = 0;
    int frames_per_second = 0; // 24, 25, 29 (29.97) or 30; 0 for metrical timing
    std::vector<Track> tracks;
};

// The most events a file may hold; a larger one is refused rather than exhausting memory.
constexpr size_t MAX_EVENTS = 4'000'000;

// Reads the file's bytes into OUT; false with the reason (naming the track and the byte
// offset where it can) in WHY.
bool read(const uint8_t* bytes, size_t size, File& out, std::string& why);

} // namespace midi
