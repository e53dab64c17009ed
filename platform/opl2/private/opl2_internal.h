// The chip's record and what its three files share (platform/opl2/ only; the public surface
// is opl2.h): the ROM tables unfolded, the operator and channel records, and the envelope,
// phase and tremolo arithmetic both generators step with.
#pragma once
#include <cstdint>

#include "platform/opl2/opl2.h"

namespace platform::opl2_internal {

// Frequency multiplier in halves: 1/2, 1, 2, ... 10, 10, 12, 12, 15, 15.
inline constexpr uint8_t MULT_X2[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Key-scale attenuation at block 7 for the F-number's top four bits, in 0.375 dB steps
// (0, 9, 12, 13.875, ... 21 dB); each lower block takes 6 dB (16 steps) off, down to 0.
inline constexpr uint8_t KSL_BLOCK7[16] = {0,  24, 32, 37, 40, 43, 45, 47,
                                           48, 50, 51, 52, 53, 54, 55, 56};

// Which of eight successive envelope ticks add a step, for the rate's low two bits: 4, 5, 6 or
// 7 of 8, so the four rates of one octave run at 1, 1.25, 1.5 and 1.75 times its speed.
inline constexpr uint8_t EG_TICKS_SLOW[4] = {0xAA, 0xBA, 0xEE, 0xFE};
// From rate 52 up the envelope moves every sample; these ticks add a second step.
inline constexpr uint8_t EG_TICKS_FAST[4] = {0x00, 0x88, 0xAA, 0xEE};

// The envelope clock runs this many samples behind the sample count.
inline constexpr uint32_t EG_CLOCK_LAG = 2;

enum : uint8_t { EG_ATTACK, EG_DECAY, EG_SUSTAIN, EG_RELEASE };

inline constexpr int ENV_MAX = 511; // the attenuation counter: 9 bits of 0.1875 dB
// Operator numbers of the rhythm drums (channel c has modulator 2c and carrier 2c+1).
inline constexpr int OP_BD_MOD = 12, OP_BD_CAR = 13, OP_HH = 14, OP_SD = 15, OP_TT = 16, OP_TC = 17;

// The chip's two ROMs unfolded for the sample path, built once from them: per waveform and
// 10-bit phase the log-sine attenuation, NEGATIVE added on the negative half-wave; and the
// exponent stage over every sum of that and an attenuation, ((2^frac | 1024) << 1) >> whole,
// with its ones' complement (-x-1, as the chip's sign works) from NEGATIVE on. So that an
// operator's output is one load from each, the sign folded into the second index.
inline constexpr uint16_t SILENT = 12 << 8; // the exponent stage gives 0 from here on
inline constexpr uint16_t NEGATIVE = 7168;  // above every log-sine value plus attenuation
inline constexpr int NOISE_JUMPS = 32;      // any count of steps a uint32_t holds
// How far a feedback chain's index reaches past the phase's 1,024 either way: the last two
// outputs' sum (within +-8,190) over the smallest feedback shift (2).
inline constexpr int FB_REACH = 2048;
inline constexpr int WIDE_SPAN = FB_REACH + 1024 + FB_REACH;
struct TABLES {
    uint16_t WAVE[4][1024];
    // Each waveform repeated either side by FB_REACH, so that a chain's index needs no mask:
    // WIDE[ws] + FB_REACH is WAVE[ws], and entry i there is the one at i mod 1,024.
    uint16_t WIDE[4][WIDE_SPAN];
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

TABLES MAKE_TABLES();

inline const TABLES& TAB() {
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
    // A carrier's attenuation (in log-sine units) and waveform the last run held throughout,
    // from sample HELD_SINCE; once held a while, its output at them by phase is made in its
    // DIRECT table (in OPL2), so that a sample takes one load instead of two. (A lone feedback
    // chain makes its modulator's as it goes.)
    int16_t HELD_ATT8;
    uint8_t HELD_WS;
    uint32_t HELD_SINCE;
    // What that table holds now (TABLE_KEY_OF its attenuation and waveform), 0 for nothing,
    // and how many blocks of 1,024 a modulator's is repeated either side.
    uint16_t TABLE_KEY;
    uint8_t TABLE_REACH;
};

inline uint16_t TABLE_KEY_OF(int att8, int ws) {
    return static_cast<uint16_t>((att8 << 2 | ws) + 1);
}

struct CH {
    uint16_t FNUM; // 10 bits
    uint8_t BLOCK, KON, FB, CNT;
};

enum : uint8_t { TIMER_1 = 1, TIMER_2 = 2 };

inline constexpr int AHEAD_MAX = 64;

} // namespace platform::opl2_internal

namespace platform {

struct OPL2 {
    opl2_internal::OP OPS[18]; // channel c: OPS[2c] modulator, OPS[2c+1] carrier
    opl2_internal::CH CHS[9];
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
    } AHEAD[opl2_internal::AHEAD_MAX];
    uint8_t AHEAD_COUNT;
    // Channels whose operators have both fully decayed may lag behind the sample count (a
    // bit each, from the sample in LAG_FROM): their phases and their modulators' last two
    // outputs are brought up to date (CATCH_UP) before anything looks at them.
    uint16_t LAGGING;
    uint32_t LAG_FROM[9];
    uint32_t LAG_OLDEST; // the first of them to lag since the last catch-up
    // Per operator, its output by phase at its held attenuation; a modulator's (which may be
    // a feedback chain) repeated either side by FB_REACH as the waveforms in TABLES::WIDE.
    int16_t DIRECT_CAR[9][1024];
    int16_t DIRECT_MOD[9][opl2_internal::WIDE_SPAN];
};

} // namespace platform

namespace platform::opl2_internal {

// ---- The registers' side (opl2.cpp) ----
// Key-scale attenuation in 0.1875 dB steps for KSL setting KSL at F-number FNUM, block
// BLOCK: the block-7 table less 3 dB a block, as the 3 dB/octave setting; 1.5 dB/octave
// halves it, 6 dB/octave doubles it.
uint16_t KSL_ATTENUATION(int ksl, int fnum, int block);
void UPDATE_KEYSCALE(OPL2* c, int op);
// The operator's key bit BIT (1 the channel's, 2 the rhythm's) set or cleared: a key-on
// starts the attack and resets the phase, the last key off starts the release.
void SET_KEY(OPL2* c, int op, uint8_t bit, bool on);
// The writes made a sample ahead, applied at the end of the sample before theirs.
void APPLY_AHEAD(OPL2* c);

// ---- The sample-at-a-time generator (opl2_sample.cpp) ----
// The timers' counters after the sample count has moved on to c->SAMPLES.
void TIMERS_CLOCK(OPL2* c);
// The noise register brought up to date, before anything reads it.
void NOISE_CATCH_UP(OPL2* c);
// The clocks a run of N samples from sample CLK0 moves on: the noise register (unless
// NOISE_DONE), the timers, the sample count, the tremolo.
void RUN_CLOCKS(OPL2* c, uint32_t clk0, int n, bool noise_done);
// One sample, operator by operator, as the chip makes it.
int16_t SAMPLE(OPL2* c);

// The words of N samples (a whole number of eights) from the mixes NOW and LATE (null: none)
// added, side by side (the block generator's).
void DAC_WORDS(const int32_t* now, const int32_t* late, int16_t* out, int n);

// ---- The block generator (opl2_block.cpp) ----
// The lagging channels brought up to date: before a write, a plain sample.
void CATCH_UP(OPL2* c);

// ---- The feedback chains over a run, and the operators' output tables (opl2_chain.cpp) ----
inline constexpr int RUN_MAX = 512;      // the longest run the block generator makes
inline constexpr int RUN_BUSY_MAX = 256; // and with more than one channel sounding

// A modulator with feedback over a run: its sample-to-sample chain.
struct FEEDBACK {
    const int16_t* DIRECT; // its output by phase (reaching FB_REACH either side), or null
    const uint16_t* WAVE;
    const uint16_t* WIDE; // WAVE, reaching FB_REACH either side
    const int16_t* ATT8;  // its attenuation by sample where it moves (AT), else ATT8[0]
    int AT;               // ~0 where it moves, else 0
    int16_t* OUT;         // its outputs over the run
    OP* O;
    uint32_t INC;
    int SHIFT;
    int WS;
};

// What a lone chain's carrier needs when it comes along (FEEDBACK_LONE): its output table
// (DIRECT), else its waveform and attenuation; its accumulator at the first sample, its
// increment, and the mix it is added into.
struct CARRIER {
    const int16_t* DIRECT;
    const uint16_t* WAVE;
    const int16_t* ATT8; // by sample where it moves (MOVES), else its first alone counts
    bool MOVES;
    bool ONLY; // nothing else reaches MIX this run: stored, not added (MIX need not be 0)
    uint32_t PH, INC;
    int32_t* MIX;
};

// COUNT chains over N samples, side by side.
void FEEDBACK_ALL(OPL2* c, const TABLES& t, const FEEDBACK* f, int count, int n);
// One chain alone over N samples, with its channel's carrier along (null: none).
void FEEDBACK_LONE(OPL2* c, const TABLES& t, const FEEDBACK& f, const CARRIER* car, int n);
// Operator OP's output by phase at attenuation ATT8 on waveform WS, made if its table holds
// something else or reaches less far than TABLE_REACH_OF.
const int16_t* OUTPUT_TABLE(OPL2* c, int op, int ws, int att8);

inline int16_t* TABLE_OF(OPL2* c, int op) {
    return op & 1 ? c->DIRECT_CAR[op / 2] : c->DIRECT_MOD[op / 2] + FB_REACH;
}

// How far past either end of a modulator's table its chain reaches, in blocks of 1,024: the
// last two outputs' sum (within +-8,190) over the feedback's shift, two blocks at the
// strongest feedback (a shift of 2), one at any other.
inline int TABLE_REACH_OF(const OPL2* c, int op) {
    return op & 1 ? 0 : c->CHS[op / 2].FB == 7 ? FB_REACH / 1024 : 1;
}

// ---- The arithmetic both generators step with ----

inline int EFFECTIVE_RATE(const OP& o, int rate) {
    if (rate == 0) return 0;
    int r = rate * 4 + o.RKS;
    return r > 63 ? 63 : r;
}

// How far the envelope moves at envelope clock C for effective rate R.
inline int EG_INC(int r, uint32_t clk) {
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

// The channels not in LAGGING (a bit each): a lagging channel's operators have both fully
// decayed and stay so until a write brings it up to date, so the run's loops leave it out.
inline uint32_t ACTIVE(uint32_t lagging) {
    return ~lagging & 0x1FF;
}

inline void EG_STEP(OP& o, uint32_t clk) {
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
inline int TREMOLO_AT(const OPL2* c, int pos) {
    int tri = pos < 105 ? pos : 210 - pos;
    return c->AM_DEEP ? tri >> 2 : tri >> 4; // up to 4.875 dB or 1.125 dB
}

// The phase increment for one sample, at vibrato position POS (0..7).
inline uint32_t PHASE_INC(const OPL2* c, const OP& o, uint32_t pos) {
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

inline int ATTENUATION(const OP& o, int trem) {
    int a = o.ENV + (o.TL << 2) + o.KSL_ATT + (o.AM ? trem : 0);
    return a > ENV_MAX ? ENV_MAX : a;
}

// Out of the attack, an envelope past 94.5 dB takes the operator out of the mix.
inline constexpr int ENV_QUIET = 504;

// The output word (as DAC_WORD in opl2_sample.cpp) without a loop, so that a run's words are
// made side by side: the magnitude's bits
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

// Whether the operator is out of the mix: it still modulates (and feeds back) its -1s.
inline bool QUIET(const OP& o) {
    return o.STATE != EG_ATTACK && o.ENV >= ENV_QUIET && !o.KEY_EARLY;
}

// The vibrato position at sample N: its steps show a sample early (at 1023, 2047, ...).
inline uint32_t VIB_POS(uint32_t n) {
    return ((n + 1) >> 10) & 7;
}

} // namespace platform::opl2_internal
