// The page song at the sysop's console: the real door and the real `ringtool console`,
// and the console's samples against the door's own, from the page's start, from a later
// attach, and for the one node in focus of two.
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/wire/wire.h"
#include "tests/door_launcher.h"
#include "tests/sysop_launch.h"
#include "tools/songwrite.h"

#include "tests/sysop_console_fixture.h"

namespace {

using namespace door_launcher;
using namespace sysop_launch;
using namespace sysop_console_fixture;

// The page song where the console is: its WAV holds the door's own samples, from the
// first one the console was sent.
TEST_F(Console, PlaysTheDoorsSamples) {
    PAGE_WITH_CONSOLE();
    // A second and a half of the song, then the page ends and the door with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
    std::vector<int16_t> THERE = SAMPLES(DIR + "/door.wav");
    std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    ASSERT_GT(HERE.size(), 49716u); // more than a second
    // The console's file starts at the page's start, which is where the door's chip stood
    // then: a few samples after the door's file began when the door's driver was installed
    // a little before. The two are laid side by side at their first sound.
    auto SOUNDING = [](int16_t S) { return S != 0; };
    const auto HERE_AT = std::find_if(HERE.begin(), HERE.end(), SOUNDING) - HERE.begin();
    const auto THERE_AT = std::find_if(THERE.begin(), THERE.end(), SOUNDING) - THERE.begin();
    ASSERT_LT(static_cast<size_t>(HERE_AT), HERE.size()) << "the console played only silence";
    ASSERT_GE(THERE_AT, HERE_AT) << "the console's song starts before the door's";
    const size_t LAG = static_cast<size_t>(THERE_AT - HERE_AT);
    ASSERT_GE(THERE.size(), HERE.size() + LAG);
    size_t DIFFER = 0;
    while (DIFFER < HERE.size() && HERE[DIFFER] == THERE[LAG + DIFFER]) DIFFER++;
    EXPECT_EQ(DIFFER, HERE.size())
        << "the first sample that differs (the door's " << LAG << " samples ahead)";
}

// A console that attaches during the page hears the door's own samples from the song's
// next pass on (the chip's restart at each pass is sent along).
TEST_F(Console, AttachedMidPageHearsTheDoorsSamplesFromTheNextPass) {
    // A pass of a second and a half: two notes of the bell and the organ, then a rest.
    tools::SONG SONG;
    SONG.VOICES[0].INSTRS = {tools::INSTR(0, "BELL")};
    SONG.VOICES[0].NOTES = {tools::NOTE(60, 4), tools::NOTE(67, 4), tools::NOTE(0, 4)};
    SONG.VOICES[1].INSTRS = {tools::INSTR(0, "ORGAN")};
    SONG.VOICES[1].NOTES = {tools::NOTE(48, 8), tools::NOTE(0, 4)};
    ASSERT_TRUE(tools::WRITE_SONG_FILE(SONG, DIR + "/WESTMIN.ROL"));
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR, DOOR_ENV()));
    ASSERT_TRUE(WAIT_IN({&DOOR_P}, &DOOR_P.REMOTE, "\x1b[s"));
    TYPE(DOOR_P.LINE, "Hello there\r");
    ASSERT_TRUE(WAIT_IN({&DOOR_P}, &DOOR_P.REMOTE, "please wait..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "wav:" + DIR + "/console.wav"}}));
    ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "is paging: Hello there"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(DOOR_P), 0);
    EXPECT_EQ(END_OF(CON), 0);
    const std::vector<int16_t> THERE = SAMPLES(DIR + "/door.wav");
    const std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    const size_t SECOND = 49716;
    ASSERT_GT(HERE.size(), 2 * SECOND);
    // Where the console's last second lies in the door's samples.
    const std::vector<int16_t> LAST(HERE.end() - SECOND, HERE.end());
    ASSERT_TRUE(std::any_of(LAST.begin(), LAST.end(), [](int16_t S) { return S != 0; }));
    auto AT = std::search(THERE.begin(), THERE.end(), LAST.begin(), LAST.end());
    EXPECT_NE(AT, THERE.end()) << "the console's last second is not the door's";
}

// A door reached through the test: a socket of the console folder whose connection the test
// carries to the door's own socket and back, telling apart the frames that pass each way.
struct RELAY {
    int LISTEN = -1;
    std::atomic<bool> STOP{false};
    std::atomic<int> LISTEN_OFF{0}, LISTEN_ON{0}; // the console's LISTEN frames
    std::atomic<int> CHIP{0};                     // the door's CHIP_STATE and CHIP_WRITES
    std::thread T;

    bool START(const std::string& AT, const std::string& DOOR_SOCK) {
        LISTEN = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un A{};
        A.sun_family = AF_UNIX;
        memcpy(A.sun_path, AT.c_str(), AT.size() + 1);
        if (bind(LISTEN, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(LISTEN, 1) != 0)
            return false;
        T = std::thread([this, DOOR_SOCK] { RUN(DOOR_SOCK); });
        return true;
    }
    void RUN(const std::string& DOOR_SOCK) {
        pollfd P{LISTEN, POLLIN, 0};
        while (!STOP && poll(&P, 1, 50) <= 0) {
        }
        if (STOP) return;
        const int CON = accept(LISTEN, nullptr, nullptr), DOOR = DIAL(DOOR_SOCK);
        sysop::FRAME_READER FROM_DOOR(sysop::SIDE::CONSOLE), FROM_CON(sysop::SIDE::DOOR);
        while (!STOP && CON >= 0 && DOOR >= 0) {
            pollfd F[2] = {{CON, POLLIN, 0}, {DOOR, POLLIN, 0}};
            if (poll(F, 2, 50) <= 0) continue;
            uint8_t BUF[8192];
            bool OPEN = true;
            for (int I = 0; I < 2 && OPEN; I++) {
                if ((F[I].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t N = read(F[I].fd, BUF, sizeof BUF);
                OPEN =
                    N > 0 && WRITE_ALL<true>(F[1 - I].fd, std::string(reinterpret_cast<char*>(BUF),
                                                                      static_cast<size_t>(N)));
                if (!OPEN) break;
                sysop::FRAME_READER& R = I == 0 ? FROM_CON : FROM_DOOR;
                R.FEED(BUF, static_cast<size_t>(N));
                sysop::MESSAGE M;
                while (R.NEXT(&M) == sysop::FRAME_READER::GOT) {
                    if (M.TYPE == sysop::T_LISTEN) (M.ON ? LISTEN_ON : LISTEN_OFF)++;
                    if (M.TYPE == sysop::T_CHIP_STATE || M.TYPE == sysop::T_CHIP_WRITES) CHIP++;
                }
            }
            if (!OPEN) break;
        }
        if (CON >= 0) close(CON);
        if (DOOR >= 0) close(DOOR);
    }
    ~RELAY() {
        STOP = true;
        if (T.joinable()) T.join();
        if (LISTEN >= 0) close(LISTEN);
    }
};

// Every program's output taken in for MS milliseconds.
void PUMP_FOR(const std::vector<PROGRAM*>& ALL, int MS) {
    for (auto T0 = CLOCK::now(); CLOCK::now() - T0 < std::chrono::milliseconds(MS);)
        for (PROGRAM* P : ALL) PUMP(*P, 5);
}

// A song of one pass of about a second and a half: two notes of the bell, FIRST and
// SECOND, over the organ's FIRST an octave down, then a rest.
bool SHORT_SONG(const std::string& PATH, int16_t FIRST, int16_t SECOND) {
    tools::SONG SONG;
    SONG.VOICES[0].INSTRS = {tools::INSTR(0, "BELL")};
    SONG.VOICES[0].NOTES = {tools::NOTE(FIRST, 4), tools::NOTE(SECOND, 4), tools::NOTE(0, 4)};
    SONG.VOICES[1].INSTRS = {tools::INSTR(0, "ORGAN")};
    SONG.VOICES[1].NOTES = {tools::NOTE(static_cast<int16_t>(FIRST - 12), 8), tools::NOTE(0, 4)};
    return tools::WRITE_SONG_FILE(SONG, PATH);
}

// A console watching two paging doors hears only the one in focus: the other door sends
// it no chip frames at all. Shown instead, the second node's song plays from the state its
// door sends for it, the door's own samples from the song's next pass.
TEST_F(Console, HearsOnlyTheNodeInFocus) {
    const std::string FOLDER = DIR + "/consoles";
    ASSERT_EQ(mkdir(FOLDER.c_str(), 0700), 0);
    const std::string DIR2 = MAKE_DIR();
    for (const char* NAME : {"BELLRING.CFG", "DORINFO1.DEF", "DEMO.BNK"})
        WRITE_FILE(DIR2 + "/" + NAME, READ_FILE(DIR + "/" + NAME));
    ASSERT_TRUE(SHORT_SONG(DIR + "/WESTMIN.ROL", 60, 67));
    ASSERT_TRUE(SHORT_SONG(DIR2 + "/WESTMIN.ROL", 64, 71));
    PROGRAM TWO;
    RELAY TO_TWO;
    ASSERT_TRUE(TO_TWO.START(FOLDER + "/node2.sock", DIR2 + "/door.sock"));
    ASSERT_TRUE(START_DAEMON(DOOR_P, DIR,
                             {{"BELLRING_CONSOLE", "unix:" + FOLDER + "/node1.sock"},
                              {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}}));
    ASSERT_TRUE(START_DAEMON(TWO, DIR2,
                             {{"BELLRING_CONSOLE", "unix:" + DIR2 + "/door.sock"},
                              {"BELLRING_SOUND", "wav:" + DIR2 + "/door.wav"}}));
    ASSERT_TRUE(
        WAIT_UNTIL([&] { return EXISTS(FOLDER + "/node1.sock") && EXISTS(DIR2 + "/door.sock"); }));
    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "wav:" + DIR + "/console.wav"}}));
    std::vector<PROGRAM*> ALL = {&DOOR_P, &TWO, &CON};
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 2  idle (at the intake)"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1  idle (at the intake)"));

    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "\x1b[s"));
    TYPE(DOOR_P.LINE, "First page\r");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Node 1: FIRST LAST is paging: First page"));
    // Node 2 can no longer be heard here, and its door is told so before it pages.
    ASSERT_TRUE(WAIT_UNTIL([&] { return TO_TWO.LISTEN_OFF > 0; }));
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "\x1b[s"));
    TYPE(TWO.LINE, "Second page\r");
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "please wait..."));
    PUMP_FOR(ALL, 1500);
    EXPECT_EQ(TO_TWO.CHIP, 0) << "chip frames of a node neither shown nor heard";

    // Node 2 shown: back to the list, then its number.
    TYPE(CON.MASTER, "\x1d");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "paging: FIRST LAST - Second page"));
    TYPE(CON.MASTER, "2");
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Node 2: FIRST LAST is paging: Second page"));
    PUMP_FOR(ALL, 3500);
    EXPECT_EQ(TO_TWO.LISTEN_ON, 1);
    EXPECT_GT(TO_TWO.CHIP, 0);
    TYPE(CON.MASTER, "a");
    EXPECT_EQ(END_OF(TWO), 0);
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 2  gone"));
    TYPE(CON.MASTER, "q");
    EXPECT_EQ(END_OF(CON), 0);
    STOP(DOOR_P);

    // The console's file holds node 2's song (the file is begun again for each song).
    const std::vector<int16_t> HERE = SAMPLES(DIR + "/console.wav");
    const std::vector<int16_t> THERE = SAMPLES(DIR2 + "/door.wav");
    const std::vector<int16_t> OTHER = SAMPLES(DIR + "/door.wav");
    const size_t SECOND = 49716;
    ASSERT_GT(HERE.size(), 2 * SECOND);
    // The console's last second and a half, which holds a restart of the door's chip, is
    // the door's own.
    const std::vector<int16_t> LAST(HERE.end() - 3 * SECOND / 2, HERE.end());
    ASSERT_TRUE(std::any_of(LAST.begin(), LAST.end(), [](int16_t S) { return S != 0; }));
    EXPECT_NE(std::search(THERE.begin(), THERE.end(), LAST.begin(), LAST.end()), THERE.end())
        << "the console's last second and a half is not node 2's door's";
    EXPECT_EQ(std::search(OTHER.begin(), OTHER.end(), LAST.begin(), LAST.end()), OTHER.end())
        << "node 1's song";
    STOP(TWO);
    REMOVE_DIR(DIR2);
}

} // namespace
