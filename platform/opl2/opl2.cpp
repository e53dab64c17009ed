// Our own OPL2 (YM3812) emulation: the register map, the eighteen operators' phase and
// envelope generators, the tremolo and vibrato LFOs, rhythm mode, the timers, and the output
// word in the chip's floating-point DAC format, all in the chip's own integer arithmetic.
#include "platform/opl2/opl2.h"

#include "platform/opl2/opl2_rom.h"

#include <cstring>
#include <new>

namespace platform {
namespace {

// Frequency multiplier in halves: 1/2, 1, 2, ... 10, 10, 12, 12, 15, 15.
constexpr uint8_t MULT_X2[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Key-scale attenuation at block 7 for the F-number's top four bits, in 0.375 dB steps
// (0, 9, 12, 13.875, ... 21 dB); each lower block takes 6 dB (16 steps) off, down to 0.
constexpr uint8_t KSL_BLOCK7[16] = {0, 24, 32, 37, 40, 43, 45, 47, 48, 50, 51, 52, 53, 54, 55, 56};

// Which of eight successive envelope ticks add a step, for the rate's low two bits: 4, 5, 6 or
// 7 of 8, so the four rates of one octave run at 1, 1.25, 1.5 and 1.75 times its speed.
constexpr uint8_t EG_TICKS_SLOW[4] = {0xAA, 0xBA, 0xEE, 0xFE};
// From rate 52 up the envelope moves every sample; these ticks add a second step.
constexpr uint8_t EG_TICKS_FAST[4] = {0x00, 0x88, 0xAA, 0xEE};

// The envelope clock runs this many samples behind the sample count.
constexpr uint32_t EG_CLOCK_LAG = 2;

enum : uint8_t { EG_ATTACK, EG_DECAY, EG_SUSTAIN, EG_RELEASE };

constexpr int ENV_MAX = 511; // the attenuation counter: 9 bits of 0.1875 dB
// Operator numbers of the rhythm drums (channel c has modulator 2c and carrier 2c+1).
constexpr int OP_BD_MOD = 12, OP_BD_CAR = 13, OP_HH = 14, OP_SD = 15, OP_TT = 16, OP_TC = 17;

// The chip's two ROMs unfolded for the sample path, built once from them: per waveform and
// 10-bit phase the log-sine attenuation, NEGATIVE added on the negative half-wave; and the
// exponent stage over every sum of that and an attenuation, ((2^frac | 1024) << 1) >> whole,
// with its ones' complement (-x-1, as the chip's sign works) from NEGATIVE on. So that an
// operator's output is one load from each, the sign folded into the second index.
constexpr uint16_t SILENT = 12 << 8; // the exponent stage gives 0 from here on
constexpr uint16_t NEGATIVE = 7168;  // above every log-sine value plus attenuation
constexpr int NOISE_JUMPS = 32;      // any count of steps a uint32_t holds
struct TABLES {
    uint16_t WAVE[4][1024];
    int16_t EXP[2 * NEGATIVE];
    // The noise register is linear in its bits: NOISE_JUMP[b][i] is where bit i alone goes
    // in 2^b steps, so that any number of steps is a few XORs a bit.
    uint32_t NOISE_JUMP[NOISE_JUMPS][23];
};

inline uint32_t NOISE_STEP(uint32_t noise) {
    return (noise >> 1) | (((noise ^ (noise >> 14)) & 1) << 22);
}

// NOISE moved on by a jump table's steps: each bit's image, XORed.
inline uint32_t NOISE_JUMPED(const uint32_t* jump, uint32_t noise) {
    uint32_t next = 0;
    for (int i = 0; i < 23; i++) next ^= jump[i] & (0u - (noise >> i & 1));
    return next;
}

TABLES MAKE_TABLES() {
    TABLES t{};
    for (int p = 0; p < 1024; p++) {
        int q = p & 0xFF;
        uint16_t sine = OPL2_LOGSIN_ROM[(p & 0x100) ? 255 - q : q];
        bool low = (p & 0x200) == 0;
        t.WAVE[0][p] = low ? sine : static_cast<uint16_t>(sine + NEGATIVE);
        t.WAVE[1][p] = low ? sine : SILENT;
        t.WAVE[2][p] = sine;
        t.WAVE[3][p] = (p & 0x100) ? SILENT : OPL2_LOGSIN_ROM[q];
    }
    for (int a = 0; a < NEGATIVE; a++) {
        int whole = a >> 8;
        int m = (OPL2_EXP_ROM[(a & 0xFF) ^ 0xFF] | 0x400) << 1;
        int v = whole > 15 ? 0 : m >> whole;
        t.EXP[a] = static_cast<int16_t>(v);
        t.EXP[NEGATIVE + a] = static_cast<int16_t>(~v);
    }
    for (int i = 0; i < 23; i++) t.NOISE_JUMP[0][i] = NOISE_STEP(1u << i);
    for (int b = 1; b < NOISE_JUMPS; b++) // 2^b steps: 2^(b-1) twice
        for (int i = 0; i < 23; i++)
            t.NOISE_JUMP[b][i] = NOISE_JUMPED(t.NOISE_JUMP[b - 1], t.NOISE_JUMP[b - 1][i]);
    return t;
}

const TABLES& TAB() {
    static const TABLES T = MAKE_TABLES();
    return T;
}

struct OP {
    // 20h: tremolo, vibrato, sustained envelope, key-scale rate, multiplier.
    uint8_t AM, VIB, EGT, KSR, MULT;
    // The multiplier and vibrato bit as the phase generator takes them: a sample behind 20h.
    uint8_t MULT_PG, VIB_PG;
    // The F-number and block this operator plays: its channel's, except that the modulators
    // of channels 0-2 take them (and the key) a sample after their carriers.
    uint16_t FNUM;
    uint8_t BLOCK;
    uint8_t KSL, TL;   // 40h
    uint8_t AR, DR;    // 60h
    uint8_t SL, RR;    // 80h
    uint8_t WS;        // E0h, as written (01h bit 5 decides whether it counts)
    uint8_t KEY;       // bit 0 the channel's key, bit 1 the rhythm key
    uint8_t KEY_EARLY; // a key-on on its way: the chip already counts the operator in the mix
    uint8_t STATE;     // EG_*
    int16_t ENV;       // attenuation, 0 (loudest) .. 511
    uint32_t PHASE;    // 19-bit phase accumulator
    int16_t OUT[2];    // the last two outputs, newest first (feedback)
    uint8_t RKS;       // rate offset from key scaling, as KSR selects
    uint16_t KSL_ATT;  // key-scale attenuation in 0.1875 dB steps
    uint16_t SL_ENV;   // sustain level as an attenuation
    // The attenuation (in log-sine units) and waveform the last run held throughout, from
    // sample HELD_SINCE; once held a while, the operator's output at them by phase is made
    // in its DIRECT table (in OPL2), so that a sample takes one load instead of two.
    int16_t HELD_ATT8;
    uint8_t HELD_WS;
    uint8_t DIRECT_READY;
    uint32_t HELD_SINCE;
};

struct CH {
    uint16_t FNUM; // 10 bits
    uint8_t BLOCK, KON, FB, CNT;
};

enum : uint8_t { TIMER_1 = 1, TIMER_2 = 2 };

constexpr int AHEAD_MAX = 64;

} // namespace

struct OPL2 {
    OP OPS[18]; // channel c: OPS[2c] modulator, OPS[2c+1] carrier
    CH CHS[9];
    uint8_t WSE, NTS, CSM;
    uint8_t AM_DEEP, VIB_DEEP, RHYTHM, RHYTHM_KEYS;
    uint8_t T1_LOAD, T2_LOAD;
    uint16_t T1_COUNT, T2_COUNT;
    uint8_t T_RUN, T_MASK, T_FLAGS;
    uint32_t SAMPLES;      // samples since reset: the envelope, vibrato and timer clocks
    uint16_t AM_POS;       // tremolo position, 0..209, one step every 64 samples
    uint32_t NOISE;        // 23-bit noise register
    uint32_t NOISE_BEHIND; // steps it has still to take: nothing reads it outside rhythm mode
    // The chip's pipeline: the carriers of channels 6-8, heard one sample late.
    int32_t HIGH_LATE;
    uint8_t LATCH_DIRTY; // a write the operators take a sample late is waiting
    // Writes made a sample ahead (OPL2_WRITE_AHEAD), applied at the end of the next sample.
    struct {
        uint8_t REG, VALUE;
    } AHEAD[AHEAD_MAX];
    uint8_t AHEAD_COUNT;
    int16_t DIRECT[18][1024]; // per operator, its output by phase at its held attenuation
};

namespace {

// Register offset (low five bits of 20h..F5h) to operator number, -1 for the gaps.
int SLOT_OP(int off) {
    if (off > 0x15 || (off & 7) > 5) return -1;
    int ch = (off >> 3) * 3 + (off & 7) % 3;
    return ch * 2 + ((off & 7) >= 3 ? 1 : 0);
}

// Key-scale attenuation in 0.1875 dB steps for KSL setting KSL at F-number FNUM, block
// BLOCK: the block-7 table less 3 dB a block, as the 3 dB/octave setting; 1.5 dB/octave
// halves it, 6 dB/octave doubles it.
uint16_t KSL_ATTENUATION(int ksl, int fnum, int block) {
    int k = KSL_BLOCK7[fnum >> 6] - 8 * (7 - block);
    if (k <= 0 || ksl == 0) return 0;
    static constexpr uint8_t SHIFT[4] = {0, 1, 0, 2};
    return static_cast<uint16_t>(k << SHIFT[ksl]);
}

void UPDATE_KEYSCALE(OPL2* c, int op) {
    OP& o = c->OPS[op];
    int nts_bit = c->NTS ? (o.FNUM >> 8) & 1 : (o.FNUM >> 9) & 1;
    int rks = o.BLOCK * 2 + nts_bit;
    o.RKS = static_cast<uint8_t>(o.KSR ? rks : rks >> 2);
    o.KSL_ATT = KSL_ATTENUATION(o.KSL, o.FNUM, o.BLOCK);
    o.SL_ENV = static_cast<uint16_t>((o.SL == 15 ? 31 : o.SL) << 4);
}

int EFFECTIVE_RATE(const OP& o, int rate) {
    if (rate == 0) return 0;
    int r = rate * 4 + o.RKS;
    return r > 63 ? 63 : r;
}

void SET_KEY(OPL2* c, int op, uint8_t bit, bool on) {
    OP& o = c->OPS[op];
    uint8_t before = o.KEY;
    o.KEY = static_cast<uint8_t>(on ? (o.KEY | bit) : (o.KEY & ~bit));
    if (o.KEY) o.KEY_EARLY = 0;
    if (!before && o.KEY) {
        o.STATE = EG_ATTACK;
        o.PHASE = 0;
        if (EFFECTIVE_RATE(o, o.AR) >= 60) o.ENV = 0; // the fastest attack is there at once
    } else if (before && !o.KEY) {
        o.STATE = EG_RELEASE;
    }
}

void UPDATE_RHYTHM_KEYS(OPL2* c) {
    uint8_t k = c->RHYTHM ? c->RHYTHM_KEYS : 0;
    SET_KEY(c, OP_BD_MOD, 2, k & 0x10);
    SET_KEY(c, OP_BD_CAR, 2, k & 0x10);
    SET_KEY(c, OP_SD, 2, k & 0x08);
    SET_KEY(c, OP_TT, 2, k & 0x04);
    SET_KEY(c, OP_TC, 2, k & 0x02);
    SET_KEY(c, OP_HH, 2, k & 0x01);
}

// How far the envelope moves at envelope clock C for effective rate R.
int EG_INC(int r, uint32_t clk) {
    if (r == 0) return 0;
    int rh = r >> 2, rl = r & 3;
    if (rh <= 12) {
        int s = 12 - rh;
        if (clk & ((1u << s) - 1)) return 0;
        // At the octave that steps every sample the die's pattern runs a sample later.
        uint32_t tick = s ? clk >> s : clk - 1;
        return (EG_TICKS_SLOW[rl] >> (tick & 7)) & 1;
    }
    if (rh == 15) return 4;
    return (1 + ((EG_TICKS_FAST[rl] >> (clk & 7)) & 1)) << (rh - 13);
}

// Whether the envelope has fully decayed and can no longer move: tested first, so that a
// silent operator costs nothing.
inline bool DECAYED(const OP& o) {
    return o.ENV >= ENV_MAX && (o.STATE == EG_RELEASE || o.STATE == EG_SUSTAIN);
}

void EG_STEP(OP& o, uint32_t clk) {
    if (DECAYED(o)) return;
    if (o.STATE == EG_ATTACK) {
        int r = EFFECTIVE_RATE(o, o.AR);
        int env = o.ENV;
        if (r >= 60) {
            env = 0;
        } else {
            int inc = EG_INC(r, clk);
            if (inc) env += (~env * inc) >> 3;
        }
        if (env <= 0) {
            env = 0;
            o.STATE = EG_DECAY;
        }
        o.ENV = static_cast<int16_t>(env);
        return;
    }
    if (o.STATE == EG_DECAY && o.ENV >= o.SL_ENV) o.STATE = EG_SUSTAIN;
    int rate = o.STATE == EG_DECAY ? o.DR : (o.STATE == EG_SUSTAIN && o.EGT) ? 0 : o.RR;
    int env = o.ENV + EG_INC(EFFECTIVE_RATE(o, rate), clk);
    o.ENV = static_cast<int16_t>(env > ENV_MAX ? ENV_MAX : env);
}

// The tremolo's attenuation at position POS (0..209).
int TREMOLO_AT(const OPL2* c, int pos) {
    int tri = pos < 105 ? pos : 210 - pos;
    return c->AM_DEEP ? tri >> 2 : tri >> 4; // up to 4.875 dB or 1.125 dB
}

int TREMOLO(const OPL2* c) {
    return TREMOLO_AT(c, c->AM_POS);
}

// The phase increment for one sample, at vibrato position POS (0..7).
uint32_t PHASE_INC(const OPL2* c, const OP& o, uint32_t pos) {
    int f = o.FNUM;
    if (o.VIB_PG) {
        // Eight vibrato positions, one every 1024 samples: 0, +1/2, +1, +1/2, 0, -1/2, -1, -1/2
        // of the F-number's top three bits (one bit less for the shallow depth).
        int full = f >> (c->VIB_DEEP ? 7 : 8);
        int d = (pos & 1) ? full >> 1 : (pos & 2) ? full : 0;
        f += (pos & 4) ? -d : d;
    }
    return ((static_cast<uint32_t>(f << o.BLOCK) >> 1) * MULT_X2[o.MULT_PG]) >> 1;
}

int ATTENUATION(const OP& o, int trem) {
    int a = o.ENV + (o.TL << 2) + o.KSL_ATT + (o.AM ? trem : 0);
    return a > ENV_MAX ? ENV_MAX : a;
}

// Out of the attack, an envelope past 94.5 dB takes the operator out of the mix.
constexpr int ENV_QUIET = 504;

// Whether the operator is out of the mix: it still modulates (and feeds back) its -1s.
inline bool QUIET(const OP& o) {
    return o.STATE != EG_ATTACK && o.ENV >= ENV_QUIET && !o.KEY_EARLY;
}

// The operator's output word: the exponent stage's value, complemented on the negative
// half-wave (-x-1, so a silent operator there gives -1).
int OP_OUT(const TABLES& t, int ws, int phase, int att) {
    return t.EXP[t.WAVE[ws][phase & 1023] + (att << 3)];
}

// The output word: the mix, clipped to 16 bits, as the 10-bit mantissa and 3-bit exponent
// the chip sends its DAC; quiet samples keep every bit, loud ones lose the low ones.
int16_t DAC_WORD(int32_t mix) {
    if (mix > 32767) mix = 32767;
    if (mix < -32768) mix = -32768;
    uint32_t mag = static_cast<uint32_t>(mix ^ (mix >> 31));
    int e = 0;
    while ((mag >> e) > 511) e++;
    return static_cast<int16_t>((mix >> e) * (1 << e));
}

void TIMERS_CLOCK(OPL2* c) {
    if ((c->SAMPLES & 3) == 0 && (c->T_RUN & TIMER_1)) { // 80 us
        if (++c->T1_COUNT > 0xFF) {
            c->T1_COUNT = c->T1_LOAD;
            if (!(c->T_MASK & 0x40)) c->T_FLAGS |= TIMER_1;
        }
    }
    if ((c->SAMPLES & 15) == 0 && (c->T_RUN & TIMER_2)) { // 320 us
        if (++c->T2_COUNT > 0xFF) {
            c->T2_COUNT = c->T2_LOAD;
            if (!(c->T_MASK & 0x20)) c->T_FLAGS |= TIMER_2;
        }
    }
}

// One operator sample with phase input MOD added to its accumulator's top ten bits.
int RUN_OP(const TABLES& t, const OPL2* c, const OP& o, int mod, int trem) {
    int ws = c->WSE ? o.WS : 0;
    return OP_OUT(t, ws, static_cast<int>(o.PHASE >> 9) + mod, ATTENUATION(o, trem));
}

int RUN_MODULATOR(const TABLES& t, OPL2* c, int ch, int trem) {
    OP& m = c->OPS[ch * 2];
    int fb = c->CHS[ch].FB;
    int in = fb ? (m.OUT[0] + m.OUT[1]) >> (9 - fb) : 0;
    int out = RUN_OP(t, c, m, in, trem);
    m.OUT[1] = m.OUT[0];
    m.OUT[0] = static_cast<int16_t>(out);
    return out;
}

// What the operators take a sample late: the multiplier and vibrato bit everywhere, and
// the F-number, block and key on the modulators of channels 0-2.
void LATCH(OPL2* c) {
    for (OP& o : c->OPS) {
        o.MULT_PG = o.MULT;
        o.VIB_PG = o.VIB;
    }
    for (int ch = 0; ch < 3; ch++) {
        OP& m = c->OPS[ch * 2];
        const CH& h = c->CHS[ch];
        if (m.FNUM != h.FNUM || m.BLOCK != h.BLOCK) {
            m.FNUM = h.FNUM;
            m.BLOCK = h.BLOCK;
            UPDATE_KEYSCALE(c, ch * 2);
        }
        SET_KEY(c, ch * 2, 1, h.KON);
    }
    c->LATCH_DIRTY = 0;
}

void APPLY_AHEAD(OPL2* c) {
    for (int i = 0; i < c->AHEAD_COUNT; i++) {
        uint8_t reg = c->AHEAD[i].REG, v = c->AHEAD[i].VALUE;
        // A key-on reaches channels 0-2's modulators a sample late, and their place in the
        // mix a sample before that.
        if (reg >= 0xB0 && reg <= 0xB2 && (v & 0x20) && !c->CHS[reg - 0xB0].KON)
            c->OPS[(reg - 0xB0) * 2].KEY_EARLY = 1;
        OPL2_WRITE(c, reg, v);
    }
    c->AHEAD_COUNT = 0;
}

// The end of a sample: the envelopes step for the next one, on an envelope clock that
// runs two samples behind the sample count.
void EG_ALL(OPL2* c, uint32_t n) {
    for (OP& o : c->OPS) EG_STEP(o, n - EG_CLOCK_LAG);
}

// The vibrato position at sample N: its steps show a sample early (at 1023, 2047, ...).
inline uint32_t VIB_POS(uint32_t n) {
    return ((n + 1) >> 10) & 7;
}

// The noise register brought up to date, before anything reads it.
void NOISE_CATCH_UP(OPL2* c) {
    const TABLES& t = TAB();
    for (int b = 0; b < NOISE_JUMPS; b++)
        if (c->NOISE_BEHIND >> b & 1) c->NOISE = NOISE_JUMPED(t.NOISE_JUMP[b], c->NOISE);
    c->NOISE_BEHIND = 0;
}

// One sample, operator by operator, as the chip makes it.
int16_t SAMPLE(OPL2* c) {
    const TABLES& t = TAB();
    if (c->NOISE_BEHIND) NOISE_CATCH_UP(c);
    const uint32_t n = c->SAMPLES;
    int trem = TREMOLO(c);
    for (int i = 0; i < 18; i++) {
        OP& o = c->OPS[i];
        o.PHASE = (o.PHASE + PHASE_INC(c, o, VIB_POS(n))) & 0x7FFFF;
    }

    // LOW is heard now; HIGH (the carriers of channels 6-8) a sample later.
    int32_t low = 0, high = 0;
    int melodic = c->RHYTHM ? 6 : 9;
    for (int ch = 0; ch < melodic; ch++) {
        int m = RUN_MODULATOR(t, c, ch, trem);
        const OP& car = c->OPS[ch * 2 + 1];
        int32_t& mix = ch < 6 ? low : high;
        if (c->CHS[ch].CNT) {
            if (!QUIET(c->OPS[ch * 2])) low += m;
            if (!QUIET(car)) mix += RUN_OP(t, c, car, 0, trem);
        } else if (!QUIET(car)) {
            mix += RUN_OP(t, c, car, m, trem);
        }
    }
    if (c->RHYTHM) {
        int m = RUN_MODULATOR(t, c, 6, trem);
        const OP& bd = c->OPS[OP_BD_CAR];
        if (!QUIET(bd)) high += 2 * RUN_OP(t, c, bd, c->CHS[6].CNT ? 0 : m, trem);

        uint32_t noise = c->NOISE & 1;
        uint32_t p7 = c->OPS[OP_HH].PHASE >> 9, p8 = c->OPS[OP_TC].PHASE >> 9;
        uint32_t ring =
            (((p7 >> 2) ^ (p7 >> 7)) | ((p7 >> 3) ^ (p8 >> 5)) | ((p8 >> 3) ^ (p8 >> 5))) & 1;
        int hh_phase = static_cast<int>((ring << 9) | ((ring ^ noise) ? 0xD0u : 0x34u));
        uint32_t b8 = (p7 >> 8) & 1;
        int sd_phase = static_cast<int>((b8 << 9) | ((b8 ^ noise) << 8));
        int tc_phase = static_cast<int>((ring << 9) | 0x100);
        int ws7m = c->WSE ? c->OPS[OP_HH].WS : 0, ws7c = c->WSE ? c->OPS[OP_SD].WS : 0;
        int ws8c = c->WSE ? c->OPS[OP_TC].WS : 0;
        const OP& ohh = c->OPS[OP_HH];
        const OP& osd = c->OPS[OP_SD];
        const OP& otc = c->OPS[OP_TC];
        int hh = OP_OUT(t, ws7m, hh_phase, ATTENUATION(ohh, trem));
        int sd = OP_OUT(t, ws7c, sd_phase, ATTENUATION(osd, trem));
        int tt = RUN_OP(t, c, c->OPS[OP_TT], 0, trem);
        int tc = OP_OUT(t, ws8c, tc_phase, ATTENUATION(otc, trem));
        c->OPS[OP_HH].OUT[1] = c->OPS[OP_HH].OUT[0];
        c->OPS[OP_HH].OUT[0] = static_cast<int16_t>(hh);
        c->OPS[OP_TT].OUT[1] = c->OPS[OP_TT].OUT[0];
        c->OPS[OP_TT].OUT[0] = static_cast<int16_t>(tt);
        low +=
            2 * ((QUIET(ohh) ? 0 : hh) + (QUIET(c->OPS[OP_TT]) ? 0 : tt) + (QUIET(otc) ? 0 : tc));
        high += QUIET(osd) ? 0 : 2 * sd;
    }

    int16_t word = DAC_WORD(low + c->HIGH_LATE);
    c->HIGH_LATE = high;

    EG_ALL(c, n);
    LATCH(c);
    if (c->AHEAD_COUNT) APPLY_AHEAD(c);
    c->NOISE = NOISE_STEP(c->NOISE);
    c->SAMPLES++;
    if ((c->SAMPLES & 63) == 63)
        c->AM_POS = static_cast<uint16_t>(c->AM_POS == 209 ? 0 : c->AM_POS + 1);
    TIMERS_CLOCK(c);
    return word;
}

// ---- Block-wise generation: the same chip, an operator at a time over a run of samples ----

// Runs start at every 256th sample less one and end before the vibrato's steps (at every
// 1024th less one), so that within a run only the envelopes and the tremolo move. The
// tremolo steps every 64 samples (from the 63rd).
constexpr int TREMOLO_STEP = 64;
constexpr int RUN_MAX = 256;
constexpr int QUIET_MAX = 1024; // a quiet run: within one vibrato step
// An attenuation from which the exponent stage gives 0 whatever the phase: the operator
// then gives only its sign, 0 or -1.
constexpr int SILENT_ATT = 384;

// What an operator's envelope did over a run.
struct EG_RUN_RESULT {
    bool QUIET_ALL;  // out of the mix throughout
    bool QUIET_SOME; // out of the mix at some samples: the mask says where
    bool SILENT_ALL; // its exponent stage gives 0 throughout: only the sign is left
    int AT;          // index mask for ATT8: 0 when the attenuation holds all run (ATT8[0])
};

// Operator O's envelope over N samples from sample CLK0, as SAMPLE makes it: each sample's
// attenuation (ATT8, in log-sine units) and whether it is in the mix (MASK, -1 when it is)
// come from the envelope before that sample's step. Stepped only at the samples where a
// step can change something. An attenuation that holds all run is only in ATT8[0]; MASK is
// written only when the operator is quiet somewhere, ATT8 not at all when silent all run.
// BASE is the rest of the attenuation; TREM (null when it holds all run, or the operator
// takes none) the tremolo's part at each of the run's steps, added to it.
struct TREM_RUN {
    int AT[RUN_MAX / TREMOLO_STEP + 1]; // by step: sample J is in step (J + FIRST) / 64
    int FIRST;                          // how far into a step the run starts
};
EG_RUN_RESULT EG_RUN(OP& o, uint32_t clk0, int n, int base, const TREM_RUN* trem, int16_t* att8,
                     int16_t* mask) {
    if (DECAYED(o)) return {true, false, true, 0}; // ENV_MAX: silent whatever BASE
    int loudest = ENV_MAX;
    int quiet = 0;
    bool constant = true, masked = false;
    int16_t first = 0;
    int j = 0;
    while (j < n) {
        int r;
        bool now = false;
        switch (o.STATE) {
        case EG_ATTACK:
            r = EFFECTIVE_RATE(o, o.AR);
            now = r >= 60 || o.ENV <= 0;
            break;
        case EG_DECAY:
            r = EFFECTIVE_RATE(o, o.DR);
            now = o.ENV >= o.SL_ENV;
            break;
        case EG_SUSTAIN:
            r = o.EGT ? 0 : EFFECTIVE_RATE(o, o.RR);
            break;
        default:
            r = EFFECTIVE_RATE(o, o.RR);
            break;
        }
        int k; // the next sample whose step may move the envelope
        if (now || (r >> 2) >= 12)
            k = j;
        else if (r == 0 || DECAYED(o))
            k = n;
        else
            k = j + static_cast<int>((0u - (clk0 + static_cast<uint32_t>(j) - EG_CLOCK_LAG)) &
                                     ((1u << (12 - (r >> 2))) - 1));
        if (k >= n) k = n - 1;
        int a = o.ENV + base;
        if (trem) {
            int step = (j + trem->FIRST) / TREMOLO_STEP;
            int last = (step + 1) * TREMOLO_STEP - trem->FIRST - 1; // the step's last sample
            if (k > last) k = last;
            a += trem->AT[step];
        }
        if (a > ENV_MAX) a = ENV_MAX;
        if (a < loudest) loudest = a;
        int16_t v = static_cast<int16_t>(a << 3);
        if (j == 0) {
            first = v;
        } else if (constant && v != first) {
            constant = false;
            for (int i = 0; i < j; i++) att8[i] = first;
        }
        if (!constant)
            for (int i = j; i <= k; i++) att8[i] = v;
        bool q = QUIET(o);
        if (q && !masked) {
            masked = true;
            for (int i = 0; i < j; i++) mask[i] = -1;
        }
        if (masked)
            for (int i = j; i <= k; i++) mask[i] = q ? 0 : -1;
        quiet += q ? k + 1 - j : 0;
        EG_STEP(o, clk0 + static_cast<uint32_t>(k) - EG_CLOCK_LAG);
        j = k + 1;
    }
    if (constant) att8[0] = first;
    return {quiet == n, quiet > 0 && quiet < n, loudest >= SILENT_ATT, constant ? 0 : ~0};
}

inline int LOOKUP(const TABLES& t, const uint16_t* wave, int phase, int att8) {
    return t.EXP[wave[phase & 1023] + att8];
}

// The sign alone, for a silent operator: -1 on its negative half-wave, else 0.
inline int SIGN(const uint16_t* wave, int phase) {
    return -static_cast<int>(wave[phase & 1023] >= NEGATIVE);
}

// One operator over N samples with phase input MOD (null: none) into OUT. PH is the
// accumulator before the run; it advances before each sample.
void OP_RUN(const TABLES& t, const uint16_t* wave, uint32_t ph, uint32_t inc, const int16_t* att8,
            int at, bool silent, const int16_t* mod, int16_t* out, int n) {
    ph += inc;
    if (silent) {
        for (int j = 0; j < n; j++, ph += inc)
            out[j] = static_cast<int16_t>(SIGN(wave, int(ph >> 9) + (mod ? mod[j] : 0)));
    } else if (mod) {
        for (int j = 0; j < n; j++, ph += inc)
            out[j] = static_cast<int16_t>(LOOKUP(t, wave, int(ph >> 9) + mod[j], att8[j & at]));
    } else {
        for (int j = 0; j < n; j++, ph += inc)
            out[j] = static_cast<int16_t>(LOOKUP(t, wave, int(ph >> 9), att8[j & at]));
    }
}

// The same, added into MIX times GAIN; MASK (null: none) takes it out where quiet. A
// constant attenuation goes in the exponent table's base.
template <bool MOD, bool CONST_ATT, int GAIN>
void MIX_LOOP(const int16_t* exp, const uint16_t* wave, uint32_t ph, uint32_t inc,
              const int16_t* att8, const int16_t* mod, int32_t* mix, int n) {
    const int16_t* base = exp + att8[0];
    for (int j = 0; j < n; j++, ph += inc) {
        int p = int(ph >> 9) + (MOD ? mod[j] : 0);
        const int16_t* e = CONST_ATT ? base : exp + att8[j];
        mix[j] += GAIN * e[wave[p & 1023]];
    }
}

template <bool MOD, int GAIN>
void MIX_DIRECT(const int16_t* direct, uint32_t ph, uint32_t inc, const int16_t* mod, int32_t* mix,
                int n) {
    for (int j = 0; j < n; j++, ph += inc)
        mix[j] += GAIN * direct[(int(ph >> 9) + (MOD ? mod[j] : 0)) & 1023];
}

template <int GAIN>
void OP_MIX_TIMES(const TABLES& t, const int16_t* direct, const uint16_t* wave, uint32_t ph,
                  uint32_t inc, const int16_t* att8, int at, const int16_t* mod,
                  const int16_t* mask, int32_t* mix, int n) {
    ph += inc;
    if (direct && !mask) {
        (mod ? MIX_DIRECT<true, GAIN> : MIX_DIRECT<false, GAIN>)(direct, ph, inc, mod, mix, n);
    } else if (mask) {
        for (int j = 0; j < n; j++, ph += inc)
            mix[j] +=
                GAIN * (LOOKUP(t, wave, int(ph >> 9) + (mod ? mod[j] : 0), att8[j & at]) & mask[j]);
    } else if (mod) {
        (at ? MIX_LOOP<true, false, GAIN> : MIX_LOOP<true, true, GAIN>)(t.EXP, wave, ph, inc, att8,
                                                                        mod, mix, n);
    } else {
        (at ? MIX_LOOP<false, false, GAIN> : MIX_LOOP<false, true, GAIN>)(t.EXP, wave, ph, inc,
                                                                          att8, mod, mix, n);
    }
}

void OP_MIX(const TABLES& t, const int16_t* direct, const uint16_t* wave, uint32_t ph, uint32_t inc,
            const int16_t* att8, int at, const int16_t* mod, const int16_t* mask, int32_t* mix,
            int gain, int n) {
    (gain == 2 ? OP_MIX_TIMES<2> : OP_MIX_TIMES<1>)(t, direct, wave, ph, inc, att8, at, mod, mask,
                                                    mix, n);
}

// Modulators with feedback, several side by side so that their sample-to-sample chains
// overlap in the processor.
struct FEEDBACK {
    const int16_t* DIRECT; // the output by phase, or null
    const uint16_t* WAVE;
    const int16_t* ATT8;
    int AT;
    int16_t* OUT;
    OP* O;
    uint32_t INC;
    int SHIFT;
};

// With CONST_ATT, every attenuation holds between the CUTS (NCUTS samples, in order, where
// one moves), and goes in the exponent table's base from one cut to the next.
template <size_t N, bool CONST_ATT>
void FEEDBACK_RUN(const TABLES& t, const FEEDBACK* f, int n, const int* cuts, int ncuts) {
    // Everything in locals: the stores to OUT could otherwise be taken to change F. Only the
    // newest output is on each chain, the older one going in with the phase ahead of the
    // shift (exact, as the shift floors), and a constant attenuation in the exponent table's
    // base. The phase's bits above ten fall away in the index's mask: a run's accumulator
    // stays under 2^29 (19 bits and 256 increments under 2^20), so no sum overflows.
    uint32_t ph[N], inc[N];
    int o1[N], o2[N], sh[N], at[N];
    const uint16_t* wave[N];
    const int16_t* att8[N];
    const int16_t* base[N];
    int16_t* out[N];
    for (size_t k = 0; k < N; k++) {
        inc[k] = f[k].INC;
        ph[k] = f[k].O->PHASE + inc[k];
        o1[k] = f[k].O->OUT[0];
        o2[k] = f[k].O->OUT[1];
        sh[k] = f[k].SHIFT;
        at[k] = f[k].AT;
        wave[k] = f[k].WAVE;
        att8[k] = f[k].ATT8;
        base[k] = t.EXP + f[k].ATT8[0];
        out[k] = f[k].OUT;
    }
    int from = 0;
    for (int cut = 0; cut <= (CONST_ATT ? ncuts : 0); cut++) {
        const int to = CONST_ATT && cut < ncuts ? cuts[cut] : n;
        if (CONST_ATT && cut > 0)
            for (size_t k = 0; k < N; k++) base[k] = t.EXP + att8[k][from & at[k]];
        for (int j = from; j < to; j++) {
            for (size_t k = 0; k < N; k++) {
                int older = o2[k] + (static_cast<int>(ph[k] >> 9) << sh[k]);
                const int16_t* e = CONST_ATT ? base[k] : t.EXP + att8[k][j & at[k]];
                int v = e[wave[k][((o1[k] + older) >> sh[k]) & 1023]];
                ph[k] += inc[k];
                o2[k] = o1[k];
                o1[k] = v;
                out[k][j] = static_cast<int16_t>(v);
            }
        }
        from = to;
    }
}

// What a lone chain's carrier needs when it comes along (LONE_CHAIN): its output table
// (DIRECT), else its waveform and held attenuation; its accumulator at the first sample, its
// increment, and the mix it is added into.
struct CARRIER {
    const int16_t* DIRECT;
    const uint16_t* WAVE;
    int ATT8;
    uint32_t PH, INC;
    int32_t* MIX;
};

enum : int { CAR_NONE, CAR_WAVE, CAR_DIRECT }; // how the carrier comes along, if at all

// A chain alone leaves the processor waiting on it: only the newest output is on the chain
// here, the phase going in with the older one ahead of the shift (exact, as the shift
// floors), and a constant attenuation in the exponent table's base; with DIRECT, the output
// by phase at hand, so that the chain is one load. Its channel's carrier can come along in
// the same loop, its work filling the chain's waits.
template <bool CONST_ATT, bool DIRECT, int CAR>
void LONE_CHAIN(const TABLES& t, const FEEDBACK& f, const CARRIER& car, int n) {
    const uint32_t inc = f.INC;
    uint32_t ph = f.O->PHASE + inc;
    int o1 = f.O->OUT[0], o2 = f.O->OUT[1];
    const int sh = f.SHIFT;
    const int16_t* direct = f.DIRECT;
    const uint16_t* wave = f.WAVE;
    const int16_t* att8 = f.ATT8;
    const int16_t* base = t.EXP + att8[0];
    int16_t* out = f.OUT;
    uint32_t car_ph = car.PH;
    const int16_t* car_base = t.EXP + car.ATT8;
    for (int j = 0; j < n; j++) {
        int older = o2 + (static_cast<int>(ph >> 9) << sh);
        const int16_t* e = CONST_ATT ? base : t.EXP + att8[j];
        int i = ((o1 + older) >> sh) & 1023;
        int v = DIRECT ? direct[i] : e[wave[i]];
        ph += inc;
        o2 = o1;
        o1 = v;
        out[j] = static_cast<int16_t>(v);
        if (CAR != CAR_NONE) {
            int p = (static_cast<int>(car_ph >> 9) + v) & 1023;
            car.MIX[j] += CAR == CAR_DIRECT ? car.DIRECT[p] : car_base[car.WAVE[p]];
            car_ph += car.INC;
        }
    }
}

// Chain F alone, with its carrier CAR along (null: none).
void FEEDBACK_LONE(const TABLES& t, const FEEDBACK& f, const CARRIER* car, int n) {
    using FN = void (*)(const TABLES&, const FEEDBACK&, const CARRIER&, int);
    // By the chain's attenuation (moving, constant, its output table), then the carrier's way.
    static constexpr FN RUNS[3][3] = {
        {LONE_CHAIN<false, false, CAR_NONE>, LONE_CHAIN<false, false, CAR_WAVE>,
         LONE_CHAIN<false, false, CAR_DIRECT>},
        {LONE_CHAIN<true, false, CAR_NONE>, LONE_CHAIN<true, false, CAR_WAVE>,
         LONE_CHAIN<true, false, CAR_DIRECT>},
        {LONE_CHAIN<true, true, CAR_NONE>, LONE_CHAIN<true, true, CAR_WAVE>,
         LONE_CHAIN<true, true, CAR_DIRECT>},
    };
    static const CARRIER NONE{};
    const int mod = f.DIRECT ? 2 : f.AT ? 0 : 1;
    const int how = !car ? CAR_NONE : car->DIRECT ? CAR_DIRECT : CAR_WAVE;
    RUNS[mod][how](t, f, car ? *car : NONE, n);
}

// The most places a run of chains is cut at for their attenuations to hold between.
constexpr int CUTS_MAX = 16;

void FEEDBACK_ALL(const TABLES& t, const FEEDBACK* f, int count, int n) {
    bool all_const = true;
    for (int k = 0; k < count; k++) all_const = all_const && f[k].AT == 0;
    // Where an attenuation moves (the tremolo's steps, an envelope's few): the chains run
    // from cut to cut at constant attenuations, unless they move too often.
    int cuts[CUTS_MAX], ncuts = 0;
    if (!all_const) {
        uint64_t moves[RUN_MAX / 64] = {};
        for (int k = 0; k < count; k++) {
            if (!f[k].AT) continue;
            const int16_t* a = f[k].ATT8;
            for (int j = 1; j < n; j++)
                moves[j >> 6] |= static_cast<uint64_t>(a[j] != a[j - 1]) << (j & 63);
        }
        all_const = true;
        for (int w = 0; w < RUN_MAX / 64 && all_const; w++) {
            for (uint64_t m = moves[w]; m && all_const; m &= m - 1) {
                if (ncuts == CUTS_MAX)
                    all_const = false;
                else
                    cuts[ncuts++] = w * 64 + __builtin_ctzll(m);
            }
        }
    }
    // All the chains side by side: the more there are, the more of each one's latency the
    // others fill.
    using FN = void (*)(const TABLES&, const FEEDBACK*, int, const int*, int);
    static constexpr FN RUNS[2][8] = {
        {FEEDBACK_RUN<2, false>, FEEDBACK_RUN<3, false>, FEEDBACK_RUN<4, false>,
         FEEDBACK_RUN<5, false>, FEEDBACK_RUN<6, false>, FEEDBACK_RUN<7, false>,
         FEEDBACK_RUN<8, false>, FEEDBACK_RUN<9, false>},
        {FEEDBACK_RUN<2, true>, FEEDBACK_RUN<3, true>, FEEDBACK_RUN<4, true>, FEEDBACK_RUN<5, true>,
         FEEDBACK_RUN<6, true>, FEEDBACK_RUN<7, true>, FEEDBACK_RUN<8, true>,
         FEEDBACK_RUN<9, true>},
    };
    if (count == 1)
        FEEDBACK_LONE(t, f[0], nullptr, n);
    else if (count >= 2 && count <= 9)
        RUNS[all_const][count - 2](t, f, n, cuts, ncuts);
}

// The sign of a silent sine modulator with feedback at its landing samples, where the
// phase is a multiple of 512 and the feedback (0 or -1) can move it: -1 before the
// multiple if either of the two outputs before it was -1, else the phase's own.
inline int LANDED_SIGN(uint32_t acc, int o1, int o2) {
    uint32_t p = acc >> 9;
    return -static_cast<int>((((o1 | o2) ? p - 1 : p) >> 9) & 1);
}

// The last two outputs of such a modulator over N samples (its increment at least 512, so
// that no two samples land in one multiple's window) into LAST, the older first (sample
// N-2, the history's newest when N is 1). Between the landings the sign is the phase's bit
// 9 alone, and a landing depends only on the two samples before it: so the work starts at
// the last two samples before the end that are not landings, and runs on from there.
[[gnu::noinline]] void FEEDBACK_SIGN_TAIL(const OP& o, uint32_t inc, int n, int16_t last[2]) {
    const uint32_t ph = o.PHASE + inc; // the accumulator at sample 0
    constexpr uint32_t WINDOW = 1u << 18, WIDE = 512;
    auto ACC = [&](int j) { return ph + inc * static_cast<uint32_t>(j); };
    auto LANDS = [&](int j) { return (ACC(j) & (WINDOW - 1)) < WIDE; };
    auto PLAIN = [&](int j) { return -static_cast<int>((ACC(j) >> 18) & 1); };
    int b = n - 1;
    while (b >= 1 && (LANDS(b) || LANDS(b - 1))) b--;
    int o1 = o.OUT[0], o2 = o.OUT[1], j = 0;
    if (b >= 1) {
        o2 = PLAIN(b - 1);
        o1 = PLAIN(b);
        j = b + 1;
    }
    for (; j < n; j++) {
        int v = LANDS(j) ? LANDED_SIGN(ACC(j), o1, o2) : PLAIN(j);
        o2 = o1;
        o1 = v;
    }
    last[0] = static_cast<int16_t>(o2);
    last[1] = static_cast<int16_t>(o1);
}

// A silent modulator with feedback: its -1s still feed back, through the sign alone. The
// sign is the phase's bit 9 on the sine (the other waveforms have none), and the feedback
// (0 or -1) can only move it where the phase is a multiple of 512: only those samples
// depend on the last two outputs, taken in order once the rest are set.
// When only the last two outputs are wanted (WANT_ALL false), only those two are made.
inline void FEEDBACK_SIGN(bool sine, bool want_all, OP& o, uint32_t inc, int16_t* out, int n) {
    if (!sine) {
        int from = want_all || n < 2 ? 0 : n - 2;
        std::memset(out + from, 0, sizeof(int16_t) * static_cast<size_t>(n - from));
        return;
    }
    if (!want_all && inc >= 512) {
        int16_t last[2];
        FEEDBACK_SIGN_TAIL(o, inc, n, last);
        if (n >= 2) out[n - 2] = last[0];
        out[n - 1] = last[1];
        return;
    }
    const uint32_t ph = o.PHASE + inc;
    uint32_t acc = ph;
    for (int j = 0; j < n; j++, acc += inc)
        out[j] = static_cast<int16_t>(-static_cast<int>((acc >> 18) & 1));
    if (inc >= 512) {
        // At most one sample in each multiple's window: the landings found window by window.
        const uint32_t end = ph + inc * static_cast<uint32_t>(n - 1);
        for (uint32_t w = ph & ~((1u << 18) - 1); w <= end; w += 1u << 18) {
            uint32_t j = w > ph ? (w - ph + inc - 1) / inc : 0; // the first sample at or past W
            uint32_t at = ph + inc * j;
            if (at - w >= 512 || j >= static_cast<uint32_t>(n)) continue;
            int jj = static_cast<int>(j);
            int o1 = jj >= 1 ? out[jj - 1] : o.OUT[0];
            int o2 = jj >= 2 ? out[jj - 2] : jj == 1 ? o.OUT[0] : o.OUT[1];
            out[jj] = static_cast<int16_t>(LANDED_SIGN(at, o1, o2));
        }
        return;
    }
    for (int j = 0; j < n; j++) {
        uint32_t p = (ph + inc * static_cast<uint32_t>(j)) >> 9;
        if (p & 511) continue;
        int o1 = j >= 1 ? out[j - 1] : o.OUT[0];
        int o2 = j >= 2 ? out[j - 2] : j == 1 ? o.OUT[0] : o.OUT[1];
        if (o1 | o2) out[j] = static_cast<int16_t>(-static_cast<int>(((p - 1) >> 9) & 1));
    }
}

// The newest two outputs of a run become the operator's history.
void KEEP_HISTORY(OP& o, const int16_t* out, int n) {
    o.OUT[1] = n >= 2 ? out[n - 2] : o.OUT[0];
    o.OUT[0] = out[n - 1];
}

// The same without a loop, so that a run's words are made side by side: the magnitude's bits
// smeared down from its top one give, past the mantissa's nine, the bits the word loses.
inline int16_t DAC_WORD_FAST(int32_t mix) {
    mix = mix > 32767 ? 32767 : mix < -32768 ? -32768 : mix;
    int32_t m = mix ^ (mix >> 31);
    m |= m >> 1;
    m |= m >> 2;
    m |= m >> 4;
    m |= m >> 8;
    return static_cast<int16_t>(mix & ~(m >> 9));
}

// Whether nothing can be heard this run: every operator fully decayed and no drums.
bool ALL_DECAYED(const OPL2* c) {
    if (c->RHYTHM) return false;
    bool decayed = true;
    for (const OP& o : c->OPS) decayed = decayed && DECAYED(o);
    return decayed;
}

// The samples after the last of the delayed carriers' share are 0 when nothing is heard.
void SILENT_OUT(OPL2* c, int16_t* out, int n) {
    out[0] = DAC_WORD_FAST(c->HIGH_LATE);
    std::memset(out + 1, 0, sizeof(int16_t) * static_cast<size_t>(n - 1));
    c->HIGH_LATE = 0;
}

// The clocks a run moves on: the noise register, the timers, the sample count, the tremolo.
void RUN_CLOCKS(OPL2* c, uint32_t clk0, int n, bool noise_done) {
    if (!noise_done) {
        c->NOISE_BEHIND += static_cast<uint32_t>(n);
        if (c->NOISE_BEHIND >= 1u << 31) NOISE_CATCH_UP(c);
    }
    if (c->T_RUN) {
        for (int j = 1; j <= n; j++) {
            c->SAMPLES = clk0 + static_cast<uint32_t>(j);
            TIMERS_CLOCK(c);
        }
    }
    c->SAMPLES = clk0 + static_cast<uint32_t>(n);
    // The tremolo steps after each sample count that ends in 63 (mod 64).
    int steps = (n + static_cast<int>((clk0 + 1) & 63)) >> 6;
    c->AM_POS = static_cast<uint16_t>((c->AM_POS + steps) % 210);
}

// Channel CH, both its operators fully decayed, over N samples at vibrato position VPOS:
// the phases and the modulator's last two outputs.
void QUIET_CHANNEL(OPL2* c, int ch, uint32_t vpos, int n) {
    const TABLES& t = TAB();
    if (n > 0) {
        OP& m = c->OPS[ch * 2];
        const uint32_t inc = PHASE_INC(c, m, vpos);
        const uint16_t* wave = t.WAVE[c->WSE ? m.WS : 0];
        if (wave != t.WAVE[0]) {
            // Only the sine has a negative half-wave left in the sign.
            m.OUT[1] = n >= 2 ? 0 : m.OUT[0];
            m.OUT[0] = 0;
            m.PHASE = (m.PHASE + inc * static_cast<uint32_t>(n)) & 0x7FFFF;
        } else if (c->CHS[ch].FB && inc < 512) {
            // Slow enough to land on a multiple of 512 sample after sample: run by run.
            int16_t run[RUN_MAX];
            for (int done = 0, k; done < n; done += k) {
                k = n - done < RUN_MAX ? n - done : RUN_MAX;
                FEEDBACK_SIGN(true, true, m, inc, run, k);
                KEEP_HISTORY(m, run, k);
                m.PHASE = (m.PHASE + inc * static_cast<uint32_t>(k)) & 0x7FFFF;
            }
        } else {
            int16_t last[2]; // the outputs of samples N-2 and N-1
            if (c->CHS[ch].FB) {
                FEEDBACK_SIGN_TAIL(m, inc, n, last);
            } else {
                // Sample J's phase is the accumulator after J + 1 increments.
                uint32_t before = m.PHASE + inc * static_cast<uint32_t>(n - 1);
                last[0] = n >= 2 ? static_cast<int16_t>(SIGN(wave, int(before >> 9))) : m.OUT[0];
                last[1] = static_cast<int16_t>(SIGN(wave, int((before + inc) >> 9)));
            }
            m.OUT[1] = last[0];
            m.OUT[0] = last[1];
            m.PHASE = (m.PHASE + inc * static_cast<uint32_t>(n)) & 0x7FFFF;
        }
        OP& car = c->OPS[ch * 2 + 1];
        car.PHASE = (car.PHASE + PHASE_INC(c, car, vpos) * static_cast<uint32_t>(n)) & 0x7FFFF;
    }
}

// A run in which every operator has fully decayed (ALL_DECAYED), of any length within one
// vibrato step: nothing is heard, and the only state that moves besides the clocks is each
// phase and each modulator's last two outputs (its sign), which a feedback chain and the
// next note take up.
[[gnu::noinline]] void QUIET_RUN(OPL2* c, int16_t* out, int n) {
    const uint32_t clk0 = c->SAMPLES;
    for (int ch = 0; ch < 9; ch++) QUIET_CHANNEL(c, ch, VIB_POS(clk0), n);
    SILENT_OUT(c, out, n);
    RUN_CLOCKS(c, clk0, n, false);
}

// An attenuation held this long (in samples) earns the operator its output table: making one
// costs about what a thousand samples of one load fewer save.
constexpr uint32_t DIRECT_AFTER = 1024;

// Operator OP's output table for this run, when its attenuation ATT8 (-1: not one all run)
// and waveform WS have held long enough; else null.
const int16_t* HELD_DIRECT(OPL2* c, int op, int ws, int att8, uint32_t clk0) {
    OP& o = c->OPS[op];
    if (att8 < 0 || att8 != o.HELD_ATT8 || ws != o.HELD_WS) {
        o.HELD_ATT8 = static_cast<int16_t>(att8);
        o.HELD_WS = static_cast<uint8_t>(ws);
        o.HELD_SINCE = clk0;
        o.DIRECT_READY = 0;
        return nullptr;
    }
    if (!o.DIRECT_READY) {
        if (clk0 - o.HELD_SINCE < DIRECT_AFTER) return nullptr;
        const TABLES& t = TAB();
        const uint16_t* wave = t.WAVE[ws];
        for (int p = 0; p < 1024; p++) c->DIRECT[op][p] = t.EXP[wave[p] + att8];
        o.DIRECT_READY = 1;
    }
    return c->DIRECT[op];
}

// N samples (at most RUN_MAX, within one tremolo step if an operator takes it) into OUT; no write
// waits for the operators' late latches. The channels in LAGGING (bit per channel, both operators
// fully decayed) are left alone: QUIET_CHANNEL brings them up to date later.
void RUN(OPL2* c, int16_t* out, int n, uint32_t lagging) {
    const TABLES& t = TAB();
    const uint32_t clk0 = c->SAMPLES;
    // The tremolo at each of the run's steps; an operator takes it in its base when it holds.
    TREM_RUN trem{};
    trem.FIRST = static_cast<int>((clk0 + 1) & (TREMOLO_STEP - 1));
    bool trem_moves = false;
    for (int step = 0; step <= (n - 1 + trem.FIRST) / TREMOLO_STEP; step++) {
        trem.AT[step] = TREMOLO_AT(c, (c->AM_POS + step) % 210);
        trem_moves = trem_moves || trem.AT[step] != trem.AT[0];
    }
    const uint32_t vpos = VIB_POS(clk0);
    int16_t att8[18][RUN_MAX];
    int16_t mask[18][RUN_MAX];
    EG_RUN_RESULT eg[18];
    uint32_t inc[18];
    const uint16_t* wave[18];
    const int16_t* direct[18] = {};
    for (int i = 0; i < 18; i++) {
        OP& o = c->OPS[i];
        if (lagging >> (i / 2) & 1) {
            eg[i] = {true, false, true, 0};
            inc[i] = 0;
            wave[i] = t.WAVE[0];
            continue;
        }
        int base = (o.TL << 2) + o.KSL_ATT + (o.AM && !trem_moves ? trem.AT[0] : 0);
        eg[i] = EG_RUN(o, clk0, n, base, o.AM && trem_moves ? &trem : nullptr, att8[i], mask[i]);
        inc[i] = PHASE_INC(c, o, vpos);
        const int ws = c->WSE ? o.WS : 0;
        wave[i] = t.WAVE[ws];
        direct[i] = HELD_DIRECT(c, i, ws, eg[i].SILENT_ALL || eg[i].AT ? -1 : att8[i][0], clk0);
    }
    // The mask an operator's share of the mix goes through: null when heard throughout.
    auto MASK = [&](int i) -> const int16_t* { return eg[i].QUIET_SOME ? mask[i] : nullptr; };

    int16_t mods[9][RUN_MAX];
    FEEDBACK fb[9];
    int fbs = 0;
    const int rhythm = c->RHYTHM;
    const int with_mod = rhythm ? 7 : 9;
    for (int ch = 0; ch < with_mod; ch++) {
        if (lagging >> ch & 1) continue;
        int mi = ch * 2;
        OP& m = c->OPS[mi];
        const CH& h = c->CHS[ch];
        int16_t* mo = mods[ch];
        bool car_heard = !eg[mi + 1].QUIET_ALL;
        bool needed = (rhythm && ch == 6) ? car_heard && !h.CNT
                      : h.CNT             ? !eg[mi].QUIET_ALL
                                          : car_heard;
        if (h.FB && eg[mi].SILENT_ALL) {
            FEEDBACK_SIGN(wave[mi] == t.WAVE[0], needed, m, inc[mi], mo, n);
        } else if (h.FB) {
            fb[fbs++] = {direct[mi], wave[mi], att8[mi], eg[mi].AT, mo, &m, inc[mi], 9 - h.FB};
            continue; // history kept after the run
        } else if (needed) {
            OP_RUN(t, wave[mi], m.PHASE, inc[mi], att8[mi], eg[mi].AT, eg[mi].SILENT_ALL, nullptr,
                   mo, n);
        } else {
            // Unheard and without feedback: only the last two outputs are ever looked at.
            for (int j = n >= 2 ? n - 2 : 0; j < n; j++) {
                int ph = int((m.PHASE + inc[mi] * static_cast<uint32_t>(j + 1)) >> 9);
                mo[j] = static_cast<int16_t>(
                    eg[mi].SILENT_ALL ? SIGN(wave[mi], ph)
                                      : LOOKUP(t, wave[mi], ph, att8[mi][j & eg[mi].AT]));
            }
        }
        KEEP_HISTORY(m, mo, n);
    }
    // LOW is heard now; HIGH (the carriers of channels 6-8) a sample later. Left unset when
    // nothing reaches them this run.
    const int melodic = rhythm ? 6 : 9;
    bool mixed = rhythm;
    for (int ch = 0; ch < melodic; ch++)
        mixed = mixed || !eg[ch * 2 + 1].QUIET_ALL || (c->CHS[ch].CNT && !eg[ch * 2].QUIET_ALL);
    // HIGH one sample on, the share still due from the last run at its head: the words are
    // then made from LOW and LATE side by side, over the whole buffer (the compiler's cheapest
    // vectorizing takes only loops of a known count).
    int32_t low[RUN_MAX], late[RUN_MAX + 1];
    int32_t* const high = late + 1;
    const int span = (n + TREMOLO_STEP - 1) & -TREMOLO_STEP; // whole chunks of the words' loop
    if (mixed) {
        std::memset(low, 0, sizeof(int32_t) * static_cast<size_t>(span));
        std::memset(high, 0, sizeof(int32_t) * static_cast<size_t>(span));
    }
    // A lone chain takes its channel's carrier along when that one is heard throughout at one
    // attenuation: the carrier's work fills the chain's waits.
    int fused = -1;
    if (fbs == 1 && (fb[0].DIRECT || fb[0].AT == 0)) {
        const int ch = static_cast<int>(fb[0].O - c->OPS) / 2, car = ch * 2 + 1;
        if (ch < melodic && !c->CHS[ch].CNT && !eg[car].QUIET_ALL && !eg[car].QUIET_SOME &&
            (direct[car] || eg[car].AT == 0))
            fused = ch;
    }
    if (fused >= 0) {
        const int car = fused * 2 + 1;
        const CARRIER along{direct[car],  wave[car],
                            att8[car][0], c->OPS[car].PHASE + inc[car],
                            inc[car],     fused < 6 ? low : high};
        FEEDBACK_LONE(t, fb[0], &along, n);
    } else {
        FEEDBACK_ALL(t, fb, fbs, n);
    }
    for (int k = 0; k < fbs; k++) KEEP_HISTORY(*fb[k].O, fb[k].OUT, n);

    for (int ch = 0; ch < melodic && mixed; ch++) {
        if (ch == fused) continue;
        const int16_t* mo = mods[ch];
        int32_t* mix = ch < 6 ? low : high;
        int mi = ch * 2, car = mi + 1;
        if (c->CHS[ch].CNT) {
            if (!eg[mi].QUIET_ALL) {
                const int16_t* mk = MASK(mi);
                if (mk)
                    for (int j = 0; j < n; j++) low[j] += mo[j] & mk[j];
                else
                    for (int j = 0; j < n; j++) low[j] += mo[j];
            }
            if (!eg[car].QUIET_ALL)
                OP_MIX(t, direct[car], wave[car], c->OPS[car].PHASE, inc[car], att8[car],
                       eg[car].AT, nullptr, MASK(car), mix, 1, n);
        } else if (!eg[car].QUIET_ALL) {
            OP_MIX(t, direct[car], wave[car], c->OPS[car].PHASE, inc[car], att8[car], eg[car].AT,
                   mo, MASK(car), mix, 1, n);
        }
    }

    uint8_t noise_bits[RUN_MAX];
    if (rhythm) {
        if (c->NOISE_BEHIND) NOISE_CATCH_UP(c);
        uint32_t noise = c->NOISE;
        for (int j = 0; j < n; j++) {
            noise_bits[j] = noise & 1;
            noise = NOISE_STEP(noise);
        }
        c->NOISE = noise;
    }

    if (rhythm) {
        if (!eg[OP_BD_CAR].QUIET_ALL)
            OP_MIX(t, direct[OP_BD_CAR], wave[OP_BD_CAR], c->OPS[OP_BD_CAR].PHASE, inc[OP_BD_CAR],
                   att8[OP_BD_CAR], eg[OP_BD_CAR].AT, c->CHS[6].CNT ? nullptr : mods[6],
                   MASK(OP_BD_CAR), high, 2, n);
        // The drums' ops each give their raw word; the mask takes a quiet one out of the mix.
        int16_t hh[RUN_MAX], tt[RUN_MAX];
        const int16_t ALL[1] = {-1};
        auto MK = [&](int i, int j) -> int {
            return eg[i].QUIET_ALL ? 0 : eg[i].QUIET_SOME ? mask[i][j] : ALL[0];
        };
        auto RAW = [&](int i, int phase, int j) -> int {
            return eg[i].SILENT_ALL ? SIGN(wave[i], phase)
                                    : LOOKUP(t, wave[i], phase, att8[i][j & eg[i].AT]);
        };
        uint32_t ph7 = c->OPS[OP_HH].PHASE, ph8 = c->OPS[OP_TC].PHASE, ptt = c->OPS[OP_TT].PHASE;
        for (int j = 0; j < n; j++) {
            ph7 += inc[OP_HH];
            ph8 += inc[OP_TC];
            ptt += inc[OP_TT];
            uint32_t p7 = (ph7 >> 9) & 1023, p8 = (ph8 >> 9) & 1023;
            int nz = noise_bits[j];
            uint32_t ring =
                (((p7 >> 2) ^ (p7 >> 7)) | ((p7 >> 3) ^ (p8 >> 5)) | ((p8 >> 3) ^ (p8 >> 5))) & 1;
            uint32_t b8 = (p7 >> 8) & 1;
            hh[j] = static_cast<int16_t>(RAW(
                OP_HH, int((ring << 9) | ((ring ^ static_cast<uint32_t>(nz)) ? 0xD0 : 0x34)), j));
            tt[j] = static_cast<int16_t>(RAW(OP_TT, int(ptt >> 9), j));
            int now = (hh[j] & MK(OP_HH, j)) + (tt[j] & MK(OP_TT, j));
            if (!eg[OP_TC].QUIET_ALL) now += RAW(OP_TC, int((ring << 9) | 0x100), j) & MK(OP_TC, j);
            low[j] += 2 * now;
            if (!eg[OP_SD].QUIET_ALL)
                high[j] +=
                    2 * (RAW(OP_SD, int((b8 << 9) | ((b8 ^ static_cast<uint32_t>(nz)) << 8)), j) &
                         MK(OP_SD, j));
        }
        KEEP_HISTORY(c->OPS[OP_HH], hh, n);
        KEEP_HISTORY(c->OPS[OP_TT], tt, n);
    }

    for (int i = 0; i < 18; i++) {
        OP& o = c->OPS[i];
        o.PHASE = (o.PHASE + inc[i] * static_cast<uint32_t>(n)) & 0x7FFFF;
    }

    if (mixed) {
        late[0] = c->HIGH_LATE;
        int16_t words[RUN_MAX];
        for (int b = 0; b < span; b += TREMOLO_STEP)
            for (int j = b; j < b + TREMOLO_STEP; j++) words[j] = DAC_WORD_FAST(low[j] + late[j]);
        std::memcpy(out, words, sizeof(int16_t) * static_cast<size_t>(n));
        c->HIGH_LATE = high[n - 1];
    } else {
        SILENT_OUT(c, out, n);
    }
    RUN_CLOCKS(c, clk0, n, rhythm);
}

// The channel's F-number and block reach its operators; channels 0-2's modulators take
// them at the end of the sample.
void CHANNEL_PITCH(OPL2* c, int ch) {
    const CH& h = c->CHS[ch];
    for (int op = ch < 3 ? ch * 2 + 1 : ch * 2; op <= ch * 2 + 1; op++) {
        c->OPS[op].FNUM = h.FNUM;
        c->OPS[op].BLOCK = h.BLOCK;
        UPDATE_KEYSCALE(c, op);
    }
    if (ch < 3) c->LATCH_DIRTY = 1;
}

} // namespace

OPL2* OPL2_CREATE() {
    TAB();
    OPL2* c = new (std::nothrow) OPL2;
    if (c) OPL2_RESET(c);
    return c;
}

void OPL2_DESTROY(OPL2* CHIP) {
    delete CHIP;
}

void OPL2_RESET(OPL2* CHIP) {
    std::memset(CHIP, 0, sizeof *CHIP);
    for (int i = 0; i < 18; i++) {
        CHIP->OPS[i].ENV = ENV_MAX;
        CHIP->OPS[i].STATE = EG_RELEASE;
        UPDATE_KEYSCALE(CHIP, i);
    }
    CHIP->NOISE = 1;
}

namespace {

// ---- The registers, one handler each, named after them (the map is in opl2.h) ----

void REG_01(OPL2* c, uint8_t v) { // test, waveform select enable
    c->WSE = (v >> 5) & 1;
}

void REG_04(OPL2* c, uint8_t v) { // timer control
    if (v & 0x80) {
        c->T_FLAGS = 0;
        return;
    }
    c->T_MASK = v & 0x60;
    if ((v & TIMER_1) && !(c->T_RUN & TIMER_1)) c->T1_COUNT = c->T1_LOAD;
    if ((v & TIMER_2) && !(c->T_RUN & TIMER_2)) c->T2_COUNT = c->T2_LOAD;
    c->T_RUN = v & 3;
}

void REG_08(OPL2* c, uint8_t v) { // CSM, note select
    c->CSM = (v >> 7) & 1;
    c->NTS = (v >> 6) & 1;
    for (int i = 0; i < 18; i++) UPDATE_KEYSCALE(c, i);
}

void REG_20(OPL2* c, int op, uint8_t v) { // AM, VIB, EGT, KSR, MULT
    OP& o = c->OPS[op];
    c->LATCH_DIRTY = 1;
    o.AM = (v >> 7) & 1;
    o.VIB = (v >> 6) & 1;
    o.EGT = (v >> 5) & 1;
    o.KSR = (v >> 4) & 1;
    o.MULT = v & 15;
    UPDATE_KEYSCALE(c, op);
}

void REG_40(OPL2* c, int op, uint8_t v) { // KSL, TL
    c->OPS[op].KSL = (v >> 6) & 3;
    c->OPS[op].TL = v & 63;
    UPDATE_KEYSCALE(c, op);
}

void REG_60(OPL2* c, int op, uint8_t v) { // AR, DR
    c->OPS[op].AR = (v >> 4) & 15;
    c->OPS[op].DR = v & 15;
}

void REG_80(OPL2* c, int op, uint8_t v) { // SL, RR
    c->OPS[op].SL = (v >> 4) & 15;
    c->OPS[op].RR = v & 15;
    UPDATE_KEYSCALE(c, op);
}

void REG_E0(OPL2* c, int op, uint8_t v) { // WS
    c->OPS[op].WS = v & 3;
}

void REG_A0(OPL2* c, int ch, uint8_t v) { // F-number, low eight bits
    CH& h = c->CHS[ch];
    h.FNUM = static_cast<uint16_t>((h.FNUM & 0x300) | v);
    CHANNEL_PITCH(c, ch);
}

void REG_B0(OPL2* c, int ch, uint8_t v) { // KON, BLOCK, F-number high two bits
    CH& h = c->CHS[ch];
    h.FNUM = static_cast<uint16_t>((h.FNUM & 0xFF) | ((v & 3) << 8));
    h.BLOCK = (v >> 2) & 7;
    h.KON = (v >> 5) & 1;
    CHANNEL_PITCH(c, ch);
    if (ch >= 3) SET_KEY(c, ch * 2, 1, h.KON); // channels 0-2's modulators: at LATCH
    SET_KEY(c, ch * 2 + 1, 1, h.KON);
}

void REG_C0(OPL2* c, int ch, uint8_t v) { // FB, CNT
    c->CHS[ch].FB = (v >> 1) & 7;
    c->CHS[ch].CNT = v & 1;
}

void REG_BD(OPL2* c, uint8_t v) { // AM depth, VIB depth, rhythm, the drums' keys
    c->AM_DEEP = (v >> 7) & 1;
    c->VIB_DEEP = (v >> 6) & 1;
    c->RHYTHM = (v >> 5) & 1;
    c->RHYTHM_KEYS = v & 0x1F;
    UPDATE_RHYTHM_KEYS(c);
}

} // namespace

void OPL2_WRITE(OPL2* CHIP, uint8_t REG, uint8_t VALUE) {
    OPL2* c = CHIP;
    uint8_t v = VALUE;
    int group = REG & 0xE0;
    if (group == 0xA0 || group == 0xC0) {
        int ch = REG & 0x0F;
        if (ch > 8 || (REG & 0x10 && group == 0xC0)) {
            if (REG == 0xBD) REG_BD(c, v);
            return;
        }
        if (group == 0xC0)
            REG_C0(c, ch, v);
        else if (REG & 0x10)
            REG_B0(c, ch, v);
        else
            REG_A0(c, ch, v);
        return;
    }
    if (REG >= 0x20) {
        int op = SLOT_OP(REG & 0x1F);
        if (op < 0) return;
        switch (group) {
        case 0x20:
            REG_20(c, op, v);
            break;
        case 0x40:
            REG_40(c, op, v);
            break;
        case 0x60:
            REG_60(c, op, v);
            break;
        case 0x80:
            REG_80(c, op, v);
            break;
        default:
            REG_E0(c, op, v);
            break;
        }
        return;
    }
    switch (REG) {
    case 0x01:
        REG_01(c, v);
        break;
    case 0x02:
        c->T1_LOAD = v;
        break;
    case 0x03:
        c->T2_LOAD = v;
        break;
    case 0x04:
        REG_04(c, v);
        break;
    case 0x08:
        REG_08(c, v);
        break;
    default:
        break;
    }
}

void OPL2_WRITE_AHEAD(OPL2* CHIP, uint8_t REG, uint8_t VALUE) {
    OPL2* c = CHIP;
    if (c->AHEAD_COUNT == AHEAD_MAX) APPLY_AHEAD(c); // more than a sample's worth: now
    // What the chip reads late in the sample before a write's own.
    int v = VALUE;
    if ((REG >= 0xA0 && REG <= 0xA8) || (REG >= 0xB0 && REG <= 0xB8)) {
        int ch = REG & 0x0F;
        const CH& h = c->CHS[ch];
        // The channel's pitch as the writes still waiting leave it, then this one.
        int fnum = h.FNUM, block = h.BLOCK, kon = h.KON;
        auto take = [&](uint8_t reg, int value) {
            if (reg == 0xA0 + ch) fnum = (fnum & 0x300) | value;
            if (reg == 0xB0 + ch) {
                fnum = (fnum & 0xFF) | (value & 3) << 8;
                block = (value >> 2) & 7;
                kon = (value >> 5) & 1;
            }
        };
        for (int i = 0; i < c->AHEAD_COUNT; i++) take(c->AHEAD[i].REG, c->AHEAD[i].VALUE);
        bool key_on = REG >= 0xB0 && (v & 0x20) && !kon;
        take(REG, v);
        for (int op = ch * 2; op <= ch * 2 + 1; op++)
            c->OPS[op].KSL_ATT = KSL_ATTENUATION(c->OPS[op].KSL, fnum, block);
        // A key-on already counts the operator in the mix (a silent one gives its -1s).
        if (key_on)
            for (int op = ch < 3 ? ch * 2 + 1 : ch * 2; op <= ch * 2 + 1; op++)
                c->OPS[op].KEY_EARLY = 1;
    } else if (REG >= 0xC0 && REG <= 0xC8) {
        CH& h = c->CHS[REG - 0xC0];
        if (REG >= 0xC6) h.FB = (v >> 1) & 7;
        if (REG >= 0xC3) h.CNT = v & 1;
    } else if (REG == 0xBD) {
        c->AM_DEEP = (v >> 7) & 1;
    }
    c->AHEAD[c->AHEAD_COUNT].REG = REG;
    c->AHEAD[c->AHEAD_COUNT].VALUE = VALUE;
    c->AHEAD_COUNT++;
}

uint8_t OPL2_STATUS(const OPL2* CHIP) {
    uint8_t s = static_cast<uint8_t>(((CHIP->T_FLAGS & TIMER_1) ? 0x40 : 0) |
                                     ((CHIP->T_FLAGS & TIMER_2) ? 0x20 : 0));
    if (s) s |= 0x80;
    return static_cast<uint8_t>(s | 0x06); // the low bits an OPL2 always reads
}

void OPL2_GENERATE(OPL2* CHIP, int16_t* OUT, int32_t COUNT) {
    // Channels whose operators have both fully decayed lag behind (a bit per channel, from
    // the sample in LAG_FROM, all in one vibrato step) and are brought up to date in one go
    // before anything else can look at them: a plain sample (it takes writes), a quiet run,
    // the next vibrato step, the end.
    uint32_t lagging = 0;
    uint32_t lag_from[9];
    auto CATCH_UP = [&] {
        for (int ch = 0; ch < 9; ch++)
            if (lagging >> ch & 1)
                QUIET_CHANNEL(CHIP, ch, VIB_POS(lag_from[ch]),
                              static_cast<int>(CHIP->SAMPLES - lag_from[ch]));
        lagging = 0;
    };
    while (COUNT > 0) {
        if (CHIP->LATCH_DIRTY || CHIP->AHEAD_COUNT) {
            // A write the operators take at the end of a sample: that one made plainly.
            CATCH_UP();
            *OUT++ = SAMPLE(CHIP);
            COUNT--;
            continue;
        }
        // Runs end at every fourth step of the tremolo; quiet ones where the vibrato steps.
        bool quiet = ALL_DECAYED(CHIP);
        int most = quiet ? QUIET_MAX : RUN_MAX;
        int n = most - static_cast<int>((CHIP->SAMPLES + 1) & static_cast<uint32_t>(most - 1));
        if (n > COUNT) n = COUNT;
        if (quiet) {
            CATCH_UP();
            QUIET_RUN(CHIP, OUT, n);
        } else {
            int lowest = 0;
            for (int ch = 0; ch < 9 && lagging; ch++)
                if (lagging >> ch & 1) lowest = ch;
            if (lagging && VIB_POS(lag_from[lowest]) != VIB_POS(CHIP->SAMPLES)) CATCH_UP();
            const int melodic = CHIP->RHYTHM ? 6 : 9;
            for (int ch = 0; ch < melodic; ch++) {
                if ((lagging >> ch & 1) || !DECAYED(CHIP->OPS[ch * 2]) ||
                    !DECAYED(CHIP->OPS[ch * 2 + 1]))
                    continue;
                lagging |= 1u << ch;
                lag_from[ch] = CHIP->SAMPLES;
            }
            RUN(CHIP, OUT, n, lagging);
        }
        OUT += n;
        COUNT -= n;
    }
    CATCH_UP();
}

void OPL2_GENERATE_PLAIN(OPL2* CHIP, int16_t* OUT, int32_t COUNT) {
    for (int32_t i = 0; i < COUNT; i++) OUT[i] = SAMPLE(CHIP);
}

} // namespace platform
