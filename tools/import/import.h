// MIDI import: a Standard MIDI File, as tools/midi reads it, into a ROL song that our
// player plays as the MIDI file sounds, with instruments from BELLRING's own General MIDI
// bank (gm/GM.bank.txt, whose text is built into the program).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/midi/midi.h"
#include "tools/songwrite.h"

namespace midi_import {

struct Options {
    // Rhythm mode: 6 melodic voices and the 5 drums, MIDI channel 10 feeding the drums.
    // Otherwise 9 melodic voices, channel 10 played on them with the KIT instrument.
    bool percussive = false;
    // The song ends at this ROL tick: later notes are left out, a note sounding there is
    // cut (used to make a long tune fit the player's song image).
    int64_t end_tick = INT64_MAX;
};

// What the import did, for the sysop.
struct Report {
    size_t notes = 0;         // notes in the song
    size_t shortened = 0;     // cut short: a later note needed their voice
    size_t dropped = 0;       // not played: no voice was free, or not playable at all
    size_t bends_clamped = 0; // bends beyond what the player plays (-1 to +1.55 semitones)
    int voices = 0;           // voices that play something
    int ticks_per_beat = 0;   // the song's resolution, chosen to fit its length
    int tempo_changes = 0;    // tempo events written
    int64_t ticks = 0;        // the song's length in ROL ticks
    bool cut = false;         // cut short to fit (convert_to_fit)
    double full_seconds = 0;  // the length before the cut
    double seconds = 0;       // the song's length as it plays
};

// FILE into SONG; false with the reason in WHY (a format-2 file, a song too long for the
// ROL format's 32,767 ticks).
bool convert(const midi::File& file, const Options& options, tools::SONG& song, Report& report,
             std::string& why);

// As convert, and a song whose file would be longer than LIMIT bytes is cut after the
// longest beginning that fits (a page plays a minute or so, and repeats).
bool convert_to_fit(const midi::File& file, Options options, size_t limit, tools::SONG& song,
                    Report& report, std::string& why);

// The instrument of the bank a General MIDI program (0-127) plays with.
const char* program_instrument(int program);

// The General MIDI bank's text, as gm/GM.bank.txt holds it.
extern const char* const GM_BANK_TEXT;

} // namespace midi_import
