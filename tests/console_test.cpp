// Tests of the remote console in one process: the send operations and the line editor,
// with pipes as the local keyboard and screen and a socket pair as the caller's line.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "platform/line/fossil.h"
#include "platform/terminal/terminal.h"
#include "platform/trace/trace.h"

#include "tests/door_launcher.h"
#include "tests/test_support.h"

namespace {

using door_launcher::ON_LINE;
using test_support::DRAIN;
using test_support::WRITE_ALL;
using test_support::operator<<;

const std::string ESC = "\x1b";

// Keyboard and screen pipes, and the line behind COM1 (port 0) unless local.
class Console : public ::testing::Test {
  protected:
    int KEYS[2] = {-1, -1};
    int SCREEN[2] = {-1, -1};
    int LINE[2] = {-1, -1}; // [0] the caller's end, [1] the door's

    void SetUp() override {
        ASSERT_EQ(pipe(KEYS), 0);
        ASSERT_EQ(pipe(SCREEN), 0);
        fcntl(SCREEN[0], F_SETPIPE_SZ, 1 << 20);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, LINE), 0);
        std::string NAME = "fd:" + std::to_string(LINE[1]);
        setenv("BELLRING_COM1", NAME.c_str(), 1);
        setenv("COMSPEC", "/bin/true", 1);
        unsetenv("BELLRING_TRACE");
        platform::TRACE_RESET();
        platform::FOSSIL_RESET();
        platform::TERMINAL_RESET();
        platform::TERMINAL_ATTACH(KEYS[0], SCREEN[1]);
        console::CONSOLE_RESET();
        RECEIVED.clear();
        START_READER();
    }

    void TearDown() override {
        unsetenv("BELLRING_7BIT");
        STOP_READER();
        platform::FOSSIL_RESET();
        platform::TERMINAL_RESET();
        console::CONSOLE_RESET();
        for (int* PAIR : {KEYS, SCREEN, LINE}) {
            for (int I = 0; I < 2; I++) {
                if (PAIR[I] >= 0) close(PAIR[I]);
            }
        }
    }

    void OPEN_REMOTE() {
        console::PORT = 0;
        console::FOSINIT();
    }
    void OPEN_LOCAL() { console::PORT = -1; }

    // The keyboard's bytes, then the end of its input.
    void KEYS_ARE(const std::string& BYTES) {
        WRITE_ALL(KEYS[1], BYTES);
        close(KEYS[1]);
        KEYS[1] = -1;
    }
    std::string LOCAL_OUT() { return DRAIN(SCREEN[0]); }
    // What the caller has received so far, once the line has sent what it queued (a
    // reader keeps the line flowing meanwhile: the socket holds only so many).
    std::string REMOTE_OUT() {
        if (console::PORT != -1) platform::FOSSIL(0x08, console::PORT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> HOLD(RECEIVED_LOCK);
        std::string OUT;
        OUT.swap(RECEIVED);
        return OUT;
    }
    std::mutex RECEIVED_LOCK;
    std::string RECEIVED;
    std::thread READER;
    void START_READER() {
        int FD = LINE[0];
        READER = std::thread([this, FD] {
            char BUF[4096];
            for (;;) {
                ssize_t N = read(FD, BUF, sizeof BUF);
                if (N <= 0) return;
                std::lock_guard<std::mutex> HOLD(RECEIVED_LOCK);
                RECEIVED.append(BUF, static_cast<size_t>(N));
            }
        });
    }
    void STOP_READER() {
        if (!READER.joinable()) return;
        shutdown(LINE[0], SHUT_RDWR);
        READER.join();
    }
};

// Text to the caller in remote mode: the caller's bytes and the sysop's screen.
struct SEND_ROW {
    const char* NAME;
    std::string TEXT;
    std::string REMOTE;
    std::string LOCAL;
};
const SEND_ROW SEND_ROWS[] = {
    {.NAME = "line feed goes as LF CR", .TEXT = "a\nb", .REMOTE = "a\n\rb", .LOCAL = "a\nb"},
    {.NAME = "empty text sends nothing", .TEXT = "", .REMOTE = "", .LOCAL = ""},
    {.NAME = "ESC is blanked on both sides",
     .TEXT = "x" + ESC + "[2J",
     .REMOTE = "x [2J",
     .LOCAL = "x [2J"},
    {.NAME = "eight-bit text passes unchanged",
     .TEXT = "\xe1\xff\x80",
     .REMOTE = "\xe1\xff\x80",
     .LOCAL = "\xe1\xff\x80"},
};
class ConsoleSend : public Console, public ::testing::WithParamInterface<SEND_ROW> {};

TEST_P(ConsoleSend, TextInRemoteMode) {
    const SEND_ROW& R = GetParam();
    OPEN_REMOTE();
    std::string BUF = R.TEXT;
    console::SENDSTR(BUF.data());
    EXPECT_EQ(REMOTE_OUT(), R.REMOTE);
    EXPECT_EQ(LOCAL_OUT(), R.LOCAL);
    EXPECT_EQ(BUF.find('\x1b'), std::string::npos) << "the caller's text keeps its ESC";
}
INSTANTIATE_TEST_SUITE_P(Console, ConsoleSend, ::testing::ValuesIn(SEND_ROWS),
                         test_support::ROW_NAME<SEND_ROW>);

TEST_F(Console, SendOperationsInRemoteMode) {
    OPEN_REMOTE();
    console::SENDCHAR(10);
    EXPECT_EQ(REMOTE_OUT(), "\n");
    EXPECT_EQ(LOCAL_OUT(), "\n");
    console::SENDCHAR(27);
    EXPECT_EQ(REMOTE_OUT(), ESC);
    EXPECT_EQ(LOCAL_OUT(), ESC);

    char ONLY[] = "to the caller\n\x1b";
    console::SENDSTRONLY(ONLY);
    EXPECT_EQ(REMOTE_OUT(), "to the caller\n\r ");
    EXPECT_EQ(LOCAL_OUT(), "");
}

TEST_F(Console, SendOperationsInLocalModeTouchNoLine) {
    OPEN_LOCAL();
    char TEXT[] = "A\n\x1b";
    console::SENDSTR(TEXT);
    EXPECT_STREQ(TEXT, "A\n ");
    console::SENDCHAR('B');
    char ONLY[] = "remote only";
    console::SENDSTRONLY(ONLY);
    console::FOSINIT();
    console::CARRIER();
    console::FOSUNINIT();
    EXPECT_EQ(LOCAL_OUT(), "A\n B");
    EXPECT_EQ(REMOTE_OUT(), "");
}

TEST_F(Console, GetscrReadsTheLocalScreen) {
    OPEN_LOCAL();
    console::SENDSTR("ab\ncd");
    EXPECT_EQ(console::GETSCR(2, 1), 'b');
    EXPECT_EQ(console::GETSCR(1, 2), 'c');
    EXPECT_EQ(console::GETSCR(3, 2), ' ');
    EXPECT_EQ(platform::WHEREX(), 3);
    EXPECT_EQ(platform::WHEREY(), 2);
}

TEST_F(Console, TraceShowsTheCallsOfASend) {
    char PATH[] = "/tmp/console_trace_XXXXXX";
    int FD = mkstemp(PATH);
    ASSERT_GE(FD, 0);
    close(FD);
    setenv("BELLRING_TRACE", PATH, 1);
    platform::TRACE_RESET();
    OPEN_REMOTE();
    console::SENDSTR("AA\n");
    console::FOSUNINIT();
    platform::TRACE_FLUSH();
    unsetenv("BELLRING_TRACE");
    platform::TRACE_RESET();
    std::string TRACE;
    FILE* F = fopen(PATH, "r");
    ASSERT_NE(F, nullptr);
    char BUF[256];
    while (fgets(BUF, sizeof BUF, F)) TRACE += BUF;
    fclose(F);
    unlink(PATH);
    EXPECT_EQ(TRACE, "fossil 04 0 -> 1954\n"
                     "fossil 01 0 41 -> 0000 x2\n"
                     "fossil 01 0 0A -> 0000\n"
                     "fossil 01 0 0D -> 0000\n"
                     "fossil 05 0 -> 0000\n");
}

using ConsoleDeath = Console;

TEST_F(ConsoleDeath, CarrierLostInASendShowsOnlyTheMessage) {
    OPEN_REMOTE();
    STOP_READER();
    EXPECT_EXIT(console::SENDSTR("hello"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(LOCAL_OUT(), "\nCARRIER LOST....\n");
}

TEST_F(ConsoleDeath, NoLineBehindThePortEndsWithStatusOne) {
    STOP_READER();
    setenv("BELLRING_COM1", "fd:987", 1);
    console::PORT = 0;
    EXPECT_EXIT(console::FOSINIT(), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(LOCAL_OUT(), "\nThis program requires a FOSSIL to operate remotely...\n\n");
    EXPECT_EQ(REMOTE_OUT(), "");
}

// One line typed into the editor. The keyboard's bytes are all read before the caller's
// (a waiting local key wins), so a row ends its line on the side read last.
struct EDIT_ROW {
    const char* NAME;
    bool REMOTE;     // remote mode (else local mode)
    int16_t ANSI;    //
    int16_t CHCOLOR; //
    int16_t MAXLEN;  //
    int PREFIX;      // characters already on the screen line before the editor starts
    std::string KEYS{};
    std::string CALLER{};
    std::string TEXT{};            // the buffer afterwards
    std::string REMOTE_ECHO{};     // what the caller receives
    std::string LOCAL_ECHO{};      // what the local screen shows after the prefix
    int16_t CURCOL_AFTER = -1;     // -1: not checked
    std::string LATER_KEYS = "";   // typed 150 ms later
    std::string LATER_CALLER = ""; // sent 150 ms later
};

const std::string SAVE = ESC + "[s";
const std::string BACK = ESC + "[1D " + ESC + "[1D";
const std::string PLAIN_BACK = "\b \b"; // a caller without ANSI gets no escape sequence
const std::string RESTORE_CLEAR = ESC + "[u" + ESC + "[K";
const std::string SYSOP_COLOUR = ESC + "[0;1;34m";
const std::string CALLER_COLOUR = ESC + "[0;1;32m";
const std::string LINE_REST = "[0;1;33m"; // the colour the door gives the prompt's text
const std::string LINE_COLOUR = ESC + LINE_REST;

// The shell's lines as SENDSTR sends them: LF CR on the line, LF on the screen.
std::string SHELL_LINES(bool REMOTE, bool ANSI = true) {
    return (ANSI ? ESC + "[37m" : "") +
           (REMOTE ? ON_LINE("\nThe SysOp has shelled to DOS, please wait...\n")
                   : "\nThe SysOp has shelled to DOS, please wait...\n");
}
std::string BACK_LINES(bool REMOTE) {
    return REMOTE ? ON_LINE("\nThe SysOp is back...\n\n") : "\nThe SysOp is back...\n\n";
}
const std::string SHELL_NOTE = "\nType EXIT to return to BELLRING...\n\n";
const std::string WRAP_R = RESTORE_CLEAR + "\n\r"; // a wrap's new line as the caller gets it
const std::string WRAP_L = RESTORE_CLEAR + "\n";
// The same for a caller without ANSI: back over the N characters of the word, blanked.
std::string PLAIN_WRAP(size_t N) {
    return std::string(N, '\b') + std::string(N, ' ') + "\n\r";
}

std::vector<EDIT_ROW> EDIT_ROWS() {
    std::vector<EDIT_ROW> R;
    R.push_back({.NAME = "caller's text is echoed",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "abc\r",
                 .TEXT = "abc",
                 .REMOTE_ECHO = SAVE + "abc",
                 .LOCAL_ECHO = SAVE + "abc"});
    R.push_back({.NAME = "backspace removes the last character",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "abc\b\r",
                 .TEXT = "ab",
                 .REMOTE_ECHO = "abc" + PLAIN_BACK,
                 .LOCAL_ECHO = SAVE + "abc" + BACK});
    R.push_back({.NAME = "backspace with ANSI moves the caller's cursor by sequence",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "abc\b\r",
                 .TEXT = "ab",
                 .REMOTE_ECHO = SAVE + "abc" + BACK,
                 .LOCAL_ECHO = SAVE + "abc" + BACK});
    R.push_back({.NAME = "backspace on an empty line does nothing",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "\b\bx\r",
                 .TEXT = "x",
                 .REMOTE_ECHO = "x",
                 .LOCAL_ECHO = SAVE + "x"});
    R.push_back({.NAME = "full line ignores more, takes one after a backspace",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 3,
                 .PREFIX = 0,
                 .CALLER = "abcd\bde\r",
                 .TEXT = "abd",
                 .REMOTE_ECHO = "abc" + PLAIN_BACK + "d",
                 .LOCAL_ECHO = SAVE + "abc" + BACK + "d"});
    R.push_back({.NAME = "the caller's DEL is Backspace; LF is an ordinary character",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "ax\x7f\nb\r",
                 .TEXT = "a\nb",
                 .REMOTE_ECHO = "ax" + PLAIN_BACK + "\nb",
                 .LOCAL_ECHO = SAVE + "ax" + BACK + "\nb"});
    R.push_back({.NAME = "caller's bytes keep seven bits; 80h is nothing",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "\xe1\x80\xe2\r",
                 .TEXT = "ab",
                 .REMOTE_ECHO = "ab",
                 .LOCAL_ECHO = SAVE + "ab"});
    R.push_back({.NAME = "caller's escape sequences go whole, also from 9Bh; a lone ESC is a blank",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "a\x1b[2J\x1b[A\x1bOP\x1b[[B\x1b[15~\x9b"
                           "b\r",
                 .TEXT = "a b",
                 .REMOTE_ECHO = "a b",
                 .LOCAL_ECHO = SAVE + "a" + SAVE + " b"});
    R.push_back({.NAME = "a control byte ends a caller's sequence and counts",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "a\x1b[1\rignored",
                 .TEXT = "a",
                 .REMOTE_ECHO = "a",
                 .LOCAL_ECHO = SAVE + "a"});
    R.push_back({.NAME = "caller's shift-out, also as 8Eh, is a blank",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .CALLER = "a\x0e"
                           "b\x8e"
                           "c\r",
                 .TEXT = "a b c",
                 .REMOTE_ECHO = "a b c",
                 .LOCAL_ECHO = SAVE + "a" + SAVE + " b" + SAVE + " c"});
    R.push_back({.NAME = "both sides feed one line, local first",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "ab",
                 .CALLER = "c\r",
                 .TEXT = "abc",
                 .REMOTE_ECHO = "abc",
                 .LOCAL_ECHO = SAVE + "abc"});
    R.push_back({.NAME = "backspace from either side",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "ab\b",
                 .CALLER = "c\bd\r",
                 .TEXT = "ad",
                 .REMOTE_ECHO = "ab" + PLAIN_BACK + "c" + PLAIN_BACK + "d",
                 .LOCAL_ECHO = SAVE + "ab" + BACK + "c" + BACK + "d"});
    R.push_back({.NAME = "local carriage return ends the line",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "ok\r",
                 .CALLER = "ignored",
                 .TEXT = "ok",
                 .REMOTE_ECHO = "ok",
                 .LOCAL_ECHO = SAVE + "ok"});
    R.push_back({.NAME = "the sysop's ESC and shift-out outside the chat are blanks",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "a\x0e\x1b",
                 .TEXT = "a  ",
                 .REMOTE_ECHO = "a  ",
                 .LOCAL_ECHO = SAVE + "a" + SAVE + " " + SAVE + " ",
                 .CURCOL_AFTER = -1,
                 .LATER_CALLER = "\r"});
    R.push_back({.NAME = "function and cursor keys are ignored",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "\x1b[Aa\x1bOP\x1b[20~",
                 .CALLER = "\r",
                 .TEXT = "a",
                 .REMOTE_ECHO = "a",
                 .LOCAL_ECHO = SAVE + "a"});
    R.push_back({.NAME = "chat colours follow the typist",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 0,
                 .KEYS = "xy",
                 .CALLER = "z\r",
                 .TEXT = "xyz",
                 .REMOTE_ECHO = SAVE + SYSOP_COLOUR + "xy" + CALLER_COLOUR + "z",
                 .LOCAL_ECHO = SAVE + SYSOP_COLOUR + "xy" + CALLER_COLOUR + "z",
                 .CURCOL_AFTER = 2});
    R.push_back({.NAME = "chat without ANSI sends no colour",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 0,
                 .KEYS = "xy",
                 .CALLER = "z\r",
                 .TEXT = "xyz",
                 .REMOTE_ECHO = "xyz",
                 .LOCAL_ECHO = SAVE + "xyz",
                 .CURCOL_AFTER = 2});
    R.push_back({.NAME = "the chat ignores function and cursor keys, colour and all",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 0,
                 .KEYS = "\x1b[B",
                 .CALLER = "z\r",
                 .TEXT = "z",
                 .REMOTE_ECHO = SAVE + CALLER_COLOUR + "z",
                 .LOCAL_ECHO = SAVE + CALLER_COLOUR + "z",
                 .CURCOL_AFTER = 2});
    R.push_back({.NAME = "colours only in the chat",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 0,
                 .MAXLEN = 0,
                 .PREFIX = 0,
                 .KEYS = "xy",
                 .CALLER = "z\r",
                 .TEXT = "xyz",
                 .REMOTE_ECHO = SAVE + "xyz",
                 .LOCAL_ECHO = SAVE + "xyz",
                 .CURCOL_AFTER = 0});
    R.push_back({.NAME = "chat ESC shells, then the sysop's colour and the line again",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 0,
                 .KEYS = "a\x1b",
                 .TEXT = "ab",
                 .REMOTE_ECHO = SAVE + SYSOP_COLOUR + "a" + SHELL_LINES(true) + BACK_LINES(true) +
                                SYSOP_COLOUR + SAVE + "a" + CALLER_COLOUR + "b",
                 .LOCAL_ECHO = SAVE + SYSOP_COLOUR + "a" + SHELL_LINES(false) + SHELL_NOTE + ESC +
                               "[0m" + BACK_LINES(false) + SYSOP_COLOUR + SAVE + "a" +
                               CALLER_COLOUR + "b",
                 .CURCOL_AFTER = 2,
                 .LATER_CALLER = "b\r"});
    // The line shown again keeps its blanks' saved places: the wrap after the shell goes
    // back to the blank on the new screen line, not to one above the shell's lines.
    R.push_back({.NAME = "after the chat's shell the word wrap goes on from the line shown again",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 0,
                 .KEYS = std::string(66, 'x') + " hello wor\x1b",
                 .TEXT = std::string(66, 'x') + " hello worldly",
                 .REMOTE_ECHO = SAVE + SYSOP_COLOUR + std::string(66, 'x') + SAVE + " hello" +
                                SAVE + " wor" + SHELL_LINES(true) + BACK_LINES(true) +
                                SYSOP_COLOUR + SAVE + std::string(66, 'x') + SAVE + " hello" +
                                SAVE + " wor" + CALLER_COLOUR + "ldl" + WRAP_R + "worldly",
                 .LOCAL_ECHO = SAVE + SYSOP_COLOUR + std::string(66, 'x') + SAVE + " hello" + SAVE +
                               " wor" + SHELL_LINES(false) + SHELL_NOTE + ESC + "[0m" +
                               BACK_LINES(false) + SYSOP_COLOUR + SAVE + std::string(66, 'x') +
                               SAVE + " hello" + SAVE + " wor" + CALLER_COLOUR + "ldl" + WRAP_L +
                               "worldly",
                 .CURCOL_AFTER = 2,
                 .LATER_CALLER = "ldly\r"});
    // A wrapped line: only what stands on the screen line the shell was left from.
    R.push_back(
        {.NAME = "after a wrap the shell shows the last screen line again",
         .REMOTE = true,
         .ANSI = 0,
         .CHCOLOR = 1,
         .MAXLEN = 0,
         .PREFIX = 75,
         .KEYS = "ab cd\x1b",
         .TEXT = "ab cde",
         .REMOTE_ECHO =
             "ab c" + PLAIN_WRAP(1) + "cd" + SHELL_LINES(true, false) + BACK_LINES(true) + "cde",
         .LOCAL_ECHO = SAVE + "ab" + SAVE + " c" + WRAP_L + "cd" + SHELL_LINES(false, false) +
                       SHELL_NOTE + BACK_LINES(false) + SAVE + "cd" + "e",
         .CURCOL_AFTER = 2,
         .LATER_CALLER = "e\r"});
    R.push_back({.NAME = "word wrap retypes the last word",
                 .REMOTE = true,
                 .ANSI = 1,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 70,
                 .CALLER = "hello worl\r",
                 .TEXT = "hello worl",
                 .REMOTE_ECHO = SAVE + CALLER_COLOUR + "hello" + SAVE + " wor" + WRAP_R + "worl",
                 .LOCAL_ECHO = SAVE + CALLER_COLOUR + "hello" + SAVE + " wor" + WRAP_L + "worl"});
    R.push_back({.NAME = "without ANSI the caller's wrap backs over the word",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 70,
                 .CALLER = "hello worl\r",
                 .TEXT = "hello worl",
                 .REMOTE_ECHO = "hello wor" + PLAIN_WRAP(3) + "worl",
                 .LOCAL_ECHO = SAVE + "hello" + SAVE + " wor" + WRAP_L + "worl"});
    R.push_back({.NAME = "a blank in column 80 ends the screen line, unshown",
                 .REMOTE = true,
                 .ANSI = 0,
                 .CHCOLOR = 1,
                 .MAXLEN = 0,
                 .PREFIX = 79,
                 .CALLER = " a\r",
                 .TEXT = " a",
                 .REMOTE_ECHO = "\n\ra",
                 .LOCAL_ECHO = SAVE + SAVE + "\na"});
    R.push_back(
        {.NAME = "wrap after erasing past the word's start retypes the whole text",
         .REMOTE = true,
         .ANSI = 1,
         .CHCOLOR = 1,
         .MAXLEN = 0,
         .PREFIX = 74,
         .CALLER = "abc\b\bxyzwv\r",
         .TEXT = "axyzwv",
         .REMOTE_ECHO = SAVE + CALLER_COLOUR + "abc" + BACK + BACK + "xyzw" + WRAP_R + "axyzwv",
         .LOCAL_ECHO = SAVE + CALLER_COLOUR + "abc" + BACK + BACK + "xyzw" + WRAP_L + "axyzwv"});
    R.push_back(
        {"a word as long as the line is broken at the edge", true, 0, 1, 0, 0, "",
         std::string(170, 'w') + "\r", std::string(170, 'w'),
         std::string(79, 'w') + "\n\r" + std::string(79, 'w') + "\n\r" + std::string(12, 'w'),
         SAVE + std::string(79, 'w') + "\n" + std::string(79, 'w') + "\n" + std::string(12, 'w')});
    R.push_back({.NAME = "local mode: the keyboard alone",
                 .REMOTE = false,
                 .ANSI = 1,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "hi\b!\r",
                 .TEXT = "h!",
                 .LOCAL_ECHO = SAVE + "hi" + BACK + "!"});
    R.push_back({.NAME = "local mode: ESC shells at the prompt, the line goes on in its colour",
                 .REMOTE = false,
                 .ANSI = 1,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "ab c\x1b",
                 .TEXT = "ab d",
                 .LOCAL_ECHO = SAVE + "ab" + SAVE + " c" + SHELL_LINES(false) + SHELL_NOTE + ESC +
                               "[0m" + BACK_LINES(false) + LINE_COLOUR + SAVE + "ab" + SAVE + " c" +
                               BACK + "d",
                 .CURCOL_AFTER = -1,
                 .LATER_KEYS = "\bd\r"});
    R.push_back({.NAME = "local mode without ANSI: the line again, no colour",
                 .REMOTE = false,
                 .ANSI = 0,
                 .CHCOLOR = 0,
                 .MAXLEN = 79,
                 .PREFIX = 0,
                 .KEYS = "ab\x1b",
                 .TEXT = "abc",
                 .LOCAL_ECHO = SAVE + "ab" + SHELL_LINES(false, false) + SHELL_NOTE +
                               BACK_LINES(false) + SAVE + "ab" + "c",
                 .CURCOL_AFTER = -1,
                 .LATER_KEYS = "c\r"});
    return R;
}

class LineEditor : public Console, public ::testing::WithParamInterface<EDIT_ROW> {};

TEST_P(LineEditor, Row) {
    const EDIT_ROW& ROW = GetParam();
    // The editor as it always was: on a line of seven data bits (an 8-bit line's
    // characters are the line room's and the end-to-end charset tests').
    setenv("BELLRING_7BIT", "1", 1);
    if (ROW.REMOTE) {
        OPEN_REMOTE();
    } else {
        OPEN_LOCAL();
    }
    console::ANSI = ROW.ANSI;
    console::CHCOLOR = ROW.CHCOLOR;
    console::TEXTCOLOR = LINE_REST.c_str(); // as the door hands it over
    std::string PREFIX(static_cast<size_t>(ROW.PREFIX), '.');
    platform::PUTS(PREFIX.c_str());
    ASSERT_EQ(LOCAL_OUT(), PREFIX);
    WRITE_ALL(LINE[0], ROW.CALLER);
    WRITE_ALL(KEYS[1], ROW.KEYS);
    // What comes later arrives once a lone ESC before it has been taken alone.
    std::thread LATER([&] {
        if (!ROW.LATER_KEYS.empty() || !ROW.LATER_CALLER.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        WRITE_ALL(KEYS[1], ROW.LATER_KEYS);
        WRITE_ALL(LINE[0], ROW.LATER_CALLER);
        close(KEYS[1]);
        KEYS[1] = -1;
    });
    char BUF[5001] = {};
    console::MYSCANF(BUF, ROW.MAXLEN);
    LATER.join();
    EXPECT_EQ(std::string(BUF), ROW.TEXT);
    EXPECT_EQ(REMOTE_OUT(), ROW.REMOTE_ECHO);
    EXPECT_EQ(LOCAL_OUT(), ROW.LOCAL_ECHO);
    if (ROW.CURCOL_AFTER >= 0) {
        EXPECT_EQ(console::CURCOL, ROW.CURCOL_AFTER);
    }
}

INSTANTIATE_TEST_SUITE_P(Console, LineEditor, ::testing::ValuesIn(EDIT_ROWS()),
                         test_support::ROW_NAME<EDIT_ROW>);

// The chat's line shown again after the shell: each side's characters in its own colour,
// as they were typed (the caller's first here, then the sysop's).
TEST_F(Console, ChatShellShowsEachSidesTypingInItsColour) {
    OPEN_REMOTE();
    console::ANSI = 1;
    console::CHCOLOR = 1;
    std::thread TYPING([&] {
        WRITE_ALL(LINE[0], "hi ");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WRITE_ALL(KEYS[1], "yo");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WRITE_ALL(KEYS[1], ESC);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        WRITE_ALL(LINE[0], "!\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(KEYS[1]);
        KEYS[1] = -1;
    });
    char BUF[5001] = {};
    console::MYSCANF(BUF, 0);
    TYPING.join();
    EXPECT_EQ(std::string(BUF), "hi yo!");
    const std::string TYPED = SAVE + CALLER_COLOUR + "hi" + SAVE + " " + SYSOP_COLOUR + "yo";
    EXPECT_EQ(REMOTE_OUT(), TYPED + SHELL_LINES(true) + BACK_LINES(true) + SYSOP_COLOUR + TYPED +
                                CALLER_COLOUR + "!");
    EXPECT_EQ(LOCAL_OUT(), TYPED + SHELL_LINES(false) + SHELL_NOTE + ESC + "[0m" +
                               BACK_LINES(false) + SYSOP_COLOUR + TYPED + CALLER_COLOUR + "!");
}

TEST_F(Console, ChatLineEndsAtFiveThousandCharacters) {
    OPEN_REMOTE();
    console::CHCOLOR = 1;
    std::string TYPED;
    while (TYPED.size() < 5002) TYPED += "word ";
    TYPED.resize(5002);
    WRITE_ALL(LINE[0], TYPED);
    KEYS_ARE("");
    static char BUF[5001];
    memset(BUF, 0, sizeof BUF);
    console::MYSCANF(BUF, 0);
    EXPECT_EQ(std::string(BUF), TYPED.substr(0, 5000));
    // The 5001st character ended the line unseen; the next one waits for the next line.
    EXPECT_EQ(console::MYGETC(), TYPED[5001]);
}

} // namespace
