// Tests of the caller's line: an inherited socket pair, telnet both ways, the receive
// buffer and the carrier, noise on the line, a pseudo-terminal by path and as an inherited
// terminal, and a TCP connection with its peer watch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/line/fossil.h"
#include "platform/terminal/terminal.h"

#include "tests/test_support.h"

namespace {

using test_support::DRAIN;
using test_support::LISTEN;
using test_support::ROW_NAME;
using test_support::WRITE_ALL;
using test_support::operator<<;

using platform::FOSSIL;

constexpr uint16_t CARRIER = 0x0080, DATA = 0x0100;

// Every byte the line's receive buffer gives, once the peer's bytes have had time to come.
std::string RECEIVED(int16_t PORT) {
    std::string OUT;
    for (int IDLE = 0; IDLE < 3;) {
        if (FOSSIL(0x03, PORT) & DATA) {
            OUT += static_cast<char>(FOSSIL(0x02, PORT) & 0xFF);
            IDLE = 0;
        } else {
            poll(nullptr, 0, 10);
            IDLE++;
        }
    }
    return OUT;
}

// The bytes queued (01h), to go at the line's next burst.
void QUEUE(int16_t PORT, const std::string& BYTES) {
    for (char C : BYTES) FOSSIL(0x01, PORT, static_cast<uint8_t>(C));
}

// The bytes queued, then flushed (08h), as the key test's wait would send them.
void SEND(int16_t PORT, const std::string& BYTES) {
    QUEUE(PORT, BYTES);
    FOSSIL(0x08, PORT);
}

// COM1 (port 0) is one end of a socket pair; the test holds the other.
class Line : public ::testing::Test {
  protected:
    int PAIR[2] = {-1, -1}; // [0] the caller, [1] the door's
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, PAIR), 0);
        platform::FOSSIL_RESET();
        USE("fd:" + std::to_string(PAIR[1]));
    }
    void TearDown() override {
        platform::FOSSIL_RESET();
        for (int& FD : PAIR) {
            if (FD >= 0) close(FD);
            FD = -1;
        }
        unsetenv("BELLRING_COM1");
    }
    void USE(const std::string& NAME) { setenv("BELLRING_COM1", NAME.c_str(), 1); }
    // COM1 on this pair's door side, speaking telnet, opened.
    void OPEN_TELNET() {
        USE("fd:" + std::to_string(PAIR[1]) + ",telnet");
        ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    }
    void CALLER_HANGS_UP() {
        close(PAIR[0]);
        PAIR[0] = -1;
    }
};

TEST_F(Line, InheritedSocket) {
    EXPECT_EQ(FOSSIL(0x03, 0), 0) << "a port not opened has nothing";
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    EXPECT_EQ(FOSSIL(0x04, 0), 0x1954) << "opening twice keeps the line";
    EXPECT_EQ(FOSSIL(0x03, 0), CARRIER);
    EXPECT_EQ(FOSSIL(0x02, 0), 0) << "an empty buffer answers at once";
    SEND(0, std::string("a\n\r\xff\x00z", 6));
    EXPECT_EQ(DRAIN(PAIR[0]), std::string("a\n\r\xff\x00z", 6)) << "no translation";
    WRITE_ALL(PAIR[0], "hi\xe1");
    EXPECT_EQ(RECEIVED(0), "hi\xe1");
    EXPECT_EQ(FOSSIL(0x05, 0), 0);
    EXPECT_EQ(FOSSIL(0x03, 0), 0) << "closed";
    EXPECT_NE(fcntl(PAIR[1], F_GETFD), -1) << "the inherited descriptor stays open";
}

TEST_F(Line, CarrierLostOncePeerCloseIsSeenBufferedBytesKept) {
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    WRITE_ALL(PAIR[0], "bye");
    CALLER_HANGS_UP();
    EXPECT_EQ(FOSSIL(0x03, 0), DATA) << "no carrier, the bytes still there";
    EXPECT_EQ(RECEIVED(0), "bye");
    EXPECT_EQ(FOSSIL(0x03, 0), 0);
    SEND(0, "x"); // a send to a line without carrier neither waits nor fails
    EXPECT_EQ(FOSSIL(0x03, 0), 0);
}

TEST_F(Line, FullBufferIsNotReadFurther) {
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    std::string MANY;
    for (int I = 0; I < 10000; I++) MANY += static_cast<char>('a' + I % 26);
    WRITE_ALL(PAIR[0], MANY);
    poll(nullptr, 0, 20);
    EXPECT_EQ(FOSSIL(0x03, 0), CARRIER | DATA);
    // What stays in the socket is the kernel's: the door takes all of it in order.
    EXPECT_EQ(RECEIVED(0), MANY);
}

// NUL bytes are noise, not characters: a long run of them (far more than the receive
// buffer holds) neither fills the buffer nor hides the key after it. On a seven-bit line a
// NUL with its parity bit set is noise too.
struct NOISE_ROW {
    const char* NAME;
    const char* SEVEN_BITS; // BELLRING_7BIT
    char NOISE;
};

const NOISE_ROW NOISE_ROWS[] = {
    {.NAME = "NUL bytes", .SEVEN_BITS = "0", .NOISE = '\0'},
    {.NAME = "NUL bytes with parity on a seven-bit line", .SEVEN_BITS = "1", .NOISE = '\x80'},
};

class Noise : public Line, public ::testing::WithParamInterface<NOISE_ROW> {};

TEST_P(Noise, IsNoKeyAndHidesNone) {
    const NOISE_ROW& R = GetParam();
    setenv("BELLRING_7BIT", R.SEVEN_BITS, 1);
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    WRITE_ALL(PAIR[0], std::string(60000, R.NOISE) + "Hi" + std::string(100, R.NOISE) + "!");
    poll(nullptr, 0, 20);
    EXPECT_EQ(RECEIVED(0), "Hi!");
    unsetenv("BELLRING_7BIT");
}

INSTANTIATE_TEST_SUITE_P(Line, Noise, ::testing::ValuesIn(NOISE_ROWS), ROW_NAME<NOISE_ROW>);

struct NO_LINE_ROW {
    const char* NAME; // the line's name, as BELLRING_COM1 gives it
};
const NO_LINE_ROW NO_LINE_ROWS[] = {
    {.NAME = "fd:987"},
    {.NAME = "fd:"},
    {.NAME = "fd:x1"},
    {.NAME = "fd:-1"},
    {.NAME = "tcp:"},
    {.NAME = "tcp:127.0.0.1"},
    {.NAME = "tcp:127.0.0.1:0"},
    {.NAME = "/nonexistent/tty"},
    {.NAME = "fd:987,telnet"},
};

class LineNames : public Line, public ::testing::WithParamInterface<NO_LINE_ROW> {};

TEST_P(LineNames, ThatGiveNoLine) {
    USE(GetParam().NAME);
    EXPECT_NE(FOSSIL(0x04, 0), 0x1954);
    EXPECT_EQ(FOSSIL(0x03, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Line, LineNames, ::testing::ValuesIn(NO_LINE_ROWS), ROW_NAME<NO_LINE_ROW>);

TEST_F(Line, ThereIsNoComZero) {
    EXPECT_NE(FOSSIL(0x04, -1), 0x1954) << "no COM0";
}

TEST_F(Line, OtherPortsHaveTheirOwnVariable) {
    setenv("BELLRING_COM3", ("fd:" + std::to_string(PAIR[1])).c_str(), 1);
    EXPECT_EQ(FOSSIL(0x04, 2), 0x1954);
    SEND(2, "3");
    EXPECT_EQ(DRAIN(PAIR[0]), "3");
    unsetenv("BELLRING_COM3");
}

struct TELNET_RECEIVED_ROW {
    const char* NAME;
    std::string WIRE{};
    std::string DATA{};
};
const std::string IAC = "\xff";
const TELNET_RECEIVED_ROW TELNET_RECEIVED_ROWS[] = {
    {.NAME = "plain data", .WIRE = "abc", .DATA = "abc"},
    {.NAME = "IAC IAC is one FFh",
     .WIRE = "a" + IAC + IAC + "b",
     .DATA = "a\xff"
             "b"},
    {.NAME = "negotiation is consumed",
     .WIRE = IAC + "\xfb\x01" + IAC + "\xfd\x03" + IAC + "\xfc\x18" + IAC + "\xfe\x1fx",
     .DATA = "x"},
    {.NAME = "one-byte commands are consumed",
     .WIRE = IAC + "\xf1" + IAC + "\xf9" + IAC + "\xf4y",
     .DATA = "y"},
    {.NAME = "subnegotiation is consumed, IAC IAC inside too",
     .WIRE = "a" + IAC + "\xfa\x18\x00VT100" + IAC + IAC + "x" + IAC + "\xf0" + "b",
     .DATA = "ab"},
    {.NAME = "a subnegotiation cut short by a command",
     .WIRE = IAC + "\xfa\x1f\x00" + IAC + "\xfb\x01z",
     .DATA = "z"},
    {.NAME = "CR NUL is CR", .WIRE = std::string("a\r\0b", 4), .DATA = "a\rb"},
    {.NAME = "CR LF is CR", .WIRE = "a\r\nb", .DATA = "a\rb"},
    {.NAME = "a lone CR stays", .WIRE = "a\rb", .DATA = "a\rb"},
    {.NAME = "LF alone stays", .WIRE = "a\nb", .DATA = "a\nb"},
    {.NAME = "CR CR LF", .WIRE = "\r\r\n", .DATA = "\r\r"},
    {.NAME = "NUL not after CR is noise, the byte after it stays",
     .WIRE = std::string("\0a", 2),
     .DATA = "a"},
    {.NAME = "CR then IAC IAC", .WIRE = "\r" + IAC + IAC, .DATA = "\r\xff"},
};

class TelnetReceived : public Line, public ::testing::WithParamInterface<TELNET_RECEIVED_ROW> {};

TEST_P(TelnetReceived, Row) {
    const TELNET_RECEIVED_ROW& R = GetParam();
    OPEN_TELNET();
    WRITE_ALL(PAIR[0], R.WIRE);
    EXPECT_EQ(RECEIVED(0), R.DATA);
}

INSTANTIATE_TEST_SUITE_P(Line, TelnetReceived, ::testing::ValuesIn(TELNET_RECEIVED_ROWS),
                         ROW_NAME<TELNET_RECEIVED_ROW>);

TEST_F(Line, TelnetCommandSplitAcrossReads) {
    OPEN_TELNET();
    const std::string PARTS[] = {"a\xff", "\xfa", "\x18 junk\xff",
                                 "\xf0"
                                 "b\r",
                                 std::string("\0c", 2)};
    std::string GOT;
    for (const std::string& P : PARTS) {
        WRITE_ALL(PAIR[0], P);
        GOT += RECEIVED(0);
    }
    EXPECT_EQ(GOT, "ab\rc");
}

struct TELNET_SENT_ROW {
    const char* NAME;
    std::string DOOR{};
    std::string WIRE{};
};

const TELNET_SENT_ROW TELNET_SENT_ROWS[] = {
    {.NAME = "FFh is doubled", .DOOR = "a\xff", .WIRE = "a\xff\xff"},
    {.NAME = "a line end as the door sends it: LF CR",
     .DOOR = "a\n\rb",
     .WIRE = std::string("a\n\r\0b", 5)},
    {.NAME = "CR LF stays", .DOOR = "a\r\nb", .WIRE = "a\r\nb"},
    {.NAME = "a CR at the end goes as CR NUL", .DOOR = "a\r", .WIRE = std::string("a\r\0", 3)},
    {.NAME = "two CRs", .DOOR = "\r\r\n", .WIRE = std::string("\r\0\r\n", 4)},
};

class TelnetSent : public Line, public ::testing::WithParamInterface<TELNET_SENT_ROW> {};

TEST_P(TelnetSent, Row) {
    const TELNET_SENT_ROW& R = GetParam();
    OPEN_TELNET();
    SEND(0, R.DOOR);
    FOSSIL(0x03, 0); // the status call after a send lets a held CR go
    EXPECT_EQ(DRAIN(PAIR[0]), R.WIRE);
}

INSTANTIATE_TEST_SUITE_P(Line, TelnetSent, ::testing::ValuesIn(TELNET_SENT_ROWS),
                         ROW_NAME<TELNET_SENT_ROW>);

TEST_F(Line, QueuedBytesAndAHeldCrGoAtTheKeyTestAndAtClose) {
    OPEN_TELNET();
    int KEYS[2];
    ASSERT_EQ(pipe(KEYS), 0);
    platform::TERMINAL_RESET();
    platform::TERMINAL_ATTACH(KEYS[0], 1);
    QUEUE(0, "a\r");
    EXPECT_EQ(DRAIN(PAIR[0]), "") << "held until the burst";
    platform::KBHIT();
    EXPECT_EQ(DRAIN(PAIR[0]), std::string("a\r\0", 3));
    QUEUE(0, "\r");
    FOSSIL(0x05, 0);
    EXPECT_EQ(DRAIN(PAIR[0]), std::string("\r\0", 2));
    platform::TERMINAL_RESET();
    close(KEYS[0]);
    close(KEYS[1]);
}

TEST_F(Line, QueuedBytesAndAHeldCrGoAtTheEnd) {
    USE("fd:" + std::to_string(PAIR[1]) + ",telnet");
    EXPECT_EXIT(
        {
            FOSSIL(0x04, 0);
            QUEUE(0, "bye\r");
            platform::EXIT(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(DRAIN(PAIR[0]), std::string("bye\r\0", 5));
}

// A pseudo-terminal as the caller's line.
class PtyLine : public ::testing::Test {
  protected:
    int MASTER = -1, SLAVE = -1;
    char NAME[256] = {};
    termios START;
    void SetUp() override {
        ASSERT_EQ(openpty(&MASTER, &SLAVE, NAME, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(SLAVE, &START), 0);
        platform::FOSSIL_RESET();
    }
    void TearDown() override {
        platform::FOSSIL_RESET();
        if (MASTER >= 0) close(MASTER);
        if (SLAVE >= 0) close(SLAVE);
        unsetenv("BELLRING_COM1");
    }
    bool SAME_AS_START() {
        termios T;
        tcgetattr(SLAVE, &T);
        return T.c_lflag == START.c_lflag && T.c_iflag == START.c_iflag &&
               T.c_oflag == START.c_oflag && T.c_cflag == START.c_cflag;
    }
};

TEST_F(PtyLine, DevicePathRawAndRestored) {
    setenv("BELLRING_COM1", NAME, 1);
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    EXPECT_FALSE(SAME_AS_START()) << "raw while open";
    EXPECT_EQ(FOSSIL(0x03, 0), CARRIER) << "no modem lines: carrier while the other side is open";
    SEND(0, "a\nb");
    EXPECT_EQ(DRAIN(MASTER), "a\nb") << "raw: no output processing";
    WRITE_ALL(MASTER, "x\ry\x03");
    EXPECT_EQ(RECEIVED(0), "x\ry\x03") << "raw: no translation, no signal keys, no echo";
    EXPECT_EQ(DRAIN(MASTER), "");
    EXPECT_EQ(FOSSIL(0x05, 0), 0);
    EXPECT_TRUE(SAME_AS_START());
}

TEST_F(PtyLine, CarrierLostWhenTheOtherSideCloses) {
    setenv("BELLRING_COM1", NAME, 1);
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    close(MASTER);
    MASTER = -1;
    EXPECT_EQ(FOSSIL(0x03, 0) & CARRIER, 0);
}

TEST_F(PtyLine, InheritedTerminalRawAndRestoredLeftOpen) {
    setenv("BELLRING_COM1", ("fd:" + std::to_string(SLAVE)).c_str(), 1);
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    EXPECT_FALSE(SAME_AS_START());
    WRITE_ALL(MASTER, "q");
    EXPECT_EQ(RECEIVED(0), "q");
    EXPECT_EQ(FOSSIL(0x05, 0), 0);
    EXPECT_TRUE(SAME_AS_START());
    EXPECT_NE(fcntl(SLAVE, F_GETFD), -1);
}

TEST_F(PtyLine, RestoredByExitWithoutClose) {
    setenv("BELLRING_COM1", NAME, 1);
    EXPECT_EXIT(
        {
            FOSSIL(0x04, 0);
            platform::EXIT(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(SAME_AS_START());
}

TEST(TcpLine, ConnectsSendsReceivesAndCloses) {
    int PORT = 0;
    int LISTENER = LISTEN(&PORT);
    ASSERT_GE(LISTENER, 0);
    std::string NAME = "tcp:127.0.0.1:" + std::to_string(PORT) + ",telnet";
    setenv("BELLRING_COM2", NAME.c_str(), 1);
    platform::FOSSIL_RESET();
    ASSERT_EQ(FOSSIL(0x04, 1), 0x1954);
    int PEER = accept(LISTENER, nullptr, nullptr);
    ASSERT_GE(PEER, 0);
    SEND(1, "ok\xff");
    EXPECT_EQ(DRAIN(PEER), "ok\xff\xff");
    WRITE_ALL(PEER, "\xff\xfb\x01hey\r\n");
    EXPECT_EQ(RECEIVED(1), "hey\r");
    EXPECT_EQ(FOSSIL(0x03, 1), CARRIER);
    EXPECT_EQ(FOSSIL(0x05, 1), 0);
    char C;
    EXPECT_EQ(read(PEER, &C, 1), 0) << "function 05h closed the connection";
    close(PEER);
    close(LISTENER);
    unsetenv("BELLRING_COM2");
    platform::FOSSIL_RESET();
}

// A TCP socket handed over by the BBS watches its peer while it is the door's line (a
// caller who acknowledges nothing ends it within the transmit time-out, keepalive probes an
// idle one), and goes back to the BBS with its own settings.
TEST(TcpLine, AnInheritedSocketWatchesItsPeerAndGoesBackAsItWas) {
    int PORT = 0;
    int LISTENER = LISTEN(&PORT);
    ASSERT_GE(LISTENER, 0);
    int CALLER = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(PORT));
    ASSERT_EQ(connect(CALLER, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    int BBS = accept(LISTENER, nullptr, nullptr);
    ASSERT_GE(BBS, 0);
    auto WATCH = [&](int* KEEPALIVE, unsigned* USER_TIMEOUT_MS) {
        socklen_t L1 = sizeof *KEEPALIVE, L2 = sizeof *USER_TIMEOUT_MS;
        getsockopt(BBS, SOL_SOCKET, SO_KEEPALIVE, KEEPALIVE, &L1);
        getsockopt(BBS, IPPROTO_TCP, TCP_USER_TIMEOUT, USER_TIMEOUT_MS, &L2);
    };
    setenv("BELLRING_COM1", ("fd:" + std::to_string(BBS)).c_str(), 1);
    setenv("BELLRING_TX_TIMEOUT", "7", 1);
    platform::FOSSIL_RESET();
    ASSERT_EQ(FOSSIL(0x04, 0), 0x1954);
    int KEEPALIVE = 0;
    unsigned USER_TIMEOUT_MS = 0;
    WATCH(&KEEPALIVE, &USER_TIMEOUT_MS);
    EXPECT_EQ(KEEPALIVE, 1);
    EXPECT_EQ(USER_TIMEOUT_MS, 7000u);
    EXPECT_EQ(FOSSIL(0x05, 0), 0);
    WATCH(&KEEPALIVE, &USER_TIMEOUT_MS);
    EXPECT_EQ(KEEPALIVE, 0);
    EXPECT_EQ(USER_TIMEOUT_MS, 0u);
    for (int FD : {BBS, CALLER, LISTENER}) close(FD);
    unsetenv("BELLRING_COM1");
    unsetenv("BELLRING_TX_TIMEOUT");
    platform::FOSSIL_RESET();
}

} // namespace

namespace {

// What an inherited descriptor must be: a FIFO or a regular file handed over as the
// caller's line (a DOOR32.SYS handle) is refused as no line, as a folder is.

namespace fs = std::filesystem;

enum class KIND { FIFO, REGULAR, FOLDER, SOCKET };

struct ROW {
    const char* NAME;
    KIND WHAT;
    bool A_LINE;
};

const ROW ROWS[] = {
    {.NAME = "a_fifo", .WHAT = KIND::FIFO, .A_LINE = false},
    {.NAME = "a_regular_file", .WHAT = KIND::REGULAR, .A_LINE = false},
    {.NAME = "a_folder", .WHAT = KIND::FOLDER, .A_LINE = false},
    {.NAME = "a_socket", .WHAT = KIND::SOCKET, .A_LINE = true},
};

class Handle : public ::testing::TestWithParam<ROW> {};

TEST_P(Handle, OnlyACallersLineIsALine) {
    const ROW& R = GetParam();
    const fs::path DIR = test_support::FRESH_DIR("platform_line");
    int FD = -1, PEER = -1;
    switch (R.WHAT) {
    case KIND::FIFO:
        ASSERT_EQ(mkfifo((DIR / "fifo").c_str(), 0600), 0);
        FD = open((DIR / "fifo").c_str(), O_RDWR);
        break;
    case KIND::REGULAR:
        FD = open((DIR / "file").c_str(), O_RDWR | O_CREAT, 0600);
        break;
    case KIND::FOLDER:
        FD = open(DIR.c_str(), O_RDONLY | O_DIRECTORY);
        break;
    case KIND::SOCKET: {
        int P[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, P), 0);
        FD = P[0];
        PEER = P[1];
        break;
    }
    }
    ASSERT_GE(FD, 0);
    platform::FOSSIL_RESET();
    platform::FOSSIL_DEFAULT_LINE(0, ("fd:" + std::to_string(FD)).c_str());
    const uint16_t ANSWER = platform::FOSSIL(platform::FOSSIL_INIT, 0);
    platform::FOSSIL_RESET();
    close(FD);
    if (PEER >= 0) close(PEER);
    fs::remove_all(DIR);
    EXPECT_EQ(ANSWER == platform::FOSSIL_SIGNATURE, R.A_LINE);
}

INSTANTIATE_TEST_SUITE_P(Line, Handle, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<ROW>& I) {
                             return std::string(I.param.NAME);
                         });

} // namespace
