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
#include "rol/image.h"
#include "tests/test_support.h"
#include "tools/bankwrite.h"

namespace {

namespace fs = std::filesystem;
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
        IMAGE.assign(20000, 0);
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
        IMAGE.assign(20000, 0);
        std::copy(BYTES.begin(), BYTES.end(), IMAGE.begin());
        rol::BUFINIT2(IMAGE.data(), 20000, static_cast<int32_t>(BYTES.size()));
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

TEST(NameOrder, PairsCompareAsTheIndexIsSorted) {
    struct CASE {
        const char* name;
        const char* A;
        const char* B;
        int SIGN;
    } CASES[] = {
        {"equal", "PIANO", "PIANO", 0},
        {"small letters equal capitals", "piano", "PIANO", 0},
        {"mixed case equal", "PiAnO1", "pIaNo1", 0},
        {"case does not decide the order", "bass", "BELL", -1},
        {"digits before letters", "9", "A", -1},
        {"digit against small letter", "a", "1", 1},
        {"[ after Z", "[", "Z", 1},
        {"underscore after Z", "_", "Z", 1},
        {"backquote after small z", "`", "z", 1},
        {"underscore after small letter", "snare_", "SNAREZ", 1},
        {"beginning of another sorts first", "PIA", "PIANO", -1},
        {"longer after its beginning", "PIANO2", "PIANO", 1},
        {"empty before any name", "", "A", -1},
        {"bytes are unsigned", "\x80", "z", 1},
        {"only the 9 bytes count", "ABCDEFGHIJ", "ABCDEFGHIK", 0},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        const int R = bank::NAME_COMPARE(C.A, C.B);
        EXPECT_EQ((R > 0) - (R < 0), C.SIGN);
        const int BACK = bank::NAME_COMPARE(C.B, C.A);
        EXPECT_EQ((BACK > 0) - (BACK < 0), -C.SIGN);
    }
}

TEST(NameOrder, NameWithoutNulIsReadOverItsNineBytesOnly) {
    // Exactly 9 bytes on the heap, so a read past them is a sanitizer report.
    std::unique_ptr<char[]> FIELD(new char[9]);
    std::memcpy(FIELD.get(), "ABCDEFGHI", 9);
    EXPECT_EQ(bank::NAME_COMPARE(FIELD.get(), FIELD.get()), 0);
    EXPECT_EQ(bank::NAME_COMPARE("abcdefghi", FIELD.get()), 0);
    EXPECT_LT(bank::NAME_COMPARE("ABCDEFGH", FIELD.get()), 0);
}

TEST_F(BankTest, SearchFindsEveryEntryAndNothingOutside) {
    // Stored in small letters and capitals; the index is sorted BASS BELL organ PIANO snare.
    const BANK_DRAFT B = DRAFT_OF({"PIANO", "organ", "BELL", "snare", "BASS"});
    ASSERT_EQ(OPEN(B), 0);
    struct CASE {
        const char* name;
        const char* LOOKUP;
        int16_t RESULT;
        int16_t BASE; // the NUMBERED base of the instrument found
    } CASES[] = {
        {"first entry", "BASS", 0, 40},
        {"last entry", "SNARE", 0, 30},
        {"middle entry", "organ", 0, 10},
        {"capitals find small letters", "ORGAN", 0, 10},
        {"small letters find capitals", "piano", 0, 0},
        {"before every entry", "AAA", -3, 0},
        {"after every entry", "ZZZ", -3, 0},
        {"between two entries", "BIRD", -3, 0},
        {"beginning of an entry", "PIAN", -3, 0},
        {"entry with more after it", "PIANO2", -3, 0},
        {"empty name", "", -3, 0},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        TIMBRE T = NUMBERED(999);
        EXPECT_EQ(bank::READ_TIMBRE_DEF(C.LOOKUP, &T, &REC), C.RESULT);
        const TIMBRE WANT = C.RESULT == 0 ? NUMBERED(C.BASE) : NUMBERED(999);
        EXPECT_EQ(WORDS_OF(T), WORDS_OF(WANT));
        EXPECT_EQ(T.MODE, WANT.MODE);
        EXPECT_EQ(T.PERCVOICE, WANT.PERCVOICE);
    }
}

TEST_F(BankTest, OnlyEntriesBelowNrdefinedAreSearched) {
    struct CASE {
        const char* name;
        BANK_DRAFT B;
        const char* LOOKUP;
        int16_t RESULT;
    };
    BANK_DRAFT DELETED = DRAFT_OF({"BELL", "PIANO"});
    ASSERT_TRUE(tools::BANK_DELETE(DELETED, "PIANO"));
    BANK_DRAFT EMPTIED = DRAFT_OF({"BELL"});
    ASSERT_TRUE(tools::BANK_DELETE(EMPTIED, "BELL"));
    // A free entry just past the one in use, holding a name that sorts after it.
    BANK_DRAFT FREE_NAMED = DRAFT_OF({"BELL"});
    std::memcpy(FREE_NAMED.ENTRIES[1].TIMBRENAME, "ZED", 4);
    // NRDEFINED 0 while the entries still say they are in use.
    BANK_DRAFT NONE_DEFINED = DRAFT_OF({"BELL", "PIANO"});
    NONE_DEFINED.NRDEFINED = 0;
    // Entries below NRDEFINED are compared whatever their flag says.
    BANK_DRAFT FLAG_CLEARED = DRAFT_OF({"BELL", "PIANO"});
    FLAG_CLEARED.ENTRIES[1].USEDFLAG = 0;

    const CASE CASES[] = {
        {"one entry in use is found", DRAFT_OF({"BELL"}), "BELL", 0},
        {"one entry in use, a name after it", DRAFT_OF({"BELL"}), "CELLO", -3},
        {"one entry in use, a name before it", DRAFT_OF({"BELL"}), "BASS", -3},
        {"deleted entry's leftover name", DELETED, "-IANO", -3},
        {"deleted entry's old name", DELETED, "PIANO", -3},
        {"the entry left after a delete", DELETED, "BELL", 0},
        {"empty bank with a leftover name", EMPTIED, "-ELL", -3},
        {"free entry with a name past NRDEFINED", FREE_NAMED, "ZED", -3},
        {"NRDEFINED 0 whatever the entries say", NONE_DEFINED, "BELL", -3},
        {"entry below NRDEFINED with its flag cleared", FLAG_CLEARED, "PIANO", 0},
        {"new empty bank", BANK_DRAFT{}, "BELL", -3},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        ASSERT_EQ(OPEN(C.B), 0);
        TIMBRE T{};
        EXPECT_EQ(bank::READ_TIMBRE_DEF(C.LOOKUP, &T, &REC), C.RESULT);
    }
}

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
    ASSERT_EQ(OPEN(B), 0);

    TIMBRE T{};
    ASSERT_EQ(bank::READ_TIMBRE_DEF("bell", &T, &REC), 0);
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

TEST_F(BankTest, OpenBankResults) {
    BANK_DRAFT B = DRAFT_OF({"BELL"});
    const std::vector<uint8_t> GOOD = tools::BANK_BYTES(B);
    std::vector<uint8_t> SMALL = GOOD;
    std::memcpy(&SMALL[2], "adlib-", 6);
    std::vector<uint8_t> ODD_VERSION = GOOD;
    ODD_VERSION[0] = 0xFF;
    ODD_VERSION[1] = 0x7F;
    const std::vector<uint8_t> SIG_ONLY = {1, 0, 'A', 'D', 'L', 'I', 'B', '-'};
    struct CASE {
        const char* name;
        std::vector<uint8_t> BYTES;
        int16_t RESULT;
    } CASES[] = {
        {"a bank we wrote", GOOD, 0},
        {"signature in small letters", SMALL, -2},
        {"any version bytes", ODD_VERSION, 0},
        {"signature alone, the rest of the header zero", SIG_ONLY, 0},
        {"empty file", {}, -2},
        {"one letter of the signature wrong", {1, 0, 'A', 'D', 'L', 'I', 'B', '_'}, -2},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        const int16_t R = OPEN(C.BYTES);
        EXPECT_EQ(R, C.RESULT);
        if (R == 0) {
            EXPECT_GE(REC.BANK_ID, 0);
        } else {
            EXPECT_EQ(REC.BANK_ID, -1); // left as it was
            // The header holds the bytes read.
            std::vector<uint8_t> HEAD = C.BYTES;
            HEAD.resize(28, 0);
            EXPECT_EQ(std::memcmp(&REC.HEAD, HEAD.data(), 28), 0);
        }
    }
}

TEST_F(BankTest, MissingFileLeavesTheRecordAsItWas) {
    BANKREC BEFORE{};
    BEFORE.BANK_ID = 77;
    std::memset(&BEFORE.HEAD, 0x5A, sizeof(BEFORE.HEAD));
    BANKREC R = BEFORE;
    rol::BUFINIT2(IMAGE.data(), 20000, 0);
    EXPECT_EQ(bank::OPEN_BANK((DIR / "NONE.BNK").c_str(), 0, &R), -1);
    EXPECT_EQ(std::memcmp(&R, &BEFORE, sizeof(R)), 0);
}

TEST_F(BankTest, CloseBankTwice) {
    ASSERT_EQ(OPEN(DRAFT_OF({"BELL"})), 0);
    EXPECT_EQ(bank::CLOSE_BANK(&REC), 0);
    EXPECT_EQ(REC.BANK_ID, -1);
    EXPECT_EQ(bank::CLOSE_BANK(&REC), -1);
    EXPECT_EQ(REC.BANK_ID, -1);
}

TEST_F(BankTest, HeaderThatCannotBeTrustedFindsNothing) {
    // BELL at index 0 (record 1), PIANO at index 1 (record 0); 32 entries.
    const BANK_DRAFT B = DRAFT_OF({"PIANO", "BELL"});
    ASSERT_EQ(B.ENTRIES[0].NRREFERENCE, 1);
    const BANKHEADER OWN = tools::BANK_HEADER(B);
    const int32_t SIZE = static_cast<int32_t>(tools::BANK_BYTES(B).size());
    struct CASE {
        const char* name;
        void (*CHANGE)(BANKHEADER&, int32_t SIZE);
        int16_t BELL, PIANO;
    } CASES[] = {
        {"as written", [](BANKHEADER&, int32_t) {}, 0, 0},
        {"NRDEFINED above NRENTRY",
         [](BANKHEADER& H, int32_t) { H.NRDEFINED = static_cast<uint16_t>(H.NRENTRY + 1); }, -3,
         -3},
        {"NRENTRY 0", [](BANKHEADER& H, int32_t) { H.NRENTRY = 0; }, -3, -3},
        {"index at the end of the file", [](BANKHEADER& H, int32_t S) { H.OFFSETINDEX = S; }, -3,
         -3},
        {"index whose last entry in use is cut off",
         [](BANKHEADER& H, int32_t S) { H.OFFSETINDEX = S - 23; }, -3, -3},
        {"index before the file", [](BANKHEADER& H, int32_t) { H.OFFSETINDEX = -12; }, -3, -3},
        {"index at the top of the range",
         [](BANKHEADER& H, int32_t) { H.OFFSETINDEX = INT32_MAX - 5; }, -3, -3},
        {"NRDEFINED at the top of the range",
         [](BANKHEADER& H, int32_t) { H.NRDEFINED = H.NRENTRY = 0xFFFF; }, -3, -3},
        {"records at the end of the file", [](BANKHEADER& H, int32_t S) { H.OFFSETTIMBRE = S; }, -3,
         -3},
        // Record 1 (BELL) is cut off, record 0 (PIANO) is whole.
        {"records whose second is cut off",
         [](BANKHEADER& H, int32_t S) { H.OFFSETTIMBRE = S - 59; }, -3, 0},
        {"records before the file", [](BANKHEADER& H, int32_t) { H.OFFSETTIMBRE = -31; }, -3, -3},
        {"records at the top of the range",
         [](BANKHEADER& H, int32_t) { H.OFFSETTIMBRE = INT32_MAX; }, -3, -3},
        {"records at the bottom of the range",
         [](BANKHEADER& H, int32_t) { H.OFFSETTIMBRE = INT32_MIN; }, -3, -3},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        BANKHEADER H = OWN;
        C.CHANGE(H, SIZE);
        ASSERT_EQ(OPEN(B, &H), 0);
        TIMBRE T{};
        EXPECT_EQ(bank::READ_TIMBRE_DEF("BELL", &T, &REC), C.BELL);
        EXPECT_EQ(bank::READ_TIMBRE_DEF("PIANO", &T, &REC), C.PIANO);
    }
}

TEST_F(BankTest, EntriesThatCannotBeTrusted) {
    // A record number beyond the file; a name field with no NUL; a file cut inside the
    // records; the file shorter than the header says while the image behind it is zero.
    BANK_DRAFT FAR_RECORD = DRAFT_OF({"BELL", "PIANO"});
    FAR_RECORD.ENTRIES[1].NRREFERENCE = 0xFFFF;
    BANK_DRAFT NO_NUL = DRAFT_OF({"BELL", "PIANO"});
    std::memcpy(NO_NUL.ENTRIES[1].TIMBRENAME, "PIANOFORT", 9);
    std::vector<uint8_t> CUT = tools::BANK_BYTES(DRAFT_OF({"PIANO", "BELL"}));
    CUT.resize(CUT.size() - 30 * 30 - 1); // keeps record 0 (PIANO), cuts into record 1 (BELL)
    // The index moved to the end of the file and cut inside its second entry: a search
    // that reads only the whole first entry still finds it.
    std::vector<uint8_t> CUT_INDEX = tools::BANK_BYTES(DRAFT_OF({"PIANO", "BELL"}));
    {
        BANKHEADER H;
        std::memcpy(&H, CUT_INDEX.data(), sizeof H);
        const std::vector<uint8_t> FIRST(CUT_INDEX.begin() + H.OFFSETINDEX,
                                         CUT_INDEX.begin() + H.OFFSETINDEX + 17);
        H.OFFSETINDEX = static_cast<int32_t>(CUT_INDEX.size());
        std::memcpy(CUT_INDEX.data(), &H, sizeof H);
        CUT_INDEX.insert(CUT_INDEX.end(), FIRST.begin(), FIRST.end());
    }
    struct CASE {
        const char* name;
        std::vector<uint8_t> BYTES;
        const char* LOOKUP;
        int16_t RESULT;
    } CASES[] = {
        {"record number beyond the file", tools::BANK_BYTES(FAR_RECORD), "PIANO", -3},
        {"its neighbour is still found", tools::BANK_BYTES(FAR_RECORD), "BELL", 0},
        {"nine-byte name found by its nine bytes", tools::BANK_BYTES(NO_NUL), "pianofort", 0},
        {"nine-byte name, a longer lookup", tools::BANK_BYTES(NO_NUL), "PIANOFORTE", 0},
        {"nine-byte name, its first eight", tools::BANK_BYTES(NO_NUL), "PIANOFOR", -3},
        {"file cut inside a record", CUT, "BELL", -3},
        {"whole record before the cut", CUT, "PIANO", 0},
        {"index cut: the whole first entry", CUT_INDEX, "BELL", 0},
        {"index cut: a search that reaches the cut entry", CUT_INDEX, "PIANO", -3},
        {"index cut: a name before every entry", CUT_INDEX, "ALTO", -3},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        ASSERT_EQ(OPEN(C.BYTES), 0);
        TIMBRE T{};
        EXPECT_EQ(bank::READ_TIMBRE_DEF(C.LOOKUP, &T, &REC), C.RESULT);
    }
}

TEST_F(BankTest, ReadTimbreName) {
    BANK_DRAFT B = DRAFT_OF({"PIANO", "BELL", "ORGAN"});
    ASSERT_TRUE(tools::BANK_DELETE(B, "ORGAN"));
    ASSERT_EQ(OPEN(B), 0);
    struct CASE {
        const char* name;
        uint16_t N;
        int16_t RESULT;
        const char* WANT;
    } CASES[] = {
        {"first entry", 0, 0, "BELL"},
        {"last entry in use", 1, 0, "PIANO"},
        {"deleted entry", 2, -3, nullptr},
        {"never used entry", 3, -3, nullptr},
        {"last entry", 31, -3, nullptr},
        {"beyond NRENTRY", 32, -3, nullptr},
        {"top of the range", 0xFFFF, -3, nullptr},
    };
    for (const CASE& C : CASES) {
        SCOPED_TRACE(C.name);
        char NAME[9];
        std::memset(NAME, 'x', sizeof(NAME));
        EXPECT_EQ(bank::READ_TIMBRE_NAME(C.N, NAME, &REC), C.RESULT);
        if (C.WANT != nullptr) {
            EXPECT_STREQ(NAME, C.WANT);
        }
    }
}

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
