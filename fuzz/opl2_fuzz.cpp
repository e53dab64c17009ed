// Fuzz target for the OPL2 emulation: the input is a list of (register, value, samples)
// triples; every write is followed by four times that many generated samples, and made a
// sample ahead (OPL2_WRITE_AHEAD) when the samples byte is odd. The block-wise generator
// must give exactly what the sample-by-sample one gives, in words the chip's DAC can take
// (a 10-bit mantissa shifted by at most 6).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/opl2/opl2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::OPL2* block = platform::OPL2_CREATE();
    static platform::OPL2* plain = platform::OPL2_CREATE();
    if (!block || !plain) return 0;
    platform::OPL2_RESET(block);
    platform::OPL2_RESET(plain);
    int16_t a[1024], b[1024];
    for (size_t i = 0; i + 3 <= size; i += 3) {
        if (data[i + 2] & 1) {
            platform::OPL2_WRITE_AHEAD(block, data[i], data[i + 1]);
            platform::OPL2_WRITE_AHEAD(plain, data[i], data[i + 1]);
        } else {
            platform::OPL2_WRITE(block, data[i], data[i + 1]);
            platform::OPL2_WRITE(plain, data[i], data[i + 1]);
        }
        int32_t n = data[i + 2] * 4;
        platform::OPL2_GENERATE(block, a, n);
        platform::OPL2_GENERATE_PLAIN(plain, b, n);
        for (int32_t k = 0; k < n; k++) {
            if (a[k] != b[k]) std::abort();
            int32_t v = a[k];
            int e = 0;
            while (v != 0 && e < 6 && v % (1 << (e + 1)) == 0) e++;
            if ((v >> e) > 511 || (v >> e) < -512) std::abort();
        }
        if (platform::OPL2_STATUS(block) != platform::OPL2_STATUS(plain)) std::abort();
    }
    return 0;
}
