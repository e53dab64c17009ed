// Our own emulation of the OPL2 FM music chip (Yamaha YM3812): register writes in,
// 16-bit signed mono samples out at the chip's own rate, with the die's timing to the sample.
#pragma once
#include <cstdint>

namespace platform {

constexpr int32_t OPL2_CLOCK_HZ = 3579545;
constexpr int32_t OPL2_CLOCKS_PER_SAMPLE = 72; // one sample every 72 clocks
// The sample rate, 3,579,545 / 72 = 49,715.9 Hz, rounded as players and WAV files take it.
constexpr int32_t OPL2_RATE_HZ =
    (OPL2_CLOCK_HZ + OPL2_CLOCKS_PER_SAMPLE / 2) / OPL2_CLOCKS_PER_SAMPLE;

// The register map. Operator registers (20h-95h, E0h-F5h) take an operator offset in their
// low five bits; channel registers (A0h-C8h) a channel number 0-8 in their low four.
//
//   reg     bit 7    bit 6    bit 5    bit 4    bit 3    bit 2    bit 1    bit 0
//   01h     --- test ---      WSE      --------------- test ----------------------
//   02h     timer 1 load (counts up every 80 us, flags at 256)
//   03h     timer 2 load (every 320 us)
//   04h     IRQ rst  mask T1  mask T2  -------------------------  run T2   run T1
//   08h     CSM      NTS      -------------------------------------------------
//   20h+op  AM       VIB      EGT      KSR      -------- MULT (frequency multiplier) --
//   40h+op  --- KSL ---       ---------------- TL (0.75 dB steps) ------------------
//   60h+op  --------- AR (attack rate) -------  --------- DR (decay rate) -----------
//   80h+op  --------- SL (sustain level) -----  --------- RR (release rate) ---------
//   A0h+ch  -------------------- F-number, low eight bits --------------------------
//   B0h+ch  -------------     KON      ------- BLOCK ----------  -- F-number 9-8 ---
//   BDh     AM deep  VIB deep RHYTHM   BD       SD       TT       CY       HH
//   C0h+ch  -----------------------------------  --------- FB --------    CNT
//   E0h+op  -----------------------------------------------------  --- WS ----
//
//   operator offset:   00 01 02 03 04 05 08 09 0A 0B 0C 0D 10 11 12 13 14 15
//   channel:            0  1  2  0  1  2  3  4  5  3  4  5  6  7  8  6  7  8
//   role:               modulators ...  carriers ...  (the same for each group of three)
//   rhythm (BDh bit 5): channel 6 is the bass drum; 11h HH, 14h SD, 12h TT, 15h CY.
//
// The state is one record, OPL2 in private/opl2_internal.h, with a handler for each register
// named after it (REG_20 ... REG_BD, in opl2.cpp). platform/opl2/README.md tells where each
// write first shows in the output, by register and channel group, as measured on the die.

struct OPL2; // the chip's whole state, in one record

OPL2* OPL2_CREATE(); // reset chip, or null when memory cannot be had
void OPL2_DESTROY(OPL2* CHIP);
void OPL2_RESET(OPL2* CHIP);
// A write to register REG, taking effect from the next sample generated.
void OPL2_WRITE(OPL2* CHIP, uint8_t REG, uint8_t VALUE);
// The same write made a sample ahead: it takes effect from the sample after the next one
// generated, except what the chip reads late in the sample before (the key-scale level of
// a new F-number or block, a key-on's place in the mix, the tremolo depth, feedback on
// channels 6-8, connection on channels 3-8), which already acts on the next one. A player
// that knows its schedule (ringtool vgmplay) writes this way to get the chip's timing to
// the sample. More than 64 such writes before a sample are applied at once.
void OPL2_WRITE_AHEAD(OPL2* CHIP, uint8_t REG, uint8_t VALUE);
uint8_t OPL2_STATUS(const OPL2* CHIP);
// Generates COUNT samples into OUT. Allocates nothing.
void OPL2_GENERATE(OPL2* CHIP, int16_t* OUT, int32_t COUNT);
// The same samples made one at a time, operator by operator: the yardstick for the
// block-wise OPL2_GENERATE, for tests.
void OPL2_GENERATE_PLAIN(OPL2* CHIP, int16_t* OUT, int32_t COUNT);

} // namespace platform
