// The console's side of the console socket: connecting to a door and checking it, the
// folder's scan, each frame type's handling, the focus, the songs (started, played in step
// with the clock, stopped), and the poll over every door.
#include "sysop/console_side/console_side.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/opl2/opl2.h"
#include "platform/process/process.h"
#include "platform/sound/sound.h"

namespace sysop {

CONSOLE_RUN CONSOLE;

namespace {

constexpr int64_t SCAN_NS = 500'000'000; // how often the folder is looked through
constexpr int64_t BELL_NS = 1'000'000'000;
constexpr int64_t LAG_SAMPLES = 2983;         // the song plays 60 ms behind the door's chip
constexpr size_t REPLAY_BYTES = 16384;        // each node's screen kept for showing it again
constexpr size_t OUTBUF_MAX_BYTES = 1u << 20; // a door that takes no more is let go

// The streams, between the loop and the exit's hook. A node's STREAM is the loop's own; the
// hook reaches the streams only through OPEN_STREAMS, under the lock.
std::mutex STREAM_LOCK;
std::vector<platform::SOUND_STREAM*> OPEN_STREAMS;

CONSOLE_RUN& R = CONSOLE;

void OUT(const std::string& BYTES) {
    if (R.SCREEN.OUT != nullptr) R.SCREEN.OUT(BYTES);
}

void SEND(NODE& N, const std::string& FRAMES) {
    N.OUTBUF += FRAMES;
    while (!N.GONE && !N.OUTBUF.empty()) {
        ssize_t W = send(N.FD, N.OUTBUF.data(), N.OUTBUF.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (W > 0) {
            N.OUTBUF.erase(0, static_cast<size_t>(W));
        } else if (W < 0 && errno == EINTR) {
            continue;
        } else if (W < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (N.OUTBUF.size() > OUTBUF_MAX_BYTES) N.GONE = true;
            return;
        } else {
            N.GONE = true;
        }
    }
}

void SEND_EMPTY(NODE& N, uint8_t TYPE) {
    std::string F;
    PUT_EMPTY(&F, TYPE);
    SEND(N, F);
}

// ---- the songs ----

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
    N.STREAM_T0_NS = platform::NOW_NS();
    N.STREAM_P0 = POS;
}

bool HEARS(const NODE& N) {
    return R.FOCUS == &N && N.AT == NODE_STATE::PAGING;
}

// The sample the song should have reached by NOW, the lag behind the door's chip kept.
int64_t SAMPLE_DUE(const NODE& N, int64_t NOW) {
    __int128 ELAPSED = NOW - N.STREAM_T0_NS;
    return N.STREAM_P0 +
           static_cast<int64_t>(
               ELAPSED * platform::OPL2_CLOCK_HZ /
               (static_cast<__int128>(platform::OPL2_CLOCKS_PER_SAMPLE) * 1000000000)) -
           LAG_SAMPLES;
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

// The node in focus is done (its page or chat ended, or it went): the next waiting page,
// else the list. A single node stays in focus.
void FOCUS_DONE(NODE& N) {
    STOP_SONG(N);
    if (R.SINGLE || R.FOCUS != &N) return;
    CONSOLE_FOCUS(CONSOLE_NEXT_PAGING());
}

// ---- the door's frames, one procedure per type ----

void TAKE_HELLO(NODE& N, const MESSAGE& M) {
    if (N.GREETED || !VERSIONS_MEET(M)) {
        N.GONE = true;
        return;
    }
    N.GREETED = true;
    // A socket found in the folder is listed by its name's number; a single one by the
    // node the door says it is.
    if (N.NUMBER == 0) N.NUMBER = M.NODE;
    R.LIST_DIRTY = true;
}

void TAKE_SCREEN(NODE& N, const MESSAGE& M) {
    N.REPLAY += M.BYTES;
    if (N.REPLAY.size() > REPLAY_BYTES) {
        // Cut at a line's start, so that the replay never begins inside an escape sequence.
        size_t LINE = N.REPLAY.find('\n', N.REPLAY.size() - REPLAY_BYTES);
        N.REPLAY.erase(0, LINE == std::string::npos ? N.REPLAY.size() : LINE + 1);
    }
    if (R.FOCUS == &N) OUT(M.BYTES);
}

void TAKE_PAGE_START(NODE& N, const MESSAGE& M) {
    N.AT = NODE_STATE::PAGING;
    N.NAME = M.NAME;
    N.REASON = M.REASON;
    N.PAGED_AT_NS = platform::NOW_NS();
    N.CONFIRMED = -1;
    if (R.FOCUS == nullptr || R.FOCUS == &N) {
        CONSOLE_FOCUS(&N);
    } else {
        OUT("\a"); // it waits its turn
        R.LIST_DIRTY = true;
    }
}

void TAKE_PAGE_END(NODE& N, const MESSAGE& M) {
    N.AT = M.ANSWER == ANSWER_CHAT ? NODE_STATE::CHAT : NODE_STATE::INTAKE;
    R.LIST_DIRTY = true;
    STOP_SONG(N);
    if (M.ANSWER != ANSWER_CHAT) FOCUS_DONE(N);
}

void TAKE_CHAT_START(NODE& N, const MESSAGE&) {
    N.AT = NODE_STATE::CHAT;
    R.LIST_DIRTY = true;
}

void TAKE_CHAT_END(NODE& N, const MESSAGE&) {
    N.AT = NODE_STATE::INTAKE;
    R.LIST_DIRTY = true;
    FOCUS_DONE(N);
}

void TAKE_CHIP_STATE(NODE& N, const MESSAGE& M) {
    memcpy(N.REGS, M.REGS, sizeof N.REGS);
    if (N.STREAM != nullptr) {
        std::lock_guard<std::mutex> G(STREAM_LOCK);
        platform::SOUND_STREAM_RESTART(N.STREAM, M.POS, M.REGS);
    } else if (HEARS(N)) {
        START_SONG(N, M.POS);
    }
    N.CONFIRMED = std::max(N.CONFIRMED, M.POS);
}

void TAKE_CHIP_WRITES(NODE& N, const MESSAGE& M) {
    if (N.STREAM == nullptr && HEARS(N)) START_SONG(N, M.POS);
    for (const CHIP_WRITE& W : M.WRITES) {
        N.REGS[W.REG] = W.VALUE;
        if (N.STREAM != nullptr) {
            std::lock_guard<std::mutex> G(STREAM_LOCK);
            platform::SOUND_STREAM_WRITE(N.STREAM, W.POS, W.REG, W.VALUE);
        }
    }
    N.CONFIRMED = std::max(N.CONFIRMED, M.POS + static_cast<int64_t>(M.SAMPLES));
}

// Run by the loop, where the other nodes are kept going meanwhile.
void TAKE_SHELL(NODE& N, const MESSAGE&) {
    R.SHELLS_WANTED.push_back(&N);
}

void TAKE_BYE(NODE& N, const MESSAGE&) {
    N.GONE = true;
}

using TAKER = void (*)(NODE& N, const MESSAGE& M);
using TAKER_TABLE = std::array<TAKER, T_BYE + 1>;

// By frame type; the reader lets only the console's own types through.
constexpr TAKER_TABLE MAKE_TAKERS() {
    TAKER_TABLE T{};
    T[T_HELLO] = TAKE_HELLO;
    T[T_SCREEN] = TAKE_SCREEN;
    T[T_PAGE_START] = TAKE_PAGE_START;
    T[T_PAGE_END] = TAKE_PAGE_END;
    T[T_CHAT_START] = TAKE_CHAT_START;
    T[T_CHAT_END] = TAKE_CHAT_END;
    T[T_CHIP_STATE] = TAKE_CHIP_STATE;
    T[T_CHIP_WRITES] = TAKE_CHIP_WRITES;
    T[T_SHELL] = TAKE_SHELL;
    T[T_BYE] = TAKE_BYE;
    return T;
}
constexpr TAKER_TABLE TAKERS = MAKE_TAKERS();

void TAKE_FRAME(NODE& N, const MESSAGE& M) {
    if (M.TYPE != T_HELLO && !N.GREETED) { // nothing counts before the door's HELLO
        N.GONE = true;
        return;
    }
    if (M.TYPE < TAKERS.size() && TAKERS[M.TYPE] != nullptr) TAKERS[M.TYPE](N, M);
    if (R.SCREEN.FRAME != nullptr && !N.GONE) R.SCREEN.FRAME(N, M);
}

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
        MESSAGE M;
        FRAME_READER::RESULT RES = FRAME_READER::MORE;
        while (!N.GONE && (RES = N.IN.NEXT(&M)) == FRAME_READER::GOT) TAKE_FRAME(N, M);
        if (RES == FRAME_READER::BAD) N.GONE = true;
    }
}

// ---- attaching ----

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
    if (!PEER_TRUSTED(FD)) {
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
    PUT_HELLO(&HELLO, 0);
    SEND(*N, HELLO);
    return N;
}

// Attaches to every node socket of the folder not attached yet.
void SCAN_FOLDER() {
    R.SCANNED_NS = platform::NOW_NS();
    DIR* D = opendir(R.FOLDER.c_str());
    if (D == nullptr) return;
    while (dirent* E = readdir(D)) {
        const int NUMBER = NODE_OF_SOCKET_NAME(E->d_name);
        if (NUMBER < 0) continue;
        std::string PATH = R.FOLDER + "/" + E->d_name;
        bool HAVE = false;
        for (auto& N : R.NODES) HAVE = HAVE || N->PATH == PATH;
        if (HAVE) continue;
        struct stat ST;
        if (lstat(PATH.c_str(), &ST) != 0 || !S_ISSOCK(ST.st_mode)) continue;
        auto N = CONNECT(PATH, NUMBER, true);
        if (N) R.NODES.push_back(std::move(N));
    }
    closedir(D);
}

} // namespace

void CONSOLE_BEGIN(const std::string& SOUND, CONSOLE_SCREEN SCREEN) {
    R = CONSOLE_RUN{};
    R.SOUND = SOUND;
    R.SCREEN = SCREEN;
    platform::ON_EXIT(CLOSE_SONGS_AT_EXIT);
}

void CONSOLE_WATCH(const std::string& FOLDER) {
    R.FOLDER = FOLDER;
    SCAN_FOLDER();
}

bool CONSOLE_ATTACH(const std::string& PATH) {
    auto N = CONNECT(PATH, 0, false);
    if (!N) return false;
    R.SINGLE = true;
    R.NODES.push_back(std::move(N));
    R.FOCUS = R.NODES.back().get();
    return true;
}

void CONSOLE_SCAN_IF_DUE() {
    if (R.SINGLE || platform::NOW_NS() - R.SCANNED_NS <= SCAN_NS) return;
    size_t BEFORE = R.NODES.size();
    SCAN_FOLDER();
    if (R.NODES.size() != BEFORE) R.LIST_DIRTY = true;
}

bool CONSOLE_SERVICE(int TIMEOUT_MS, int KEY_FD) {
    std::vector<pollfd> FDS;
    FDS.push_back(pollfd{KEY_FD, POLLIN, 0}); // a negative descriptor is not polled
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
    for (auto& N : R.NODES) {
        READ_NODE(*N);
        if (!N->OUTBUF.empty()) SEND(*N, "");
    }
    return KEY_FD >= 0 && (FDS[0].revents & (POLLIN | POLLHUP)) != 0;
}

void CONSOLE_KEYS(const std::string& KEYS) {
    if (KEYS.empty() || R.FOCUS == nullptr) return;
    std::string F;
    PUT_BYTES(&F, T_KEYS, reinterpret_cast<const uint8_t*>(KEYS.data()), KEYS.size());
    SEND(*R.FOCUS, F);
}

bool CONSOLE_PLAYING() {
    for (auto& N : R.NODES)
        if (N->STREAM != nullptr || N->SOUND_FAILED) return true;
    return false;
}

void CONSOLE_PLAY() {
    int64_t NOW = platform::NOW_NS();
    for (auto& N : R.NODES) {
        if (N->STREAM != nullptr) {
            int64_t END = std::min(SAMPLE_DUE(*N, NOW), N->CONFIRMED);
            std::lock_guard<std::mutex> G(STREAM_LOCK);
            if (END > platform::SOUND_STREAM_POSITION(N->STREAM))
                platform::SOUND_STREAM_RENDER_TO(N->STREAM, END);
        } else if (N->SOUND_FAILED && HEARS(*N) && NOW - N->BELL_AT_NS >= BELL_NS) {
            N->BELL_AT_NS = NOW;
            OUT("\a");
        }
    }
}

void CONSOLE_DROP_GONE() {
    for (auto IT = R.NODES.begin(); IT != R.NODES.end();) {
        NODE* N = IT->get();
        if (!N->GONE) {
            ++IT;
            continue;
        }
        bool WAS_FOCUS = R.FOCUS == N;
        STOP_SONG(*N);
        if (WAS_FOCUS) R.FOCUS = nullptr;
        std::erase(R.SHELLS_WANTED, N);
        close(N->FD);
        IT = R.NODES.erase(IT);
        R.LIST_DIRTY = true;
        if (WAS_FOCUS && !R.SINGLE) CONSOLE_FOCUS(CONSOLE_NEXT_PAGING());
    }
}

void CONSOLE_FOCUS(NODE* N) {
    if (R.FOCUS != nullptr && R.FOCUS != N) STOP_SONG(*R.FOCUS);
    R.FOCUS = N;
    if (N == nullptr) {
        R.LIST_DIRTY = true;
        return;
    }
    if (R.SCREEN.SHOW != nullptr) R.SCREEN.SHOW(*N);
    if (N->AT == NODE_STATE::PAGING && N->CONFIRMED >= 0) START_SONG(*N, N->CONFIRMED);
}

NODE* CONSOLE_NEXT_PAGING() {
    NODE* BEST = nullptr;
    for (auto& N : R.NODES) {
        if (N->GONE || N->AT != NODE_STATE::PAGING || N.get() == R.FOCUS) continue;
        if (BEST == nullptr || N->PAGED_AT_NS < BEST->PAGED_AT_NS) BEST = N.get();
    }
    return BEST;
}

NODE* CONSOLE_NEXT_SHELL() {
    // Nodes are dropped only between the loop's turns, so every one waiting is still there.
    while (!R.SHELLS_WANTED.empty()) {
        NODE* N = R.SHELLS_WANTED.front();
        R.SHELLS_WANTED.pop_front();
        if (!N->GONE) return N;
    }
    return nullptr;
}

void CONSOLE_SHELL_DONE(NODE& N) {
    if (!N.GONE) SEND_EMPTY(N, T_SHELL_DONE);
}

void CONSOLE_BYE() {
    for (auto& N : R.NODES)
        if (!N->GONE) SEND_EMPTY(*N, T_BYE);
}

void CONSOLE_STOP_SONGS() {
    for (auto& N : R.NODES) STOP_SONG(*N);
}

} // namespace sysop
