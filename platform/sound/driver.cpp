// The sound driver's core: the song clock (ticks to exact sample positions through the
// tempo changes), the per-voice and tempo queues, the driver functions, and the chip's
// registers for melodic and percussive mode. Callers in sound.cpp hold its lock.
#include "platform/sound/private/sound_internal.h"
#include <cassert>
#include <cmath>
#include <cstring>

namespace platform::sound_internal {

// ---------------------------------------------------------------------------------------
// Exact rationals. Song times are beats (ticks over ticks per beat), sample positions are
// beats times samples per beat; both stay exact while their denominators are small, which
// they are for any song with a handful of distinct tempi. A denominator beyond 2^40 (a
// song of very many different tempi) is rounded to 2^-40, an error far below a sample.

namespace {

struct Q { // N / D, D > 0
    __int128 N = 0;
    __int128 D = 1;
};

constexpr __int128 DEN_LIMIT = __int128{1} << 40;

__int128 GCD(__int128 A, __int128 B) {
    if (A < 0) A = -A;
    while (B != 0) {
        __int128 T = A % B;
        A = B;
        B = T;
    }
    return A;
}

__int128 FLOOR_DIV(__int128 A, __int128 B) { // B > 0
    __int128 Q = A / B;
    if ((A % B) != 0 && A < 0) --Q;
    return Q;
}

Q NORMAL(Q A) {
    if (A.D < 0) {
        A.N = -A.N;
        A.D = -A.D;
    }
    __int128 G = GCD(A.N, A.D);
    if (G > 1) {
        A.N /= G;
        A.D /= G;
    }
    if (A.D > DEN_LIMIT) {
        // The fraction to the nearest 2^-40, halves upward, in integers: the remainder is
        // below D, which is at most 2^80 here, so the products stay below 2^122.
        __int128 WHOLE = FLOOR_DIV(A.N, A.D);
        __int128 REMAINDER = A.N - WHOLE * A.D;
        A.N = WHOLE * DEN_LIMIT + FLOOR_DIV(2 * REMAINDER * DEN_LIMIT + A.D, 2 * A.D);
        A.D = DEN_LIMIT;
        return NORMAL(A);
    }
    return A;
}

Q Q_MAKE(int64_t N, int64_t D) {
    return NORMAL(Q{N, D});
}
Q Q_ADD(Q A, Q B) {
    __int128 G = GCD(A.D, B.D);
    return NORMAL(Q{A.N * (B.D / G) + B.N * (A.D / G), A.D / G * B.D});
}
Q Q_SUB(Q A, Q B) {
    return Q_ADD(A, Q{-B.N, B.D});
}
Q Q_SCALE(Q A, int64_t NUM, int64_t DEN) {
    Q F = NORMAL(Q{NUM, DEN});
    __int128 G1 = GCD(A.N, F.D), G2 = GCD(F.N, A.D);
    if (G1 == 0) G1 = 1;
    if (G2 == 0) G2 = 1;
    return NORMAL(Q{(A.N / G1) * (F.N / G2), (A.D / G2) * (F.D / G1)});
}
int Q_CMP(Q A, Q B) {
    __int128 L = A.N * B.D, R = B.N * A.D;
    return L < R ? -1 : (L > R ? 1 : 0);
}
int64_t Q_ROUND(Q A) { // the nearest integer, halves upward
    return static_cast<int64_t>(FLOOR_DIV(2 * A.N + A.D, 2 * A.D));
}

// ---------------------------------------------------------------------------------------
// Pitch: semitones from middle C, A above it at 440 Hz, equal temperament. The chip plays
// FNUM * rate / 2^(20 - BLOCK) Hz; the finest block whose F-number still fits 10 bits
// gives the nearest frequency. Block 0 is never the finest: the chip drops the F-number's
// lowest bit there, so block 1 plays every frequency block 0 can.

constexpr double CHIP_RATE = double{OPL2_CLOCK_HZ} / OPL2_CLOCKS_PER_SAMPLE;

struct FNUM_BLOCK {
    int16_t FNUM;
    int16_t BLOCK;
};

FNUM_BLOCK PITCH_TO_FNUM(double SEMITONES) {
    if (!(SEMITONES > -120)) SEMITONES = -120; // far outside the chip's range either way
    if (!(SEMITONES < 120)) SEMITONES = 120;
    double HZ = 440.0 * std::pow(2.0, (SEMITONES - 9.0) / 12.0);
    for (int16_t BLOCK = 1; BLOCK < 8; ++BLOCK) {
        double F = HZ * std::ldexp(1.0, 20 - BLOCK) / CHIP_RATE;
        long FNUM = std::lround(F);
        if (FNUM <= 1023) return FNUM_BLOCK{static_cast<int16_t>(FNUM < 0 ? 0 : FNUM), BLOCK};
    }
    return FNUM_BLOCK{1023, 7};
}

} // namespace

// ---------------------------------------------------------------------------------------
// The driver's records.

namespace {

// Samples per beat at 1 beat per minute: 60 s times the chip's rate, 3,579,545 / 72.
constexpr int64_t SAMPLES_PER_MINUTE_NUM = 17897725; // 60 * 3579545 / 72 = 17897725 / 6
constexpr int64_t SAMPLES_PER_MINUTE_DEN = 6;
constexpr int16_t DEFAULT_TPB = 24;
constexpr int16_t DEFAULT_BPM = 120;
constexpr int BLOCK_WORDS = SND_TIMBRE_WORDS;

enum EVENT_KIND : uint8_t { EV_NOTE, EV_VOLUME, EV_INSTRUMENT, EV_BEND };

struct EVENT {
    uint8_t KIND;
    Q TIME;       // song time in beats at which it takes effect
    Q LENGTH;     // note: sounding length in beats (0: a rest)
    Q DELAY;      // note: beats from its start to the voice's next note
    int16_t A, B; // note: A the pitch; volume: A/B the fraction
    double BEND;  // pitch bend in semitones
    bool KEEP;    // volume, bend: no usable value, the voice keeps what it has
    int16_t WORDS[BLOCK_WORDS];
};

struct VOICE {
    EVENT QUEUE[VOICE_QUEUE_CAPACITY];
    int HEAD, COUNT;
    Q CURSOR; // start of the next note handed over
    bool SOUNDING;
    Q OFF_TIME; // end of the sounding note
    bool BUSY;
    Q BUSY_UNTIL;  // end of the last started note's delay
    int16_t PITCH; // the sounding note, semitones from middle C (transposed)
    int16_t TIMBRE[BLOCK_WORDS];
    int16_t VOL_N, VOL_D;
    double BEND;
    bool DIRTY; // the timbre must be written to the chip before the next note
};

struct TEMPO_EVENT {
    Q TIME;
    int16_t BPM;
};

// The default instrument until function 16 says otherwise: a plain sustained sine.
// clang-format off
constexpr int16_t DEFAULT_TIMBRE[BLOCK_WORDS] = {
//  KSL MUL FB  AR  SL SUS  DR  RR OUT  AM VIB KSR FM
    0,  1,  0,  15, 0,  1,  0,  8,  63, 0,  0,  0,  1,  // operator 0, modulating, silent
    0,  1,  0,  15, 0,  1,  0,  8,  0,  0,  0,  0,  0,  // operator 1
    0,  0};                                               // wave selects
// clang-format on

// The chip's operator slots: channel C's modulator is at MOD_SLOT[C], its carrier 3 above.
constexpr uint8_t MOD_SLOT[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

// Percussive mode: voices 6 to 10 and their drum's bit in register BDh.
enum ROLE { R_NONE, R_MELODIC, R_BD, R_SD, R_TOM, R_CYM, R_HH };
constexpr uint8_t DRUM_BIT[7] = {0, 0, 0x10, 0x08, 0x04, 0x02, 0x01};

// Operator block word offsets (one operator's 13 words).
enum { W_KSL, W_MULT, W_FB, W_AR, W_SL, W_SUS, W_DR, W_RR, W_OUT, W_AM, W_VIB, W_KSR, W_FM };
constexpr int OP1_WORDS = 13, WAVE0_WORD = 26, WAVE1_WORD = 27;

} // namespace

struct DRIVER {
    OPL2* CHIP;
    uint8_t REGS[256];
    std::vector<REG_WRITE> LOG;
    std::vector<SOUND_RESTART> RESTARTS; // the chip's restarts among the writes of LOG
    int64_t POSITION;                    // samples generated since creation
    uint64_t ACTIONS;

    bool PLAYING;
    int64_t SONG_POS; // samples the song clock has run since song time was set
    Q SEG_BEAT;       // the tempo in force started at this song time...
    Q SEG_POS;        // ...at this exact sample of the song clock
    int16_t BPM;
    int16_t TPB;

    bool PERCUSSIVE;
    bool WAVE_SELECT;
    int16_t CURRENT_VOICE;
    int16_t TRANSPOSE;
    VOICE V[VOICES];
    TEMPO_EVENT TEMPO[TEMPO_QUEUE_CAPACITY];
    int TEMPO_HEAD, TEMPO_COUNT;
};

namespace {

// ----- the chip's registers --------------------------------------------------------------

// Every register write goes through here. Register numbers and values are reckoned in
// int, as arithmetic on bytes is; the callers build them as bytes, with masks.
void WR(DRIVER* D, int REG, int VALUE) {
    assert(REG >= 0 && REG <= 0xFF && VALUE >= 0 && VALUE <= 0xFF);
    const auto R = static_cast<uint8_t>(REG);
    const auto V = static_cast<uint8_t>(VALUE);
    D->REGS[R] = V;
    OPL2_WRITE(D->CHIP, R, V);
    D->LOG.push_back(REG_WRITE{D->POSITION, R, V});
}

ROLE ROLE_OF(const DRIVER* D, int VN) {
    if (D->PERCUSSIVE) {
        if (VN < 6) return R_MELODIC;
        static constexpr ROLE DRUMS[5] = {R_BD, R_SD, R_TOM, R_CYM, R_HH};
        return DRUMS[VN - 6];
    }
    return VN < 9 ? R_MELODIC : R_NONE;
}

int CHANNEL_OF(const DRIVER* D, int VN) {
    switch (ROLE_OF(D, VN)) {
    case R_MELODIC:
        return VN;
    case R_BD:
        return 6;
    case R_SD:
    case R_HH:
        return 7;
    case R_TOM:
    case R_CYM:
        return 8;
    default:
        return -1;
    }
}

// The one operator slot of a single-operator drum.
int DRUM_SLOT(ROLE R) {
    switch (R) {
    case R_HH:
        return MOD_SLOT[7];
    case R_SD:
        return MOD_SLOT[7] + 3;
    case R_TOM:
        return MOD_SLOT[8];
    case R_CYM:
        return MOD_SLOT[8] + 3;
    default:
        return -1;
    }
}

int SCALED_LEVEL(const VOICE& V, int16_t OWN) {
    int32_t TL = OWN & 63;
    if (V.VOL_D <= 0) return TL;
    int32_t N = V.VOL_N < 0 ? 0 : V.VOL_N;
    int32_t L = 63 - (63 - TL) * N / V.VOL_D;
    return L < 0 ? 0 : (L > 63 ? 63 : L);
}

void WRITE_LEVEL(DRIVER* D, int SLOT, const int16_t* OP, const VOICE& V, bool SOUNDS) {
    int TL = SOUNDS ? SCALED_LEVEL(V, OP[W_OUT]) : (OP[W_OUT] & 63);
    WR(D, 0x40 + SLOT, ((OP[W_KSL] & 3) << 6) | TL);
}

void WRITE_OPERATOR(DRIVER* D, int SLOT, const int16_t* OP, int16_t WAVE, const VOICE& V,
                    bool SOUNDS) {
    WR(D, 0x20 + SLOT,
       ((OP[W_AM] & 1) << 7) | ((OP[W_VIB] & 1) << 6) | ((OP[W_SUS] != 0) << 5) |
           ((OP[W_KSR] & 1) << 4) | (OP[W_MULT] & 15));
    WRITE_LEVEL(D, SLOT, OP, V, SOUNDS);
    WR(D, 0x60 + SLOT, ((OP[W_AR] & 15) << 4) | (OP[W_DR] & 15));
    WR(D, 0x80 + SLOT, ((OP[W_SL] & 15) << 4) | (OP[W_RR] & 15));
    WR(D, 0xE0 + SLOT, WAVE & 3);
}

// Whether operator 0 of the voice sounds (additive connection) or only modulates.
bool ADDITIVE(const VOICE& V) {
    return V.TIMBRE[W_FM] == 0;
}

void WRITE_TIMBRE(DRIVER* D, int VN) {
    VOICE& V = D->V[VN];
    const int16_t* OP0 = V.TIMBRE;
    const int16_t* OP1 = V.TIMBRE + OP1_WORDS;
    ROLE R = ROLE_OF(D, VN);
    int CH = CHANNEL_OF(D, VN);
    if (R == R_MELODIC || R == R_BD) {
        WRITE_OPERATOR(D, MOD_SLOT[CH], OP0, V.TIMBRE[WAVE0_WORD], V, ADDITIVE(V));
        WRITE_OPERATOR(D, MOD_SLOT[CH] + 3, OP1, V.TIMBRE[WAVE1_WORD], V, true);
        WR(D, 0xC0 + CH, ((OP0[W_FB] & 7) << 1) | (OP0[W_FM] == 0 ? 1 : 0));
    } else if (R != R_NONE) {
        int SLOT = DRUM_SLOT(R);
        WRITE_OPERATOR(D, SLOT, OP0, V.TIMBRE[WAVE0_WORD], V, true);
        // Feedback acts on a channel's modulator: the hi-hat's on channel 7, the tom-tom's
        // on channel 8. The snare and cymbal leave the channel's byte alone.
        if (R == R_HH || R == R_TOM)
            WR(D, 0xC0 + CH, ((OP0[W_FB] & 7) << 1) | (D->REGS[0xC0 + CH] & 1));
    }
    V.DIRTY = false;
}

void WRITE_LEVELS(DRIVER* D, int VN) {
    const VOICE& V = D->V[VN];
    ROLE R = ROLE_OF(D, VN);
    int CH = CHANNEL_OF(D, VN);
    if (R == R_MELODIC || R == R_BD) {
        if (ADDITIVE(V)) WRITE_LEVEL(D, MOD_SLOT[CH], V.TIMBRE, V, true);
        WRITE_LEVEL(D, MOD_SLOT[CH] + 3, V.TIMBRE + OP1_WORDS, V, true);
    } else if (R != R_NONE) {
        WRITE_LEVEL(D, DRUM_SLOT(R), V.TIMBRE, V, true);
    }
}

// Writes channel CH's frequency; KEY sets the key-on bit (never for channels 6 to 8 in
// percussive mode, whose drums are keyed through BDh).
void WRITE_PITCH(DRIVER* D, int CH, double SEMITONES, bool KEY) {
    FNUM_BLOCK FB = PITCH_TO_FNUM(SEMITONES);
    WR(D, 0xA0 + CH, FB.FNUM & 0xFF);
    WR(D, 0xB0 + CH, (KEY ? 0x20 : 0) | (FB.BLOCK << 2) | ((FB.FNUM >> 8) & 3));
}

void KEY_OFF(DRIVER* D, int VN) {
    VOICE& V = D->V[VN];
    ROLE R = ROLE_OF(D, VN);
    if (V.SOUNDING) {
        if (R == R_MELODIC) {
            int CH = CHANNEL_OF(D, VN);
            WR(D, 0xB0 + CH, D->REGS[0xB0 + CH] & ~0x20);
        } else if (R != R_NONE) {
            WR(D, 0xBD, D->REGS[0xBD] & ~DRUM_BIT[R]);
        }
    }
    V.SOUNDING = false;
}

void NOTE_ON(DRIVER* D, int VN, int16_t PITCH) {
    VOICE& V = D->V[VN];
    ROLE R = ROLE_OF(D, VN);
    if (R == R_NONE) return;
    if (V.DIRTY) WRITE_TIMBRE(D, VN);
    int CH = CHANNEL_OF(D, VN);
    V.PITCH = PITCH;
    if (R == R_MELODIC) {
        // A note that follows a sounding one is keyed off first so that it attacks anew.
        if (V.SOUNDING) WR(D, 0xB0 + CH, D->REGS[0xB0 + CH] & ~0x20);
        WRITE_PITCH(D, CH, PITCH + V.BEND, true);
    } else {
        WRITE_PITCH(D, CH, PITCH + V.BEND, false);
        if (D->REGS[0xBD] & DRUM_BIT[R]) WR(D, 0xBD, D->REGS[0xBD] & ~DRUM_BIT[R]);
        WR(D, 0xBD, D->REGS[0xBD] | DRUM_BIT[R]);
    }
    V.SOUNDING = true;
}

void REPITCH(DRIVER* D, int VN) {
    VOICE& V = D->V[VN];
    ROLE R = ROLE_OF(D, VN);
    if (!V.SOUNDING || R == R_NONE) return;
    WRITE_PITCH(D, CHANNEL_OF(D, VN), V.PITCH + V.BEND, R == R_MELODIC);
}

// ----- the song clock --------------------------------------------------------------------

Q BEATS(const DRIVER* D, int16_t TICKS, int16_t TPB) {
    return Q_MAKE(TICKS, TPB > 0 ? TPB : D->TPB);
}

// The exact sample of the song clock at which song time BEAT falls, under the tempo in
// force (every earlier tempo change has been carried out by then).
Q EXACT_POS(const DRIVER* D, Q BEAT) {
    Q DB = Q_SUB(BEAT, D->SEG_BEAT);
    return Q_ADD(D->SEG_POS, Q_SCALE(DB, SAMPLES_PER_MINUTE_NUM, SAMPLES_PER_MINUTE_DEN * D->BPM));
}

int64_t SAMPLE_OF(const DRIVER* D, Q BEAT) {
    return Q_ROUND(EXACT_POS(D, BEAT));
}

// The song time at the current sample of the song clock.
Q BEAT_NOW(const DRIVER* D) {
    Q DP = Q_SUB(Q_MAKE(D->SONG_POS, 1), D->SEG_POS);
    return Q_ADD(D->SEG_BEAT, Q_SCALE(DP, SAMPLES_PER_MINUTE_DEN * D->BPM, SAMPLES_PER_MINUTE_NUM));
}

void SET_SONG_TIME(DRIVER* D, Q BEAT) {
    D->SONG_POS = 0;
    D->SEG_POS = Q{};
    D->SEG_BEAT = BEAT;
    for (int I = 0; I < VOICES; ++I) {
        KEY_OFF(D, I);
        D->V[I].CURSOR = BEAT;
        D->V[I].BUSY = false;
    }
}

// The next timed action: a tempo change, a note's end, a delay's end, or a queued event.
enum ACTION_KIND { A_TEMPO, A_OFF, A_BUSY, A_EVENT };
struct ACTION {
    ACTION_KIND KIND;
    int VN;
    Q BEAT;
};

bool EARLIEST(const DRIVER* D, ACTION* OUT) {
    bool FOUND = false;
    auto CONSIDER = [&](ACTION_KIND K, int VN, const Q& BEAT) {
        if (!FOUND || Q_CMP(BEAT, OUT->BEAT) < 0) {
            *OUT = ACTION{K, VN, BEAT};
            FOUND = true;
        }
    };
    // Candidates in the order that breaks ties: tempo first, then voice by voice.
    if (D->TEMPO_COUNT > 0) CONSIDER(A_TEMPO, -1, D->TEMPO[D->TEMPO_HEAD].TIME);
    for (int I = 0; I < VOICES; ++I) {
        const VOICE& V = D->V[I];
        if (V.SOUNDING) CONSIDER(A_OFF, I, V.OFF_TIME);
        if (V.BUSY) CONSIDER(A_BUSY, I, V.BUSY_UNTIL);
        if (V.COUNT > 0) CONSIDER(A_EVENT, I, V.QUEUE[V.HEAD].TIME);
    }
    return FOUND;
}

void APPLY_EVENT(DRIVER* D, int VN, const EVENT& E) {
    VOICE& V = D->V[VN];
    switch (E.KIND) {
    case EV_NOTE:
        if (Q_CMP(E.LENGTH, Q{}) > 0) {
            NOTE_ON(D, VN, E.A);
            if (V.SOUNDING) V.OFF_TIME = Q_ADD(E.TIME, E.LENGTH);
        }
        break;
    case EV_VOLUME:
        if (E.KEEP) break;
        V.VOL_N = E.A;
        V.VOL_D = E.B;
        if (!V.DIRTY && ROLE_OF(D, VN) != R_NONE) WRITE_LEVELS(D, VN);
        break;
    case EV_INSTRUMENT:
        std::memcpy(V.TIMBRE, E.WORDS, sizeof V.TIMBRE);
        if (ROLE_OF(D, VN) != R_NONE)
            WRITE_TIMBRE(D, VN);
        else
            V.DIRTY = true;
        break;
    case EV_BEND:
        if (E.KEEP) break;
        V.BEND = E.BEND;
        REPITCH(D, VN);
        break;
    }
}

void CARRY_OUT(DRIVER* D, const ACTION& A) {
    switch (A.KIND) {
    case A_TEMPO: {
        TEMPO_EVENT T = D->TEMPO[D->TEMPO_HEAD];
        D->TEMPO_HEAD = (D->TEMPO_HEAD + 1) % TEMPO_QUEUE_CAPACITY;
        D->TEMPO_COUNT--;
        Q AT = EXACT_POS(D, T.TIME);
        if (Q_ROUND(AT) < D->SONG_POS) { // handed over late: the new tempo starts now
            D->SEG_BEAT = BEAT_NOW(D);
            D->SEG_POS = Q_MAKE(D->SONG_POS, 1);
        } else {
            D->SEG_BEAT = T.TIME;
            D->SEG_POS = AT;
        }
        D->BPM = T.BPM;
        break;
    }
    case A_OFF:
        KEY_OFF(D, A.VN);
        break;
    case A_BUSY:
        D->V[A.VN].BUSY = false;
        break;
    case A_EVENT: {
        VOICE& V = D->V[A.VN];
        EVENT& E = V.QUEUE[V.HEAD];
        V.HEAD = (V.HEAD + 1) % VOICE_QUEUE_CAPACITY;
        V.COUNT--;
        if (E.KIND == EV_NOTE) {
            // The delay to the voice's next note counts from here.
            V.BUSY = true;
            V.BUSY_UNTIL = Q_ADD(E.TIME, E.DELAY);
        }
        APPLY_EVENT(D, A.VN, E);
        break;
    }
    }
    D->ACTIONS++;
}

void FIRE_DUE(DRIVER* D) {
    ACTION A;
    while (D->PLAYING && EARLIEST(D, &A) && SAMPLE_OF(D, A.BEAT) <= D->SONG_POS) CARRY_OUT(D, A);
}

// ----- queues ------------------------------------------------------------------------------

EVENT* QUEUE_SLOT(DRIVER* D, int VN) {
    VOICE& V = D->V[VN];
    if (V.COUNT >= VOICE_QUEUE_CAPACITY) return nullptr;
    return &V.QUEUE[(V.HEAD + V.COUNT) % VOICE_QUEUE_CAPACITY];
}

void QUEUE_COMMIT(DRIVER* D, int VN) {
    D->V[VN].COUNT++;
}

void EMPTY_QUEUES(DRIVER* D) {
    for (VOICE& V : D->V) V.HEAD = V.COUNT = 0;
    D->TEMPO_HEAD = D->TEMPO_COUNT = 0;
}

// ----- the chip's quiet state -----------------------------------------------------------

// Keys every voice off and lets every operator die away at once: greatest attenuation and
// the fastest release. The voices' instruments are written again at their next note.
void CUT_SOUND(DRIVER* D) {
    for (int CH = 0; CH < 9; ++CH)
        if (D->REGS[0xB0 + CH] & 0x20) WR(D, 0xB0 + CH, D->REGS[0xB0 + CH] & ~0x20);
    if (D->REGS[0xBD] & 0x1F) WR(D, 0xBD, D->REGS[0xBD] & ~0x1F);
    for (int CH = 0; CH < 9; ++CH) {
        for (int SLOT : {int{MOD_SLOT[CH]}, MOD_SLOT[CH] + 3}) {
            WR(D, 0x80 + SLOT, (D->REGS[0x80 + SLOT] & 0xF0) | 0x0F);
            WR(D, 0x40 + SLOT, (D->REGS[0x40 + SLOT] & 0xC0) | 0x3F);
        }
    }
    for (VOICE& V : D->V) {
        V.SOUNDING = false;
        V.BUSY = false;
        V.DIRTY = true;
    }
}

void RESET_VOICES(DRIVER* D) {
    for (VOICE& V : D->V) {
        V = VOICE{};
        std::memcpy(V.TIMBRE, DEFAULT_TIMBRE, sizeof V.TIMBRE);
        V.VOL_N = V.VOL_D = 1;
        V.DIRTY = true;
    }
}

// Function 0: the driver's starting state, and the chip silenced with every register
// written to a known value (so that a VGM file's replay sees the same chip).
void RESET_DRIVER(DRIVER* D) {
    CUT_SOUND(D);
    for (int CH = 0; CH < 9; ++CH) {
        WR(D, 0xA0 + CH, 0);
        WR(D, 0xB0 + CH, 0);
        WR(D, 0xC0 + CH, 0);
    }
    for (int CH = 0; CH < 9; ++CH) {
        for (int SLOT : {int{MOD_SLOT[CH]}, MOD_SLOT[CH] + 3}) {
            WR(D, 0x20 + SLOT, 0);
            WR(D, 0x60 + SLOT, 0);
            WR(D, 0xE0 + SLOT, 0);
        }
    }
    WR(D, 0xBD, 0);
    WR(D, 0x08, 0);
    WR(D, 0x01, 0);
    EMPTY_QUEUES(D);
    RESET_VOICES(D);
    D->PLAYING = false;
    D->BPM = DEFAULT_BPM;
    D->TPB = DEFAULT_TPB;
    D->PERCUSSIVE = false;
    D->WAVE_SELECT = false;
    D->CURRENT_VOICE = 0;
    D->TRANSPOSE = 0;
    SET_SONG_TIME(D, Q{});
}

// At the start of a song (song time set, nothing sounding) the chip is started afresh and
// given its registers again, so that its free-running parts (vibrato and tremolo, the
// noise of the drums) stand where they stood for the same song rendered any other way.
void RESTART_CHIP(DRIVER* D) {
    D->RESTARTS.push_back(SOUND_RESTART{D->POSITION, D->LOG.size()});
    OPL2_RESET(D->CHIP);
    OPL2_WRITE(D->CHIP, 0x01, D->REGS[0x01]);
    OPL2_WRITE(D->CHIP, 0x08, D->REGS[0x08]);
    for (uint8_t REG = 0x20; REG <= 0xF5; ++REG)
        if (REG != 0xBD) OPL2_WRITE(D->CHIP, REG, D->REGS[REG]);
    OPL2_WRITE(D->CHIP, 0xBD, D->REGS[0xBD]);
}

void SET_PERCUSSIVE(DRIVER* D, bool ON) {
    for (int I = 6; I < VOICES; ++I) {
        KEY_OFF(D, I);
        D->V[I].DIRTY = true;
    }
    for (int CH = 6; CH < 9; ++CH)
        if (D->REGS[0xB0 + CH] & 0x20) WR(D, 0xB0 + CH, D->REGS[0xB0 + CH] & ~0x20);
    D->PERCUSSIVE = ON;
    WR(D, 0xBD, (D->REGS[0xBD] & 0xC0) | (ON ? 0x20 : 0));
}

int16_t ARG(const SOUND_ARGS* A, int I) {
    return (A && I < A->COUNT) ? A->WORDS[I] : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------

DRIVER* DRIVER_CREATE() {
    OPL2* CHIP = OPL2_CREATE();
    if (!CHIP) return nullptr;
    DRIVER* D = new DRIVER{};
    D->CHIP = CHIP;
    D->LOG.reserve(4096);
    RESET_VOICES(D);
    D->BPM = DEFAULT_BPM;
    D->TPB = DEFAULT_TPB;
    return D;
}

void DRIVER_DESTROY(DRIVER* D) {
    if (!D) return;
    OPL2_DESTROY(D->CHIP);
    delete D;
}

bool DRIVER_PLAYING(const DRIVER* D) {
    return D->PLAYING;
}
int64_t DRIVER_POSITION(const DRIVER* D) {
    return D->POSITION;
}
uint64_t DRIVER_ACTIONS_DONE(const DRIVER* D) {
    return D->ACTIONS;
}

void DRIVER_TAKE_LOG(DRIVER* D, std::vector<REG_WRITE>* INTO) {
    INTO->insert(INTO->end(), D->LOG.begin(), D->LOG.end());
    D->LOG.clear();
}

void DRIVER_TAKE_RESTARTS(DRIVER* D, std::vector<SOUND_RESTART>* INTO) {
    INTO->swap(D->RESTARTS);
    D->RESTARTS.clear();
}

void DRIVER_SILENCE(DRIVER* D) {
    CUT_SOUND(D);
}

bool DRIVER_BUSY(const DRIVER* D) {
    if (D->TEMPO_COUNT > 0) return true;
    for (const VOICE& V : D->V)
        if (V.COUNT > 0 || V.SOUNDING || V.BUSY) return true;
    return false;
}

int64_t DRIVER_SAMPLES_TO_NEXT(DRIVER* D) {
    ACTION A;
    if (!D->PLAYING || !EARLIEST(D, &A)) return -1;
    int64_t S = SAMPLE_OF(D, A.BEAT) - D->SONG_POS;
    return S < 0 ? 0 : S;
}

// The chip is asked for at most this many samples at a time.
constexpr int64_t RENDER_PIECE_MAX = int64_t{1} << 20;

void DRIVER_RENDER(DRIVER* D, int16_t* OUT, int64_t COUNT) {
    for (;;) {
        FIRE_DUE(D);
        if (COUNT <= 0) break;
        int64_t N = COUNT;
        int64_t NEXT = DRIVER_SAMPLES_TO_NEXT(D);
        if (NEXT >= 0 && NEXT < N) N = NEXT;
        if (N > RENDER_PIECE_MAX) N = RENDER_PIECE_MAX;
        if (OUT != nullptr) {
            OPL2_GENERATE(D->CHIP, OUT, static_cast<int32_t>(N)); // at most RENDER_PIECE_MAX
            OUT += N;
        }
        COUNT -= N;
        D->POSITION += N;
        if (D->PLAYING) D->SONG_POS += N;
    }
}

int DRIVER_QUEUE_OF(const DRIVER* D, int16_t FN) {
    switch (FN) {
    case SND_SET_TEMPO:
        return QUEUE_TEMPO;
    case SND_SET_VOLUME:
    case SND_PLAY_NOTE:
    case SND_SET_TIMBRE:
    case SND_SET_PITCH:
        return D->CURRENT_VOICE >= 0 && D->CURRENT_VOICE < VOICES ? D->CURRENT_VOICE : -1;
    default:
        return -1;
    }
}

namespace {
constexpr int CAPACITY_OF(int QUEUE) {
    return QUEUE == QUEUE_TEMPO ? TEMPO_QUEUE_CAPACITY : VOICE_QUEUE_CAPACITY;
}
int COUNT_OF(const DRIVER* D, int QUEUE) {
    return QUEUE == QUEUE_TEMPO ? D->TEMPO_COUNT : D->V[QUEUE].COUNT;
}
} // namespace

bool DRIVER_HAS_ROOM(const DRIVER* D, int QUEUE) {
    return QUEUE < 0 || QUEUE > QUEUE_TEMPO || COUNT_OF(D, QUEUE) <= CAPACITY_OF(QUEUE) / 2;
}

int64_t DRIVER_SAMPLES_TO_ROOM(DRIVER* D, int QUEUE) {
    if (DRIVER_HAS_ROOM(D, QUEUE)) return 0;
    if (!D->PLAYING) return -1;
    // The event whose turn leaves the queue half full.
    const int AT = COUNT_OF(D, QUEUE) - CAPACITY_OF(QUEUE) / 2 - 1;
    Q BEAT = QUEUE == QUEUE_TEMPO
                 ? D->TEMPO[(D->TEMPO_HEAD + AT) % TEMPO_QUEUE_CAPACITY].TIME
                 : D->V[QUEUE].QUEUE[(D->V[QUEUE].HEAD + AT) % VOICE_QUEUE_CAPACITY].TIME;
    int64_t S = SAMPLE_OF(D, BEAT) - D->SONG_POS;
    return S < 0 ? 0 : S;
}

// ----- the driver's functions, one handler each ------------------------------------------

namespace {

using HANDLER = int16_t (*)(DRIVER* D, const SOUND_ARGS* A);

// The voice that SND_SET_VOLUME, SND_PLAY_NOTE, SND_SET_TIMBRE and SND_SET_PITCH queue
// for; null when SND_SET_VOICE selected none of ours (the call is taken, does nothing).
VOICE* SELECTED(DRIVER* D) {
    int16_t CV = D->CURRENT_VOICE;
    return CV >= 0 && CV < VOICES ? &D->V[CV] : nullptr;
}

int16_t FN_INIT(DRIVER* D, const SOUND_ARGS*) {
    RESET_DRIVER(D);
    return 0;
}

// Song time back to ARG0 ticks; ticks per beat.
int16_t FN_SET_SONG_TIME(DRIVER* D, const SOUND_ARGS* A) {
    int16_t TPB = ARG(A, 1);
    if (TPB > 0) D->TPB = TPB;
    SET_SONG_TIME(D, BEATS(D, ARG(A, 0), TPB));
    return 0;
}

int16_t FN_SET_PLAYING(DRIVER* D, const SOUND_ARGS* A) {
    bool ON = ARG(A, 0) != 0;
    if (ON && !D->PLAYING && D->SONG_POS == 0) {
        bool QUIET = true;
        for (const VOICE& V : D->V) QUIET = QUIET && !V.SOUNDING;
        if (QUIET) RESTART_CHIP(D);
    }
    D->PLAYING = ON;
    return 0;
}

int16_t FN_IS_BUSY(DRIVER* D, const SOUND_ARGS*) {
    return DRIVER_BUSY(D) ? 1 : 0;
}

int16_t FN_STOP(DRIVER* D, const SOUND_ARGS*) {
    D->PLAYING = false;
    EMPTY_QUEUES(D);
    CUT_SOUND(D);
    SET_SONG_TIME(D, Q{});
    return 0;
}

int16_t FN_SET_PERCUSSIVE(DRIVER* D, const SOUND_ARGS* A) {
    SET_PERCUSSIVE(D, ARG(A, 0) != 0);
    return 0;
}

// Volume N/D from TIME.
int16_t FN_SET_VOLUME(DRIVER* D, const SOUND_ARGS* A) {
    if (!SELECTED(D)) return SND_TAKEN;
    EVENT* E = QUEUE_SLOT(D, D->CURRENT_VOICE);
    if (!E) return SND_QUEUE_FULL;
    E->KIND = EV_VOLUME;
    E->A = ARG(A, 0);
    E->B = ARG(A, 1);
    E->TIME = BEATS(D, ARG(A, 2), ARG(A, 3));
    E->KEEP = E->B <= 0; // no fraction: the voice keeps its volume
    QUEUE_COMMIT(D, D->CURRENT_VOICE);
    return SND_TAKEN;
}

// Tempo in beats per minute from TIME.
int16_t FN_SET_TEMPO(DRIVER* D, const SOUND_ARGS* A) {
    int16_t BPM = ARG(A, 0);
    if (BPM <= 0) return SND_TAKEN; // keeps its tempo
    if (D->TEMPO_COUNT >= TEMPO_QUEUE_CAPACITY) return SND_QUEUE_FULL;
    TEMPO_EVENT& T = D->TEMPO[(D->TEMPO_HEAD + D->TEMPO_COUNT) % TEMPO_QUEUE_CAPACITY];
    T.TIME = BEATS(D, ARG(A, 1), ARG(A, 2));
    T.BPM = BPM;
    D->TEMPO_COUNT++;
    return SND_TAKEN;
}

int16_t FN_SET_TRANSPOSE(DRIVER* D, const SOUND_ARGS* A) {
    D->TRANSPOSE = ARG(A, 0);
    return 0;
}

int16_t FN_SET_VOICE(DRIVER* D, const SOUND_ARGS* A) {
    D->CURRENT_VOICE = ARG(A, 0);
    return 0;
}

// Note: pitch, length, its TPB, delay, its TPB.
int16_t FN_PLAY_NOTE(DRIVER* D, const SOUND_ARGS* A) {
    VOICE* V = SELECTED(D);
    if (!V) return SND_TAKEN;
    EVENT* E = QUEUE_SLOT(D, D->CURRENT_VOICE);
    if (!E) return SND_QUEUE_FULL;
    E->KIND = EV_NOTE;
    E->A = static_cast<int16_t>(ARG(A, 0) + D->TRANSPOSE); // wraps as the 16-bit word does
    E->TIME = V->CURSOR;
    int16_t LEN = ARG(A, 1), DELAY = ARG(A, 3);
    E->LENGTH = LEN > 0 ? BEATS(D, LEN, ARG(A, 2)) : Q{};
    E->DELAY = DELAY > 0 ? BEATS(D, DELAY, ARG(A, 4)) : Q{};
    V->CURSOR = Q_ADD(V->CURSOR, E->DELAY);
    QUEUE_COMMIT(D, D->CURRENT_VOICE);
    return SND_TAKEN;
}

// Instrument: the operator block, TIME, TPB.
int16_t FN_SET_TIMBRE(DRIVER* D, const SOUND_ARGS* A) {
    if (!SELECTED(D) || !A || !A->BLOCK) return SND_TAKEN;
    EVENT* E = QUEUE_SLOT(D, D->CURRENT_VOICE);
    if (!E) return SND_QUEUE_FULL;
    E->KIND = EV_INSTRUMENT;
    std::memcpy(E->WORDS, A->BLOCK, sizeof E->WORDS);
    E->TIME = BEATS(D, ARG(A, 0), ARG(A, 1));
    QUEUE_COMMIT(D, D->CURRENT_VOICE);
    return SND_TAKEN;
}

// Pitch bend A + B/C semitones from TIME.
int16_t FN_SET_PITCH(DRIVER* D, const SOUND_ARGS* A) {
    if (!SELECTED(D)) return SND_TAKEN;
    EVENT* E = QUEUE_SLOT(D, D->CURRENT_VOICE);
    if (!E) return SND_QUEUE_FULL;
    const double B = ARG(A, 1);
    int16_t C = ARG(A, 2);
    E->KIND = EV_BEND;
    E->KEEP = C == 0; // no fraction: the voice keeps its bend
    E->BEND = C != 0 ? ARG(A, 0) + B / C : 0.0;
    E->TIME = BEATS(D, ARG(A, 3), ARG(A, 4));
    QUEUE_COMMIT(D, D->CURRENT_VOICE);
    return SND_TAKEN;
}

int16_t FN_SET_TICK_BEAT(DRIVER* D, const SOUND_ARGS* A) {
    int16_t TPB = ARG(A, 0);
    if (TPB > 0) D->TPB = TPB;
    return 0;
}

int16_t FN_SET_WAVE_SELECT(DRIVER* D, const SOUND_ARGS* A) {
    D->WAVE_SELECT = ARG(A, 0) != 0;
    WR(D, 0x01, (D->REGS[0x01] & ~0x20) | (D->WAVE_SELECT ? 0x20 : 0));
    return 0;
}

// The handlers by function number; a number without one is answered 0 and does nothing.
struct HANDLER_TABLE {
    HANDLER AT[SND_FUNCTION_LIMIT];
};

constexpr HANDLER_TABLE MAKE_HANDLERS() {
    HANDLER_TABLE T{};
    T.AT[SND_INIT] = FN_INIT;
    T.AT[SND_SET_SONG_TIME] = FN_SET_SONG_TIME;
    T.AT[SND_SET_PLAYING] = FN_SET_PLAYING;
    T.AT[SND_IS_BUSY] = FN_IS_BUSY;
    T.AT[SND_STOP] = FN_STOP;
    T.AT[SND_SET_PERCUSSIVE] = FN_SET_PERCUSSIVE;
    T.AT[SND_SET_VOLUME] = FN_SET_VOLUME;
    T.AT[SND_SET_TEMPO] = FN_SET_TEMPO;
    T.AT[SND_SET_TRANSPOSE] = FN_SET_TRANSPOSE;
    T.AT[SND_SET_VOICE] = FN_SET_VOICE;
    T.AT[SND_PLAY_NOTE] = FN_PLAY_NOTE;
    T.AT[SND_SET_TIMBRE] = FN_SET_TIMBRE;
    T.AT[SND_SET_PITCH] = FN_SET_PITCH;
    T.AT[SND_SET_TICK_BEAT] = FN_SET_TICK_BEAT;
    T.AT[SND_SET_WAVE_SELECT] = FN_SET_WAVE_SELECT;
    return T;
}

constexpr HANDLER_TABLE HANDLERS = MAKE_HANDLERS();

} // namespace

int16_t DRIVER_CALL(DRIVER* D, int16_t FN, const SOUND_ARGS* A) {
    if (FN < 0 || FN >= SND_FUNCTION_LIMIT || !HANDLERS.AT[FN]) return 0;
    return HANDLERS.AT[FN](D, A);
}

} // namespace platform::sound_internal
