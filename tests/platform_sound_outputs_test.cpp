// The sound driver's file outputs: a VGM file that replays the chip's writes without drift,
// a WAV file that holds what was rendered, the chip stream's VGM beside its WAV, where a
// comma separates two outputs, and a file on a full disk (a child whose files are held to
// a size, as a full disk holds them): the output stops at its first failed write and says
// once, on standard error (the sysop's side), that the file is incomplete.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sound/sound.h"
#include "tests/sound_test_support.h"
#include "tests/test_support.h"

namespace {

using namespace sound_test;
using test_support::operator<<;

// A VGM file counts its time in samples of this rate, whatever the chip's.
constexpr int64_t VGM_RATE_HZ = 44100;

uint32_t LE32(const std::vector<uint8_t>& B, size_t AT) {
    return B[AT] | (B[AT + 1] << 8) | (B[AT + 2] << 16) | (uint32_t{B[AT + 3]} << 24);
}

using test_support::FRESH_DIR;
using test_support::READ_BYTES;
using test_support::RINGTOOL;
namespace fs = std::filesystem;

TEST(SoundOutputs, AVgmFileReplaysTheWritesWithoutDrift) {
    std::string PATH = TEMP_PATH("out.vgm");
    SOUND_RESET();
    SOUND_CAPTURE(true);
    ASSERT_EQ(SOUND_OFFLINE(("vgm:" + PATH).c_str()), 0);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_TEMPO, {137, 0, 24});
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    for (int16_t I = 0; I < 20; ++I) SOUNDCALL(SND_PLAY_NOTE, {I, 5, 24, 7, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    PLAY_OUT();
    SOUND_RENDER(12345);
    std::vector<SOUND_REG_WRITE> WANT = WRITES();
    SOUND_RESET(); // completes the file
    int64_t TOTAL = 0;
    std::vector<uint8_t> B = READ_BYTES(PATH);
    ASSERT_GT(B.size(), 0x80u);
    EXPECT_EQ(std::memcmp(B.data(), "Vgm ", 4), 0);
    EXPECT_GE(LE32(B, 0x08), 0x151u);
    EXPECT_EQ(LE32(B, 0x50), static_cast<uint32_t>(OPL2_CLOCK_HZ));
    EXPECT_EQ(LE32(B, 0x04), B.size() - 4);
    // Replay: every write in order, at floor(chip sample * VGM rate / chip rate).
    size_t AT = 0x34 + LE32(B, 0x34), NEXT = 0;
    int64_t T = 0;
    bool ENDED = false;
    while (AT < B.size() && !ENDED) {
        uint8_t CMD = B[AT];
        if (CMD == 0x5A) {
            if (NEXT < WANT.size()) { // the shutdown's cut follows the rendered writes
                EXPECT_EQ(B[AT + 1], WANT[NEXT].REG);
                EXPECT_EQ(B[AT + 2], WANT[NEXT].VALUE);
                EXPECT_EQ(T, static_cast<int64_t>(__int128{WANT[NEXT].POS} * VGM_RATE_HZ *
                                                  OPL2_CLOCKS_PER_SAMPLE / OPL2_CLOCK_HZ));
            }
            ++NEXT;
            AT += 3;
        } else if (CMD == 0x61) {
            T += B[AT + 1] | (B[AT + 2] << 8);
            AT += 3;
        } else if (CMD >= 0x70 && CMD <= 0x7F) {
            T += CMD - 0x6F;
            AT += 1;
        } else {
            ASSERT_EQ(CMD, 0x66) << "at byte " << AT;
            ENDED = true;
        }
    }
    TOTAL = T;
    EXPECT_TRUE(ENDED);
    EXPECT_GE(NEXT, WANT.size()) << "every write replayed (the shutdown adds its cut)";
    EXPECT_EQ(int64_t{LE32(B, 0x18)}, TOTAL);
    std::remove(PATH.c_str());
}

TEST(SoundOutputs, TheWavFileHoldsWhatWasRendered) {
    std::string PATH = TEMP_PATH("out.wav");
    SOUND_RESET();
    SOUND_CAPTURE(true);
    ASSERT_EQ(SOUND_OFFLINE(("wav:" + PATH).c_str()), 0);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 24, 24, 24, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    PLAY_OUT();
    SOUND_RENDER(1000);
    std::vector<int16_t> WANT = SAMPLES();
    SOUND_SHUTDOWN();
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(INFO.samplerate, OPL2_RATE_HZ);
    EXPECT_EQ(INFO.channels, 1);
    std::vector<int16_t> GOT(static_cast<size_t>(INFO.frames));
    sf_read_short(F, GOT.data(), INFO.frames);
    sf_close(F);
    ASSERT_GE(GOT.size(), WANT.size());
    EXPECT_TRUE(std::equal(WANT.begin(), WANT.end(), GOT.begin()));
    SOUND_RESET();
    std::remove(PATH.c_str());
}

// A comma separates two outputs only where the next one's kind follows it: a device name
// or a path may hold commas.
const std::string COMMA_A = TEMP_PATH("a,b.wav"), COMMA_B = TEMP_PATH("alsa-b.vgm"),
                  COMMA_C = TEMP_PATH("c.wav");
struct COMMA_ROW {
    const char* NAME;
    std::string SOUND;
    bool INSTALLED;
    std::vector<std::string> FILES = {}; // made by the outputs
};
const COMMA_ROW COMMA_ROWS[] = {
    {.NAME = "a comma in a path", .SOUND = "wav:" + COMMA_A, .INSTALLED = true, .FILES = {COMMA_A}},
    {.NAME = "a word after the comma that is not a kind",
     .SOUND = "vgm:" + COMMA_B,
     .INSTALLED = true,
     .FILES = {COMMA_B}},
    {.NAME = "two files",
     .SOUND = "wav:" + COMMA_A + ",vgm:" + COMMA_B,
     .INSTALLED = true,
     .FILES = {COMMA_A, COMMA_B}},
    {.NAME = "none and a file",
     .SOUND = "none,wav:" + COMMA_C,
     .INSTALLED = true,
     .FILES = {COMMA_C}},
    {.NAME = "a device with two arguments", .SOUND = "alsa:bellring_two:1,0", .INSTALLED = true},
    {.NAME = "a device with two arguments and a file",
     .SOUND = "alsa:bellring_two:1,0,wav:" + COMMA_C,
     .INSTALLED = true,
     .FILES = {COMMA_C}},
};

class SoundOutputsComma : public ::testing::TestWithParam<COMMA_ROW> {};

TEST_P(SoundOutputsComma, SeparatesOnlyWhereAnOutputFollows) {
    const COMMA_ROW& R = GetParam();
    // An ALSA device that takes two arguments, as hw:CARD,DEVICE does; it plays on the null
    // device, so no sound card is needed.
    const std::string CONF = TEMP_PATH("args.conf");
    {
        std::ofstream OUT(CONF);
        OUT << "pcm.bellring_two {\n @args [ CARD DEV ]\n @args.CARD { type integer }\n"
            << " @args.DEV { type integer }\n type null\n}\n";
    }
    setenv("ALSA_CONFIG_PATH", CONF.c_str(), 1);
    for (const std::string& F : {COMMA_A, COMMA_B, COMMA_C}) std::remove(F.c_str());
    SOUND_RESET();
    setenv("BELLRING_SOUND", R.SOUND.c_str(), 1);
    EXPECT_EQ(GETSOUNDDRVVERSION() != 0, R.INSTALLED);
    SOUND_RESET();
    for (const std::string& F : R.FILES) {
        struct stat ST;
        EXPECT_EQ(stat(F.c_str(), &ST), 0) << F;
    }
    unsetenv("BELLRING_SOUND");
    unsetenv("ALSA_CONFIG_PATH");
    for (const std::string& F : {COMMA_A, COMMA_B, COMMA_C, CONF}) std::remove(F.c_str());
}

INSTANTIATE_TEST_SUITE_P(SoundOutputs, SoundOutputsComma, ::testing::ValuesIn(COMMA_ROWS),
                         test_support::ROW_NAME<COMMA_ROW>);

// The chip stream hands its files the writes due exactly where a rendering stops (a
// console caught up with the door gets the next batch's writes at the point it renders
// to): the chip plays them from there, and so does the VGM.
TEST(SoundOutputs, TheChipStreamsVgmKeepsTheWritesDueWhereARenderingStops) {
    std::string WAV = TEMP_PATH("stream.wav"), VGM = TEMP_PATH("stream.vgm");
    SOUND_STREAM* S = SOUND_STREAM_OPEN(("wav:" + WAV + ",vgm:" + VGM).c_str(), 0);
    ASSERT_NE(S, nullptr);
    const int64_t AT = 1000;
    // Channel 0: a silent modulator, a full carrier held at its sustain, then keyed on.
    const std::pair<uint8_t, uint8_t> NOTE[] = {
        {0x20, 0x01}, {0x23, 0x21}, {0x40, 0x3F}, {0x43, 0x00}, {0x60, 0xF0}, {0x63, 0xF0},
        {0x80, 0x0F}, {0x83, 0x0F}, {0xC0, 0x01}, {0xA0, 0x41}, {0xB0, 0x32}};
    for (auto [REG, VALUE] : NOTE) SOUND_STREAM_WRITE(S, AT, REG, VALUE);
    SOUND_STREAM_RENDER_TO(S, AT);
    SOUND_STREAM_WRITE(S, AT + 3000, 0xB0, 0x12); // key off
    SOUND_STREAM_RENDER_TO(S, AT + 6000);
    SOUND_STREAM_CLOSE(S);
    fs::path DIR = FRESH_DIR("stream");
    EXPECT_VGM_SOUNDS_AS_WAV(VGM, WAV, DIR);
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// A stream that starts from a chip's state (a console attached mid-song): its VGM carries
// that state as writes, so that the replay has the instrument and the sounding note.
TEST(SoundOutputs, TheChipStreamsVgmCarriesTheStateItStartsFrom) {
    std::string WAV = TEMP_PATH("restart.wav"), VGM = TEMP_PATH("restart.vgm");
    SOUND_STREAM* S = SOUND_STREAM_OPEN(("wav:" + WAV + ",vgm:" + VGM).c_str(), 0);
    ASSERT_NE(S, nullptr);
    uint8_t REGS[256] = {};
    const std::pair<uint8_t, uint8_t> NOTE[] = {
        {0x20, 0x01}, {0x23, 0x21}, {0x40, 0x3F}, {0x43, 0x00}, {0x60, 0xF0}, {0x63, 0xF0},
        {0x80, 0x0F}, {0x83, 0x0F}, {0xC0, 0x01}, {0xA0, 0x41}, {0xB0, 0x32}};
    for (auto [REG, VALUE] : NOTE) REGS[REG] = VALUE;
    SOUND_STREAM_RESTART(S, 0, REGS);
    SOUND_STREAM_WRITE(S, 3000, 0xB0, 0x12); // key off
    SOUND_STREAM_RENDER_TO(S, 6000);
    SOUND_STREAM_CLOSE(S);
    fs::path DIR = FRESH_DIR("restart");
    EXPECT_VGM_SOUNDS_AS_WAV(VGM, WAV, DIR);
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

struct ROW {
    const char* NAME;
    const char* KIND; // "wav:" or "vgm:"
    rlim_t LIMIT;
};

class SoundFileOnAFullDisk : public testing::TestWithParam<ROW> {
  protected:
    void SetUp() override { DIR = test_support::FRESH_DIR("platform_sound_outputs_test"); }
    void TearDown() override { fs::remove_all(DIR); }
    fs::path DIR;
};

TEST_P(SoundFileOnAFullDisk, WarnsOnceThatTheFileIsIncomplete) {
    const ROW& R = GetParam();
    const std::string OUTPUT = R.KIND + (DIR / "OUT").string();
    const pid_t PID = fork();
    ASSERT_GE(PID, 0);
    if (PID == 0) {
        const int ERR = open((DIR / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(ERR, 2);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit L{R.LIMIT, R.LIMIT};
        setrlimit(RLIMIT_FSIZE, &L);
        if (platform::SOUND_OFFLINE(OUTPUT.c_str()) != 0) _exit(100);
        // Ten seconds of a held note: far more than the limit, written in many pieces.
        platform::SOUNDCALL(platform::SND_SET_PLAYING, {1});
        for (int I = 0; I < 100; ++I) {
            platform::SOUNDCALL(platform::SND_SET_VOICE, {0});
            platform::SOUNDCALL(platform::SND_PLAY_NOTE, {0, 1, 10, 1, 10});
            platform::SOUND_RENDER(platform::OPL2_RATE_HZ / 10);
        }
        platform::SOUND_SHUTDOWN();
        _exit(0);
    }
    int RC = 0;
    ASSERT_EQ(waitpid(PID, &RC, 0), PID);
    ASSERT_TRUE(WIFEXITED(RC));
    ASSERT_EQ(WEXITSTATUS(RC), 0);
    const std::string ERR = test_support::READ_ALL(DIR / "stderr");
    EXPECT_EQ(ERR, "Sound output \"" + OUTPUT + "\" is incomplete: File too large\n");
    EXPECT_LE(fs::file_size(DIR / "OUT"), R.LIMIT);
}

const ROW ROWS[] = {
    {.NAME = "wav", .KIND = "wav:", .LIMIT = 64 * 1024},
    {.NAME = "vgm", .KIND = "vgm:", .LIMIT = 300},
};
INSTANTIATE_TEST_SUITE_P(Rows, SoundFileOnAFullDisk, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<ROW>& I) {
                             return std::string(I.param.NAME);
                         });

} // namespace
