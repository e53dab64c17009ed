// ringtool vgmplay, run as the sysop runs it on VGM files built here: the WAV it writes is
// compared sample by sample with the emulation driven directly at the mapped positions.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/opl2/opl2.h"
#include "tests/test_support.h"

namespace {

using test_support::operator<<;
// One YM3812 write at VGM position P (44,100 Hz samples from the start of the data).
struct WRITE {
    uint32_t P;
    uint8_t REG, VALUE;
};

// A note on channel 0 and its release: every change is heard at once, so a write handled one
// chip sample early or late changes the output.
const std::vector<WRITE> SONG = {
    {0, 0x20, 0x21},     {0, 0x23, 0x21},     {0, 0x40, 0x10},     {0, 0x43, 0x00},
    {0, 0x60, 0xF0},     {0, 0x63, 0xF0},     {0, 0x80, 0x0F},     {0, 0x83, 0x0F},
    {0, 0xC0, 0x0C},     {0, 0xA0, 0x44},     {1, 0xB0, 0x32},     {99, 0x43, 0x08},
    {100, 0xA0, 0x80},   {1234, 0x40, 0x00},  {44100, 0xA0, 0x10}, {44101, 0x43, 0x20},
    {60000, 0xB0, 0x12}, {60007, 0x83, 0x05},
};
constexpr uint32_t TOTAL = 70001;

struct VGM {
    std::vector<uint8_t> BYTES = std::vector<uint8_t>(0x100, 0);
    uint32_t AT = 0; // position reached by the data so far

    VGM(uint32_t version = 0x151, uint32_t ym3812_hz = 3579545) {
        BYTES[0] = 'V', BYTES[1] = 'g', BYTES[2] = 'm', BYTES[3] = ' ';
        PUT32(0x08, version);
        PUT32(0x34, 0x100 - 0x34);
        PUT32(0x50, ym3812_hz);
    }
    void PUT32(size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; i++) BYTES[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void BYTE(std::initializer_list<uint8_t> b) { BYTES.insert(BYTES.end(), b); }
    // Waits until position P, in the widest commands that fit.
    void WAIT_TO(uint32_t p) {
        while (AT < p) {
            uint32_t n = p - AT;
            if (n >= 882 && n % 882 == 0) {
                BYTE({0x63});
                n = 882;
            } else if (n == 735) {
                BYTE({0x62});
            } else if (n <= 16) {
                BYTE({static_cast<uint8_t>(0x70 + n - 1)});
            } else {
                if (n > 65535) n = 65535;
                BYTE({0x61, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
            }
            AT += n;
        }
    }
    void SONG_DATA(const std::vector<WRITE>& writes, uint32_t total, bool other_chips = false) {
        for (const WRITE& w : writes) {
            WAIT_TO(w.P);
            if (other_chips) {
                BYTE({0x50, 0x9F});                            // SN76489
                BYTE({0x52, 0x28, 0x00});                      // YM2612
                BYTE({0xAA, 0xB0, 0x20});                      // a second YM3812: not ours
                BYTE({0x67, 0x66, 0x00, 3, 0, 0, 0, 1, 2, 3}); // data block
                BYTE({0xE0, 0, 0, 0, 0});                      // PCM seek
                BYTE({0xC0, 0, 0, 0});
                BYTE({0x80}); // YM2612 DAC sample, no wait
            }
            BYTE({0x5A, w.REG, w.VALUE});
        }
        WAIT_TO(total);
        BYTE({0x66});
        PUT32(0x18, total);
        PUT32(0x04, static_cast<uint32_t>(BYTES.size() - 4));
    }
};

struct RESULT {
    int STATUS;
    std::string ERR;
    std::vector<int16_t> WAV;
    int RATE_HZ = 0;
};

RESULT VGMPLAY(const std::vector<uint8_t>& bytes) {
    const std::filesystem::path dir = test_support::FRESH_DIR("ringtool_vgm_test");
    test_support::WRITE_BYTES(dir / "in.vgm", bytes);
    const test_support::RUN run = test_support::RINGTOOL(dir, "vgmplay in.vgm out.wav");
    RESULT r;
    r.STATUS = run.STATUS;
    r.ERR = run.ERR;
    const std::string wav = (dir / "out.wav").string();
    SF_INFO info{};
    if (SNDFILE* s = sf_open(wav.c_str(), SFM_READ, &info)) {
        r.RATE_HZ = info.samplerate;
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        r.WAV.resize(static_cast<size_t>(info.frames));
        sf_read_short(s, r.WAV.data(), info.frames);
        sf_close(s);
    }
    std::filesystem::remove_all(dir);
    return r;
}

uint64_t CHIP_SAMPLE(uint64_t p) {
    return p * 49716 / 44100;
}

// The emulation driven directly: each write just before its mapped chip sample.
std::vector<int16_t> DIRECT(const std::vector<WRITE>& writes, uint32_t total) {
    platform::OPL2* chip = platform::OPL2_CREATE();
    std::vector<int16_t> out(CHIP_SAMPLE(total));
    size_t done = 0;
    for (const WRITE& w : writes) {
        // A write lands in the sample before its own, through the chip's write-ahead (some
        // registers are read by the die a sample early); at sample 0 there is none before.
        size_t to = CHIP_SAMPLE(w.P);
        size_t before = to > 0 ? to - 1 : 0;
        if (before > done) {
            platform::OPL2_GENERATE(chip, out.data() + done, static_cast<int32_t>(before - done));
            done = before;
        }
        if (to > 0) {
            platform::OPL2_WRITE_AHEAD(chip, w.REG, w.VALUE);
        } else {
            platform::OPL2_WRITE(chip, w.REG, w.VALUE);
        }
    }
    platform::OPL2_GENERATE(chip, out.data() + done, static_cast<int32_t>(out.size() - done));
    platform::OPL2_DESTROY(chip);
    return out;
}

struct RENDER_ROW {
    const char* NAME;
    bool OTHER_CHIPS;
};

const RENDER_ROW RENDER_ROWS[] = {{.NAME = "YM3812 alone", .OTHER_CHIPS = false},
                                  {.NAME = "among other chips' commands", .OTHER_CHIPS = true}};

class RingtoolVgmRenders : public ::testing::TestWithParam<RENDER_ROW> {};

TEST_P(RingtoolVgmRenders, WritesAtTheirMappedChipSamples) {
    const RENDER_ROW& row = GetParam();
    std::vector<int16_t> want = DIRECT(SONG, TOTAL);
    ASSERT_EQ(want.size(), 78915u); // floor(70001 * 49716 / 44100)
    VGM v;
    v.SONG_DATA(SONG, TOTAL, row.OTHER_CHIPS);
    RESULT r = VGMPLAY(v.BYTES);
    EXPECT_EQ(r.STATUS, 0) << r.ERR;
    EXPECT_EQ(r.RATE_HZ, 49716);
    ASSERT_EQ(r.WAV.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(r.WAV[i], want[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(RingtoolVgm, RingtoolVgmRenders, ::testing::ValuesIn(RENDER_ROWS),
                         test_support::ROW_NAME<RENDER_ROW>);

struct REFUSE_ROW {
    const char* NAME;
    uint32_t VERSION, CLOCK_HZ;
};

const REFUSE_ROW REFUSE_ROWS[] = {
    {.NAME = "no YM3812 clock", .VERSION = 0x171, .CLOCK_HZ = 0},
    {.NAME = "version before 1.51", .VERSION = 0x150, .CLOCK_HZ = 3579545}};

class RingtoolVgmRefuses : public ::testing::TestWithParam<REFUSE_ROW> {};

TEST_P(RingtoolVgmRefuses, FilesWithoutAYm3812) {
    const REFUSE_ROW& row = GetParam();
    VGM v(row.VERSION, row.CLOCK_HZ);
    v.SONG_DATA({{0, 0x50, 0x9F}}, 100);
    RESULT r = VGMPLAY(v.BYTES);
    EXPECT_EQ(r.STATUS, 1);
    EXPECT_NE(r.ERR.find("holds no YM3812"), std::string::npos) << r.ERR;
}

INSTANTIATE_TEST_SUITE_P(RingtoolVgm, RingtoolVgmRefuses, ::testing::ValuesIn(REFUSE_ROWS),
                         test_support::ROW_NAME<REFUSE_ROW>);

// A whole VGM file of the song, for the damaged files' rows to spoil.
std::vector<uint8_t> GOOD_VGM() {
    VGM good;
    good.SONG_DATA(SONG, TOTAL);
    return good.BYTES;
}

struct DAMAGE_ROW {
    const char* NAME;
    std::function<std::vector<uint8_t>(std::vector<uint8_t> GOOD)> BYTES;
    const char* MESSAGE;
};
const DAMAGE_ROW DAMAGE_ROWS[] = {
    {.NAME = "cut in a command",
     .BYTES =
         [](std::vector<uint8_t> G) {
             G.resize(0x100 + 20);
             return G;
         },
     .MESSAGE = "cut short"},
    {.NAME = "cut before the end command",
     .BYTES =
         [](std::vector<uint8_t> G) {
             G.pop_back();
             return G;
         },
     .MESSAGE = "without its end"},
    {.NAME = "header only",
     .BYTES =
         [](std::vector<uint8_t> G) {
             G.resize(0x58);
             return G;
         },
     .MESSAGE = "data offset"},
    {.NAME = "not a VGM",
     .BYTES =
         [](std::vector<uint8_t>) { return std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0}; },
     .MESSAGE = "not a VGM"},
};

class RingtoolVgmDamaged : public ::testing::TestWithParam<DAMAGE_ROW> {};

TEST_P(RingtoolVgmDamaged, FilesEndWithAMessage) {
    const DAMAGE_ROW& row = GetParam();
    RESULT r = VGMPLAY(row.BYTES(GOOD_VGM()));
    EXPECT_EQ(r.STATUS, 1);
    EXPECT_NE(r.ERR.find(row.MESSAGE), std::string::npos) << r.ERR;
}

INSTANTIATE_TEST_SUITE_P(RingtoolVgm, RingtoolVgmDamaged, ::testing::ValuesIn(DAMAGE_ROWS),
                         test_support::ROW_NAME<DAMAGE_ROW>);

// Bytes of a whole file changed in place.
struct PATCH {
    const char* NAME;
    size_t AT;
    std::vector<uint8_t> BYTES;
    const char* MESSAGE;
};
const PATCH PATCHES[] = {
    {.NAME = "unknown command", .AT = 0x100, .BYTES = {0x01}, .MESSAGE = "unknown command"},
    {.NAME = "data block larger than the file",
     .AT = 0x100,
     .BYTES = {0x67, 0x66, 0x00, 0xFF, 0xFF, 0xFF, 0x7F},
     .MESSAGE = "data block"},
    {.NAME = "data offset past the end",
     .AT = 0x34,
     .BYTES = {0xFF, 0xFF, 0xFF, 0x7F},
     .MESSAGE = "data offset"},
    {.NAME = "absurd length", .AT = 0x18, .BYTES = {0xFF, 0xFF, 0xFF, 0xFF}, .MESSAGE = "length"},
};

class RingtoolVgmPatched : public ::testing::TestWithParam<PATCH> {};

TEST_P(RingtoolVgmPatched, FilesEndWithAMessage) {
    const PATCH& pt = GetParam();
    std::vector<uint8_t> bytes = GOOD_VGM();
    for (size_t i = 0; i < pt.BYTES.size(); i++) bytes[pt.AT + i] = pt.BYTES[i];
    RESULT r = VGMPLAY(bytes);
    EXPECT_EQ(r.STATUS, 1);
    EXPECT_NE(r.ERR.find(pt.MESSAGE), std::string::npos) << r.ERR;
}

INSTANTIATE_TEST_SUITE_P(RingtoolVgm, RingtoolVgmPatched, ::testing::ValuesIn(PATCHES),
                         test_support::ROW_NAME<PATCH>);

} // namespace
