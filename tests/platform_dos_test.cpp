// Tests of the DOS services: text files read as DOS text mode reads them, DOS-style name
// lookup, binary handles, one-write appends, and the clock in the local time zone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos/dos.h"
#include "tests/test_support.h"

namespace {

using test_support::ROW_NAME;
using test_support::operator<<;

// A scratch folder as the current folder.
class Dos : public ::testing::Test {
  protected:
    std::string DIR;
    std::string OLD;
    void SetUp() override {
        char NAME[] = "/tmp/platform_dos_XXXXXX";
        ASSERT_NE(mkdtemp(NAME), nullptr);
        DIR = NAME;
        char CWD[4096];
        ASSERT_NE(getcwd(CWD, sizeof CWD), nullptr);
        OLD = CWD;
        ASSERT_EQ(chdir(DIR.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(OLD.c_str()), 0);
        std::string RM = "rm -rf '" + DIR + "'";
        ASSERT_EQ(system(RM.c_str()), 0);
    }
    void MAKE(const std::string& NAME, const std::string& BYTES) {
        std::ofstream F(NAME, std::ios::binary);
        F << BYTES;
    }
    std::string READ(const std::string& NAME) {
        std::ifstream F(NAME, std::ios::binary);
        std::stringstream S;
        S << F.rdbuf();
        return S.str();
    }
    // Every TEXT_GETS result of the file with limit N.
    std::vector<std::string> LINES(const char* NAME, int16_t N) {
        std::vector<std::string> OUT;
        platform::TEXTFILE* F = platform::TEXT_OPEN(NAME);
        if (F == nullptr) return {"(cannot open)"};
        std::vector<char> BUF(static_cast<size_t>(N));
        while (platform::TEXT_GETS(BUF.data(), N, F) != nullptr) OUT.push_back(BUF.data());
        platform::TEXT_CLOSE(F);
        return OUT;
    }
};

struct TEXT_ROW {
    const char* NAME;
    std::string BYTES;
    int16_t N;
    std::vector<std::string> LINES;
};

const TEXT_ROW TEXT_ROWS[] = {
    {.NAME = "Linux line ends", .BYTES = "one\ntwo\n", .N = 80, .LINES = {"one\n", "two\n"}},
    {.NAME = "DOS line ends", .BYTES = "one\r\ntwo\r\n", .N = 80, .LINES = {"one\n", "two\n"}},
    {.NAME = "last line without an end", .BYTES = "one\r\ntwo", .N = 80, .LINES = {"one\n", "two"}},
    {.NAME = "a lone CR stays", .BYTES = "a\rb\r\n", .N = 80, .LINES = {"a\rb\n"}},
    {.NAME = "CR CR LF", .BYTES = "a\r\r\n", .N = 80, .LINES = {"a\r\n"}},
    {.NAME = "Ctrl-Z ends the file", .BYTES = "one\r\n\x1atwo\r\n", .N = 80, .LINES = {"one\n"}},
    {.NAME = "Ctrl-Z inside a line",
     .BYTES = "on\x1a"
              "e\r\n",
     .N = 80,
     .LINES = {"on"}},
    {.NAME = "a long line is split at N-1",
     .BYTES = "abcdefgh\r\n",
     .N = 5,
     .LINES = {"abcd", "efgh", "\n"}},
    {.NAME = "CR LF at the split", .BYTES = "abc\r\nd", .N = 5, .LINES = {"abc\n", "d"}},
    {.NAME = "an empty file", .BYTES = "", .N = 80, .LINES = {}},
    {.NAME = "an empty line", .BYTES = "\r\n\r\n", .N = 80, .LINES = {"\n", "\n"}},
};

class DosText : public Dos, public ::testing::WithParamInterface<TEXT_ROW> {};

TEST_P(DosText, Reading) {
    const TEXT_ROW& R = GetParam();
    MAKE("T.TXT", R.BYTES);
    EXPECT_EQ(LINES("T.TXT", R.N), R.LINES);
}

INSTANTIATE_TEST_SUITE_P(Dos, DosText, ::testing::ValuesIn(TEXT_ROWS),
                         test_support::ROW_NAME<TEXT_ROW>);

TEST_F(Dos, CrLfAcrossTheReadBuffer) {
    std::string BIG(4095, 'x');
    MAKE("BIG.TXT", BIG + "\r\nz");
    std::vector<std::string> GOT = LINES("BIG.TXT", 5000);
    ASSERT_EQ(GOT.size(), 2u);
    EXPECT_EQ(GOT[0], BIG + "\n");
    EXPECT_EQ(GOT[1], "z");
}

struct NAME_ROW {
    const char* NAME;
    const char* LOOKUP;
    std::vector<std::string> LINES;
};

const NAME_ROW NAME_ROWS[] = {
    {.NAME = "as written", .LOOKUP = "Mixed.Cfg", .LINES = {"m\n"}},
    {.NAME = "other case", .LOOKUP = "MIXED.CFG", .LINES = {"m\n"}},
    {.NAME = "folder with a backslash", .LOOKUP = "Sub\\Inner.Dat", .LINES = {"i\n"}},
    {.NAME = "folder and file in other case", .LOOKUP = "SUB\\INNER.DAT", .LINES = {"i\n"}},
    {.NAME = "forward slash, other case", .LOOKUP = "sub/inner.dat", .LINES = {"i\n"}},
    {.NAME = "the name as written wins", .LOOKUP = "EXACT", .LINES = {"upper\n"}},
    {.NAME = "missing", .LOOKUP = "NOPE.CFG", .LINES = {"(cannot open)"}},
    {.NAME = "a folder is not a text file", .LOOKUP = "SUB", .LINES = {"(cannot open)"}},
};

class DosName : public Dos, public ::testing::WithParamInterface<NAME_ROW> {};

TEST_P(DosName, Lookup) {
    const NAME_ROW& R = GetParam();
    ASSERT_EQ(mkdir("Sub", 0755), 0);
    MAKE("Mixed.Cfg", "m\n");
    MAKE("Sub/Inner.Dat", "i\n");
    MAKE("exact", "lower\n");
    MAKE("EXACT", "upper\n");
    EXPECT_EQ(LINES(R.LOOKUP, 80), R.LINES);
}

INSTANTIATE_TEST_SUITE_P(Dos, DosName, ::testing::ValuesIn(NAME_ROWS),
                         test_support::ROW_NAME<NAME_ROW>);

TEST_F(Dos, BinaryHandles) {
    MAKE("Song.Rol", std::string("\x01\x00\x1a\r\n", 5));
    int16_t H = platform::DOS_OPEN("SONG.ROL", 0);
    ASSERT_GE(H, 0);
    EXPECT_EQ(platform::DOS_FILESIZE(H), 5);
    char BUF[16];
    EXPECT_EQ(platform::DOS_READ(H, BUF, 16), 5);
    EXPECT_EQ(std::string(BUF, 5), std::string("\x01\x00\x1a\r\n", 5)) << "binary: no translation";
    EXPECT_EQ(platform::DOS_READ(H, BUF, 16), 0);
    EXPECT_EQ(platform::DOS_READ(H, BUF, -1), -1);
    EXPECT_EQ(platform::DOS_CLOSE(H), 0);
    EXPECT_EQ(platform::DOS_CLOSE(H), -1) << "not open any more";
    EXPECT_EQ(platform::DOS_READ(H, BUF, 1), -1);
    EXPECT_EQ(platform::DOS_FILESIZE(H), -1);
    EXPECT_EQ(platform::DOS_CLOSE(0), -1) << "not one of ours";
    EXPECT_EQ(platform::DOS_OPEN("MISSING.BNK", 0), -1);
    EXPECT_EQ(platform::DOS_OPEN("MISSING.BNK", 2), -1) << "never creates";
    struct stat ST;
    EXPECT_NE(stat("MISSING.BNK", &ST), 0);
}

TEST_F(Dos, AppendRecord) {
    EXPECT_EQ(platform::APPEND_RECORD("BELLRING.LOG", "a b\nwhy\n", 8), 0);
    EXPECT_EQ(READ("BELLRING.LOG"), "a b\nwhy\n") << "created, Linux line ends";
    EXPECT_EQ(platform::APPEND_RECORD("bellring.log", "c\n", 2), 0);
    EXPECT_EQ(READ("BELLRING.LOG"), "a b\nwhy\nc\n") << "appended to the file found case-blind";
    EXPECT_EQ(platform::APPEND_RECORD("BELLRING.LOG", "", 0), 0);
    EXPECT_EQ(platform::APPEND_RECORD("NOFOLDER\\X.LOG", "x", 1), -1);
    ASSERT_EQ(mkdir("RO", 0555), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(platform::APPEND_RECORD("RO/X.LOG", "x", 1), -1);
    } else {
        std::cout << "[   NOTE   ] run as root, whom a read-only folder does not stop: its "
                     "refusal is not checked\n";
    }
}

// The files the door reads must be regular files: a FIFO (which would hold the open until
// something writes to it), a device or a folder is refused at once.
struct INPUT_ROW {
    const char* NAME;
    bool OPENS;
};

const INPUT_ROW INPUT_ROWS[] = {
    {.NAME = "REAL.ROL", .OPENS = true},
    {.NAME = "link.rol", .OPENS = true}, // a link to a regular file, found case-blind
    {.NAME = "FIFO.ROL", .OPENS = false},
    {.NAME = "DIR.ROL", .OPENS = false},
    {.NAME = "DEVICE.ROL", .OPENS = false}};

class DosInputs : public Dos, public ::testing::WithParamInterface<INPUT_ROW> {};

TEST_P(DosInputs, MustBeRegularFiles) {
    const INPUT_ROW& R = GetParam();
    MAKE("REAL.ROL", "data");
    ASSERT_EQ(mkfifo("FIFO.ROL", 0600), 0);
    ASSERT_EQ(mkdir("DIR.ROL", 0755), 0);
    ASSERT_EQ(symlink("/dev/zero", "DEVICE.ROL"), 0);
    ASSERT_EQ(symlink("REAL.ROL", "LINK.ROL"), 0);
    for (int16_t MODE : std::initializer_list<int16_t>{0, 2}) {
        int16_t H = platform::DOS_OPEN(R.NAME, MODE);
        EXPECT_EQ(H >= 0, R.OPENS) << "mode " << MODE;
        if (H >= 0) platform::DOS_CLOSE(H);
    }
    platform::TEXTFILE* F = platform::TEXT_OPEN(R.NAME);
    EXPECT_EQ(F != nullptr, R.OPENS);
    platform::TEXT_CLOSE(F);
}

INSTANTIATE_TEST_SUITE_P(Dos, DosInputs, ::testing::ValuesIn(INPUT_ROWS),
                         test_support::ROW_NAME<INPUT_ROW>);

// The log is never reached through a symbolic link (whatever its letter case, dangling or
// not), nor written into anything but a regular file; a FIFO with no reader fails at once.
struct APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROW {
    const char* NAME;
    void (*MAKE)();
    const char* TARGET; // a file that must stay untouched ("" none)
};

const APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROW
    APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROWS[] = {
        {.NAME = "a link to a file",
         .MAKE = [] { symlink("ELSEWHERE.TXT", "BELLRING.LOG"); },
         .TARGET = "ELSEWHERE.TXT"},
        {.NAME = "a link in another case",
         .MAKE = [] { symlink("ELSEWHERE.TXT", "bellring.log"); },
         .TARGET = "ELSEWHERE.TXT"},
        {.NAME = "a dangling link",
         .MAKE = [] { symlink("NEW.TXT", "BELLRING.LOG"); },
         .TARGET = "NEW.TXT"},
        {.NAME = "a FIFO with no reader",
         .MAKE = [] { mkfifo("BELLRING.LOG", 0600); },
         .TARGET = ""},
        {.NAME = "a FIFO with a reader",
         .MAKE = [] { mkfifo("BELLRING.LOG", 0600); },
         .TARGET = ""},
};

class AppendRecordRefusesWhatIsNotItsOwnFile
    : public Dos,
      public ::testing::WithParamInterface<APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROW> {};

TEST_P(AppendRecordRefusesWhatIsNotItsOwnFile, Row) {
    const APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROW& R = GetParam();
    MAKE("ELSEWHERE.TXT", "old\n");
    R.MAKE();
    int READER = -1;
    if (std::string(R.NAME) == "a FIFO with a reader") {
        READER = open("BELLRING.LOG", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(READER, 0);
    }
    EXPECT_EQ(platform::APPEND_RECORD("BELLRING.LOG", "a b\nwhy\n", 8), -1);
    if (READER >= 0) {
        char BUF[16];
        EXPECT_LE(read(READER, BUF, sizeof BUF), 0) << "nothing was written into it";
        close(READER);
    }
    struct stat ST;
    if (std::string(R.TARGET) == "ELSEWHERE.TXT") {
        EXPECT_EQ(READ("ELSEWHERE.TXT"), "old\n");
    } else if (std::string(R.TARGET) == "NEW.TXT") {
        EXPECT_NE(lstat("NEW.TXT", &ST), 0) << "the link's target was not created";
    }
}

INSTANTIATE_TEST_SUITE_P(Dos, AppendRecordRefusesWhatIsNotItsOwnFile,
                         ::testing::ValuesIn(APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROWS),
                         ROW_NAME<APPEND_RECORD_REFUSES_WHAT_IS_NOT_ITS_OWN_FILE_ROW>);

// A record that does not fit (here: past the file-size limit, as on a full disk) is taken
// back whole: the log keeps its old length, and the call says it failed.
TEST_F(Dos, ARecordNotWrittenWholeIsTakenBack) {
    MAKE("BELLRING.LOG", "first record\n");
    rlimit OLD{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &OLD), 0);
    void (*WAS)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit SMALL = OLD;
    SMALL.rlim_cur = 20; // the old 13 bytes and 7 of the next record's
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &SMALL), 0);
    int16_t RESULT = platform::APPEND_RECORD("BELLRING.LOG", "FIRST LAST\nmy reason\n", 21);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &OLD), 0);
    signal(SIGXFSZ, WAS);
    EXPECT_EQ(RESULT, -1);
    EXPECT_EQ(READ("BELLRING.LOG"), "first record\n");
    EXPECT_EQ(platform::APPEND_RECORD("BELLRING.LOG", "next\n", 5), 0);
    EXPECT_EQ(READ("BELLRING.LOG"), "first record\nnext\n");
}

TEST(DosClock, LocalZone) {
    const char* OLD = getenv("TZ");
    std::string SAVED = OLD ? OLD : "";
    setenv("TZ", "XST-5", 1); // five hours east of UTC
    tzset();
    // Bracketed by the clock the door reads; time() lags it by up to a tick.
    auto SECONDS_NOW = [] {
        timespec NOW;
        clock_gettime(CLOCK_REALTIME, &NOW);
        return NOW.tv_sec;
    };
    for (int TRY = 0; TRY < 3; TRY++) {
        time_t BEFORE = SECONDS_NOW();
        platform::DOSTIME T;
        platform::DOSDATE D;
        platform::GETTIME(&T);
        platform::GETDATE(&D);
        time_t AFTER = SECONDS_NOW();
        if (BEFORE != AFTER) continue; // a second turned over: look again
        time_t SHIFTED = BEFORE + 5 * 3600;
        tm U;
        gmtime_r(&SHIFTED, &U);
        EXPECT_EQ(T.HOUR, U.tm_hour);
        EXPECT_EQ(T.MINUTE, U.tm_min);
        EXPECT_EQ(T.SECOND, U.tm_sec);
        EXPECT_GE(T.HUNDREDTHS, 0);
        EXPECT_LE(T.HUNDREDTHS, 99);
        EXPECT_EQ(D.DAY, U.tm_mday);
        EXPECT_EQ(D.MONTH, U.tm_mon + 1);
        EXPECT_EQ(D.YEAR, U.tm_year + 1900);
        break;
    }
    if (OLD) {
        setenv("TZ", SAVED.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// The decimal scan against the C library's own "%d" (with %n for where it stopped), on
// texts whose numbers fit an int: the same match, value and end.
struct SCAN_ROW {
    const char* NAME;
    const char* TEXT;
};
const SCAN_ROW SCAN_ROWS[] = {
    {.NAME = "plain", .TEXT = "42"},
    {.NAME = "blanks_before_and_text_after", .TEXT = " \t\n 17 apples"},
    {.NAME = "minus", .TEXT = "-32768"},
    {.NAME = "plus", .TEXT = "+5,"},
    {.NAME = "leading_zeros", .TEXT = "007"},
    {.NAME = "hex_reads_its_zero", .TEXT = "0x10"},
    {.NAME = "sign_then_blank", .TEXT = "- 5"},
    {.NAME = "sign_alone", .TEXT = "+"},
    {.NAME = "letters", .TEXT = "abc"},
    {.NAME = "empty", .TEXT = ""},
    {.NAME = "blanks_only", .TEXT = "   "},
};

class DosScan : public ::testing::TestWithParam<SCAN_ROW> {};

TEST_P(DosScan, ReadsAsScanfDoes) {
    const SCAN_ROW& R = GetParam();
    int WANT = 0, END = -1;
    const bool MATCH = sscanf(R.TEXT, "%d%n", &WANT, &END) == 1;
    const char* P = R.TEXT;
    int64_t VALUE = 12345;
    ASSERT_EQ(platform::SCAN_DECIMAL(&P, &VALUE), MATCH);
    if (MATCH) {
        EXPECT_EQ(VALUE, WANT);
        EXPECT_EQ(P - R.TEXT, END);
    } else {
        EXPECT_EQ(P, R.TEXT) << "no match moves nothing";
        EXPECT_EQ(VALUE, 12345) << "no match stores nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DosScan, ::testing::ValuesIn(SCAN_ROWS),
                         [](const auto& INFO) { return std::string(INFO.param.NAME); });

// A number longer than any field reads whole and stays beyond every range, either sign.
TEST(DosScanLong, StaysBeyondTheCap) {
    const std::string DIGITS(40, '9');
    for (const std::string& TEXT : {DIGITS, "-" + DIGITS}) {
        const char* P = TEXT.c_str();
        int64_t VALUE = 0;
        ASSERT_TRUE(platform::SCAN_DECIMAL(&P, &VALUE)) << TEXT;
        EXPECT_EQ(*P, 0) << "every digit taken";
        EXPECT_GE(TEXT[0] == '-' ? -VALUE : VALUE, platform::DECIMAL_CAP) << TEXT;
    }
}

} // namespace
