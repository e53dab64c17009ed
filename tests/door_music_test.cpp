// The page's music as a console receives it from the real door, measured against the
// song's own ticks: the chip's state for a console that attaches mid-page, and the sample
// each note is keyed on, with the door writing a WAV file and with no output at all (the
// door's chip then does not run; the song and its registers go on for the consoles).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/wire/wire.h"
#include "tests/door_launcher.h"
#include "tools/songwrite.h"

namespace {

using namespace door_launcher;

// Voice 0 plays four notes of 2, 3, 1 and 2 ticks back to back, voice 1 one note through
// the whole pass: a pass of 8 ticks at 120 beats a minute and 4 ticks a beat (one second).
constexpr int16_t TICKS_IN_BEAT = 4;
constexpr double BPM = 120;
const int16_t TICKS[] = {2, 3, 1, 2};
const int16_t PITCHES[] = {60, 62, 64, 65};
// The chip's samples a minute: 60 times 3,579,545 / 72.
constexpr double SAMPLES_PER_TICK = 60.0 * 3579545.0 / 72.0 / (BPM * TICKS_IN_BEAT);

struct ROW {
    const char* NAME;
    bool WAV; // the door writes a WAV file; otherwise it has no output at all
};

// A repeat that waited for the door's next wake (the next second) let the passes drift
// until a console attached between two: it got the chip as the set-up had cleared it.
const ROW ROWS[] = {
    {.NAME = "no_output", .WAV = false},
    {.NAME = "wav_output", .WAV = true},
};

struct HEARD {
    bool ATTACHED = false;
    uint8_t AT_ATTACH[256] = {};      // the state the console was given first
    uint8_t AT_RESTART[256] = {};     // the state at the first restart after it
    std::vector<int64_t> RESTARTS;    // the chip restarted at the start of each pass
    std::vector<sysop::CHIP_WRITE> W; // every write after the state, in order
};

void TAKE(const sysop::MESSAGE& M, HEARD* H) {
    if (M.TYPE == sysop::T_CHIP_STATE) {
        if (!H->ATTACHED) {
            memcpy(H->AT_ATTACH, M.REGS, sizeof M.REGS);
            H->ATTACHED = true;
        } else {
            if (H->RESTARTS.empty()) memcpy(H->AT_RESTART, M.REGS, sizeof M.REGS);
            H->RESTARTS.push_back(M.POS);
        }
    } else if (M.TYPE == sysop::T_CHIP_WRITES) {
        H->W.insert(H->W.end(), M.WRITES.begin(), M.WRITES.end());
    }
}

// A console of our own on the socket for MS milliseconds, keeping what the chip did.
HEARD LISTEN(DOOR& D, const std::string& SOCK, int MS) {
    HEARD H;
    int FD = DIAL(SOCK);
    if (FD < 0) return H;
    std::string HELLO;
    sysop::PUT_HELLO(&HELLO, 0);
    WRITE_ALL(FD, HELLO);
    sysop::FRAME_READER R(sysop::SIDE::CONSOLE);
    const auto UNTIL = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
    while (std::chrono::steady_clock::now() < UNTIL) {
        PUMP(D, 0);
        pollfd P{FD, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0) continue;
        uint8_t BUF[65536];
        ssize_t N = read(FD, BUF, sizeof BUF);
        if (N <= 0) break;
        R.FEED(BUF, static_cast<size_t>(N));
        sysop::MESSAGE M;
        while (R.NEXT(&M) == sysop::FRAME_READER::GOT) TAKE(M, &H);
    }
    close(FD);
    return H;
}

// Channel 0's key-ons (its B0h written with the key bit) from FROM to TO.
std::vector<int64_t> KEY_ONS(const HEARD& H, int64_t FROM, int64_t TO) {
    std::vector<int64_t> AT;
    for (const sysop::CHIP_WRITE& W : H.W)
        if (W.REG == 0xB0 && (W.VALUE & 0x20) && W.POS >= FROM && W.POS < TO) AT.push_back(W.POS);
    return AT;
}

class DoorMusic : public ::testing::TestWithParam<ROW> {
  protected:
    std::string DIR;
    DOOR D;
    void SetUp() override {
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
        tools::SONG SONG;
        SONG.TICKS_IN_BEAT = TICKS_IN_BEAT;
        SONG.VOICES[0].INSTRS = {tools::INSTR(0, "BELL")};
        for (size_t I = 0; I < 4; I++)
            SONG.VOICES[0].NOTES.push_back(tools::NOTE(PITCHES[I], TICKS[I]));
        SONG.VOICES[1].INSTRS = {tools::INSTR(0, "ORGAN")};
        SONG.VOICES[1].NOTES = {tools::NOTE(48, 8)};
        ASSERT_TRUE(tools::WRITE_SONG_FILE(SONG, DIR + "/WESTMIN.ROL"));
        WRITE_FILE(DIR + "/DEMO.BNK",
                   READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/DEMO.BNK"));
        WRITE_FILE(DIR + "/BELLRING.CFG",
                   LINES({"test", "Paging...", "20", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
        WRITE_FILE(DIR + "/DORINFO1.DEF",
                   LINES({"BBS", "S", "O", "COM1", "38400", "0", "FIRST", "LAST", "LOCAL", "0"}));
    }
    void TearDown() override {
        CLOSE(D);
        REMOVE_DIR(DIR);
    }
};

// A console attached in the middle of the second pass gets the chip as the song has it
// then, and from the next pass on each note is keyed on at its tick's sample.
TEST_P(DoorMusic, AConsoleAttachedMidPageGetsTheStateAndTheTicks) {
    DOOR_OPTIONS O;
    O.ENV.push_back({"BELLRING_CONSOLE", "unix:" + DIR + "/node1.sock"});
    if (GetParam().WAV) {
        O.ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/door.wav"});
    } else {
        O.ENV.push_back({"BELLRING_SOUND", ""});
        O.ENV.push_back({"ALSA_CONFIG_PATH", "/dev/null"}); // no sound card
    }
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_LOCAL(D, "\x1b[s"));
    TYPE_REMOTE(D, "Hello there\r");
    ASSERT_TRUE(WAIT_LOCAL(D, "Press C to chat"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    HEARD H = LISTEN(D, DIR + "/node1.sock", 3000);
    TYPE_LOCAL(D, "x");
    EXPECT_EQ(FINISH(D), 0);
    ASSERT_TRUE(H.ATTACHED);
    ASSERT_GE(H.RESTARTS.size(), 2u) << "two passes began while the console listened";

    // The pass between the first two restarts: the notes at their ticks, each rounded
    // once to the nearest sample of the song clock.
    const std::vector<int64_t> ON = KEY_ONS(H, H.RESTARTS[0], H.RESTARTS[1]);
    ASSERT_EQ(ON.size(), 4u);
    double TICK = 0;
    for (size_t I = 0; I < 4; I++) {
        const double EXPECTED = static_cast<double>(ON[0]) + TICK * SAMPLES_PER_TICK;
        EXPECT_LE(std::fabs(static_cast<double>(ON[I]) - EXPECTED), 1.0) << "note " << I;
        TICK += TICKS[I];
    }

    // The state at attaching: both channels keyed, each on a frequency the song plays,
    // with the instruments the song gives them (as the next pass's start has them).
    std::vector<std::pair<int, int>> FREQUENCIES[2]; // (A0h+ch, B0h+ch) at each key-on
    int A[2] = {-1, -1};
    for (const sysop::CHIP_WRITE& W : H.W) {
        if (W.POS < H.RESTARTS[0] || W.POS >= H.RESTARTS[1]) continue;
        if (W.REG == 0xA0 || W.REG == 0xA1) A[W.REG - 0xA0] = W.VALUE;
        if ((W.REG == 0xB0 || W.REG == 0xB1) && (W.VALUE & 0x20))
            FREQUENCIES[W.REG - 0xB0].push_back({A[W.REG - 0xB0], W.VALUE});
    }
    for (int CH = 0; CH < 2; CH++) {
        ASSERT_FALSE(FREQUENCIES[CH].empty()) << "channel " << CH;
        std::pair<int, int> NOW{H.AT_ATTACH[0xA0 + CH], H.AT_ATTACH[0xB0 + CH]};
        EXPECT_NE(std::find(FREQUENCIES[CH].begin(), FREQUENCIES[CH].end(), NOW),
                  FREQUENCIES[CH].end())
            << "channel " << CH << " at attaching: A0h " << NOW.first << ", B0h " << NOW.second;
    }
    // The instruments (channels 0 and 1: slots 0, 1, 3 and 4) as the next pass sets them.
    uint8_t PASS[256];
    memcpy(PASS, H.AT_RESTART, sizeof PASS);
    for (const sysop::CHIP_WRITE& W : H.W)
        if (W.POS >= H.RESTARTS[0] && W.POS <= ON[0]) PASS[W.REG] = W.VALUE;
    for (int REG : {0xC0, 0xC1}) EXPECT_EQ(H.AT_ATTACH[REG], PASS[REG]) << "register " << REG;
    for (int BASE : {0x20, 0x40, 0x60, 0x80, 0xE0}) {
        for (int SLOT : {0, 1, 3, 4})
            EXPECT_EQ(H.AT_ATTACH[BASE + SLOT], PASS[BASE + SLOT]) << "register " << BASE + SLOT;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, DoorMusic, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<ROW>& I) { return I.param.NAME; });

} // namespace
