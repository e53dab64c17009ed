// What the chip's tests share: a chip made and destroyed with the test, register writes in
// one go, its exact sample rate, and a table row's name as a test's name and in a failure.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/opl2/opl2.h"

namespace opl2_test {

using WRITES = std::vector<std::pair<uint8_t, uint8_t>>;

// The chip's exact rate (OPL2_RATE_HZ is it rounded).
inline constexpr double RATE_HZ =
    double(platform::OPL2_CLOCK_HZ) / platform::OPL2_CLOCKS_PER_SAMPLE;

// A table row's name as a test's name: its NAME, every run of characters other than letters
// and digits one underscore (GoogleTest takes nothing else).
template <class ROW>
inline std::string ROW_NAME(const ::testing::TestParamInfo<ROW>& info) {
    std::string name;
    for (char ch : std::string(info.param.NAME)) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            name += ch;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "_" : name;
}

// A table row as GoogleTest prints it in a failure: its NAME, not its bytes (a test file
// brings it in with "using opl2_test::operator<<;").
template <class ROW>
requires requires(const ROW& r) {
    std::string(r.NAME);
}
std::ostream& operator<<(std::ostream& out, const ROW& r) {
    return out << r.NAME;
}

struct CHIP {
    platform::OPL2* C = platform::OPL2_CREATE();
    CHIP() { EXPECT_NE(C, nullptr); }
    ~CHIP() { platform::OPL2_DESTROY(C); }
    void WRITE(const WRITES& w) {
        for (auto [r, v] : w) platform::OPL2_WRITE(C, r, v);
    }
    // The writes W, the last of them (the key-on) a sample after the others, as the phase
    // takes the multiplier a sample late.
    void START(const WRITES& w) {
        WRITE(WRITES(w.begin(), w.end() - 1));
        RUN(1);
        WRITE({w.back()});
    }
    std::vector<int16_t> RUN(int32_t n) {
        std::vector<int16_t> out(static_cast<size_t>(n));
        platform::OPL2_GENERATE(C, out.data(), n);
        return out;
    }
};

} // namespace opl2_test
