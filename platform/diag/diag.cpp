// The diagnostics' targets: the choice among standard error, the system log and a file,
// the guard that keeps standard error off the caller's line, and one line per fault.
#include "platform/diag/diag.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

namespace platform {
namespace {

const char* const IDENT = "bellring";
constexpr int PRIORITY = LOG_WARNING;   // with LOG_USER
constexpr size_t LINE_MAX_BYTES = 1000; // a longer line is cut (a datagram must stay small)

enum class CHOICE { AUTO, STDERR, SYSLOG, BOTH, FILE };

std::mutex LOCK; // guards everything below: lines come from any thread
std::set<std::string> REPORTED;
int NODE_SEEN = -1; // -1: not known yet
bool STDERR_CALLER = false;
DIAG_HOOK HOOK = nullptr;
bool LOG_OPEN = false;

CHOICE CHOSEN(std::string* PATH) {
    const char* V = getenv("BELLRING_DIAG");
    if (V == nullptr || *V == 0) return CHOICE::AUTO;
    if (strcmp(V, "stderr") == 0) return CHOICE::STDERR;
    if (strcmp(V, "syslog") == 0) return CHOICE::SYSLOG;
    if (strcmp(V, "both") == 0) return CHOICE::BOTH;
    *PATH = V;
    return CHOICE::FILE;
}

bool IS_DEV_NULL(const struct stat& ST) {
    struct stat NUL;
    return S_ISCHR(ST.st_mode) && stat("/dev/null", &NUL) == 0 && ST.st_rdev == NUL.st_rdev;
}

// A network socket is a caller's (no sysop reads one as standard error; a Unix socket may
// be the journal's), and so is the socket that standard input is (a BBS's caller).
bool IS_CALLERS_SOCKET(const struct stat& ST) {
    if (!S_ISSOCK(ST.st_mode)) return false;
    sockaddr_storage A{};
    socklen_t LEN = sizeof A;
    if (getsockname(2, reinterpret_cast<sockaddr*>(&A), &LEN) == 0 &&
        (A.ss_family == AF_INET || A.ss_family == AF_INET6)) {
        return true;
    }
    struct stat IN;
    return fstat(0, &IN) == 0 && IN.st_dev == ST.st_dev && IN.st_ino == ST.st_ino;
}

bool STDERR_OPEN_AND_READ() {
    struct stat ST;
    if (fcntl(2, F_GETFL) < 0 || fstat(2, &ST) != 0) return false;
    return !IS_DEV_NULL(ST) && !IS_CALLERS_SOCKET(ST);
}

void WRITE_FD(int FD, const std::string& TEXT) {
    const char* P = TEXT.data();
    size_t LEN = TEXT.size();
    while (LEN > 0) {
        ssize_t N = write(FD, P, LEN);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return;
        P += N;
        LEN -= static_cast<size_t>(N);
    }
}

std::string WITH_NODE(const std::string& TEXT) {
    return NODE_SEEN >= 0 ? "node " + std::to_string(NODE_SEEN) + ": " + TEXT : TEXT;
}

// The line as syslog(3) sends it to /dev/log, to the socket that stands in for it.
void SEND_TO_SOCKET(const char* PATH, const std::string& TEXT) {
    sockaddr_un TO{};
    TO.sun_family = AF_UNIX;
    if (strlen(PATH) >= sizeof TO.sun_path) return;
    strcpy(TO.sun_path, PATH);
    char STAMP[32];
    time_t NOW = time(nullptr);
    tm LOCAL{};
    localtime_r(&NOW, &LOCAL);
    strftime(STAMP, sizeof STAMP, "%b %e %H:%M:%S", &LOCAL);
    std::string LINE; // built piece by piece: "<PRI>STAMP bellring[PID]: TEXT"
    LINE += '<';
    LINE += std::to_string(LOG_USER | PRIORITY);
    LINE += '>';
    LINE += STAMP;
    LINE += ' ';
    LINE += IDENT;
    LINE += '[';
    LINE += std::to_string(getpid());
    LINE += "]: ";
    LINE += WITH_NODE(TEXT);
    int FD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FD < 0) return;
    if (sendto(FD, LINE.data(), LINE.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&TO),
               sizeof TO) < 0) {
        // the log is gone: nothing else to tell it to
    }
    close(FD);
}

void TO_SYSLOG(const std::string& TEXT) {
    const char* TEST_SOCKET = getenv("BELLRING_SYSLOG_SOCKET");
    if (TEST_SOCKET != nullptr && *TEST_SOCKET != 0) {
        SEND_TO_SOCKET(TEST_SOCKET, TEXT);
        return;
    }
    if (!LOG_OPEN) {
        openlog(IDENT, LOG_PID, LOG_USER);
        LOG_OPEN = true;
    }
    syslog(LOG_USER | PRIORITY, "%s", WITH_NODE(TEXT).c_str());
}

// Appends to the file BELLRING_DIAG names; false when it cannot be opened.
bool TO_FILE(const std::string& PATH, const std::string& TEXT) {
    int FD = open(PATH.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (FD < 0) return false;
    WRITE_FD(FD,
             std::string(IDENT) + "[" + std::to_string(getpid()) + "]: " + WITH_NODE(TEXT) + "\n");
    close(FD);
    return true;
}

bool STDERR_FREE() {
    return !STDERR_CALLER && STDERR_OPEN_AND_READ();
}

bool STDERR_OK_IF_ASKED() {
    struct stat ST;
    return !STDERR_CALLER && fcntl(2, F_GETFL) >= 0 && fstat(2, &ST) == 0 && !IS_CALLERS_SOCKET(ST);
}

// One line, cut and cleaned: no line end, no control character.
std::string CLEANED(const std::string& TEXT) {
    std::string LINE = TEXT;
    while (!LINE.empty() && (LINE.back() == '\n' || LINE.back() == '\r')) LINE.pop_back();
    while (!LINE.empty() && LINE.front() == '\n') LINE.erase(0, 1);
    if (LINE.size() > LINE_MAX_BYTES) LINE.resize(LINE_MAX_BYTES);
    for (char& C : LINE) {
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = ' ';
    }
    return LINE;
}

// SHOWN: the sysop's screen has the line already; standard error is then left out.
void REPORT(const std::string& TEXT, bool SHOWN) {
    std::string LINE = CLEANED(TEXT);
    if (LINE.empty()) return;
    DIAG_HOOK TELL = nullptr;
    {
        std::lock_guard<std::mutex> G(LOCK);
        if (!REPORTED.insert(LINE).second) return;
        std::string PATH;
        CHOICE C = CHOSEN(&PATH);
        const bool STDERR_OK = STDERR_FREE();
        bool TO_ERR = false, TO_LOG = false;
        switch (C) {
        case CHOICE::AUTO:
            TO_ERR = !SHOWN && STDERR_OK;
            TO_LOG = !SHOWN && !STDERR_OK;
            break;
        case CHOICE::STDERR: // asked for: /dev/null too, but never the caller's line
            TO_ERR = !SHOWN && STDERR_OK_IF_ASKED();
            TO_LOG = !SHOWN && !TO_ERR;
            break;
        case CHOICE::SYSLOG:
            TO_LOG = true;
            break;
        case CHOICE::BOTH:
            TO_ERR = !SHOWN && STDERR_OK;
            TO_LOG = true;
            break;
        case CHOICE::FILE:
            TO_LOG = !TO_FILE(PATH, LINE); // a file that cannot be written: the log instead
            break;
        }
        if (TO_ERR) WRITE_FD(2, LINE + "\n");
        if (TO_LOG) TO_SYSLOG(LINE);
        TELL = HOOK;
    }
    if (TELL != nullptr) TELL(LINE);
}

} // namespace

void DIAG(const std::string& TEXT) {
    REPORT(TEXT, false);
}

void DIAG_SHOWN(const std::string& TEXT) {
    REPORT(TEXT, true);
}

void DIAG_NODE(int NODE) {
    std::lock_guard<std::mutex> G(LOCK);
    NODE_SEEN = NODE;
}

void DIAG_STDERR_IS_CALLER() {
    std::lock_guard<std::mutex> G(LOCK);
    STDERR_CALLER = true;
}

bool DIAG_STDERR_USABLE() {
    std::lock_guard<std::mutex> G(LOCK);
    return STDERR_FREE();
}

void DIAG_NOTICE_SET(DIAG_HOOK H) {
    std::lock_guard<std::mutex> G(LOCK);
    HOOK = H;
}

void DIAG_RESET() {
    std::lock_guard<std::mutex> G(LOCK);
    REPORTED.clear();
    NODE_SEEN = -1;
    STDERR_CALLER = false;
    HOOK = nullptr;
    if (LOG_OPEN) closelog();
    LOG_OPEN = false;
}

} // namespace platform
