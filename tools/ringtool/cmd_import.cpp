// ringtool import: a Standard MIDI File into a ROL song and the General MIDI bank it
// names. A damaged file or a song the player cannot take ends with a message and status 1
// before anything is written; the outputs are replaced together or not at all, and a bank
// already there keeps its instruments (only those it lacks are added).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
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
constexpr size_t DRUM_MAP_LIMIT = 64 * 1024;
constexpr const char* USAGE_TEXT =
    "import SONG.mid OUT.ROL [--bank OUT.BNK] [--score OUT.txt] [--percussive] [--drums MAP] "
    "[--from TIME] [--length TIME] [--program N=NAME] [--channel N=NAME] [--only CHANNELS] "
    "[--skip CHANNELS] [--transpose SEMITONES] [--tempo PERCENT] [--no-normalise]";

struct ARGS {
    const char* MIDI = nullptr;
    const char* SONG_PATH = nullptr;
    std::string BANK_PATH, SCORE_PATH;
    bool BANK_ASKED = false;
    midi_import::Options OPTIONS;
};

// A whole number from LO to HI; false when WORD is not one.
bool NUMBER(const char* WORD, long LO, long HI, long& OUT) {
    char* END = nullptr;
    OUT = std::strtol(WORD, &END, 10);
    return *WORD != '\0' && *END == '\0' && OUT >= LO && OUT <= HI;
}

// m:ss, m:ss.s or seconds.
bool TIME(const char* WORD, double& SECONDS) {
    char* END = nullptr;
    const double FIRST = std::strtod(WORD, &END);
    if (END == WORD || FIRST < 0) return false;
    if (*END == ':') {
        const char* REST = END + 1;
        const double SECS = std::strtod(REST, &END);
        if (END == REST || *END != '\0' || SECS < 0 || SECS >= 60 || FIRST != std::floor(FIRST))
            return false;
        SECONDS = FIRST * 60 + SECS;
        return true;
    }
    SECONDS = FIRST;
    return *END == '\0' && std::isfinite(FIRST);
}

// "1,2,10": MIDI channels 1 to 16 as a mask of bits 0-15.
bool CHANNELS(const char* WORD, uint16_t& MASK) {
    MASK = 0;
    std::string LIST = WORD;
    size_t AT = 0;
    while (AT <= LIST.size()) {
        size_t COMMA = LIST.find(',', AT);
        if (COMMA == std::string::npos) COMMA = LIST.size();
        long C = 0;
        if (!NUMBER(LIST.substr(AT, COMMA - AT).c_str(), 1, 16, C)) return false;
        MASK = static_cast<uint16_t>(MASK | 1u << (C - 1));
        AT = COMMA + 1;
    }
    return true;
}

// N=NAME, N from LO to HI (as the sysop counts: from 1), NAME 1 to 8 characters.
bool CHOICE(const char* WORD, long HI, long& N, std::string& NAME) {
    const char* EQ = std::strchr(WORD, '=');
    if (EQ == nullptr) return false;
    NAME = EQ + 1;
    return NUMBER(std::string(WORD, EQ).c_str(), 1, HI, N) && !NAME.empty() && NAME.size() <= 8;
}

bool READ_DRUMS(const char* PATH, midi_import::DrumMap& MAP) {
    std::string TEXT, WHY;
    if (!RT_READ_WHOLE_FILE(PATH, DRUM_MAP_LIMIT, "drum map", TEXT)) return false;
    if (midi_import::parse_drum_map(TEXT, MAP, WHY)) return true;
    std::fprintf(stderr, "ringtool: %s: %s\n", PATH, WHY.c_str());
    return false;
}

// One option with its value; 0 when taken, else the exit status.
int OPTION(ARGS& A, const char* NAME, const char* VALUE) {
    midi_import::Options& O = A.OPTIONS;
    long N = 0;
    std::string TEXT;
    double T = 0;
    const std::string OPT = NAME;
    bool OK = true;
    if (OPT == "--bank") {
        A.BANK_PATH = VALUE, A.BANK_ASKED = true;
    } else if (OPT == "--score") {
        A.SCORE_PATH = VALUE;
    } else if (OPT == "--drums") {
        return READ_DRUMS(VALUE, O.drums) ? 0 : 1;
    } else if (OPT == "--from" || OPT == "--length") {
        OK = TIME(VALUE, T) && (OPT == "--from" || T > 0);
        (OPT == "--from" ? O.from_seconds : O.length_seconds) = T;
    } else if (OPT == "--program" || OPT == "--channel") {
        OK = CHOICE(VALUE, OPT == "--program" ? 128 : 16, N, TEXT);
        if (OK && OPT == "--program") O.program_instruments[static_cast<size_t>(N - 1)] = TEXT;
        if (OK && OPT == "--channel") O.channel_instruments[static_cast<size_t>(N - 1)] = TEXT;
    } else if (OPT == "--only" || OPT == "--skip") {
        uint16_t MASK = 0;
        OK = CHANNELS(VALUE, MASK);
        O.channels = OPT == "--only" ? MASK : static_cast<uint16_t>(O.channels & ~MASK);
    } else if (OPT == "--transpose") {
        OK = NUMBER(VALUE, -48, 48, N);
        O.transpose = static_cast<int>(N);
    } else if (OPT == "--tempo") {
        OK = NUMBER(VALUE, 10, 1000, N);
        O.tempo_percent = static_cast<int>(N);
    } else {
        return RT_USAGE(USAGE_TEXT);
    }
    if (OK) return 0;
    std::fprintf(stderr,
                 "ringtool: %s %s: --from and --length take m:ss or seconds, --program N=NAME "
                 "(N 1-128), --channel N=NAME (N 1-16), --only and --skip channels 1-16 as "
                 "1,2,10, --transpose -48 to 48, --tempo 10 to 1000 (percent)\n",
                 NAME, VALUE);
    return 2;
}

int PARSE(int ARGC, char** ARGV, ARGS& A) {
    for (int I = 1; I < ARGC; I++) {
        const char* W = ARGV[I];
        if (std::strcmp(W, "--percussive") == 0) {
            A.OPTIONS.percussive = true;
        } else if (std::strcmp(W, "--no-normalise") == 0) {
            A.OPTIONS.normalise = false;
        } else if (W[0] == '-' && W[1] != '\0') {
            if (I + 1 >= ARGC) return RT_USAGE(USAGE_TEXT);
            if (const int STATUS = OPTION(A, W, ARGV[++I])) return STATUS;
        } else if (A.MIDI == nullptr) {
            A.MIDI = W;
        } else if (A.SONG_PATH == nullptr) {
            A.SONG_PATH = W;
        } else {
            return RT_USAGE(USAGE_TEXT);
        }
    }
    if (A.SONG_PATH == nullptr) return RT_USAGE(USAGE_TEXT);
    // Without --bank the bank goes next to the song, as GM.BNK.
    if (A.BANK_PATH.empty())
        A.BANK_PATH = (std::filesystem::path(A.SONG_PATH).parent_path() / "GM.BNK").string();
    return 0;
}

// The bank to write: the General MIDI bank, or (a bank already there and not asked to be
// replaced) that bank with the song's instruments it lacks added. EMPTY when nothing
// needs writing; ADDED names what was added. false after a message.
bool BANK_TO_WRITE(const ARGS& A, const SONG& S, std::vector<uint8_t>& BYTES, std::string& ADDED) {
    std::vector<score::Instrument> GM, BANK;
    std::vector<score::Error> ERRORS;
    if (!score::parse_bank(midi_import::GM_BANK_TEXT, GM, ERRORS)) {
        std::fputs(score::describe("GM.bank.txt", ERRORS).c_str(), stderr);
        return false;
    }
    std::error_code NONE;
    if (A.BANK_ASKED || !std::filesystem::exists(A.BANK_PATH, NONE))
        BANK.clear();
    else if (RT_READ_BANK(A.BANK_PATH.c_str(), BANK) != 0)
        return false;
    const bool FRESH = BANK.empty();
    if (FRESH) BANK = GM;
    std::set<std::string> NAMED;
    for (const SONG_VOICE& V : S.VOICES)
        for (const rol::INSTRUMEVENT& I : V.INSTRS)
            NAMED.insert(std::string(I.INSTRUMNAME, strnlen(I.INSTRUMNAME, sizeof I.INSTRUMNAME)));
    for (const std::string& NAME : NAMED) {
        bool HAS = false;
        for (const score::Instrument& I : BANK)
            HAS = HAS || strcasecmp(I.name.c_str(), NAME.c_str()) == 0;
        if (HAS) continue;
        for (const score::Instrument& I : GM)
            if (I.name == NAME) BANK.push_back(I), HAS = true;
        if (HAS)
            ADDED += (ADDED.empty() ? "" : " ") + NAME;
        else
            std::printf("warning: no bank here has %s; the voice keeps the instrument it has\n",
                        score::quote_name(NAME).c_str());
    }
    BYTES.clear();
    if (!FRESH && ADDED.empty()) return true;
    if (!score::bank_bytes(BANK, BYTES)) {
        std::fprintf(stderr, "ringtool: %s would hold more instruments than a bank can\n",
                     A.BANK_PATH.c_str());
        return false;
    }
    if (FRESH) ADDED.clear();
    return true;
}

// The score of the song with, per voice, a comment saying where its notes came from.
std::string SCORE_TEXT(const SONG& S, const midi_import::Report& R) {
    const std::string TEXT = score::print_song(S);
    std::string OUT;
    size_t AT = 0;
    while (AT < TEXT.size()) {
        size_t END = TEXT.find('\n', AT);
        END = END == std::string::npos ? TEXT.size() : END + 1;
        const std::string LINE = TEXT.substr(AT, END - AT);
        OUT += LINE;
        int V = -1;
        if (std::sscanf(LINE.c_str(), "voice %d", &V) == 1 && V >= 0 && V < 11 &&
            !R.sources[static_cast<size_t>(V)].empty())
            OUT += "# from " + R.sources[static_cast<size_t>(V)] + "\n";
        AT = END;
    }
    return OUT;
}

void PRINT_REPORT(const ARGS& A, const midi_import::Report& R, const std::string& ADDED,
                  bool BANK_WRITTEN) {
    std::printf("%s: %zu notes on %d voice(s), %s mode, %.1f seconds, %d ticks a beat, %d "
                "tempo change(s)\n",
                A.SONG_PATH, R.notes, R.voices, A.OPTIONS.percussive ? "percussive" : "melodic",
                R.seconds, R.ticks_per_beat, R.tempo_changes);
    std::printf("%zu notes shortened and %zu dropped (no voice free, or not playable)\n",
                R.shortened, R.dropped);
    if (A.OPTIONS.percussive)
        std::printf("drums: %zu bass drum, %zu snare, %zu tom-tom, %zu cymbal, %zu hi-hat; %zu "
                    "left out (no drum like them)\n",
                    R.drum_hits[0], R.drum_hits[1], R.drum_hits[2], R.drum_hits[3], R.drum_hits[4],
                    R.drums_left_out);
    if (R.merged != 0)
        std::printf("%zu drum hits merged with another on the same tick\n", R.merged);
    if (R.cut)
        std::printf("cut after %.1f of its %.1f seconds to fit the player's 60,000-byte song\n",
                    R.seconds, R.full_seconds);
    if (R.bends_clamped != 0)
        std::printf("%zu pitch bends held to the -1 to +1.55 semitones the player bends\n",
                    R.bends_clamped);
    const std::string BANK = std::filesystem::path(A.BANK_PATH).filename().string();
    if (!ADDED.empty())
        std::printf("added to %s: %s\n", BANK.c_str(), ADDED.c_str());
    else if (!BANK_WRITTEN)
        std::printf("%s kept: it holds every instrument the song names\n", BANK.c_str());
    std::printf("bank: %s\n", A.BANK_PATH.c_str());
}

bool WRITE_OUT(OUTPUT_FILES& OUT, const std::string& PATH, const std::vector<uint8_t>& BYTES) {
    std::string WHY;
    if (OUT.PUT(PATH, BYTES, WHY)) return true;
    std::fprintf(stderr, "ringtool: cannot write %s: %s\n", PATH.c_str(), WHY.c_str());
    return false;
}

} // namespace

int RT_IMPORT(int ARGC, char** ARGV) {
    ARGS A;
    if (const int STATUS = PARSE(ARGC, ARGV, A)) return STATUS;
    std::string BYTES;
    if (!RT_READ_WHOLE_FILE(A.MIDI, MIDI_LIMIT, "MIDI file", BYTES)) return 1;
    midi::File FILE;
    std::string WHY;
    SONG S;
    midi_import::Report R;
    if (!midi::read(reinterpret_cast<const uint8_t*>(BYTES.data()), BYTES.size(), FILE, WHY) ||
        !midi_import::convert_to_fit(FILE, A.OPTIONS, static_cast<size_t>(player::SONG_IMAGE_BYTES),
                                     S, R, WHY)) {
        std::fprintf(stderr, "ringtool: %s: %s\n", A.MIDI, WHY.c_str());
        return 1;
    }
    std::vector<uint8_t> BANK_BYTES;
    std::string ADDED;
    if (!BANK_TO_WRITE(A, S, BANK_BYTES, ADDED)) return 1;
    // Every output written before any is replaced: a failure leaves the old files.
    OUTPUT_FILES OUT;
    if (!WRITE_OUT(OUT, A.SONG_PATH, WRITE_SONG(S))) return 1;
    if (!BANK_BYTES.empty() && !WRITE_OUT(OUT, A.BANK_PATH, BANK_BYTES)) return 1;
    if (!A.SCORE_PATH.empty()) {
        const std::string TEXT = SCORE_TEXT(S, R);
        if (!WRITE_OUT(OUT, A.SCORE_PATH, {TEXT.begin(), TEXT.end()})) return 1;
    }
    if (!OUT.COMMIT(WHY)) {
        std::fprintf(stderr, "ringtool: cannot write %s\n", WHY.c_str());
        return 1;
    }
    PRINT_REPORT(A, R, ADDED, !BANK_BYTES.empty());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace tools
