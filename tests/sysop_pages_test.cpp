// End-to-end tests of a page that is never lost: the real door started as a daemon-run BBS
// starts it, its notify command, its page journal read by `ringtool pages`, and the real
// `ringtool console` that shows what was missed, why a node went, and how it ended itself.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysop/wire/wire.h"
#include "tests/door_launcher.h"
#include "tests/sysop_launch.h"

namespace {

using namespace door_launcher;
using namespace sysop_launch;

std::vector<std::string> CFG(const std::string& LENGTH, const std::string& HOURS = "0 2359") {
    return {"BELLRING configuration",
            "The SysOp is being paged, please wait...",
            LENGTH,
            HOURS,
            "WESTMIN.ROL",
            "DEMO.BNK"};
}
const std::vector<std::string> DROP = {"TEST BBS", "SYS",   "OP",   "COM1",  "38400 BAUD,N,8,1",
                                       "0",        "FIRST", "LAST", "LOCAL", "1"};
// What a caller may type that a shell would run, were it ever given to one.
const std::string HOSTILE = "$(touch x); rm -rf ~ `touch y` done";

// The output of `ringtool ARGS...`.
std::string RINGTOOL(const std::string& ARGS) {
    std::string OUT;
    FILE* P = popen((std::string(RINGTOOL_EXE) + " " + ARGS + " 2>&1").c_str(), "r");
    if (P == nullptr) return "";
    char BUF[4096];
    size_t N;
    while ((N = fread(BUF, 1, sizeof BUF, P)) > 0) OUT.append(BUF, N);
    pclose(P);
    return OUT;
}

class Pages : public ::testing::Test {
  protected:
    std::string DIR, FOLDER;
    std::vector<PROGRAM*> ALL;
    PROGRAM DOOR_P, TWO, CON;

    void SetUp() override {
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
        FOLDER = DIR + "/consoles";
        ASSERT_EQ(mkdir(FOLDER.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((DIR + "/home").c_str(), 0700), 0);
        MAKE_DOOR_DIR(DIR, "3");
        ALL = {&DOOR_P, &TWO, &CON};
    }
    void TearDown() override {
        for (PROGRAM* P : ALL) STOP(*P);
        if (HasFailure())
            std::cerr << "console: " << ::testing::PrintToString(CON.SCREEN) << "\n"
                      << "caller: " << ::testing::PrintToString(DOOR_P.REMOTE) << "\n"
                      << "door's stderr: " << READ_FILE(DIR + "/stderr.txt") << "\n";
        REMOVE_DIR(DIR);
    }
    static void MAKE_DOOR_DIR(const std::string& D, const std::string& LENGTH,
                              const std::string& HOURS = "0 2359") {
        WRITE_FILE(D + "/BELLRING.CFG", LINES(CFG(LENGTH, HOURS)));
        WRITE_FILE(D + "/DORINFO1.DEF", LINES(DROP));
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"})
            WRITE_FILE(D + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
    }
    // A door as a daemon-run BBS starts it: its own session, no terminal, standard input
    // /dev/null, nothing in its environment but PATH (and what the row adds).
    bool DAEMON(PROGRAM& P, const std::string& D,
                std::vector<std::pair<std::string, std::string>> ENV) {
        ENV.push_back({"HOME", DIR + "/home"}); // where `~` would lead, were the reason run
        return START_DAEMON(P, D, ENV, true);
    }
    bool PAGE(PROGRAM& P, const std::string& REASON) {
        if (!WAIT_IN(ALL, &P.REMOTE, "\x1b[s")) return false;
        TYPE(P.LINE, REASON + "\r");
        return true;
    }
};

// The whole way: the notify command told of the page and of its end, with the
// caller's text as data only; the journal lists it; a console started later shows it unseen
// until the sysop marks it seen.
TEST_F(Pages, AMissedPageIsToldKeptAndShown) {
    const std::string LOG = DIR + "/notified.txt";
    ASSERT_TRUE(DAEMON(DOOR_P, DIR,
                       {{"BELLRING_CONSOLE_DIR", FOLDER},
                        {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"},
                        {"BELLRING_NOTIFY", "printf '%s|%s|%s|%s|%s\\n' \"$BELLRING_EVENT\" "
                                            "\"$BELLRING_NODE\" \"$BELLRING_CALLER\" "
                                            "\"$BELLRING_REASON\" \"$BELLRING_TIME\" >> " +
                                                LOG}}));
    ASSERT_TRUE(PAGE(DOOR_P, HOSTILE));
    EXPECT_EQ(END_OF(DOOR_P, 20000), 0);
    ASSERT_TRUE(WAIT_UNTIL([&] {
        const std::string S = READ_FILE(LOG);
        return std::count(S.begin(), S.end(), '\n') >= 2;
    })) << READ_FILE(LOG);
    const std::string SAID = READ_FILE(LOG);
    EXPECT_EQ(SAID.find("page|1|FIRST LAST|" + HOSTILE + "|"), 0u) << SAID;
    EXPECT_NE(SAID.find("\nmissed|1|FIRST LAST|" + HOSTILE + "|"), std::string::npos) << SAID;
    EXPECT_FALSE(EXISTS(DIR + "/x")) << "nothing of the reason was run";
    EXPECT_FALSE(EXISTS(DIR + "/y"));
    EXPECT_TRUE(EXISTS(DIR + "/home")) << "nor its rm";

    const std::string LISTED = RINGTOOL("pages --missed " + FOLDER);
    EXPECT_NE(LISTED.find("node 1  missed"), std::string::npos) << LISTED;
    EXPECT_NE(LISTED.find("FIRST LAST - " + HOSTILE + "  (unseen)"), std::string::npos) << LISTED;

    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "unseen"));
    EXPECT_NE(CON.SCREEN.find(HOSTILE), std::string::npos);
    TYPE(CON.MASTER, "m");
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(FOLDER + "/pages.seen"); }));
    TYPE(CON.MASTER, "q");
    EXPECT_EQ(END_OF(CON), 0);
    EXPECT_EQ(RINGTOOL("pages --missed " + FOLDER).find("(unseen)"), std::string::npos);
}

// A command that outlives its time is ended, its whole process group with it, and the door
// neither waits for it nor leaves it behind as its child.
TEST_F(Pages, ANotifyCommandPastItsTimeIsEnded) {
    const std::string PIDS = DIR + "/pids.txt";
    ASSERT_TRUE(DAEMON(DOOR_P, DIR,
                       {{"BELLRING_CONSOLE_DIR", FOLDER},
                        {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"},
                        {"BELLRING_NOTIFY_TIMEOUT", "1"},
                        {"BELLRING_NOTIFY", "sleep 60 & echo $! >> " + PIDS + "; wait"}}));
    ASSERT_TRUE(PAGE(DOOR_P, "Hello there"));
    EXPECT_EQ(END_OF(DOOR_P, 20000), 0);
    ASSERT_TRUE(WAIT_UNTIL([&] { return READ_FILE(PIDS).size() > 0; }));
    std::string ALL_PIDS = READ_FILE(PIDS);
    ASSERT_TRUE(WAIT_UNTIL(
        [&] {
            size_t AT = 0;
            while (AT < ALL_PIDS.size()) {
                size_t END = ALL_PIDS.find('\n', AT);
                if (END == std::string::npos) break;
                if (kill(std::stoi(ALL_PIDS.substr(AT, END - AT)), 0) == 0) return false;
                AT = END + 1;
            }
            return true;
        },
        15000))
        << "the commands' children are ended: " << ALL_PIDS;
}

// A door that can make no console socket still pages (BELLRING_SOUND unset, on a host with
// or without a sound card); BELLRING_SOUND=none still means no sound driver.
struct NO_SOCKET_ROW {
    const char* NAME;
    const char* SOUND; // BELLRING_SOUND, or null
    const char* CALLER_SEES;
};
const NO_SOCKET_ROW NO_SOCKET_ROWS[] = {
    {.NAME = "the page goes on", .SOUND = nullptr, .CALLER_SEES = "please wait..."},
    {.NAME = "no sound driver", .SOUND = "none", .CALLER_SEES = "Sound driver not installed."},
};
class PagesNoSocket : public Pages, public ::testing::WithParamInterface<NO_SOCKET_ROW> {};
TEST_P(PagesNoSocket, WhenTheFolderIsNotOurs) {
    const NO_SOCKET_ROW& R = GetParam();
    ASSERT_EQ(chmod(FOLDER.c_str(), 0755), 0); // as one another user could have made
    std::vector<std::pair<std::string, std::string>> ENV = {{"BELLRING_CONSOLE_DIR", FOLDER}};
    if (R.SOUND != nullptr) ENV.push_back({"BELLRING_SOUND", R.SOUND});
    ASSERT_TRUE(DAEMON(DOOR_P, DIR, ENV));
    ASSERT_TRUE(PAGE(DOOR_P, "Hello there"));
    EXPECT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, R.CALLER_SEES, 20000));
    END_OF(DOOR_P, 20000);
    EXPECT_EQ(DOOR_P.REMOTE.find(R.SOUND == nullptr ? "Sound driver" : "please wait"),
              std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(Pages, PagesNoSocket, ::testing::ValuesIn(NO_SOCKET_ROWS),
                         ROW_NAME<NO_SOCKET_ROW>);

// Two doors that both read DORINFO1.DEF: each has a socket, both are listed; and when they
// go, the console says why (a page refused outside paging hours rings nothing).
TEST_F(Pages, TwoDoorsOfOneNodeAndWhyTheyWent) {
    const std::string DIR2 = MAKE_DIR();
    MAKE_DOOR_DIR(DIR2, "3", "0 0"); // its hours are a minute at midnight
    ASSERT_TRUE(
        DAEMON(DOOR_P, DIR,
               {{"BELLRING_CONSOLE_DIR", FOLDER}, {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}}));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(FOLDER + "/node1.sock"); }));
    ASSERT_TRUE(DAEMON(
        TWO, DIR2,
        {{"BELLRING_CONSOLE_DIR", FOLDER}, {"BELLRING_SOUND", "wav:" + DIR2 + "/door.wav"}}));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(FOLDER + "/node1-2.sock"); }));
    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1  idle"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1-2  idle"));
    const size_t BEFORE = CON.SCREEN.size();
    ASSERT_TRUE(PAGE(TWO, "Refuse me please"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1-2  gone: refused: outside paging hours"));
    EXPECT_EQ(CON.SCREEN.find('\a', BEFORE), std::string::npos) << "nothing rang";
    ASSERT_TRUE(PAGE(DOOR_P, "Miss me please"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1  gone: the page was not answered", 20000));
    EXPECT_NE(RINGTOOL("pages " + FOLDER).find("node 1-2  refused"), std::string::npos);
    STOP(TWO);
    REMOVE_DIR(DIR2);
}

// With two pages waiting, the end of the chat on one gives the list; the Enter that goes
// back to it answers the other page instead of ending it.
TEST_F(Pages, TheNextWaitingCallerIsNotDroppedByEnter) {
    const std::string DIR2 = MAKE_DIR();
    MAKE_DOOR_DIR(DIR2, "60");
    MAKE_DOOR_DIR(DIR, "60");
    ASSERT_TRUE(
        DAEMON(DOOR_P, DIR,
               {{"BELLRING_CONSOLE_DIR", FOLDER}, {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}}));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(FOLDER + "/node1.sock"); }));
    ASSERT_TRUE(DAEMON(TWO, DIR2,
                       {{"BELLRING_CONSOLE", "unix:" + FOLDER + "/node2.sock"},
                        {"BELLRING_SOUND", "wav:" + DIR2 + "/door.wav"}}));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(FOLDER + "/node2.sock"); }));
    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 2  idle"));
    ASSERT_TRUE(PAGE(DOOR_P, "First page"));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Press C to chat"));
    ASSERT_TRUE(PAGE(TWO, "Second page"));
    ASSERT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "please wait..."));
    TYPE(CON.MASTER, "c");
    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "The SysOp is here..."));
    size_t AT = CON.SCREEN.size();
    TYPE(CON.MASTER, "\x03");
    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "Returning to the BBS..."));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Second page", 10000, AT));
    TYPE(CON.MASTER, "\r");
    AT = CON.SCREEN.size();
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "Press C to chat", 10000, AT));
    TYPE(CON.MASTER, "a");
    EXPECT_TRUE(WAIT_IN(ALL, &TWO.REMOTE, "The SysOp has aborted the page."))
        << "the second caller's page was still there to answer";
    STOP(TWO);
    REMOVE_DIR(DIR2);
}

// A door run with none of the sysop's environment (no XDG_RUNTIME_DIR, no HOME of its own)
// and a console run from a login that has one find each other through the search order.
// (This one uses the user's own folders of that order, as a real door would.)
TEST_F(Pages, DoorAndConsoleFindTheSameFolder) {
    ASSERT_EQ(mkdir((DIR + "/xdg").c_str(), 0700), 0);
    ASSERT_TRUE(DAEMON(DOOR_P, DIR, {{"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}}));
    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "\x1b[s"));
    ASSERT_TRUE(
        START_CONSOLE(CON, {}, {{"BELLRING_SOUND", "none"}, {"XDG_RUNTIME_DIR", DIR + "/xdg"}}));
    ASSERT_TRUE(WAIT_IN(ALL, &CON.SCREEN, "node 1  idle")) << READ_FILE(DIR + "/stderr.txt");
    TYPE(CON.MASTER, "q");
    EXPECT_EQ(END_OF(CON), 0);
}

// A door played by the test on a socket of its own: a console attached to it alone says how
// the connection ended, with status 1 unless the door said goodbye.
int LISTEN_ON(const std::string& PATH) {
    int FD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
    if (bind(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FD, 4) != 0) return -1;
    return FD;
}
std::string DOOR_HELLO() {
    std::string F = std::string("\x07\x00\x00\x00\x01\x01\x00\x02\x00\x05\x00", 11);
    return F;
}

struct ENDING_ROW {
    const char* NAME;
    std::string FRAMES; // after the door's HELLO; then the door closes
    bool AGAIN;         // the door takes the console again, then says goodbye
    const char* SAID;
    int STATUS;
};
const ENDING_ROW ENDING_ROWS[] = {
    {.NAME = "a day of sound claimed is a bad frame",
     .FRAMES =
         [] {
             std::string F;
             sysop::PUT_PAGE_START(&F, "Bob", "lunch");
             const uint8_t REGS[256] = {};
             sysop::PUT_CHIP_STATE(&F, 0, REGS);
             F += std::string("\x0d\x00\x00\x00\x09", 5) + std::string(8, '\0') +
                  std::string("\xff\xff\xff\xff", 4);
             return F;
         }(),
     .AGAIN = false,
     .SAID = "the door sent a bad frame",
     .STATUS = 1},
    {.NAME = "a shell not asked for is a bad frame",
     .FRAMES = std::string("\x01\x00\x00\x00\x0a", 5),
     .AGAIN = false,
     .SAID = "the door sent a bad frame",
     .STATUS = 1},
    {.NAME = "dropped with no goodbye, it attaches again",
     .FRAMES = "",
     .AGAIN = true,
     .SAID = "the door dropped this console; attached again.",
     .STATUS = 0},
};
class PagesEnding : public Pages, public ::testing::WithParamInterface<ENDING_ROW> {};
TEST_P(PagesEnding, IsSaid) {
    const ENDING_ROW& R = GetParam();
    const std::string SOCK = FOLDER + "/node5.sock";
    const int L = LISTEN_ON(SOCK);
    ASSERT_GE(L, 0);
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "wav:" + DIR + "/console.wav"}}));
    int D = accept(L, nullptr, nullptr);
    ASSERT_GE(D, 0);
    TYPE(D, DOOR_HELLO() + R.FRAMES);
    if (R.AGAIN) {
        // The console's HELLO taken first: a close with bytes unread would be a reset.
        char HELLO[11];
        ASSERT_EQ(read(D, HELLO, sizeof HELLO), 11);
        close(D);
        D = accept(L, nullptr, nullptr);
        ASSERT_GE(D, 0);
        TYPE(D, DOOR_HELLO());
        ASSERT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, R.SAID));
        TYPE(D, std::string("\x01\x00\x00\x00\x0c", 5)); // BYE
    }
    EXPECT_EQ(END_OF(CON), R.STATUS);
    EXPECT_NE(CON.SCREEN.find(R.SAID), std::string::npos);
    struct stat ST;
    if (stat((DIR + "/console.wav").c_str(), &ST) == 0) {
        EXPECT_LT(ST.st_size, 1 << 20) << "no hours of sound rendered at the end";
    }
    close(D);
    close(L);
}
INSTANTIATE_TEST_SUITE_P(Pages, PagesEnding, ::testing::ValuesIn(ENDING_ROWS),
                         ROW_NAME<ENDING_ROW>);

// A ninth console is refused by the door, and says so.
TEST_F(Pages, ARefusedConsoleSaysSo) {
    const std::string SOCK = FOLDER + "/node1.sock";
    ASSERT_TRUE(
        DAEMON(DOOR_P, DIR, {{"BELLRING_CONSOLE", "unix:" + SOCK}, {"BELLRING_SOUND", "none"}}));
    ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
    std::vector<int> EIGHT;
    for (int I = 0; I < 8; I++) EIGHT.push_back(DIAL(SOCK));
    ASSERT_TRUE(WAIT_IN(ALL, &DOOR_P.REMOTE, "\x1b[s")); // the door has taken them in
    ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, {{"BELLRING_SOUND", "none"}}));
    EXPECT_EQ(END_OF(CON), 1);
    EXPECT_NE(CON.SCREEN.find("the door refused this console"), std::string::npos);
    for (int FD : EIGHT) close(FD);
}

} // namespace

namespace {

using test_support::operator<<;

// A reason with code page 437 accents and box characters (é ä ╔═╗ ░), as the door keeps it
// in the journal, shown by `ringtool pages` and the console's missed pages in the
// terminal's own characters: UTF-8 under a UTF-8 locale, the bytes as they are under C and
// through a pipe (as `ringtool console` shows the door's screen).
const std::string CP437_REASON = "caf\x82 \x84 \xc9\xcd\xbb \xb0";
struct SHOWN_ROW {
    const char* NAME;
    std::string LOCALE;
    std::string SHOWN;
};
const SHOWN_ROW SHOWN_ROWS[] = {
    {.NAME = "UTF-8 locale",
     .LOCALE = "C.UTF-8",
     .SHOWN = "caf\xc3\xa9 \xc3\xa4 \xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 \xe2\x96\x91"},
    {.NAME = "C locale", .LOCALE = "C", .SHOWN = CP437_REASON},
};
class PagesShown : public Pages, public ::testing::WithParamInterface<SHOWN_ROW> {
  protected:
    void SetUp() override {
        Pages::SetUp();
        // One record as the journal's format lays it out: time, node, outcome, waited,
        // caller, reason, tab-separated.
        WRITE_FILE(FOLDER + "/pages.tsv",
                   "2024-05-01T12:34:56.789Z\t3\tmissed\t60\tFIRST LAST\t" + CP437_REASON + "\n");
    }
};

TEST_P(PagesShown, InTheTerminalsCharacters) {
    const SHOWN_ROW& R = GetParam();
    PROGRAM LIST;
    ASSERT_TRUE(START_RINGTOOL(LIST, {"pages", FOLDER}, {{"LC_ALL", R.LOCALE}}));
    EXPECT_EQ(END_OF(LIST), 0);
    EXPECT_NE(LIST.SCREEN.find("FIRST LAST - " + R.SHOWN + "  (unseen)"), std::string::npos)
        << ::testing::PrintToString(LIST.SCREEN);
    STOP(LIST);
    ASSERT_TRUE(START_CONSOLE(CON, {FOLDER}, {{"BELLRING_SOUND", "none"}, {"LC_ALL", R.LOCALE}}));
    EXPECT_TRUE(WAIT_IN({&CON}, &CON.SCREEN, "FIRST LAST - " + R.SHOWN + " (missed"));
    TYPE(CON.MASTER, "q");
    EXPECT_EQ(END_OF(CON), 0);
}
INSTANTIATE_TEST_SUITE_P(Pages, PagesShown, ::testing::ValuesIn(SHOWN_ROWS), ROW_NAME<SHOWN_ROW>);

// Through a pipe the journal's bytes go as they are, whatever the locale.
TEST_F(Pages, ListedThroughAPipeAsTheyAre) {
    WRITE_FILE(FOLDER + "/pages.tsv",
               "2024-05-01T12:34:56.789Z\t3\tmissed\t60\tFIRST LAST\t" + CP437_REASON + "\n");
    EXPECT_NE(RINGTOOL("pages " + FOLDER).find("FIRST LAST - " + CP437_REASON), std::string::npos);
}

} // namespace
