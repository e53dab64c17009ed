// The door's side of the console socket: the socket in the console folder, the consoles
// attached to it (their credentials, their frames, their backlog), the screen replay, the
// keys injected as the local keyboard's, the chip's writes handed over from the sound
// thread, the shell a console opens for ESC in the chat, and each page's outcome: told to
// the consoles, written to the page journal, and handed to the notify command.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/diag/diag.h"
#include "platform/process/process.h"
#include "platform/sound/sound.h"
#include "platform/terminal/terminal.h"
#include "sysop/door_side/door_side.h"
#include "sysop/journal/journal.h"
#include "sysop/notify/notify.h"

namespace sysop {

namespace {

constexpr int64_t BACKLOG_DROP_NS = 2'000'000'000; // a console this far behind is dropped
constexpr size_t BACKLOG_MAX_BYTES = 8u << 20;     // or this far, whichever comes first
constexpr size_t REPLAY_BYTES = 16384;             // the screen so far, for a console attaching
constexpr size_t PENDING_MAX_BYTES = 4u << 20;     // chip frames the door's thread has not taken
constexpr int MAX_CONSOLES = 8;
constexpr int LISTEN_BACKLOG = 8;
constexpr int SHELL_POLL_MS = 50;
constexpr size_t NOTICES_KEPT = 32; // the last diagnostics, for the consoles that attach later
// How long an end on the signal thread waits for the door's thread to let the consoles go.
constexpr int64_t SIGNAL_END_WAIT_MS = 200;

struct CONSOLE {
    explicit CONSOLE(int F) : FD(F) {}
    int FD;
    FRAME_READER IN{SIDE::DOOR};
    std::string OUT;
    size_t SENT = 0;
    int64_t BACKLOG_SINCE_NS = -1;
    bool GREETED = false;  // its HELLO has come
    uint16_t VERSION = 1;  // the version spoken, once greeted
    bool LISTENING = true; // takes the chip frames (a version 2 console may say otherwise)
    bool GONE = false;
    uint64_t NOTICES_HAD = 0; // the number of the last notice it was given
};

struct DOOR_SIDE {
    int LISTEN = -1;
    std::string PATH;
    int16_t NODE = 1;
    std::vector<std::unique_ptr<CONSOLE>> CONSOLES;
    std::string REPLAY;
    bool PAGING = false;
    bool CHATTING = false;
    std::string NAME, REASON;
    std::string LABEL = "1"; // the node as the socket's name gives it: "1", "1-2"
    std::string JOURNAL;     // the page journal's path; empty when there is none
    int64_t PAGED_AT_NS = 0;
    CONSOLE* KEYS_FROM = nullptr; // the console whose keys came last
    CONSOLE* SHELL_AT = nullptr;  // the console running a shell for the door
    bool SHELL_BACK = false;
    uint64_t EVENTS = 0;
};
DOOR_SIDE S;

// The consoles (S.CONSOLES, their buffers and sockets) are the door's thread's, but for
// the end on the signal thread (SIGHUP, SIGTERM), which tells them too when the door's
// thread lets them go in time. Held by the door's thread while it works on them, never
// while it waits; recursive, for a diagnostic that a piece of this room reports.
std::recursive_mutex CONSOLES_LOCK;
using HOLD = std::lock_guard<std::recursive_mutex>;
bool SAID_BYE = false; // the consoles have had their goodbye: nothing more goes to them

// The door's diagnostics (the notice hook, on any thread), numbered, the last few kept
// for the consoles greeted later; given to them on the door's thread.
std::mutex NOTICE_LOCK; // guards NOTICES and NOTICE_COUNT
std::deque<std::pair<uint64_t, std::string>> NOTICES;
uint64_t NOTICE_COUNT = 0;

// The chip's side, shared with the sound thread: its registers as written so far, the
// position rendered, and the frames made for the consoles while the page is on and a
// console listens (SOUND_ON).
std::mutex CHIP_LOCK;
uint8_t MIRROR[256];
int64_t MIRROR_POS = 0;
bool SOUND_ON = false;
std::string PENDING;

// A page under way, whose outcome is still to be recorded: taken (exchanged to false) by
// whichever records it, the page's end on the door's thread or the exit's hook on any.
// The facts it covers (LABEL, JOURNAL, NAME, REASON, PAGED_AT_NS) are set before it is
// raised and not changed while it is up.
std::atomic<bool> PAGE_OPEN{false};

// Read by the exit's last hook, on whichever thread ends the program.
std::mutex PATH_LOCK;
std::string REMOVE_PATH;
dev_t REMOVE_DEV = 0;
ino_t REMOVE_INO = 0;

void WARN(const std::string& TEXT) {
    platform::DIAG("BELLRING: " + TEXT);
}

// ---- sending ----

void FLUSH(CONSOLE& C) {
    while (!C.GONE && !SAID_BYE && C.SENT < C.OUT.size()) {
        ssize_t N =
            send(C.FD, C.OUT.data() + C.SENT, C.OUT.size() - C.SENT, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (N > 0) {
            C.SENT += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            C.GONE = true;
        }
    }
    if (C.SENT == C.OUT.size()) {
        C.OUT.clear();
        C.SENT = 0;
        C.BACKLOG_SINCE_NS = -1;
        return;
    }
    if (C.SENT > 65536) {
        C.OUT.erase(0, C.SENT);
        C.SENT = 0;
    }
    int64_t NOW = platform::NOW_NS();
    if (C.BACKLOG_SINCE_NS < 0) C.BACKLOG_SINCE_NS = NOW;
    if (NOW - C.BACKLOG_SINCE_NS > BACKLOG_DROP_NS || C.OUT.size() - C.SENT > BACKLOG_MAX_BYTES)
        C.GONE = true; // it stopped reading: the door never waits for it
}

void SEND_ALL(const std::string& FRAMES) {
    if (FRAMES.empty()) return;
    HOLD G(CONSOLES_LOCK);
    for (auto& C : S.CONSOLES) {
        if (C->GONE) continue;
        C->OUT += FRAMES;
        FLUSH(*C);
    }
}

// Chip frames, to the consoles that listen.
void SEND_CHIP(const std::string& FRAMES) {
    if (FRAMES.empty()) return;
    for (auto& C : S.CONSOLES) {
        if (C->GONE || !C->LISTENING) continue;
        C->OUT += FRAMES;
        FLUSH(*C);
    }
}

// The chip frames the sound thread made, to the consoles that listen.
void TAKE_CHIP() {
    std::string FRAMES;
    {
        std::lock_guard<std::mutex> G(CHIP_LOCK);
        FRAMES.swap(PENDING);
    }
    SEND_CHIP(FRAMES);
}

void NOTICE_HOOK(const std::string& LINE) {
    std::lock_guard<std::mutex> G(NOTICE_LOCK);
    NOTICES.emplace_back(++NOTICE_COUNT, LINE);
    if (NOTICES.size() > NOTICES_KEPT) NOTICES.pop_front();
}

// The notices kept that a version 2 console has not had yet.
void GIVE_NOTICES(CONSOLE& C) {
    if (C.GONE || !C.GREETED || C.VERSION < 2) return;
    std::string F;
    {
        std::lock_guard<std::mutex> G(NOTICE_LOCK);
        for (const auto& [NUMBER, LINE] : NOTICES)
            if (NUMBER > C.NOTICES_HAD) PUT_NOTICE(&F, LINE);
        C.NOTICES_HAD = NOTICE_COUNT;
    }
    if (F.empty()) return;
    C.OUT += F;
    FLUSH(C);
}

// The chip frames are made while a console listens to the page's music, and the sound
// driver then renders in short steps; for nobody, neither.
void TELL_HEARD() {
    bool LISTENED = false;
    for (auto& C : S.CONSOLES) LISTENED = LISTENED || (!C->GONE && C->LISTENING);
    const bool ON = S.PAGING && LISTENED;
    {
        std::lock_guard<std::mutex> G(CHIP_LOCK);
        SOUND_ON = ON;
        if (!ON) PENDING.clear();
    }
    platform::SOUND_TAP_HEARD(ON);
}

// C listens to the music from here: what is pending belongs to those listening already,
// and C starts from the chip's state that follows it, both taken under one hold of the
// lock: on its LISTEN, and as it attaches (listening until it says otherwise).
void START_LISTENING(CONSOLE& C) {
    C.LISTENING = false; // not given what is pending: it starts after it
    std::string BEFORE, STATE;
    {
        std::lock_guard<std::mutex> G(CHIP_LOCK);
        BEFORE.swap(PENDING);
        if (S.PAGING) PUT_CHIP_STATE(&STATE, MIRROR_POS, MIRROR);
    }
    SEND_CHIP(BEFORE);
    C.LISTENING = true;
    C.OUT += STATE;
    FLUSH(C);
    TELL_HEARD();
}

void REAP() {
    for (auto IT = S.CONSOLES.begin(); IT != S.CONSOLES.end();) {
        CONSOLE* C = IT->get();
        if (!C->GONE) {
            ++IT;
            continue;
        }
        if (S.KEYS_FROM == C) S.KEYS_FROM = nullptr;
        if (S.SHELL_AT == C) { // a console gone during its shell counts as back
            S.SHELL_AT = nullptr;
            S.SHELL_BACK = true;
        }
        close(C->FD);
        IT = S.CONSOLES.erase(IT);
    }
    TELL_HEARD();
}

// ---- the taps ----

void SCREEN_TAP(const uint8_t* BYTES, size_t LEN) {
    if (S.LISTEN < 0) return;
    HOLD G(CONSOLES_LOCK);
    S.REPLAY.append(reinterpret_cast<const char*>(BYTES), LEN);
    if (S.REPLAY.size() > REPLAY_BYTES) {
        // Cut at a line's start, so that the replay never begins inside an escape sequence.
        size_t CUT = S.REPLAY.size() - REPLAY_BYTES;
        size_t LINE = S.REPLAY.find('\n', CUT);
        S.REPLAY.erase(0, LINE == std::string::npos ? S.REPLAY.size() : LINE + 1);
    }
    if (S.CONSOLES.empty()) return;
    TAKE_CHIP(); // what the music did before this goes first
    std::string FRAMES;
    PUT_BYTES(&FRAMES, T_SCREEN, BYTES, LEN);
    SEND_ALL(FRAMES);
}

// On the sound thread: the mirror kept, and while the page is on, the frames made.
void CHIP_TAP(const platform::SOUND_TAP_BATCH& B) {
    static thread_local std::vector<CHIP_WRITE> W;
    std::lock_guard<std::mutex> G(CHIP_LOCK);
    int64_t FIRST = B.FIRST;
    size_t I = 0;
    auto PIECE = [&](size_t UPTO, int64_t END) {
        W.clear();
        for (; I < UPTO && I < B.COUNT; I++) {
            int64_t POS = B.WRITES[I].POS;
            if (POS < FIRST) POS = FIRST;
            if (POS > END) POS = END;
            MIRROR[B.WRITES[I].REG] = B.WRITES[I].VALUE;
            W.push_back(CHIP_WRITE{POS, B.WRITES[I].REG, B.WRITES[I].VALUE});
        }
        if (SOUND_ON && END >= FIRST) PUT_CHIP_WRITES(&PENDING, FIRST, END, W.data(), W.size());
        if (END > FIRST) FIRST = END;
    };
    for (size_t R = 0; R < B.NRESTARTS; R++) {
        int64_t POS = B.RESTARTS[R].POS < FIRST ? FIRST : B.RESTARTS[R].POS;
        PIECE(B.RESTARTS[R].BEFORE, POS);
        if (SOUND_ON) PUT_CHIP_STATE(&PENDING, POS, MIRROR);
    }
    PIECE(B.COUNT, B.END < FIRST ? FIRST : B.END);
    MIRROR_POS = FIRST;
    if (PENDING.size() > PENDING_MAX_BYTES) {
        // Nobody took the frames for long: they give way to the chip's state as it stands,
        // from which the consoles go on.
        PENDING.clear();
        if (SOUND_ON) PUT_CHIP_STATE(&PENDING, MIRROR_POS, MIRROR);
    }
}

// ---- the consoles' frames ----

void TAKE_FRAME(CONSOLE& C, const MESSAGE& M) {
    if (M.TYPE == T_HELLO) {
        if (C.GREETED || !VERSIONS_MEET(M)) {
            PUT_EMPTY(&C.OUT, T_BYE);
            FLUSH(C);
            C.GONE = true;
            return;
        }
        C.GREETED = true;
        C.VERSION = VERSION_SPOKEN(M);
        return;
    }
    if (!C.GREETED || M.TYPE == T_BYE) {
        C.GONE = true;
        return;
    }
    if (M.TYPE == T_KEYS) {
        platform::TERMINAL_INJECT(reinterpret_cast<const uint8_t*>(M.BYTES.data()), M.BYTES.size());
        S.KEYS_FROM = &C;
        S.EVENTS += M.BYTES.size();
    } else if (M.TYPE == T_LISTEN && M.ON) {
        START_LISTENING(C);
    } else if (M.TYPE == T_LISTEN) {
        C.LISTENING = false;
        TELL_HEARD();
    } else if (M.TYPE == T_SHELL_DONE && S.SHELL_AT == &C) {
        S.SHELL_AT = nullptr;
        S.SHELL_BACK = true;
    }
}

void READ_CONSOLE(CONSOLE& C) {
    uint8_t BUF[4096];
    for (int ROUNDS = 0; ROUNDS < 16 && !C.GONE; ROUNDS++) {
        ssize_t N = recv(C.FD, BUF, sizeof BUF, MSG_DONTWAIT);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (N <= 0) {
            C.GONE = true;
            break;
        }
        C.IN.FEED(BUF, static_cast<size_t>(N));
        MESSAGE M;
        FRAME_READER::RESULT R = FRAME_READER::MORE;
        while (!C.GONE && (R = C.IN.NEXT(&M)) == FRAME_READER::GOT) TAKE_FRAME(C, M);
        if (R == FRAME_READER::BAD) C.GONE = true; // a broken frame: this connection only
    }
}

// A new console: its credentials, then the node's facts, the screen so far and the chip.
void ACCEPT() {
    for (;;) {
        int FD = accept4(S.LISTEN, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (FD < 0) return;
        if (!PEER_TRUSTED(FD) || static_cast<int>(S.CONSOLES.size()) >= MAX_CONSOLES) {
            close(FD); // another user's, or one too many: closed at once, told nothing
            continue;
        }
        S.EVENTS++;
        auto C = std::make_unique<CONSOLE>(FD);
        PUT_HELLO(&C->OUT, static_cast<uint16_t>(S.NODE));
        if (S.PAGING) PUT_PAGE_START(&C->OUT, S.NAME, S.REASON);
        if (S.CHATTING) PUT_EMPTY(&C->OUT, T_CHAT_START);
        PUT_BYTES(&C->OUT, T_SCREEN, reinterpret_cast<const uint8_t*>(S.REPLAY.data()),
                  S.REPLAY.size());
        S.CONSOLES.push_back(std::move(C));
        START_LISTENING(*S.CONSOLES.back());
    }
}

// ---- the key test's wait ----

void BEFORE_WAIT() {
    HOLD G(CONSOLES_LOCK);
    TAKE_CHIP();
    for (auto& C : S.CONSOLES) {
        GIVE_NOTICES(*C);
        FLUSH(*C);
    }
    REAP();
}

int POLL_FDS(pollfd* FDS, int MAX) {
    HOLD G(CONSOLES_LOCK);
    int N = 0;
    if (S.LISTEN >= 0 && N < MAX) FDS[N++] = pollfd{S.LISTEN, POLLIN, 0};
    for (auto& C : S.CONSOLES) {
        if (N >= MAX) break;
        short EV = POLLIN;
        if (C->SENT < C->OUT.size()) EV |= POLLOUT;
        FDS[N++] = pollfd{C->FD, EV, 0};
    }
    return N;
}

void AFTER_WAIT() {
    if (S.LISTEN < 0) return;
    HOLD G(CONSOLES_LOCK);
    ACCEPT();
    for (auto& C : S.CONSOLES) READ_CONSOLE(*C);
    for (auto& C : S.CONSOLES) {
        GIVE_NOTICES(*C); // a console just greeted: the faults so far
        FLUSH(*C);
    }
    REAP();
}

uint64_t EVENTS() {
    return S.EVENTS;
}

const platform::WAIT_SOURCE SOURCE = {BEFORE_WAIT, POLL_FDS, AFTER_WAIT, EVENTS, nullptr};

// The last hook: the socket goes, on every way out; only while it is still ours.
void REMOVE_SOCKET() {
    std::lock_guard<std::mutex> G(PATH_LOCK);
    if (REMOVE_PATH.empty()) return;
    struct stat ST;
    if (lstat(REMOVE_PATH.c_str(), &ST) == 0 && ST.st_dev == REMOVE_DEV && ST.st_ino == REMOVE_INO)
        unlink(REMOVE_PATH.c_str());
    REMOVE_PATH.clear();
}

// The socket at PATH may have a door on it. Only a refused connection says it is a dead
// door's, to be replaced; anything else (a door with a full backlog, no descriptor to ask
// with) leaves it standing. Never waits.
bool ALIVE(const std::string& PATH) {
    int FD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FD < 0) return true;
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
    bool DEAD =
        connect(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 && errno == ECONNREFUSED;
    close(FD);
    return !DEAD;
}

enum class OPENED { YES, IN_USE, NO };

OPENED OPEN_SOCKET(const std::string& PATH) {
    sockaddr_un A{};
    if (PATH.size() >= sizeof A.sun_path) {
        WARN("the console socket's path is too long: " + PATH + "; no console socket.");
        return OPENED::NO;
    }
    struct stat ST;
    if (lstat(PATH.c_str(), &ST) == 0) {
        if (!S_ISSOCK(ST.st_mode)) {
            WARN(PATH + " is in the way and is not a socket; no console socket.");
            return OPENED::NO;
        }
        if (ALIVE(PATH)) return OPENED::IN_USE;
        unlink(PATH.c_str()); // a dead door's
    }
    int FD = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FD < 0) return OPENED::NO;
    A.sun_family = AF_UNIX;
    memcpy(A.sun_path, PATH.c_str(), PATH.size() + 1);
    if (bind(FD, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        chmod(PATH.c_str(), 0600) != 0 || listen(FD, LISTEN_BACKLOG) != 0 ||
        lstat(PATH.c_str(), &ST) != 0) {
        WARN("the console socket " + PATH + " cannot be opened: " + strerror(errno) +
             "; no console socket.");
        close(FD);
        return OPENED::NO;
    }
    S.LISTEN = FD;
    S.PATH = PATH;
    std::lock_guard<std::mutex> G(PATH_LOCK);
    REMOVE_PATH = PATH;
    REMOVE_DEV = ST.st_dev;
    REMOVE_INO = ST.st_ino;
    return OPENED::YES;
}

void BLANK_CONTROLS(std::string* T) {
    for (char& C : *T)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = ' ';
}

// ESC in the chat at a console (the terminal's shell for an injected key): that console
// opens a shell on its own machine, and the door waits until it reports back or goes away.
void SHELL_AT_CONSOLE() {
    {
        HOLD G(CONSOLES_LOCK);
        if (S.KEYS_FROM == nullptr) return; // it has gone meanwhile
        CONSOLE* C = S.KEYS_FROM;
        PUT_EMPTY(&C->OUT, T_SHELL);
        FLUSH(*C);
        S.SHELL_AT = C;
        S.SHELL_BACK = false;
        REAP();
    }
    platform::WAIT_BEFORE(); // the caller's notice goes out before the wait for the console
    while (!S.SHELL_BACK) {
        BEFORE_WAIT();
        if (S.SHELL_BACK) break;
        pollfd FDS[MAX_CONSOLES + 1];
        int N = POLL_FDS(FDS, MAX_CONSOLES + 1);
        poll(FDS, static_cast<nfds_t>(N), SHELL_POLL_MS);
        platform::PLATFORM_PARK_IF_ENDING();
        AFTER_WAIT();
    }
    S.SHELL_AT = nullptr;
}

// ---- a page's outcome ----

uint32_t WAITED_S() {
    const int64_t NS = platform::NOW_NS() - S.PAGED_AT_NS;
    return NS <= 0 ? 0 : static_cast<uint32_t>(NS / 1'000'000'000);
}

// The journal's record and the notify command's event; on any thread (the exit's hook).
void RECORD(uint8_t OUTCOME, uint32_t WAITED) {
    if (!S.JOURNAL.empty()) {
        std::string WHY;
        PAGE_RECORD R{JOURNAL_TIME_NOW(), S.LABEL, OUTCOME, WAITED, S.NAME, S.REASON};
        if (!JOURNAL_APPEND(S.JOURNAL, R, &WHY))
            WARN("the page journal " + S.JOURNAL + " cannot be written: " + WHY);
    }
    if (OUTCOME != OUTCOME_REFUSED) NOTIFY({OUTCOME_WORD(OUTCOME), S.LABEL, S.NAME, S.REASON});
}

// The outcome to the consoles that speak version 2.
void TELL_OUTCOME(uint8_t OUTCOME, uint32_t WAITED) {
    HOLD G(CONSOLES_LOCK);
    std::string F;
    PUT_OUTCOME(&F, OUTCOME, WAITED);
    for (auto& C : S.CONSOLES) {
        if (C->GONE || !C->GREETED || C->VERSION < 2) continue;
        C->OUT += F;
        FLUSH(*C);
    }
}

// The consoles told of a page still open (the caller went), given the last notices, then
// goodbye; once. Called with CONSOLES_LOCK held.
void TELL_THE_END() {
    if (SAID_BYE) return;
    if (PAGE_OPEN.exchange(false)) {
        const uint32_t WAITED = WAITED_S();
        TAKE_CHIP();
        TELL_OUTCOME(OUTCOME_HUNGUP, WAITED);
        RECORD(OUTCOME_HUNGUP, WAITED);
    }
    std::string F;
    PUT_EMPTY(&F, T_BYE);
    for (auto& C : S.CONSOLES) {
        if (C->GONE || !C->GREETED) continue;
        GIVE_NOTICES(*C);
        C->OUT += F;
        FLUSH(*C);
    }
    SAID_BYE = true;
}

// An exit-send hook, on the door's own thread (its EXIT): the consoles told, then goodbye.
void BYE_AT_EXIT() {
    HOLD G(CONSOLES_LOCK);
    TELL_THE_END();
}

// An exit hook, on whichever thread ends the program; on the signal thread (the BBS's
// SIGHUP or SIGTERM) the first to run. The consoles are told as at EXIT when the door's
// thread lets them go within SIGNAL_END_WAIT_MS: every send is non-blocking and every
// buffer holds whole frames, so the goodbye follows the last whole frame. Else (the door's
// thread held on somewhere) only the journal and the command, and the consoles see the
// socket close.
void END_AT_EXIT() {
    // Tried, not waited on: a wait with a deadline is one the thread sanitizer cannot follow.
    std::unique_lock<std::recursive_mutex> G(CONSOLES_LOCK, std::defer_lock);
    const int64_t UNTIL_NS = platform::NOW_NS() + SIGNAL_END_WAIT_MS * 1'000'000;
    while (!G.try_lock() && platform::NOW_NS() < UNTIL_NS) usleep(1000);
    if (G.owns_lock()) {
        TELL_THE_END();
        return;
    }
    if (PAGE_OPEN.exchange(false)) RECORD(OUTCOME_HUNGUP, WAITED_S());
}

// The folder of a path: the journal goes beside a socket named by BELLRING_CONSOLE.
std::string FOLDER_OF(const std::string& PATH) {
    size_t SLASH = PATH.rfind('/');
    if (SLASH == std::string::npos) return ".";
    return SLASH == 0 ? "/" : PATH.substr(0, SLASH);
}

// The socket in FOLDER: node<N>.sock, or the next free seat when another door has it.
void OPEN_IN_FOLDER(const std::string& FOLDER, int16_t NODE) {
    HOLD G(CONSOLES_LOCK);
    for (int SEAT = 1; SEAT <= MAX_SEATS; SEAT++) {
        const OPENED O = OPEN_SOCKET(FOLDER + "/" + SOCKET_NAME(NODE, SEAT));
        if (O == OPENED::NO) return;
        if (O == OPENED::YES) {
            if (SEAT > 1) S.LABEL.append("-").append(std::to_string(SEAT));
            return;
        }
    }
    WARN("every console socket of node " + std::to_string(NODE) + " in " + FOLDER +
         " is in use; no console socket.");
}

} // namespace

void SYSOP_START(int16_t NODE) {
    if (S.LISTEN >= 0) return;
    S.NODE = NODE;
    S.LABEL = std::to_string(NODE);
    platform::PLATFORM_INIT();
    platform::DIAG_NOTICE_SET(NOTICE_HOOK);
    // Registered first: the socket goes on every way out from here on.
    platform::ON_EXIT_LAST(REMOVE_SOCKET);
    platform::ON_EXIT(END_AT_EXIT);
    platform::ON_EXIT_SEND(BYE_AT_EXIT);
    const char* HOW = getenv("BELLRING_CONSOLE");
    const bool OFF = HOW != nullptr && strcmp(HOW, "off") == 0;
    const bool NAMED = HOW != nullptr && strncmp(HOW, "unix:", 5) == 0 && HOW[5] != 0;
    std::string FOLDER;
    if (NAMED) {
        FOLDER = FOLDER_OF(HOW + 5);
    } else {
        std::string WHY;
        FOLDER = CONSOLE_DIR_FOR_DOOR(&WHY);
        if (FOLDER.empty())
            WARN("the console folder " + WHY + "; no console socket, no page journal.");
    }
    if (!FOLDER.empty()) S.JOURNAL = FOLDER + "/" + JOURNAL_NAME;
    if (OFF || FOLDER.empty()) return;
    if (NAMED) {
        if (OPEN_SOCKET(HOW + 5) == OPENED::IN_USE)
            WARN(std::string("another door is using ") + (HOW + 5) + "; no console socket.");
    } else {
        OPEN_IN_FOLDER(FOLDER, NODE);
    }
    if (S.LISTEN < 0) return;
    platform::WAIT_SOURCE_ADD(&SOURCE);
    platform::TERMINAL_TAP_SET(SCREEN_TAP);
    platform::TERMINAL_INJECTING(true);
    platform::TERMINAL_INJECTED_SHELL_SET(SHELL_AT_CONSOLE);
    platform::SOUND_TAP_SET(CHIP_TAP);
}

void SYSOP_CALLER(const char* NAME, const char* REASON) {
    if (PAGE_OPEN.load()) return; // the facts of the page under way stay as they are
    S.NAME = NAME;
    S.REASON = REASON;
    BLANK_CONTROLS(&S.NAME);
    BLANK_CONTROLS(&S.REASON);
}

void SYSOP_PAGE_START(const char* NAME, const char* REASON) {
    SYSOP_CALLER(NAME, REASON);
    SYSOP_PAGE_START();
}

void SYSOP_PAGE_START() {
    HOLD G(CONSOLES_LOCK);
    if (S.PAGING) return;
    S.PAGING = true;
    TELL_HEARD();
    S.PAGED_AT_NS = platform::NOW_NS();
    PAGE_OPEN.store(true);
    NOTIFY({"page", S.LABEL, S.NAME, S.REASON});
    if (S.LISTEN < 0) return;
    std::string FRAMES;
    PUT_PAGE_START(&FRAMES, S.NAME, S.REASON);
    SEND_ALL(FRAMES);
    {
        std::lock_guard<std::mutex> G(CHIP_LOCK);
        if (SOUND_ON) PUT_CHIP_STATE(&PENDING, MIRROR_POS, MIRROR);
    }
    TAKE_CHIP();
}

void SYSOP_PAGE_END(uint8_t ANSWER) {
    HOLD G(CONSOLES_LOCK);
    if (!S.PAGING) return;
    S.PAGING = false;
    const uint8_t OUTCOME = ANSWER == ANSWER_CHAT      ? OUTCOME_ANSWERED
                            : ANSWER == ANSWER_ABORTED ? OUTCOME_ABORTED
                                                       : OUTCOME_MISSED;
    const uint32_t WAITED = WAITED_S();
    const bool MINE = PAGE_OPEN.exchange(false);
    if (S.LISTEN >= 0) {
        TAKE_CHIP(); // the music's last frames, then the chip falls silent for the consoles
        if (MINE) TELL_OUTCOME(OUTCOME, WAITED);
    }
    TELL_HEARD();
    if (MINE) RECORD(OUTCOME, WAITED);
    if (S.LISTEN < 0) return;
    std::string FRAMES;
    PUT_PAGE_END(&FRAMES, ANSWER);
    SEND_ALL(FRAMES);
}

void SYSOP_PAGE_REFUSED() {
    HOLD G(CONSOLES_LOCK);
    if (S.PAGING || PAGE_OPEN.load()) return;
    TELL_OUTCOME(OUTCOME_REFUSED, 0);
    RECORD(OUTCOME_REFUSED, 0);
}

void SYSOP_CHAT_START() {
    HOLD G(CONSOLES_LOCK);
    S.CHATTING = true;
    std::string FRAMES;
    PUT_EMPTY(&FRAMES, T_CHAT_START);
    SEND_ALL(FRAMES);
}

void SYSOP_CHAT_END() {
    HOLD G(CONSOLES_LOCK);
    if (!S.CHATTING) return;
    S.CHATTING = false;
    std::string FRAMES;
    PUT_EMPTY(&FRAMES, T_CHAT_END);
    SEND_ALL(FRAMES);
}

std::string SYSOP_SOCKET() {
    return S.LISTEN >= 0 ? S.PATH : "";
}

void SYSOP_RESET() {
    HOLD G(CONSOLES_LOCK);
    platform::DIAG_NOTICE_SET(nullptr);
    {
        std::lock_guard<std::mutex> N(NOTICE_LOCK);
        NOTICES.clear();
        NOTICE_COUNT = 0;
    }
    SAID_BYE = false;
    for (auto& C : S.CONSOLES) close(C->FD);
    S.CONSOLES.clear();
    if (S.LISTEN >= 0) close(S.LISTEN);
    REMOVE_SOCKET();
    platform::TERMINAL_TAP_SET(nullptr);
    platform::TERMINAL_INJECTING(false);
    platform::TERMINAL_INJECTED_SHELL_SET(nullptr);
    platform::SOUND_TAP_SET(nullptr);
    platform::SOUND_TAP_HEARD(false);
    S = DOOR_SIDE{};
    PAGE_OPEN.store(false);
    std::lock_guard<std::mutex> C(CHIP_LOCK);
    memset(MIRROR, 0, sizeof MIRROR);
    MIRROR_POS = 0;
    SOUND_ON = false;
    PENDING.clear();
}

} // namespace sysop
