// Tests of the instrument bank: the name order, the binary search's bounds, the unpacking
// of a stored record, opening and closing, banks whose header cannot be trusted, and the
// bank writer that makes our banks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bank/bank.h"
#include "player/player.h"
#include "rol/image.h"
#include "tests/test_support.h"
#include "tools/bankwrite.h"

namespace {

using test_support::operator<<;

namespace fs = std::filesystem;
using bank::BANK_NO_TIMBRE;
using bank::BANK_NOT_A_BANK;
using bank::BANK_OK;
using bank::BANKHEADER;
using bank::BANKREC;
using bank::TIMBRE;
using tools::BANK_DRAFT;

// A timbre whose 28 words are BASE, BASE+1, ...; MODE and PERCVOICE mark it too.
TIMBRE NUMBERED(int16_t BASE) {
    return test_support::TIMBRE_OF(static_cast<int8_t>(BASE % 2), static_cast<int8_t>(BASE % 11),
                                   BASE);
}

std::vector<int16_t> WORDS_OF(const TIMBRE& T) {
    std::vector<int16_t> W(28);
    std::memcpy(W.data(), &T.OP0, 28 * sizeof(int16_t));
    return W;
}

BANK_DRAFT DRAFT_OF(const std::vector<std::string>& NAMES) {
    BANK_DRAFT B;
    for (size_t I = 0; I < NAMES.size(); I++)
        EXPECT_TRUE(tools::BANK_ADD(B, NAMES[I], NUMBERED(static_cast<int16_t>(10 * I))));
    return B;
}

class BankTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rol::IMAGE_RESET();
        DIR = test_support::FRESH_DIR("bank_test");
        IMAGE.assign(player::BANK_IMAGE_BYTES, 0);
    }
    void TearDown() override {
        if (REC.BANK_ID >= 0) bank::CLOSE_BANK(&REC);
        rol::IMAGE_RESET();
        fs::remove_all(DIR);
    }

    // Writes BYTES as a file, loads them into the bank image as the player does and opens
    // the bank; returns OPEN_BANK's result.
    int16_t OPEN(const std::vector<uint8_t>& BYTES) {
        const std::string PATH = (DIR / "TEST.BNK").string();
        test_support::WRITE_BYTES(PATH, BYTES);
        IMAGE.assign(player::BANK_IMAGE_BYTES, 0);
        std::copy(BYTES.begin(), BYTES.end(), IMAGE.begin());
        rol::BUFINIT2(IMAGE.data(), player::BANK_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
        if (REC.BANK_ID >= 0) bank::CLOSE_BANK(&REC);
        REC.BANK_ID = -1;
        return bank::OPEN_BANK(PATH.c_str(), 0, &REC);
    }
    int16_t OPEN(const BANK_DRAFT& B, const BANKHEADER* HEAD = nullptr) {
        return OPEN(tools::BANK_BYTES(B, HEAD));
    }

    fs::path DIR;
    std::vector<uint8_t> IMAGE;
    BANKREC REC{-1, {}};
};

struct NAME_ORDER_ROW {
    const char* NAME;
    const char* A;
    const char* B;
    int SIGN;
};
const NAME_ORDER_ROW NAME_ORDER_ROWS[] = {
    {.NAME = "equal", .A = "PIANO", .B = "PIANO", .SIGN = 0},
    {.NAME = "small letters equal capitals", .A = "piano", .B = "PIANO", .SIGN = 0},
    {.NAME = "mixed case equal", .A = "PiAnO1", .B = "pIaNo1", .SIGN = 0},
    {.NAME = "case does not decide the order", .A = "bass", .B = "BELL", .SIGN = -1},
    {.NAME = "digits before letters", .A = "9", .B = "A", .SIGN = -1},
    {.NAME = "digit against small letter", .A = "a", .B = "1", .SIGN = 1},
    {.NAME = "[ after Z", .A = "[", .B = "Z", .SIGN = 1},
    {.NAME = "underscore after Z", .A = "_", .B = "Z", .SIGN = 1},
    {.NAME = "backquote after small z", .A = "`", .B = "z", .SIGN = 1},
    {.NAME = "underscore after small letter", .A = "snare_", .B = "SNAREZ", .SIGN = 1},
    {.NAME = "beginning of another sorts first", .A = "PIA", .B = "PIANO", .SIGN = -1},
    {.NAME = "longer after its beginning", .A = "PIANO2", .B = "PIANO", .SIGN = 1},
    {.NAME = "empty before any name", .A = "", .B = "A", .SIGN = -1},
    {.NAME = "bytes are unsigned", .A = "\x80", .B = "z", .SIGN = 1},
    {.NAME = "only the 9 bytes count", .A = "ABCDEFGHIJ", .B = "ABCDEFGHIK", .SIGN = 0},
};

class NameOrderPairs : public ::testing::TestWithParam<NAME_ORDER_ROW> {};

TEST_P(NameOrderPairs, CompareAsTheIndexIsSorted) {
    const NAME_ORDER_ROW& C = GetParam();
    const int R = bank::NAME_COMPARE(C.A, C.B);
    EXPECT_EQ((R > 0) - (R < 0), C.SIGN);
    const int BACK = bank::NAME_COMPARE(C.B, C.A);
    EXPECT_EQ((BACK > 0) - (BACK < 0), -C.SIGN);
}

INSTANTIATE_TEST_SUITE_P(NameOrder, NameOrderPairs, ::testing::ValuesIn(NAME_ORDER_ROWS),
                         test_support::ROW_NAME<NAME_ORDER_ROW>);

TEST(NameOrder, NameWithoutNulIsReadOverItsNineBytesOnly) {
    // Exactly 9 bytes on the heap, so a read past them is a sanitizer report.
    std::unique_ptr<char[]> FIELD(new char[9]);
    std::memcpy(FIELD.get(), "ABCDEFGHI", 9);
    EXPECT_EQ(bank::NAME_COMPARE(FIELD.get(), FIELD.get()), 0);
    EXPECT_EQ(bank::NAME_COMPARE("abcdefghi", FIELD.get()), 0);
    EXPECT_LT(bank::NAME_COMPARE("ABCDEFGH", FIELD.get()), 0);
}

struct SEARCH_ROW {
    const char* NAME;
    const char* LOOKUP;
    int16_t RESULT;
    int16_t BASE = 0; // the NUMBERED base of the instrument found
};
const SEARCH_ROW SEARCH_ROWS[] = {
    {.NAME = "first entry", .LOOKUP = "BASS", .RESULT = BANK_OK, .BASE = 40},
    {.NAME = "last entry", .LOOKUP = "SNARE", .RESULT = BANK_OK, .BASE = 30},
    {.NAME = "middle entry", .LOOKUP = "organ", .RESULT = BANK_OK, .BASE = 10},
    {.NAME = "capitals find small letters", .LOOKUP = "ORGAN", .RESULT = BANK_OK, .BASE = 10},
    {.NAME = "small letters find capitals", .LOOKUP = "piano", .RESULT = BANK_OK},
    {.NAME = "before every entry", .LOOKUP = "AAA", .RESULT = BANK_NO_TIMBRE},
    {.NAME = "after every entry", .LOOKUP = "ZZZ", .RESULT = BANK_NO_TIMBRE},
    {.NAME = "between two entries", .LOOKUP = "BIRD", .RESULT = BANK_NO_TIMBRE},
    {.NAME = "beginning of an entry", .LOOKUP = "PIAN", .RESULT = BANK_NO_TIMBRE},
    {.NAME = "entry with more after it", .LOOKUP = "PIANO2", .RESULT = BANK_NO_TIMBRE},
    {.NAME = "empty name", .LOOKUP = "", .RESULT = BANK_NO_TIMBRE},
};

class BankSearch : public BankTest, public ::testing::WithParamInterface<SEARCH_ROW> {};

TEST_P(BankSearch, FindsEveryEntryAndNothingOutside) {
    const SEARCH_ROW& C = GetParam();
    // Stored in small letters and capitals; the index is sorted BASS BELL organ PIANO snare.
    const BANK_DRAFT B = DRAFT_OF({"PIANO", "organ", "BELL", "snare", "BASS"});
    ASSERT_EQ(OPEN(B), BANK_OK);
    TIMBRE T = NUMBERED(999);
    EXPECT_EQ(bank::READ_TIMBRE_DEF(C.LOOKUP, &T, &REC), C.RESULT);
    const TIMBRE WANT = C.RESULT == BANK_OK ? NUMBERED(C.BASE) : NUMBERED(999);
    EXPECT_EQ(WORDS_OF(T), WORDS_OF(WANT));
    EXPECT_EQ(T.MODE, WANT.MODE);
    EXPECT_EQ(T.PERCVOICE, WANT.PERCVOICE);
}

INSTANTIATE_TEST_SUITE_P(Bank, BankSearch, ::testing::ValuesIn(SEARCH_ROWS),
                         test_support::ROW_NAME<SEARCH_ROW>);

// The banks of the NRDEFINED rows.
BANK_DRAFT BELL_ONLY() {
    return DRAFT_OF({"BELL"});
}
BANK_DRAFT DELETED() {
    BANK_DRAFT B = DRAFT_OF({"BELL", "PIANO"});
    EXPECT_TRUE(tools::BANK_DELETE(B, "PIANO"));
    return B;
}
BANK_DRAFT EMPTIED() {
    BANK_DRAFT B = DRAFT_OF({"BELL"});
    EXPECT_TRUE(tools::BANK_DELETE(B, "BELL"));
    return B;
}
// A free entry just past the one in use, holding a name that sorts after it.
BANK_DRAFT FREE_NAMED() {
    BANK_DRAFT B = DRAFT_OF({"BELL"});
    std::memcpy(B.ENTRIES[1].TIMBRENAME, "ZED", 4);
    return B;
}
// NRDEFINED 0 while the entries still say they are in use.
BANK_DRAFT NONE_DEFINED() {
    BANK_DRAFT B = DRAFT_OF({"BELL", "PIANO"});
    B.NRDEFINED = 0;
    return B;
}
// Entries below NRDEFINED are compared whatever their flag says.
BANK_DRAFT FLAG_CLEARED() {
    BANK_DRAFT B = DRAFT_OF({"BELL", "PIANO"});
    B.ENTRIES[1].USEDFLAG = 0;
    return B;
}
BANK_DRAFT NEW_EMPTY() {
    return BANK_DRAFT{};
}

struct NRDEFINED_ROW {
    const char* NAME;
    BANK_DRAFT (*BANK)();
    const char* LOOKUP;
    int16_t RESULT;
};
const NRDEFINED_ROW NRDEFINED_ROWS[] = {
    {.NAME = "one entry in use is found", .BANK = BELL_ONLY, .LOOKUP = "BELL", .RESULT = BANK_OK},
    {.NAME = "one entry in use, a name after it",
     .BANK = BELL_ONLY,
     .LOOKUP = "CELLO",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "one entry in use, a name before it",
     .BANK = BELL_ONLY,
     .LOOKUP = "BASS",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "deleted entry's leftover name",
     .BANK = DELETED,
     .LOOKUP = "-IANO",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "deleted entry's old name",
     .BANK = DELETED,
     .LOOKUP = "PIANO",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "the entry left after a delete", .BANK = DELETED, .LOOKUP = "BELL", .RESULT = BANK_OK},
    {.NAME = "empty bank with a leftover name",
     .BANK = EMPTIED,
     .LOOKUP = "-ELL",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "free entry with a name past NRDEFINED",
     .BANK = FREE_NAMED,
     .LOOKUP = "ZED",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "NRDEFINED 0 whatever the entries say",
     .BANK = NONE_DEFINED,
     .LOOKUP = "BELL",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "entry below NRDEFINED with its flag cleared",
     .BANK = FLAG_CLEARED,
     .LOOKUP = "PIANO",
     .RESULT = BANK_OK},
    {.NAME = "new empty bank", .BANK = NEW_EMPTY, .LOOKUP = "BELL", .RESULT = BANK_NO_TIMBRE},
};

class BankNrdefined : public BankTest, public ::testing::WithParamInterface<NRDEFINED_ROW> {};

TEST_P(BankNrdefined, OnlyEntriesBelowItAreSearched) {
    const NRDEFINED_ROW& C = GetParam();
    ASSERT_EQ(OPEN(C.BANK()), BANK_OK);
    TIMBRE T{};
    EXPECT_EQ(bank::READ_TIMBRE_DEF(C.LOOKUP, &T, &REC), C.RESULT);
}

INSTANTIATE_TEST_SUITE_P(Bank, BankNrdefined, ::testing::ValuesIn(NRDEFINED_ROWS),
                         test_support::ROW_NAME<NRDEFINED_ROW>);

TEST_F(BankTest, StoredBytesUnpackAsSignedWordsInDriverOrder) {
    BANK_DRAFT B = DRAFT_OF({"BELL"});
    bank::PACKEDTIMBRE& P = B.RECORDS[B.ENTRIES[0].NRREFERENCE];
    P.MODE = 1;
    P.PERCVOICE = 7;
    for (int I = 0; I < 26; I++) P.PARAM[I] = static_cast<int8_t>(I + 20);
    P.PARAM[4] = 0x3F;                       // OP0.SUSTLEVEL
    P.PARAM[13] = 0x01;                      // OP1.KSL
    P.PARAM[8] = static_cast<int8_t>(0xFF);  // OP0.OUTPUT
    P.PARAM[25] = static_cast<int8_t>(0x80); // OP1.FM
    P.WAVE0 = static_cast<int8_t>(0xFF);
    P.WAVE1 = 0x7F;
    ASSERT_EQ(OPEN(B), BANK_OK);

    TIMBRE T{};
    ASSERT_EQ(bank::READ_TIMBRE_DEF("bell", &T, &REC), BANK_OK);
    EXPECT_EQ(T.MODE, 1);
    EXPECT_EQ(T.PERCVOICE, 7);
    EXPECT_EQ(T.OP0.SUSTLEVEL, 63);
    EXPECT_EQ(T.OP1.KSL, 1);
    EXPECT_EQ(T.OP0.OUTPUT, -1);
    EXPECT_EQ(T.OP1.FM, -128);
    EXPECT_EQ(T.WAVE0, -1);
    EXPECT_EQ(T.WAVE1, 127);
    std::vector<int16_t> WANT;
    for (int I = 0; I < 26; I++) WANT.push_back(static_cast<int8_t>(P.PARAM[I]));
    WANT.push_back(-1);
    WANT.push_back(127);
    EXPECT_EQ(WORDS_OF(T), WANT);
    // The field names sit where the driver reads them.
    const std::vector<int16_t> W = WORDS_OF(T);
    EXPECT_EQ(W[0], T.OP0.KSL);
    EXPECT_EQ(W[12], T.OP0.FM);
    EXPECT_EQ(W[14], T.OP1.FREQMULT);
    EXPECT_EQ(W[21], T.OP1.OUTPUT);
}

// The files of the OPEN_BANK rows.
std::vector<uint8_t> GOOD() {
    return tools::BANK_BYTES(DRAFT_OF({"BELL"}));
}
std::vector<uint8_t> SMALL() {
    std::vector<uint8_t> B = GOOD();
    std::memcpy(&B[2], "adlib-", 6);
    return B;
}
std::vector<uint8_t> ODD_VERSION() {
    std::vector<uint8_t> B = GOOD();
    B[0] = 0xFF;
    B[1] = 0x7F;
    return B;
}
std::vector<uint8_t> SIG_ONLY() {
    return {1, 0, 'A', 'D', 'L', 'I', 'B', '-'};
}
std::vector<uint8_t> EMPTY_FILE() {
    return {};
}
std::vector<uint8_t> SIG_WRONG() {
    return {1, 0, 'A', 'D', 'L', 'I', 'B', '_'};
}

struct OPEN_ROW {
    const char* NAME;
    std::vector<uint8_t> (*BYTES)();
    int16_t RESULT;
};
const OPEN_ROW OPEN_ROWS[] = {
    {.NAME = "a bank we wrote", .BYTES = GOOD, .RESULT = BANK_OK},
    {.NAME = "signature in small letters", .BYTES = SMALL, .RESULT = BANK_NOT_A_BANK},
    {.NAME = "any version bytes", .BYTES = ODD_VERSION, .RESULT = BANK_OK},
    {.NAME = "signature alone, the rest of the header zero", .BYTES = SIG_ONLY, .RESULT = BANK_OK},
    {.NAME = "empty file", .BYTES = EMPTY_FILE, .RESULT = BANK_NOT_A_BANK},
    {.NAME = "one letter of the signature wrong", .BYTES = SIG_WRONG, .RESULT = BANK_NOT_A_BANK},
};

class BankOpen : public BankTest, public ::testing::WithParamInterface<OPEN_ROW> {};

TEST_P(BankOpen, Results) {
    const OPEN_ROW& C = GetParam();
    const std::vector<uint8_t> BYTES = C.BYTES();
    const int16_t R = OPEN(BYTES);
    EXPECT_EQ(R, C.RESULT);
    if (R == BANK_OK) {
        EXPECT_GE(REC.BANK_ID, 0);
    } else {
        EXPECT_EQ(REC.BANK_ID, -1); // left as it was
        // The header holds the bytes read.
        std::vector<uint8_t> HEAD = BYTES;
        HEAD.resize(28, 0);
        EXPECT_EQ(std::memcmp(&REC.HEAD, HEAD.data(), 28), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Bank, BankOpen, ::testing::ValuesIn(OPEN_ROWS),
                         test_support::ROW_NAME<OPEN_ROW>);

TEST_F(BankTest, MissingFileLeavesTheRecordAsItWas) {
    BANKREC BEFORE{};
    BEFORE.BANK_ID = 77;
    std::memset(&BEFORE.HEAD, 0x5A, sizeof(BEFORE.HEAD));
    BANKREC R = BEFORE;
    rol::BUFINIT2(IMAGE.data(), player::BANK_IMAGE_BYTES, 0);
    EXPECT_EQ(bank::OPEN_BANK((DIR / "NONE.BNK").c_str(), 0, &R), bank::BANK_NO_FILE);
    EXPECT_EQ(std::memcmp(&R, &BEFORE, sizeof(R)), 0);
}

TEST_F(BankTest, CloseBankTwice) {
    ASSERT_EQ(OPEN(DRAFT_OF({"BELL"})), BANK_OK);
    EXPECT_EQ(bank::CLOSE_BANK(&REC), 0);
    EXPECT_EQ(REC.BANK_ID, -1);
    EXPECT_EQ(bank::CLOSE_BANK(&REC), -1);
    EXPECT_EQ(REC.BANK_ID, -1);
}

struct HEADER_ROW {
    const char* NAME;
    void (*CHANGE)(BANKHEADER&, int32_t SIZE);
    int16_t BELL, PIANO;
};
const HEADER_ROW HEADER_ROWS[] = {
    {.NAME = "as written",
     .CHANGE = [](BANKHEADER&, int32_t) {},
     .BELL = BANK_OK,
     .PIANO = BANK_OK},
    {.NAME = "NRDEFINED above NRENTRY",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.NRDEFINED = static_cast<uint16_t>(H.NRENTRY + 1); },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "NRENTRY 0",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.NRENTRY = 0; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "index at the end of the file",
     .CHANGE = [](BANKHEADER& H, int32_t S) { H.OFFSETINDEX = S; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "index whose last entry in use is cut off",
     .CHANGE = [](BANKHEADER& H, int32_t S) { H.OFFSETINDEX = S - 23; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "index before the file",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.OFFSETINDEX = -12; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "index at the top of the range",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.OFFSETINDEX = INT32_MAX - 5; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "NRDEFINED at the top of the range",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.NRDEFINED = H.NRENTRY = 0xFFFF; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "records at the end of the file",
     .CHANGE = [](BANKHEADER& H, int32_t S) { H.OFFSETTIMBRE = S; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    // Record 1 (BELL) is cut off, record 0 (PIANO) is whole.
    {.NAME = "records whose second is cut off",
     .CHANGE = [](BANKHEADER& H, int32_t S) { H.OFFSETTIMBRE = S - 59; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_OK},
    {.NAME = "records before the file",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.OFFSETTIMBRE = -31; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "records at the top of the range",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.OFFSETTIMBRE = INT32_MAX; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
    {.NAME = "records at the bottom of the range",
     .CHANGE = [](BANKHEADER& H, int32_t) { H.OFFSETTIMBRE = INT32_MIN; },
     .BELL = BANK_NO_TIMBRE,
     .PIANO = BANK_NO_TIMBRE},
};

class BankHeader : public BankTest, public ::testing::WithParamInterface<HEADER_ROW> {};

TEST_P(BankHeader, ThatCannotBeTrustedFindsNothing) {
    const HEADER_ROW& C = GetParam();
    // BELL at index 0 (record 1), PIANO at index 1 (record 0); 32 entries.
    const BANK_DRAFT B = DRAFT_OF({"PIANO", "BELL"});
    ASSERT_EQ(B.ENTRIES[0].NRREFERENCE, 1);
    BANKHEADER H = tools::BANK_HEADER(B);
    C.CHANGE(H, static_cast<int32_t>(tools::BANK_BYTES(B).size()));
    ASSERT_EQ(OPEN(B, &H), BANK_OK);
    TIMBRE T{};
    EXPECT_EQ(bank::READ_TIMBRE_DEF("BELL", &T, &REC), C.BELL);
    EXPECT_EQ(bank::READ_TIMBRE_DEF("PIANO", &T, &REC), C.PIANO);
}

INSTANTIATE_TEST_SUITE_P(Bank, BankHeader, ::testing::ValuesIn(HEADER_ROWS),
                         test_support::ROW_NAME<HEADER_ROW>);

// The files of the entry rows: a record number beyond the file; a name field with no NUL;
// a file cut inside the records; the file shorter than the header says while the image
// behind it is zero.
std::vector<uint8_t> FAR_RECORD() {
    BANK_DRAFT B = DRAFT_OF({"BELL", "PIANO"});
    B.ENTRIES[1].NRREFERENCE = 0xFFFF;
    return tools::BANK_BYTES(B);
}
std::vector<uint8_t> NO_NUL() {
    BANK_DRAFT B = DRAFT_OF({"BELL", "PIANO"});
    std::memcpy(B.ENTRIES[1].TIMBRENAME, "PIANOFORT", 9);
    return tools::BANK_BYTES(B);
}
std::vector<uint8_t> CUT() {
    std::vector<uint8_t> B = tools::BANK_BYTES(DRAFT_OF({"PIANO", "BELL"}));
    B.resize(B.size() - 30 * 30 - 1); // keeps record 0 (PIANO), cuts into record 1 (BELL)
    return B;
}
// The index moved to the end of the file and cut inside its second entry: a search that
// reads only the whole first entry still finds it.
std::vector<uint8_t> CUT_INDEX() {
    std::vector<uint8_t> B = tools::BANK_BYTES(DRAFT_OF({"PIANO", "BELL"}));
    BANKHEADER H;
    std::memcpy(&H, B.data(), sizeof H);
    const std::vector<uint8_t> FIRST(B.begin() + H.OFFSETINDEX, B.begin() + H.OFFSETINDEX + 17);
    H.OFFSETINDEX = static_cast<int32_t>(B.size());
    std::memcpy(B.data(), &H, sizeof H);
    B.insert(B.end(), FIRST.begin(), FIRST.end());
    return B;
}

struct ENTRY_ROW {
    const char* NAME;
    std::vector<uint8_t> (*BYTES)();
    const char* LOOKUP;
    int16_t RESULT;
};
const ENTRY_ROW ENTRY_ROWS[] = {
    {.NAME = "record number beyond the file",
     .BYTES = FAR_RECORD,
     .LOOKUP = "PIANO",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "its neighbour is still found",
     .BYTES = FAR_RECORD,
     .LOOKUP = "BELL",
     .RESULT = BANK_OK},
    {.NAME = "nine-byte name found by its nine bytes",
     .BYTES = NO_NUL,
     .LOOKUP = "pianofort",
     .RESULT = BANK_OK},
    {.NAME = "nine-byte name, a longer lookup",
     .BYTES = NO_NUL,
     .LOOKUP = "PIANOFORTE",
     .RESULT = BANK_OK},
    {.NAME = "nine-byte name, its first eight",
     .BYTES = NO_NUL,
     .LOOKUP = "PIANOFOR",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "file cut inside a record", .BYTES = CUT, .LOOKUP = "BELL", .RESULT = BANK_NO_TIMBRE},
    {.NAME = "whole record before the cut", .BYTES = CUT, .LOOKUP = "PIANO", .RESULT = BANK_OK},
    {.NAME = "index cut: the whole first entry",
     .BYTES = CUT_INDEX,
     .LOOKUP = "BELL",
     .RESULT = BANK_OK},
    {.NAME = "index cut: a search that reaches the cut entry",
     .BYTES = CUT_INDEX,
     .LOOKUP = "PIANO",
     .RESULT = BANK_NO_TIMBRE},
    {.NAME = "index cut: a name before every entry",
     .BYTES = CUT_INDEX,
     .LOOKUP = "ALTO",
     .RESULT = BANK_NO_TIMBRE},
};

class BankEntries : public BankTest, public ::testing::WithParamInterface<ENTRY_ROW> {};

TEST_P(BankEntries, ThatCannotBeTrusted) {
    const ENTRY_ROW& C = GetParam();
    ASSERT_EQ(OPEN(C.BYTES()), BANK_OK);
    TIMBRE T{};
    EXPECT_EQ(bank::READ_TIMBRE_DEF(C.LOOKUP, &T, &REC), C.RESULT);
}

INSTANTIATE_TEST_SUITE_P(Bank, BankEntries, ::testing::ValuesIn(ENTRY_ROWS),
                         test_support::ROW_NAME<ENTRY_ROW>);

struct TIMBRE_NAME_ROW {
    const char* NAME;
    uint16_t N;
    int16_t RESULT;
    const char* WANT = nullptr;
};
const TIMBRE_NAME_ROW TIMBRE_NAME_ROWS[] = {
    {.NAME = "first entry", .N = 0, .RESULT = BANK_OK, .WANT = "BELL"},
    {.NAME = "last entry in use", .N = 1, .RESULT = BANK_OK, .WANT = "PIANO"},
    {
        .NAME = "deleted entry",
        .N = 2,
        .RESULT = BANK_NO_TIMBRE,
    },
    {
        .NAME = "never used entry",
        .N = 3,
        .RESULT = BANK_NO_TIMBRE,
    },
    {
        .NAME = "last entry",
        .N = 31,
        .RESULT = BANK_NO_TIMBRE,
    },
    {
        .NAME = "beyond NRENTRY",
        .N = 32,
        .RESULT = BANK_NO_TIMBRE,
    },
    {
        .NAME = "top of the range",
        .N = 0xFFFF,
        .RESULT = BANK_NO_TIMBRE,
    },
};

class BankTimbreName : public BankTest, public ::testing::WithParamInterface<TIMBRE_NAME_ROW> {};

TEST_P(BankTimbreName, Read) {
    const TIMBRE_NAME_ROW& C = GetParam();
    BANK_DRAFT B = DRAFT_OF({"PIANO", "BELL", "ORGAN"});
    ASSERT_TRUE(tools::BANK_DELETE(B, "ORGAN"));
    ASSERT_EQ(OPEN(B), BANK_OK);
    char NAME[9];
    std::memset(NAME, 'x', sizeof(NAME));
    EXPECT_EQ(bank::READ_TIMBRE_NAME(C.N, NAME, &REC), C.RESULT);
    if (C.WANT != nullptr) {
        EXPECT_STREQ(NAME, C.WANT);
    }
}

INSTANTIATE_TEST_SUITE_P(Bank, BankTimbreName, ::testing::ValuesIn(TIMBRE_NAME_ROWS),
                         test_support::ROW_NAME<TIMBRE_NAME_ROW>);

TEST(BankWriter, NewBankIsTheHeaderAlone) {
    const std::vector<uint8_t> BYTES = tools::BANK_BYTES(BANK_DRAFT{});
    ASSERT_EQ(BYTES.size(), 28u);
    BANKHEADER H;
    std::memcpy(&H, BYTES.data(), 28);
    EXPECT_EQ(H.MAJORVERSION, 1);
    EXPECT_EQ(H.MINORVERSION, 0);
    EXPECT_EQ(std::memcmp(H.SIG, "ADLIB-", 6), 0);
    EXPECT_EQ(H.NRDEFINED, 0);
    EXPECT_EQ(H.NRENTRY, 0);
    EXPECT_EQ(H.OFFSETINDEX, 28);
    EXPECT_EQ(H.OFFSETTIMBRE, 28);
    for (uint8_t F : H.FILLER) EXPECT_EQ(F, 0);
}

// The layout and the invariants of a written bank, after adds, a replace and deletes.
TEST(BankWriter, KeepsTheIndexSortedAndRecordsPaired) {
    BANK_DRAFT B;
    std::vector<std::string> NAMES;
    for (int I = 0; I < 33; I++) {
        // Names in an order that is not the name order: N32, N31, ... N00.
        char NAME[9];
        std::snprintf(NAME, sizeof(NAME), "n%02d", 32 - I);
        ASSERT_TRUE(tools::BANK_ADD(B, NAME, NUMBERED(static_cast<int16_t>(I))));
        if (I == 31) {
            // Full at 32: the next add grows the index.
            EXPECT_EQ(B.ENTRIES.size(), 32u);
            EXPECT_EQ(tools::BANK_HEADER(B).OFFSETTIMBRE, 28 + 32 * 12);
        }
    }
    EXPECT_EQ(B.ENTRIES.size(), 64u);
    const BANKHEADER H = tools::BANK_HEADER(B);
    EXPECT_EQ(H.OFFSETTIMBRE, 28 + 32 * 12 + 384);
    EXPECT_EQ(tools::BANK_BYTES(B).size(), 28u + 64 * 12 + 64 * 30);
    // The 33rd instrument took the first of the new entries' records.
    ASSERT_TRUE(tools::BANK_ADD(B, "N05", NUMBERED(500))); // replaces n05
    ASSERT_TRUE(tools::BANK_DELETE(B, "n10"));
    ASSERT_TRUE(tools::BANK_DELETE(B, "N00"));
    EXPECT_FALSE(tools::BANK_DELETE(B, "N00"));
    EXPECT_EQ(B.NRDEFINED, 31);

    std::vector<bool> SEEN(B.ENTRIES.size(), false);
    for (size_t I = 0; I < B.ENTRIES.size(); I++) {
        SCOPED_TRACE(I);
        const bank::BANKENTRY& E = B.ENTRIES[I];
        ASSERT_LT(E.NRREFERENCE, SEEN.size());
        EXPECT_FALSE(SEEN[E.NRREFERENCE]);
        SEEN[E.NRREFERENCE] = true;
        EXPECT_EQ(E.USEDFLAG != 0, I < B.NRDEFINED);
        if (I > 0 && I < B.NRDEFINED) {
            EXPECT_LT(bank::NAME_COMPARE(B.ENTRIES[I - 1].TIMBRENAME, E.TIMBRENAME), 0);
        }
    }
    // Deleted entries keep their names behind a '-', the latest deleted first.
    EXPECT_STREQ(B.ENTRIES[31].TIMBRENAME, "-00");
    EXPECT_STREQ(B.ENTRIES[32].TIMBRENAME, "-10");
    EXPECT_EQ(B.ENTRIES[33].TIMBRENAME[0], '\0');
    // The 33rd add (n00, now deleted) took record 32, the first new one.
    EXPECT_EQ(B.ENTRIES[31].NRREFERENCE, 32);
    EXPECT_EQ(B.ENTRIES[33].NRREFERENCE, 33);

    EXPECT_FALSE(tools::BANK_ADD(B, "", NUMBERED(0)));
    EXPECT_FALSE(tools::BANK_ADD(B, "NINECHARS", NUMBERED(0)));
    EXPECT_FALSE(tools::BANK_ADD(B, std::string("A\0B", 3), NUMBERED(0)));
}

TEST(BankWriter, PackingKeepsTheLowEightBits) {
    TIMBRE T = NUMBERED(0);
    T.OP0.KSL = -1;
    T.OP1.FM = 0x17F;
    T.WAVE1 = 0x180;
    const bank::PACKEDTIMBRE P = tools::PACK_TIMBRE(T);
    EXPECT_EQ(P.PARAM[0], -1);
    EXPECT_EQ(P.PARAM[1], 1);
    EXPECT_EQ(P.PARAM[25], 0x7F);
    EXPECT_EQ(P.WAVE0, 26);
    EXPECT_EQ(P.WAVE1, -128);
}

// The fuzz target's seed corpus, made by the writer: a new bank, a bank with a deleted
// entry, and the malformed headers and entries the lookup must survive.
std::vector<std::pair<std::string, std::vector<uint8_t>>> SEEDS() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> OUT;
    BANK_DRAFT B;
    OUT.emplace_back("empty.bnk", tools::BANK_BYTES(B));
    const char* const NAMES[] = {"PIANO", "organ", "BELL", "bass", "SNARE", "tom"};
    for (int I = 0; I < 6; I++) {
        TIMBRE T = NUMBERED(static_cast<int16_t>(I * 9 - 100));
        T.MODE = static_cast<int8_t>(I & 1);
        T.PERCVOICE = static_cast<int8_t>(6 + I % 5);
        EXPECT_TRUE(tools::BANK_ADD(B, NAMES[I], T));
    }
    EXPECT_TRUE(tools::BANK_DELETE(B, "tom"));
    OUT.emplace_back("six_one_deleted.bnk", tools::BANK_BYTES(B));
    BANKHEADER H = tools::BANK_HEADER(B);
    H.NRDEFINED = 40;
    OUT.emplace_back("nrdefined_over.bnk", tools::BANK_BYTES(B, &H));
    H = tools::BANK_HEADER(B);
    H.OFFSETINDEX = 19990;
    H.OFFSETTIMBRE = 0x7FFFFFF0;
    OUT.emplace_back("offsets_beyond.bnk", tools::BANK_BYTES(B, &H));
    std::vector<uint8_t> CUT = tools::BANK_BYTES(B);
    CUT.resize(500);
    OUT.emplace_back("cut.bnk", CUT);
    BANK_DRAFT ODD = B;
    std::memcpy(ODD.ENTRIES[4].TIMBRENAME, "SNAREDRUM", 9);
    ODD.ENTRIES[0].NRREFERENCE = 0xFFFF;
    OUT.emplace_back("no_nul_far_record.bnk", tools::BANK_BYTES(ODD));
    return OUT;
}

TEST(BankWriter, FuzzSeedsAreCurrent) {
    test_support::EXPECT_SEEDS_CURRENT("bank_fuzz", SEEDS());
}

} // namespace
