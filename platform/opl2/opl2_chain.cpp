// The feedback chains over a run: several side by side (FEEDBACK_RUN), a lone one with its
// carrier along, cut where its attenuation moves (FEEDBACK_LONE); and the operators' output
// tables by phase (OUTPUT_TABLE), made from the sine's first quarter.
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/opl2/opl2.h"
#include "platform/opl2/private/opl2_internal.h"

namespace platform::opl2_internal {
namespace {

// With CONST_ATT, every attenuation holds between the CUTS (NCUTS samples, in order, where
// one moves), and goes in the exponent table's base from one cut to the next.
template <size_t N, bool CONST_ATT>
void FEEDBACK_RUN(const TABLES& t, const FEEDBACK* f, int n, const int* cuts, int ncuts) {
    // Everything in locals: the stores to OUT could otherwise be taken to change F. Only the
    // newest output is on each chain, the older one going in with the phase ahead of the
    // shift (exact, as the shift floors), and a constant attenuation in the exponent table's
    // base. The phase's bits above ten fall away in the index's mask: a run's accumulator
    // stays under 2^30 (19 bits and 512 increments under 2^20), so no sum overflows.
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

// A modulator's output table DIRECT (its 1,024 entries) repeated either side, from block
// FROM to block TO of 1,024 (at most FB_REACH).
void WIDEN(int16_t* direct, int from, int to) {
    constexpr size_t WHOLE = sizeof(int16_t) * 1024;
    for (int k = from + 1; k <= to; k++) {
        std::memcpy(direct - 1024 * k, direct, WHOLE);
        std::memcpy(direct + 1024 * k, direct, WHOLE);
    }
}

// The output by phase at ATT8 on waveform WS into D (1,024 entries). Every waveform is made
// of the sine's first half-wave, its quarter rising (A) and falling (B): in the second half
// as the exponent stage's complement (the sine's), as itself (the absolute sine's) or left
// out (0, the exponent stage's at SILENT), so only its first quarter takes the exponent table.
//   sine  A B ~A ~B    half-sine  A B 0 0    absolute sine  A B A B    pulse  A 0 A 0
void MAKE_TABLE(const TABLES& t, int ws, int att8, int16_t* d) {
    const int16_t* e = t.EXP + att8;
    int16_t* rise = d;
    int16_t* fall = d + 256;
    int16_t* rise2 = d + 512;
    for (int k = 0; k < 256; k++) {
        const int16_t v = e[t.WAVE[0][k]];
        rise[k] = v;
        fall[255 - k] = v;
    }
    const int16_t z = e[SILENT];
    switch (ws) {
    case 0:
        for (int k = 0; k < 512; k++) rise2[k] = static_cast<int16_t>(~rise[k]);
        break;
    case 1:
        for (int k = 0; k < 512; k++) rise2[k] = z;
        break;
    case 2:
        std::memcpy(rise2, rise, sizeof(int16_t) * 512);
        break;
    default:
        for (int k = 0; k < 256; k++) fall[k] = z;
        std::memcpy(rise2, rise, sizeof(int16_t) * 512);
        break;
    }
}

// How a lone chain's attenuation goes over a stretch: by sample, held (in the exponent
// table's base), or held with its output table at hand (the chain one load a sample).
enum : int { CHAIN_MOVING, CHAIN_HELD, CHAIN_DIRECT };
// How the carrier comes along, if at all: by waveform at a held or a moving attenuation, or
// by its output table.
enum : int { CAR_NONE, CAR_WAVE, CAR_DIRECT, CAR_MOVING };

// A lone chain's state from one stretch of its run to the next: its accumulator at the next
// sample, its last two outputs, its carrier's accumulator.
struct LONE_STATE {
    uint32_t PH;
    ptrdiff_t O1, O2;
    uint32_t CAR_PH;
};

// A chain alone leaves the processor waiting on it: only the newest output is on the chain
// here, the phase going in with the older one ahead of the shift (exact, as the shift
// floors), and a held attenuation in the exponent table's base; with its output table
// (CHAIN_DIRECT, in BASE) the chain is one load. Its channel's carrier can come along in the
// same loop, its work filling the chain's waits. Samples FROM to TO of the run.
template <int CHAIN, int CAR, bool ONLY = false>
void LONE_CHAIN(const TABLES& t, const FEEDBACK& f, const int16_t* base, const CARRIER& car,
                LONE_STATE& s, int from, int to) {
    const uint32_t inc = f.INC;
    uint32_t ph = s.PH;
    // The chain in the index's own width: no widening between its shift and its load.
    ptrdiff_t o1 = s.O1, o2 = s.O2;
    const int sh = f.SHIFT;
    const uint16_t* wave = f.WIDE;
    const int16_t* att8 = f.ATT8;
    int16_t* out = f.OUT;
    // The carrier's too: its mix's stores could otherwise be taken to change CAR.
    uint32_t car_ph = s.CAR_PH;
    const uint32_t car_inc = car.INC;
    const int16_t* car_base = t.EXP + (car.ATT8 ? car.ATT8[0] : 0);
    const int16_t* car_att8 = car.ATT8;
    const int16_t* car_direct = car.DIRECT;
    const uint16_t* car_wave = car.WAVE;
    int32_t* mix = car.MIX;
    for (int j = from; j < to; j++) {
        // The phase's top bits masked off the chain; the tables reach past either end.
        ptrdiff_t older = o2 + (static_cast<ptrdiff_t>((ph >> 9) & 1023) << sh);
        ptrdiff_t i = (o1 + older) >> sh;
        ptrdiff_t v = CHAIN == CHAIN_DIRECT ? base[i]
                      : CHAIN == CHAIN_HELD ? base[wave[i]]
                                            : t.EXP[wave[i] + att8[j]];
        ph += inc;
        o2 = o1;
        o1 = v;
        out[j] = static_cast<int16_t>(v);
        if (CAR != CAR_NONE) {
            ptrdiff_t p = (static_cast<ptrdiff_t>(car_ph >> 9) + v) & 1023;
            const int16_t* car_e = CAR == CAR_MOVING ? t.EXP + car_att8[j] : car_base;
            const int32_t w = CAR == CAR_DIRECT ? car_direct[p] : car_e[car_wave[p]];
            mix[j] = ONLY ? w : mix[j] + w;
            car_ph += car_inc;
        }
    }
    s = {ph, o1, o2, car_ph};
}

// Where attenuations move over a run: MARK_MOVES sets the byte of MOVED (zero to begin with,
// for N rounded up to a whole sixteen) at each sample, from the second on, where A moves;
// MARKED gives the samples marked, in order into AT, and their count (-1 if more than MAX).
// Eight and sixteen at a time with SSE2.
using MOVED = uint8_t[RUN_MAX + 16];

void MARK_MOVES(const int16_t* a, int n, uint8_t* moved) {
    int j = 1;
#if defined(__SSE2__)
    for (; j + 8 <= n; j += 8) {
        const __m128i same =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j - 1)));
        const __m128i held = _mm_packs_epi16(same, same); // a byte a sample, 0xFF where it holds
        __m128i* to = reinterpret_cast<__m128i*>(moved + j);
        _mm_storel_epi64(
            to, _mm_or_si128(_mm_loadl_epi64(to), _mm_andnot_si128(held, _mm_set1_epi8(-1))));
    }
#endif
    for (; j < n; j++) moved[j] = static_cast<uint8_t>(moved[j] | (a[j] != a[j - 1]));
}

int MARKED(const uint8_t* moved, int n, int* at, int max) {
    int count = 0;
    for (int j = 0; j < n; j += 16) {
        uint32_t bits = 0;
#if defined(__SSE2__)
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(moved + j));
        bits = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_setzero_si128()))) &
               0xFFFF;
#else
        for (int k = 0; k < 16; k++) bits |= static_cast<uint32_t>(moved[j + k] != 0) << k;
#endif
        for (; bits; bits &= bits - 1) {
            if (count == max) return -1;
            at[count++] = j + __builtin_ctz(bits);
        }
    }
    return count;
}

void CLEAR_MOVES(MOVED& moved, int n) {
    std::memset(moved, 0, static_cast<size_t>((n + 15) & -16));
}

// A stretch of one attenuation this long earns a lone chain its output table. Making one
// costs about what a hundred samples of one load fewer save, but an envelope or the tremolo
// holds for hundreds of samples between its steps, and the table goes on into the next run
// (measured on the bench's sparse song: 16 gave the most, 64 and 255 less).
constexpr int LONE_TABLE_MIN = 16;
// The most stretches a lone chain's run is cut into; an attenuation that moves more often
// (an attack, a fast release) is taken sample by sample.
constexpr int LONE_STRETCHES_MAX = 8;

// The most places a run of chains is cut at for their attenuations to hold between.
constexpr int CUTS_MAX = 16;

} // namespace

const int16_t* OUTPUT_TABLE(OPL2* c, int op, int ws, int att8) {
    OP& o = c->OPS[op];
    int16_t* table = TABLE_OF(c, op);
    const int reach = TABLE_REACH_OF(c, op);
    const uint16_t key = TABLE_KEY_OF(att8, ws);
    if (o.TABLE_KEY != key) {
        MAKE_TABLE(TAB(), ws, att8, table);
        o.TABLE_KEY = key;
        o.TABLE_REACH = 0;
    }
    if (o.TABLE_REACH < reach) {
        WIDEN(table, o.TABLE_REACH, reach);
        o.TABLE_REACH = static_cast<uint8_t>(reach);
    }
    return table;
}

void FEEDBACK_LONE(OPL2* c, const TABLES& t, const FEEDBACK& f, const CARRIER* car, int n) {
    using FN = void (*)(const TABLES&, const FEEDBACK&, const int16_t*, const CARRIER&, LONE_STATE&,
                        int, int);
    // By the chain's attenuation (moving, held, held with its output table), then the
    // carrier's way, added into its mix or alone in it.
    static constexpr FN RUNS[3][7] = {
        {LONE_CHAIN<CHAIN_MOVING, CAR_NONE>, LONE_CHAIN<CHAIN_MOVING, CAR_WAVE>,
         LONE_CHAIN<CHAIN_MOVING, CAR_DIRECT>, LONE_CHAIN<CHAIN_MOVING, CAR_MOVING>,
         LONE_CHAIN<CHAIN_MOVING, CAR_WAVE, true>, LONE_CHAIN<CHAIN_MOVING, CAR_DIRECT, true>,
         LONE_CHAIN<CHAIN_MOVING, CAR_MOVING, true>},
        {LONE_CHAIN<CHAIN_HELD, CAR_NONE>, LONE_CHAIN<CHAIN_HELD, CAR_WAVE>,
         LONE_CHAIN<CHAIN_HELD, CAR_DIRECT>, LONE_CHAIN<CHAIN_HELD, CAR_MOVING>,
         LONE_CHAIN<CHAIN_HELD, CAR_WAVE, true>, LONE_CHAIN<CHAIN_HELD, CAR_DIRECT, true>,
         LONE_CHAIN<CHAIN_HELD, CAR_MOVING, true>},
        {LONE_CHAIN<CHAIN_DIRECT, CAR_NONE>, LONE_CHAIN<CHAIN_DIRECT, CAR_WAVE>,
         LONE_CHAIN<CHAIN_DIRECT, CAR_DIRECT>, LONE_CHAIN<CHAIN_DIRECT, CAR_MOVING>,
         LONE_CHAIN<CHAIN_DIRECT, CAR_WAVE, true>, LONE_CHAIN<CHAIN_DIRECT, CAR_DIRECT, true>,
         LONE_CHAIN<CHAIN_DIRECT, CAR_MOVING, true>},
    };
    static const CARRIER NONE{};
    const CARRIER& along = car ? *car : NONE;
    const int how = !car ? CAR_NONE : car->DIRECT ? CAR_DIRECT : car->MOVES ? CAR_MOVING : CAR_WAVE;
    const int way = how + (car && car->ONLY ? CAR_MOVING : 0);
    LONE_STATE s{f.O->PHASE + f.INC, f.O->OUT[0], f.O->OUT[1], along.PH};
    if (f.DIRECT) {
        RUNS[CHAIN_DIRECT][way](t, f, f.DIRECT, along, s, 0, n);
        return;
    }
    // Cut where the attenuation moves (an envelope's step, the tremolo's): each stretch
    // long enough runs on its own output table.
    int ends[LONE_STRETCHES_MAX];
    int count = 0;
    if (f.AT) {
        MOVED moved;
        CLEAR_MOVES(moved, n);
        MARK_MOVES(f.ATT8, n, moved);
        count = MARKED(moved, n, ends, LONE_STRETCHES_MAX - 1);
    }
    if (count < 0) {
        RUNS[CHAIN_MOVING][way](t, f, nullptr, along, s, 0, n);
        return;
    }
    ends[count++] = n;
    const int op = static_cast<int>(f.O - c->OPS);
    for (int k = 0, from = 0; k < count; from = ends[k++]) {
        const int att8 = f.ATT8[f.AT ? from : 0];
        if (ends[k] - from >= LONE_TABLE_MIN)
            RUNS[CHAIN_DIRECT][way](t, f, OUTPUT_TABLE(c, op, f.WS, att8), along, s, from, ends[k]);
        else
            RUNS[CHAIN_HELD][way](t, f, t.EXP + att8, along, s, from, ends[k]);
    }
}

void FEEDBACK_ALL(OPL2* c, const TABLES& t, const FEEDBACK* f, int count, int n) {
    bool all_const = true;
    for (int k = 0; k < count; k++) all_const = all_const && f[k].AT == 0;
    // Where an attenuation moves (the tremolo's steps, an envelope's few): the chains run
    // from cut to cut at constant attenuations, unless they move too often.
    int cuts[CUTS_MAX], ncuts = 0;
    if (!all_const && count >= 2) {
        MOVED moved;
        CLEAR_MOVES(moved, n);
        for (int k = 0; k < count; k++)
            if (f[k].AT) MARK_MOVES(f[k].ATT8, n, moved);
        ncuts = MARKED(moved, n, cuts, CUTS_MAX);
        all_const = ncuts >= 0;
        if (!all_const) ncuts = 0;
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
        FEEDBACK_LONE(c, t, f[0], nullptr, n);
    else if (count >= 2 && count <= 9)
        RUNS[all_const][count - 2](t, f, n, cuts, ncuts);
}

} // namespace platform::opl2_internal
