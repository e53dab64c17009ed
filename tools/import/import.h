// MIDI import: a Standard MIDI File, as tools/midi reads it, into a ROL song that our
// player plays as the MIDI file sounds, with instruments from BELLRING's own General MIDI
// bank (gm/GM.bank.txt, whose text is built into the program).
// Names in this room: plain C++ style (types CamelCase, the rest lower case, constants
// upper case), checked by its .clang-tidy.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/midi/midi.h"
#include "tools/songwrite.h"

namespace midi_import {

// A General MIDI percussion key as a rhythm-mode drum: the drum's voice (6 bass drum,
// 7 snare, 8 tom-tom, 9 cymbal, 10 hi-hat; NO_DRUM: left out) and the note it is keyed at.
constexpr int NO_DRUM = -1;
struct Drum {
    int voice = NO_DRUM;
    int note = 0;
};
using DrumMap = std::array<Drum, 128>;

// General MIDI's percussion keys by family: kicks and surdos the bass drum; snares, side
// stick and clap the snare; toms, bongos, congas and timbales the tom-tom at a note that
// follows the key; crashes and rides the cymbal; hi-hats and shakers the hi-hat; bells,
// whistles, blocks and the like (no drum is like them) left out.
DrumMap default_drums();

// A drum map's text into MAP (starting from the default): lines "KEY DRUM [NOTE]", KEY
// 0-127, DRUM one of bass snare tom cymbal hihat none, NOTE 1-127; '#' starts a comment.
// false with "line N: what" in WHY.
bool parse_drum_map(std::string_view text, DrumMap& map, std::string& why);

struct Options {
    // Rhythm mode: 6 melodic voices and the 5 drums, MIDI channel 10 feeding the drums.
    // Otherwise 9 melodic voices, channel 10 played on them with the KIT instrument.
    bool percussive = false;
    // The loudest moment of the tune at full volume; otherwise the file's own levels.
    bool normalise = true;
    // The part of the tune kept: LENGTH seconds from FROM (in the file's own time).
    double from_seconds = 0;
    double length_seconds = 1e12;
    int transpose = 0;          // semitones added to every note off the drum channel
    int tempo_percent = 100;    // the tune played at this share of its speed
    uint16_t channels = 0xFFFF; // bit C: MIDI channel C (0-15) is imported
    // A bank instrument for a program (0-127) or a channel (0-15), the channel's first;
    // empty: the program's General MIDI family.
    std::array<std::string, 128> program_instruments;
    std::array<std::string, 16> channel_instruments;
    DrumMap drums = default_drums();
};

// What the import did, for the sysop.
struct Report {
    size_t notes = 0;                  // notes in the song
    size_t shortened = 0;              // cut short: a later note needed their voice
    size_t dropped = 0;                // not played: no voice was free, or not playable at all
    size_t merged = 0;                 // drum hits on the tick of another of that drum
    size_t drums_left_out = 0;         // percussion keys no drum is like
    std::array<size_t, 5> drum_hits{}; // per drum voice 6-10
    size_t bends_clamped = 0;          // bends beyond what the player bends (-1 to +1.55 semitones)
    int voices = 0;                    // voices that play something
    int ticks_per_beat = 0;            // the song's resolution, chosen to fit its length
    int tempo_changes = 0;             // tempo events written
    int64_t ticks = 0;                 // the song's length in ROL ticks
    bool cut = false;                  // cut short to fit (convert_to_fit)
    double full_seconds = 0;           // the length before the cut
    double seconds = 0;                // the song's length as it plays
    // Per voice, where its notes came from: "MIDI channel 3 program 41 (STRINGS)", ...
    std::array<std::string, 11> sources;
};

// FILE into SONG; false with the reason in WHY (a format-2 file, a song too long for the
// ROL format's 32,767 ticks, no notes in the part and channels kept).
bool convert(const midi::File& file, const Options& options, tools::SONG& song, Report& report,
             std::string& why);

// As convert, and a song whose file would be longer than LIMIT bytes is cut after the
// longest beginning that fits (a page plays a minute or so, and repeats); the resolution
// is the finest the kept part allows.
bool convert_to_fit(const midi::File& file, Options options, size_t limit, tools::SONG& song,
                    Report& report, std::string& why);

// The instrument of the General MIDI bank a program (0-127) plays with: its family's.
const char* program_instrument(int program);

// The General MIDI bank's text, as gm/GM.bank.txt holds it.
extern const char* const GM_BANK_TEXT;

} // namespace midi_import
