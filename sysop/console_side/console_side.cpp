// The console's side of the console socket: connecting to a door and checking it, the
// folder's scan, each frame type's handling, the focus, the songs (started, played in step
// with the clock, stopped), and the poll over every door.
#include "sysop/console_side/console_side.h"

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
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
#include <unordered_set>

#include "platform/opl2/opl2.h"
#include "platform/process/process.h"
#include "platform/sound/sound.h"

namespace sysop {

CONSOLE_RUN CONSOLE;

namespace {

constexpr int64_t SCAN_NS = 500'000'000; // how often the folder is looked through
constexpr int64_t BELL_NS = 1'000'000'000;
// A song played to a card is fed this often: well within its write-ahead of 30 ms.
constexpr int64_t HEARD_STEP_NS = 20'000'000;
constexpr int64_t LAG_SAMPLES = 2983;              // the song plays 60 ms behind the door's chip
constexpr size_t REPLAY_BYTES = 16384;             // each node's screen kept for showing it again
constexpr size_t OUTBUF_MAX_BYTES = 1u << 20;      // a door that takes no more is let go
constexpr int64_t CATCHUP_MAX_SAMPLES = 2 * 49716; // played at a song's stop, at most (2 s)
constexpr size_t WENT_KEPT = 16;                   // nodes that went, kept for the list

// The streams, between the loop and the exit's hook. A node's STREAM is the loop's own; the
// hook reaches the streams only through OPEN_STREAMS, under the lock.
std::mutex STREAM_LOCK;
std::vector<platform::SOUND_STREAM*> OPEN_STREAMS;

CONSOLE_RUN& R = CONSOLE;

// The doors' sockets in one epoll set: the loop waits on the keys, the wake-up and this set,
// however many nodes there are, and looks only at the doors with something to say. A node
// it cannot take is read at every turn instead.
int EPOLL_FD = -1;
// The caller's keys and the break's wake-up in the set too, so that the loop's wait is one
// epoll_wait: the descriptors in it now (-1: none). One the set cannot take (a plain file
// or /dev/null for keys) is polled beside it instead.
int KEYS_IN_SET = -1;
int KEYS_REFUSED = -1; // the last KEY_FD the set would not take: not tried at every turn
int WAKE_IN_SET = -1;

bool SET_ADD(int FD) {
    epoll_event E{};
    E.events = EPOLLIN;
    E.data.fd = FD;
    return epoll_ctl(EPOLL_FD, EPOLL_CTL_ADD, FD, &E) == 0;
}

// KEY_FD in the set in place of the one there before (none while a shell has the terminal:
// its keys are the shell's, and would wake the loop at every turn). The old one is taken
// out unless its number is a door's now.
void WATCH_KEYS(int KEY_FD, const std::vector<NODE*>& BY_FD) {
    if (EPOLL_FD < 0 || KEY_FD == KEYS_IN_SET || KEY_FD == KEYS_REFUSED) return;
    const int OLD = KEYS_IN_SET;
    if (OLD >= 0 &&
        (static_cast<size_t>(OLD) >= BY_FD.size() || BY_FD[static_cast<size_t>(OLD)] == nullptr))
        epoll_ctl(EPOLL_FD, EPOLL_CTL_DEL, OLD, nullptr);
    KEYS_IN_SET = KEY_FD >= 0 && SET_ADD(KEY_FD) ? KEY_FD : -1;
    KEYS_REFUSED = KEY_FD >= 0 && KEYS_IN_SET < 0 ? KEY_FD : -1;
}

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
            if (N.OUTBUF.size() > OUTBUF_MAX_BYTES) {
                N.GONE = true;
                N.END = NODE_END::STALLED;
            }
            return;
        } else {
            N.GONE = true; // closed on us: before the door's HELLO, a refusal
            N.END = N.GREETED ? (N.BYE ? NODE_END::BYE : NODE_END::CLOSED) : NODE_END::REFUSED;
        }
    }
}

void SEND_EMPTY(NODE& N, uint8_t TYPE) {
    std::string F;
    PUT_EMPTY(&F, TYPE);
    SEND(N, F);
}

// N's socket in the epoll set as its state asks: for reading while it is attached, for
// writing too while OUTBUF waits; out of it once it has gone.
void WATCH(NODE& N) {
    if (EPOLL_FD < 0 || N.FD < 0) return;
    if (N.GONE) {
        if (N.WATCHED) epoll_ctl(EPOLL_FD, EPOLL_CTL_DEL, N.FD, nullptr);
        N.WATCHED = false;
        return;
    }
    const bool WANT_OUT = !N.OUTBUF.empty();
    if (N.WATCHED && WANT_OUT == N.WATCHED_OUT) return;
    epoll_event E{};
    E.events = EPOLLIN | (WANT_OUT ? EPOLLOUT : 0u);
    E.data.fd = N.FD;
    int DONE = epoll_ctl(EPOLL_FD, N.WATCHED ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, N.FD, &E);
    if (DONE != 0 && errno == EEXIST) DONE = epoll_ctl(EPOLL_FD, EPOLL_CTL_MOD, N.FD, &E);
    N.WATCHED = DONE == 0;
    N.WATCHED_OUT = WANT_OUT;
}

// N's socket closed, out of the set first.
void CLOSE_NODE(NODE& N) {
    if (N.WATCHED) epoll_ctl(EPOLL_FD, EPOLL_CTL_DEL, N.FD, nullptr);
    N.WATCHED = false;
    close(N.FD);
}

// ---- the songs ----

void STOP_SONG(NODE& N) {
    std::lock_guard<std::mutex> G(STREAM_LOCK);
    if (N.STREAM != nullptr) {
        // What the door confirmed and this console has not yet played, up to a bound: the
        // door's word for how far its chip got is not a reason to render for long.
        const int64_t AT = platform::SOUND_STREAM_POSITION(N.STREAM);
        const int64_t END = std::min(N.CONFIRMED, AT + CATCHUP_MAX_SAMPLES);
        if (END > AT) platform::SOUND_STREAM_RENDER_TO(N.STREAM, END);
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

// The node's song may be played here: it is in focus, or would come into focus if it paged
// (nothing is, and it is not paging yet: its music then starts with the page, exactly).
bool WANTS_CHIP(const NODE& N) {
    return R.FOCUS == &N || (R.FOCUS == nullptr && N.AT != NODE_STATE::PAGING);
}

// A version 2 door is told when this console starts or stops wanting its chip frames, so
// that a node that is not heard costs neither side its music.
void UPDATE_LISTEN(NODE& N) {
    if (!N.GREETED || N.GONE || N.VERSION < 2) return;
    const bool WANT = WANTS_CHIP(N);
    if (WANT == N.LISTENING) return;
    N.LISTENING = WANT;
    N.AWAIT_STATE = WANT;
    std::string F;
    PUT_LISTEN(&F, WANT);
    SEND(N, F);
}

void UPDATE_LISTEN_ALL() {
    for (auto& N : R.NODES) UPDATE_LISTEN(*N);
}

// A chip frame that was under way when this console stopped listening, or that came before
// the state it asked for: passed over.
bool PASSED_OVER(const NODE& N, const MESSAGE& M) {
    if (M.TYPE != T_CHIP_STATE && M.TYPE != T_CHIP_WRITES) return false;
    return !N.LISTENING || (N.AWAIT_STATE && M.TYPE == T_CHIP_WRITES);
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

// The node in focus is done (its page or chat ended, or it went): the list, with any page
// still waiting marked there. Never straight into the next page: a key meant for the one
// that ended must not end it. A single node stays in focus.
void FOCUS_DONE(NODE& N) {
    STOP_SONG(N);
    if (R.SINGLE || R.FOCUS != &N) return;
    CONSOLE_FOCUS(nullptr);
}

// A frame that is not the door's to send here: the connection is closed for it.
void BAD(NODE& N) {
    N.GONE = true;
    N.END = NODE_END::BAD_FRAME;
}

// The chip's clock: END, a position a frame says the door's chip has reached, is within
// what real time since the first position seen allows. False (a bad frame) otherwise.
bool IN_TIME(NODE& N, int64_t FIRST, int64_t END) {
    const int64_t NOW = platform::NOW_NS();
    if (N.CLOCK_POS < 0) {
        N.CLOCK_POS = FIRST;
        N.CLOCK_NS = NOW;
    }
    const __int128 ELAPSED = NOW - N.CLOCK_NS;
    const __int128 ALLOWED =
        N.CLOCK_POS + CHIP_AHEAD_MAX_SAMPLES +
        ELAPSED * platform::OPL2_CLOCK_HZ /
            (static_cast<__int128>(platform::OPL2_CLOCKS_PER_SAMPLE) * 1000000000);
    if (static_cast<__int128>(END) <= ALLOWED) return true;
    BAD(N);
    return false;
}

// ---- the door's frames, one procedure per type ----

void TAKE_HELLO(NODE& N, const MESSAGE& M) {
    if (N.GREETED || !VERSIONS_MEET(M)) {
        N.GONE = true;
        return;
    }
    N.GREETED = true;
    N.VERSION = VERSION_SPOKEN(M);
    // A socket found in the folder is listed by its name's number; a single one by the
    // node the door says it is.
    if (N.NUMBER == 0) N.NUMBER = M.NODE;
    R.LIST_DIRTY = true;
    UPDATE_LISTEN(N);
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
    N.OUTCOME = 0;
    if (R.SCREEN.PAGED != nullptr) R.SCREEN.PAGED(N);
    if (R.FOCUS == nullptr || R.FOCUS == &N) {
        CONSOLE_FOCUS(&N);
    } else {
        OUT("\a"); // it waits its turn
        R.LIST_DIRTY = true;
        UPDATE_LISTEN(N);
    }
}

void TAKE_PAGE_END(NODE& N, const MESSAGE& M) {
    N.AT = M.ANSWER == ANSWER_CHAT ? NODE_STATE::CHAT : NODE_STATE::INTAKE;
    R.LIST_DIRTY = true;
    STOP_SONG(N);
    if (M.ANSWER != ANSWER_CHAT) FOCUS_DONE(N);
    UPDATE_LISTEN(N);
}

void TAKE_OUTCOME(NODE& N, const MESSAGE& M) {
    N.OUTCOME = M.OUTCOME;
    R.LIST_DIRTY = true;
}

void TAKE_NOTICE(NODE& N, const MESSAGE& M) {
    N.NOTICE = M.BYTES;
    if (R.SCREEN.NOTICE != nullptr) R.SCREEN.NOTICE(N, M.BYTES);
}

void TAKE_CHAT_START(NODE& N, const MESSAGE&) {
    N.AT = NODE_STATE::CHAT;
    R.LIST_DIRTY = true;
}

void TAKE_CHAT_END(NODE& N, const MESSAGE&) {
    N.AT = NODE_STATE::INTAKE;
    N.ESC_SENT = false;
    R.LIST_DIRTY = true;
    FOCUS_DONE(N);
}

void TAKE_CHIP_STATE(NODE& N, const MESSAGE& M) {
    if (!IN_TIME(N, M.POS, M.POS)) return;
    N.AWAIT_STATE = false;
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
    if (!IN_TIME(N, M.POS, M.POS + static_cast<int64_t>(M.SAMPLES))) return;
    if (N.STREAM == nullptr && HEARS(N)) START_SONG(N, M.POS);
    for (const CHIP_WRITE& W : M.WRITES) N.REGS[W.REG] = W.VALUE;
    if (N.STREAM != nullptr) {
        std::lock_guard<std::mutex> G(STREAM_LOCK); // once for the frame's writes
        for (const CHIP_WRITE& W : M.WRITES)
            platform::SOUND_STREAM_WRITE(N.STREAM, W.POS, W.REG, W.VALUE);
    }
    N.CONFIRMED = std::max(N.CONFIRMED, M.POS + static_cast<int64_t>(M.SAMPLES));
}

// Run by the loop, where the other nodes are kept going meanwhile. Only as the answer to an
// ESC this console sent in the chat: no door opens a shell here of its own accord.
void TAKE_SHELL(NODE& N, const MESSAGE&) {
    if (N.AT != NODE_STATE::CHAT || !N.ESC_SENT) {
        BAD(N);
        return;
    }
    N.ESC_SENT = false;
    R.SHELLS_WANTED.push_back(&N);
}

void TAKE_BYE(NODE& N, const MESSAGE&) {
    N.GONE = true;
    N.BYE = true;
    N.END = NODE_END::BYE;
}

using TAKER = void (*)(NODE& N, const MESSAGE& M);
using TAKER_TABLE = std::array<TAKER, T_LAST + 1>;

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
    T[T_OUTCOME] = TAKE_OUTCOME;
    T[T_NOTICE] = TAKE_NOTICE;
    return T;
}
constexpr TAKER_TABLE TAKERS = MAKE_TAKERS();

void TAKE_FRAME(NODE& N, const MESSAGE& M) {
    if (M.TYPE != T_HELLO && !N.GREETED) { // nothing counts before the door's HELLO
        BAD(N);
        return;
    }
    if (PASSED_OVER(N, M)) return;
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
            // Closed before its HELLO: the door would not have this console.
            N.END = !N.GREETED ? NODE_END::REFUSED : N.BYE ? NODE_END::BYE : NODE_END::CLOSED;
            return;
        }
        N.IN.FEED(BUF, static_cast<size_t>(G));
        MESSAGE M;
        FRAME_READER::RESULT RES = FRAME_READER::MORE;
        while (!N.GONE && (RES = N.IN.NEXT(&M)) == FRAME_READER::GOT) TAKE_FRAME(N, M);
        if (RES == FRAME_READER::BAD) BAD(N);
        // A short read took all there was: what comes later wakes the loop again (the set
        // is level-triggered, and a node outside it is read at every turn).
        if (static_cast<size_t>(G) < sizeof BUF) return;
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

// Attaches to every node socket of FOLDER not attached yet: the paths attached looked up
// by hash, so that a scan costs in step with the nodes, not with their square.
void SCAN_ONE(const std::string& FOLDER) {
    DIR* D = opendir(FOLDER.c_str());
    if (D == nullptr) return;
    std::unordered_set<std::string> HAVE;
    HAVE.reserve(R.NODES.size());
    for (auto& N : R.NODES) HAVE.insert(N->PATH);
    while (dirent* E = readdir(D)) {
        int SEAT = 1;
        const int NUMBER = NODE_OF_SOCKET_NAME(E->d_name, &SEAT);
        if (NUMBER < 0) continue;
        std::string PATH = FOLDER + "/" + E->d_name;
        if (HAVE.count(PATH) != 0) continue;
        struct stat ST;
        if (lstat(PATH.c_str(), &ST) != 0 || !S_ISSOCK(ST.st_mode)) continue;
        auto N = CONNECT(PATH, NUMBER, true);
        if (!N) continue;
        N->SEAT = SEAT;
        R.NODES.push_back(std::move(N));
    }
    closedir(D);
}

void SCAN_FOLDER() {
    R.SCANNED_NS = platform::NOW_NS();
    for (const std::string& F : R.FOLDERS) SCAN_ONE(F);
}

std::string LABEL_OF(int NUMBER, int SEAT) {
    std::string L = std::to_string(NUMBER);
    if (SEAT > 1) L.append("-").append(std::to_string(SEAT));
    return L;
}

NODE_ROW ROW_OF(const NODE& N) {
    NODE_ROW W;
    W.LABEL = LABEL_OF(N.NUMBER, N.SEAT);
    W.NUMBER = N.NUMBER;
    W.SEAT = N.SEAT;
    W.LIVE = !N.GONE;
    W.AT = N.AT;
    W.NAME = N.NAME;
    W.REASON = N.REASON;
    W.OUTCOME = N.OUTCOME;
    W.END = N.END;
    W.N = N.GONE ? nullptr : &N;
    return W;
}

// A node that goes is kept for the list, with why.
void REMEMBER_GONE(const NODE& N) {
    R.LAST_END = N.END;
    if (!N.GREETED) return; // never a node here
    NODE_ROW W = ROW_OF(N);
    W.LIVE = false;
    W.N = nullptr;
    R.WENT.push_front(W);
    if (R.WENT.size() > WENT_KEPT) R.WENT.pop_back();
}

std::string FOLDER_OF(const std::string& PATH) {
    size_t SLASH = PATH.rfind('/');
    if (SLASH == std::string::npos) return ".";
    return SLASH == 0 ? "/" : PATH.substr(0, SLASH);
}

} // namespace

void CONSOLE_BEGIN(const std::string& SOUND, CONSOLE_SCREEN SCREEN) {
    R = CONSOLE_RUN{};
    // A set of its own for the run: nothing of an earlier run's nodes is reported.
    if (EPOLL_FD >= 0) close(EPOLL_FD);
    EPOLL_FD = epoll_create1(EPOLL_CLOEXEC);
    KEYS_IN_SET = KEYS_REFUSED = WAKE_IN_SET = -1;
    R.SOUND = SOUND;
    R.SCREEN = SCREEN;
    platform::ON_EXIT(CLOSE_SONGS_AT_EXIT);
}

void CONSOLE_WATCH(const std::string& FOLDER) {
    if (R.FOLDER.empty()) R.FOLDER = FOLDER;
    if (std::find(R.FOLDERS.begin(), R.FOLDERS.end(), FOLDER) == R.FOLDERS.end())
        R.FOLDERS.push_back(FOLDER);
    SCAN_ONE(FOLDER);
    R.SCANNED_NS = platform::NOW_NS();
}

bool CONSOLE_ATTACH(const std::string& PATH) {
    auto N = CONNECT(PATH, 0, false);
    if (!N) return false;
    R.SINGLE = true;
    R.FOLDER = FOLDER_OF(PATH);
    R.FOLDERS = {R.FOLDER};
    R.NODES.push_back(std::move(N));
    R.FOCUS = R.NODES.back().get();
    return true;
}

bool CONSOLE_REATTACH() {
    if (!R.SINGLE || R.NODES.empty()) return false;
    NODE& OLD = *R.NODES.front();
    auto N = CONNECT(OLD.PATH, 0, true);
    if (!N) return false;
    STOP_SONG(OLD);
    std::erase(R.SHELLS_WANTED, &OLD);
    CLOSE_NODE(OLD);
    R.NODES.front() = std::move(N);
    R.FOCUS = R.NODES.front().get();
    R.LAST_END = NODE_END::NONE;
    return true;
}

void CONSOLE_SCAN_IF_DUE() {
    if (R.SINGLE || platform::NOW_NS() - R.SCANNED_NS <= SCAN_NS) return;
    size_t BEFORE = R.NODES.size();
    SCAN_FOLDER();
    if (R.NODES.size() != BEFORE) R.LIST_DIRTY = true;
}

bool CONSOLE_SERVICE(int TIMEOUT_MS, int KEY_FD) {
    // The nodes by descriptor, for the set's events; the set kept in step with the nodes
    // (the callers may add nodes of their own), with no call to the kernel for a node
    // whose watch has not changed.
    static std::vector<NODE*> BY_FD;
    BY_FD.clear();
    bool UNWATCHED = false;
    for (auto& N : R.NODES) {
        WATCH(*N);
        if (N->GONE) continue; // dropped at the next turn of the loop; nothing more to read
        if (N->FD >= 0 && static_cast<size_t>(N->FD) >= BY_FD.size())
            BY_FD.resize(static_cast<size_t>(N->FD) + 1, nullptr);
        if (N->FD >= 0) BY_FD[static_cast<size_t>(N->FD)] = N.get();
        UNWATCHED = UNWATCHED || !N->WATCHED;
    }
    WATCH_KEYS(KEY_FD, BY_FD);
    const int WAKE = platform::WAKE_FD();
    if (WAKE >= 0 && WAKE != WAKE_IN_SET && SET_ADD(WAKE)) WAKE_IN_SET = WAKE;
    bool KEYS = false;
    auto TAKE = [&](const epoll_event& E) {
        const int FD = E.data.fd;
        NODE* N = static_cast<size_t>(FD) < BY_FD.size() ? BY_FD[static_cast<size_t>(FD)] : nullptr;
        if (N == nullptr) {
            KEYS = KEYS || FD == KEYS_IN_SET;
            if (FD == WAKE_IN_SET) platform::WAKE_DRAIN();
            return;
        }
        if (N->GONE) return;
        if ((E.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) READ_NODE(*N);
        if ((E.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 && !N->OUTBUF.empty()) SEND(*N, "");
    };
    // One wait on the set when the keys and the wake-up are in it; else a poll beside it.
    int WAIT_MS = TIMEOUT_MS;
    bool SET_READY = true;
    if (EPOLL_FD < 0 || (KEY_FD >= 0 && KEY_FD != KEYS_IN_SET) ||
        (WAKE >= 0 && WAKE != WAKE_IN_SET)) {
        pollfd FDS[3] = {{KEY_FD != KEYS_IN_SET ? KEY_FD : -1, POLLIN, 0}, // -1: not polled
                         {WAKE != WAKE_IN_SET ? WAKE : -1, POLLIN, 0},
                         {EPOLL_FD, POLLIN, 0}};
        poll(FDS, 3, TIMEOUT_MS);
        if ((FDS[1].revents & POLLIN) != 0) platform::WAKE_DRAIN();
        KEYS = (FDS[0].revents & (POLLIN | POLLHUP)) != 0;
        WAIT_MS = 0;
        SET_READY = (FDS[2].revents & POLLIN) != 0;
    }
    epoll_event EV[64];
    for (int ROUNDS = 0; SET_READY && ROUNDS < 8; ROUNDS++) {
        const int GOT = epoll_wait(EPOLL_FD, EV, 64, ROUNDS == 0 ? WAIT_MS : 0);
        for (int I = 0; I < GOT; I++) TAKE(EV[I]);
        SET_READY = GOT == 64;
    }
    platform::BREAK_NOTICE();
    if (UNWATCHED)
        for (NODE* N : BY_FD)
            if (N != nullptr && !N->WATCHED && !N->GONE) {
                READ_NODE(*N);
                if (!N->OUTBUF.empty()) SEND(*N, "");
            }
    return KEY_FD >= 0 && KEYS;
}

void CONSOLE_KEYS(const std::string& KEYS) {
    if (KEYS.empty() || R.FOCUS == nullptr) return;
    // A lone ESC in the chat (not the start of a key's sequence) may bring a SHELL back.
    if (R.FOCUS->AT == NODE_STATE::CHAT)
        for (size_t I = 0; I < KEYS.size(); I++)
            if (KEYS[I] == 0x1B &&
                (I + 1 == KEYS.size() || (KEYS[I + 1] != '[' && KEYS[I + 1] != 'O')))
                R.FOCUS->ESC_SENT = true;
    std::string F;
    PUT_BYTES(&F, T_KEYS, reinterpret_cast<const uint8_t*>(KEYS.data()), KEYS.size());
    SEND(*R.FOCUS, F);
}

int CONSOLE_WAIT_MS(int MOST_MS) {
    int64_t WAIT_NS = int64_t{MOST_MS} * 1'000'000;
    const int64_t NOW = platform::NOW_NS();
    for (auto& N : R.NODES) {
        if (N->STREAM != nullptr && platform::SOUND_STREAM_HEARD(N->STREAM))
            WAIT_NS = std::min(WAIT_NS, HEARD_STEP_NS);
        else if (N->STREAM == nullptr && N->SOUND_FAILED && HEARS(*N))
            WAIT_NS = std::min(WAIT_NS, std::max<int64_t>(0, N->BELL_AT_NS + BELL_NS - NOW));
    }
    return static_cast<int>((WAIT_NS + 999'999) / 1'000'000); // never woken before it is due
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
    bool LOST_FOCUS = false;
    for (auto IT = R.NODES.begin(); IT != R.NODES.end();) {
        NODE* N = IT->get();
        if (!N->GONE) {
            ++IT;
            continue;
        }
        bool WAS_FOCUS = R.FOCUS == N;
        STOP_SONG(*N);
        if (WAS_FOCUS) R.FOCUS = nullptr;
        LOST_FOCUS = LOST_FOCUS || WAS_FOCUS;
        std::erase(R.SHELLS_WANTED, N);
        REMEMBER_GONE(*N);
        CLOSE_NODE(*N);
        IT = R.NODES.erase(IT);
        R.LIST_DIRTY = true;
    }
    if (LOST_FOCUS) UPDATE_LISTEN_ALL();
}

void CONSOLE_FOCUS(NODE* N) {
    if (R.FOCUS != nullptr && R.FOCUS != N) STOP_SONG(*R.FOCUS);
    const bool MOVED = R.FOCUS != N;
    R.FOCUS = N;
    if (MOVED) UPDATE_LISTEN_ALL();
    if (N == nullptr) {
        R.LIST_DIRTY = true;
        return;
    }
    if (R.SCREEN.SHOW != nullptr) R.SCREEN.SHOW(*N);
    // A door that has sent its chip all along: its song from where it stands. Else from the
    // state the door sends in answer to the LISTEN just sent.
    if (N->AT == NODE_STATE::PAGING && N->CONFIRMED >= 0 && N->LISTENING && !N->AWAIT_STATE)
        START_SONG(*N, N->CONFIRMED);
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

std::vector<NODE_ROW> CONSOLE_NODE_LIST() {
    std::vector<NODE_ROW> LIVE;
    for (auto& N : R.NODES)
        if (N->GREETED && !N->GONE) LIVE.push_back(ROW_OF(*N));
    std::sort(LIVE.begin(), LIVE.end(), [](const NODE_ROW& A, const NODE_ROW& B) {
        return A.NUMBER != B.NUMBER ? A.NUMBER < B.NUMBER : A.SEAT < B.SEAT;
    });
    LIVE.insert(LIVE.end(), R.WENT.begin(), R.WENT.end());
    return LIVE;
}

std::string CONSOLE_WHY_GONE(const NODE_ROW& W) {
    switch (W.END) {
    case NODE_END::REFUSED:
        return "refused this console";
    case NODE_END::BAD_FRAME:
        return "closed: it sent a bad frame";
    case NODE_END::STALLED:
        return "closed: it took nothing from this console";
    default:
        break;
    }
    // A page under way when the door went, with no word of how it ended: the caller went.
    const bool PAGING = W.AT == NODE_STATE::PAGING && W.OUTCOME == 0;
    switch (PAGING ? static_cast<uint8_t>(OUTCOME_HUNGUP) : W.OUTCOME) {
    case OUTCOME_HUNGUP:
        return "the caller hung up";
    case OUTCOME_MISSED:
        return "the page was not answered";
    case OUTCOME_ABORTED:
        return "the page was aborted";
    case OUTCOME_REFUSED:
        return "refused: outside paging hours";
    case OUTCOME_ANSWERED:
        return "answered; the chat is over";
    default:
        break;
    }
    if (W.END == NODE_END::CLOSED && W.AT == NODE_STATE::CHAT) return "the caller hung up";
    return W.END == NODE_END::CLOSED ? "closed without a goodbye" : "ended";
}

std::vector<JOURNAL_PAGE> CONSOLE_PAGES() {
    return JOURNAL_GATHER(R.FOLDERS);
}

void CONSOLE_ACK_PAGES() {
    std::vector<JOURNAL_PAGE> ALL = CONSOLE_PAGES();
    for (const std::string& F : R.FOLDERS) {
        std::string NEWEST;
        for (const JOURNAL_PAGE& P : ALL)
            if (P.FOLDER == F && P.R.TIME > NEWEST) NEWEST = P.R.TIME;
        if (!NEWEST.empty() && NEWEST > SEEN_READ(F)) SEEN_WRITE(F, NEWEST);
    }
}

void CONSOLE_BYE() {
    for (auto& N : R.NODES)
        if (!N->GONE) SEND_EMPTY(*N, T_BYE);
}

void CONSOLE_STOP_SONGS() {
    for (auto& N : R.NODES) STOP_SONG(*N);
}

} // namespace sysop
