// The console's side of the console socket, in one process: a door played by the test on a
// node socket of a console folder, its frames (built here byte by byte) taken by the
// console side, and what the console then holds, shows and sends back.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/console_side/console_side.h"
#include "tests/test_support.h"

namespace {

using sysop::CONSOLE;
using sysop::NODE_STATE;

std::string LE(uint64_t V, int BYTES) {
    std::string S;
    for (int I = 0; I < BYTES; I++) S.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
    return S;
}
std::string FRAME(uint8_t TYPE, const std::string& BODY) {
    return LE(BODY.size() + 1, 4) + static_cast<char>(TYPE) + BODY;
}
std::string HELLO(uint16_t MIN, uint16_t MAX, uint16_t NODE) {
    return FRAME(1, LE(MIN, 2) + LE(MAX, 2) + LE(NODE, 2));
}
const std::string HELLO_1 = HELLO(1, 1, 3);
const std::string PAGE = FRAME(4, "\x03"
                                  "Bob\x05"
                                  "lunch");

// A fresh folder with a path short enough for a socket's name in it.
std::filesystem::path SHORT_DIR() {
    char NAME[] = "/tmp/consideXXXXXX";
    EXPECT_NE(mkdtemp(NAME), nullptr);
    return NAME;
}

// What the console side drew.
std::string SHOWN_OUT;
std::vector<std::string> SHOWN_NODES;
void OUT(const std::string& BYTES) {
    SHOWN_OUT += BYTES;
}
void SHOW(const sysop::NODE& N) {
    SHOWN_NODES.push_back(N.NAME);
}

struct ROW {
    const char* NAME;
    std::string FRAMES; // what the door sends, after the console's HELLO has come
    bool KEPT;          // the door is still attached
    NODE_STATE AT = NODE_STATE::INTAKE;
    bool FOCUSED = false;     // the node is in focus, its screen shown
    bool SHELL = false;       // a shell is wanted here
    const char* OUT_HAS = ""; // on the console's terminal
};
void PrintTo(const ROW& R, std::ostream* OS) {
    *OS << R.NAME;
}

const ROW ROWS[] = {
    {.NAME = "a door that greets is kept", .FRAMES = HELLO_1, .KEPT = true},
    {.NAME = "a frame before the HELLO drops the door", .FRAMES = FRAME(2, "x"), .KEPT = false},
    {.NAME = "a second HELLO drops the door", .FRAMES = HELLO_1 + HELLO_1, .KEPT = false},
    {.NAME = "versions that miss ours drop the door", .FRAMES = HELLO(3, 4, 3), .KEPT = false},
    {.NAME = "BYE drops the door", .FRAMES = HELLO_1 + FRAME(12, ""), .KEPT = false},
    {.NAME = "keys are not a door's to send", .FRAMES = HELLO_1 + FRAME(3, "k"), .KEPT = false},
    {.NAME = "a page comes into focus",
     .FRAMES = HELLO_1 + PAGE + FRAME(2, "Press C"),
     .KEPT = true,
     .AT = NODE_STATE::PAGING,
     .FOCUSED = true,
     .OUT_HAS = "Press C"},
    {.NAME = "a page answered with C is the chat, in focus",
     .FRAMES = HELLO_1 + PAGE + FRAME(5, "\x02") + FRAME(6, ""),
     .KEPT = true,
     .AT = NODE_STATE::CHAT,
     .FOCUSED = true},
    {.NAME = "a page that ends unanswered gives the list back",
     .FRAMES = HELLO_1 + PAGE + FRAME(5, std::string(1, '\0')),
     .KEPT = true},
    {.NAME = "the chat's end gives the list back",
     .FRAMES = HELLO_1 + PAGE + FRAME(5, "\x02") + FRAME(6, "") + FRAME(7, ""),
     .KEPT = true},
    {.NAME = "the screen of a node out of focus is kept, not shown",
     .FRAMES = HELLO_1 + FRAME(2, "hidden"),
     .KEPT = true},
    {.NAME = "a shell this console did not ask for drops the door",
     .FRAMES = HELLO_1 + PAGE + FRAME(5, "\x02") + FRAME(6, "") + FRAME(10, ""),
     .KEPT = false},
    {.NAME = "a chip frame claiming a day of sound drops the door",
     .FRAMES = HELLO_1 + PAGE + FRAME(9, LE(0, 8) + LE(0xFFFFFFFF, 4)),
     .KEPT = false},
    {.NAME = "a chip frame far past real time drops the door",
     .FRAMES = HELLO_1 + PAGE + FRAME(8, LE(1000, 8) + std::string(256, '\0')) +
               FRAME(9, LE(1000 + 49716 * 60, 8) + LE(100, 4)),
     .KEPT = false},
    {.NAME = "a chip frame in step with real time is kept",
     .FRAMES = HELLO_1 + PAGE + FRAME(8, LE(1000, 8) + std::string(256, '\0')) +
               FRAME(9, LE(1000, 8) + LE(2000, 4)),
     .KEPT = true,
     .AT = NODE_STATE::PAGING,
     .FOCUSED = true},
};

class SysopConsoleSide : public ::testing::TestWithParam<ROW> {
  protected:
    std::filesystem::path DIR;
    int LISTEN = -1, DOOR = -1;

    void SetUp() override {
        DIR = SHORT_DIR();
        SHOWN_OUT.clear();
        SHOWN_NODES.clear();
        LISTEN = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un A{};
        A.sun_family = AF_UNIX;
        const std::string PATH = (DIR / "node7.sock").string();
        ASSERT_LT(PATH.size(), sizeof A.sun_path);
        memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
        ASSERT_EQ(bind(LISTEN, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
        ASSERT_EQ(listen(LISTEN, 4), 0);
        sysop::CONSOLE_BEGIN("none", {OUT, SHOW});
        sysop::CONSOLE_WATCH(DIR.string());
        ASSERT_EQ(CONSOLE.NODES.size(), 1u);
        DOOR = accept(LISTEN, nullptr, nullptr);
        ASSERT_GE(DOOR, 0);
    }
    void TearDown() override {
        for (auto& N : CONSOLE.NODES) close(N->FD);
        CONSOLE.NODES.clear();
        CONSOLE.FOCUS = nullptr;
        CONSOLE.SHELLS_WANTED.clear();
        if (DOOR >= 0) close(DOOR);
        if (LISTEN >= 0) close(LISTEN);
        std::filesystem::remove_all(DIR);
    }
    // A few turns of the console's loop, with what the door sent taken in.
    void TURNS() {
        for (int I = 0; I < 5; I++) sysop::CONSOLE_SERVICE(5, -1);
        sysop::CONSOLE_DROP_GONE();
    }
};

TEST_P(SysopConsoleSide, TakesADoorsFrames) {
    const ROW& R = GetParam();
    // The console speaks first: its HELLO, node 0.
    EXPECT_EQ(test_support::DRAIN(DOOR), HELLO(1, 2, 0));
    test_support::WRITE_ALL(DOOR, R.FRAMES);
    TURNS();
    ASSERT_EQ(CONSOLE.NODES.size(), R.KEPT ? 1u : 0u);
    if (!R.KEPT) {
        char B;
        EXPECT_EQ(read(DOOR, &B, 1), 0) << "the console closed the connection";
        return;
    }
    const sysop::NODE& N = *CONSOLE.NODES.front();
    EXPECT_EQ(N.NUMBER, 7) << "listed by its socket's name";
    EXPECT_EQ(N.AT, R.AT);
    EXPECT_EQ(CONSOLE.FOCUS == &N, R.FOCUSED);
    if (R.FOCUSED) {
        EXPECT_EQ(SHOWN_NODES, std::vector<std::string>{"Bob"});
        EXPECT_EQ(N.REASON, "lunch");
    }
    EXPECT_NE(SHOWN_OUT.find(R.OUT_HAS), std::string::npos) << SHOWN_OUT;
    EXPECT_EQ(SHOWN_OUT.find("hidden"), std::string::npos);
    sysop::NODE* SHELL = sysop::CONSOLE_NEXT_SHELL();
    EXPECT_EQ(SHELL != nullptr, R.SHELL);
    if (SHELL != nullptr) {
        sysop::CONSOLE_SHELL_DONE(*SHELL);
        EXPECT_EQ(test_support::DRAIN(DOOR), FRAME(11, "")) << "the door is told";
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, SysopConsoleSide, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<ROW>& I) {
                             std::string N;
                             for (const char* P = I.param.NAME; *P != 0; P++)
                                 N += std::isalnum(static_cast<unsigned char>(*P)) ? *P : '_';
                             return N;
                         });

// A door's listening socket node<N>.sock in DIR, as a door makes it.
bool DOOR_SOCKET(const std::filesystem::path& DIR, int N, int* LISTEN) {
    *LISTEN = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    const std::string PATH = (DIR / ("node" + std::to_string(N) + ".sock")).string();
    memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
    return bind(*LISTEN, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && listen(*LISTEN, 4) == 0;
}

// Two doors paging: the one that paged first is in focus; the second rings once and waits,
// and comes into focus when the first's page ends.
TEST(SysopConsoleSide, ASecondPageWaitsItsTurn) {
    const std::filesystem::path DIR = SHORT_DIR();
    SHOWN_OUT.clear();
    SHOWN_NODES.clear();
    int LISTEN[2], DOOR[2];
    for (int I = 0; I < 2; I++) ASSERT_TRUE(DOOR_SOCKET(DIR, I + 1, &LISTEN[I]));
    sysop::CONSOLE_BEGIN("none", {OUT, SHOW});
    sysop::CONSOLE_WATCH(DIR.string());
    ASSERT_EQ(CONSOLE.NODES.size(), 2u);
    for (int I = 0; I < 2; I++) DOOR[I] = accept(LISTEN[I], nullptr, nullptr);
    auto TURNS = [] {
        for (int I = 0; I < 5; I++) sysop::CONSOLE_SERVICE(5, -1);
    };
    auto NUMBER_IN_FOCUS = [] { return CONSOLE.FOCUS == nullptr ? 0 : CONSOLE.FOCUS->NUMBER; };
    test_support::WRITE_ALL(DOOR[1], HELLO_1 + PAGE);
    TURNS();
    EXPECT_EQ(NUMBER_IN_FOCUS(), 2);
    test_support::WRITE_ALL(DOOR[0], HELLO_1 + PAGE);
    TURNS();
    EXPECT_EQ(NUMBER_IN_FOCUS(), 2) << "the first page keeps the focus";
    EXPECT_EQ(SHOWN_OUT, "\a") << "the second rings once";
    test_support::WRITE_ALL(DOOR[1], FRAME(5, "\x01"));
    TURNS();
    EXPECT_EQ(NUMBER_IN_FOCUS(), 0)
        << "the list, never straight into the waiting page: a key meant for the one that "
           "ended must not end it";
    ASSERT_NE(sysop::CONSOLE_NEXT_PAGING(), nullptr);
    EXPECT_EQ(sysop::CONSOLE_NEXT_PAGING()->NUMBER, 1) << "the waiting page, for Enter";
    sysop::CONSOLE_FOCUS(sysop::CONSOLE_NEXT_PAGING());
    close(DOOR[0]);
    TURNS();
    sysop::CONSOLE_DROP_GONE();
    EXPECT_EQ(NUMBER_IN_FOCUS(), 0) << "the list, when the door in focus has gone";
    EXPECT_EQ(CONSOLE.NODES.size(), 1u);
    for (auto& N : CONSOLE.NODES) close(N->FD);
    CONSOLE.NODES.clear();
    for (int FD : {DOOR[1], LISTEN[0], LISTEN[1]}) close(FD);
    std::filesystem::remove_all(DIR);
}

// What a console asks of its doors' chips: a version 2 door is told to stop sending them
// while its node can be neither shown nor heard here, and to send them again (from the
// chip's state) when it comes into focus; a version 1 door, which knows no such frame, is
// never told. Chip frames still under way from before are passed over.
TEST(SysopConsoleSide, ListensOnlyWhereASongCanPlay) {
    const std::filesystem::path DIR = SHORT_DIR();
    SHOWN_OUT.clear();
    SHOWN_NODES.clear();
    int LISTEN[3], DOOR[3];
    for (int I = 0; I < 3; I++) ASSERT_TRUE(DOOR_SOCKET(DIR, I + 1, &LISTEN[I]));
    sysop::CONSOLE_BEGIN("none", {OUT, SHOW});
    sysop::CONSOLE_WATCH(DIR.string());
    ASSERT_EQ(CONSOLE.NODES.size(), 3u);
    for (int I = 0; I < 3; I++) {
        DOOR[I] = accept(LISTEN[I], nullptr, nullptr);
        EXPECT_EQ(test_support::DRAIN(DOOR[I]), HELLO(1, 2, 0));
    }
    auto TURNS = [] {
        for (int I = 0; I < 5; I++) sysop::CONSOLE_SERVICE(5, -1);
    };
    auto NODE_OF = [](int NUMBER) -> sysop::NODE* {
        for (auto& N : CONSOLE.NODES)
            if (N->NUMBER == NUMBER) return N.get();
        return nullptr;
    };
    const std::string OFF = FRAME(15, std::string(1, '\0')), ON = FRAME(15, "\x01");
    const std::string STATE =
        FRAME(8, LE(1000, 8) + std::string(0xB0, '\0') + "\x32" + std::string(255 - 0xB0, '\0'));
    const std::string WRITE = FRAME(9, LE(1000, 8) + LE(100, 4) + LE(10, 4) + "\xA0\x41");
    // Nodes 1 and 2 speak version 2, node 3 version 1; all at the intake, none in focus:
    // whichever pages comes into focus with its song from the start, so all are heard.
    test_support::WRITE_ALL(DOOR[0], HELLO(1, 2, 1));
    test_support::WRITE_ALL(DOOR[1], HELLO(1, 2, 2));
    test_support::WRITE_ALL(DOOR[2], HELLO_1);
    TURNS();
    for (int I = 0; I < 3; I++) EXPECT_EQ(test_support::DRAIN(DOOR[I]), "") << "node " << I + 1;

    // Node 1 pages and comes into focus: node 2 can no longer be heard; node 3 is not told.
    test_support::WRITE_ALL(DOOR[0], PAGE);
    TURNS();
    ASSERT_EQ(CONSOLE.FOCUS, NODE_OF(1));
    EXPECT_EQ(test_support::DRAIN(DOOR[0]), "");
    EXPECT_EQ(test_support::DRAIN(DOOR[1]), OFF);
    EXPECT_EQ(test_support::DRAIN(DOOR[2]), "");

    // Node 2 pages too and waits; chip frames it sent before the word came are passed over.
    test_support::WRITE_ALL(DOOR[1], PAGE + STATE + WRITE);
    TURNS();
    EXPECT_EQ(NODE_OF(2)->CONFIRMED, -1);
    EXPECT_EQ(NODE_OF(2)->REGS[0xA0], 0);

    // Node 2 into focus: it is asked for its chip again, node 1 is let go; writes still
    // under way count only from the state the door answers with.
    sysop::CONSOLE_FOCUS(NODE_OF(2));
    EXPECT_EQ(test_support::DRAIN(DOOR[1]), ON);
    EXPECT_EQ(test_support::DRAIN(DOOR[0]), OFF);
    test_support::WRITE_ALL(DOOR[1], WRITE);
    TURNS();
    EXPECT_EQ(NODE_OF(2)->CONFIRMED, -1) << "a write from before the state";
    test_support::WRITE_ALL(DOOR[1], STATE + WRITE);
    TURNS();
    EXPECT_EQ(NODE_OF(2)->CONFIRMED, 1100);
    EXPECT_EQ(NODE_OF(2)->REGS[0xB0], 0x32);
    EXPECT_EQ(NODE_OF(2)->REGS[0xA0], 0x41);
    EXPECT_EQ(CONSOLE.NODES.size(), 3u) << "every door still attached";

    for (auto& N : CONSOLE.NODES) close(N->FD);
    CONSOLE.NODES.clear();
    CONSOLE.FOCUS = nullptr;
    for (int I = 0; I < 3; I++) {
        close(DOOR[I]);
        close(LISTEN[I]);
    }
    std::filesystem::remove_all(DIR);
}

// The keys the loop waits on beside the doors: whatever kind of descriptor they come from
// (a pipe or a terminal, which the doors' epoll set takes; /dev/null or a plain file, which
// it cannot), the wait says when they can be read (an ended keyboard too: the console
// leaves on it) and takes in the doors' frames in the same turn. While a shell has the
// terminal the loop passes no keys: they are the shell's.
struct KEYS_ROW {
    const char* NAME;
    int (*OPEN)(); // the keys' descriptor, made ready as the row says
    bool READABLE;
};
int PIPE_WITH(bool BYTE, bool ENDED) {
    int P[2];
    if (pipe(P) != 0) return -1;
    if (BYTE && write(P[1], "x", 1) != 1) return -1;
    if (ENDED) close(P[1]); // else left open for the test's run: the pipe never ends
    return P[0];
}
const KEYS_ROW KEYS_ROWS[] = {
    {.NAME = "AKeyInAPipe", .OPEN = [] { return PIPE_WITH(true, false); }, .READABLE = true},
    {.NAME = "NoKeyYet", .OPEN = [] { return PIPE_WITH(false, false); }, .READABLE = false},
    {.NAME = "AKeyboardThatEnded", .OPEN = [] { return PIPE_WITH(false, true); }, .READABLE = true},
    {.NAME = "DevNull",
     .OPEN = [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); },
     .READABLE = true},
    {.NAME = "APlainFile",
     .OPEN = [] { return open("/proc/self/exe", O_RDONLY | O_CLOEXEC); },
     .READABLE = true},
};

class SysopConsoleKeys : public ::testing::TestWithParam<KEYS_ROW> {};

TEST_P(SysopConsoleKeys, AreToldApartFromTheDoors) {
    const KEYS_ROW& K = GetParam();
    const std::filesystem::path DIR = SHORT_DIR();
    SHOWN_OUT.clear();
    SHOWN_NODES.clear();
    int LISTEN = -1;
    ASSERT_TRUE(DOOR_SOCKET(DIR, 1, &LISTEN));
    sysop::CONSOLE_BEGIN("none", {OUT, SHOW});
    sysop::CONSOLE_WATCH(DIR.string());
    ASSERT_EQ(CONSOLE.NODES.size(), 1u);
    const int DOOR = accept(LISTEN, nullptr, nullptr);
    const int KEYS = K.OPEN();
    ASSERT_GE(KEYS, 0);
    test_support::WRITE_ALL(DOOR, HELLO_1 + PAGE);
    bool READABLE = false;
    for (int I = 0; I < 5; I++) READABLE = sysop::CONSOLE_SERVICE(5, KEYS) || READABLE;
    EXPECT_EQ(READABLE, K.READABLE);
    EXPECT_EQ(CONSOLE.NODES.front()->AT, NODE_STATE::PAGING) << "the door's frames taken too";
    EXPECT_FALSE(sysop::CONSOLE_SERVICE(5, -1)) << "a shell's keys are not the loop's";
    EXPECT_EQ(sysop::CONSOLE_SERVICE(5, KEYS), K.READABLE) << "and the loop's again after it";

    for (auto& N : CONSOLE.NODES) close(N->FD);
    CONSOLE.NODES.clear();
    CONSOLE.FOCUS = nullptr;
    for (int FD : {KEYS, DOOR, LISTEN}) close(FD);
    std::filesystem::remove_all(DIR);
}

INSTANTIATE_TEST_SUITE_P(Sources, SysopConsoleKeys, ::testing::ValuesIn(KEYS_ROWS),
                         [](const ::testing::TestParamInfo<KEYS_ROW>& I) { return I.param.NAME; });

} // namespace
