// The OPL2 a sample at a time, operator by operator, as the chip makes it: the yardstick the
// block generator (opl2_block.cpp) is held to, and what makes the sample after a write the
// operators take late. Also the ROM tables unfolded, the timers, the noise register.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/opl2/opl2.h"
#include "platform/opl2/opl2_rom.h"
#include "platform/opl2/private/opl2_internal.h"

namespace platform {
namespace opl2_internal {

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
    for (int ws = 0; ws < 4; ws++)
        for (int i = 0; i < WIDE_SPAN; i++) t.WIDE[ws][i] = t.WAVE[ws][(i - FB_REACH) & 1023];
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

// The noise register brought up to date, before anything reads it.
void NOISE_CATCH_UP(OPL2* c) {
    const TABLES& t = TAB();
    for (int b = 0; b < NOISE_JUMPS; b++)
        if (c->NOISE_BEHIND >> b & 1) c->NOISE = NOISE_JUMPED(t.NOISE_JUMP[b], c->NOISE);
    c->NOISE_BEHIND = 0;
}

namespace {

int TREMOLO(const OPL2* c) {
    return TREMOLO_AT(c, c->AM_POS);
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

// The end of a sample: the envelopes step for the next one, on an envelope clock that
// runs two samples behind the sample count.
void EG_ALL(OPL2* c, uint32_t n) {
    for (OP& o : c->OPS) EG_STEP(o, n - EG_CLOCK_LAG);
}

// The drums of rhythm mode: the bass drum on channel 6, and the hi-hat, snare, tom-tom and
// cymbal from the phases of channels 7 and 8 and the noise register. Into LOW (heard now)
// and HIGH (a sample later).
void SAMPLE_DRUMS(const TABLES& t, OPL2* c, int trem, int32_t& low, int32_t& high) {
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
    low += 2 * ((QUIET(ohh) ? 0 : hh) + (QUIET(c->OPS[OP_TT]) ? 0 : tt) + (QUIET(otc) ? 0 : tc));
    high += QUIET(osd) ? 0 : 2 * sd;
}

// The end of a sample: the envelopes step, the late latches and the writes made ahead are
// taken, the clocks move on.
void SAMPLE_END(OPL2* c, uint32_t n) {
    EG_ALL(c, n);
    LATCH(c);
    if (c->AHEAD_COUNT) APPLY_AHEAD(c);
    c->NOISE = NOISE_STEP(c->NOISE);
    c->SAMPLES++;
    if ((c->SAMPLES & 63) == 63)
        c->AM_POS = static_cast<uint16_t>(c->AM_POS == 209 ? 0 : c->AM_POS + 1);
    TIMERS_CLOCK(c);
}

} // namespace

// The words of N samples (a whole number of eights, OUT holding as many) from the mixes NOW
// and LATE (null: none) added: as DAC_WORD_FAST, side by side. With SSE2 eight at a time in
// 16 bits, the saturating pack doing the clipping; the magnitude then has at most seven bits
// past the mantissa's nine.
namespace {
template <bool LATE>
void DAC_LOOP(const int32_t* now, const int32_t* late, int16_t* out, int n) {
#if defined(__SSE2__)
    for (int j = 0; j < n; j += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + j));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + j + 4));
        if (LATE) {
            a = _mm_add_epi32(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(late + j)));
            b = _mm_add_epi32(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(late + j + 4)));
        }
        const __m128i x = _mm_packs_epi32(a, b);
        __m128i q = _mm_srli_epi16(_mm_xor_si128(x, _mm_srai_epi16(x, 15)), 9);
        q = _mm_or_si128(q, _mm_srli_epi16(q, 1));
        q = _mm_or_si128(q, _mm_srli_epi16(q, 2));
        q = _mm_or_si128(q, _mm_srli_epi16(q, 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_andnot_si128(q, x));
    }
#else
    for (int j = 0; j < n; j++) out[j] = DAC_WORD_FAST(now[j] + (LATE ? late[j] : 0));
#endif
}
} // namespace

void DAC_WORDS(const int32_t* now, const int32_t* late, int16_t* out, int n) {
    (late ? DAC_LOOP<true> : DAC_LOOP<false>)(now, late, out, n);
}

int16_t SAMPLE(OPL2* c) {
    if (c->LAGGING) CATCH_UP(c);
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
    if (c->RHYTHM) SAMPLE_DRUMS(t, c, trem, low, high);

    int16_t word = DAC_WORD(low + c->HIGH_LATE);
    c->HIGH_LATE = high;
    SAMPLE_END(c, n);
    return word;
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

} // namespace opl2_internal

void OPL2_GENERATE_PLAIN(OPL2* CHIP, int16_t* OUT, int32_t COUNT) {
    for (int32_t i = 0; i < COUNT; i++) OUT[i] = opl2_internal::SAMPLE(CHIP);
}

} // namespace platform
