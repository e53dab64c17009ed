// Fuzz target of the MIDI file reader and the MIDI import: arbitrary bytes read as a
// Standard MIDI File and, when they read, imported in both modes (the second cut to a
// small size) into a song whose bytes and score are made.
#include <cstddef>
#include <cstdint>
#include <string>

#include "player/player.h"
#include "tools/import/import.h"
#include "tools/midi/midi.h"
#include "tools/score/score.h"
#include "tools/songwrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    midi::File FILE;
    std::string WHY;
    if (!midi::read(DATA, SIZE, FILE, WHY)) return 0;
    for (const bool PERCUSSIVE : {false, true}) {
        tools::SONG SONG;
        midi_import::Report REPORT;
        midi_import::Options OPTIONS;
        OPTIONS.percussive = PERCUSSIVE;
        if (!midi_import::convert_to_fit(
                FILE, OPTIONS, PERCUSSIVE ? 2000 : player::SONG_IMAGE_BYTES, SONG, REPORT, WHY))
            continue;
        (void)tools::WRITE_SONG(SONG);
        (void)score::print_song(SONG);
    }
    return 0;
}
