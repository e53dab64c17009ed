// Fuzz target for the OPL2 emulation: the input is a list of (register, value, samples)
// triples; every write is followed by that many generated samples, which must be words the
// chip's DAC can take (a 10-bit mantissa shifted by at most 6).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/opl2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::OPL2* chip = platform::OPL2_CREATE();
    if (!chip) return 0;
    platform::OPL2_RESET(chip);
    int16_t out[1024];
    for (size_t i = 0; i + 3 <= size; i += 3) {
        platform::OPL2_WRITE(chip, data[i], data[i + 1]);
        int32_t n = data[i + 2] * 4;
        platform::OPL2_GENERATE(chip, out, n);
        for (int32_t k = 0; k < n; k++) {
            int32_t v = out[k];
            int e = 0;
            while (v % (1 << (e + 1)) == 0 && e < 6 && v != 0) e++;
            if ((v >> e) > 511 || (v >> e) < -512) std::abort();
        }
        (void)platform::OPL2_STATUS(chip);
    }
    return 0;
}
