// ringtool console: the sysop's console. Attaches to one door's console socket, or watches
// every node socket of a console folder; shows a node's screen, sends it the sysop's keys,
// plays its page song through our own chip from the chip writes it sends, and opens a
// shell here for ESC in the chat. The protocol is the door's own (sysop/sysop.h).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/opl2/opl2.h"
#include "platform/process/process.h"
#include "platform/sound/sound.h"
#include "sysop/sysop.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"

namespace tools {

namespace {

constexpr uint8_t KEY_DETACH = 0x1D;     // Ctrl-]: back to the list, or out of a single node
constexpr int TICK_MS = 20;              // the loop's step while a song plays
constexpr int IDLE_TICK_MS = 250;        // and otherwise
constexpr int64_t SCAN_NS = 500'000'000; // how often the folder is looked through
constexpr int64_t BELL_NS = 1'000'000'000;
constexpr int64_t LAG_SAMPLES = 2983;  // the song plays 60 ms behind the door's chip
constexpr size_t REPLAY_BYTES = 16384; // each node's screen kept for showing it again

int64_t NOW_NS() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// ---- the console's own terminal ----

std::mutex TERM_LOCK;
bool RAW_ON = false;
termios COOKED;
int ERASE_KEY = -1; // the terminal's erase key, sent as the PC's backspace

void TERM_RESTORE() {
    std::lock_guard<std::mutex> G(TERM_LOCK);
    if (RAW_ON) tcsetattr(0, TCSANOW, &COOKED);
    RAW_ON = false;
}

void TERM_RAW() {
    termios T;
    if (tcgetattr(0, &T) != 0) return;
    {
        std::lock_guard<std::mutex> G(TERM_LOCK);
        if (!RAW_ON) COOKED = T;
        RAW_ON = true;
    }
    if (COOKED.c_cc[VERASE] != _POSIX_VDISABLE) ERASE_KEY = COOKED.c_cc[VERASE];
    // Every key goes to the door as it is, Ctrl-C and Ctrl-Z too; output as the door's
    // terminal does it ("\n" as CR LF).
    T.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN | ISIG);
    T.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &T);
}

bool IN_SHELL = false; // the terminal is the shell's: nothing is shown meanwhile

void OUT(const std::string& BYTES) {
    if (IN_SHELL) return; // the node's screen is shown again when the shell ends
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        ssize_t N = write(1, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N > 0) {
            DONE += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// A caller's name or reason from a door, for this terminal: controls as blanks, the 8-bit
// ones (a terminal may take 9Bh as the start of a sequence) too.
std::string SHOWN(std::string T) {
    for (char& C : T) {
        const unsigned char B = static_cast<unsigned char>(C);
        if (B < 0x20 || (B >= 0x7F && B < 0xA0)) C = ' ';
    }
    return T;
}

// ---- the nodes ----

enum class STATE { INTAKE, PAGING, CHAT };

struct NODE {
    int FD = -1;
    std::string PATH;
    int NUMBER = 0;
    sysop::FRAME_READER IN{sysop::SIDE::CONSOLE};
    std::string OUTBUF;
    bool GREETED = false;
    bool GONE = false;
    STATE AT = STATE::INTAKE;
    std::string NAME, REASON;
    int64_t PAGED_AT_NS = 0;
    std::string REPLAY;
    // The door's chip as its frames tell it: registers, and the samples it has rendered.
    uint8_t REGS[256] = {};
    int64_t CONFIRMED = -1;
    platform::SOUND_STREAM* STREAM = nullptr;
    bool SOUND_FAILED = false;
    int64_t STREAM_T0_NS = 0;
    int64_t STREAM_P0 = 0;
    int64_t BELL_AT_NS = 0;
};

struct CONSOLE_RUN {
    bool SINGLE = false; // one socket named: its screen all the time
    std::string FOLDER;
    std::vector<std::unique_ptr<NODE>> NODES;
    NODE* FOCUS = nullptr;
    bool LIST_DIRTY = true;
    int64_t SCANNED_NS = 0;
    std::string SOUND;
};
CONSOLE_RUN R;
// The streams, between the loop and the exit's hook. A node's STREAM is the loop's own; the
// hook reaches the streams only through OPEN_STREAMS, under the lock.
std::mutex STREAM_LOCK;
std::vector<platform::SOUND_STREAM*> OPEN_STREAMS;

void SEND(NODE& N, const std::string& FRAMES) {
    N.OUTBUF += FRAMES;
    while (!N.GONE && !N.OUTBUF.empty()) {
        ssize_t W = send(N.FD, N.OUTBUF.data(), N.OUTBUF.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (W > 0) {
            N.OUTBUF.erase(0, static_cast<size_t>(W));
        } else if (W < 0 && errno == EINTR) {
            continue;
        } else if (W < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (N.OUTBUF.size() > (1u << 20)) N.GONE = true;
            return;
        } else {
            N.GONE = true;
        }
    }
}

void STOP_SONG(NODE& N) {
    std::lock_guard<std::mutex> G(STREAM_LOCK);
    if (N.STREAM != nullptr) {
        if (N.CONFIRMED > platform::SOUND_STREAM_POSITION(N.STREAM))
            platform::SOUND_STREAM_RENDER_TO(N.STREAM, N.CONFIRMED);
        platform::SOUND_STREAM_CLOSE(N.STREAM);
        std::erase(OPEN_STREAMS, N.STREAM);
    }
    N.STREAM = nullptr;
    N.SOUND_FAILED = false;
}

void CLOSE_ALL_SONGS() {
    for (auto& N : R.NODES) STOP_SONG(*N);
}

// The song of the node in focus starts from the door's chip as it stands at POS.
void START_SONG(NODE& N, int64_t POS) {
    if (N.STREAM != nullptr || N.SOUND_FAILED) return;
    std::lock_guard<std::mutex> G(STREAM_LOCK);
    N.STREAM = platform::SOUND_STREAM_OPEN(R.SOUND.c_str(), POS);
    if (N.STREAM == nullptr) {
        N.SOUND_FAILED = true; // the bell instead
        return;
    }
    OPEN_STREAMS.push_back(N.STREAM);
    platform::SOUND_STREAM_RESTART(N.STREAM, POS, N.REGS);
    N.STREAM_T0_NS = NOW_NS();
    N.STREAM_P0 = POS;
}

bool HEARS(const NODE& N) {
    return R.FOCUS == &N && N.AT == STATE::PAGING;
}

void SHOW_NODE(NODE& N) {
    OUT("\x1b[0m\x1b[2J\x1b[H");
    if (N.AT == STATE::PAGING) {
        OUT("\x1b[0;1;33;41m *** Node " + std::to_string(N.NUMBER) + ": " + SHOWN(N.NAME) +
            " is paging: " + SHOWN(N.REASON) + " *** \x1b[0m\n");
    }
    OUT(N.REPLAY);
}

void DRAW_LIST() {
    R.LIST_DIRTY = false;
    std::string S = "\x1b[0m\x1b[2J\x1b[HBELLRING console: " + SHOWN(R.FOLDER) + "\n\n";
    std::vector<NODE*> SORTED;
    for (auto& N : R.NODES)
        if (N->GREETED && !N->GONE) SORTED.push_back(N.get());
    std::sort(SORTED.begin(), SORTED.end(), [](NODE* A, NODE* B) { return A->NUMBER < B->NUMBER; });
    if (SORTED.empty()) S += "  no node is running\n";
    for (NODE* N : SORTED) {
        S += "  node " + std::to_string(N->NUMBER) + "  ";
        if (N->AT == STATE::PAGING)
            S += "\x1b[1;33mpaging: " + SHOWN(N->NAME) + " - " + SHOWN(N->REASON) +
                 "  [waiting: Enter answers]\x1b[0m";
        else if (N->AT == STATE::CHAT)
            S += "in chat";
        else
            S += "idle (at the intake)";
        S += "\n";
    }
    S += "\nEnter: the waiting page   1-9: show a node   Ctrl-]: back here   q: quit\n";
    OUT(S);
}

void FOCUS_ON(NODE* N) {
    if (R.FOCUS != nullptr && R.FOCUS != N) STOP_SONG(*R.FOCUS);
    R.FOCUS = N;
    if (N == nullptr) {
        R.LIST_DIRTY = true;
        return;
    }
    SHOW_NODE(*N);
    if (N->AT == STATE::PAGING && N->CONFIRMED >= 0) START_SONG(*N, N->CONFIRMED);
}

// The page that has waited longest, other than the one in focus.
NODE* NEXT_PAGING() {
    NODE* BEST = nullptr;
    for (auto& N : R.NODES) {
        if (N->GONE || N->AT != STATE::PAGING || N.get() == R.FOCUS) continue;
        if (BEST == nullptr || N->PAGED_AT_NS < BEST->PAGED_AT_NS) BEST = N.get();
    }
    return BEST;
}

// The node in focus is done (its page or chat ended, or it went): the next waiting page,
// else the list. A single node stays in focus.
void FOCUS_DONE(NODE& N) {
    STOP_SONG(N);
    if (R.SINGLE || R.FOCUS != &N) return;
    FOCUS_ON(NEXT_PAGING());
}

void TAKE_FRAME(NODE& N, const sysop::MESSAGE& M) {
    using namespace sysop;
    if (M.TYPE == T_HELLO) {
        if (N.GREETED || !VERSIONS_MEET(M)) {
            N.GONE = true;
            return;
        }
        N.GREETED = true;
        // A socket found in the folder is listed by its name's number; a single one by
        // the node the door says it is.
        if (N.NUMBER == 0) N.NUMBER = M.NODE;
        R.LIST_DIRTY = true;
        return;
    }
    if (!N.GREETED || M.TYPE == T_BYE) {
        N.GONE = true;
        return;
    }
    switch (M.TYPE) {
    case T_SCREEN:
        N.REPLAY += M.BYTES;
        if (N.REPLAY.size() > REPLAY_BYTES) {
            size_t LINE = N.REPLAY.find('\n', N.REPLAY.size() - REPLAY_BYTES);
            N.REPLAY.erase(0, LINE == std::string::npos ? N.REPLAY.size() : LINE + 1);
        }
        if (R.FOCUS == &N) OUT(M.BYTES);
        break;
    case T_PAGE_START:
        N.AT = STATE::PAGING;
        N.NAME = M.NAME;
        N.REASON = M.REASON;
        N.PAGED_AT_NS = NOW_NS();
        N.CONFIRMED = -1;
        if (R.FOCUS == nullptr || R.FOCUS == &N) {
            FOCUS_ON(&N);
        } else {
            OUT("\a");
            R.LIST_DIRTY = true;
        }
        break;
    case T_PAGE_END:
        N.AT = M.ANSWER == ANSWER_CHAT ? STATE::CHAT : STATE::INTAKE;
        R.LIST_DIRTY = true;
        STOP_SONG(N);
        if (M.ANSWER != ANSWER_CHAT) FOCUS_DONE(N);
        break;
    case T_CHAT_START:
        N.AT = STATE::CHAT;
        R.LIST_DIRTY = true;
        break;
    case T_CHAT_END:
        N.AT = STATE::INTAKE;
        R.LIST_DIRTY = true;
        FOCUS_DONE(N);
        break;
    case T_CHIP_STATE:
        memcpy(N.REGS, M.REGS, sizeof N.REGS);
        if (N.STREAM != nullptr) {
            std::lock_guard<std::mutex> G(STREAM_LOCK);
            platform::SOUND_STREAM_RESTART(N.STREAM, M.POS, M.REGS);
        } else if (HEARS(N)) {
            START_SONG(N, M.POS);
        }
        N.CONFIRMED = std::max(N.CONFIRMED, M.POS);
        break;
    case T_CHIP_WRITES:
        if (N.STREAM == nullptr && HEARS(N)) START_SONG(N, M.POS);
        for (const CHIP_WRITE& W : M.WRITES) {
            N.REGS[W.REG] = W.VALUE;
            if (N.STREAM != nullptr) {
                std::lock_guard<std::mutex> G(STREAM_LOCK);
                platform::SOUND_STREAM_WRITE(N.STREAM, W.POS, W.REG, W.VALUE);
            }
        }
        N.CONFIRMED = std::max(N.CONFIRMED, M.POS + static_cast<int64_t>(M.SAMPLES));
        break;
    case T_SHELL:
        break; // run by the loop, where the other nodes are kept going meanwhile
    default:
        break;
    }
}

// The nodes whose door asked for a shell here, in order: each waits for its own.
std::deque<NODE*> SHELLS_WANTED;

void READ_NODE(NODE& N) {
    uint8_t BUF[8192];
    for (int ROUNDS = 0; ROUNDS < 16 && !N.GONE; ROUNDS++) {
        ssize_t G = recv(N.FD, BUF, sizeof BUF, MSG_DONTWAIT);
        if (G < 0 && errno == EINTR) continue;
        if (G < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (G <= 0) {
            N.GONE = true;
            return;
        }
        N.IN.FEED(BUF, static_cast<size_t>(G));
        sysop::MESSAGE M;
        sysop::FRAME_READER::RESULT RES = sysop::FRAME_READER::MORE;
        while (!N.GONE && (RES = N.IN.NEXT(&M)) == sysop::FRAME_READER::GOT) {
            TAKE_FRAME(N, M);
            if (M.TYPE == sysop::T_SHELL) SHELLS_WANTED.push_back(&N);
        }
        if (RES == sysop::FRAME_READER::BAD) N.GONE = true;
    }
}

// Connects to a door's socket; null (and why, unless quiet) when it cannot be used.
std::unique_ptr<NODE> CONNECT(const std::string& PATH, int NUMBER, bool QUIET) {
    sockaddr_un A{};
    if (PATH.size() >= sizeof A.sun_path) {
        if (!QUIET) fprintf(stderr, "ringtool: the socket's path is too long: %s\n", PATH.c_str());
        return nullptr;
    }
    // Never waits: a door that does not accept (its backlog full) is tried again later.
    int FD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FD < 0) return nullptr;
    A.sun_family = AF_UNIX;
    memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
    if (connect(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        if (!QUIET)
            fprintf(stderr, "ringtool: cannot attach to %s: %s\n", PATH.c_str(), strerror(errno));
        close(FD);
        return nullptr;
    }
    if (!sysop::PEER_TRUSTED(FD)) {
        if (!QUIET)
            fprintf(stderr, "ringtool: %s belongs to another user; not attached\n", PATH.c_str());
        close(FD);
        return nullptr;
    }
    auto N = std::make_unique<NODE>();
    N->FD = FD;
    N->PATH = PATH;
    N->NUMBER = NUMBER;
    std::string HELLO;
    sysop::PUT_HELLO(&HELLO, 0);
    SEND(*N, HELLO);
    return N;
}

// Attaches to every node socket of the folder not attached yet.
void SCAN_FOLDER() {
    R.SCANNED_NS = NOW_NS();
    DIR* D = opendir(R.FOLDER.c_str());
    if (D == nullptr) return;
    while (dirent* E = readdir(D)) {
        const char* NAME = E->d_name;
        if (strncmp(NAME, "node", 4) != 0) continue;
        char* END = nullptr;
        long NUMBER = strtol(NAME + 4, &END, 10);
        if (END == NAME + 4 || strcmp(END, ".sock") != 0 || NUMBER < 0 || NUMBER > 65535) continue;
        std::string PATH = R.FOLDER + "/" + NAME;
        bool HAVE = false;
        for (auto& N : R.NODES) HAVE = HAVE || N->PATH == PATH;
        if (HAVE) continue;
        struct stat ST;
        if (lstat(PATH.c_str(), &ST) != 0 || !S_ISSOCK(ST.st_mode)) continue;
        auto N = CONNECT(PATH, static_cast<int>(NUMBER), true);
        if (N) R.NODES.push_back(std::move(N));
    }
    closedir(D);
}

void DROP_GONE() {
    for (auto IT = R.NODES.begin(); IT != R.NODES.end();) {
        NODE* N = IT->get();
        if (!N->GONE) {
            ++IT;
            continue;
        }
        bool WAS_FOCUS = R.FOCUS == N;
        STOP_SONG(*N);
        if (WAS_FOCUS) R.FOCUS = nullptr;
        std::erase(SHELLS_WANTED, N);
        close(N->FD);
        IT = R.NODES.erase(IT);
        R.LIST_DIRTY = true;
        if (WAS_FOCUS && !R.SINGLE) FOCUS_ON(NEXT_PAGING());
    }
}

// Plays the songs as time passes, never past what the door's chip has rendered.
void PLAY() {
    int64_t NOW = NOW_NS();
    for (auto& N : R.NODES) {
        if (N->STREAM != nullptr) {
            __int128 ELAPSED = NOW - N->STREAM_T0_NS;
            int64_t TARGET =
                N->STREAM_P0 +
                static_cast<int64_t>(
                    ELAPSED * platform::OPL2_CLOCK_HZ /
                    (static_cast<__int128>(platform::OPL2_CLOCKS_PER_SAMPLE) * 1000000000)) -
                LAG_SAMPLES;
            int64_t END = std::min(TARGET, N->CONFIRMED);
            std::lock_guard<std::mutex> G(STREAM_LOCK);
            if (END > platform::SOUND_STREAM_POSITION(N->STREAM))
                platform::SOUND_STREAM_RENDER_TO(N->STREAM, END);
        } else if (N->SOUND_FAILED && HEARS(*N) && NOW - N->BELL_AT_NS >= BELL_NS) {
            N->BELL_AT_NS = NOW;
            OUT("\a");
        }
    }
}

void SERVICE(int TIMEOUT_MS, bool WITH_KEYS, std::string* KEYS) {
    std::vector<pollfd> FDS;
    if (WITH_KEYS) FDS.push_back(pollfd{0, POLLIN, 0});
    if (platform::WAKE_FD() >= 0) FDS.push_back(pollfd{platform::WAKE_FD(), POLLIN, 0});
    for (auto& N : R.NODES) {
        if (N->GONE) continue; // dropped at the next turn of the loop; nothing more to read
        short EV = POLLIN;
        if (!N->OUTBUF.empty()) EV |= POLLOUT;
        FDS.push_back(pollfd{N->FD, EV, 0});
    }
    poll(FDS.data(), FDS.size(), TIMEOUT_MS);
    platform::WAKE_DRAIN();
    platform::BREAK_NOTICE();
    if (WITH_KEYS && (FDS[0].revents & (POLLIN | POLLHUP))) {
        char BUF[512];
        ssize_t G = read(0, BUF, sizeof BUF);
        if (G > 0) KEYS->append(BUF, static_cast<size_t>(G));
        if (G == 0) KEYS->push_back(static_cast<char>(KEY_DETACH)); // no more keys: leave
    }
    for (auto& N : R.NODES) {
        READ_NODE(*N);
        if (!N->OUTBUF.empty()) SEND(*N, "");
    }
}

// ESC in a node's chat: a shell here; the door waits until it ends (or this console goes).
void RUN_SHELL(NODE& N) {
    const char* NAME = getenv("SHELL");
    if (NAME == nullptr || *NAME == 0) NAME = "/bin/sh";
    TERM_RESTORE();
    platform::BREAK_TO_CHILD(true);
    IN_SHELL = true;
    pid_t PID = fork();
    if (PID == 0) {
        platform::CHILD_SIGNALS_DEFAULT();
        char* ARGV[] = {const_cast<char*>(NAME), nullptr};
        execvp(NAME, ARGV);
        _exit(127);
    }
    while (PID > 0) {
        int STATUS;
        pid_t W = waitpid(PID, &STATUS, WNOHANG);
        if (W == PID || (W < 0 && errno != EINTR)) break;
        SERVICE(50, false, nullptr); // the nodes' frames still come in
    }
    if (tcgetpgrp(0) >= 0 && tcgetpgrp(0) != getpgrp()) {
        void (*OLD)(int) = signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(0, getpgrp());
        signal(SIGTTOU, OLD);
    }
    TERM_RAW();
    platform::BREAK_TO_CHILD(false);
    IN_SHELL = false;
    if (!N.GONE) {
        std::string F;
        sysop::PUT_EMPTY(&F, sysop::T_SHELL_DONE);
        SEND(N, F);
    }
    if (R.FOCUS != nullptr) SHOW_NODE(*R.FOCUS);
    R.LIST_DIRTY = true;
}

bool QUIT = false;

void TAKE_KEYS(const std::string& KEYS) {
    std::string FOR_DOOR;
    for (char CH : KEYS) {
        uint8_t B = static_cast<uint8_t>(CH);
        if (B == KEY_DETACH) {
            if (!FOR_DOOR.empty() && R.FOCUS != nullptr) {
                std::string F;
                sysop::PUT_BYTES(&F, sysop::T_KEYS,
                                 reinterpret_cast<const uint8_t*>(FOR_DOOR.data()),
                                 FOR_DOOR.size());
                SEND(*R.FOCUS, F);
            }
            FOR_DOOR.clear();
            if (R.SINGLE || R.FOCUS == nullptr) {
                QUIT = true;
                return;
            }
            STOP_SONG(*R.FOCUS);
            FOCUS_ON(nullptr);
            continue;
        }
        if (R.FOCUS != nullptr) {
            FOR_DOOR.push_back(static_cast<int>(B) == ERASE_KEY && B != 0x08 ? 0x08 : CH);
            continue;
        }
        if (B == 'q' || B == 'Q' || B == 0x03) {
            QUIT = true;
            return;
        }
        if (B == '\r' || B == ' ') {
            if (NODE* N = NEXT_PAGING()) FOCUS_ON(N);
        } else if (B >= '1' && B <= '9') {
            for (auto& N : R.NODES)
                if (N->GREETED && N->NUMBER == B - '0') FOCUS_ON(N.get());
        }
    }
    if (!FOR_DOOR.empty() && R.FOCUS != nullptr) {
        std::string F;
        sysop::PUT_BYTES(&F, sysop::T_KEYS, reinterpret_cast<const uint8_t*>(FOR_DOOR.data()),
                         FOR_DOOR.size());
        SEND(*R.FOCUS, F);
    }
}

void SAY_BYE() {
    for (auto& N : R.NODES) {
        if (N->GONE) continue;
        std::string F;
        sysop::PUT_EMPTY(&F, sysop::T_BYE);
        SEND(*N, F);
    }
}

// An exit hook (Ctrl-C sent by signal, SIGTERM, SIGHUP): the song's files completed.
void CLOSE_SONGS_AT_EXIT() {
    std::unique_lock<std::mutex> G(STREAM_LOCK, std::try_to_lock);
    if (!G.owns_lock()) return; // the loop holds it: the files stay as written so far
    for (platform::SOUND_STREAM* S : OPEN_STREAMS) platform::SOUND_STREAM_CLOSE(S);
    OPEN_STREAMS.clear();
    // Held until the process ends: the loop, which may still run meanwhile, waits at its
    // next use of a stream instead of using one that is closed.
    G.release();
}

int16_t ON_BREAK() {
    QUIT = true;
    return 1;
}

} // namespace

int RT_CONSOLE(int ARGC, char** ARGV) {
    if (ARGC > 2) return RT_USAGE("console [FOLDER|SOCKET]");
    std::string WHERE = ARGC == 2 ? ARGV[1] : sysop::CONSOLE_DIR();
    struct stat ST;
    if (stat(WHERE.c_str(), &ST) != 0) {
        fprintf(stderr, "ringtool: %s: %s\n", WHERE.c_str(), strerror(errno));
        return 1;
    }
    R = CONSOLE_RUN{};
    const char* SOUND = getenv("BELLRING_SOUND");
    R.SOUND = SOUND != nullptr && *SOUND != 0 ? SOUND : "alsa";
    platform::PLATFORM_INIT();
    platform::BREAK_HANDLER_SET(ON_BREAK);
    if (S_ISDIR(ST.st_mode)) {
        std::string WHY;
        if (!sysop::DIR_IS_PRIVATE(WHERE, &WHY)) {
            fprintf(stderr, "ringtool: the console folder %s is not used (%s)\n", WHERE.c_str(),
                    WHY.c_str());
            return 1;
        }
        R.FOLDER = WHERE;
        SCAN_FOLDER();
    } else {
        R.SINGLE = true;
        auto N = CONNECT(WHERE, 0, false);
        if (!N) return 1;
        R.NODES.push_back(std::move(N));
        R.FOCUS = R.NODES.back().get();
    }
    platform::ON_EXIT(CLOSE_SONGS_AT_EXIT);
    platform::ON_EXIT_LAST(TERM_RESTORE);
    if (isatty(0)) TERM_RAW();

    while (!QUIT) {
        bool PLAYING = false;
        for (auto& N : R.NODES) PLAYING = PLAYING || N->STREAM != nullptr || N->SOUND_FAILED;
        std::string KEYS;
        SERVICE(PLAYING ? TICK_MS : IDLE_TICK_MS, true, &KEYS);
        if (!KEYS.empty()) TAKE_KEYS(KEYS);
        // One shell after another: a door that asks meanwhile waits for its turn (nodes
        // are dropped only between turns, so every one waiting is still there).
        while (!SHELLS_WANTED.empty()) {
            NODE* N = SHELLS_WANTED.front();
            SHELLS_WANTED.pop_front();
            if (!N->GONE) RUN_SHELL(*N);
        }
        PLAY();
        bool SINGLE_GONE = R.SINGLE && (R.NODES.empty() || R.NODES.front()->GONE);
        if (SINGLE_GONE) {
            CLOSE_ALL_SONGS();
            OUT("\x1b[0m\nringtool: the door has ended.\n");
            break;
        }
        DROP_GONE();
        if (!R.SINGLE) {
            if (NOW_NS() - R.SCANNED_NS > SCAN_NS) {
                size_t BEFORE = R.NODES.size();
                SCAN_FOLDER();
                if (R.NODES.size() != BEFORE) R.LIST_DIRTY = true;
            }
            if (R.FOCUS == nullptr && R.LIST_DIRTY) DRAW_LIST();
        }
    }
    SAY_BYE();
    CLOSE_ALL_SONGS();
    if (!R.SINGLE) OUT("\x1b[0m\n");
    platform::EXIT(0);
}

} // namespace tools
