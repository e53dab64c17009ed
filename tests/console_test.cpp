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

#include "tests/test_support.h"

namespace {

using test_support::DRAIN;
using test_support::WRITE_ALL;

const std::string ESC = "\x1b";

// The caller's line as the "remote" side sees it: what the door sent, with "\n" of its
// texts as LF CR.
std::string REMOTE_TEXT(const std::string& TEXT) {
    std::string OUT;
    for (char C : TEXT) {
        OUT += C;
        if (C == '\n') OUT += '\r';
    }
    return OUT;
}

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

TEST_F(Console, SendOperationsInRemoteMode) {
    OPEN_REMOTE();
    struct ROW {
        const char* NAME;
        std::string TEXT;
        std::string REMOTE;
        std::string LOCAL;
    };
    const ROW ROWS[] = {
        {"line feed goes as LF CR", "a\nb", "a\n\rb", "a\nb"},
        {"empty text sends nothing", "", "", ""},
        {"ESC is blanked on both sides", "x" + ESC + "[2J", "x [2J", "x [2J"},
        {"eight-bit text passes unchanged", "\xe1\xff\x80", "\xe1\xff\x80", "\xe1\xff\x80"},
    };
    for (const ROW& R : ROWS) {
        SCOPED_TRACE(R.NAME);
        std::string BUF = R.TEXT;
        console::SENDSTR(BUF.data());
        EXPECT_EQ(REMOTE_OUT(), R.REMOTE);
        EXPECT_EQ(LOCAL_OUT(), R.LOCAL);
        EXPECT_EQ(BUF.find('\x1b'), std::string::npos) << "the caller's text keeps its ESC";
    }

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
    std::string KEYS;
    std::string CALLER;
    std::string TEXT;              // the buffer afterwards
    std::string REMOTE_ECHO;       // what the caller receives
    std::string LOCAL_ECHO;        // what the local screen shows after the prefix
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

// The shell's lines as SENDSTR sends them: LF CR on the line, LF on the screen.
std::string SHELL_LINES(bool REMOTE) {
    return ESC + "[37m" +
           (REMOTE ? REMOTE_TEXT("\nThe SysOp has shelled to DOS, please wait...\n")
                   : "\nThe SysOp has shelled to DOS, please wait...\n");
}
std::string BACK_LINES(bool REMOTE) {
    return REMOTE ? REMOTE_TEXT("\nThe SysOp is back...\n\n") : "\nThe SysOp is back...\n\n";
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
    R.push_back({"caller's text is echoed", true, 1, 0, 79, 0, "", "abc\r", "abc", SAVE + "abc",
                 SAVE + "abc"});
    R.push_back({"backspace removes the last character", true, 0, 0, 79, 0, "", "abc\b\r", "ab",
                 "abc" + PLAIN_BACK, SAVE + "abc" + BACK});
    R.push_back({"backspace with ANSI moves the caller's cursor by sequence", true, 1, 0, 79, 0, "",
                 "abc\b\r", "ab", SAVE + "abc" + BACK, SAVE + "abc" + BACK});
    R.push_back({"backspace on an empty line does nothing", true, 0, 0, 79, 0, "", "\b\bx\r", "x",
                 "x", SAVE + "x"});
    R.push_back({"full line ignores more, takes one after a backspace", true, 0, 0, 3, 0, "",
                 "abcd\bde\r", "abd", "abc" + PLAIN_BACK + "d", SAVE + "abc" + BACK + "d"});
    R.push_back({"the caller's DEL is Backspace; LF is an ordinary character", true, 0, 0, 79, 0,
                 "", "ax\x7f\nb\r", "a\nb", "ax" + PLAIN_BACK + "\nb", SAVE + "ax" + BACK + "\nb"});
    R.push_back({"caller's bytes keep seven bits; 80h is nothing", true, 0, 0, 79, 0, "",
                 "\xe1\x80\xe2\r", "ab", "ab", SAVE + "ab"});
    R.push_back({"caller's escape sequences go whole, also from 9Bh; a lone ESC is a blank", true,
                 0, 0, 79, 0, "",
                 "a\x1b[2J\x1b[A\x1bOP\x1b[[B\x1b[15~\x9b"
                 "b\r",
                 "a b", "a b", SAVE + "a" + SAVE + " b"});
    R.push_back({"a control byte ends a caller's sequence and counts", true, 0, 0, 79, 0, "",
                 "a\x1b[1\rignored", "a", "a", SAVE + "a"});
    R.push_back({"caller's shift-out, also as 8Eh, is a blank", true, 0, 0, 79, 0, "",
                 "a\x0e"
                 "b\x8e"
                 "c\r",
                 "a b c", "a b c", SAVE + "a" + SAVE + " b" + SAVE + " c"});
    R.push_back({"both sides feed one line, local first", true, 0, 0, 79, 0, "ab", "c\r", "abc",
                 "abc", SAVE + "abc"});
    R.push_back({"backspace from either side", true, 0, 0, 79, 0, "ab\b", "c\bd\r", "ad",
                 "ab" + PLAIN_BACK + "c" + PLAIN_BACK + "d",
                 SAVE + "ab" + BACK + "c" + BACK + "d"});
    R.push_back({"local carriage return ends the line", true, 0, 0, 79, 0, "ok\r", "ignored", "ok",
                 "ok", SAVE + "ok"});
    R.push_back({"the sysop's ESC and shift-out outside the chat are blanks", true, 0, 0, 79, 0,
                 "a\x0e\x1b", "", "a  ", "a  ", SAVE + "a" + SAVE + " " + SAVE + " ", -1, "",
                 "\r"});
    R.push_back({"function and cursor keys are ignored", true, 0, 0, 79, 0, "\x1b[Aa\x1bOP\x1b[20~",
                 "\r", "a", "a", SAVE + "a"});
    R.push_back({"chat colours follow the typist", true, 1, 1, 0, 0, "xy", "z\r", "xyz",
                 SAVE + SYSOP_COLOUR + "xy" + CALLER_COLOUR + "z",
                 SAVE + SYSOP_COLOUR + "xy" + CALLER_COLOUR + "z", 2});
    R.push_back({"chat without ANSI sends no colour", true, 0, 1, 0, 0, "xy", "z\r", "xyz", "xyz",
                 SAVE + "xyz", 2});
    R.push_back({"the chat ignores function and cursor keys, colour and all", true, 1, 1, 0, 0,
                 "\x1b[B", "z\r", "z", SAVE + CALLER_COLOUR + "z", SAVE + CALLER_COLOUR + "z", 2});
    R.push_back({"colours only in the chat", true, 1, 0, 0, 0, "xy", "z\r", "xyz", SAVE + "xyz",
                 SAVE + "xyz", 0});
    R.push_back({"chat ESC shells, then the sysop's colour", true, 1, 1, 0, 0, "a\x1b", "", "ab",
                 SAVE + SYSOP_COLOUR + "a" + SHELL_LINES(true) + BACK_LINES(true) + SYSOP_COLOUR +
                     CALLER_COLOUR + "b",
                 SAVE + SYSOP_COLOUR + "a" + SHELL_LINES(false) + SHELL_NOTE + ESC + "[0m" +
                     BACK_LINES(false) + SYSOP_COLOUR + CALLER_COLOUR + "b",
                 2, "", "b\r"});
    R.push_back({"word wrap retypes the last word", true, 1, 1, 0, 70, "", "hello worl\r",
                 "hello worl", SAVE + CALLER_COLOUR + "hello" + SAVE + " wor" + WRAP_R + "worl",
                 SAVE + CALLER_COLOUR + "hello" + SAVE + " wor" + WRAP_L + "worl"});
    R.push_back({"without ANSI the caller's wrap backs over the word", true, 0, 1, 0, 70, "",
                 "hello worl\r", "hello worl", "hello wor" + PLAIN_WRAP(3) + "worl",
                 SAVE + "hello" + SAVE + " wor" + WRAP_L + "worl"});
    R.push_back({"a blank in column 80 ends the screen line, unshown", true, 0, 1, 0, 79, "",
                 " a\r", " a", "\n\ra", SAVE + SAVE + "\na"});
    R.push_back({"wrap after erasing past the word's start retypes the whole text", true, 1, 1, 0,
                 74, "", "abc\b\bxyzwv\r", "axyzwv",
                 SAVE + CALLER_COLOUR + "abc" + BACK + BACK + "xyzw" + WRAP_R + "axyzwv",
                 SAVE + CALLER_COLOUR + "abc" + BACK + BACK + "xyzw" + WRAP_L + "axyzwv"});
    R.push_back(
        {"a word as long as the line is broken at the edge", true, 0, 1, 0, 0, "",
         std::string(170, 'w') + "\r", std::string(170, 'w'),
         std::string(79, 'w') + "\n\r" + std::string(79, 'w') + "\n\r" + std::string(12, 'w'),
         SAVE + std::string(79, 'w') + "\n" + std::string(79, 'w') + "\n" + std::string(12, 'w')});
    R.push_back({"local mode: the keyboard alone", false, 1, 0, 79, 0, "hi\b!\r", "", "h!", "",
                 SAVE + "hi" + BACK + "!"});
    R.push_back({"local mode: ESC shells at the prompt, the line goes on", false, 1, 0, 79, 0,
                 "ab\x1b", "", "ab", "",
                 SAVE + "ab" + SHELL_LINES(false) + SHELL_NOTE + ESC + "[0m" + BACK_LINES(false),
                 -1, "\r"});
    return R;
}

TEST_F(Console, LineEditor) {
    for (const EDIT_ROW& ROW : EDIT_ROWS()) {
        SCOPED_TRACE(ROW.NAME);
        TearDown();
        SetUp();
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
