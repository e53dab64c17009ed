// The sound driver in real time, on its own thread: the files it leaves however the
// program ends (an exit, a signal, a stuck output, two shutdowns at once), ALSA through a
// device of our own, a file's pause between songs, a cut while the thread is behind, and
// the same samples as offline.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sound/sound.h"
#include "platform/terminal/terminal.h"
#include "tests/sound_test_support.h"
#include "tests/test_support.h"

namespace {

using namespace sound_test;
using test_support::operator<<;
using test_support::FRESH_DIR;
using test_support::READ_BYTES;
using test_support::RINGTOOL;
namespace fs = std::filesystem;

// In a child process: the real-time driver on SOUND, playing one note of LENGTH ticks.
void PLAY_A_NOTE(const std::string& SOUND, int16_t LENGTH) {
    setenv("BELLRING_SOUND", SOUND.c_str(), 1);
    SOUND_RESET();
    if (GETSOUNDDRVVERSION() == 0) _exit(3);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, LENGTH, 24, LENGTH, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
}

// In a child process: a signal sent to itself is noticed at the next console operation;
// a child still running after a second or two ends with status 4.
[[noreturn]] void AWAIT_THE_SIGNAL() {
    for (int I = 0; I < 400; ++I) {
        KBHIT();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _exit(4);
}

// A WAV file that opens, holds more than AT_LEAST frames, and whose header counts every
// sample written.
void EXPECT_COMPLETE_WAV(const std::string& PATH, sf_count_t AT_LEAST, const char* WHAT) {
    std::vector<uint8_t> B = READ_BYTES(PATH);
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    ASSERT_NE(F, nullptr);
    sf_close(F);
    EXPECT_GT(INFO.frames, AT_LEAST) << WHAT;
    EXPECT_EQ(static_cast<size_t>(INFO.frames) * 2 + 44, B.size())
        << "the header counts every sample";
}

// The real-time driver in a child process, ended as the door ends; the WAV it leaves.
struct END_ROW {
    const char* NAME;
    int HOW; // 0 EXIT (as on carrier loss), 1 SIGTERM, 2 SIGHUP, 3 Ctrl-C, 4 SIGKILL
};

const END_ROW END_ROWS[] = {{.NAME = "EXIT", .HOW = 0},
                            {.NAME = "terminated", .HOW = 1},
                            {.NAME = "hung up", .HOW = 2},
                            {.NAME = "break", .HOW = 3},
                            {.NAME = "killed", .HOW = 4}};

class SoundThreadEnds : public ::testing::TestWithParam<END_ROW> {};

TEST_P(SoundThreadEnds, AWavFileIsCompleteHoweverTheProgramEnds) {
    const END_ROW& R = GetParam();
    std::string PATH = TEMP_PATH(std::string("end_") + std::to_string(R.HOW) + ".wav");
    std::remove(PATH.c_str());
    pid_t PID = fork();
    ASSERT_GE(PID, 0);
    if (PID == 0) {
        PLAY_A_NOTE("wav:" + PATH, 96);
        // Killed outright, the file keeps what was written with its header, a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(R.HOW == 4 ? 1300 : 300));
        if (R.HOW == 4) kill(getpid(), SIGKILL);
        if (R.HOW == 1) kill(getpid(), SIGTERM);
        if (R.HOW == 2) kill(getpid(), SIGHUP);
        if (R.HOW == 3) {
            CTRLBRK([]() -> int16_t { return 0; }); // the door's handler ends the run
            kill(getpid(), SIGINT);
        }
        if (R.HOW == 0) EXIT(0);
        AWAIT_THE_SIGNAL();
    }
    int STATUS = 0;
    ASSERT_EQ(waitpid(PID, &STATUS, 0), PID);
    if (R.HOW == 4) {
        ASSERT_TRUE(WIFSIGNALED(STATUS));
    } else {
        ASSERT_TRUE(WIFEXITED(STATUS)) << "ended by signal " << WTERMSIG(STATUS);
        EXPECT_EQ(WEXITSTATUS(STATUS), 0);
    }
    EXPECT_COMPLETE_WAV(PATH, OPL2_RATE_HZ / 10, "a tenth of a second at least");
    std::remove(PATH.c_str());
}

INSTANTIATE_TEST_SUITE_P(SoundThread, SoundThreadEnds, ::testing::ValuesIn(END_ROWS),
                         test_support::ROW_NAME<END_ROW>);

// Waits for a child that should end of itself; one still running after LIMIT_S is hung:
// it is killed and false returned.
bool ENDS_OF_ITSELF(pid_t PID, int* STATUS, int LIMIT_S) {
    for (int I = 0; I < LIMIT_S * 100; ++I) {
        if (waitpid(PID, STATUS, WNOHANG) == PID) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(PID, SIGKILL);
    waitpid(PID, STATUS, 0);
    return false;
}

// An output whose writes block (a FIFO whose reader never reads) holds up neither the
// end nor the other outputs: the WAV beside it is still completed.
struct STUCK_ROW {
    const char* NAME;
    bool SIGNAL; // SIGTERM instead of EXIT
};

const STUCK_ROW STUCK_ROWS[] = {{.NAME = "EXIT", .SIGNAL = false},
                                {.NAME = "terminated", .SIGNAL = true}};

class SoundThreadStuckOutput : public ::testing::TestWithParam<STUCK_ROW> {};

TEST_P(SoundThreadStuckOutput, DoesNotHoldUpTheEnd) {
    const STUCK_ROW& R = GetParam();
    std::string FIFO = TEMP_PATH("stuck.fifo"), WAV = TEMP_PATH("beside.wav");
    std::remove(FIFO.c_str());
    std::remove(WAV.c_str());
    ASSERT_EQ(mkfifo(FIFO.c_str(), 0600), 0);
    // The reader: a small pipe, nearly full, never read. The VGM header at opening
    // fits; the driver's first flush a second later does not, and blocks for good.
    int FD = open(FIFO.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(FD, 0);
    int SIZE = fcntl(FD, F_SETPIPE_SZ, 4096);
    ASSERT_GT(SIZE, 200);
    std::string FILL(static_cast<size_t>(SIZE) - 200, 'x');
    ASSERT_EQ(write(FD, FILL.data(), FILL.size()), static_cast<ssize_t>(FILL.size()));
    pid_t PID = fork();
    ASSERT_GE(PID, 0);
    if (PID == 0) {
        close(FD);
        PLAY_A_NOTE("vgm:" + FIFO + ",wav:" + WAV, 192);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!R.SIGNAL) EXIT(0);
        kill(getpid(), SIGTERM);
        AWAIT_THE_SIGNAL();
    }
    int STATUS = 0;
    bool ENDED = ENDS_OF_ITSELF(PID, &STATUS, 10);
    close(FD);
    std::remove(FIFO.c_str());
    ASSERT_TRUE(ENDED) << "the end waited on the stuck output";
    ASSERT_TRUE(WIFEXITED(STATUS)) << "ended by signal " << WTERMSIG(STATUS);
    EXPECT_EQ(WEXITSTATUS(STATUS), 0);
    EXPECT_COMPLETE_WAV(WAV, OPL2_RATE_HZ / 2, "what was played before the end");
    std::remove(WAV.c_str());
}

INSTANTIATE_TEST_SUITE_P(SoundThread, SoundThreadStuckOutput, ::testing::ValuesIn(STUCK_ROWS),
                         test_support::ROW_NAME<STUCK_ROW>);

// The exit hook on the signal thread and the main thread's own shutdown at the same
// moment: the shutdown runs once, and both return with the file complete.
TEST(SoundThread, TwoShutdownsAtOnceEndTheDriverOnce) {
    std::string PATH = TEMP_PATH("twice.wav");
    setenv("BELLRING_SOUND", ("wav:" + PATH).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    unsetenv("BELLRING_SOUND");
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 96, 24, 96, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<int> READY{0};
    std::atomic<bool> GO{false};
    auto SHUT = [&] {
        READY++;
        while (!GO) {
        }
        SOUND_SHUTDOWN();
    };
    std::thread A(SHUT), B(SHUT);
    while (READY < 2) {
    }
    GO = true;
    A.join();
    B.join();
    EXPECT_COMPLETE_WAV(PATH, OPL2_RATE_HZ / 10, "a tenth of a second at least");
    SOUND_RESET();
    std::remove(PATH.c_str());
}

TEST(SoundThread, AlsaPlaysThroughItsDevice) {
    // An ALSA configuration of our own: the device writes what it is given to a file and
    // plays it on the null device, so the ALSA code runs without a sound card.
    std::string CONF = TEMP_PATH("asound.conf"), RAW = TEMP_PATH("alsa.raw");
    std::remove(RAW.c_str());
    {
        std::ofstream OUT(CONF);
        OUT << "pcm.bellring_null { type null }\n"
            << "pcm.bellring_file { type file slave.pcm \"bellring_null\" file \"" << RAW
            << "\" format \"raw\" }\n";
    }
    setenv("ALSA_CONFIG_PATH", CONF.c_str(), 1);
    setenv("BELLRING_SOUND", "alsa:bellring_file", 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 96, 24, 96, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(SOUNDCALL(SND_IS_BUSY), 1);
    SOUNDCALL(SND_STOP);
    SOUND_RESET();
    unsetenv("BELLRING_SOUND");
    unsetenv("ALSA_CONFIG_PATH");
    std::vector<uint8_t> B = READ_BYTES(RAW);
    size_t LOUD = 0;
    for (size_t I = 0; I + 1 < B.size(); I += 2)
        if (std::abs(static_cast<int16_t>(B[I] | (B[I + 1] << 8))) > 1000) ++LOUD;
    EXPECT_GT(B.size(), 48000u * 2 / 10) << "a tenth of a second of sound at least";
    EXPECT_GT(LOUD, 1000u) << "the note was played";
    std::remove(CONF.c_str());
    std::remove(RAW.c_str());
}

// The longest run of silent samples between the first and the last sound of SAMPLES.
int64_t LONGEST_INNER_SILENCE(const std::vector<int16_t>& S) {
    int64_t BEST = 0, RUN = 0;
    bool HEARD = false;
    for (int16_t X : S) {
        if (X != 0) {
            if (HEARD) BEST = std::max(BEST, RUN);
            HEARD = true;
            RUN = 0;
        } else {
            RUN++;
        }
    }
    return BEST;
}

// A file keeps the music, not the silence between songs: a second after the music stops
// it stops writing, and it goes on when a song plays again. Measured on the file itself
// (the VGM replayed through ringtool vgmplay).
TEST(SoundThread, AFileStopsASecondAfterTheMusicAndGoesOnWithTheNext) {
    const int64_t SECOND = OPL2_RATE_HZ;
    std::string WAV = TEMP_PATH("pause.wav"), VGM = TEMP_PATH("pause.vgm");
    setenv("BELLRING_SOUND", ("wav:" + WAV + ",vgm:" + VGM).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    unsetenv("BELLRING_SOUND");
    const auto GIVE_UP = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int SONG = 0; SONG < 2; ++SONG) {
        SOUNDCALL(5);
        SOUNDCALL(0);
        SOUNDCALL(12, {0});
        SOUNDCALL(16, SINE, {0, 24});
        SOUNDCALL(14, {0, 12, 24, 12, 24});
        SOUNDCALL(3, {1});
        while (SOUNDCALL(4) == 1 && std::chrono::steady_clock::now() < GIVE_UP) {
        }
        SOUNDCALL(5);
        // The pause between the pages: two and a half seconds with no music.
        if (SONG == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    SOUND_RESET();
    fs::path DIR = FRESH_DIR("pause");
    test_support::RUN R = RINGTOOL(DIR, "vgmplay '" + VGM + "' vgm.wav");
    ASSERT_EQ(R.STATUS, 0) << R.ERR;
    for (const std::string& PATH : {WAV, (DIR / "vgm.wav").string()}) {
        SCOPED_TRACE(PATH);
        std::vector<int16_t> S = WAV_SAMPLES(PATH);
        ASSERT_FALSE(S.empty());
        int64_t GAP = LONGEST_INNER_SILENCE(S);
        EXPECT_GT(GAP, SECOND / 2) << "the second of release after the first song is kept";
        EXPECT_LT(GAP, SECOND * 3 / 2) << "the pause without music is left out";
        EXPECT_LT(static_cast<int64_t>(S.size()), SECOND * 3)
            << "two short songs and the second between";
    }
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// A register tap that holds the driver's thread in its first piece of sound until let go,
// as a busy machine may leave the thread waiting just there: calls made meanwhile reach
// the driver while the thread has rendered everything the clock has passed.
struct HOLD {
    std::mutex M; // guards HELD and LET_GO
    std::condition_variable CV;
    bool HELD = false, LET_GO = false;
};
std::atomic<HOLD*> HOLDING{nullptr};

void HOLD_TAP(const SOUND_TAP_BATCH& B) {
    HOLD* H = HOLDING.load();
    if (H == nullptr || B.END == B.FIRST) return;
    std::unique_lock<std::mutex> L(H->M);
    if (H->HELD) return;
    H->HELD = true;
    H->CV.notify_all();
    H->CV.wait_for(L, std::chrono::seconds(10), [H] { return H->LET_GO; });
}

// The sound is cut (function 5) and the next song started while the thread is behind:
// its pass for the cut renders no new sample, and the writes it carries (the cut's, the
// song's instrument and first note) must reach the VGM as they reach the chip. Measured
// on the files: the VGM replayed sounds where the WAV does.
TEST(SoundThread, AVgmFileKeepsTheWritesOfACutAndTheSongAfterIt) {
    std::string WAV = TEMP_PATH("cut.wav"), VGM = TEMP_PATH("cut.vgm");
    HOLD H;
    HOLDING = &H;
    SOUND_TAP_SET(HOLD_TAP);
    setenv("BELLRING_SOUND", ("wav:" + WAV + ",vgm:" + VGM).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    unsetenv("BELLRING_SOUND");
    {
        std::unique_lock<std::mutex> L(H.M);
        EXPECT_TRUE(H.CV.wait_for(L, std::chrono::seconds(10), [&H] { return H.HELD; }));
    }
    SOUNDCALL(SND_STOP);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_VOICE, {0});
    SOUNDCALL(SND_SET_TIMBRE, SINE, {0, 24});
    SOUNDCALL(SND_PLAY_NOTE, {0, 12, 24, 12, 24});
    SOUNDCALL(SND_SET_PLAYING, {1});
    {
        std::lock_guard<std::mutex> L(H.M);
        H.LET_GO = true;
    }
    H.CV.notify_all();
    const auto GIVE_UP = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SOUNDCALL(SND_IS_BUSY) == 1 && std::chrono::steady_clock::now() < GIVE_UP) {
    }
    SOUND_RESET();
    SOUND_TAP_SET(nullptr);
    HOLDING = nullptr;
    fs::path DIR = FRESH_DIR("cut");
    test_support::RUN R = RINGTOOL(DIR, "vgmplay '" + VGM + "' vgm.wav");
    ASSERT_EQ(R.STATUS, 0) << R.ERR;
    EXPECT_VGM_SOUNDS_AS_WAV(VGM, WAV, DIR);
    std::remove(WAV.c_str());
    std::remove(VGM.c_str());
    fs::remove_all(DIR);
}

// The same calls in real time and offline give the same samples from the start of play.
TEST(SoundThread, RealTimeAndOfflineSoundTheSame) {
    int16_t WOBBLE[SND_TIMBRE_WORDS];
    std::memcpy(WOBBLE, SINE, sizeof WOBBLE);
    WOBBLE[13 + 9] = 1;  // tremolo
    WOBBLE[13 + 10] = 1; // vibrato
    auto SONG = [&] {
        SOUNDCALL(SND_STOP);
        SOUNDCALL(SND_INIT);
        SOUNDCALL(SND_SET_WAVE_SELECT, {1});
        SOUNDCALL(SND_SET_SONG_TIME, {0, 24});
        SOUNDCALL(SND_SET_TEMPO, {150, 0, 24});
        SOUNDCALL(SND_SET_VOICE, {0});
        SOUNDCALL(SND_SET_TIMBRE, WOBBLE, {0, 24});
        for (int I = 0; I < 6; ++I)
            SOUNDCALL(SND_PLAY_NOTE, {static_cast<int16_t>(I * 2), 5, 24, 6, 24});
        SOUNDCALL(SND_SET_TEMPO, {90, 18, 24});
        SOUNDCALL(SND_SET_PLAYING, {1});
    };
    std::string PATH = TEMP_PATH("same.wav");
    setenv("BELLRING_SOUND", ("wav:" + PATH).c_str(), 1);
    SOUND_RESET();
    ASSERT_NE(GETSOUNDDRVVERSION(), 0);
    SONG();
    // In real time the calls may come far apart on a busy machine: wait by the clock, not
    // by a count of calls.
    const auto GIVE_UP = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SOUNDCALL(SND_IS_BUSY) == 1 && std::chrono::steady_clock::now() < GIVE_UP) {
    }
    ASSERT_EQ(SOUNDCALL(SND_IS_BUSY), 0) << "the song did not play out in 30 s";
    SOUND_RESET();
    unsetenv("BELLRING_SOUND");
    SF_INFO INFO{};
    SNDFILE* F = sf_open(PATH.c_str(), SFM_READ, &INFO);
    ASSERT_NE(F, nullptr);
    std::vector<int16_t> REAL(static_cast<size_t>(INFO.frames));
    sf_read_short(F, REAL.data(), INFO.frames);
    sf_close(F);

    SOUND_CAPTURE(true);
    ASSERT_EQ(SOUND_OFFLINE("none"), 0);
    SONG();
    PLAY_OUT();
    std::vector<int16_t> OFF = SAMPLES();
    SOUND_RESET();

    auto FIRST_SOUND = [](const std::vector<int16_t>& S) {
        size_t I = 0;
        while (I < S.size() && S[I] == 0) ++I;
        return I;
    };
    size_t R0 = FIRST_SOUND(REAL), O0 = FIRST_SOUND(OFF);
    size_t N = OFF.size() - O0;
    ASSERT_GT(N, 10000u);
    ASSERT_GE(REAL.size() - R0, N);
    size_t DIFFER = 0;
    for (size_t I = 0; I < N; ++I) DIFFER += REAL[R0 + I] != OFF[O0 + I];
    EXPECT_EQ(DIFFER, 0u) << "of " << N << " samples";
    std::remove(PATH.c_str());
}

} // namespace
