// ringtool import: a Standard MIDI File into a ROL song and the General MIDI bank it
// names. A damaged file or a song the player cannot take ends with a message and status 1
// before anything is written; each output is written whole or not at all.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "player/player.h"
#include "tools/import/import.h"
#include "tools/midi/midi.h"
#include "tools/outfiles.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"
#include "tools/score/score.h"
#include "tools/songwrite.h"

namespace tools {

namespace {

constexpr size_t MIDI_LIMIT = 16 * 1024 * 1024;
constexpr const char* USAGE_TEXT = "import SONG.mid OUT.ROL [--bank OUT.BNK] [--percussive]";

bool WRITE_OUT(OUTPUT_FILES& OUT, const std::string& PATH, const std::vector<uint8_t>& BYTES) {
    std::string WHY;
    if (OUT.PUT(PATH, BYTES, WHY)) return true;
    std::fprintf(stderr, "ringtool: cannot write %s: %s\n", PATH.c_str(), WHY.c_str());
    return false;
}

} // namespace

int RT_IMPORT(int ARGC, char** ARGV) {
    const char* MIDI = nullptr;
    const char* SONG_PATH = nullptr;
    std::string BANK_PATH;
    midi_import::Options OPTIONS;
    for (int I = 1; I < ARGC; I++) {
        if (std::strcmp(ARGV[I], "--percussive") == 0) {
            OPTIONS.percussive = true;
        } else if (std::strcmp(ARGV[I], "--bank") == 0 && I + 1 < ARGC) {
            BANK_PATH = ARGV[++I];
        } else if (ARGV[I][0] == '-' && ARGV[I][1] != '\0') {
            return RT_USAGE(USAGE_TEXT);
        } else if (MIDI == nullptr) {
            MIDI = ARGV[I];
        } else if (SONG_PATH == nullptr) {
            SONG_PATH = ARGV[I];
        } else {
            return RT_USAGE(USAGE_TEXT);
        }
    }
    if (SONG_PATH == nullptr) return RT_USAGE(USAGE_TEXT);
    // Without --bank the bank goes next to the song, as GM.BNK.
    if (BANK_PATH.empty())
        BANK_PATH = (std::filesystem::path(SONG_PATH).parent_path() / "GM.BNK").string();

    std::string BYTES;
    if (!RT_READ_WHOLE_FILE(MIDI, MIDI_LIMIT, "MIDI file", BYTES)) return 1;
    midi::File FILE;
    std::string WHY;
    if (!midi::read(reinterpret_cast<const uint8_t*>(BYTES.data()), BYTES.size(), FILE, WHY)) {
        std::fprintf(stderr, "ringtool: %s: %s\n", MIDI, WHY.c_str());
        return 1;
    }
    SONG S;
    midi_import::Report R;
    if (!midi_import::convert_to_fit(FILE, OPTIONS, static_cast<size_t>(player::SONG_IMAGE_BYTES),
                                     S, R, WHY)) {
        std::fprintf(stderr, "ringtool: %s: %s\n", MIDI, WHY.c_str());
        return 1;
    }
    const std::vector<uint8_t> SONG_BYTES = WRITE_SONG(S);
    std::vector<score::Instrument> INS;
    std::vector<score::Error> ERRORS;
    std::vector<uint8_t> BANK_BYTES;
    if (!score::parse_bank(midi_import::GM_BANK_TEXT, INS, ERRORS) ||
        !score::bank_bytes(INS, BANK_BYTES)) {
        std::fputs(score::describe("GM.bank.txt", ERRORS).c_str(), stderr);
        return 1;
    }
    // Both written before either is replaced: a failure leaves the old song and bank.
    OUTPUT_FILES OUT;
    if (!WRITE_OUT(OUT, SONG_PATH, SONG_BYTES) || !WRITE_OUT(OUT, BANK_PATH, BANK_BYTES)) return 1;
    if (!OUT.COMMIT(WHY)) {
        std::fprintf(stderr, "ringtool: cannot write %s\n", WHY.c_str());
        return 1;
    }

    std::printf("%s: %zu notes on %d voice(s), %s mode, %.1f seconds, %d ticks a beat, %d "
                "tempo change(s)\n",
                SONG_PATH, R.notes, R.voices, OPTIONS.percussive ? "percussive" : "melodic",
                R.seconds, R.ticks_per_beat, R.tempo_changes);
    std::printf("%zu notes shortened and %zu dropped (no voice free, or not playable)\n",
                R.shortened, R.dropped);
    if (R.cut)
        std::printf("cut after %.1f of its %.1f seconds to fit the player's 60,000-byte song\n",
                    R.seconds, R.full_seconds);
    if (R.bends_clamped != 0)
        std::printf("%zu pitch bends held to the -1 to +1.55 semitones the player bends\n",
                    R.bends_clamped);
    std::printf("bank: %s\n", BANK_PATH.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace tools
