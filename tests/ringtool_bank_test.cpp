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

TEST_F(RingtoolBankTest, ListsAndShowsInstruments) {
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

    struct CASE {
        const char* name;
        const char* ARGS;
        int STATUS;
        const char* OUT;
    } CASES[] = {
        {"list in index order with record numbers", "bank DEMO.BNK", 0,
         "BELL 2\npiano 0\nSNARE 3\n"},
        {"name looked up without regard to case", "bank demo.bnk", 0, "BELL 2\npiano 0\nSNARE 3\n"},
        {"names shown without their control bytes", "bank ODD.BNK", 0,
         "A\\x1B[2J 0\nB\\x20C\\x5C 1\n"},
        {"empty bank", "bank EMPTY.BNK", 0, ""},
        {"timbre, signed words", "timbre DEMO.BNK bell", 0,
         "0 0 -100 -99 -98 -97 -96 -95 -94 -93 -92 -91 -90 -89 -88 -87 -86 -85 -84 -83 -82 -81 "
         "-80 -79 -78 -77 -76 -75 -74 -73\n"},
        {"timbre, mode and drum voice", "timbre DEMO.BNK SNARE", 0,
         "1 7 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30\n"},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        const RUN R = RINGTOOL(C.ARGS);
        EXPECT_EQ(R.STATUS, C.STATUS) << R.ERR;
        EXPECT_EQ(R.OUT, C.OUT);
        EXPECT_EQ(R.ERR, "");
    }
}

TEST_F(RingtoolBankTest, RefusesWithAClearMessage) {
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

    struct CASE {
        const char* name;
        const char* ARGS;
        int STATUS;
        const char* ERR; // a part of the message
    } CASES[] = {
        {"missing instrument", "timbre DEMO.BNK PIANO", 1, "has no instrument named PIANO"},
        {"missing file", "bank NONE.BNK", 1, "cannot open NONE.BNK"},
        {"missing file, timbre", "timbre NONE.BNK BELL", 1, "cannot open NONE.BNK"},
        {"larger than the image", "bank BIG.BNK", 1, "at most 20000 bytes"},
        {"larger than the image, timbre", "timbre BIG.BNK BELL", 1, "at most 20000 bytes"},
        {"not a bank", "bank SONG.ROL", 1, "not an instrument bank"},
        {"not a bank, timbre", "timbre SONG.ROL BELL", 1, "not an instrument bank"},
        {"more in use than entries", "bank OVER.BNK", 1, "damaged"},
        {"index beyond the file", "bank FAR.BNK", 1, "damaged"},
        {"damaged bank finds nothing", "timbre FAR.BNK BELL", 1, "has no instrument named BELL"},
        {"bank without its name", "bank", 2, "usage: ringtool bank"},
        {"timbre without a name", "timbre DEMO.BNK", 2, "usage: ringtool timbre"},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        const RUN R = RINGTOOL(C.ARGS);
        EXPECT_EQ(R.STATUS, C.STATUS);
        EXPECT_EQ(R.OUT, "");
        EXPECT_NE(R.ERR.find(C.ERR), std::string::npos) << R.ERR;
    }
    // A file of exactly the image's size is a bank like any other.
    const RUN FULL = RINGTOOL("timbre FULL.BNK BELL");
    EXPECT_EQ(FULL.STATUS, 0) << FULL.ERR;
}

} // namespace
