// Tests that no node is held by a caller who has gone: the chat's idle limit, a TCP caller
// whose network vanishes mid-chat (in a private network namespace), a line of nothing but
// NUL bytes at the prompt, and a caller on standard input whose standard output is closed.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"
#include "tests/test_support.h"

namespace {

using namespace door_launcher;
using test_support::LISTEN;

const std::string CHAT_BEGUN = "The SysOp is here...";
const std::string CHAT_ENDED = "Returning to the BBS...";

class Vanished : public DoorTest {
  protected:
    // The node's files for a page that plays (the demo song to a WAV file), COM1 remote.
    DOOR_OPTIONS PAGE_FILES(std::vector<std::pair<std::string, std::string>> ENV) {
        WRITE_FILE(DIR + "/BELLRING.CFG",
                   LINES({"BELLRING", "Paged", "60", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
        WRITE_FILE(DIR + "/DORINFO1.DEF",
                   LINES({"BBS", "S", "N", "COM1", "9600", "0", "ADA", "L", "X", "0"}));
        DEMO_FILES();
        ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/page.wav"});
        return DOOR_OPTIONS{.ENV = ENV};
    }
    // From the prompt to the chat: the caller's reason, the sysop's C.
    bool INTO_THE_CHAT() {
        if (!WAIT_REMOTE(D, "page the SysOp:")) return false;
        TYPE_REMOTE(D, "Hello\r");
        if (!WAIT_LOCAL(D, "Press C to chat")) return false;
        TYPE_LOCAL(D, "c");
        return WAIT_REMOTE(D, CHAT_BEGUN);
    }
};

// ---- the chat's idle limit ----

struct THE_CHAT_IDLE_ROW {
    const char* NAME;
    const char* WHO; // "caller", "sysop" or "" (nobody types)
};

const THE_CHAT_IDLE_ROW THE_CHAT_IDLE_ROWS[] = {
    {.NAME = "a chat where nobody types ends as the sysop's break ends it", .WHO = ""},
    {.NAME = "the caller's typing keeps it going", .WHO = "caller"},
    {.NAME = "the sysop's typing keeps it going", .WHO = "sysop"},
};

class TheChatIdle : public Vanished, public ::testing::WithParamInterface<THE_CHAT_IDLE_ROW> {};

TEST_P(TheChatIdle, Row) {
    const THE_CHAT_IDLE_ROW& R = GetParam();
    ASSERT_TRUE(START(D, DIR, PAGE_FILES({{"BELLRING_IDLE", "1"}})));
    ASSERT_TRUE(INTO_THE_CHAT());
    const std::string WHO = R.WHO;
    if (!WHO.empty()) {
        // A key every 300 ms for three idle times: the chat is still there after them.
        for (int I = 0; I < 10; I++) {
            if (WHO == "caller") TYPE_REMOTE(D, "a");
            if (WHO == "sysop") TYPE_LOCAL(D, "b");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            PUMP(D, 0);
        }
        EXPECT_FALSE(ENDED(D)) << "the chat ended while " << WHO << " typed";
        EXPECT_EQ(D.REMOTE.find(CHAT_ENDED), std::string::npos);
    }
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_NE(D.REMOTE.find(CHAT_ENDED), std::string::npos);
    EXPECT_NE(D.LOCAL.find(CHAT_ENDED), std::string::npos);
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Door, TheChatIdle, ::testing::ValuesIn(THE_CHAT_IDLE_ROWS),
                         test_support::ROW_NAME<THE_CHAT_IDLE_ROW>);

// ---- a TCP caller whose network goes mid-chat ----

// The loopback device of this network namespace up or down; false when it cannot be set.
bool LOOPBACK(bool UP) {
    int FD = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FD < 0) return false;
    ifreq R{};
    snprintf(R.ifr_name, sizeof R.ifr_name, "lo");
    bool OK = ioctl(FD, SIOCGIFFLAGS, &R) == 0;
    if (OK) {
        R.ifr_flags = static_cast<short>(UP ? R.ifr_flags | IFF_UP : R.ifr_flags & ~IFF_UP);
        OK = ioctl(FD, SIOCSIFFLAGS, &R) == 0;
    }
    close(FD);
    return OK;
}

// Puts this test process (and so the door it starts) in a network namespace of its own with
// its loopback up, and back in its own when it goes; REASON says why it could not.
class PrivateNetwork {
  public:
    PrivateNetwork() {
        HOME_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (HOME_ < 0 || unshare(CLONE_NEWNET) != 0) {
            REASON = std::string("no private network namespace here (") + strerror(errno) +
                     "; needs root, as CI runs)";
            return;
        }
        if (!LOOPBACK(true)) REASON = std::string("loopback cannot be set up: ") + strerror(errno);
    }
    ~PrivateNetwork() {
        if (HOME_ >= 0 && setns(HOME_, CLONE_NEWNET) != 0) perror("setns");
        if (HOME_ >= 0) close(HOME_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    std::string REASON;

  private:
    int HOME_ = -1;
};

struct THE_NETWORK_GOES_ROW {
    const char* NAME;
    bool SYSOP_TYPES; // the sysop types after the network went (else nobody does)
};

const THE_NETWORK_GOES_ROW THE_NETWORK_GOES_ROWS[] = {
    {.NAME = "what the sysop types is never acknowledged", .SYSOP_TYPES = true},
    {.NAME = "nobody types", .SYSOP_TYPES = false},
};

class TheNetworkGoes : public Vanished,
                       public ::testing::WithParamInterface<THE_NETWORK_GOES_ROW> {};

// The door ends the line (carrier lost, status 0) within about the transmit time-out, where
// it used to hold the node while the kernel's buffer took what the sysop typed.
TEST_P(TheNetworkGoes, TheLineEndsWithinTheTimeOut) {
    const THE_NETWORK_GOES_ROW& R = GetParam();
    PrivateNetwork NET;
    if (!NET.REASON.empty()) GTEST_SKIP() << NET.REASON;
    int PORT = 0;
    const int LISTENER = LISTEN(&PORT);
    ASSERT_GE(LISTENER, 0);
    DOOR_OPTIONS O = PAGE_FILES({{"BELLRING_IDLE", "0"},
                                 {"BELLRING_TX_TIMEOUT", "2"},
                                 {"BELLRING_COM1", "tcp:127.0.0.1:" + std::to_string(PORT)}});
    O.LINE = LINE10::NONE;
    ASSERT_TRUE(START(D, DIR, O));
    pollfd P{LISTENER, POLLIN, 0};
    ASSERT_EQ(poll(&P, 1, 10000), 1);
    D.LINE = accept4(LISTENER, nullptr, nullptr, SOCK_CLOEXEC);
    close(LISTENER);
    ASSERT_GE(D.LINE, 0);
    D.LINE_OPEN = true;
    ASSERT_TRUE(INTO_THE_CHAT());
    ASSERT_TRUE(LOOPBACK(false));
    D.READ_LINE = false; // the caller's side hears nothing more
    if (R.SYSOP_TYPES) {
        for (int I = 0; I < 5; I++) {
            TYPE_LOCAL(D, "hello ");
            PUMP(D, 100);
        }
    }
    EXPECT_EQ(FINISH(D, 30000), 0) << "the node is still held";
    EXPECT_NE(D.LOCAL.find("CARRIER LOST...."), std::string::npos);
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Door, TheNetworkGoes, ::testing::ValuesIn(THE_NETWORK_GOES_ROWS),
                         test_support::ROW_NAME<THE_NETWORK_GOES_ROW>);

// ---- lines that deliver no caller ----

// A line of endless NUL bytes is idle at the prompt: the door gives up at BELLRING_IDLE, as
// for a caller who sends nothing. (Its processor time is printed, not judged.)
TEST_F(Vanished, EndlessNulBytesAreAnIdleLine) {
    DOOR_OPTIONS O = PAGE_FILES({{"BELLRING_IDLE", "2"}, {"BELLRING_COM1", "/dev/zero"}});
    O.LINE = LINE10::NONE;
    ASSERT_TRUE(START(D, DIR, O));
    EXPECT_EQ(FINISH(D, 15000), 0);
    EXPECT_NE(D.LOCAL.find("No input; returning to the BBS."), std::string::npos);
    printf("the door's processor time over its two idle seconds: %.2f s\n", D.CPU_SECONDS);
}

// The caller on standard input and output, standard output closed when the door starts (it
// is then /dev/null): nobody hears the door, so the caller counts as gone, as with a broken
// one, and nothing of the caller's is taken as a reason.
TEST_F(Vanished, AClosedStandardOutputIsCarrierLost) {
    DOOR_OPTIONS O = PAGE_FILES({{"BELLRING_COM1", "stdio"}});
    O.IO = STDIO::CALLER_PIPES;
    O.CLOSED = {1};
    ASSERT_TRUE(START(D, DIR, O));
    TYPE_REMOTE(D, "Hello there\r");
    EXPECT_EQ(FINISH(D), 0);
    EXPECT_EQ(LOG(), "");
}

} // namespace
