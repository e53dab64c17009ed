// The sound room's file outputs on a full disk: a child whose files are held to a size (as
// a full disk holds them) renders into a WAV or VGM file; the output stops at its first
// failed write and says once, on standard error (the sysop's side), that the file is
// incomplete.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/opl2/opl2.h"
#include "platform/sound/sound.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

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
