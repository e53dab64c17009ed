// How long one pass of a song lasts when the player hands it to the sound driver: the
// last tick anything sounds or changes, and that tick in seconds under the song's basic
// tempo and its tempo events, as the player computes the driver's tempi; and the
// instruments the pass names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct SONG_LENGTH {
    int32_t TICKS;  // the pass's last tick (the end of its last note or rest, or a later change)
    double SECONDS; // that tick's time from the start of the pass
    // The instruments the played voices name, each once (as the bank looks them up, case
    // aside), in the order they are first named.
    std::vector<std::string> INSTRUMENTS;
};

// Loads the song from BYTES (a whole ROL file) through the song reader and walks its
// events; voices 9 and 10 count only in percussive mode. Uses, and leaves released, the
// song reader's image and streams. 0, or -1 when the song is longer than the player's
// image or cannot be loaded.
int16_t SONG_LENGTH_OF(const std::string& BYTES, SONG_LENGTH* OUT);

} // namespace tools
