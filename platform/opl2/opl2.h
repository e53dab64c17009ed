// Our own emulation of the OPL2 FM music chip (Yamaha YM3812): register writes in,
// 16-bit signed mono samples out at the chip's own rate.
#pragma once
#include <cstdint>

namespace platform {

constexpr int32_t OPL2_CLOCK_HZ = 3579545;
constexpr int32_t OPL2_CLOCKS_PER_SAMPLE = 72; // one sample every 72 clocks
// The sample rate, 3,579,545 / 72 = 49,715.9 Hz, rounded as players and WAV files take it.
constexpr int32_t OPL2_RATE_HZ = (OPL2_CLOCK_HZ + OPL2_CLOCKS_PER_SAMPLE / 2) / OPL2_CLOCKS_PER_SAMPLE;

struct OPL2; // the chip's whole state, in one record

OPL2* OPL2_CREATE(); // reset chip, or null when memory cannot be had
void OPL2_DESTROY(OPL2* CHIP);
void OPL2_RESET(OPL2* CHIP);
// A write to register REG, taking effect from the next sample generated.
void OPL2_WRITE(OPL2* CHIP, uint8_t REG, uint8_t VALUE);
// The same write made a sample ahead: it takes effect from the sample after the next one
// generated, except what the chip reads late in the sample before (the key-scale level of
// a new F-number or block, the tremolo depth, feedback on channels 6-8, connection on
// channels 3-8), which already acts on the next one. A player that knows its schedule
// (ringtool vgmplay) writes this way to get the chip's timing to the sample.
void OPL2_WRITE_AHEAD(OPL2* CHIP, uint8_t REG, uint8_t VALUE);
uint8_t OPL2_STATUS(const OPL2* CHIP);
// Generates COUNT samples into OUT. Allocates nothing.
void OPL2_GENERATE(OPL2* CHIP, int16_t* OUT, int32_t COUNT);
// The same samples made one at a time, operator by operator: the yardstick for the
// block-wise OPL2_GENERATE, for tests.
void OPL2_GENERATE_PLAIN(OPL2* CHIP, int16_t* OUT, int32_t COUNT);

} // namespace platform
