// The song writer: builds the bytes of a ROL song file from a description held in memory.
// Tests, the tools and the demo generator make their songs with it; it writes malformed
// songs on request (stored counts that disagree with the records, a cut-off end).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rol/rol.h"

namespace tools {

// Raw single-precision bits of a few values songs use.
constexpr uint32_t SINGLE_0_5 = 0x3F000000;
constexpr uint32_t SINGLE_1 = 0x3F800000;
constexpr uint32_t SINGLE_2 = 0x40000000;
constexpr uint32_t SINGLE_120 = 0x42F00000;

// One voice's four tracks. A count left unset is stored as the number of records given;
// END_TIME left unset is stored as the sum of the notes' durations.
struct SONG_VOICE {
    std::optional<int16_t> END_TIME;
    std::vector<rol::NOTEEVENT> NOTES;
    std::optional<int16_t> INSTR_COUNT;
    std::vector<rol::INSTRUMEVENT> INSTRS;
    std::optional<int16_t> VOL_COUNT;
    std::vector<rol::VOLUMEEVENT> VOLS;
    std::optional<int16_t> PITCH_COUNT;
    std::vector<rol::PITCHEVENT> PITCHES;
};

struct SONG {
    int16_t MAJOR = 0;
    int16_t MINOR = 4;
    int16_t TICKS_IN_BEAT = 4;
    int16_t BEATS_IN_MEASURE = 4;
    int8_t MUSIC_MODE = 1; // melodic
    uint32_t BASIC_TEMPO = SINGLE_120;
    // The tempo track. With a stored count of 0 or less and no records, the 6 bytes of
    // room that stand in for one record are written.
    std::optional<int16_t> TEMPO_COUNT;
    std::vector<rol::TEMPOEVENT> TEMPOS;
    std::array<SONG_VOICE, rol::NR_VOICES> VOICES;
    // The 15-byte fields carry the tracks' names; without them they are zeros.
    bool TRACK_NAMES = true;
    // Bytes kept of the file (a truncated song), and bytes appended after it.
    std::optional<size_t> TRUNCATE_AT;
    std::vector<uint8_t> TRAILER;
};

rol::NOTEEVENT NOTE(int16_t NOTE, int16_t DUREE);
rol::INSTRUMEVENT INSTR(int16_t TIME, const std::string& NAME);
rol::VOLUMEEVENT VOL(int16_t TIME, uint32_t VOLUME = SINGLE_1);
rol::PITCHEVENT PITCH(int16_t TIME, uint32_t PITCH = SINGLE_1);
rol::TEMPOEVENT TEMPO(int16_t TIME, uint32_t TEMPO = SINGLE_1);

// The file's bytes.
std::vector<uint8_t> WRITE_SONG(const SONG& S);
// Writes the file; false when it cannot be written.
bool WRITE_SONG_FILE(const SONG& S, const std::string& PATH);

} // namespace tools
