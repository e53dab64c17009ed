// Tests of the in-memory file image reader: both instances, positions, and the bound at
// the image's capacity.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rol/image.h"

namespace {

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
    const char* name;
    bool seek;
    int32_t offset;
    uint16_t len;
    std::vector<uint8_t> want;
    int32_t pos_after;
};

TEST_F(ImageTest, SeekThenReadIsBoundedByCapacity) {
    const READ_CASE CASES[] = {
        {"first read starts at byte 0", false, 0, 3, {1, 2, 3}, 3},
        {"read of 0 bytes", true, 5, 0, {}, 5},
        {"inside the capacity", true, 10, 4, {11, 12, 13, 14}, 14},
        {"straddles the capacity", true, 14, 4, {15, 16, 0, 0}, 18},
        {"wholly beyond the capacity", true, 1000, 3, {0, 0, 0}, 1003},
        {"negative position", true, -2, 4, {0, 0, 1, 2}, 2},
        {"far negative position", true, -70000, 2, {0, 0}, -69998},
        {"at the top of the position range", true, INT32_MAX - 1, 4, {0, 0, 0, 0}, INT32_MAX},
    };
    for (const READ_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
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
}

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
