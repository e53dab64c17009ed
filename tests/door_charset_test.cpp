// End-to-end tests of the caller's character set: the real door on a socket pair, a telnet
// line and a pseudo-terminal set to seven data bits, each row checking the bytes the caller
// gets back, the bytes on the sysop's screen (under a UTF-8 and under the C locale) and
// the reason in BELLRING.LOG.
#include <pty.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"

namespace {

using namespace door_launcher;

// A pseudo-terminal stands in for a serial line. Linux keeps a pseudo-terminal at eight
// data bits whatever it is set to, so its seven-bit row is the sysop's BELLRING_7BIT=1.
enum class LINE_KIND { SOCKET, TELNET, PTY };

struct ROW {
    const char* NAME;
    LINE_KIND LINE = LINE_KIND::SOCKET;
    std::string CHARSET = {};   // BELLRING_CHARSET; empty: unset
    bool SEVEN_BIT_VAR = false; // BELLRING_7BIT=1
    std::string LOCALE = "C.UTF-8";
    std::string SYSOP = {};        // the sysop's keys, typed first
    std::string SYSOP_SCREEN = {}; // how the sysop's screen shows them
    std::string CALLER = {};       // then the caller's bytes (its line end added)
    bool CHAT = false;             // CALLER goes to the chat, after the reason "hello there"
    std::string REMOTE = {};       // what the caller gets back of it
    std::string LOCAL = {}; // what the sysop's screen shows of it (of a reason: ESC [ s left out)
    std::string LOG = {};   // the logged reason (code page 437)
};

const std::string ESC = "\x1b";
const std::string SAVE = ESC + "[s"; // the editor's mark at the start and at every blank
const std::string PROMPT =
    "Please give a brief explanation of why you want to page the SysOp:             ";

// The screen's echo of TEXT: the editor marks its start and every blank with ESC [ s.
std::string MARKED(const std::string& TEXT) {
    std::string OUT = SAVE;
    for (char C : TEXT) OUT += C == ' ' ? SAVE + " " : std::string(1, C);
    return OUT;
}

std::string TIMES(int N, const std::string& S) {
    std::string OUT;
    for (int I = 0; I < N; I++) OUT += S;
    return OUT;
}

// UTF-8 and code page 437 of the characters the rows use.
const std::string E_ACUTE = "\xc3\xa9", SHADE = "\xe2\x96\x91", HLINE = "\xe2\x94\x80",
                  CORNER = "\xe2\x95\x94", I_DIAER = "\xc3\xaf";
const std::string CP_E_ACUTE = "\x82", CP_SHADE = "\xb0", CP_HLINE = "\xc4", CP_CORNER = "\xc9",
                  CP_I_DIAER = "\x8b";

const std::string UTF8_TEXT = "caf" + E_ACUTE + " na" + I_DIAER + "ve " + SHADE + HLINE + CORNER;
const std::string CP_TEXT =
    "caf" + CP_E_ACUTE + " na" + CP_I_DIAER + "ve " + CP_SHADE + CP_HLINE + CP_CORNER;

// A UTF-8 caller's chat line that wraps: 70 accents, a blank, then a word of 12 shades; the
// ninth would take column 80, so the word moves down whole: eight columns backed over
// and blanked (a caller without ANSI), one byte each, whatever each character's length.
const std::string WRAP_IN = TIMES(70, E_ACUTE) + " " + TIMES(12, SHADE);
const std::string WRAP_REMOTE = TIMES(70, E_ACUTE) + " " + TIMES(8, SHADE) + std::string(8, '\b') +
                                std::string(8, ' ') + "\n\r" + TIMES(12, SHADE);
const std::string WRAP_LOCAL = SAVE + TIMES(70, E_ACUTE) + SAVE + " " + TIMES(8, SHADE) + ESC +
                               "[u" + ESC + "[K\r\n" + TIMES(12, SHADE);

const ROW ROWS[] = {
    {.NAME = "utf8_caller_accents_and_box_drawing",
     .CHARSET = "utf-8",
     .CALLER = UTF8_TEXT,
     .REMOTE = UTF8_TEXT,
     .LOCAL = UTF8_TEXT,
     .LOG = CP_TEXT},
    {.NAME = "utf8_caller_on_telnet_c_locale",
     .LINE = LINE_KIND::TELNET,
     .CHARSET = "UTF-8",
     .LOCALE = "C",
     .CALLER = UTF8_TEXT,
     .REMOTE = UTF8_TEXT,
     .LOCAL = CP_TEXT,
     .LOG = CP_TEXT},
    {.NAME = "cp437_caller_utf8_screen",
     .CALLER = CP_TEXT,
     .REMOTE = CP_TEXT,
     .LOCAL = UTF8_TEXT,
     .LOG = CP_TEXT},
    {.NAME = "cp437_caller_c_locale",
     .CHARSET = "cp437",
     .LOCALE = "C",
     .CALLER = CP_TEXT,
     .REMOTE = CP_TEXT,
     .LOCAL = CP_TEXT,
     .LOG = CP_TEXT},
    // 9Bh is the cent sign, and CSI to a terminal that takes 8-bit controls.
    {.NAME = "cp437_csi_byte_not_raw_on_an_8bit_screen",
     .LOCALE = "C",
     .CALLER = "\x9b"
               "2J ok",
     .REMOTE = "\x9b"
               "2J ok",
     .LOCAL = "?2J ok",
     .LOG = "\x9b"
            "2J ok"},
    {.NAME = "latin1_caller",
     .CHARSET = "latin1",
     .CALLER = "caf\xe9 \xdf ok",
     .REMOTE = "caf\xe9 \xdf ok",
     .LOCAL = "caf" + E_ACUTE + " \xc3\x9f ok",
     .LOG = "caf\x82 \xe1 ok"},
    {.NAME = "ascii_caller_gets_no_high_bytes",
     .CHARSET = "ascii",
     .SYSOP = E_ACUTE + SHADE + " ",
     .SYSOP_SCREEN = E_ACUTE + SHADE + " ",
     .CALLER = "fine",
     .REMOTE = "?? fine",
     .LOCAL = E_ACUTE + SHADE + " fine",
     .LOG = CP_E_ACUTE + CP_SHADE + " fine"},
    {.NAME = "seven_bit_serial_line_masks",
     .LINE = LINE_KIND::PTY,
     .CHARSET = "utf-8",
     .SEVEN_BIT_VAR = true,
     .LOCALE = "C",
     .CALLER = "caf" + E_ACUTE + " na" + I_DIAER + "ve",
     .REMOTE = "cafC) naC/ve",
     .LOCAL = "cafC) naC/ve",
     .LOG = "cafC) naC/ve"},
    {.NAME = "seven_bit_variable_masks_a_socket",
     .SEVEN_BIT_VAR = true,
     .CALLER = "\xe3\xe1\xe6\xe5 \xb0k",
     .REMOTE = "cafe 0k",
     .LOCAL = "cafe 0k",
     .LOG = "cafe 0k"},
    {.NAME = "broken_utf8_one_stand_in_each",
     .CHARSET = "utf-8",
     .CALLER = "ab\xe2\x96 cd\x80\xc3"
               "ef\xed\xa0\x80g",
     .REMOTE = "ab? cd??ef???g",
     .LOCAL = "ab? cd??ef???g",
     .LOG = "ab? cd??ef???g"},
    {.NAME = "sysop_keys_to_a_cp437_caller",
     .SYSOP = E_ACUTE + " " + SHADE,
     .SYSOP_SCREEN = E_ACUTE + " " + SHADE,
     .CALLER = "abc",
     .REMOTE = "\x82 \xb0"
               "abc",
     .LOCAL = E_ACUTE + " " + SHADE + "abc",
     .LOG = "\x82 \xb0"
            "abc"},
    {.NAME = "sysop_keys_to_a_utf8_caller",
     .CHARSET = "utf-8",
     .SYSOP = E_ACUTE + " " + SHADE,
     .SYSOP_SCREEN = E_ACUTE + " " + SHADE,
     .CALLER = "abc",
     .REMOTE = "\xc3\xa9 \xe2\x96\x91"
               "abc",
     .LOCAL = E_ACUTE + " " + SHADE + "abc",
     .LOG = "\x82 \xb0"
            "abc"},
    {.NAME = "utf8_chat_wraps_by_columns",
     .CHARSET = "utf-8",
     .CALLER = WRAP_IN,
     .CHAT = true,
     .REMOTE = WRAP_REMOTE,
     .LOCAL = WRAP_LOCAL,
     .LOG = "hello there"},
};

class DoorCharset : public ::testing::TestWithParam<ROW> {
  protected:
    std::string DIR;
    DOOR D;
    int PTY_SLAVE = -1;

    void SetUp() override {
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
    }
    void TearDown() override {
        CLOSE(D);
        if (PTY_SLAVE >= 0) close(PTY_SLAVE);
        if (HasFailure()) {
            std::cerr << "local: " << ::testing::PrintToString(D.LOCAL) << "\n"
                      << "remote: " << ::testing::PrintToString(D.REMOTE) << "\n"
                      << "stderr: " << READ_FILE(DIR + "/stderr.txt") << "\n";
        }
        REMOVE_DIR(DIR);
    }

    // The node's folder: a caller without ANSI (so that the caller's echo is the text alone).
    void FILES() {
        WRITE_FILE(DIR + "/BELLRING.CFG",
                   LINES({"BELLRING configuration", "The SysOp is being paged, please wait...",
                          "60", "0 2359", "WESTMIN.ROL", "DEMO.BNK"}));
        WRITE_FILE(DIR + "/DORINFO1.DEF",
                   LINES({"TEST BBS", "SYS", "OP", "COM1", "38400 BAUD,N,8,1", "0", "FIRST", "LAST",
                          "LOCAL", "0"}));
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
            WRITE_FILE(DIR + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
        }
    }

    // A pseudo-terminal as the caller's serial line, opened by the door by its name; the
    // test holds its master side.
    bool SERIAL_PTY(DOOR_OPTIONS* O, int* MASTER) {
        char NAME[64];
        if (openpty(MASTER, &PTY_SLAVE, NAME, nullptr, nullptr) != 0) return false;
        O->LINE = LINE10::NONE;
        O->NAME_LINE = false;
        O->ENV.push_back({"BELLRING_COM1", NAME});
        return true;
    }
};

TEST_P(DoorCharset, CallerScreenAndLog) {
    const ROW& R = GetParam();
    FILES();
    DOOR_OPTIONS O;
    O.ENV = {{"LC_ALL", R.LOCALE}, {"BELLRING_SOUND", "wav:" + DIR + "/page.wav"}};
    if (!R.CHARSET.empty()) O.ENV.push_back({"BELLRING_CHARSET", R.CHARSET});
    if (R.SEVEN_BIT_VAR) O.ENV.push_back({"BELLRING_7BIT", "1"});
    if (R.LINE == LINE_KIND::TELNET) O.SUFFIX = ",telnet";
    int MASTER = -1;
    if (R.LINE == LINE_KIND::PTY) {
        ASSERT_TRUE(SERIAL_PTY(&O, &MASTER));
    }
    ASSERT_TRUE(START(D, DIR, O));
    if (MASTER >= 0) { // the caller's side is the pseudo-terminal's master
        D.LINE = MASTER;
        D.LINE_OPEN = true;
    }
    // A telnet line's lone CR goes as CR NUL, both ways.
    const std::string LINE_END =
        R.LINE == LINE_KIND::TELNET ? std::string("\r\0", 2) : std::string("\r");
    const std::string NL = "\n" + LINE_END;
    ASSERT_TRUE(WAIT_REMOTE(D, PROMPT + NL));
    if (R.CHAT) {
        TYPE_REMOTE(D, "hello there" + LINE_END);
        ASSERT_TRUE(WAIT_LOCAL(D, "Press C to chat"));
        TYPE_LOCAL(D, "c");
        ASSERT_TRUE(WAIT_REMOTE(D, "The SysOp is here..." + NL + NL));
        TYPE_REMOTE(D, R.CALLER + LINE_END);
        EXPECT_TRUE(WAIT_REMOTE(D, R.REMOTE + NL));
        EXPECT_TRUE(WAIT_LOCAL(D, R.LOCAL + "\r\n"));
        TYPE_LOCAL(D, "\x03"); // the chat's end
    } else {
        if (!R.SYSOP.empty()) {
            TYPE_LOCAL(D, R.SYSOP);
            ASSERT_TRUE(WAIT_LOCAL(D, MARKED(R.SYSOP_SCREEN)));
        }
        TYPE_REMOTE(D, R.CALLER + LINE_END);
        EXPECT_TRUE(WAIT_REMOTE(D, NL + R.REMOTE + NL + NL));
        EXPECT_TRUE(WAIT_LOCAL(D, "\r\n" + MARKED(R.LOCAL) + "\r\n\r\n"));
        ASSERT_TRUE(WAIT_LOCAL(D, "Press C to chat"));
        TYPE_LOCAL(D, "x"); // any other key ends the page
    }
    EXPECT_EQ(FINISH(D), 0);
    const std::string LOG = READ_FILE(DIR + "/BELLRING.LOG");
    EXPECT_EQ(LOG.substr(LOG.find('\n') + 1), R.LOG + "\n") << "the record's second line";
    EXPECT_TRUE(TERMINAL_RESTORED(D));
}

INSTANTIATE_TEST_SUITE_P(Rows, DoorCharset, ::testing::ValuesIn(ROWS),
                         [](const auto& I) { return std::string(I.param.NAME); });

} // namespace
