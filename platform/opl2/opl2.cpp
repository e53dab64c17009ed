// Our own OPL2 (YM3812) emulation, its register side: the chip's life (create, reset), the
// register map and a handler per register, the writes made a sample ahead, the status port.
// The generators are opl2_sample.cpp (a sample at a time) and opl2_block.cpp (runs).
#include "platform/opl2/opl2.h"

#include <cstring>
#include <new>

#include "platform/opl2/private/opl2_internal.h"

namespace platform {
namespace opl2_internal {
namespace {

// Register offset (low five bits of 20h..F5h) to operator number, -1 for the gaps.
int SLOT_OP(int off) {
    if (off > 0x15 || (off & 7) > 5) return -1;
    int ch = (off >> 3) * 3 + (off & 7) % 3;
    return ch * 2 + ((off & 7) >= 3 ? 1 : 0);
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

} // namespace opl2_internal

using namespace opl2_internal;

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

void OPL2_WRITE(OPL2* CHIP, uint8_t REG, uint8_t VALUE) {
    OPL2* c = CHIP;
    if (c->LAGGING) CATCH_UP(c); // the channels a write may change are up to date first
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
    if (c->LAGGING) CATCH_UP(c);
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

} // namespace platform
