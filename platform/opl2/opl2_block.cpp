// The OPL2 in runs of up to 512 samples, an operator at a time: the envelopes over a run,
// the operators' loops (the feedback chains are opl2_chain.cpp's; here the silent
// modulators' signs), the run's stages, the quiet runs and channels, OPL2_GENERATE.
#include <cstddef>
#include <cstring>

#include "platform/opl2/opl2.h"
#include "platform/opl2/private/opl2_internal.h"

namespace platform {
namespace opl2_internal {
namespace {

// A run starts where the last ended (a call's start is one), and ends before the vibrato's
// next step (at every 1024th sample less one) when an operator it makes takes the vibrato, so
// that within a run only the envelopes and the tremolo move. The tremolo steps every 64
// samples (from the 63rd).
constexpr int TREMOLO_STEP = 64;
constexpr uint32_t VIB_STEP = 1024; // samples from one vibrato position to the next
// The longest a channel lags: its catch-up counts in an int.
constexpr uint32_t LAG_MAX = 1u << 30;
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

// Such a modulator whose phase cannot move (increment 0, as at F-number 0): off a multiple
// of 512 its sign is the phase's alone; on one, each output depends only on the two before
// it. Over the four pairs those can be, the outputs run into a cycle within four samples,
// of at most four: STILL_SIGNS makes the first eight into SEQ and gives the cycle's length,
// and STILL_AT reads sample J's output off them.
struct STILL {
    int16_t SEQ[8];
    int PERIOD;
};

STILL STILL_SIGNS(const OP& o) {
    STILL s{};
    const uint32_t acc = o.PHASE; // the accumulator at every sample
    const bool lands = (acc & ((1u << 18) - 1)) < 512;
    int o1 = o.OUT[0], o2 = o.OUT[1];
    for (int j = 0; j < 8; j++) {
        int v = lands ? LANDED_SIGN(acc, o1, o2) : -static_cast<int>((acc >> 18) & 1);
        o2 = o1;
        o1 = v;
        s.SEQ[j] = static_cast<int16_t>(v);
    }
    // The pair after sample 3 is on the cycle: its length is the first P it comes back after.
    s.PERIOD = 4;
    for (int p = 3; p >= 1; p--)
        if (s.SEQ[3 + p] == s.SEQ[3] && s.SEQ[2 + p] == s.SEQ[2]) s.PERIOD = p;
    return s;
}

inline int16_t STILL_AT(const STILL& s, int j) {
    return j < 8 ? s.SEQ[j] : s.SEQ[4 + (j - 4) % s.PERIOD];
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
    if (inc == 0) {
        const STILL still = STILL_SIGNS(o);
        for (int j = want_all || n < 2 ? 0 : n - 2; j < n; j++) out[j] = STILL_AT(still, j);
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

// Whether nothing can be heard this run: every operator fully decayed and no drums.
bool ALL_DECAYED(const OPL2* c) {
    if (c->RHYTHM) return false;
    bool decayed = true;
    for (uint32_t a = ACTIVE(c->LAGGING); a; a &= a - 1) {
        const int ch = __builtin_ctz(a);
        decayed = decayed && DECAYED(c->OPS[ch * 2]) && DECAYED(c->OPS[ch * 2 + 1]);
    }
    return decayed;
}

// The samples after the last of the delayed carriers' share are 0 when nothing is heard.
void SILENT_OUT(OPL2* c, int16_t* out, int n) {
    out[0] = DAC_WORD_FAST(c->HIGH_LATE);
    std::memset(out + 1, 0, sizeof(int16_t) * static_cast<size_t>(n - 1));
    c->HIGH_LATE = 0;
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
        } else if (c->CHS[ch].FB && inc == 0) {
            // A phase that cannot move: its signs run into a cycle at once.
            const STILL still = STILL_SIGNS(m);
            m.OUT[1] = n >= 2 ? STILL_AT(still, n - 2) : m.OUT[0];
            m.OUT[0] = STILL_AT(still, n - 1);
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

// Channel CH, both its operators fully decayed, lags from now on.
void LAG(OPL2* c, int ch) {
    if (!c->LAGGING) c->LAG_OLDEST = c->SAMPLES;
    c->LAGGING = static_cast<uint16_t>(c->LAGGING | 1u << ch);
    c->LAG_FROM[ch] = c->SAMPLES;
}

// A run in which every operator has fully decayed (ALL_DECAYED), of any length: nothing is
// heard, and the only state that moves besides the clocks is each phase and each modulator's
// last two outputs (its sign), which a feedback chain and the next note take up. Every
// channel lags (LAG_CATCH_UP brings it up to date when something looks).
[[gnu::noinline]] void QUIET_RUN(OPL2* c, int16_t* out, int n) {
    const uint32_t clk0 = c->SAMPLES;
    for (int ch = 0; ch < 9; ch++)
        if (!(c->LAGGING >> ch & 1)) LAG(c, ch);
    SILENT_OUT(c, out, n);
    RUN_CLOCKS(c, clk0, n, false);
}

// Channel CH, lagging since LAG_FROM, brought up to date: in one go when its increments
// cannot change (neither operator takes the vibrato), else a vibrato step at a time.
void LAG_CATCH_UP(OPL2* c, int ch) {
    uint32_t from = c->LAG_FROM[ch];
    const uint32_t to = c->SAMPLES;
    const bool vib = c->OPS[ch * 2].VIB_PG || c->OPS[ch * 2 + 1].VIB_PG;
    while (from != to) {
        uint32_t n = to - from;
        const uint32_t step_left = VIB_STEP - ((from + 1) & (VIB_STEP - 1));
        if (vib && n > step_left) n = step_left;
        QUIET_CHANNEL(c, ch, VIB_POS(from), static_cast<int>(n));
        from += n;
    }
}

// An attenuation held this long (in samples) earns a carrier its output table: making one
// costs about what a thousand samples of one load fewer save.
constexpr uint32_t DIRECT_AFTER = 1024;

// Operator OP's output table for this run, when its attenuation ATT8 (-1: not one all run)
// and waveform WS are what the table holds; else null, but that a carrier's is made once
// they have held long enough. (Only a lone feedback chain takes a modulator's, and makes it
// itself where it pays: FEEDBACK_LONE.)
const int16_t* HELD_DIRECT(OPL2* c, int op, int ws, int att8, uint32_t clk0) {
    OP& o = c->OPS[op];
    if (att8 >= 0 && o.TABLE_KEY == TABLE_KEY_OF(att8, ws) &&
        o.TABLE_REACH >= TABLE_REACH_OF(c, op))
        return TABLE_OF(c, op);
    if (!(op & 1)) return nullptr;
    if (att8 < 0 || att8 != o.HELD_ATT8 || ws != o.HELD_WS) {
        o.HELD_ATT8 = static_cast<int16_t>(att8);
        o.HELD_WS = static_cast<uint8_t>(ws);
        o.HELD_SINCE = clk0;
        return nullptr;
    }
    if (clk0 - o.HELD_SINCE < DIRECT_AFTER) return nullptr;
    return OUTPUT_TABLE(c, op, ws, att8);
}

// One run's working state, from the envelopes' stage to the words': what each stage leaves
// for the next. Per operator (18), its attenuations and mix mask by sample, what its
// envelope did, its increment, waveform and output table; per channel (9) its modulator's
// outputs; the feedback chains still to run; the two mixes.
struct RUN_RECORD {
    // A row a cache line longer than a run, so that a busy run's first halves of the rows
    // spread over all of the first-level cache's sets.
    static constexpr int ROW = RUN_MAX + 32;
    OPL2* C;
    const TABLES* T;
    uint32_t CLK0, VPOS;
    uint32_t LAGGING; // channels left to QUIET_CHANNEL (a bit each)
    uint32_t ACTIVE;  // the others, the only ones the stages look at
    int N, RHYTHM, MELODIC;
    TREM_RUN TREM; // the tremolo at each of the run's steps
    bool TREM_MOVES;
    int16_t ATT8[18][ROW];
    int16_t MASK[18][ROW];
    EG_RUN_RESULT EG[18];
    uint32_t INC[18];
    const uint16_t* WAVE[18];
    const int16_t* DIRECT[18];
    int16_t MODS[9][ROW];
    FEEDBACK FB[9];
    int FBS;
    int FUSED;       // the channel whose carrier runs along with its lone chain, or -1
    bool FUSED_ONLY; // and its carrier is all that mix takes this run
    bool MIXED;      // whether anything reaches LOW or HIGH this run
    bool LATE_USED;  // whether anything can reach HIGH (rhythm mode, channels 6-8)
    // LOW is heard now; HIGH (LATE + 1, the carriers of channels 6-8) a sample later, the
    // share still due from the last run at LATE's head.
    int32_t LOW[RUN_MAX], LATE[RUN_MAX + 1];
    uint8_t NOISE_BITS[RUN_MAX];

    int32_t* HIGH() { return LATE + 1; }
    // The mask an operator's share of the mix goes through: null when heard throughout.
    const int16_t* MASK_OF(int i) const { return EG[i].QUIET_SOME ? MASK[i] : nullptr; }
};

// The envelopes over the run, each operator's attenuations and mask, with the tremolo's
// steps; the increments, waveforms and held output tables.
void RUN_ENVELOPES(RUN_RECORD& r) {
    OPL2* c = r.C;
    const TABLES& t = *r.T;
    // The tremolo at each of the run's steps; an operator takes it in its base when it holds.
    r.TREM.FIRST = static_cast<int>((r.CLK0 + 1) & (TREMOLO_STEP - 1));
    r.TREM_MOVES = false;
    for (int step = 0; step <= (r.N - 1 + r.TREM.FIRST) / TREMOLO_STEP; step++) {
        r.TREM.AT[step] = TREMOLO_AT(c, (c->AM_POS + step) % 210);
        r.TREM_MOVES = r.TREM_MOVES || r.TREM.AT[step] != r.TREM.AT[0];
    }
    for (uint32_t a = r.ACTIVE; a; a &= a - 1)
        for (int i = __builtin_ctz(a) * 2, e = i + 2; i < e; i++) {
            OP& o = c->OPS[i];
            const bool trem_in_base = o.AM && !r.TREM_MOVES;
            int base = (o.TL << 2) + o.KSL_ATT + (trem_in_base ? r.TREM.AT[0] : 0);
            r.EG[i] = EG_RUN(o, r.CLK0, r.N, base, o.AM && r.TREM_MOVES ? &r.TREM : nullptr,
                             r.ATT8[i], r.MASK[i]);
            r.INC[i] = PHASE_INC(c, o, r.VPOS);
            const int ws = c->WSE ? o.WS : 0;
            r.WAVE[i] = t.WAVE[ws];
            const bool held = !r.EG[i].SILENT_ALL && !r.EG[i].AT;
            r.DIRECT[i] = HELD_DIRECT(c, i, ws, held ? r.ATT8[i][0] : -1, r.CLK0);
        }
}

// The modulators without feedback, and the silent ones with it (their signs); the others
// become the run's feedback chains (FB), run side by side in RUN_CHAINS.
void RUN_MODULATORS(RUN_RECORD& r) {
    OPL2* c = r.C;
    const TABLES& t = *r.T;
    const int n = r.N;
    r.FBS = 0;
    const uint32_t with_mod = r.RHYTHM ? 0x7F : 0x1FF;
    for (uint32_t a = r.ACTIVE & with_mod; a; a &= a - 1) {
        const int ch = __builtin_ctz(a);
        const int mi = ch * 2;
        OP& m = c->OPS[mi];
        const CH& h = c->CHS[ch];
        const EG_RUN_RESULT& eg = r.EG[mi];
        int16_t* mo = r.MODS[ch];
        bool car_heard = !r.EG[mi + 1].QUIET_ALL;
        bool needed = (r.RHYTHM && ch == 6) ? car_heard && !h.CNT
                      : h.CNT               ? !eg.QUIET_ALL
                                            : car_heard;
        if (h.FB && eg.SILENT_ALL) {
            FEEDBACK_SIGN(r.WAVE[mi] == t.WAVE[0], needed, m, r.INC[mi], mo, n);
        } else if (h.FB) {
            const int ws = c->WSE ? m.WS : 0;
            r.FB[r.FBS++] = {r.DIRECT[mi],
                             r.WAVE[mi],
                             t.WIDE[ws] + FB_REACH,
                             r.ATT8[mi],
                             eg.AT,
                             mo,
                             &m,
                             r.INC[mi],
                             9 - h.FB,
                             ws};
            continue; // history kept after the run
        } else if (needed) {
            OP_RUN(t, r.WAVE[mi], m.PHASE, r.INC[mi], r.ATT8[mi], eg.AT, eg.SILENT_ALL, nullptr, mo,
                   n);
        } else {
            // Unheard and without feedback: only the last two outputs are ever looked at.
            for (int j = n >= 2 ? n - 2 : 0; j < n; j++) {
                int ph = int((m.PHASE + r.INC[mi] * static_cast<uint32_t>(j + 1)) >> 9);
                mo[j] = static_cast<int16_t>(
                    eg.SILENT_ALL ? SIGN(r.WAVE[mi], ph)
                                  : LOOKUP(t, r.WAVE[mi], ph, r.ATT8[mi][j & eg.AT]));
            }
        }
        KEEP_HISTORY(m, mo, n);
    }
}

// Whether anything reaches the mixes this run, and which channel's carrier runs along with
// its lone chain (FUSED); the mixes then start at 0, in whole chunks of the words' loop (the
// compiler's cheapest vectorizing takes only loops of a known count), but for one that the
// fused carrier alone fills.
void RUN_MIX_START(RUN_RECORD& r) {
    const OPL2* c = r.C;
    r.MIXED = r.RHYTHM;
    for (uint32_t a = r.ACTIVE & ((1u << r.MELODIC) - 1); a; a &= a - 1) {
        const int ch = __builtin_ctz(a);
        r.MIXED =
            r.MIXED || !r.EG[ch * 2 + 1].QUIET_ALL || (c->CHS[ch].CNT && !r.EG[ch * 2].QUIET_ALL);
    }
    r.LATE_USED = r.RHYTHM || (r.ACTIVE & 0x1C0);
    r.FUSED = -1;
    if (r.FBS == 1) {
        // Whether its attenuations hold or move (a release, the tremolo), the carrier's work
        // fills the chain's waits.
        const int ch = static_cast<int>(r.FB[0].O - c->OPS) / 2, car = ch * 2 + 1;
        if (ch < r.MELODIC && !c->CHS[ch].CNT && !r.EG[car].QUIET_ALL && !r.EG[car].QUIET_SOME)
            r.FUSED = ch;
    }
    r.FUSED_ONLY = r.FUSED >= 0 && !r.RHYTHM && r.ACTIVE == 1u << r.FUSED;
    if (r.MIXED) {
        const size_t span = static_cast<size_t>((r.N + TREMOLO_STEP - 1) & -TREMOLO_STEP);
        if (!(r.FUSED_ONLY && r.FUSED < 6)) std::memset(r.LOW, 0, sizeof(int32_t) * span);
        if (r.LATE_USED && !r.FUSED_ONLY) std::memset(r.HIGH(), 0, sizeof(int32_t) * span);
    }
}

// The feedback chains, side by side; a lone chain takes its channel's carrier along when
// that one is heard throughout (the carrier's work fills the chain's waits). Each chain's
// history is kept.
void RUN_CHAINS(RUN_RECORD& r) {
    OPL2* c = r.C;
    const TABLES& t = *r.T;
    if (r.FUSED >= 0) {
        const int car = r.FUSED * 2 + 1;
        const CARRIER along{r.DIRECT[car], r.WAVE[car],
                            r.ATT8[car],   r.EG[car].AT != 0,
                            r.FUSED_ONLY,  c->OPS[car].PHASE + r.INC[car],
                            r.INC[car],    r.FUSED < 6 ? r.LOW : r.HIGH()};
        FEEDBACK_LONE(c, t, r.FB[0], &along, r.N);
    } else {
        FEEDBACK_ALL(c, t, r.FB, r.FBS, r.N);
    }
    for (int k = 0; k < r.FBS; k++) KEEP_HISTORY(*r.FB[k].O, r.FB[k].OUT, r.N);
}

// The melodic channels' carriers (and additive modulators) into the mixes.
void RUN_CARRIERS(RUN_RECORD& r) {
    const OPL2* c = r.C;
    const TABLES& t = *r.T;
    const int n = r.N;
    if (!r.MIXED) return;
    for (uint32_t a = r.ACTIVE & ((1u << r.MELODIC) - 1); a; a &= a - 1) {
        const int ch = __builtin_ctz(a);
        if (ch == r.FUSED) continue;
        const int16_t* mo = r.MODS[ch];
        int32_t* mix = ch < 6 ? r.LOW : r.HIGH();
        const int mi = ch * 2, car = mi + 1;
        const int16_t* mod = mo;
        if (c->CHS[ch].CNT) {
            mod = nullptr;
            if (!r.EG[mi].QUIET_ALL) {
                const int16_t* mk = r.MASK_OF(mi);
                if (mk)
                    for (int j = 0; j < n; j++) r.LOW[j] += mo[j] & mk[j];
                else
                    for (int j = 0; j < n; j++) r.LOW[j] += mo[j];
            }
        }
        if (!r.EG[car].QUIET_ALL)
            OP_MIX(t, r.DIRECT[car], r.WAVE[car], c->OPS[car].PHASE, r.INC[car], r.ATT8[car],
                   r.EG[car].AT, mod, r.MASK_OF(car), mix, 1, n);
    }
}

// The noise register's low bit at each sample of the run (rhythm mode reads it).
void RUN_NOISE(RUN_RECORD& r) {
    OPL2* c = r.C;
    if (c->NOISE_BEHIND) NOISE_CATCH_UP(c);
    uint32_t noise = c->NOISE;
    for (int j = 0; j < r.N; j++) {
        r.NOISE_BITS[j] = noise & 1;
        noise = NOISE_STEP(noise);
    }
    c->NOISE = noise;
}

// Rhythm mode's drums: the bass drum (channel 6, twice in the mix), and the hi-hat, snare,
// tom-tom and cymbal from channels 7 and 8's phases and the noise.
void RUN_DRUMS(RUN_RECORD& r) {
    OPL2* c = r.C;
    const TABLES& t = *r.T;
    const int n = r.N;
    int32_t* const high = r.HIGH();
    const EG_RUN_RESULT* eg = r.EG;
    if (!eg[OP_BD_CAR].QUIET_ALL)
        OP_MIX(t, r.DIRECT[OP_BD_CAR], r.WAVE[OP_BD_CAR], c->OPS[OP_BD_CAR].PHASE, r.INC[OP_BD_CAR],
               r.ATT8[OP_BD_CAR], eg[OP_BD_CAR].AT, c->CHS[6].CNT ? nullptr : r.MODS[6],
               r.MASK_OF(OP_BD_CAR), high, 2, n);
    // The drums' ops each give their raw word; the mask takes a quiet one out of the mix.
    int16_t hh[RUN_MAX], tt[RUN_MAX];
    auto MK = [&](int i, int j) -> int {
        return eg[i].QUIET_ALL ? 0 : eg[i].QUIET_SOME ? r.MASK[i][j] : -1;
    };
    auto RAW = [&](int i, int phase, int j) -> int {
        return eg[i].SILENT_ALL ? SIGN(r.WAVE[i], phase)
                                : LOOKUP(t, r.WAVE[i], phase, r.ATT8[i][j & eg[i].AT]);
    };
    uint32_t ph7 = c->OPS[OP_HH].PHASE, ph8 = c->OPS[OP_TC].PHASE, ptt = c->OPS[OP_TT].PHASE;
    for (int j = 0; j < n; j++) {
        ph7 += r.INC[OP_HH];
        ph8 += r.INC[OP_TC];
        ptt += r.INC[OP_TT];
        uint32_t p7 = (ph7 >> 9) & 1023, p8 = (ph8 >> 9) & 1023;
        uint32_t nz = r.NOISE_BITS[j];
        uint32_t ring =
            (((p7 >> 2) ^ (p7 >> 7)) | ((p7 >> 3) ^ (p8 >> 5)) | ((p8 >> 3) ^ (p8 >> 5))) & 1;
        uint32_t b8 = (p7 >> 8) & 1;
        hh[j] = static_cast<int16_t>(RAW(OP_HH, int((ring << 9) | ((ring ^ nz) ? 0xD0 : 0x34)), j));
        tt[j] = static_cast<int16_t>(RAW(OP_TT, int(ptt >> 9), j));
        int now = (hh[j] & MK(OP_HH, j)) + (tt[j] & MK(OP_TT, j));
        if (!eg[OP_TC].QUIET_ALL) now += RAW(OP_TC, int((ring << 9) | 0x100), j) & MK(OP_TC, j);
        r.LOW[j] += 2 * now;
        if (!eg[OP_SD].QUIET_ALL)
            high[j] += 2 * (RAW(OP_SD, int((b8 << 9) | ((b8 ^ nz) << 8)), j) & MK(OP_SD, j));
    }
    KEEP_HISTORY(c->OPS[OP_HH], hh, n);
    KEEP_HISTORY(c->OPS[OP_TT], tt, n);
}

// The phases moved on by the run; the output words from LOW and LATE side by side, over the
// whole buffer, and the delayed carriers' last share kept for the next.
void RUN_WORDS(RUN_RECORD& r, int16_t* out) {
    OPL2* c = r.C;
    const int n = r.N;
    for (uint32_t a = r.ACTIVE; a; a &= a - 1)
        for (int i = __builtin_ctz(a) * 2, e = i + 2; i < e; i++) {
            OP& o = c->OPS[i];
            o.PHASE = (o.PHASE + r.INC[i] * static_cast<uint32_t>(n)) & 0x7FFFF;
        }
    if (!r.MIXED) {
        SILENT_OUT(c, out, n);
        return;
    }
    // Straight into OUT when the words' loop fills no more than it.
    int16_t words[RUN_MAX];
    const int span = (n + TREMOLO_STEP - 1) & -TREMOLO_STEP;
    int16_t* to = span == n ? out : words;
    if (r.LATE_USED) {
        r.LATE[0] = c->HIGH_LATE;
        DAC_WORDS(r.LOW, r.LATE, to, span);
        c->HIGH_LATE = r.HIGH()[n - 1];
    } else {
        r.LOW[0] += c->HIGH_LATE; // the last run's delayed share alone
        DAC_WORDS(r.LOW, nullptr, to, span);
        c->HIGH_LATE = 0;
    }
    if (to != out) std::memcpy(out, words, sizeof(int16_t) * static_cast<size_t>(n));
}

// N samples (at most RUN_MAX, within one tremolo step if an operator takes it) into OUT; no
// write waits for the operators' late latches. The channels in LAGGING (bit per channel, both
// operators fully decayed) are left alone: QUIET_CHANNEL brings them up to date later.
void RUN(OPL2* c, int16_t* out, int n, uint32_t lagging) {
    RUN_RECORD r;
    r.C = c;
    r.T = &TAB();
    r.CLK0 = c->SAMPLES;
    r.VPOS = VIB_POS(r.CLK0);
    r.LAGGING = lagging;
    r.ACTIVE = ACTIVE(lagging);
    r.N = n;
    r.RHYTHM = c->RHYTHM;
    r.MELODIC = r.RHYTHM ? 6 : 9;
    RUN_ENVELOPES(r);
    RUN_MODULATORS(r);
    RUN_MIX_START(r);
    RUN_CHAINS(r);
    RUN_CARRIERS(r);
    if (r.RHYTHM) {
        RUN_NOISE(r);
        RUN_DRUMS(r);
    }
    RUN_WORDS(r, out);
    RUN_CLOCKS(c, r.CLK0, n, r.RHYTHM);
}

// The length of the next run, at most COUNT: RUN_MAX for a channel alone, RUN_BUSY_MAX for
// more (their rows of the run's record then stay in the first-level cache), cut before the
// vibrato's next step when an operator not lagging takes it (its increment would change).
int RUN_LENGTH(const OPL2* c, int count) {
    const int most = __builtin_popcount(ACTIVE(c->LAGGING)) > 1 ? RUN_BUSY_MAX : RUN_MAX;
    int n = count < most ? count : most;
    bool vib = false;
    for (uint32_t a = ACTIVE(c->LAGGING); a; a &= a - 1) {
        const int ch = __builtin_ctz(a);
        vib = vib || c->OPS[ch * 2].VIB_PG || c->OPS[ch * 2 + 1].VIB_PG;
    }
    if (vib) {
        const int left = static_cast<int>(VIB_STEP - ((c->SAMPLES + 1) & (VIB_STEP - 1)));
        if (n > left) n = left;
    }
    return n;
}

} // namespace

void CATCH_UP(OPL2* c) {
    for (uint32_t lag = c->LAGGING; lag; lag &= lag - 1) LAG_CATCH_UP(c, __builtin_ctz(lag));
    c->LAGGING = 0;
}

} // namespace opl2_internal

using namespace opl2_internal;

void OPL2_GENERATE(OPL2* CHIP, int16_t* OUT, int32_t COUNT) {
    // Channels whose operators have both fully decayed lag behind (LAGGING, a bit per
    // channel, from the sample in LAG_FROM), across calls, and are brought up to date in one
    // go before anything can look at them: a plain sample (it takes writes), a write.
    while (COUNT > 0) {
        if (CHIP->LATCH_DIRTY || CHIP->AHEAD_COUNT) {
            // A write the operators take at the end of a sample: that one made plainly.
            *OUT++ = SAMPLE(CHIP);
            COUNT--;
            continue;
        }
        if (CHIP->LAGGING && CHIP->SAMPLES - CHIP->LAG_OLDEST >= LAG_MAX) CATCH_UP(CHIP);
        int n = COUNT;
        if (ALL_DECAYED(CHIP)) {
            QUIET_RUN(CHIP, OUT, n);
        } else {
            const uint32_t melodic = CHIP->RHYTHM ? 0x3F : 0x1FF;
            for (uint32_t a = ACTIVE(CHIP->LAGGING) & melodic; a; a &= a - 1) {
                const int ch = __builtin_ctz(a);
                if (DECAYED(CHIP->OPS[ch * 2]) && DECAYED(CHIP->OPS[ch * 2 + 1])) LAG(CHIP, ch);
            }
            n = RUN_LENGTH(CHIP, COUNT);
            RUN(CHIP, OUT, n, CHIP->LAGGING);
        }
        OUT += n;
        COUNT -= n;
    }
}

} // namespace platform
