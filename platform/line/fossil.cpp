// The caller's line in the FOSSIL driver's place: the line BELLRING_COM<n> names (a serial
// device, an inherited descriptor, a TCP connection, or standard input and output, telnet
// or not), its own receive and transmit buffers, the carrier watch, the calls 01h to 05h
// and 08h and their trace lines, and the line's character set at its byte edge.
#include "platform/line/fossil.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/charset/charset.h"
#include "platform/diag/diag.h"
#include "platform/line/private/telnet.h"
#include "platform/process/process.h"
#include "platform/trace/trace.h"

namespace platform {
namespace {

constexpr size_t RX_BYTES = 4096; // the receive buffer, as a FOSSIL driver's
constexpr size_t TX_BYTES = 4096; // the transmit buffer, as a FOSSIL driver's
constexpr int CONNECT_TIMEOUT_MS = 10000;
// At the program's end (the break, a fault, a lost carrier) what is still queued gets at
// most this long: the end must not wait on a caller who has stopped reading.
constexpr int64_t EXIT_FLUSH_MS = 2000;
// Closing a TCP connection: after our side is shut, what the caller still sends is read
// and thrown away for at most this long, so that the close does not reset the connection
// before the caller has the last bytes.
constexpr int64_t LINGER_MS = 1000;
// A blocking descriptor that is not a socket (an inherited terminal) is written at most
// this much at a time once it polls writable, so that a write never blocks.
constexpr size_t BLOCKING_PIECE = 256;
constexpr int64_t NS_PER_MS = 1000000;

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
    bool NONBLOCK = false; // the descriptor does not block (ours; an inherited one may)
    bool GONE = false;     // the other side has gone: no carrier
    bool CR_HELD = false;  // telnet: a CR sent, waiting to see whether LF follows
    bool RESTORE = false;  // the descriptor's terminal settings are to go back
    // The caller's character set. Converted at the byte edge unless it is the door's own
    // (code page 437) or the line has seven data bits, whose bytes go as they are.
    bool SEVEN_BITS = false;
    bool CONVERT = false;
    CHARSET_DECODER DECODER;
    uint8_t RX[RX_BYTES]; // received bytes, after the telnet filter
    size_t HEAD = 0, COUNT = 0;
    TELNET_RX FILTER;
    uint8_t TX[TX_BYTES]; // bytes to send, on the wire as they go (telnet escapes made)
    size_t TX_HEAD = 0, TX_COUNT = 0;
    int64_t STALLED_NS = -1;   // since when the line has taken none of TX (-1: it takes)
    int64_t TX_TIMEOUT_NS = 0; // a line that takes nothing this long has no carrier (set at open)
    bool ABANDONED = false;    // a break came while waiting for the line: no more waiting
    bool IN_BREAK = false;     // the break handler runs from inside a wait for this line
};

std::map<int, std::unique_ptr<LINE>> LINES;
uint64_t EVENTS = 0;
std::map<int, std::string> DEFAULTS; // by port: the line when BELLRING_COM<n> is not set
std::string OVERRIDE;                // the command line's --line: every port's, this run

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

// The cause of a failed call, as a line on the sysop's screen reads it: the C library's
// text with its first letter small ("connection refused").
std::string CAUSE(int ERR) {
    std::string TEXT = strerror(ERR);
    if (!TEXT.empty() && TEXT[0] >= 'A' && TEXT[0] <= 'Z')
        TEXT[0] = static_cast<char>(TEXT[0] + 32);
    return TEXT;
}

// Connects to HOST:PORT; -1 with the cause in WHY when it cannot.
int CONNECT_TCP(const std::string& WHERE, std::string* WHY) {
    size_t COLON = WHERE.rfind(':');
    if (COLON == std::string::npos || COLON == 0 || COLON + 1 == WHERE.size()) {
        *WHY = "not HOST:PORT";
        return -1;
    }
    std::string HOST = WHERE.substr(0, COLON);
    std::string SERVICE = WHERE.substr(COLON + 1);
    if (HOST.size() >= 2 && HOST.front() == '[' && HOST.back() == ']') {
        HOST = HOST.substr(1, HOST.size() - 2);
    }
    addrinfo HINTS{};
    HINTS.ai_family = AF_UNSPEC;
    HINTS.ai_socktype = SOCK_STREAM;
    addrinfo* FOUND = nullptr;
    int GAI = getaddrinfo(HOST.c_str(), SERVICE.c_str(), &HINTS, &FOUND);
    if (GAI != 0) {
        *WHY = GAI == EAI_SYSTEM ? CAUSE(errno) : gai_strerror(GAI);
        return -1;
    }
    int FD = -1;
    for (addrinfo* A = FOUND; A != nullptr; A = A->ai_next) {
        FD = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, A->ai_protocol);
        if (FD < 0) {
            *WHY = CAUSE(errno);
            continue;
        }
        // A listener that does not answer must not hold the door for minutes.
        bool CONNECTED = connect(FD, A->ai_addr, A->ai_addrlen) == 0;
        if (!CONNECTED && errno == EINPROGRESS) {
            pollfd P{FD, POLLOUT, 0};
            int ERR = 0;
            socklen_t LEN = sizeof ERR;
            int READY = poll(&P, 1, CONNECT_TIMEOUT_MS);
            CONNECTED =
                READY == 1 && getsockopt(FD, SOL_SOCKET, SO_ERROR, &ERR, &LEN) == 0 && ERR == 0;
            if (!CONNECTED) {
                *WHY = READY == 0 ? "no answer within " +
                                        std::to_string(CONNECT_TIMEOUT_MS / 1000) + " seconds"
                                  : CAUSE(ERR != 0 ? ERR : errno);
            }
        } else if (!CONNECTED) {
            *WHY = CAUSE(errno);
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

// The variable's value for a message on the sysop's screen: bytes that are not visible
// characters are written as \xHH, so that the value cannot drive the terminal.
std::string SHOWN(const std::string& TEXT) {
    std::string OUT;
    for (const char CH : TEXT) {
        const auto C = static_cast<unsigned char>(CH); // the byte, for the range tests and %02X
        if (C >= 0x20 && C < 0x7F && C != '\\') {
            OUT += static_cast<char>(C);
        } else {
            char HEX[8];
            snprintf(HEX, sizeof HEX, "\\x%02X", C);
            OUT += HEX;
        }
    }
    return OUT;
}

// The name of the line behind PORT: BELLRING_COM<n>, else the default given for it, else
// the serial port.
std::string LINE_NAME(int PORT) {
    if (!OVERRIDE.empty()) return OVERRIDE;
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

// The line's data bits and the caller's character set (BELLRING_7BIT, BELLRING_CHARSET),
// read before raw mode: a serial line set to fewer than eight data bits keeps the eighth
// for parity.
void TAKE_CHARSET(LINE* L) {
    const char* SEVEN = getenv("BELLRING_7BIT");
    termios T;
    L->SEVEN_BITS = (SEVEN != nullptr && strcmp(SEVEN, "1") == 0) ||
                    (L->TTY && tcgetattr(L->FD, &T) == 0 && (T.c_cflag & CSIZE) != CS8);
    const char* NAME = getenv("BELLRING_CHARSET");
    CHARSET SET = CHARSET::CP437;
    if (NAME != nullptr && *NAME != 0 && !CHARSET_NAMED(NAME, &SET)) {
        fprintf(stderr, "BELLRING_CHARSET=%s: not cp437, utf-8, latin1 or ascii; cp437 is used\n",
                SHOWN(NAME).c_str());
    }
    L->DECODER = CHARSET_DECODER{};
    L->DECODER.SET = SET;
    L->CONVERT = !L->SEVEN_BITS && SET != CHARSET::CP437;
}

bool OPEN_FOR(int FD, int MODE) {
    int FLAGS = fcntl(FD, F_GETFL);
    return FLAGS >= 0 && ((FLAGS & O_ACCMODE) == O_RDWR || (FLAGS & O_ACCMODE) == MODE);
}

// Opens the line behind PORT (COM PORT+1) as BELLRING_COM<n> names it; null with the
// cause in WHY ("BELLRING_COM1=tcp:127.0.0.1:1: connection refused") when it cannot.
std::unique_ptr<LINE> OPEN_LINE(int PORT, std::string* WHY) {
    if (PORT < 0 || PORT >= 32767) {
        *WHY = "COM" + std::to_string(PORT + 1) + ": no such port";
        return nullptr;
    }
    std::string VAR = "BELLRING_COM" + std::to_string(PORT + 1);
    const char* SET = getenv(VAR.c_str());
    std::string NAME = LINE_NAME(PORT);
    std::string WHO = !OVERRIDE.empty()             ? "--line " + SHOWN(NAME)
                      : SET != nullptr && *SET != 0 ? VAR + "=" + SHOWN(NAME)
                                                    : VAR + " unset, so " + SHOWN(NAME);
    auto FAIL = [&](const std::string& CAUSE_TEXT) {
        *WHY = WHO + ": " + CAUSE_TEXT;
        return nullptr;
    };
    auto L = std::make_unique<LINE>();
    L->TX_TIMEOUT_NS = TX_TIMEOUT_MS() * NS_PER_MS;
    L->TELNET = TAKE_TELNET(&NAME);
    if (NAME == STDIO_NAME) {
        // The caller is on standard input and output, which stay open at the end.
        L->HOW = KIND::STDIO;
        L->FD = 0;
        L->OUT = 1;
        if (!OPEN_FOR(0, O_RDONLY)) return FAIL("standard input is not open for reading");
        if (!OPEN_FOR(1, O_WRONLY)) return FAIL("standard output is not open for writing");
    } else if (NAME.compare(0, 3, "fd:") == 0) {
        L->HOW = KIND::INHERITED;
        if (!PARSE_FD(NAME.substr(3), &L->FD)) return FAIL("not a descriptor number");
        int FLAGS = fcntl(L->FD, F_GETFL);
        if (FLAGS < 0) return FAIL(CAUSE(errno));
        if ((FLAGS & O_ACCMODE) != O_RDWR) return FAIL("not open for reading and writing");
        // Ours to use, not our children's: the command interpreter must not hold the
        // caller's line (the flag is this process's own; the BBS's descriptor keeps its).
        // A standard descriptor is the terminal's too, which the interpreter must have.
        if (L->FD > 2) fcntl(L->FD, F_SETFD, fcntl(L->FD, F_GETFD) | FD_CLOEXEC);
    } else if (NAME.compare(0, 4, "tcp:") == 0) {
        L->HOW = KIND::TCP;
        std::string CAUSE_TEXT;
        L->FD = CONNECT_TCP(NAME.substr(4), &CAUSE_TEXT);
        if (L->FD < 0) return FAIL(CAUSE_TEXT);
    } else {
        L->HOW = KIND::DEVICE;
        L->FD = open(NAME.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (L->FD < 0) return FAIL(CAUSE(errno));
    }
    if (L->OUT < 0) L->OUT = L->FD;
    struct stat ST;
    // A FIFO would hand the door its own output back as the caller's keys, and a file
    // holds no caller at all: neither is a line (standard input and output may be pipes).
    if (L->HOW != KIND::STDIO && fstat(L->FD, &ST) == 0 &&
        (S_ISFIFO(ST.st_mode) || S_ISREG(ST.st_mode) || S_ISDIR(ST.st_mode))) {
        if (L->HOW == KIND::DEVICE) close(L->FD);
        return FAIL(S_ISFIFO(ST.st_mode)  ? "a FIFO, not a caller's line"
                    : S_ISREG(ST.st_mode) ? "a regular file, not a caller's line"
                                          : "a folder, not a caller's line");
    }
    L->SOCKET = fstat(L->FD, &ST) == 0 && S_ISSOCK(ST.st_mode);
    L->OUT_SOCKET = fstat(L->OUT, &ST) == 0 && S_ISSOCK(ST.st_mode);
    L->TTY = isatty(L->FD) == 1;
    L->NONBLOCK = (fcntl(L->OUT, F_GETFL) & O_NONBLOCK) != 0;
    TAKE_CHARSET(L.get());
    if (L->TTY && !MAKE_RAW(PORT, L.get())) {
        int ERR = errno;
        PUT_SETTINGS_BACK(PORT);
        if (L->HOW != KIND::INHERITED && L->HOW != KIND::STDIO) close(L->FD);
        return FAIL("cannot be put in raw mode: " + CAUSE(ERR));
    }
    return L;
}

LINE* FIND(int PORT) {
    auto IT = LINES.find(PORT);
    return IT == LINES.end() ? nullptr : IT->second.get();
}

// The transmit buffer. Bytes are queued as the door sends them and written in bursts: at
// the key test's wait (the end of a screen update), before the program waits for anything
// else, when the buffer is full, and at the close. A line that takes nothing for its
// transmit time-out has no carrier, so a caller who stops reading cannot hold the node.
//
//   TX: [ sent ... | TX_HEAD: waiting (TX_COUNT bytes) | room ]
//   STALLED_NS: when a write last found the line unable to take a byte (-1 while it takes)

// Writes what the line takes now, never waiting. A line whose other side is gone takes
// nothing, and what waits is dropped.
void WRITE_SOME(LINE* L) {
    while (L->TX_COUNT > 0 && !L->GONE) {
        size_t LEN = L->TX_COUNT;
        if (!L->OUT_SOCKET && !L->NONBLOCK) {
            pollfd P{L->OUT, POLLOUT, 0};
            if (poll(&P, 1, 0) != 1 || (P.revents & POLLOUT) == 0) {
                if ((P.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    L->GONE = true;
                    break;
                }
                if (L->STALLED_NS < 0) L->STALLED_NS = NOW_NS();
                return;
            }
            if (LEN > BLOCKING_PIECE) LEN = BLOCKING_PIECE;
        }
        const uint8_t* FROM = L->TX + L->TX_HEAD;
        ssize_t N = L->OUT_SOCKET ? send(L->OUT, FROM, LEN, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : write(L->OUT, FROM, LEN);
        if (N > 0) {
            L->TX_HEAD += static_cast<size_t>(N);
            L->TX_COUNT -= static_cast<size_t>(N);
            L->STALLED_NS = -1;
            L->ABANDONED = false;
        } else if (N < 0 && errno == EINTR) {
            continue;
        } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (L->STALLED_NS < 0) L->STALLED_NS = NOW_NS();
            return;
        } else {
            L->GONE = true;
        }
    }
    if (L->GONE) L->TX_COUNT = 0;
    if (L->TX_COUNT == 0) {
        L->TX_HEAD = 0;
        L->STALLED_NS = -1;
    }
}

// The line has taken nothing for its whole transmit time-out: it counts as hung up.
bool TIMED_OUT(LINE* L, int64_t NOW) {
    return L->TX_COUNT > 0 && L->STALLED_NS >= 0 && NOW - L->STALLED_NS >= L->TX_TIMEOUT_NS;
}

void PUMP(LINE* L);

// Waits until the buffer is empty, the line is gone, or it has taken nothing for its
// transmit time-out (then it counts as hung up). While waiting, what the caller sends is
// taken in, and a break is taken through the break handler: a wait it interrupts is given
// up (the handler's own sends, and the end's, go out as far as the line takes them at
// once). UNTIL_NS (-1 for none) bounds the wait further; at the program's end a break
// signal just ends the wait.
void DRAIN(LINE* L, int64_t UNTIL_NS) {
    for (;;) {
        WRITE_SOME(L);
        if (L->TX_COUNT == 0 || L->GONE || L->ABANDONED) return;
        int64_t NOW = NOW_NS();
        if (TIMED_OUT(L, NOW)) {
            L->GONE = true;
            L->TX_COUNT = 0;
            return;
        }
        if (UNTIL_NS >= 0 && NOW >= UNTIL_NS) return;
        int64_t LEFT = L->TX_TIMEOUT_NS - (L->STALLED_NS >= 0 ? NOW - L->STALLED_NS : 0);
        if (UNTIL_NS >= 0 && UNTIL_NS - NOW < LEFT) LEFT = UNTIL_NS - NOW;
        int WAIT_MS = static_cast<int>(LEFT / NS_PER_MS) + 1;
        // The line's output, its input while there is room (one descriptor for both but on
        // standard input and output), and the break's nudge.
        const bool APART = L->OUT != L->FD;
        const short IN_EVENTS = L->COUNT < RX_BYTES ? POLLIN : 0;
        pollfd P[3];
        nfds_t NP = 0;
        P[NP++] = pollfd{L->OUT, static_cast<short>(POLLOUT | (APART ? 0 : IN_EVENTS)), 0};
        if (APART) P[NP++] = pollfd{L->FD, IN_EVENTS, 0};
        const nfds_t AT_WAKE = NP;
        if (WAKE_FD() >= 0) P[NP++] = pollfd{WAKE_FD(), POLLIN, 0};
        const nfds_t AT_KEYS = NP; // the sysop's keyboard, for its break keys
        if (BREAK_KEYS_FD() >= 0) P[NP++] = pollfd{BREAK_KEYS_FD(), POLLIN, 0};
        int N = poll(P, NP, WAIT_MS);
        if (N <= 0) continue;
        const pollfd& IN = P[APART ? 1 : 0];
        if ((IN.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) PUMP(L);
        // The caller hung up while its bytes fill the buffer: nothing more can be read, and
        // the poll would answer at once for ever. What it sent stays buffered.
        if ((IN.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && L->COUNT == RX_BYTES) {
            L->GONE = true;
            L->TX_COUNT = 0;
            return;
        }
        const bool BREAK_KEY =
            AT_KEYS < NP && (P[AT_KEYS].revents & (POLLIN | POLLHUP)) != 0 && BREAK_KEYS_PUMP();
        if (BREAK_KEY || (AT_WAKE < NP && (P[AT_WAKE].revents & POLLIN) != 0)) {
            if (PLATFORM_ENDING()) {
                L->ABANDONED = true;
                return;
            }
            WAKE_DRAIN();
            if (L->IN_BREAK) continue; // the handler's own wait: a second break waits for it
            L->ABANDONED = true;
            L->IN_BREAK = true;
            BREAK_NOTICE(); // may end the program
            L->IN_BREAK = false;
            L->ABANDONED = false; // the handler chose to go on: so does the wait
        }
    }
}

// Queues bytes for the line; a full buffer is written out first, waiting for the line.
void QUEUE(LINE* L, const uint8_t* BYTES, size_t LEN) {
    while (LEN > 0 && !L->GONE) {
        if (L->TX_HEAD > 0 && L->TX_HEAD + L->TX_COUNT == TX_BYTES) {
            memmove(L->TX, L->TX + L->TX_HEAD, L->TX_COUNT);
            L->TX_HEAD = 0;
        }
        size_t ROOM = TX_BYTES - L->TX_HEAD - L->TX_COUNT;
        if (ROOM == 0) {
            DRAIN(L, -1);
            if (L->TX_COUNT == TX_BYTES) return; // given up: what does not fit is dropped
            continue;
        }
        size_t PIECE = LEN < ROOM ? LEN : ROOM;
        memcpy(L->TX + L->TX_HEAD + L->TX_COUNT, BYTES, PIECE);
        L->TX_COUNT += PIECE;
        BYTES += PIECE;
        LEN -= PIECE;
    }
}

// A telnet line's held CR, not followed by LF, goes as CR NUL.
void PUT_HELD(LINE* L) {
    if (!L->CR_HELD) return;
    L->CR_HELD = false;
    const uint8_t CR_NUL[2] = {'\r', 0};
    QUEUE(L, CR_NUL, 2);
}

void SEND_BYTE(LINE* L, uint8_t CH) {
    if (!L->TELNET) {
        QUEUE(L, &CH, 1);
        return;
    }
    if (L->CR_HELD) {
        L->CR_HELD = false;
        if (CH == '\n') {
            const uint8_t CR_LF[2] = {'\r', '\n'};
            QUEUE(L, CR_LF, 2);
            return;
        }
        const uint8_t CR_NUL[2] = {'\r', 0};
        QUEUE(L, CR_NUL, 2);
    }
    if (CH == '\r') {
        L->CR_HELD = true;
    } else if (CH == 0xFF) {
        const uint8_t DOUBLED[2] = {0xFF, 0xFF};
        QUEUE(L, DOUBLED, 2);
    } else {
        QUEUE(L, &CH, 1);
    }
}

// One of the door's characters, in the caller's character set.
void SEND(LINE* L, uint8_t CH) {
    if (!L->CONVERT) {
        SEND_BYTE(L, CH);
        return;
    }
    uint8_t BYTES[CHARSET_MAX_BYTES];
    const size_t N = CHARSET_ENCODE(L->DECODER.SET, CH, BYTES);
    for (size_t I = 0; I < N; I++) SEND_BYTE(L, BYTES[I]);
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
        // A held sequence that the next byte breaks gives one character more than is read.
        if (L->CONVERT && CHARSET_HOLDING(L->DECODER)) {
            if (ROOM == 1) return;
            ROOM--;
        }
        ssize_t N = read(L->FD, RAW, ROOM);
        if (N < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (N <= 0) {
            L->GONE = true; // the peer closed, or the terminal hung up
            return;
        }
        size_t GOT = static_cast<size_t>(N);
        uint8_t* TO = L->RX + L->COUNT;
        uint8_t DATA[RX_BYTES]; // the telnet filter's output, before the character set's
        if (L->TELNET) {
            GOT = TELNET_FILTER(&L->FILTER, RAW, GOT, L->CONVERT ? DATA : TO);
        } else if (!L->CONVERT) {
            memcpy(TO, RAW, GOT);
        }
        if (L->CONVERT) {
            size_t TAKEN = 0;
            GOT = CHARSET_DECODE(&L->DECODER, L->TELNET ? DATA : RAW, GOT, TO, RX_BYTES - L->COUNT,
                                 &TAKEN);
        }
        if (GOT > 0) {
            L->COUNT += GOT;
            EVENTS++;
        }
    }
}

bool CARRIER(LINE* L) {
    if (L->GONE) return false;
    if (TIMED_OUT(L, NOW_NS())) {
        L->GONE = true;
        L->TX_COUNT = 0;
        return false;
    }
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

// The end of a TCP connection that lets the caller have the last bytes: our side is shut
// (the caller reads to its end), what the caller still sends is thrown away until it
// closes too or LINGER_MS pass, and only then the descriptor is closed. Closing with
// unread bytes at once would reset the connection and lose what is still on its way.
void SHUT_GRACEFULLY(LINE* L) {
    if (shutdown(L->FD, SHUT_WR) != 0) return;
    const int64_t UNTIL = NOW_NS() + LINGER_MS * NS_PER_MS;
    for (;;) {
        int64_t LEFT = UNTIL - NOW_NS();
        if (LEFT <= 0) return;
        pollfd P{L->FD, POLLIN, 0};
        if (poll(&P, 1, static_cast<int>(LEFT / NS_PER_MS) + 1) <= 0) return;
        uint8_t DISCARD[4096];
        ssize_t N = recv(L->FD, DISCARD, sizeof DISCARD, MSG_DONTWAIT);
        if (N == 0 || (N < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

// Sends what is still queued (UNTIL_NS bounds the wait, -1 for the line's own time-out)
// and ends a connection of our own gracefully.
void FINISH_SENDING(LINE* L, int64_t UNTIL_NS) {
    PUT_HELD(L);
    DRAIN(L, UNTIL_NS);
    if (L->HOW == KIND::TCP && L->SOCKET && !L->GONE && !L->ABANDONED && L->TX_COUNT == 0) {
        SHUT_GRACEFULLY(L);
    }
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

// Before the key test sleeps (a screen update is complete): what is queued goes out.
void LINE_BEFORE_WAIT() {
    for (auto& [PORT, L] : LINES) {
        WRITE_SOME(L.get());
        // Never waits here: a held CR that finds no room goes at a later wait.
        if (L->CR_HELD && TX_BYTES - L->TX_COUNT >= 2) PUT_HELD(L.get());
        WRITE_SOME(L.get());
    }
}

// At the program's end: the last bytes (and a telnet line's held CR) go out, for a short
// while at most, and our own connections are ended gracefully.
void LINE_SEND_REST() {
    const int64_t UNTIL = NOW_NS() + EXIT_FLUSH_MS * NS_PER_MS;
    for (auto& [PORT, L] : LINES) FINISH_SENDING(L.get(), UNTIL);
}

void LINE_RESTORE_ALL() {
    std::lock_guard<std::mutex> G(SAVED_LOCK);
    for (auto& [PORT, S] : SAVED) tcsetattr(S.FD, TCSANOW, &S.SETTINGS);
    SAVED.clear();
}

// The key test's idle wait watches every open line.
const WAIT_SOURCE LINE_SOURCE = {LINE_BEFORE_WAIT, LINE_POLL_FDS, LINE_PUMP, LINE_EVENTS, nullptr};

// The lines take part in the idle wait and the end once the first call is made.
void JOIN_PROCESS() {
    static bool JOINED = false;
    if (JOINED) return;
    JOINED = true;
    WAIT_SOURCE_ADD(&LINE_SOURCE);
    ON_EXIT_SEND(LINE_SEND_REST); // what is queued, and a telnet line's held line end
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
    case FOSSIL_SEND:
        // The answer is the line's side of the status: data waiting.
        if (L != nullptr) {
            SEND(L, CH);
            ANSWER = L->COUNT > 0 ? FOSSIL_ST_DATA : 0;
        }
        break;
    case FOSSIL_RECEIVE:
        if (L != nullptr) {
            PUT_HELD(L);
            if (L->COUNT == 0) PUMP(L);
            if (L->COUNT > 0) {
                ANSWER = L->RX[L->HEAD];
                L->HEAD++;
                L->COUNT--;
                EVENTS++;
            }
        }
        break;
    case FOSSIL_STATUS:
        if (L != nullptr) {
            PUT_HELD(L);
            PUMP(L);
            ANSWER = static_cast<uint16_t>((L->COUNT > 0 ? FOSSIL_ST_DATA : 0) |
                                           (CARRIER(L) ? FOSSIL_ST_CARRIER : 0));
        }
        return ANSWER; // status calls are not traced
    case FOSSIL_INIT:
        if (L == nullptr) {
            std::string WHY;
            std::unique_ptr<LINE> OPENED = OPEN_LINE(PORT, &WHY);
            if (OPENED != nullptr) {
                L = OPENED.get();
                LINES[PORT] = std::move(OPENED);
            } else {
                DIAG(WHY); // the cause, for the sysop, beside the door's message
            }
        }
        ANSWER = L != nullptr ? FOSSIL_SIGNATURE : 0;
        break;
    case FOSSIL_DEINIT:
        if (L != nullptr) {
            FINISH_SENDING(L, -1);
            CLOSE_LINE(PORT, L);
            LINES.erase(PORT);
        }
        break;
    case FOSSIL_FLUSH:
        if (L != nullptr) {
            PUT_HELD(L);
            DRAIN(L, -1);
        }
        break;
    default:
        return 0;
    }
    TRACE_CALL(FN, PORT, CH, ANSWER);
    return ANSWER;
}

namespace {

bool SAME_FILE(const struct stat& A, const struct stat& B) {
    if (A.st_dev == B.st_dev && A.st_ino == B.st_ino) return true;
    // One terminal reached through two names (/dev/pts/3 and /dev/tty): the same device.
    return S_ISCHR(A.st_mode) && S_ISCHR(B.st_mode) && A.st_rdev == B.st_rdev;
}

bool SAME_AS(const struct stat& LINE, std::initializer_list<int> FDS) {
    for (int FD : FDS) {
        struct stat ST;
        if (fstat(FD, &ST) == 0 && SAME_FILE(ST, LINE)) return true;
    }
    return false;
}

bool SAME_AS_STDIO(const struct stat& LINE) {
    return SAME_AS(LINE, {0, 1});
}

// The file behind the line named NAME (without ",telnet"), when it is one already there:
// a descriptor or a device; false for stdio, a TCP line or a name that is not there.
bool LINE_FILE(const std::string& NAME, struct stat* ST) {
    int FD = -1;
    if (NAME.compare(0, 3, "fd:") == 0) return PARSE_FD(NAME.substr(3), &FD) && fstat(FD, ST) == 0;
    if (NAME.compare(0, 4, "tcp:") == 0 || NAME == STDIO_NAME) return false;
    return stat(NAME.c_str(), ST) == 0;
}

} // namespace

void FOSSIL_DEFAULT_LINE(int16_t PORT, const char* NAME) {
    DEFAULTS[PORT] = NAME;
}

bool FOSSIL_SEVEN_BITS(int16_t PORT) {
    const LINE* L = FIND(PORT);
    return L != nullptr && L->SEVEN_BITS;
}

bool FOSSIL_ON_STDIO(int16_t PORT) {
    if (PORT < 0) return false;
    std::string NAME = LINE_NAME(PORT);
    TAKE_TELNET(&NAME);
    if (NAME == STDIO_NAME) return true;
    // A descriptor or device that is standard input or output under another name.
    struct stat ST;
    return LINE_FILE(NAME, &ST) && SAME_AS_STDIO(ST);
}

bool FOSSIL_SHARES_STDERR(int16_t PORT) {
    if (PORT < 0) return false;
    if (FOSSIL_ON_STDIO(PORT)) return true;
    std::string NAME = LINE_NAME(PORT);
    TAKE_TELNET(&NAME);
    struct stat ST;
    return LINE_FILE(NAME, &ST) && SAME_AS(ST, {2});
}

void FOSSIL_LINE_OVERRIDE(const char* NAME) {
    OVERRIDE = NAME != nullptr ? NAME : "";
}

void FOSSIL_RESET() {
    for (auto& [PORT, L] : LINES) CLOSE_LINE(PORT, L.get());
    LINES.clear();
    DEFAULTS.clear();
    OVERRIDE.clear();
    EVENTS = 0;
}

} // namespace platform
