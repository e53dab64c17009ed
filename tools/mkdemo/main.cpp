// mkdemo: turns the demo's readable sources into the files the door plays, at build time:
// every SRC/NAME.bank.txt into OUT/NAME.BNK and every SRC/NAME.song.txt into OUT/NAME.ROL.
//   mkdemo SRC_DIR OUT_DIR
//
// Both formats are lines of words; a word starting with "#" begins a comment that runs to
// the end of the line; blank lines are skipped.
//
// A bank (NAME.bank.txt):
//   instrument NAME [mode=0|1] [voice=N]   starts an instrument (NAME up to 8 characters;
//                                          mode 1 is a rhythm-mode drum, voice its drum
//                                          voice: 6 bass drum, 7 snare, 8 tom-tom,
//                                          9 cymbal, 10 hi-hat)
//   mod KEY=VALUE ...                      operator 0 (the modulator)
//   car KEY=VALUE ...                      operator 1 (the carrier)
// with the keys ksl (0-3), freqmult (0-15), feedback (0-7), attack, sustlevel, decay,
// release (0-15), output (0-63, 0 loudest), am, vib, ksr, sustain, fm (0 or 1) and
// wave (0-3); a key left out is 0.
//
// A song (NAME.song.txt):
//   mode melodic|percussive   the card's mode (percussive: voices 6-10 are the drums)
//   ticks N                   ticks per beat
//   beats N                   beats per measure
//   tempo N                   beats per minute
//   voice V INSTRUMENT        the note lines that follow belong to voice V (0-10), which
//                             plays INSTRUMENT from where it stands (tick 0 at first)
//   instrument TICK NAME      the current voice changes instrument at TICK
//   [*N] NOTE:TICKS ...       notes of the current voice, one after the other; "*N" plays
//                             the line's notes N times. NOTE is a name and octave (C4 is
//                             middle C, note 60; sharps C#4, flats Db4), a note number, or
//                             r for a rest.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bank/bank.h"
#include "tools/bankwrite.h"
#include "tools/songwrite.h"

namespace {

namespace fs = std::filesystem;

struct SOURCE {
    std::string PATH;
    int LINE = 0;
    bool FAILED = false;
};

void FAIL(SOURCE& S, const std::string& WHAT) {
    std::fprintf(stderr, "%s:%d: %s\n", S.PATH.c_str(), S.LINE, WHAT.c_str());
    S.FAILED = true;
}

// The words of one line up to its comment, a word that starts with "#" (a sharp inside a
// word, as in G#4, is not one).
std::vector<std::string> WORDS(const std::string& LINE) {
    size_t CUT = 0;
    while (CUT < LINE.size() &&
           !(LINE[CUT] == '#' &&
             (CUT == 0 || std::isspace(static_cast<unsigned char>(LINE[CUT - 1])))))
        CUT++;
    std::istringstream IN(LINE.substr(0, CUT));
    std::vector<std::string> W;
    for (std::string WORD; IN >> WORD;) W.push_back(WORD);
    return W;
}

bool NUMBER(const std::string& TEXT, long LO, long HI, long& OUT) {
    if (TEXT.empty()) return false;
    char* END = nullptr;
    const long V = std::strtol(TEXT.c_str(), &END, 10);
    if (*END != '\0' || V < LO || V > HI) return false;
    OUT = V;
    return true;
}

// ---- banks ----

struct OPERATOR_KEY {
    const char* KEY;
    int16_t bank::OPERATOR::*FIELD;
    long HI;
};
const OPERATOR_KEY OPERATOR_KEYS[] = {
    {"ksl", &bank::OPERATOR::KSL, 3},
    {"freqmult", &bank::OPERATOR::FREQMULT, 15},
    {"feedback", &bank::OPERATOR::FEEDBACK, 7},
    {"attack", &bank::OPERATOR::ATTACK, 15},
    {"sustlevel", &bank::OPERATOR::SUSTLEVEL, 15},
    {"sustain", &bank::OPERATOR::SUSTAIN, 1},
    {"decay", &bank::OPERATOR::DECAY, 15},
    {"release", &bank::OPERATOR::RELEASE, 15},
    {"output", &bank::OPERATOR::OUTPUT, 63},
    {"am", &bank::OPERATOR::AM, 1},
    {"vib", &bank::OPERATOR::VIB, 1},
    {"ksr", &bank::OPERATOR::KSR, 1},
    {"fm", &bank::OPERATOR::FM, 1},
};

// KEY=VALUE words from FIRST on into the operator and its wave select.
void OPERATOR_LINE(SOURCE& S, const std::vector<std::string>& W, bank::OPERATOR& OP,
                   int16_t& WAVE) {
    for (size_t I = 1; I < W.size(); I++) {
        const size_t EQ = W[I].find('=');
        const std::string KEY = W[I].substr(0, EQ);
        const std::string VALUE = EQ == std::string::npos ? "" : W[I].substr(EQ + 1);
        long V = 0;
        bool KNOWN = false;
        if (KEY == "wave") {
            KNOWN = true;
            if (NUMBER(VALUE, 0, 3, V))
                WAVE = static_cast<int16_t>(V);
            else
                FAIL(S, "wave must be 0 to 3");
        }
        for (const OPERATOR_KEY& K : OPERATOR_KEYS) {
            if (KEY != K.KEY) continue;
            KNOWN = true;
            if (NUMBER(VALUE, 0, K.HI, V))
                OP.*K.FIELD = static_cast<int16_t>(V);
            else
                FAIL(S, KEY + " must be 0 to " + std::to_string(K.HI));
        }
        if (!KNOWN) FAIL(S, "unknown operator value '" + W[I] + "'");
    }
}

bool MAKE_BANK(const fs::path& IN_PATH, const fs::path& OUT_PATH) {
    SOURCE S{IN_PATH.string()};
    std::ifstream IN(IN_PATH);
    tools::BANK_DRAFT B;
    std::string NAME;
    bank::TIMBRE T{};
    auto FINISH = [&]() {
        if (!NAME.empty() && !tools::BANK_ADD(B, NAME, T))
            FAIL(S, "instrument name '" + NAME + "' must be 1 to 8 characters");
        NAME.clear();
    };
    for (std::string LINE; std::getline(IN, LINE);) {
        S.LINE++;
        const std::vector<std::string> W = WORDS(LINE);
        if (W.empty()) continue;
        if (W[0] == "instrument" && W.size() >= 2) {
            FINISH();
            NAME = W[1];
            T = bank::TIMBRE{};
            for (size_t I = 2; I < W.size(); I++) {
                long V = 0;
                if (W[I].rfind("mode=", 0) == 0 && NUMBER(W[I].substr(5), 0, 1, V))
                    T.MODE = static_cast<int8_t>(V);
                else if (W[I].rfind("voice=", 0) == 0 && NUMBER(W[I].substr(6), 0, 10, V))
                    T.PERCVOICE = static_cast<int8_t>(V);
                else
                    FAIL(S, "expected mode=0|1 or voice=0..10, not '" + W[I] + "'");
            }
        } else if ((W[0] == "mod" || W[0] == "car") && !NAME.empty()) {
            if (W[0] == "mod")
                OPERATOR_LINE(S, W, T.OP0, T.WAVE0);
            else
                OPERATOR_LINE(S, W, T.OP1, T.WAVE1);
        } else {
            FAIL(S, "expected 'instrument NAME', or 'mod'/'car' inside an instrument");
        }
    }
    FINISH();
    if (S.FAILED) return false;
    if (!tools::BANK_WRITE(B, OUT_PATH.string())) {
        std::fprintf(stderr, "mkdemo: cannot write %s\n", OUT_PATH.string().c_str());
        return false;
    }
    return true;
}

// ---- songs ----

// A note name with its octave (C4 = 60), a note number, or r; -1 when it is none of them.
long NOTE_NUMBER(const std::string& TEXT) {
    if (TEXT == "r") return 0;
    long V = 0;
    if (NUMBER(TEXT, 0, 127, V)) return V;
    static const std::map<char, int> STEPS = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5},
                                              {'G', 7}, {'A', 9}, {'B', 11}};
    if (TEXT.empty()) return -1;
    const auto STEP =
        STEPS.find(static_cast<char>(std::toupper(static_cast<unsigned char>(TEXT[0]))));
    if (STEP == STEPS.end()) return -1;
    size_t AT = 1;
    int SEMI = STEP->second;
    if (AT < TEXT.size() && TEXT[AT] == '#')
        SEMI++, AT++;
    else if (AT < TEXT.size() && TEXT[AT] == 'b')
        SEMI--, AT++;
    long OCTAVE = 0;
    if (!NUMBER(TEXT.substr(AT), 0, 9, OCTAVE)) return -1;
    const long N = 12 * (OCTAVE + 1) + SEMI;
    return N >= 1 && N <= 127 ? N : -1;
}

// The raw single-precision bits of a whole number from 1 to 65535.
uint32_t SINGLE_OF(long N) {
    int E = 0;
    while ((N >> (E + 1)) != 0) E++;
    const uint32_t MANTISSA = (static_cast<uint32_t>(N) << (23 - E)) & 0x7FFFFF;
    return (static_cast<uint32_t>(127 + E) << 23) | MANTISSA;
}

bool MAKE_SONG(const fs::path& IN_PATH, const fs::path& OUT_PATH) {
    SOURCE S{IN_PATH.string()};
    std::ifstream IN(IN_PATH);
    tools::SONG SONG;
    int VOICE = -1;
    long TIME[rol::NR_VOICES] = {};
    for (std::string LINE; std::getline(IN, LINE);) {
        S.LINE++;
        const std::vector<std::string> W = WORDS(LINE);
        if (W.empty()) continue;
        long V = 0;
        if (W[0] == "mode" && W.size() == 2 && (W[1] == "melodic" || W[1] == "percussive")) {
            SONG.MUSIC_MODE = W[1] == "melodic" ? 1 : 0;
        } else if (W[0] == "ticks" && W.size() == 2 && NUMBER(W[1], 1, 960, V)) {
            SONG.TICKS_IN_BEAT = static_cast<int16_t>(V);
        } else if (W[0] == "beats" && W.size() == 2 && NUMBER(W[1], 1, 32, V)) {
            SONG.BEATS_IN_MEASURE = static_cast<int16_t>(V);
        } else if (W[0] == "tempo" && W.size() == 2 && NUMBER(W[1], 1, 1000, V)) {
            SONG.BASIC_TEMPO = SINGLE_OF(V);
        } else if (W[0] == "voice" && W.size() == 3 && NUMBER(W[1], 0, rol::NR_VOICES - 1, V) &&
                   W[2].size() <= 8) {
            VOICE = static_cast<int>(V);
            SONG.VOICES[VOICE].INSTRS.push_back(
                tools::INSTR(static_cast<int16_t>(TIME[VOICE]), W[2]));
        } else if (W[0] == "instrument" && W.size() == 3 && VOICE >= 0 &&
                   NUMBER(W[1], 0, 32767, V) && W[2].size() <= 8) {
            std::vector<rol::INSTRUMEVENT>& INSTRS = SONG.VOICES[VOICE].INSTRS;
            if (!INSTRS.empty() && INSTRS.back().TIME > V)
                FAIL(S, "instrument changes must come in time order");
            INSTRS.push_back(tools::INSTR(static_cast<int16_t>(V), W[2]));
        } else if (W[0].find(':') != std::string::npos || W[0][0] == '*') {
            if (VOICE < 0) {
                FAIL(S, "notes before any 'voice' line");
                continue;
            }
            size_t FIRST = 0;
            long TIMES = 1;
            if (W[0][0] == '*') {
                if (!NUMBER(W[0].substr(1), 1, 256, TIMES)) FAIL(S, "bad repeat '" + W[0] + "'");
                FIRST = 1;
            }
            for (long K = 0; K < TIMES; K++) {
                for (size_t I = FIRST; I < W.size(); I++) {
                    const size_t COLON = W[I].find(':');
                    long TICKS = 0;
                    const long NOTE =
                        COLON == std::string::npos ? -1 : NOTE_NUMBER(W[I].substr(0, COLON));
                    if (NOTE < 0 || !NUMBER(W[I].substr(COLON + 1), 1, 32767, TICKS)) {
                        if (K == 0) FAIL(S, "expected NOTE:TICKS, not '" + W[I] + "'");
                        continue;
                    }
                    SONG.VOICES[VOICE].NOTES.push_back(
                        tools::NOTE(static_cast<int16_t>(NOTE), static_cast<int16_t>(TICKS)));
                    TIME[VOICE] += TICKS;
                    if (TIME[VOICE] > 32767) {
                        FAIL(S, "voice " + std::to_string(VOICE) + " is longer than 32767 ticks");
                        TIME[VOICE] = 0;
                    }
                }
            }
        } else {
            FAIL(S, "cannot read '" + LINE + "'");
        }
    }
    if (S.FAILED) return false;
    if (!tools::WRITE_SONG_FILE(SONG, OUT_PATH.string())) {
        std::fprintf(stderr, "mkdemo: cannot write %s\n", OUT_PATH.string().c_str());
        return false;
    }
    return true;
}

// NAME.KIND.txt's NAME in capitals.
std::string STEM(const fs::path& P, const std::string& SUFFIX) {
    std::string NAME = P.filename().string();
    NAME.resize(NAME.size() - SUFFIX.size());
    for (char& C : NAME) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return NAME;
}

bool ENDS_WITH(const std::string& S, const std::string& SUFFIX) {
    return S.size() > SUFFIX.size() &&
           S.compare(S.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkdemo SRC_DIR OUT_DIR\n");
        return 2;
    }
    const fs::path SRC = argv[1], OUT = argv[2];
    std::error_code EC;
    fs::create_directories(OUT, EC);
    if (EC) {
        std::fprintf(stderr, "mkdemo: cannot make %s: %s\n", OUT.string().c_str(),
                     EC.message().c_str());
        return 1;
    }
    bool OK = true;
    int MADE = 0;
    for (const auto& E : fs::directory_iterator(SRC, EC)) {
        const std::string NAME = E.path().filename().string();
        if (ENDS_WITH(NAME, ".bank.txt")) {
            OK = MAKE_BANK(E.path(), OUT / (STEM(E.path(), ".bank.txt") + ".BNK")) && OK;
            MADE++;
        } else if (ENDS_WITH(NAME, ".song.txt")) {
            OK = MAKE_SONG(E.path(), OUT / (STEM(E.path(), ".song.txt") + ".ROL")) && OK;
            MADE++;
        }
    }
    if (EC || MADE == 0) {
        std::fprintf(stderr, "mkdemo: no sources in %s\n", SRC.string().c_str());
        return 1;
    }
    return OK ? 0 : 1;
}
