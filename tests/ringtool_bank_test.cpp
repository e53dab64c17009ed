// Tests of ringtool bank and ringtool timbre, run as the sysop runs them: the listing, one
// instrument's values, and the clear refusals of a missing, oversized or foreign file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bank/bank.h"
#include "tests/test_support.h"
#include "tools/bankwrite.h"

namespace {

using test_support::operator<<;
namespace fs = std::filesystem;

using test_support::RUN;
using test_support::TIMBRE_OF;
using test_support::WRITE_BYTES;

class RingtoolBankTest : public ::testing::Test {
  protected:
    void SetUp() override { DIR = test_support::FRESH_DIR("ringtool_bank_test"); }
    void TearDown() override { fs::remove_all(DIR); }

    // Runs ringtool with ARGS (plain words, no quoting needed) in DIR.
    RUN RINGTOOL(const std::string& ARGS) { return test_support::RINGTOOL(DIR, ARGS); }
    fs::path DIR;
};

struct LIST_ROW {
    const char* NAME;
    const char* ARGS;
    int STATUS;
    const char* OUT;
};

const LIST_ROW LIST_ROWS[] = {
    {.NAME = "list in index order with record numbers",
     .ARGS = "bank DEMO.BNK",
     .STATUS = 0,
     .OUT = "BELL 2\npiano 0\nSNARE 3\n"},
    {.NAME = "name looked up without regard to case",
     .ARGS = "bank demo.bnk",
     .STATUS = 0,
     .OUT = "BELL 2\npiano 0\nSNARE 3\n"},
    {.NAME = "names shown without their control bytes",
     .ARGS = "bank ODD.BNK",
     .STATUS = 0,
     .OUT = "A\\x1B[2J 0\nB\\x20C\\x5C 1\n"},
    {.NAME = "empty bank", .ARGS = "bank EMPTY.BNK", .STATUS = 0, .OUT = ""},
    {.NAME = "timbre, signed words",
     .ARGS = "timbre DEMO.BNK bell",
     .STATUS = 0,
     .OUT = "0 0 -100 -99 -98 -97 -96 -95 -94 -93 -92 -91 -90 -89 -88 -87 -86 -85 -84 -83 -82 -81 "
            "-80 -79 -78 -77 -76 -75 -74 -73\n"},
    {.NAME = "timbre, mode and drum voice",
     .ARGS = "timbre DEMO.BNK SNARE",
     .STATUS = 0,
     .OUT = "1 7 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30\n"},
};

class RingtoolBankLists : public RingtoolBankTest,
                          public ::testing::WithParamInterface<LIST_ROW> {};

TEST_P(RingtoolBankLists, AndShowsInstruments) {
    const LIST_ROW& C = GetParam();
    tools::BANK_DRAFT B;
    ASSERT_TRUE(tools::BANK_ADD(B, "piano", TIMBRE_OF(0, 0, 1)));
    ASSERT_TRUE(tools::BANK_ADD(B, "ORGAN", TIMBRE_OF(0, 0, 2)));
    ASSERT_TRUE(tools::BANK_ADD(B, "BELL", TIMBRE_OF(0, 0, -100)));
    ASSERT_TRUE(tools::BANK_ADD(B, "SNARE", TIMBRE_OF(1, 7, 3)));
    ASSERT_TRUE(tools::BANK_DELETE(B, "ORGAN"));
    ASSERT_TRUE(tools::BANK_WRITE(B, (DIR / "DEMO.BNK").string()));

    // A name that would move the sysop's cursor and clear the screen.
    tools::BANK_DRAFT ODD;
    ASSERT_TRUE(tools::BANK_ADD(ODD, "A\x1b[2J", TIMBRE_OF(0, 0, 0)));
    ASSERT_TRUE(tools::BANK_ADD(ODD, "B C\\", TIMBRE_OF(0, 0, 0)));
    ASSERT_TRUE(tools::BANK_WRITE(ODD, (DIR / "ODD.BNK").string()));
    ASSERT_TRUE(tools::BANK_WRITE(tools::BANK_DRAFT{}, (DIR / "EMPTY.BNK").string()));

    const RUN R = RINGTOOL(C.ARGS);
    EXPECT_EQ(R.STATUS, C.STATUS) << R.ERR;
    EXPECT_EQ(R.OUT, C.OUT);
    EXPECT_EQ(R.ERR, "");
}

INSTANTIATE_TEST_SUITE_P(RingtoolBank, RingtoolBankLists, ::testing::ValuesIn(LIST_ROWS),
                         test_support::ROW_NAME<LIST_ROW>);

struct REFUSE_ROW {
    const char* NAME;
    const char* ARGS;
    int STATUS;
    const char* ERR; // a part of the message
};

const REFUSE_ROW REFUSE_ROWS[] = {
    {.NAME = "missing instrument",
     .ARGS = "timbre DEMO.BNK PIANO",
     .STATUS = 1,
     .ERR = "has no instrument named PIANO"},
    {.NAME = "missing file", .ARGS = "bank NONE.BNK", .STATUS = 1, .ERR = "cannot open NONE.BNK"},
    {.NAME = "missing file, timbre",
     .ARGS = "timbre NONE.BNK BELL",
     .STATUS = 1,
     .ERR = "cannot open NONE.BNK"},
    {.NAME = "larger than the image",
     .ARGS = "bank BIG.BNK",
     .STATUS = 1,
     .ERR = "at most 20000 bytes"},
    {.NAME = "larger than the image, timbre",
     .ARGS = "timbre BIG.BNK BELL",
     .STATUS = 1,
     .ERR = "at most 20000 bytes"},
    {.NAME = "not a bank", .ARGS = "bank SONG.ROL", .STATUS = 1, .ERR = "not an instrument bank"},
    {.NAME = "not a bank, timbre",
     .ARGS = "timbre SONG.ROL BELL",
     .STATUS = 1,
     .ERR = "not an instrument bank"},
    {.NAME = "more in use than entries", .ARGS = "bank OVER.BNK", .STATUS = 1, .ERR = "damaged"},
    {.NAME = "index beyond the file", .ARGS = "bank FAR.BNK", .STATUS = 1, .ERR = "damaged"},
    {.NAME = "damaged bank finds nothing",
     .ARGS = "timbre FAR.BNK BELL",
     .STATUS = 1,
     .ERR = "has no instrument named BELL"},
    {.NAME = "bank without its name", .ARGS = "bank", .STATUS = 2, .ERR = "usage: ringtool bank"},
    {.NAME = "timbre without a name",
     .ARGS = "timbre DEMO.BNK",
     .STATUS = 2,
     .ERR = "usage: ringtool timbre"},
};

class RingtoolBankRefuses : public RingtoolBankTest,
                            public ::testing::WithParamInterface<REFUSE_ROW> {};

TEST_P(RingtoolBankRefuses, WithAClearMessage) {
    const REFUSE_ROW& C = GetParam();
    tools::BANK_DRAFT B;
    ASSERT_TRUE(tools::BANK_ADD(B, "BELL", TIMBRE_OF(0, 0, 1)));
    std::vector<uint8_t> BYTES = tools::BANK_BYTES(B);
    WRITE_BYTES(DIR / "DEMO.BNK", BYTES);
    BYTES.resize(20000, 0);
    WRITE_BYTES(DIR / "FULL.BNK", BYTES);
    BYTES.push_back(0);
    WRITE_BYTES(DIR / "BIG.BNK", BYTES);
    WRITE_BYTES(DIR / "SONG.ROL", std::vector<uint8_t>(300, 0));
    bank::BANKHEADER H = tools::BANK_HEADER(B);
    H.NRDEFINED = static_cast<uint16_t>(H.NRENTRY + 1);
    WRITE_BYTES(DIR / "OVER.BNK", tools::BANK_BYTES(B, &H));
    H = tools::BANK_HEADER(B);
    H.OFFSETINDEX = 100000;
    WRITE_BYTES(DIR / "FAR.BNK", tools::BANK_BYTES(B, &H));

    const RUN R = RINGTOOL(C.ARGS);
    EXPECT_EQ(R.STATUS, C.STATUS);
    EXPECT_EQ(R.OUT, "");
    EXPECT_NE(R.ERR.find(C.ERR), std::string::npos) << R.ERR;
}

INSTANTIATE_TEST_SUITE_P(RingtoolBank, RingtoolBankRefuses, ::testing::ValuesIn(REFUSE_ROWS),
                         test_support::ROW_NAME<REFUSE_ROW>);

// A file of exactly the image's size is a bank like any other.
TEST_F(RingtoolBankTest, AFileOfTheImagesSizeIsABank) {
    tools::BANK_DRAFT B;
    ASSERT_TRUE(tools::BANK_ADD(B, "BELL", TIMBRE_OF(0, 0, 1)));
    std::vector<uint8_t> BYTES = tools::BANK_BYTES(B);
    BYTES.resize(20000, 0);
    WRITE_BYTES(DIR / "FULL.BNK", BYTES);
    const RUN FULL = RINGTOOL("timbre FULL.BNK BELL");
    EXPECT_EQ(FULL.STATUS, 0) << FULL.ERR;
}

} // namespace
