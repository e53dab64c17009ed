// Tests of the in-memory file image reader: both instances, positions, and the bound at
// the image's capacity.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rol/image.h"
#include "tests/test_support.h"

namespace {

using test_support::operator<<;
using rol::BUFINIT;
using rol::BUFINIT2;
using rol::MYLSEEK;
using rol::MYLSEEK2;
using rol::MYREAD;
using rol::MYREAD2;

class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rol::IMAGE_RESET();
        for (size_t i = 0; i < SONG.size(); ++i) SONG[i] = static_cast<uint8_t>(i + 1);
        for (size_t i = 0; i < BANK.size(); ++i) BANK[i] = static_cast<uint8_t>(0x80 + i);
    }
    void TearDown() override { rol::IMAGE_RESET(); }
    std::array<uint8_t, 16> SONG{};
    std::array<uint8_t, 8> BANK{};
};

// One seek (or none) then one read on the song instance over a 16-byte image holding
// 1..16, of which the file filled 10.
struct READ_CASE {
    const char* NAME;
    bool seek;
    int32_t offset;
    uint16_t len;
    std::vector<uint8_t> want;
    int32_t pos_after;
};

const READ_CASE READ_CASES[] = {
    {.NAME = "first read starts at byte 0",
     .seek = false,
     .offset = 0,
     .len = 3,
     .want = {1, 2, 3},
     .pos_after = 3},
    {.NAME = "read of 0 bytes", .seek = true, .offset = 5, .len = 0, .want = {}, .pos_after = 5},
    {.NAME = "inside the capacity",
     .seek = true,
     .offset = 10,
     .len = 4,
     .want = {11, 12, 13, 14},
     .pos_after = 14},
    {.NAME = "straddles the capacity",
     .seek = true,
     .offset = 14,
     .len = 4,
     .want = {15, 16, 0, 0},
     .pos_after = 18},
    {.NAME = "wholly beyond the capacity",
     .seek = true,
     .offset = 1000,
     .len = 3,
     .want = {0, 0, 0},
     .pos_after = 1003},
    {.NAME = "negative position",
     .seek = true,
     .offset = -2,
     .len = 4,
     .want = {0, 0, 1, 2},
     .pos_after = 2},
    {.NAME = "far negative position",
     .seek = true,
     .offset = -70000,
     .len = 2,
     .want = {0, 0},
     .pos_after = -69998},
    {.NAME = "at the top of the position range",
     .seek = true,
     .offset = INT32_MAX - 1,
     .len = 4,
     .want = {0, 0, 0, 0},
     .pos_after = INT32_MAX},
};

class ImageSeekThenRead : public ImageTest, public ::testing::WithParamInterface<READ_CASE> {};

TEST_P(ImageSeekThenRead, IsBoundedByCapacity) {
    const READ_CASE& c = GetParam();
    BUFINIT(SONG.data(), 16, 10);
    if (c.seek) {
        EXPECT_EQ(MYLSEEK(7, c.offset, 0), c.offset);
    }
    std::vector<uint8_t> got(c.len + 1, 0xEE);
    EXPECT_EQ(MYREAD(7, got.data(), c.len), static_cast<int16_t>(c.len));
    EXPECT_EQ(got.back(), 0xEE) << "wrote past the requested count";
    got.pop_back();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rol::BUFPOS, c.pos_after);
    EXPECT_EQ(rol::BUFLEN, 10);
}

INSTANTIATE_TEST_SUITE_P(Image, ImageSeekThenRead, ::testing::ValuesIn(READ_CASES),
                         test_support::ROW_NAME<READ_CASE>);

TEST_F(ImageTest, ConsecutiveReadsAndRewind) {
    BUFINIT(SONG.data(), 16, 16);
    uint8_t a[2], b[2], again[2];
    MYREAD(0, a, 2);
    MYREAD(0, b, 2);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 4);
    EXPECT_EQ(rol::BUFPOS, 4);
    MYLSEEK(0, 0, 0);
    MYREAD(0, again, 2);
    EXPECT_EQ(again[0], a[0]);
    EXPECT_EQ(again[1], a[1]);
}

TEST_F(ImageTest, InstancesAreIndependent) {
    BUFINIT(SONG.data(), 16, 16);
    BUFINIT2(BANK.data(), 8, 8);
    MYLSEEK(0, 5, 0);
    EXPECT_EQ(MYLSEEK2(0, 2, 0), 2);
    EXPECT_EQ(rol::BUFPOS, 5);
    uint8_t s = 0, k = 0;
    MYREAD2(0, &k, 1);
    MYREAD(0, &s, 1);
    EXPECT_EQ(s, 6);
    EXPECT_EQ(k, 0x82);
    EXPECT_EQ(rol::BUFPOS2, 3);
    uint8_t beyond[4] = {9, 9, 9, 9};
    MYLSEEK2(0, 6, 0);
    MYREAD2(0, beyond, 4);
    EXPECT_EQ(beyond[0], 0x86);
    EXPECT_EQ(beyond[1], 0x87);
    EXPECT_EQ(beyond[2], 0);
    EXPECT_EQ(beyond[3], 0);
}

TEST_F(ImageTest, NoImageReadsZeros) {
    // After the reset (or a set-up with no buffer) every read delivers zeros.
    uint8_t got[3] = {5, 5, 5};
    EXPECT_EQ(MYREAD(0, got, 3), 3);
    EXPECT_EQ(got[0] | got[1] | got[2], 0);
    BUFINIT2(nullptr, 20000, 20000);
    EXPECT_EQ(rol::BUFCAP2, 0);
    EXPECT_EQ(MYREAD2(0, got, 3), 3);
    EXPECT_EQ(got[0] | got[1] | got[2], 0);
}

} // namespace
