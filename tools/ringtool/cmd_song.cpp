// ringtool's song commands: `events` lists a song's events in playing order, `info` prints the
// facts a sysop cares about, `score` prints the song as a score `compose` reads back. All three
// read the file whole into a 60,000-byte song image and go through LOAD_FILE and the scheduler, as
// the player does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "bank/bank.h"
#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"
#include "tools/score/score.h"
#include "tools/songlength.h"
#include "tools/songwrite.h"

namespace tools {

namespace {

// What `info` reports about a song; gathered by loading it and draining the scheduler.
struct SONG_FACTS {
    rol::ROL_HEADER HEADER;
    int16_t TEMPO_COUNT;
    struct VOICE {
        int16_t END_TIME;
        int32_t NOTES;
        int16_t INSTRS;
        int16_t VOLS;
        int16_t PITCHES;
    } VOICES[rol::NR_VOICES];
    std::vector<std::string> INSTRUMENTS; // as stored, in order of first use
    int32_t LENGTH;                       // tick at which the last event ends
};

// A single's raw bits as a decimal with three places, by integer arithmetic.
std::string SINGLE_TEXT(uint32_t BITS) {
    const bool NEG = (BITS >> 31) != 0;
    const int EXP = static_cast<int>((BITS >> 23) & 0xFF);
    const uint64_t MANT = BITS & 0x7FFFFF;
    if (EXP == 0xFF) return MANT != 0 ? "not a number" : (NEG ? "-infinity" : "infinity");
    uint64_t THOUSANDTHS = 0;
    if (EXP != 0) {
        const uint64_t M = MANT | 0x800000;
        const int SHIFT = EXP - 150; // value = M * 2^SHIFT
        if (SHIFT > 28) return NEG ? "-huge" : "huge";
        if (SHIFT >= 0)
            THOUSANDTHS = (M * 1000) << SHIFT;
        else if (SHIFT > -63)
            THOUSANDTHS = (M * 1000 + (uint64_t{1} << (-SHIFT - 1))) >> -SHIFT;
    }
    char TEXT[40];
    std::snprintf(TEXT, sizeof TEXT, "%s%llu.%03llu", NEG && THOUSANDTHS != 0 ? "-" : "",
                  static_cast<unsigned long long>(THOUSANDTHS / 1000),
                  static_cast<unsigned long long>(THOUSANDTHS % 1000));
    return TEXT;
}

// Reads PATH whole into IMAGE (the song image, zero-filled) and loads it. On failure
// says why on standard error and returns false.
bool LOAD_SONG_FILE(const char* PATH, std::vector<uint8_t>& IMAGE, rol::ROL_FILE& ROL) {
    std::string BYTES;
    if (!RT_READ_WHOLE_FILE(PATH, player::SONG_IMAGE_BYTES, "song", BYTES)) return false;
    IMAGE.assign(player::SONG_IMAGE_BYTES, 0);
    std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
    rol::ROL_RESET();
    rol::BUFINIT(IMAGE.data(), player::SONG_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
    ROL = {};
    std::snprintf(ROL.F_NAME, sizeof ROL.F_NAME, "%s", PATH);
    if (rol::LOAD_FILE(&ROL) == 0) {
        std::fprintf(stderr,
                     "ringtool: %s is not a loadable ROL song (cut short, or its tracks do not "
                     "add up)\n",
                     PATH);
        rol::ROL_RESET();
        rol::IMAGE_RESET();
        return false;
    }
    return true;
}

// One event's line; START is the voice's note clock before a note's take.
std::string EVENT_LINE(int16_t KIND, int16_t VOICE, const void* REC, int16_t START) {
    char LINE[96];
    switch (KIND) {
    case rol::EV_INSTRUMENT: {
        const auto* R = static_cast<const rol::INSTRUMEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "instrument %d %d %s", VOICE, R->TIME,
                      RT_SHOWN_NAME(R->INSTRUMNAME, sizeof R->INSTRUMNAME).c_str());
        break;
    }
    case rol::EV_VOLUME: {
        const auto* R = static_cast<const rol::VOLUMEEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "volume %d %d %08X", VOICE, R->TIME, R->VOLUME);
        break;
    }
    case rol::EV_PITCH: {
        const auto* R = static_cast<const rol::PITCHEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "pitch %d %d %08X", VOICE, R->TIME, R->PITCH);
        break;
    }
    case rol::EV_TEMPO: {
        const auto* R = static_cast<const rol::TEMPOEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "tempo %d %d %08X", VOICE, R->TIME, R->TEMPO);
        break;
    }
    default: {
        const auto* R = static_cast<const rol::NOTEEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "note %d %d %d %d", VOICE, START, R->NOTE, R->DUREE);
        break;
    }
    }
    return LINE;
}

// Takes every event of the loaded song in playing order, calling SEE for each; false if
// a take handed out no record.
template <typename FN>
bool DRAIN_SONG(FN SEE) {
    for (;;) {
        int16_t VOICE = 0;
        void* REC = nullptr;
        const int16_t KIND = rol::FIND_NEXT_EVENT(&VOICE, &REC);
        if (KIND == rol::EV_NONE) return true;
        if (REC == nullptr) return false;
        int16_t START = 0;
        if (KIND == rol::EV_NOTE)
            START = static_cast<int16_t>(rol::EVNT_RECS[VOICE].NOW_TIME -
                                         static_cast<const rol::NOTEEVENT*>(REC)->DUREE);
        SEE(KIND, VOICE, REC, START);
    }
}

// Loads the song at PATH and gathers its facts; false (with a message) if it cannot.
bool READ_SONG_FACTS(const char* PATH, SONG_FACTS& F) {
    std::vector<uint8_t> IMAGE;
    rol::ROL_FILE ROL;
    if (!LOAD_SONG_FILE(PATH, IMAGE, ROL)) return false;
    F = {};
    F.HEADER = ROL.ROL_HEADER;
    F.TEMPO_COUNT = rol::EVNT_RECS[0].TEMPO_COUNT;
    for (int V = 0; V < rol::NR_VOICES; ++V) {
        const rol::EVENT& E = rol::EVNT_RECS[V];
        F.VOICES[V] = {E.END_TIME, 0, E.INSTR_COUNT, E.VOL_COUNT, E.PITCH_COUNT};
    }
    const bool OK = DRAIN_SONG([&F](int16_t KIND, int16_t VOICE, const void* REC, int16_t START) {
        int32_t END = 0;
        if (KIND == rol::EV_NOTE) {
            ++F.VOICES[VOICE].NOTES;
            END = START + static_cast<const rol::NOTEEVENT*>(REC)->DUREE;
        } else {
            END = *static_cast<const int16_t*>(REC); // every change record starts with TIME
        }
        if (END > F.LENGTH) F.LENGTH = END;
        if (KIND != rol::EV_INSTRUMENT) return;
        const auto* R = static_cast<const rol::INSTRUMEVENT*>(REC);
        const std::string NAME(R->INSTRUMNAME, strnlen(R->INSTRUMNAME, sizeof R->INSTRUMNAME));
        for (const std::string& SEEN : F.INSTRUMENTS)
            if (strcasecmp(SEEN.c_str(), NAME.c_str()) == 0) return;
        F.INSTRUMENTS.push_back(NAME);
    });
    rol::ROL_RESET();
    rol::IMAGE_RESET();
    if (!OK) std::fprintf(stderr, "ringtool: %s: a record could not be read\n", PATH);
    return OK;
}

void PRINT_SONG_FACTS(const SONG_FACTS& F) {
    const rol::ROL_HEADER& H = F.HEADER;
    std::printf("version %d.%d\n", H.MAJOR, H.MINOR);
    std::printf("ticks per beat %d\n", H.TICKS_IN_BEAT);
    std::printf("beats per measure %d\n", H.BEATS_IN_MEASURE);
    std::printf("mode %s (%d)\n", H.MUSIC_MODE == 0 ? "percussive" : "melodic", H.MUSIC_MODE);
    std::printf("basic tempo %s (%08X)\n", SINGLE_TEXT(H.BASIC_TEMPO).c_str(), H.BASIC_TEMPO);
    std::printf("tempo events %d\n", F.TEMPO_COUNT > 0 ? F.TEMPO_COUNT : 0);
    for (int V = 0; V < rol::NR_VOICES; ++V) {
        const SONG_FACTS::VOICE& VO = F.VOICES[V];
        std::printf("voice %d: end time %d, notes %d, instruments %d, volumes %d, pitches %d\n", V,
                    VO.END_TIME, VO.NOTES, VO.INSTRS, VO.VOLS, VO.PITCHES);
    }
    std::printf("instruments");
    for (const std::string& NAME : F.INSTRUMENTS)
        std::printf(" %s", RT_SHOWN_NAME(NAME.c_str(), NAME.size()).c_str());
    std::printf("\n");
    std::printf("length %d ticks\n", F.LENGTH);
}

// With a bank: the song's instruments the bank lacks (looked up as the player looks them
// up, the bank name taking ".bnk" when it has no '.'), and the seconds one pass lasts.
bool PRINT_BANK_FACTS(const char* SONG, const char* BANK, const SONG_FACTS& F) {
    const std::string NAME = RT_BANK_FILE_NAME(BANK);
    std::string BYTES;
    if (!RT_READ_WHOLE_FILE(NAME.c_str(), player::BANK_IMAGE_BYTES, "bank", BYTES)) return false;
    std::vector<uint8_t> IMAGE(player::BANK_IMAGE_BYTES, 0);
    std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
    rol::BUFINIT2(IMAGE.data(), player::BANK_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
    bank::BANKREC REC{-1, {}};
    if (player::SETUP_BANK(BANK, &REC) != 0) {
        std::fprintf(stderr, "ringtool: %s is not an instrument bank\n", NAME.c_str());
        rol::IMAGE_RESET();
        return false;
    }
    std::printf("missing from the bank:");
    int MISSING = 0;
    for (const std::string& INS : F.INSTRUMENTS) {
        bank::TIMBRE T;
        if (bank::READ_TIMBRE_DEF(INS.c_str(), &T, &REC) == 0) continue;
        std::printf(" %s", RT_SHOWN_NAME(INS.c_str(), INS.size()).c_str());
        ++MISSING;
    }
    std::printf(MISSING == 0 ? " none\n" : "\n");
    bank::CLOSE_BANK(&REC);
    rol::IMAGE_RESET();

    std::string SONG_BYTES;
    SONG_LENGTH L{};
    if (!RT_READ_WHOLE_FILE(SONG, player::SONG_IMAGE_BYTES, "song", SONG_BYTES) ||
        SONG_LENGTH_OF(SONG_BYTES, &L) != 0)
        return false;
    std::printf("length %.2f seconds\n", L.SECONDS);
    return true;
}

} // namespace

int RT_EVENTS(int ARGC, char** ARGV) {
    if (ARGC != 2) return RT_USAGE("events SONG.ROL");
    std::vector<uint8_t> IMAGE;
    rol::ROL_FILE ROL;
    if (!LOAD_SONG_FILE(ARGV[1], IMAGE, ROL)) return 1;
    const bool OK = DRAIN_SONG([](int16_t KIND, int16_t VOICE, const void* REC, int16_t START) {
        std::printf("%s\n", EVENT_LINE(KIND, VOICE, REC, START).c_str());
    });
    rol::ROL_RESET();
    rol::IMAGE_RESET();
    if (!OK) {
        std::fprintf(stderr, "ringtool: %s: a record could not be read\n", ARGV[1]);
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int RT_INFO(int ARGC, char** ARGV) {
    if (ARGC != 2 && ARGC != 3) return RT_USAGE("info SONG.ROL [BANK.BNK]");
    SONG_FACTS F;
    if (!READ_SONG_FACTS(ARGV[1], F)) return 1;
    PRINT_SONG_FACTS(F);
    // A pass of no ticks ends as it starts: the door would set the song up again and again
    // for the whole page, and play nothing.
    std::string BYTES;
    SONG_LENGTH L{};
    if (RT_READ_WHOLE_FILE(ARGV[1], player::SONG_IMAGE_BYTES, "song", BYTES) &&
        SONG_LENGTH_OF(BYTES, &L) == 0 && L.TICKS == 0)
        std::printf("warning: the song plays for no time (length 0): the door would start it "
                    "over and over and play nothing\n");
    if (ARGC == 3 && !PRINT_BANK_FACTS(ARGV[1], ARGV[2], F)) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The score holds what the player takes from the song: the events as the scheduler hands
// them out, stream by stream, so that composing it gives a song with the same events.
int RT_SCORE(int ARGC, char** ARGV) {
    if (ARGC != 2) return RT_USAGE("score SONG.ROL");
    std::vector<uint8_t> IMAGE;
    rol::ROL_FILE ROL;
    if (!LOAD_SONG_FILE(ARGV[1], IMAGE, ROL)) return 1;
    SONG S;
    S.TICKS_IN_BEAT = ROL.ROL_HEADER.TICKS_IN_BEAT;
    S.BEATS_IN_MEASURE = ROL.ROL_HEADER.BEATS_IN_MEASURE;
    S.MUSIC_MODE = ROL.ROL_HEADER.MUSIC_MODE;
    S.BASIC_TEMPO = ROL.ROL_HEADER.BASIC_TEMPO;
    const bool OK = DRAIN_SONG([&S](int16_t KIND, int16_t VOICE, const void* REC, int16_t) {
        // The scheduler's voices are 0 to NR_VOICES - 1.
        SONG_VOICE& V = S.VOICES[static_cast<size_t>(VOICE)];
        switch (KIND) {
        case rol::EV_INSTRUMENT:
            V.INSTRS.push_back(*static_cast<const rol::INSTRUMEVENT*>(REC));
            break;
        case rol::EV_VOLUME:
            V.VOLS.push_back(*static_cast<const rol::VOLUMEEVENT*>(REC));
            break;
        case rol::EV_PITCH:
            V.PITCHES.push_back(*static_cast<const rol::PITCHEVENT*>(REC));
            break;
        case rol::EV_TEMPO:
            S.TEMPOS.push_back(*static_cast<const rol::TEMPOEVENT*>(REC));
            break;
        default:
            V.NOTES.push_back(*static_cast<const rol::NOTEEVENT*>(REC));
            break;
        }
    });
    rol::ROL_RESET();
    rol::IMAGE_RESET();
    if (!OK) {
        std::fprintf(stderr, "ringtool: %s: a record could not be read\n", ARGV[1]);
        return 1;
    }
    std::fputs(score::print_song(S).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace tools
