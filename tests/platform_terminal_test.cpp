// Tests of the terminal room: the key decoder, the screen model, the break keys and their
// handler, the terminal's modes, restored on every way out, and the shell.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/terminal/terminal.h"

#include "tests/terminal_pipes.h"
#include "tests/test_support.h"

namespace {

using test_support::DRAIN;
using test_support::WRITE_ALL;
using test_support::operator<<;

// Keyboard and screen pipes, with the keyboard ended and every key it gave.
class Console : public terminal_pipes::TerminalPipes {
  protected:
    void END_KEYS() {
        close(KEYS[1]);
        KEYS[1] = -1;
    }
    // Every key the console gives until none waits (the keyboard has ended).
    std::vector<int> ALL_KEYS() {
        std::vector<int> OUT;
        while (platform::KBHIT()) OUT.push_back(platform::GETCH());
        return OUT;
    }
};

struct KEYS_AND_ESCAPE_SEQUENCES_ROW {
    const char* NAME;
    std::string BYTES{};
    std::vector<int> KEYS{};
};

const KEYS_AND_ESCAPE_SEQUENCES_ROW KEYS_AND_ESCAPE_SEQUENCES_ROWS[] = {
    {.NAME = "plain bytes are keys",
     .BYTES = "a\rZ\x7f\x80\xff",
     .KEYS = {'a', 13, 'Z', 0x7f, 0x80, 0xff}},
    {.NAME = "CSI arrows",
     .BYTES = "\x1b[A\x1b[B\x1b[C\x1b[D",
     .KEYS = {0, 0x48, 0, 0x50, 0, 0x4d, 0, 0x4b}},
    {.NAME = "SS3 arrows, Home and End",
     .BYTES = "\x1bOA\x1bOD\x1bOH\x1bOF",
     .KEYS = {0, 0x48, 0, 0x4b, 0, 0x47, 0, 0x4f}},
    {.NAME = "CSI Home and End", .BYTES = "\x1b[H\x1b[F", .KEYS = {0, 0x47, 0, 0x4f}},
    {.NAME = "tilde keys",
     .BYTES = "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~",
     .KEYS = {0, 0x47, 0, 0x52, 0, 0x53, 0, 0x4f, 0, 0x49, 0, 0x51, 0, 0x47, 0, 0x4f}},
    {.NAME = "F1-F4 as SS3",
     .BYTES = "\x1bOP\x1bOQ\x1bOR\x1bOS",
     .KEYS = {0, 0x3b, 0, 0x3c, 0, 0x3d, 0, 0x3e}},
    {.NAME = "F1-F12 as tilde keys",
     .BYTES = "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~"
              "\x1b[23~\x1b[24~",
     .KEYS = {0, 0x3b, 0, 0x3c, 0, 0x3d, 0, 0x3e, 0, 0x3f, 0, 0x40,
              0, 0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0, 0x85, 0, 0x86}},
    {.NAME = "the Linux console's F1 and F5",
     .BYTES = "\x1b[[A\x1b[[E",
     .KEYS = {0, 0x3b, 0, 0x3f}},
    {.NAME = "keys the PC lacks are dropped",
     .BYTES = "a\x1b[Z\x1b[1;5A\x1b[99~\x1bOx\x1b[?1hb",
     .KEYS = {'a', 'b'}},
    {.NAME = "ESC before a letter is ESC, then the letter", .BYTES = "\x1bx", .KEYS = {0x1b, 'x'}},
    {.NAME = "ESC ESC sequence", .BYTES = "\x1b\x1b[A", .KEYS = {0x1b, 0, 0x48}},
    {.NAME = "a lone ESC at the end of input", .BYTES = "q\x1b", .KEYS = {'q', 0x1b}},
    {.NAME = "an unfinished sequence at the end of input is its bytes",
     .BYTES = "\x1b[1",
     .KEYS = {0x1b, '[', '1'}},
    {.NAME = "a control byte cuts a sequence short",
     .BYTES = "\x1b[1\r",
     .KEYS = {0x1b, '[', '1', 13}},
    {.NAME = "a long sequence of another key is dropped",
     .BYTES = "\x1b[" + std::string(40, '1') + "xy",
     .KEYS = {'y'}},
};

class KeysAndEscapeSequences : public Console,
                               public ::testing::WithParamInterface<KEYS_AND_ESCAPE_SEQUENCES_ROW> {
};

TEST_P(KeysAndEscapeSequences, Row) {
    const KEYS_AND_ESCAPE_SEQUENCES_ROW& R = GetParam();
    WRITE_ALL(KEYS[1], R.BYTES);
    END_KEYS();
    EXPECT_EQ(ALL_KEYS(), R.KEYS);
    EXPECT_EQ(platform::GETCH(), 0) << "no key comes after the end of input";
}

INSTANTIATE_TEST_SUITE_P(Console, KeysAndEscapeSequences,
                         ::testing::ValuesIn(KEYS_AND_ESCAPE_SEQUENCES_ROWS),
                         test_support::ROW_NAME<KEYS_AND_ESCAPE_SEQUENCES_ROW>);

TEST_F(Console, ALoneEscWaitsForWhatFollowsThenComesAlone) {
    WRITE_ALL(KEYS[1], "\x1b");
    int KEY = -1;
    for (int I = 0; I < 400 && KEY < 0; I++) {
        if (platform::KBHIT()) KEY = platform::GETCH();
    }
    EXPECT_EQ(KEY, 0x1b);
    // A sequence written at once is one key, with the keyboard still open.
    WRITE_ALL(KEYS[1], "\x1b[B");
    std::vector<int> GOT;
    for (int I = 0; I < 400 && GOT.size() < 2; I++) {
        if (platform::KBHIT()) GOT.push_back(platform::GETCH());
    }
    EXPECT_EQ(GOT, (std::vector<int>{0, 0x50}));
}

struct SCREEN_MODEL_ROW {
    const char* NAME;
    std::string OUT{};
    int X, Y;
    std::vector<std::string> LINES{}; // the first rows, as shown (trailing blanks cut)
};
const std::string E = "\x1b";
const std::string FULL(80, 'x');
const SCREEN_MODEL_ROW SCREEN_MODEL_ROWS[] = {
    {.NAME = "text and new lines", .OUT = "ab\ncd", .X = 3, .Y = 2, .LINES = {"ab", "cd"}},
    {.NAME = "carriage return overwrites", .OUT = "abc\rX", .X = 2, .Y = 1, .LINES = {"Xbc"}},
    {.NAME = "backspace moves left, not past column 1",
     .OUT = "ab\b\b\bZ",
     .X = 2,
     .Y = 1,
     .LINES = {"Zb"}},
    {.NAME = "tab stops every 8 columns", .OUT = "a\tb\t", .X = 17, .Y = 1, .LINES = {"a       b"}},
    {.NAME = "column 80 wraps to the next line",
     .OUT = FULL + "y",
     .X = 2,
     .Y = 2,
     .LINES = {FULL, "y"}},
    {.NAME = "79 characters leave the cursor in column 80",
     .OUT = std::string(79, 'z'),
     .X = 80,
     .Y = 1,
     .LINES = {}},
    {.NAME = "save and restore",
     .OUT = "ab" + E + "[scd" + E + "[uX",
     .X = 4,
     .Y = 1,
     .LINES = {"abXd"}},
    {.NAME = "erase to end of line",
     .OUT = "abcdef\r" + E + "[2C" + E + "[K",
     .X = 3,
     .Y = 1,
     .LINES = {"ab"}},
    {.NAME = "cursor moves and clamps",
     .OUT = E + "[5B" + E + "[3C" + E + "[2A" + E + "[9D" + E + "[99C",
     .X = 80,
     .Y = 4,
     .LINES = {}},
    {.NAME = "position", .OUT = E + "[3;7Hq", .X = 8, .Y = 3, .LINES = {"", "", "      q"}},
    {.NAME = "clear screen homes the cursor",
     .OUT = "abc\ndef" + E + "[2Jz",
     .X = 2,
     .Y = 1,
     .LINES = {"z", ""}},
    {.NAME = "colours show nothing",
     .OUT = E + "[0;1;34mhi" + E + "[0m",
     .X = 3,
     .Y = 1,
     .LINES = {"hi"}},
    {.NAME = "a split sequence across writes", .OUT = "a" + E, .X = 2, .Y = 1, .LINES = {"a"}},
    {.NAME = "other control bytes show nothing",
     .OUT = "a\a\x01"
            "b",
     .X = 3,
     .Y = 1,
     .LINES = {"ab"}},
};

class ScreenModel : public Console, public ::testing::WithParamInterface<SCREEN_MODEL_ROW> {};

TEST_P(ScreenModel, Row) {
    const SCREEN_MODEL_ROW& R = GetParam();
    platform::PUTS(R.OUT.c_str());
    EXPECT_EQ(DRAIN(SCREEN[0]), R.OUT) << "the bytes go out unchanged";
    EXPECT_EQ(platform::WHEREX(), R.X);
    EXPECT_EQ(platform::WHEREY(), R.Y);
    for (size_t Y = 0; Y < R.LINES.size(); Y++) {
        std::string SHOWN;
        for (int X = 1; X <= 80; X++) {
            SHOWN += static_cast<char>(
                platform::SCREEN_CHAR(static_cast<int16_t>(X), static_cast<int16_t>(Y + 1)));
        }
        SHOWN.erase(SHOWN.find_last_not_of(' ') + 1);
        EXPECT_EQ(SHOWN, R.LINES[Y]) << "row " << Y + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Console, ScreenModel, ::testing::ValuesIn(SCREEN_MODEL_ROWS),
                         test_support::ROW_NAME<SCREEN_MODEL_ROW>);

TEST_F(Console, SplitSequenceAndScrolling) {
    platform::PUTCH(0x1b);
    platform::PUTS("[5;10H");
    EXPECT_EQ(platform::WHEREX(), 10);
    EXPECT_EQ(platform::WHEREY(), 5);
    platform::PUTS("\x1b[25;1Hbottom\n");
    EXPECT_EQ(platform::WHEREY(), 25);
    EXPECT_EQ(platform::SCREEN_CHAR(1, 24), 'b') << "the screen scrolled up one line";
    EXPECT_EQ(platform::SCREEN_CHAR(1, 25), ' ');
    EXPECT_EQ(platform::SCREEN_CHAR(0, 1), ' ');
    EXPECT_EQ(platform::SCREEN_CHAR(81, 1), ' ');
    EXPECT_EQ(platform::SCREEN_CHAR(1, 26), ' ');
}

int CALLS = 0;
int16_t GOES_ON() {
    CALLS++;
    platform::PUTS("handler's text"); // must not call the handler again
    return 1;
}

TEST_F(Console, PipedBreakKeysCountInOrder) {
    CALLS = 0;
    platform::CTRLBRK(GOES_ON);
    WRITE_ALL(KEYS[1], "ab\x03"
                       "c\x1c");
    END_KEYS();
    EXPECT_TRUE(platform::KBHIT());
    EXPECT_EQ(platform::GETCH(), 'a');
    EXPECT_TRUE(platform::KBHIT());
    EXPECT_EQ(platform::GETCH(), 'b');
    EXPECT_EQ(CALLS, 0) << "the break waits for the key test to reach it";
    EXPECT_TRUE(platform::KBHIT());
    EXPECT_EQ(CALLS, 1);
    EXPECT_EQ(platform::GETCH(), 'c');
    EXPECT_FALSE(platform::KBHIT());
    EXPECT_EQ(CALLS, 2) << "Ctrl-\\ is the other break key";
}

struct SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROW {
    const char* NAME;
    int SIG;
    bool BY_OUTPUT;
};

const SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROW
    SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROWS[] = {
        {.NAME = "Ctrl-C at the key test", .SIG = SIGINT, .BY_OUTPUT = false},
        {.NAME = "Ctrl-\\ at the key test", .SIG = SIGQUIT, .BY_OUTPUT = false},
        {.NAME = "Ctrl-C at local output", .SIG = SIGINT, .BY_OUTPUT = true},
};

class SignalBreakCallsTheHandlerAtTheNextKeyTestOrOutput
    : public Console,
      public ::testing::WithParamInterface<
          SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROW> {};

TEST_P(SignalBreakCallsTheHandlerAtTheNextKeyTestOrOutput, Row) {
    const SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROW& R = GetParam();
    CALLS = 0;
    platform::CTRLBRK(GOES_ON);
    kill(getpid(), R.SIG);
    for (int I = 0; I < 400 && CALLS == 0; I++) {
        if (R.BY_OUTPUT) {
            platform::PUTS(".");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            platform::KBHIT();
        }
    }
    EXPECT_EQ(CALLS, 1);
    for (int I = 0; I < 5; I++) platform::KBHIT();
    EXPECT_EQ(CALLS, 1) << "one break, one call";
}

INSTANTIATE_TEST_SUITE_P(
    Console, SignalBreakCallsTheHandlerAtTheNextKeyTestOrOutput,
    ::testing::ValuesIn(SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROWS),
    test_support::ROW_NAME<SIGNAL_BREAK_CALLS_THE_HANDLER_AT_THE_NEXT_KEY_TEST_OR_OUTPUT_ROW>);

int16_t ENDS() {
    return 0;
}

// The console on a pseudo-terminal.
class Terminal : public ::testing::Test {
  protected:
    int MASTER = -1, SLAVE = -1;
    termios START;
    void SetUp() override {
        ASSERT_EQ(openpty(&MASTER, &SLAVE, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(SLAVE, &START), 0);
        platform::TERMINAL_RESET();
    }
    void TearDown() override {
        platform::TERMINAL_RESET();
        close(MASTER);
        close(SLAVE);
    }
    termios NOW() {
        termios T;
        tcgetattr(SLAVE, &T);
        return T;
    }
    bool SAME_AS_START() {
        termios T = NOW();
        return T.c_lflag == START.c_lflag && T.c_iflag == START.c_iflag &&
               T.c_oflag == START.c_oflag;
    }
};

TEST_F(Terminal, RawWhileAttachedAndRestoredOnReset) {
    platform::TERMINAL_ATTACH(SLAVE, SLAVE);
    termios T = NOW();
    EXPECT_FALSE(T.c_lflag & ICANON);
    EXPECT_FALSE(T.c_lflag & ECHO);
    EXPECT_FALSE(T.c_lflag & ISIG) << "Ctrl-C and Ctrl-\\ are bytes, not signals to the group";
    EXPECT_TRUE(T.c_oflag & OPOST) << "\"\\n\" still shows as a new line";
    EXPECT_FALSE(T.c_iflag & ICRNL) << "Enter reads as 13";
    EXPECT_EQ(T.c_cc[VSUSP], _POSIX_VDISABLE) << "Ctrl-Z is a key, not a suspension";
    WRITE_ALL(MASTER, "k\r");
    std::vector<int> GOT;
    for (int I = 0; I < 400 && GOT.size() < 2; I++) {
        if (platform::KBHIT()) GOT.push_back(platform::GETCH());
    }
    EXPECT_EQ(GOT, (std::vector<int>{'k', 13}));
    platform::PUTS("a\n");
    EXPECT_EQ(DRAIN(MASTER), "a\r\n");
    platform::TERMINAL_RESET();
    EXPECT_TRUE(SAME_AS_START());
}

TEST_F(Terminal, TheEraseKeyReadsAsTheBackspaceCode) {
    // A terminal's Backspace key sends its erase character (DEL on most); the PC keyboard
    // the door's editor expects gives 08h for it. Ctrl-H stays 08h.
    termios T = NOW();
    T.c_cc[VERASE] = 0x7F;
    ASSERT_EQ(tcsetattr(SLAVE, TCSANOW, &T), 0);
    platform::TERMINAL_ATTACH(SLAVE, SLAVE);
    WRITE_ALL(MASTER, "a\x7f\x08");
    std::vector<int> GOT;
    for (int I = 0; I < 400 && GOT.size() < 3; I++) {
        if (platform::KBHIT()) GOT.push_back(platform::GETCH());
    }
    EXPECT_EQ(GOT, (std::vector<int>{'a', 8, 8}));
}

struct RESTORED_ON_EVERY_WAY_OUT_ROW {
    const char* NAME;
    int STATUS;
    void (*RUN)();
};

const RESTORED_ON_EVERY_WAY_OUT_ROW RESTORED_ON_EVERY_WAY_OUT_ROWS[] = {
    {.NAME = "EXIT", .STATUS = 1, .RUN = [] { platform::EXIT(1); }},
    {.NAME = "SIGTERM",
     .STATUS = 0,
     .RUN =
         [] {
             kill(getpid(), SIGTERM);
             for (;;) platform::KBHIT();
         }},
    {.NAME = "Ctrl-C with a handler's 0",
     .STATUS = 0,
     .RUN =
         [] {
             platform::CTRLBRK(ENDS);
             kill(getpid(), SIGINT);
             for (;;) platform::KBHIT();
         }},
    {.NAME = "main returns", .STATUS = 0, .RUN = [] { exit(0); }},
};

class RestoredOnEveryWayOut : public Terminal,
                              public ::testing::WithParamInterface<RESTORED_ON_EVERY_WAY_OUT_ROW> {
};

TEST_P(RestoredOnEveryWayOut, Row) {
    const RESTORED_ON_EVERY_WAY_OUT_ROW& R = GetParam();
    int S = SLAVE;
    EXPECT_EXIT(
        {
            platform::TERMINAL_ATTACH(S, S);
            R.RUN();
        },
        ::testing::ExitedWithCode(R.STATUS), "");
    EXPECT_TRUE(SAME_AS_START());
}

INSTANTIATE_TEST_SUITE_P(Terminal, RestoredOnEveryWayOut,
                         ::testing::ValuesIn(RESTORED_ON_EVERY_WAY_OUT_ROWS),
                         test_support::ROW_NAME<RESTORED_ON_EVERY_WAY_OUT_ROW>);

TEST_F(Terminal, ShellRunsInNormalModeAndOwnsTheBreakKeys) {
    char DIR[] = "/tmp/platform_shell_XXXXXX";
    ASSERT_NE(mkdtemp(DIR), nullptr);
    std::string SCRIPT = std::string(DIR) + "/shell.sh";
    std::string OUT = std::string(DIR) + "/stty.txt";
    {
        std::ofstream F(SCRIPT);
        F << "#!/bin/sh\nstty -a > " << OUT << "\nkill -INT $PPID\nsleep 0.2\n";
    }
    chmod(SCRIPT.c_str(), 0755);
    setenv("COMSPEC", SCRIPT.c_str(), 1);
    CALLS = 0;
    platform::TERMINAL_ATTACH(SLAVE, SLAVE);
    platform::CTRLBRK(GOES_ON);
    platform::SHELL();
    unsetenv("COMSPEC");
    std::ifstream IN(OUT);
    std::stringstream S;
    S << IN.rdbuf();
    EXPECT_NE(S.str().find(" icanon"), std::string::npos) << S.str();
    EXPECT_NE(S.str().find(" echo"), std::string::npos);
    EXPECT_FALSE(NOW().c_lflag & ICANON) << "raw again after the shell";
    for (int I = 0; I < 20; I++) platform::KBHIT();
    EXPECT_EQ(CALLS, 0) << "the break during the shell was the shell's";
    unlink(OUT.c_str());
    unlink(SCRIPT.c_str());
    rmdir(DIR);
}

} // namespace
