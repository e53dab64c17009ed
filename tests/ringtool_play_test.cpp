// End-to-end tests of `ringtool render`, `ringtool play` and the bank facts of
// `ringtool info`: songs and banks from our own writers, the real tool run on them.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "tools/bankwrite.h"
#include "tools/songwrite.h"

namespace {

using test_support::operator<<;

namespace fs = std::filesystem;

constexpr double RATE_HZ = 3579545.0 / 72;

using test_support::READ_ALL;
using test_support::RUN;

uint32_t LE32(const std::string& S, size_t AT) {
    uint32_t V = 0;
    for (size_t i = 0; i < 4; ++i)
        V |= static_cast<uint32_t>(static_cast<uint8_t>(S[AT + i])) << (8 * i);
    return V;
}

bank::TIMBRE SINE() {
    bank::TIMBRE T{};
    T.OP0 = {0, 1, 0, 15, 0, 1, 0, 15, 63, 0, 0, 0, 1};
    T.OP1 = {0, 1, 0, 15, 0, 1, 0, 15, 0, 0, 0, 0, 0};
    return T;
}

// One second at 24 ticks a beat and 120 beats a minute: a half-second note, then a tempo
// event that doubles the tempo, under which a note an octave up and a rest last a quarter
// second each.
tools::SONG SMALL_SONG() {
    tools::SONG S;
    S.TICKS_IN_BEAT = 24;
    S.TEMPOS = {tools::TEMPO(24, tools::SINGLE_2)};
    S.VOICES[0].INSTRS = {tools::INSTR(0, "SINE")};
    S.VOICES[0].NOTES = {tools::NOTE(60, 24), tools::NOTE(72, 24), tools::NOTE(0, 24)};
    S.VOICES[1].INSTRS = {tools::INSTR(0, "ORGAN"), tools::INSTR(24, "Harp")};
    return S;
}

class RingtoolPlayTest : public testing::Test {
  protected:
    void SetUp() override {
        DIR = test_support::FRESH_DIR("ringtool_play_test");
        ASSERT_TRUE(tools::WRITE_SONG_FILE(SMALL_SONG(), (DIR / "SONG.ROL").string()));
        tools::BANK_DRAFT B;
        tools::BANK_ADD(B, "SINE", SINE());
        tools::BANK_ADD(B, "HARP", SINE());
        ASSERT_TRUE(tools::BANK_WRITE(B, (DIR / "BANK.BNK").string()));
    }

    void TearDown() override { fs::remove_all(DIR); }

    RUN RINGTOOL(const std::string& ARGS, const std::string& ENV = "") {
        return test_support::RINGTOOL(DIR, ARGS, ENV);
    }

    // Seconds of sound in a 16-bit mono WAV file.
    double WAV_SECONDS(const std::string& NAME) {
        const std::string W = READ_ALL(DIR / NAME);
        if (W.size() < 44 || W.compare(0, 4, "RIFF") != 0) return -1;
        return LE32(W, 40) / 2 / RATE_HZ;
    }

    fs::path DIR;
};

struct RENDER_ROW {
    const char* NAME;
    const char* ARGS;
    double SECONDS;
};

const RENDER_ROW RENDER_ROWS[] = {
    {.NAME = "one pass", .ARGS = "render SONG.ROL BANK.BNK ONE.WAV", .SECONDS = 1.0},
    {.NAME = "three passes",
     .ARGS = "render SONG.ROL BANK.BNK THREE.wav --passes 3",
     .SECONDS = 3.0},
};

class RingtoolPlayRender : public RingtoolPlayTest,
                           public ::testing::WithParamInterface<RENDER_ROW> {};

TEST_P(RingtoolPlayRender, WritesEveryPassAndEndsWhenAllIsPlayed) {
    const RENDER_ROW& R = GetParam();
    const RUN RUN = RINGTOOL(R.ARGS);
    EXPECT_EQ(RUN.STATUS, 0) << RUN.ERR;
    EXPECT_NE(RUN.OUT.find(R.SECONDS == 1.0 ? "1 pass," : "3 passes,"), std::string::npos)
        << RUN.OUT;
    const std::string FILE = std::strstr(R.ARGS, "ONE") ? "ONE.WAV" : "THREE.wav";
    const double S = WAV_SECONDS(FILE);
    EXPECT_GE(S, R.SECONDS - 0.01);
    EXPECT_LT(S, R.SECONDS + 0.05);
}

INSTANTIATE_TEST_SUITE_P(RingtoolPlay, RingtoolPlayRender, ::testing::ValuesIn(RENDER_ROWS),
                         test_support::ROW_NAME<RENDER_ROW>);

TEST_F(RingtoolPlayTest, RenderToVgm) {
    const RUN RUN = RINGTOOL("render SONG.ROL BANK.BNK OUT.VGM");
    EXPECT_EQ(RUN.STATUS, 0) << RUN.ERR;
    EXPECT_EQ(READ_ALL(DIR / "OUT.VGM").substr(0, 4), "Vgm ");
}

struct REFUSAL_ROW {
    const char* NAME;
    const char* ARGS;
    int STATUS;
    const char* MESSAGE;
};

const REFUSAL_ROW REFUSAL_ROWS[] = {
    {.NAME = "no bank",
     .ARGS = "render SONG.ROL NONE.BNK O.wav",
     .STATUS = 1,
     .MESSAGE = "cannot open the bank 'NONE.BNK'"},
    {.NAME = "bank name without '.'",
     .ARGS = "render SONG.ROL NONE O.wav",
     .STATUS = 1,
     .MESSAGE = "cannot open the bank 'NONE.bnk'"},
    {.NAME = "not a bank",
     .ARGS = "render SONG.ROL JUNK.BNK O.wav",
     .STATUS = 1,
     .MESSAGE = "'JUNK.BNK' is not an instrument bank"},
    {.NAME = "no song",
     .ARGS = "render NONE.ROL BANK.BNK O.wav",
     .STATUS = 1,
     .MESSAGE = "cannot open the song 'NONE.ROL'"},
    {.NAME = "song too long",
     .ARGS = "render LONG.ROL BANK.BNK O.wav",
     .STATUS = 1,
     .MESSAGE = "longer than 60,000 bytes"},
    {.NAME = "output not writable",
     .ARGS = "render SONG.ROL BANK.BNK no/such/dir/O.wav",
     .STATUS = 1,
     .MESSAGE = "cannot write no/such/dir/O.wav: No such file or directory"},
    {.NAME = "passes not a number",
     .ARGS = "render SONG.ROL BANK.BNK O.wav --passes x",
     .STATUS = 2,
     .MESSAGE = "--passes"},
    {.NAME = "play without a bank", .ARGS = "play SONG.ROL", .STATUS = 2, .MESSAGE = "usage"},
    {.NAME = "play, no sound driver",
     .ARGS = "play SONG.ROL BANK.BNK",
     .STATUS = 1,
     .MESSAGE = "no sound driver"},
};

class RingtoolPlayRefusals : public RingtoolPlayTest,
                             public ::testing::WithParamInterface<REFUSAL_ROW> {};

TEST_P(RingtoolPlayRefusals, AreExplained) {
    const REFUSAL_ROW& R = GetParam();
    std::vector<uint8_t> LONG = tools::WRITE_SONG(SMALL_SONG());
    LONG.resize(60001);
    test_support::WRITE_BYTES(DIR / "LONG.ROL", LONG);
    std::ofstream(DIR / "JUNK.BNK") << "this is no bank";
    const RUN RUN = RINGTOOL(R.ARGS, "BELLRING_SOUND=none");
    EXPECT_EQ(RUN.STATUS, R.STATUS);
    EXPECT_NE(RUN.ERR.find(R.MESSAGE), std::string::npos) << RUN.ERR;
}

INSTANTIATE_TEST_SUITE_P(RingtoolPlay, RingtoolPlayRefusals, ::testing::ValuesIn(REFUSAL_ROWS),
                         test_support::ROW_NAME<REFUSAL_ROW>);

TEST_F(RingtoolPlayTest, PlayShowsItsProgressAndEndsWithTheSong) {
    const RUN RUN = RINGTOOL("play SONG.ROL BANK.BNK", "BELLRING_SOUND=wav:PLAY.wav");
    EXPECT_EQ(RUN.STATUS, 0) << RUN.ERR;
    EXPECT_NE(RUN.OUT.find("/ 0:01.0"), std::string::npos) << RUN.OUT;
    EXPECT_NE(RUN.OUT.find("0:01.0 / 0:01.0"), std::string::npos) << "played to its end";
    EXPECT_GE(WAV_SECONDS("PLAY.wav"), 0.99);
}

// A song naming instruments the bank lacks plays all the same, with one line that names
// them (the bank's HARP serves the song's "Harp": the bank's names are not cased).
struct LACKING_ROW {
    const char* NAME;
    const char* ARGS;
    bool WARNED;
};

const LACKING_ROW LACKING_ROWS[] = {
    {.NAME = "render", .ARGS = "render SONG.ROL BANK.BNK O.wav", .WARNED = true},
    {.NAME = "play", .ARGS = "play SONG.ROL BANK.BNK", .WARNED = true},
    {.NAME = "render, nothing lacking", .ARGS = "render FOUND.ROL BANK.BNK O.wav", .WARNED = false},
};

class RingtoolPlayLacking : public RingtoolPlayTest,
                            public ::testing::WithParamInterface<LACKING_ROW> {};

TEST_P(RingtoolPlayLacking, InstrumentsAreNamedInOneWarning) {
    const LACKING_ROW& R = GetParam();
    tools::SONG FOUND = SMALL_SONG();
    FOUND.VOICES[1].INSTRS = {tools::INSTR(0, "Harp")};
    ASSERT_TRUE(tools::WRITE_SONG_FILE(FOUND, (DIR / "FOUND.ROL").string()));
    const std::string WARNING = "ringtool: warning: the bank 'BANK.BNK' lacks ORGAN;";
    const RUN RUN = RINGTOOL(R.ARGS, "BELLRING_SOUND=wav:PLAY.wav");
    EXPECT_EQ(RUN.STATUS, 0) << RUN.ERR;
    EXPECT_EQ(RUN.ERR.find(WARNING) != std::string::npos, R.WARNED) << RUN.ERR;
    EXPECT_EQ(RUN.ERR.find("warning"), RUN.ERR.rfind("warning")) << "one line";
}

INSTANTIATE_TEST_SUITE_P(RingtoolPlay, RingtoolPlayLacking, ::testing::ValuesIn(LACKING_ROWS),
                         test_support::ROW_NAME<LACKING_ROW>);

// With no sound card and no BELLRING_SOUND, play puts the song in a WAV file of its own in
// the temporary folder and says where.
TEST_F(RingtoolPlayTest, PlayWithNoSoundCardWritesAWavAndSaysWhere) {
    if (fs::exists("/dev/snd"))
        for (const auto& E : fs::directory_iterator("/dev/snd"))
            if (E.path().filename().string().starts_with("pcmC"))
                GTEST_SKIP() << "this machine has a sound card: " << E.path();
    const RUN RUN =
        RINGTOOL("play SONG.ROL BANK.BNK", "env -u BELLRING_SOUND TMPDIR='" + DIR.string() + "'");
    EXPECT_EQ(RUN.STATUS, 0) << RUN.ERR;
    const std::string SAID = "ringtool: no sound card here: the song goes to ";
    const size_t AT = RUN.ERR.find(SAID);
    ASSERT_NE(AT, std::string::npos) << RUN.ERR;
    const size_t FROM = AT + SAID.size();
    const fs::path WAV = RUN.ERR.substr(FROM, RUN.ERR.find(' ', FROM) - FROM);
    EXPECT_EQ(WAV.parent_path(), DIR);
    EXPECT_TRUE(WAV.filename().string().starts_with("SONG.")) << WAV;
    EXPECT_GE(WAV_SECONDS(WAV.filename().string()), 0.99);
    for (const auto& E : fs::directory_iterator(DIR))
        EXPECT_NE(E.path().filename().string()[0], '.') << "left behind: " << E.path();
}

TEST_F(RingtoolPlayTest, CtrlCStopsARepeatingPlayCleanly) {
    const pid_t PID = fork();
    ASSERT_GE(PID, 0);
    if (PID == 0) {
        if (chdir(DIR.c_str()) != 0) _exit(100);
        setenv("BELLRING_SOUND", "wav:STOPPED.wav", 1);
        const int OUT = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(OUT, 1);
        execl(RINGTOOL_EXE, RINGTOOL_EXE, "play", "SONG.ROL", "BANK.BNK", "--repeat", nullptr);
        _exit(101);
    }
    // Past the first pass, so that the song has started over at least once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    kill(PID, SIGINT);
    int RC = 0;
    ASSERT_EQ(waitpid(PID, &RC, 0), PID);
    EXPECT_TRUE(WIFEXITED(RC));
    EXPECT_EQ(WEXITSTATUS(RC), 0);
    EXPECT_NE(READ_ALL(DIR / "stdout").find("pass 2"), std::string::npos);
    EXPECT_GT(WAV_SECONDS("STOPPED.wav"), 1.0) << "the file is complete";
}

// ringtool run in DIR with every file it writes held to LIMIT bytes, as on a full disk: the
// write past it fails with EFBIG (SIGXFSZ, which would end the program, is ignored).
RUN RINGTOOL_LIMITED(const fs::path& DIR, std::vector<std::string> ARGS, rlim_t LIMIT) {
    const pid_t PID = fork();
    if (PID == 0) {
        if (chdir(DIR.c_str()) != 0) _exit(100);
        const int OUT = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int ERR = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(OUT, 1);
        dup2(ERR, 2);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit R{LIMIT, LIMIT};
        setrlimit(RLIMIT_FSIZE, &R);
        std::vector<char*> ARGV{const_cast<char*>(RINGTOOL_EXE)};
        for (std::string& A : ARGS) ARGV.push_back(A.data());
        ARGV.push_back(nullptr);
        execv(RINGTOOL_EXE, ARGV.data());
        _exit(101);
    }
    int RC = 0;
    waitpid(PID, &RC, 0);
    return {WIFEXITED(RC) ? WEXITSTATUS(RC) : -1, READ_ALL(DIR / "stdout"),
            READ_ALL(DIR / "stderr")};
}

// On a full disk the render fails, says which file and why, and the old file stays whole.
struct FULL_DISK_ROW {
    const char* NAME;
    const char* OUT;
    rlim_t LIMIT; // below the rendered file's size (a WAV: 100 KB a second; a VGM: 1 KB)
};
class RenderOnAFullDisk : public RingtoolPlayTest,
                          public testing::WithParamInterface<FULL_DISK_ROW> {};

TEST_P(RenderOnAFullDisk, FailsNamingTheFileAndKeepsTheOldOne) {
    const FULL_DISK_ROW& R = GetParam();
    std::ofstream(DIR / R.OUT) << "the old file";
    const RUN RUN = RINGTOOL_LIMITED(DIR, {"render", "SONG.ROL", "BANK.BNK", R.OUT}, R.LIMIT);
    EXPECT_EQ(RUN.STATUS, 1) << RUN.OUT << RUN.ERR;
    EXPECT_NE(RUN.ERR.find(std::string("cannot write ") + R.OUT + ": File too large"),
              std::string::npos)
        << RUN.ERR;
    EXPECT_EQ(RUN.OUT.find("of sound"), std::string::npos) << "no success line: " << RUN.OUT;
    EXPECT_EQ(READ_ALL(DIR / R.OUT), "the old file");
    for (const auto& E : fs::directory_iterator(DIR))
        EXPECT_NE(E.path().filename().string()[0], '.') << "left behind: " << E.path();
}

const FULL_DISK_ROW FULL_DISK_ROWS[] = {
    {.NAME = "wav_cut_after_its_header", .OUT = "OUT.wav", .LIMIT = 32 * 1024},
    {.NAME = "vgm_cut_after_its_header", .OUT = "OUT.vgm", .LIMIT = 200},
};
INSTANTIATE_TEST_SUITE_P(Rows, RenderOnAFullDisk, testing::ValuesIn(FULL_DISK_ROWS),
                         [](const testing::TestParamInfo<FULL_DISK_ROW>& I) {
                             return std::string(I.param.NAME);
                         });

TEST_F(RingtoolPlayTest, InfoWithABankTellsWhatItLacksAndTheSecondsOfAPass) {
    const RUN RUN = RINGTOOL("info SONG.ROL BANK.BNK");
    EXPECT_EQ(RUN.STATUS, 0) << RUN.ERR;
    EXPECT_NE(RUN.OUT.find("missing from the bank: ORGAN\n"), std::string::npos) << RUN.OUT;
    EXPECT_NE(RUN.OUT.find("length 1.00 seconds\n"), std::string::npos) << RUN.OUT;
}

} // namespace
