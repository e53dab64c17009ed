// ringtool compose and ringtool mkbank: a score into a ROL song and a bank text into a
// BNK bank. Faults are told by line and column; the output is written whole or not at all.
#include <cstdio>
#include <string>
#include <vector>

#include "player/player.h"
#include "tools/outfiles.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"
#include "tools/score/score.h"
#include "tools/songwrite.h"

namespace tools {

namespace {

constexpr size_t TEXT_LIMIT = 4 * 1024 * 1024;

int WRITE_OUT(const char* PATH, const std::vector<uint8_t>& BYTES) {
    std::string WHY;
    OUTPUT_FILES OUT;
    if (OUT.PUT(PATH, BYTES, WHY) && OUT.COMMIT(WHY)) return 0;
    std::fprintf(stderr, "ringtool: cannot write %s: %s\n", PATH, WHY.c_str());
    return 1;
}

// Melodic mode plays voices 0 to 8: notes on the drum voices 9 and 10 are kept (a score
// printed from a song gives them back) but never heard, which the sysop is told.
void WARN_OF_UNPLAYED(const char* PATH, const SONG& S) {
    if (S.MUSIC_MODE == 0) return;
    std::string UNPLAYED;
    for (size_t V = 9; V < S.VOICES.size(); ++V)
        for (const rol::NOTEEVENT& N : S.VOICES[V].NOTES)
            if (N.NOTE != 0) {
                UNPLAYED += UNPLAYED.empty() ? " " : " and ";
                UNPLAYED += std::to_string(V);
                break;
            }
    if (!UNPLAYED.empty())
        std::fprintf(stderr,
                     "ringtool: warning: %s: the notes of voice%s are not played in melodic "
                     "mode, which plays voices 0 to 8 ('mode percussive' plays them as drums)\n",
                     PATH, UNPLAYED.c_str());
}

} // namespace

int RT_COMPOSE(int ARGC, char** ARGV) {
    if (ARGC != 3) return RT_USAGE("compose SCORE.txt OUT.ROL");
    std::string TEXT;
    if (!RT_READ_WHOLE_FILE(ARGV[1], TEXT_LIMIT, "score", TEXT)) return 1;
    SONG S;
    std::vector<score::Error> ERRORS;
    if (!score::parse_song(TEXT, S, ERRORS)) {
        std::fputs(score::describe(ARGV[1], ERRORS).c_str(), stderr);
        return 1;
    }
    WARN_OF_UNPLAYED(ARGV[1], S);
    const std::vector<uint8_t> BYTES = WRITE_SONG(S);
    if (BYTES.size() > static_cast<size_t>(player::SONG_IMAGE_BYTES)) {
        std::fprintf(stderr,
                     "ringtool: %s makes a song of %zu bytes; the player takes at most %zu\n",
                     ARGV[1], BYTES.size(), static_cast<size_t>(player::SONG_IMAGE_BYTES));
        return 1;
    }
    return WRITE_OUT(ARGV[2], BYTES);
}

int RT_MKBANK(int ARGC, char** ARGV) {
    if (ARGC != 3) return RT_USAGE("mkbank BANK.txt OUT.BNK");
    std::string TEXT;
    if (!RT_READ_WHOLE_FILE(ARGV[1], TEXT_LIMIT, "bank text", TEXT)) return 1;
    std::vector<score::Instrument> INS;
    std::vector<score::Error> ERRORS;
    if (!score::parse_bank(TEXT, INS, ERRORS)) {
        std::fputs(score::describe(ARGV[1], ERRORS).c_str(), stderr);
        return 1;
    }
    std::vector<uint8_t> BYTES;
    if (!score::bank_bytes(INS, BYTES)) {
        std::fprintf(stderr, "ringtool: %s holds more instruments than a bank can\n", ARGV[1]);
        return 1;
    }
    if (BYTES.size() > static_cast<size_t>(player::BANK_IMAGE_BYTES)) {
        std::fprintf(stderr,
                     "ringtool: %s makes a bank of %zu bytes; the player takes at most %zu\n",
                     ARGV[1], BYTES.size(), static_cast<size_t>(player::BANK_IMAGE_BYTES));
        return 1;
    }
    return WRITE_OUT(ARGV[2], BYTES);
}

} // namespace tools
