// The sysop's diagnostics: under each way a BBS hands the caller over, every fault the
// sysop must hear of reaches the sysop (standard error, or the system log) and not one of
// its bytes reaches the caller; and the targets BELLRING_DIAG chooses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/diag/diag.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::LISTEN;
using test_support::READ_ALL;

// ---- a BBS that starts the door, in one of its shapes ----

enum class SHAPE {
    PTY,    // the caller's pseudo-terminal is standard input, output and error; stdio
    TCP,    // the door connects to the BBS's port named by --line; stderr is the BBS's pipe
    DOOR32, // the caller's TCP socket in DOOR32.SYS, and on standard input, output and error
    DAEMON, // as TCP, but standard input, output and error are /dev/null
};

const char* SHAPE_NAME(SHAPE S) {
    switch (S) {
    case SHAPE::PTY:
        return "pty";
    case SHAPE::TCP:
        return "tcp";
    case SHAPE::DOOR32:
        return "door32";
    case SHAPE::DAEMON:
        return "daemon";
    }
    return "?";
}

struct RUN {
    std::string CALLER; // every byte the caller received
    std::string STDERR; // what the BBS's end of standard error took (TCP only)
    std::string SYSLOG; // every datagram the stand-in for /dev/log took, a line each
    int STATUS = -1;
};

int64_t NOW_MS() {
    timespec T{};
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000 + T.tv_nsec / 1000000;
}

std::string DRAIN_ALL(int FD) {
    return FD < 0 ? "" : test_support::DRAIN(FD);
}

// The unix datagram socket standing in for /dev/log.
int LOG_SOCKET(const std::string& PATH) {
    int FD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    snprintf(A.sun_path, sizeof A.sun_path, "%s", PATH.c_str());
    unlink(PATH.c_str());
    if (bind(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(FD);
        return -1;
    }
    return FD;
}

std::string DATAGRAMS(int FD) {
    std::string OUT;
    char BUF[2048];
    for (;;) {
        ssize_t N = recv(FD, BUF, sizeof BUF, 0);
        if (N <= 0) break;
        OUT.append(BUF, static_cast<size_t>(N));
        OUT += '\n';
    }
    return OUT;
}

struct BBS {
    SHAPE HOW = SHAPE::PTY;
    fs::path DIR;
    std::vector<std::string> ENV; // NAME=VALUE, added to the door's environment
    std::string DROP = "DORINFO1.DEF";
    std::string TYPED; // the caller types this once the prompt is there
    pid_t PID = -1;
    int CALLER = -1; // the caller's end
    int ERR = -1;    // the BBS's end of standard error (TCP)
    int LOG = -1;
};

constexpr int DOOR32_HANDLE = 3;

// Runs the door to its end as the shape's BBS runs it.
RUN RUN_DOOR(BBS& B) {
    RUN R;
    B.LOG = LOG_SOCKET((B.DIR / "log.sock").string());
    std::vector<std::string> ENV;
    for (char** E = environ; *E != nullptr; E++) {
        if (std::string(*E).rfind("BELLRING_", 0) != 0) ENV.push_back(*E);
    }
    ENV.push_back("BELLRING_SYSLOG_SOCKET=" + (B.DIR / "log.sock").string());
    ENV.push_back("BELLRING_IDLE=20");
    for (const std::string& V : B.ENV) ENV.push_back(V);
    std::vector<std::string> ARGS = {BELLRING_EXE};
    int MASTER = -1, SLAVE = -1, LISTENER = -1, PORT = 0, ERR_PIPE[2] = {-1, -1};
    int DOOR_END = -1;
    if (B.HOW == SHAPE::PTY) {
        EXPECT_EQ(openpty(&MASTER, &SLAVE, nullptr, nullptr, nullptr), 0);
        ENV.push_back("BELLRING_COM1=stdio");
        B.CALLER = MASTER;
    } else {
        LISTENER = LISTEN(&PORT);
        EXPECT_GE(LISTENER, 0);
    }
    if (B.HOW == SHAPE::TCP || B.HOW == SHAPE::DAEMON) {
        ARGS.push_back("--line");
        ARGS.push_back("tcp:127.0.0.1:" + std::to_string(PORT));
        if (B.HOW == SHAPE::TCP) {
            EXPECT_EQ(pipe2(ERR_PIPE, O_CLOEXEC), 0);
        }
    }
    if (B.HOW == SHAPE::DOOR32) { // the BBS accepted the caller's connection
        int C = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        A.sin_port = htons(static_cast<uint16_t>(PORT));
        EXPECT_EQ(connect(C, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
        DOOR_END = accept4(LISTENER, nullptr, nullptr, SOCK_CLOEXEC);
        B.CALLER = C;
    }
    ARGS.push_back(B.DROP);
    std::vector<char*> ARGV, ENVP;
    for (std::string& A : ARGS) ARGV.push_back(A.data());
    ARGV.push_back(nullptr);
    for (std::string& V : ENV) ENVP.push_back(V.data());
    ENVP.push_back(nullptr);
    const std::string DIR = B.DIR.string();
    B.PID = fork();
    if (B.PID == 0) {
        setsid();
        int NUL = open("/dev/null", O_RDWR);
        if (B.HOW == SHAPE::PTY) {
            ioctl(SLAVE, TIOCSCTTY, 0);
            for (int FD = 0; FD <= 2; FD++) dup2(SLAVE, FD);
        } else if (B.HOW == SHAPE::DOOR32) {
            for (int FD = 0; FD <= DOOR32_HANDLE; FD++) dup2(DOOR_END, FD);
        } else {
            for (int FD = 0; FD <= 2; FD++) dup2(NUL, FD);
            if (B.HOW == SHAPE::TCP) dup2(ERR_PIPE[1], 2);
        }
        close_range(DOOR32_HANDLE + 1, ~0U, 0);
        if (chdir(DIR.c_str()) != 0) _exit(126);
        execve(ARGV[0], ARGV.data(), ENVP.data());
        _exit(127);
    }
    if (SLAVE >= 0) close(SLAVE);
    if (DOOR_END >= 0) close(DOOR_END);
    if (ERR_PIPE[1] >= 0) close(ERR_PIPE[1]);
    B.ERR = ERR_PIPE[0];
    if (LISTENER >= 0 && B.CALLER < 0) { // the door connects to the BBS's port
        pollfd P{LISTENER, POLLIN, 0};
        if (poll(&P, 1, 10000) == 1) B.CALLER = accept4(LISTENER, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (LISTENER >= 0) close(LISTENER);
    // The caller reads all along, types once the prompt is there, and hangs up when the
    // door has said all it will (the door ends by itself in every row but the console's).
    bool TYPED = false;
    const int64_t UNTIL = NOW_MS() + 15000;
    int WS = 0;
    while (NOW_MS() < UNTIL) {
        pollfd P[2] = {{B.CALLER, POLLIN, 0}, {B.ERR, POLLIN, 0}};
        poll(P, 2, 50);
        char BUF[4096];
        if (B.CALLER >= 0 && (P[0].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t N = read(B.CALLER, BUF, sizeof BUF);
            if (N > 0) R.CALLER.append(BUF, static_cast<size_t>(N));
        }
        if (B.ERR >= 0 && (P[1].revents & POLLIN) != 0) {
            ssize_t N = read(B.ERR, BUF, sizeof BUF);
            if (N > 0) R.STDERR.append(BUF, static_cast<size_t>(N));
        }
        if (!TYPED && R.CALLER.find("page the SysOp:") != std::string::npos) {
            TYPED = true;
            if (!B.TYPED.empty()) {
                test_support::WRITE_ALL(B.CALLER, B.TYPED);
            } else {
                shutdown(B.CALLER, SHUT_RDWR); // the caller hangs up (a socket) ...
                if (B.HOW == SHAPE::PTY) {     // ... or the terminal goes
                    close(B.CALLER);
                    B.CALLER = -1;
                }
            }
        }
        if (waitpid(B.PID, &WS, WNOHANG) == B.PID) {
            R.STATUS = WIFEXITED(WS) ? WEXITSTATUS(WS) : -2;
            break;
        }
    }
    if (R.STATUS == -1) {
        kill(B.PID, SIGKILL);
        waitpid(B.PID, &WS, 0);
    }
    R.CALLER += DRAIN_ALL(B.CALLER);
    R.STDERR += DRAIN_ALL(B.ERR);
    R.SYSLOG = DATAGRAMS(B.LOG);
    for (int FD : {B.CALLER, B.ERR, B.LOG}) {
        if (FD >= 0) close(FD);
    }
    return R;
}

} // namespace

namespace {

// ---- the faults ----

std::vector<std::string> CFG(const std::string& LENGTH, const std::string& SONG) {
    return {"BELLRING configuration",
            "The SysOp is being paged, please wait...",
            LENGTH,
            "0 2359",
            SONG,
            "DEMO.BNK"};
}

std::string JOINED(const std::vector<std::string>& LINES) {
    std::string OUT;
    for (const std::string& L : LINES) OUT += L + "\r\n";
    return OUT;
}

std::string DORINFO(const std::string& PORT) {
    return JOINED({"TEST BBS", "SYSOP", "NAME", PORT, "38400 BAUD,N,8,1", "0", "ADA", "LOVELACE",
                   "LONDON", "1", "100", "60"});
}

std::string DOOR32(const std::string& NODE) {
    return JOINED({"2", std::to_string(DOOR32_HANDLE), "38400", "TEST BBS", "1", "Ada Lovelace",
                   "ada", "100", "60", "1", NODE});
}

struct FAULT {
    const char* NAME;
    std::vector<std::string> CFG_LINES{};
    bool BAD_DROP = false;
    std::vector<std::string> ENV{};
    std::string TYPED{};       // the caller's reason, when the fault shows after it
    std::string NEEDLE{};      // in the sysop's diagnostic, never on the caller's line
    std::string CALLER_SEES{}; // the caller's side, as ever (may be empty)
    int STATUS = 0;
    bool CONSOLE_FOLDER = false; // BELLRING_CONSOLE_DIR a folder open to others
};

const FAULT FAULTS[] = {
    {.NAME = "no_sound_card",
     .CFG_LINES = CFG("60", "WESTMIN.ROL"),
     .ENV = {"BELLRING_SOUND=alsa:bellring-no-such-card", "BELLRING_CONSOLE=off"},
     .TYPED = "Hello there\r",
     .NEEDLE = "bellring-no-such-card",
     .CALLER_SEES = "Sound driver not installed.",
     .STATUS = 1},
    {.NAME = "bad_cfg",
     .CFG_LINES = CFG("soon", "WESTMIN.ROL"),
     .ENV = {"BELLRING_CONSOLE=off"},
     .NEEDLE = "BELLRING.CFG line 3: not a number.",
     .STATUS = 1},
    {.NAME = "missing_song",
     .CFG_LINES = CFG("60", "NOSUCH.ROL"),
     .ENV = {"BELLRING_CONSOLE=off"},
     .TYPED = "Hello there\r",
     .NEEDLE = "NOSUCH.ROL: not found in",
     .CALLER_SEES = "Error when getting ready.",
     .STATUS = 0},
    {.NAME = "bad_drop_file",
     .CFG_LINES = CFG("60", "WESTMIN.ROL"),
     .BAD_DROP = true,
     .ENV = {"BELLRING_CONSOLE=off"},
     .NEEDLE = "out of range.",
     .STATUS = 1},
    {.NAME = "console_folder_refused",
     .CFG_LINES = CFG("60", "WESTMIN.ROL"),
     .NEEDLE = "is not used (open to group or others)",
     .CALLER_SEES = "page the SysOp:",
     .STATUS = 0,
     .CONSOLE_FOLDER = true},
};

const SHAPE SHAPES[] = {SHAPE::PTY, SHAPE::TCP, SHAPE::DOOR32, SHAPE::DAEMON};

void PrintTo(const FAULT& F, std::ostream* OS) {
    *OS << F.NAME;
}
void PrintTo(SHAPE S, std::ostream* OS) {
    *OS << SHAPE_NAME(S);
}

class HandOff : public ::testing::TestWithParam<std::tuple<SHAPE, FAULT>> {};

TEST_P(HandOff, TheSysopHearsOfTheFaultAndTheCallerNothing) {
    const auto& [HOW, F] = GetParam();
    BBS B;
    B.HOW = HOW;
    B.DIR = test_support::FRESH_DIR("platform_diag");
    for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"}) {
        fs::copy_file(fs::path(BELLRING_BINARY_DIR) / "demo" / NAME, B.DIR / NAME);
    }
    std::string CFG_TEXT;
    for (const std::string& L : F.CFG_LINES) CFG_TEXT += L + "\n";
    test_support::WRITE_BYTES(B.DIR / "BELLRING.CFG", {CFG_TEXT.begin(), CFG_TEXT.end()});
    const bool D32 = HOW == SHAPE::DOOR32;
    B.DROP = D32 ? "DOOR32.SYS" : "DORINFO1.DEF";
    const std::string DROP =
        D32 ? DOOR32(F.BAD_DROP ? "99999" : "5") : DORINFO(F.BAD_DROP ? "COM99999999" : "COM1");
    test_support::WRITE_BYTES(B.DIR / B.DROP, {DROP.begin(), DROP.end()});
    B.ENV = F.ENV;
    B.ENV.push_back("BELLRING_SOUND=wav:" + (B.DIR / "page.wav").string());
    if (F.ENV.size() > 0 && F.ENV[0].rfind("BELLRING_SOUND=", 0) == 0) B.ENV.pop_back();
    if (F.CONSOLE_FOLDER) {
        fs::create_directory(B.DIR / "consoles");
        chmod((B.DIR / "consoles").c_str(), 0755);
        B.ENV.push_back("BELLRING_CONSOLE_DIR=" + (B.DIR / "consoles").string());
    }
    B.TYPED = F.TYPED;

    RUN R = RUN_DOOR(B);
    SCOPED_TRACE("caller: " + R.CALLER);
    SCOPED_TRACE("stderr: " + R.STDERR);
    SCOPED_TRACE("syslog: " + R.SYSLOG);
    EXPECT_EQ(R.STATUS, F.STATUS);
    EXPECT_EQ(R.CALLER.find(F.NEEDLE), std::string::npos) << "the caller read the diagnostic";
    if (!F.CALLER_SEES.empty()) {
        EXPECT_NE(R.CALLER.find(F.CALLER_SEES), std::string::npos);
    }
    // The sysop reads standard error where the BBS keeps it, else the system log.
    const std::string& SYSOP = HOW == SHAPE::TCP ? R.STDERR : R.SYSLOG;
    EXPECT_NE(SYSOP.find(F.NEEDLE), std::string::npos) << "the sysop was not told";
    if (HOW != SHAPE::TCP) {
        EXPECT_NE(R.SYSLOG.find("<12>"), std::string::npos); // LOG_USER, LOG_WARNING
        EXPECT_NE(R.SYSLOG.find(" bellring["), std::string::npos);
        // The node, once the drop file has told it.
        if (!F.BAD_DROP) {
            EXPECT_NE(R.SYSLOG.find(D32 ? "]: node 5: " : "]: node 1: "), std::string::npos);
        }
    }
    fs::remove_all(B.DIR);
}

std::string ROW_NAME(const ::testing::TestParamInfo<HandOff::ParamType>& I) {
    return std::string(SHAPE_NAME(std::get<0>(I.param))) + "_" + std::get<1>(I.param).NAME;
}

INSTANTIATE_TEST_SUITE_P(Shapes, HandOff,
                         ::testing::Combine(::testing::ValuesIn(SHAPES),
                                            ::testing::ValuesIn(FAULTS)),
                         ROW_NAME);

} // namespace

namespace {

// ---- the targets, in this process ----

enum class ERR_IS { PIPE, DEV_NULL, CALLERS };

struct TARGET_ROW {
    const char* NAME;
    const char* DIAG; // BELLRING_DIAG; null: unset; "@FILE" the row's file
    ERR_IS ERR = ERR_IS::PIPE;
    bool TO_STDERR = false;
    bool TO_SYSLOG = false;
    bool TO_FILE = false;
};

const TARGET_ROW TARGET_ROWS[] = {
    {.NAME = "unset_stderr_a_pipe", .DIAG = nullptr, .TO_STDERR = true},
    {.NAME = "unset_stderr_dev_null", .DIAG = nullptr, .ERR = ERR_IS::DEV_NULL, .TO_SYSLOG = true},
    {.NAME = "unset_stderr_the_callers",
     .DIAG = nullptr,
     .ERR = ERR_IS::CALLERS,
     .TO_SYSLOG = true},
    {.NAME = "stderr_asked", .DIAG = "stderr", .TO_STDERR = true},
    {.NAME = "stderr_asked_but_the_callers",
     .DIAG = "stderr",
     .ERR = ERR_IS::CALLERS,
     .TO_SYSLOG = true},
    {.NAME = "syslog", .DIAG = "syslog", .TO_SYSLOG = true},
    {.NAME = "both", .DIAG = "both", .TO_STDERR = true, .TO_SYSLOG = true},
    {.NAME = "both_stderr_the_callers", .DIAG = "both", .ERR = ERR_IS::CALLERS, .TO_SYSLOG = true},
    {.NAME = "a_file", .DIAG = "@FILE", .TO_FILE = true},
    {.NAME = "a_file_that_cannot_be_made",
     .DIAG = "/nonexistent-folder/diag.txt",
     .TO_SYSLOG = true},
};

class Targets : public ::testing::TestWithParam<TARGET_ROW> {};

TEST_P(Targets, EachLineGoesWhereItIsAskedAndOnlyOnce) {
    const TARGET_ROW& R = GetParam();
    const fs::path DIR = test_support::FRESH_DIR("platform_diag");
    const std::string FILE = (DIR / "diag.txt").string();
    int LOG = LOG_SOCKET((DIR / "log.sock").string());
    ASSERT_GE(LOG, 0);
    setenv("BELLRING_SYSLOG_SOCKET", (DIR / "log.sock").c_str(), 1);
    if (R.DIAG == nullptr) {
        unsetenv("BELLRING_DIAG");
    } else {
        setenv("BELLRING_DIAG", std::string(R.DIAG) == "@FILE" ? FILE.c_str() : R.DIAG, 1);
    }
    int P[2];
    ASSERT_EQ(pipe(P), 0);
    const int SAVED = dup(2);
    if (R.ERR == ERR_IS::DEV_NULL) {
        int NUL = open("/dev/null", O_WRONLY);
        dup2(NUL, 2);
        close(NUL);
    } else {
        dup2(P[1], 2);
    }
    platform::DIAG_RESET();
    platform::DIAG_NODE(7);
    if (R.ERR == ERR_IS::CALLERS) platform::DIAG_STDERR_IS_CALLER();
    platform::DIAG("BELLRING.CFG line 3: not a number.\n");
    platform::DIAG("BELLRING.CFG line 3: not a number."); // the same fault: one line
    platform::DIAG("a name\x1b[2Jwith an escape");
    dup2(SAVED, 2);
    close(SAVED);
    close(P[1]);
    const std::string ERR = test_support::DRAIN(P[0]);
    close(P[0]);
    const std::string SYSLOG = DATAGRAMS(LOG);
    close(LOG);
    const std::string IN_FILE = READ_ALL(FILE);
    unsetenv("BELLRING_DIAG");
    unsetenv("BELLRING_SYSLOG_SOCKET");
    platform::DIAG_RESET();

    const std::string PID = std::to_string(getpid());
    EXPECT_EQ(ERR, R.TO_STDERR ? "BELLRING.CFG line 3: not a number.\n"
                                 "a name [2Jwith an escape\n"
                               : "");
    EXPECT_EQ(IN_FILE, R.TO_FILE ? "bellring[" + PID +
                                       "]: node 7: BELLRING.CFG line 3: not a number.\n"
                                       "bellring[" +
                                       PID + "]: node 7: a name [2Jwith an escape\n"
                                 : "");
    if (R.TO_SYSLOG) {
        // Two datagrams as syslog(3) makes them: priority, time stamp, ident[pid], text.
        const std::string HEAD = " bellring[" + PID + "]: node 7: ";
        EXPECT_EQ(SYSLOG.rfind("<12>", 0), 0u);
        EXPECT_NE(SYSLOG.find(HEAD + "BELLRING.CFG line 3: not a number.\n<12>"),
                  std::string::npos);
        EXPECT_NE(SYSLOG.find(HEAD + "a name [2Jwith an escape\n"), std::string::npos);
        EXPECT_EQ(SYSLOG.find("not a number", SYSLOG.find("not a number") + 1), std::string::npos);
    } else {
        EXPECT_EQ(SYSLOG, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Diag, Targets, ::testing::ValuesIn(TARGET_ROWS),
                         [](const ::testing::TestParamInfo<TARGET_ROW>& I) {
                             return std::string(I.param.NAME);
                         });

} // namespace
