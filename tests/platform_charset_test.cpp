// Tests of the character-set room: code page 437's table against the C library's own
// converter, and the edge codec's decoding (whole, in pieces, broken, bounded) and encoding.
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/charset/charset.h"

namespace {

using platform::CHARSET;

std::string BYTES(std::initializer_list<int> L) {
    std::string S;
    for (int B : L) S += static_cast<char>(B);
    return S;
}

// glibc's IBM437 converter gives the code point of every byte from 20h up (the control
// bytes are controls there, and our graphics for them are the PC screen's).
TEST(Cp437Table, MatchesTheCLibrarysCodePage) {
    iconv_t CD = iconv_open("UTF-32LE", "IBM437");
    ASSERT_NE(CD, reinterpret_cast<iconv_t>(-1)) << "glibc's IBM437 converter is missing";
    for (int B = 0x20; B < 0x100; B++) {
        if (B == 0x7F) continue;
        SCOPED_TRACE(B);
        char IN[1] = {static_cast<char>(B)};
        uint8_t OUT[4] = {};
        char* FROM = IN;
        char* TO = reinterpret_cast<char*>(OUT);
        size_t IN_LEFT = 1, OUT_LEFT = 4;
        ASSERT_NE(iconv(CD, &FROM, &IN_LEFT, &TO, &OUT_LEFT), static_cast<size_t>(-1));
        uint32_t U = 0;
        for (int I = 3; I >= 0; I--) U = U << 8 | OUT[I];
        EXPECT_EQ(platform::CP437_UNICODE(static_cast<uint8_t>(B)), U);
        EXPECT_EQ(platform::CP437_FROM_UNICODE(U), B) << "the way back";
    }
    iconv_close(CD);
}

// The graphics of the control bytes show as characters, but a character never becomes a
// control byte: U+2022 (bullet, 07h, the bell) or U+25D8 (08h, backspace) from a caller.
TEST(Cp437Table, ControlGraphicsAreShownButNotTakenBack) {
    EXPECT_EQ(platform::CP437_UNICODE(0x01), 0x263Au);
    EXPECT_EQ(platform::CP437_UNICODE(0x0E), 0x266Bu);
    EXPECT_EQ(platform::CP437_UNICODE(0x7F), 0x2302u);
    for (uint32_t U : {0x263Au, 0x2022u, 0x25D8u, 0x266Bu, 0x2190u, 0x00A7u, 0x2302u}) {
        SCOPED_TRACE(U);
        EXPECT_EQ(platform::CP437_FROM_UNICODE(U), 0);
    }
}

struct DECODE_ROW {
    const char* NAME;
    CHARSET SET;
    std::vector<std::string> PIECES; // as they arrive
    std::string WANT;                // the door's bytes
};

std::string DECODE(CHARSET SET, const std::vector<std::string>& PIECES) {
    platform::CHARSET_DECODER D;
    D.SET = SET;
    std::string GOT;
    for (const std::string& P : PIECES) {
        std::vector<uint8_t> OUT(P.size() + 1);
        size_t TAKEN = 0;
        const size_t N = platform::CHARSET_DECODE(&D, reinterpret_cast<const uint8_t*>(P.data()),
                                                  P.size(), OUT.data(), OUT.size(), &TAKEN);
        EXPECT_EQ(TAKEN, P.size());
        GOT.append(reinterpret_cast<const char*>(OUT.data()), N);
    }
    return GOT;
}

class Decode : public ::testing::TestWithParam<DECODE_ROW> {};

TEST_P(Decode, GivesTheDoorsBytes) {
    EXPECT_EQ(DECODE(GetParam().SET, GetParam().PIECES), GetParam().WANT);
}

const DECODE_ROW DECODE_ROWS[] = {
    {.NAME = "utf8_accents_and_box_drawing",
     .SET = CHARSET::UTF8,
     .PIECES = {"caf\xc3\xa9 \xe2\x96\x91\xe2\x94\x80\xe2\x95\x94 \xc3\x9f"},
     .WANT = BYTES({'c', 'a', 'f', 0x82, ' ', 0xB0, 0xC4, 0xC9, ' ', 0xE1})},
    {.NAME = "utf8_controls_and_line_ends_unchanged",
     .SET = CHARSET::UTF8,
     .PIECES = {std::string("\r\n\x1b[A\x7f\x08\0", 9)},
     .WANT = std::string("\r\n\x1b[A\x7f\x08\0", 9)},
    {.NAME = "utf8_sequence_cut_between_reads",
     .SET = CHARSET::UTF8,
     .PIECES = {"a\xe2", "\x96", "\x91z\xc3", "\xa9"},
     .WANT = BYTES({'a', 0xB0, 'z', 0x82})},
    {.NAME = "utf8_no_cp437_form",
     .SET = CHARSET::UTF8,
     .PIECES = {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x85 \xe2\x98\xba"}, // € 😀 NEL ☺
     .WANT = "? ? ? ?"},
    {.NAME = "utf8_stray_continuation_bytes_one_each",
     .SET = CHARSET::UTF8,
     .PIECES = {"a\x80\xbf"
                "b"},
     .WANT = "a??b"},
    {.NAME = "utf8_sequence_cut_short_by_ascii",
     .SET = CHARSET::UTF8,
     .PIECES = {"\xe2\x96x\xc3y"},
     .WANT = "?x?y"},
    {.NAME = "utf8_sequence_cut_short_by_a_new_one",
     .SET = CHARSET::UTF8,
     .PIECES = {"\xe2\xc3\xa9"},
     .WANT = BYTES({'?', 0x82})},
    {.NAME = "utf8_sequence_broken_across_reads",
     .SET = CHARSET::UTF8,
     .PIECES = {"\xe2\x96", "q"},
     .WANT = "?q"},
    {.NAME = "utf8_overlong_surrogate_and_out_of_range",
     .SET = CHARSET::UTF8,
     .PIECES = {"\xc0\x80|\xe0\x80\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xf5|\xff"},
     .WANT = "??|???|???|????|?|?"},
    {.NAME = "latin1_is_unicodes_first_256",
     .SET = CHARSET::LATIN1,
     .PIECES = {"caf\xe9 \xdf\xb0\x85\xa4"},
     .WANT = BYTES({'c', 'a', 'f', 0x82, ' ', 0xE1, 0xF8, '?', '?'})},
    {.NAME = "ascii_has_no_high_bytes",
     .SET = CHARSET::ASCII,
     .PIECES = {"a\xe9\x80z"},
     .WANT = "a??z"},
    {.NAME = "cp437_is_the_doors_own",
     .SET = CHARSET::CP437,
     .PIECES = {"\x82\x84\xe1\xb0\xb1\xdb\x9b"},
     .WANT = "\x82\x84\xe1\xb0\xb1\xdb\x9b"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Decode, ::testing::ValuesIn(DECODE_ROWS),
                         [](const auto& I) { return std::string(I.param.NAME); });

// A full output stops the decoding where it is; the rest is taken on the next call.
TEST(DecodeBounds, StopsAtTheRoomAndGoesOn) {
    platform::CHARSET_DECODER D;
    D.SET = CHARSET::UTF8;
    const std::string IN = "\xe2\x96"
                           "a\xc3\xa9z";
    const auto* P = reinterpret_cast<const uint8_t*>(IN.data());
    uint8_t OUT[2] = {};
    size_t TAKEN = 0;
    ASSERT_EQ(platform::CHARSET_DECODE(&D, P, IN.size(), OUT, 2, &TAKEN), 2u);
    EXPECT_EQ(BYTES({OUT[0], OUT[1]}), "?a"); // the cut sequence, then the byte that cut it
    EXPECT_EQ(TAKEN, 3u);
    size_t MORE = 0;
    ASSERT_EQ(platform::CHARSET_DECODE(&D, P + TAKEN, IN.size() - TAKEN, OUT, 2, &MORE), 2u);
    EXPECT_EQ(BYTES({OUT[0], OUT[1]}), BYTES({0x82, 'z'}));
    EXPECT_EQ(MORE, IN.size() - TAKEN);
    EXPECT_EQ(platform::CHARSET_DECODE(&D, P, IN.size(), OUT, 0, &TAKEN), 0u);
    EXPECT_EQ(TAKEN, 0u);
}

struct ENCODE_ROW {
    const char* NAME;
    CHARSET SET;
    int BYTE;
    std::string WANT;
};

class Encode : public ::testing::TestWithParam<ENCODE_ROW> {};

TEST_P(Encode, GivesTheCallersBytes) {
    uint8_t OUT[platform::CHARSET_MAX_BYTES];
    const size_t N =
        platform::CHARSET_ENCODE(GetParam().SET, static_cast<uint8_t>(GetParam().BYTE), OUT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(OUT), N), GetParam().WANT);
}

const ENCODE_ROW ENCODE_ROWS[] = {
    {.NAME = "utf8_accent", .SET = CHARSET::UTF8, .BYTE = 0x82, .WANT = "\xc3\xa9"},
    {.NAME = "utf8_shade", .SET = CHARSET::UTF8, .BYTE = 0xB0, .WANT = "\xe2\x96\x91"},
    {.NAME = "utf8_nbsp", .SET = CHARSET::UTF8, .BYTE = 0xFF, .WANT = "\xc2\xa0"},
    {.NAME = "utf8_escape_stays_a_control", .SET = CHARSET::UTF8, .BYTE = 0x1B, .WANT = "\x1b"},
    {.NAME = "utf8_del_stays_a_control", .SET = CHARSET::UTF8, .BYTE = 0x7F, .WANT = "\x7f"},
    {.NAME = "latin1_accent", .SET = CHARSET::LATIN1, .BYTE = 0x82, .WANT = "\xe9"},
    {.NAME = "latin1_has_no_box_drawing", .SET = CHARSET::LATIN1, .BYTE = 0xC4, .WANT = "?"},
    {.NAME = "ascii_has_no_accent", .SET = CHARSET::ASCII, .BYTE = 0x82, .WANT = "?"},
    {.NAME = "cp437_unchanged", .SET = CHARSET::CP437, .BYTE = 0xDB, .WANT = "\xdb"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Encode, ::testing::ValuesIn(ENCODE_ROWS),
                         [](const auto& I) { return std::string(I.param.NAME); });

// Every character of the code page goes to a UTF-8 caller and comes back as itself.
TEST(Encode, EveryCharacterComesBackFromUtf8) {
    for (int B = 0x20; B < 0x100; B++) {
        uint8_t OUT[platform::CHARSET_MAX_BYTES];
        const size_t N = platform::CHARSET_ENCODE(CHARSET::UTF8, static_cast<uint8_t>(B), OUT);
        EXPECT_EQ(DECODE(CHARSET::UTF8, {std::string(reinterpret_cast<const char*>(OUT), N)}),
                  std::string(1, static_cast<char>(B)))
            << B;
    }
}

struct NAME_ROW {
    const char* NAME;
    const char* VALUE;
    bool KNOWN;
    CHARSET SET;
};

class Names : public ::testing::TestWithParam<NAME_ROW> {};

TEST_P(Names, AreRead) {
    CHARSET SET = CHARSET::ASCII;
    EXPECT_EQ(platform::CHARSET_NAMED(GetParam().VALUE, &SET), GetParam().KNOWN);
    if (GetParam().KNOWN) {
        EXPECT_EQ(SET, GetParam().SET);
    }
}

const NAME_ROW NAME_ROWS[] = {
    {.NAME = "cp437", .VALUE = "cp437", .KNOWN = true, .SET = CHARSET::CP437},
    {.NAME = "utf8_any_case", .VALUE = "UTF-8", .KNOWN = true, .SET = CHARSET::UTF8},
    {.NAME = "utf8_without_dash", .VALUE = "utf8", .KNOWN = true, .SET = CHARSET::UTF8},
    {.NAME = "latin1", .VALUE = "Latin1", .KNOWN = true, .SET = CHARSET::LATIN1},
    {.NAME = "ascii", .VALUE = "ascii", .KNOWN = true, .SET = CHARSET::ASCII},
    {.NAME = "unknown", .VALUE = "koi8-r", .KNOWN = false, .SET = CHARSET::CP437},
    {.NAME = "prefix_is_not_enough", .VALUE = "utf", .KNOWN = false, .SET = CHARSET::CP437},
    {.NAME = "null", .VALUE = nullptr, .KNOWN = false, .SET = CHARSET::CP437},
};

INSTANTIATE_TEST_SUITE_P(Rows, Names, ::testing::ValuesIn(NAME_ROWS),
                         [](const auto& I) { return std::string(I.param.NAME); });

} // namespace
