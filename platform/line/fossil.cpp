// The caller's line in the FOSSIL driver's place: the line BELLRING_COM<n> names (a serial
// device, an inherited descriptor, a TCP connection, or standard input and output, telnet
// or not), its own receive buffer, the carrier watch, the calls 01h to 05h and their trace
// lines.
#include "platform/line/fossil.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/line/private/telnet.h"
#include "platform/process/process.h"
#include "platform/trace/trace.h"

namespace platform {
namespace {

constexpr size_t RX_BYTES = 4096; // the receive buffer, as a FOSSIL driver's
constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;
constexpr uint16_t ST_CARRIER = 0x0080;
constexpr uint16_t ST_DATA = 0x0100;
constexpr int CONNECT_TIMEOUT_MS = 10000;

enum class KIND { DEVICE, INHERITED, TCP, STDIO };

const char* const STDIO_NAME = "stdio";

struct LINE {
    KIND HOW = KIND::DEVICE;
    int FD = -1;  // received from (and sent to, but for standard input and output)
    int OUT = -1; // sent to
    bool OUT_SOCKET = false;
    bool TELNET = false;
    bool SOCKET = false;
    bool TTY = false;
    bool GONE = false;    // the other side has gone: no carrier
    bool CR_HELD = false; // telnet: a CR sent, waiting to see whether LF follows
    bool RESTORE = false; // the descriptor's terminal settings are to go back
    uint8_t RX[RX_BYTES]; // received bytes, after the telnet filter
    size_t HEAD = 0, COUNT = 0;
    TELNET_RX FILTER;
};

std::map<int, std::unique_ptr<LINE>> LINES;
uint64_t EVENTS = 0;
std::map<int, std::string> DEFAULTS; // by port: the line when BELLRING_COM<n> is not set

// Terminal settings to put back, readable from the exit path on any thread.
struct SAVED_SETTINGS {
    int FD;
    termios SETTINGS;
};
std::mutex SAVED_LOCK;
std::map<int, SAVED_SETTINGS> SAVED; // by port

void SAVE_SETTINGS(int PORT, int FD, const termios& T) {
    std::lock_guard<std::mutex> G(SAVED_LOCK);
    SAVED[PORT] = SAVED_SETTINGS{FD, T};
}

void PUT_SETTINGS_BACK(int PORT) {
    std::lock_guard<std::mutex> G(SAVED_LOCK);
    auto IT = SAVED.find(PORT);
    if (IT == SAVED.end()) return;
    tcsetattr(IT->second.FD, TCSANOW, &IT->second.SETTINGS);
    SAVED.erase(IT);
}

// Raw 8-bit, byte at a time, no echo, no signals, no output processing.
bool MAKE_RAW(int PORT, LINE* L) {
    termios T;
    if (tcgetattr(L->FD, &T) != 0) return false;
    SAVE_SETTINGS(PORT, L->FD, T);
    L->RESTORE = true;
    T.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    T.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    T.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    T.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    T.c_cflag |= CS8 | CREAD;
    // A serial line of our own: the modem lines are watched here, not by the kernel.
    if (L->HOW == KIND::DEVICE) T.c_cflag |= CLOCAL;
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    return tcsetattr(L->FD, TCSANOW, &T) == 0;
}

bool PARSE_FD(const std::string& TEXT, int* FD) {
    if (TEXT.empty() || TEXT.size() > 9) return false;
    int V = 0;
    for (char C : TEXT) {
        if (C < '0' || C > '9') return false;
        V = V * 10 + (C - '0');
    }
    *FD = V;
    return true;
}

int CONNECT_TCP(const std::string& WHERE) {
    size_t COLON = WHERE.rfind(':');
    if (COLON == std::string::npos || COLON == 0 || COLON + 1 == WHERE.size()) return -1;
    std::string HOST = WHERE.substr(0, COLON);
    std::string SERVICE = WHERE.substr(COLON + 1);
    if (HOST.size() >= 2 && HOST.front() == '[' && HOST.back() == ']') {
        HOST = HOST.substr(1, HOST.size() - 2);
    }
    addrinfo HINTS{};
    HINTS.ai_family = AF_UNSPEC;
    HINTS.ai_socktype = SOCK_STREAM;
    addrinfo* FOUND = nullptr;
    if (getaddrinfo(HOST.c_str(), SERVICE.c_str(), &HINTS, &FOUND) != 0) return -1;
    int FD = -1;
    for (addrinfo* A = FOUND; A != nullptr; A = A->ai_next) {
        FD = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, A->ai_protocol);
        if (FD < 0) continue;
        // A listener that does not answer must not hold the door for minutes.
        bool CONNECTED = connect(FD, A->ai_addr, A->ai_addrlen) == 0;
        if (!CONNECTED && errno == EINPROGRESS) {
            pollfd P{FD, POLLOUT, 0};
            int ERR = 0;
            socklen_t LEN = sizeof ERR;
            CONNECTED = poll(&P, 1, CONNECT_TIMEOUT_MS) == 1 &&
                        getsockopt(FD, SOL_SOCKET, SO_ERROR, &ERR, &LEN) == 0 && ERR == 0;
        }
        if (CONNECTED) {
            fcntl(FD, F_SETFL, fcntl(FD, F_GETFL) & ~O_NONBLOCK);
            break;
        }
        close(FD);
        FD = -1;
    }
    freeaddrinfo(FOUND);
    return FD;
}

// The name of the line behind PORT: BELLRING_COM<n>, else the default given for it, else
// the serial port.
std::string LINE_NAME(int PORT) {
    std::string VAR = "BELLRING_COM" + std::to_string(PORT + 1);
    const char* SET = getenv(VAR.c_str());
    if (SET != nullptr && *SET != 0) return SET;
    auto IT = DEFAULTS.find(PORT);
    if (IT != DEFAULTS.end()) return IT->second;
    return "/dev/ttyS" + std::to_string(PORT);
}

// Takes a ",telnet" off the end of NAME; true when there was one.
bool TAKE_TELNET(std::string* NAME) {
    const std::string SUFFIX = ",telnet";
    if (NAME->size() <= SUFFIX.size() ||
        NAME->compare(NAME->size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0) {
        return false;
    }
    NAME->resize(NAME->size() - SUFFIX.size());
    return true;
}

bool OPEN_FOR(int FD, int MODE) {
    int FLAGS = fcntl(FD, F_GETFL);
    return FLAGS >= 0 && ((FLAGS & O_ACCMODE) == O_RDWR || (FLAGS & O_ACCMODE) == MODE);
}

// Opens the line behind PORT (COM PORT+1) as BELLRING_COM<n> names it.
std::unique_ptr<LINE> OPEN_LINE(int PORT) {
    if (PORT < 0 || PORT >= 32767) return nullptr;
    std::string NAME = LINE_NAME(PORT);
    auto L = std::make_unique<LINE>();
    L->TELNET = TAKE_TELNET(&NAME);
    if (NAME == STDIO_NAME) {
        // The caller is on standard input and output, which stay open at the end.
        L->HOW = KIND::STDIO;
        L->FD = 0;
        L->OUT = 1;
        if (!OPEN_FOR(0, O_RDONLY) || !OPEN_FOR(1, O_WRONLY)) return nullptr;
    } else if (NAME.compare(0, 3, "fd:") == 0) {
        L->HOW = KIND::INHERITED;
        if (!PARSE_FD(NAME.substr(3), &L->FD)) return nullptr;
        int FLAGS = fcntl(L->FD, F_GETFL);
        if (FLAGS < 0 || (FLAGS & O_ACCMODE) != O_RDWR) return nullptr;
    } else if (NAME.compare(0, 4, "tcp:") == 0) {
        L->HOW = KIND::TCP;
        L->FD = CONNECT_TCP(NAME.substr(4));
        if (L->FD < 0) return nullptr;
    } else {
        L->HOW = KIND::DEVICE;
        L->FD = open(NAME.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (L->FD < 0) return nullptr;
    }
    if (L->OUT < 0) L->OUT = L->FD;
    struct stat ST;
    L->SOCKET = fstat(L->FD, &ST) == 0 && S_ISSOCK(ST.st_mode);
    L->OUT_SOCKET = fstat(L->OUT, &ST) == 0 && S_ISSOCK(ST.st_mode);
    L->TTY = isatty(L->FD) == 1;
    if (L->TTY && !MAKE_RAW(PORT, L.get())) {
        PUT_SETTINGS_BACK(PORT);
        if (L->HOW != KIND::INHERITED && L->HOW != KIND::STDIO) close(L->FD);
        return nullptr;
    }
    return L;
}

LINE* FIND(int PORT) {
    auto IT = LINES.find(PORT);
    return IT == LINES.end() ? nullptr : IT->second.get();
}

// Writes every byte, waiting while the line cannot take more. A line whose other side is
// gone takes nothing.
void WRITE_LINE(LINE* L, const uint8_t* BYTES, size_t LEN) {
    size_t DONE = 0;
    while (DONE < LEN && !L->GONE) {
        ssize_t N = L->OUT_SOCKET ? send(L->OUT, BYTES + DONE, LEN - DONE, MSG_NOSIGNAL)
                                  : write(L->OUT, BYTES + DONE, LEN - DONE);
        if (N > 0) {
            DONE += static_cast<size_t>(N);
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd P{L->OUT, POLLOUT, 0};
            poll(&P, 1, -1);
        } else {
            L->GONE = true;
        }
    }
}

void FLUSH_HELD(LINE* L) {
    if (!L->CR_HELD) return;
    L->CR_HELD = false;
    const uint8_t CR_NUL[2] = {'\r', 0};
    WRITE_LINE(L, CR_NUL, 2);
}

void SEND(LINE* L, uint8_t CH) {
    if (!L->TELNET) {
        WRITE_LINE(L, &CH, 1);
        return;
    }
    if (L->CR_HELD) {
        L->CR_HELD = false;
        if (CH == '\n') {
            const uint8_t CR_LF[2] = {'\r', '\n'};
            WRITE_LINE(L, CR_LF, 2);
            return;
        }
        const uint8_t CR_NUL[2] = {'\r', 0};
        WRITE_LINE(L, CR_NUL, 2);
    }
    if (CH == '\r') {
        L->CR_HELD = true;
    } else if (CH == 0xFF) {
        const uint8_t DOUBLED[2] = {0xFF, 0xFF};
        WRITE_LINE(L, DOUBLED, 2);
    } else {
        WRITE_LINE(L, &CH, 1);
    }
}

// Moves what the line holds into the receive buffer, as far as it has room. Never waits.
void PUMP(LINE* L) {
    while (!L->GONE && L->COUNT < RX_BYTES) {
        pollfd P{L->FD, POLLIN, 0};
        if (poll(&P, 1, 0) <= 0) return;
        if ((P.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
        if (L->HEAD > 0) {
            memmove(L->RX, L->RX + L->HEAD, L->COUNT);
            L->HEAD = 0;
        }
        uint8_t RAW[RX_BYTES];
        size_t ROOM = RX_BYTES - L->COUNT;
        ssize_t N = read(L->FD, RAW, ROOM);
        if (N < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (N <= 0) {
            L->GONE = true; // the peer closed, or the terminal hung up
            return;
        }
        size_t GOT = static_cast<size_t>(N);
        if (L->TELNET) {
            GOT = TELNET_FILTER(&L->FILTER, RAW, GOT, L->RX + L->COUNT);
        } else {
            memcpy(L->RX + L->COUNT, RAW, GOT);
        }
        if (GOT > 0) {
            L->COUNT += GOT;
            EVENTS++;
        }
    }
}

bool CARRIER(LINE* L) {
    if (L->GONE) return false;
    if (L->TTY) {
        int BITS = 0;
        if (ioctl(L->FD, TIOCMGET, &BITS) == 0) return (BITS & TIOCM_CAR) != 0;
    }
    // No modem lines: carrier while the other side is there.
    pollfd P{L->FD, static_cast<short>(POLLIN | (L->SOCKET ? POLLRDHUP : 0)), 0};
    if (poll(&P, 1, 0) > 0) {
        bool HUNG = (P.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        // A peer that closed while the buffer is full: what it sent before stays buffered.
        bool FULL_AND_CLOSED = (P.revents & POLLRDHUP) != 0 && L->COUNT == RX_BYTES;
        if (HUNG || FULL_AND_CLOSED) L->GONE = true;
    }
    // Standard output apart from standard input: a pipe or socket nobody reads any more.
    if (L->OUT != L->FD && !L->GONE) {
        pollfd Q{L->OUT, 0, 0};
        if (poll(&Q, 1, 0) > 0 && (Q.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) L->GONE = true;
    }
    return !L->GONE;
}

void CLOSE_LINE(int PORT, LINE* L) {
    if (L->RESTORE) PUT_SETTINGS_BACK(PORT);
    if (L->HOW != KIND::INHERITED && L->HOW != KIND::STDIO) close(L->FD);
}

void TRACE_CALL(uint8_t FN, int16_t PORT, uint8_t CH, uint16_t ANSWER) {
    char TEXT[64];
    if (FN == 0x01) {
        snprintf(TEXT, sizeof TEXT, "fossil %02X %d %02X -> %04X", FN, PORT, CH, ANSWER);
    } else {
        snprintf(TEXT, sizeof TEXT, "fossil %02X %d -> %04X", FN, PORT, ANSWER);
    }
    TRACE(TEXT);
}

int LINE_POLL_FDS(pollfd* FDS, int MAX) {
    int N = 0;
    for (auto& [PORT, L] : LINES) {
        if (N == MAX) break;
        if (L->GONE || L->COUNT == RX_BYTES) continue;
        FDS[N++] = pollfd{L->FD, POLLIN, 0};
    }
    return N;
}

void LINE_PUMP() {
    for (auto& [PORT, L] : LINES) PUMP(L.get());
}

uint64_t LINE_EVENTS() {
    return EVENTS;
}

void LINE_FLUSH_HELD() {
    for (auto& [PORT, L] : LINES) FLUSH_HELD(L.get());
}

void LINE_RESTORE_ALL() {
    std::lock_guard<std::mutex> G(SAVED_LOCK);
    for (auto& [PORT, S] : SAVED) tcsetattr(S.FD, TCSANOW, &S.SETTINGS);
    SAVED.clear();
}

// The key test's idle wait watches every open line.
const WAIT_SOURCE LINE_SOURCE = {LINE_FLUSH_HELD, LINE_POLL_FDS, LINE_PUMP, LINE_EVENTS};

// The lines take part in the idle wait and the end once the first call is made.
void JOIN_PROCESS() {
    static bool JOINED = false;
    if (JOINED) return;
    JOINED = true;
    WAIT_SOURCE_ADD(&LINE_SOURCE);
    ON_EXIT_SEND(LINE_FLUSH_HELD); // the last send's line end, held back by a telnet line
    ON_EXIT_LAST(LINE_RESTORE_ALL);
}

} // namespace

uint16_t FOSSIL(uint8_t FN, int16_t PORT, uint8_t CH) {
    PLATFORM_INIT();
    JOIN_PROCESS();
    PLATFORM_PARK_IF_ENDING();
    if (PLATFORM_ENDING()) return 0;
    LINE* L = FIND(PORT);
    uint16_t ANSWER = 0;
    switch (FN) {
    case 0x01:
        // The answer is the line's side of the status: data waiting.
        if (L != nullptr) {
            SEND(L, CH);
            ANSWER = L->COUNT > 0 ? ST_DATA : 0;
        }
        break;
    case 0x02:
        if (L != nullptr) {
            FLUSH_HELD(L);
            if (L->COUNT == 0) PUMP(L);
            if (L->COUNT > 0) {
                ANSWER = L->RX[L->HEAD];
                L->HEAD++;
                L->COUNT--;
                EVENTS++;
            }
        }
        break;
    case 0x03:
        if (L != nullptr) {
            FLUSH_HELD(L);
            PUMP(L);
            ANSWER =
                static_cast<uint16_t>((L->COUNT > 0 ? ST_DATA : 0) | (CARRIER(L) ? ST_CARRIER : 0));
        }
        return ANSWER; // status calls are not traced
    case 0x04:
        if (L == nullptr) {
            std::unique_ptr<LINE> OPENED = OPEN_LINE(PORT);
            if (OPENED != nullptr) {
                L = OPENED.get();
                LINES[PORT] = std::move(OPENED);
            }
        }
        ANSWER = L != nullptr ? FOSSIL_SIGNATURE : 0;
        break;
    case 0x05:
        if (L != nullptr) {
            FLUSH_HELD(L);
            CLOSE_LINE(PORT, L);
            LINES.erase(PORT);
        }
        break;
    default:
        return 0;
    }
    TRACE_CALL(FN, PORT, CH, ANSWER);
    return ANSWER;
}

namespace {

bool SAME_AS_STDIO(const struct stat& LINE) {
    for (int FD : {0, 1}) {
        struct stat ST;
        if (fstat(FD, &ST) == 0 && ST.st_dev == LINE.st_dev && ST.st_ino == LINE.st_ino) {
            return true;
        }
    }
    return false;
}

} // namespace

void FOSSIL_DEFAULT_LINE(int16_t PORT, const char* NAME) {
    DEFAULTS[PORT] = NAME;
}

bool FOSSIL_ON_STDIO(int16_t PORT) {
    if (PORT < 0) return false;
    std::string NAME = LINE_NAME(PORT);
    TAKE_TELNET(&NAME);
    if (NAME == STDIO_NAME) return true;
    // A descriptor or device that is standard input or output under another name.
    struct stat ST;
    int FD = -1;
    if (NAME.compare(0, 3, "fd:") == 0) {
        return PARSE_FD(NAME.substr(3), &FD) && fstat(FD, &ST) == 0 && SAME_AS_STDIO(ST);
    }
    if (NAME.compare(0, 4, "tcp:") == 0) return false;
    return stat(NAME.c_str(), &ST) == 0 && SAME_AS_STDIO(ST);
}

void FOSSIL_RESET() {
    for (auto& [PORT, L] : LINES) CLOSE_LINE(PORT, L.get());
    LINES.clear();
    DEFAULTS.clear();
    EVENTS = 0;
}

} // namespace platform
