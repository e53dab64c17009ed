// End-to-end tests of the door's line, files and descriptors as real clients meet them:
// the cause of a line fault, a caller who stops reading, a TCP caller's goodbye and the
// bursts it comes in, the descriptors a shell inherits or a door starts without, and
// input files that are not regular files.
#include <arpa/inet.h>
#include <linux/tcp.h> // tcp_info with the segment counts
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"

namespace {

using namespace door_launcher;
using test_support::ROW_NAME;
using test_support::operator<<;

const std::string FOSSIL_MESSAGE = "\nThis program requires a FOSSIL to operate remotely...\n\n";
const std::string PROMPT_END = "\x1b[0;1;33m\n\r\x1b[s"; // the prompt's end, as the caller gets it

std::vector<std::string> CFG() {
    return {"BELLRING configuration",
            "The SysOp is being paged, please wait...",
            "60",
            "0 2359",
            "WESTMIN.ROL",
            "DEMO.BNK"};
}

std::vector<std::string> DROP() {
    return {"TEST BBS", "SYS",   "OP",   "COM1",  "38400 BAUD,N,8,1",
            "0",        "FIRST", "LAST", "LOCAL", "1"};
}

// The node's folder: the configuration, the drop file, the demo song and bank.
class DoorLine : public DoorTest {
  protected:
    void FILES() {
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
        WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(DROP()));
        DEMO_FILES();
    }
};

// A line that cannot be opened: the FOSSIL message stays as it was (BBSes look for it),
// and one line on standard error gives the cause.
struct A_LINE_FAULT_SAYS_ITS_CAUSE_ROW {
    const char* NAME;
    std::string VALUE{};
    std::string CAUSE{};
};

const A_LINE_FAULT_SAYS_ITS_CAUSE_ROW A_LINE_FAULT_SAYS_ITS_CAUSE_ROWS[] = {
    {.NAME = "a bad descriptor",
     .VALUE = "fd:987",
     .CAUSE = "BELLRING_COM1=fd:987: bad file descriptor\n"},
    {.NAME = "not a descriptor",
     .VALUE = "fd:x1",
     .CAUSE = "BELLRING_COM1=fd:x1: not a descriptor number\n"},
    {.NAME = "a missing device",
     .VALUE = "/nonexistent/ttyS0",
     .CAUSE = "BELLRING_COM1=/nonexistent/ttyS0: no such file or directory\n"},
    {.NAME = "a refused connection",
     .VALUE = "tcp:127.0.0.1:1",
     .CAUSE = "BELLRING_COM1=tcp:127.0.0.1:1: connection refused\n"},
    {.NAME = "garbage after tcp:",
     .VALUE = "tcp:nonsense",
     .CAUSE = "BELLRING_COM1=tcp:nonsense: not HOST:PORT\n"},
    {.NAME = "an escape in the value is not sent raw",
     .VALUE = "\x1b[2Jfd:1",
     .CAUSE = "BELLRING_COM1=\\x1B[2Jfd:1: no such file or directory\n"},
};

class ALineFaultSaysItsCause
    : public DoorLine,
      public ::testing::WithParamInterface<A_LINE_FAULT_SAYS_ITS_CAUSE_ROW> {};

TEST_P(ALineFaultSaysItsCause, Row) {
    const A_LINE_FAULT_SAYS_ITS_CAUSE_ROW& R = GetParam();
    FILES();
    DOOR_OPTIONS O;
    O.LINE = LINE10::NONE;
    O.ENV.push_back({"BELLRING_COM1", R.VALUE});
    ASSERT_TRUE(START(D, DIR, O));
    EXPECT_EQ(FINISH(D), 1);
    EXPECT_EQ(D.LOCAL, ON_TTY(FOSSIL_MESSAGE));
    EXPECT_EQ(ERR(), R.CAUSE);
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(DoorLine, ALineFaultSaysItsCause,
                         ::testing::ValuesIn(A_LINE_FAULT_SAYS_ITS_CAUSE_ROWS),
                         ROW_NAME<A_LINE_FAULT_SAYS_ITS_CAUSE_ROW>);

// Sends the caller's typing without ever blocking: a character and a Backspace over and
// over, each echoed to the caller, until COUNT pairs are sent or the line takes no more.
size_t TYPE_AND_ERASE(DOOR& D, size_t COUNT) {
    std::string PAIRS;
    for (size_t I = 0; I < COUNT; I++) PAIRS += "a\b";
    size_t DONE = 0;
    while (DONE < PAIRS.size()) {
        ssize_t N = send(D.LINE, PAIRS.data() + DONE, PAIRS.size() - DONE, MSG_DONTWAIT);
        if (N <= 0) break;
        DONE += static_cast<size_t>(N);
    }
    return DONE / 2;
}

// Waits until the sysop's screen has not changed for QUIET_MS (the door waits for the
// line); false when the door ended first.
bool SCREEN_STOPS(DOOR& D, int QUIET_MS) {
    auto END = CLOCK::now() + std::chrono::seconds(20);
    size_t SEEN = D.LOCAL.size();
    auto SINCE = CLOCK::now();
    while (CLOCK::now() < END) {
        if (ENDED(D)) return false;
        PUMP(D, 10);
        if (D.LOCAL.size() != SEEN) {
            SEEN = D.LOCAL.size();
            SINCE = CLOCK::now();
        } else if (CLOCK::now() - SINCE > std::chrono::milliseconds(QUIET_MS)) {
            return true;
        }
    }
    return false;
}

// A caller who stops reading (a half-open connection, a suspended client) cannot stall
// the node: the door gives the line up after BELLRING_TX_TIMEOUT seconds as carrier lost,
// and SIGTERM, SIGHUP or the break end it at once while it waits.
struct A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROW {
    const char* NAME;
    const char* TIMEOUT_S;
    int SIGNAL; // sent once the door waits for the line; 0 none, -1 Ctrl-C typed instead
    std::string LOCAL_END{};
};

const A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROW
    A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROWS[] = {
        {.NAME = "the time-out",
         .TIMEOUT_S = "1",
         .SIGNAL = 0,
         .LOCAL_END = "\nCARRIER LOST....\n\x1B[0m"},
        {.NAME = "SIGTERM while waiting", .TIMEOUT_S = "60", .SIGNAL = SIGTERM},
        {.NAME = "SIGHUP while waiting", .TIMEOUT_S = "60", .SIGNAL = SIGHUP},
        {.NAME = "the break while waiting", .TIMEOUT_S = "60", .SIGNAL = SIGINT},
        // The sysop's Ctrl-C at a raw terminal is a byte, not a signal.
        {.NAME = "the break key while waiting", .TIMEOUT_S = "60", .SIGNAL = -1},
};

class ACallerWhoStopsReadingCannotStallTheNode
    : public DoorLine,
      public ::testing::WithParamInterface<A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROW> {};

TEST_P(ACallerWhoStopsReadingCannotStallTheNode, Row) {
    const A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROW& R = GetParam();
    FILES();
    DOOR_OPTIONS O;
    O.LINE_SNDBUF = 4096;
    O.ENV.push_back({"BELLRING_TX_TIMEOUT", R.TIMEOUT_S});
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(D, PROMPT_END));
    D.READ_LINE = false; // from here on the caller never reads
    const size_t SENT = TYPE_AND_ERASE(D, 20000);
    if (R.SIGNAL == 0) {
        ASSERT_TRUE(WAIT_LOCAL(D, "CARRIER LOST....", 20000));
    } else {
        ASSERT_TRUE(SCREEN_STOPS(D, 500)) << "the door ended before it waited";
        size_t ECHOED = static_cast<size_t>(std::count(D.LOCAL.begin(), D.LOCAL.end(), 'a'));
        ASSERT_LT(ECHOED, SENT) << "the door took all the typing: it never had to wait";
        if (R.SIGNAL > 0) {
            kill(D.PID, R.SIGNAL);
        } else {
            TYPE_LOCAL(D, "\x03");
        }
    }
    // Well within the 60 s the line would still be given.
    EXPECT_EQ(FINISH(D, 10000), 0);
    EXPECT_TRUE(D.LOCAL.size() >= R.LOCAL_END.size() &&
                D.LOCAL.compare(D.LOCAL.size() - ON_TTY(R.LOCAL_END).size(),
                                ON_TTY(R.LOCAL_END).size(), ON_TTY(R.LOCAL_END)) == 0)
        << "the sysop's screen ends with " << ::testing::PrintToString(R.LOCAL_END);
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(DoorLine, ACallerWhoStopsReadingCannotStallTheNode,
                         ::testing::ValuesIn(A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROWS),
                         ROW_NAME<A_CALLER_WHO_STOPS_READING_CANNOT_STALL_THE_NODE_ROW>);

// A listener standing in for the BBS's door server, on a free port of the loopback.
struct LISTENER {
    int FD = -1;
    int PORT = 0;
    LISTENER() { FD = test_support::LISTEN(&PORT); }
    ~LISTENER() {
        if (FD >= 0) close(FD);
    }
};

// Reads from FD until NEEDLE has come (true) or the time runs out.
bool READ_UNTIL(int FD, std::string* GOT, const std::string& NEEDLE) {
    auto END = CLOCK::now() + std::chrono::seconds(10);
    while (GOT->find(NEEDLE) == std::string::npos) {
        if (CLOCK::now() > END) return false;
        pollfd P{FD, POLLIN, 0};
        if (poll(&P, 1, 50) <= 0) continue;
        char BUF[8192];
        ssize_t N = recv(FD, BUF, sizeof BUF, 0);
        if (N <= 0) return false;
        GOT->append(BUF, static_cast<size_t>(N));
    }
    return true;
}

// A TCP caller: the banner comes in one burst (it went as one segment per byte), and the
// goodbye arrives whole before the connection ends, however much the caller typed ahead
// (a close with unread bytes would reset the connection and lose it).
TEST_F(DoorLine, ATcpCallerGetsTheBannerInABurstAndTheGoodbyeBeforeTheEnd) {
    FILES();
    LISTENER L;
    ASSERT_NE(L.PORT, 0);
    DOOR_OPTIONS O;
    O.LINE = LINE10::NONE;
    O.ENV.push_back({"BELLRING_COM1", "tcp:127.0.0.1:" + std::to_string(L.PORT)});
    ASSERT_TRUE(START(D, DIR, O));
    pollfd P{L.FD, POLLIN, 0};
    ASSERT_EQ(poll(&P, 1, 10000), 1);
    int CALLER = accept(L.FD, nullptr, nullptr);
    ASSERT_GE(CALLER, 0);
    std::string GOT;
    ASSERT_TRUE(READ_UNTIL(CALLER, &GOT, PROMPT_END));
    struct tcp_info INFO {};
    socklen_t LEN = sizeof INFO;
    ASSERT_EQ(getsockopt(CALLER, IPPROTO_TCP, TCP_INFO, &INFO, &LEN), 0);
    EXPECT_LE(INFO.tcpi_data_segs_in, 3u) << GOT.size() << " bytes of banner and prompt";

    // The reason, then far more than the door will ever read.
    std::string AHEAD = "Hello\r" + std::string(200000, 'x');
    size_t DONE = 0;
    while (DONE < AHEAD.size()) {
        ssize_t N = send(CALLER, AHEAD.data() + DONE, AHEAD.size() - DONE, MSG_DONTWAIT);
        if (N <= 0) break;
        DONE += static_cast<size_t>(N);
    }
    ASSERT_GT(DONE, 100000u);
    // No sound driver: the page is refused and the door ends, closing the connection.
    const std::string GOODBYE = "Sound driver not installed.\n\r\x1b[0m";
    std::string REST;
    int ERR = 0;
    auto END = CLOCK::now() + std::chrono::seconds(10);
    for (;;) {
        ASSERT_LT(CLOCK::now(), END) << "the connection did not end";
        pollfd Q{CALLER, POLLIN, 0};
        if (poll(&Q, 1, 50) <= 0) continue;
        char BUF[8192];
        ssize_t N = recv(CALLER, BUF, sizeof BUF, 0);
        if (N < 0) ERR = errno;
        if (N <= 0) break;
        REST.append(BUF, static_cast<size_t>(N));
    }
    EXPECT_EQ(ERR, 0) << "the connection was reset: " << strerror(ERR);
    EXPECT_NE(REST.find(GOODBYE), std::string::npos) << ::testing::PrintToString(REST);
    close(CALLER);
    EXPECT_EQ(FINISH(D), 1);
}

// The command interpreter the sysop shells out to inherits the terminal and nothing else
// of the door's: not the caller's line, not the WAV file, not the log or the trace.
TEST_F(DoorLine, TheShellInheritsOnlyTheTerminal) {
    FILES();
    std::string SHELL = DIR + "/shell.sh";
    // The listing of what a program run in its place holds (the interpreter's own
    // descriptors, such as the script it reads, are gone with the exec).
    WRITE_FILE(SHELL, "#!/bin/sh\nexec ls -l /proc/self/fd/ > \"$(dirname \"$0\")/fds.txt\"\n");
    chmod(SHELL.c_str(), 0755);
    DOOR_OPTIONS O;
    O.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"},
             {"BELLRING_TRACE", DIR + "/trace.txt"},
             {"COMSPEC", SHELL}};
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(D, PROMPT_END));
    TYPE_REMOTE(D, "Hello\r");
    ASSERT_TRUE(WAIT_LOCAL(D, "SYSOP: Press C to chat"));
    TYPE_LOCAL(D, "c");
    ASSERT_TRUE(WAIT_REMOTE(D, "The SysOp is here..."));
    TYPE_LOCAL(D, "\x1b");
    ASSERT_TRUE(WAIT_REMOTE(D, "The SysOp is back..."));
    TYPE_LOCAL(D, "\x03");
    EXPECT_EQ(FINISH(D), 0);
    std::string FDS = READ_FILE(DIR + "/fds.txt");
    ASSERT_FALSE(FDS.empty());
    std::istringstream IN(FDS);
    std::string LINE;
    int LISTED = 0;
    while (std::getline(IN, LINE)) {
        size_t ARROW = LINE.find(" -> ");
        if (ARROW == std::string::npos) continue; // the listing's total
        LISTED++;
        int FD = atoi(LINE.c_str() + LINE.rfind(' ', ARROW - 1) + 1);
        if (FD <= 2) continue; // the terminal and the BBS's standard error
        if (LINE.find("-> /proc/") != std::string::npos) continue; // the listing's own
        ADD_FAILURE() << "inherited: " << LINE << "\n" << FDS;
    }
    EXPECT_GE(LISTED, 3) << FDS;
}

// A door started with a standard descriptor closed opens it on /dev/null first, so that
// nothing of its own lands there (its screen read back as the sysop's keys).
class ClosedStandardDescriptorsAreOpenedOnDevNull : public DoorLine,
                                                    public ::testing::WithParamInterface<int> {};

TEST_P(ClosedStandardDescriptorsAreOpenedOnDevNull, Row) {
    const int CLOSED = GetParam();
    FILES();
    DOOR_OPTIONS O;
    O.CLOSED = {CLOSED};
    ASSERT_TRUE(START(D, DIR, O));
    ASSERT_TRUE(WAIT_REMOTE(D, PROMPT_END));
    char LINK[256] = {};
    std::string PROC = "/proc/" + std::to_string(D.PID) + "/fd/" + std::to_string(CLOSED);
    ASSERT_GT(readlink(PROC.c_str(), LINK, sizeof LINK - 1), 0);
    EXPECT_STREQ(LINK, "/dev/null");
    TYPE_REMOTE(D, "Hello\r");
    ASSERT_TRUE(WAIT_REMOTE(D, "Sound driver not installed."));
    EXPECT_EQ(FINISH(D), 1);
}

INSTANTIATE_TEST_SUITE_P(DoorLine, ClosedStandardDescriptorsAreOpenedOnDevNull,
                         ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int>& I) {
                             return "descriptor_" + std::to_string(I.param);
                         });

// The door's input files must be regular files: a FIFO in a file's place (which would
// hold the door in its open for ever) is named on standard error and the door goes on as
// for a file that cannot be read.
struct INPUT_FILES_THAT_ARE_NOT_REGULAR_FILES_ROW {
    const char* FILE;
    std::string LOCAL_HAS{}; // on the sysop's screen
    int STATUS;
};

const INPUT_FILES_THAT_ARE_NOT_REGULAR_FILES_ROW INPUT_FILES_THAT_ARE_NOT_REGULAR_FILES_ROWS[] = {
    {.FILE = "BELLRING.CFG",
     .LOCAL_HAS = "", // the refusal itself is on standard error
     .STATUS = 1},
    {.FILE = "DORINFO1.DEF",
     .LOCAL_HAS = "", // the refusal itself is on standard error
     .STATUS = 1},
    {.FILE = "WESTMIN.ROL", .LOCAL_HAS = "Error when getting ready.", .STATUS = 0},
    {.FILE = "BELLRING.LOG",
     .LOCAL_HAS = "Warning: BELLRING.LOG cannot be written; this page is not logged.",
     .STATUS = 0},
};

class InputFilesThatAreNotRegularFiles
    : public DoorLine,
      public ::testing::WithParamInterface<INPUT_FILES_THAT_ARE_NOT_REGULAR_FILES_ROW> {};

TEST_P(InputFilesThatAreNotRegularFiles, Row) {
    const INPUT_FILES_THAT_ARE_NOT_REGULAR_FILES_ROW& R = GetParam();
    FILES();
    std::string PATH = DIR + "/" + R.FILE;
    unlink(PATH.c_str());
    ASSERT_EQ(mkfifo(PATH.c_str(), 0600), 0);
    DOOR_OPTIONS O;
    O.ENV = {{"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
    ASSERT_TRUE(START(D, DIR, O));
    if (R.STATUS == 0) {
        ASSERT_TRUE(WAIT_REMOTE(D, PROMPT_END));
        TYPE_REMOTE(D, "Hello\r");
        if (std::string(R.FILE) == "BELLRING.LOG") {
            ASSERT_TRUE(WAIT_LOCAL(D, "SYSOP: Press C to chat"));
            TYPE_LOCAL(D, "a");
        }
    }
    EXPECT_EQ(FINISH(D), R.STATUS);
    EXPECT_NE(D.LOCAL.find(R.LOCAL_HAS), std::string::npos);
    if (std::string(R.FILE) != "BELLRING.LOG") {
        EXPECT_EQ(ERR(), std::string(R.FILE) + ": not a regular file\n");
    }
}

INSTANTIATE_TEST_SUITE_P(DoorLine, InputFilesThatAreNotRegularFiles,
                         ::testing::ValuesIn(INPUT_FILES_THAT_ARE_NOT_REGULAR_FILES_ROWS),
                         [](const auto& I) { return test_support::TEST_NAME(I.param.FILE); });

} // namespace
