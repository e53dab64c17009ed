// The DOS services on Linux: DOS-style names (case-blind lookup, backslash folders), binary
// file handles, text files read as DOS text mode reads them, one-write appends, and the
// date and time of day from the clock in the local time zone.
#include "platform/dos/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/diag/diag.h"

namespace platform {

struct TEXTFILE {
    int FD;
    uint8_t BUF[4096];
    size_t POS, LEN;
    bool ENDED; // the end of the file or a Ctrl-Z has been reached
};

namespace {

std::set<int> HANDLES; // descriptors DOS_OPEN gave out and DOS_CLOSE has not taken back

bool EXISTS(const std::string& PATH) {
    struct stat ST;
    return lstat(PATH.c_str(), &ST) == 0;
}

// The entry of folder DIR whose name matches NAME but for case, or "" when none does.
std::string FIND_CASE_BLIND(const std::string& FOLDER, const std::string& NAME) {
    ::DIR* D = opendir(FOLDER.empty() ? "." : FOLDER.c_str());
    if (D == nullptr) return "";
    std::string FOUND;
    while (dirent* E = readdir(D)) {
        if (strcasecmp(E->d_name, NAME.c_str()) == 0) {
            FOUND = E->d_name;
            break;
        }
    }
    closedir(D);
    return FOUND;
}

// The Linux path of a DOS-style name: backslashes become slashes, and every part of the
// name that does not exist as written is looked up case-insensitively in its folder. A part
// that is not found at all stays as written (so that a new file gets the name given).
std::string DOS_PATH(const char* NAME) {
    std::string IN(NAME);
    for (char& C : IN) {
        if (C == '\\') C = '/';
    }
    if (IN.empty() || EXISTS(IN)) return IN;
    std::string OUT;
    size_t I = 0;
    if (IN[0] == '/') {
        OUT = "/";
        I = 1;
    }
    bool LOST = false; // a folder on the way was not found: no point looking further
    while (I <= IN.size()) {
        size_t SLASH = IN.find('/', I);
        if (SLASH == std::string::npos) SLASH = IN.size();
        std::string PART = IN.substr(I, SLASH - I);
        I = SLASH + 1;
        if (PART.empty()) continue;
        std::string TRY = OUT + PART;
        if (!LOST && !EXISTS(TRY) && PART != "." && PART != "..") {
            std::string MATCH = FIND_CASE_BLIND(OUT, PART);
            if (MATCH.empty()) {
                LOST = true;
            } else {
                TRY = OUT + MATCH;
            }
        }
        OUT = TRY;
        if (SLASH < IN.size()) OUT += '/';
    }
    return OUT;
}

// Opens an input file: only a regular file will do. A FIFO, a device or a folder is
// refused (with a line saying so on standard error), and the open never waits: a FIFO
// would hold it until something writes to it.
int OPEN_INPUT(const char* NAME, int FLAGS) {
    std::string PATH = DOS_PATH(NAME);
    int FD = open(PATH.c_str(), FLAGS | O_NONBLOCK | O_CLOEXEC);
    if (FD < 0) return -1;
    struct stat ST;
    bool KNOWN = fstat(FD, &ST) == 0;
    if (!KNOWN || !S_ISREG(ST.st_mode)) {
        if (KNOWN) DIAG(std::string(NAME) + ": not a regular file");
        close(FD);
        errno = EINVAL; // said already: the caller's own message need not repeat it
        return -1;
    }
    fcntl(FD, F_SETFL, fcntl(FD, F_GETFL) & ~O_NONBLOCK);
    return FD;
}

} // namespace

int16_t DOS_OPEN(const char* NAME, int16_t MODE) {
    int FD = OPEN_INPUT(NAME, MODE == 0 ? O_RDONLY : O_RDWR);
    if (FD < 0) return -1;
    if (FD > 32767) {
        close(FD);
        return -1;
    }
    HANDLES.insert(FD);
    return static_cast<int16_t>(FD);
}

int16_t DOS_CLOSE(int16_t HANDLE) {
    if (HANDLES.erase(HANDLE) == 0) return -1;
    close(HANDLE);
    return 0;
}

int32_t DOS_READ(int16_t HANDLE, void* BUF, int32_t LEN) {
    if (HANDLES.count(HANDLE) == 0 || LEN < 0) return -1;
    int32_t DONE = 0;
    while (DONE < LEN) {
        ssize_t N = read(HANDLE, static_cast<char*>(BUF) + DONE, static_cast<size_t>(LEN - DONE));
        if (N < 0) return -1;
        if (N == 0) break;
        DONE += static_cast<int32_t>(N);
    }
    return DONE;
}

int32_t DOS_FILESIZE(int16_t HANDLE) {
    struct stat ST;
    if (HANDLES.count(HANDLE) == 0 || fstat(HANDLE, &ST) != 0) return -1;
    if (ST.st_size > INT32_MAX) return -1;
    return static_cast<int32_t>(ST.st_size);
}

TEXTFILE* TEXT_OPEN(const char* NAME) {
    int FD = OPEN_INPUT(NAME, O_RDONLY);
    if (FD < 0) return nullptr;
    TEXTFILE* F = new TEXTFILE;
    F->FD = FD;
    F->POS = F->LEN = 0;
    F->ENDED = false;
    return F;
}

namespace {

// The next byte of the file without taking it, -1 at its end. A Ctrl-Z is the end.
int PEEK(TEXTFILE* F) {
    if (F->ENDED) return -1;
    if (F->POS == F->LEN) {
        ssize_t N;
        do {
            N = read(F->FD, F->BUF, sizeof F->BUF);
        } while (N < 0 && errno == EINTR);
        if (N <= 0) {
            F->ENDED = true;
            return -1;
        }
        F->POS = 0;
        F->LEN = static_cast<size_t>(N);
    }
    if (F->BUF[F->POS] == 0x1A) {
        F->ENDED = true;
        return -1;
    }
    return F->BUF[F->POS];
}

} // namespace

char* TEXT_GETS(char* BUF, int16_t N, TEXTFILE* FILE) {
    if (FILE == nullptr || BUF == nullptr || N < 1) return nullptr;
    int16_t GOT = 0;
    while (GOT < N - 1) {
        int CH = PEEK(FILE);
        if (CH < 0) break;
        FILE->POS++;
        if (CH == '\r' && PEEK(FILE) == '\n') {
            FILE->POS++;
            CH = '\n';
        }
        BUF[GOT++] = static_cast<char>(CH);
        if (CH == '\n') break;
    }
    BUF[GOT] = 0;
    if (GOT == 0 && N > 1) return nullptr;
    return BUF;
}

void TEXT_CLOSE(TEXTFILE* FILE) {
    if (FILE == nullptr) return;
    close(FILE->FD);
    delete FILE;
}

int16_t APPEND_RECORD(const char* NAME, const char* DATA, int32_t LEN) {
    if (LEN < 0) return -1;
    std::string PATH = DOS_PATH(NAME);
    // A symbolic link in the file's place is not followed (it could send the caller's text
    // anywhere), and a FIFO with no reader fails at once instead of holding the open.
    int FD = open(PATH.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0666);
    if (FD < 0) return -1;
    struct stat ST;
    if (fstat(FD, &ST) != 0 || !S_ISREG(ST.st_mode)) {
        close(FD);
        errno = EINVAL; // not a regular file
        return -1;
    }
    // The lock keeps another node's record from landing between our write and its taking
    // back: a record not written whole (a full disk) is cut off again, never left torn.
    while (flock(FD, LOCK_EX) != 0 && errno == EINTR) {
    }
    off_t BEFORE = fstat(FD, &ST) == 0 ? ST.st_size : -1;
    ssize_t N;
    do {
        N = write(FD, DATA, static_cast<size_t>(LEN));
    } while (N < 0 && errno == EINTR);
    int16_t RESULT = N == LEN ? 0 : -1;
    const int WRITE_ERR = N < 0 ? errno : ENOSPC; // a short write: the disk is full
    if (RESULT != 0 && BEFORE >= 0 && ftruncate(FD, BEFORE) != 0) {
        // nothing more can be done about it; the warning says the page is not logged
    }
    const int CLOSE_ERR = close(FD) != 0 ? errno : 0;
    if (CLOSE_ERR != 0) RESULT = -1;
    if (RESULT != 0) errno = N == LEN ? CLOSE_ERR : WRITE_ERR;
    return RESULT;
}

namespace {

// The local time on the precise clock, with the nanoseconds into its second. Both the date
// and the time read it: time() reads a coarser clock that can still show the old second (or,
// at midnight, the old day) for a few milliseconds after the precise one turned. The zone's
// conversion is made once a minute: within one, the local time moves with the clock
// (zones change their offset only at a minute's turn), unless TZ names another zone.
tm LOCAL_NOW(long* NANOSECONDS) {
    thread_local time_t MINUTE_AT = 0; // the clock's second at which MINUTE began
    thread_local tm MINUTE{};
    thread_local bool KNOWN = false;
    thread_local std::string ZONE;
    timespec NOW;
    clock_gettime(CLOCK_REALTIME, &NOW);
    if (NANOSECONDS != nullptr) *NANOSECONDS = NOW.tv_nsec;
    const char* TZ = getenv("TZ");
    if (ZONE != (TZ != nullptr ? TZ : "")) {
        ZONE = TZ != nullptr ? TZ : "";
        KNOWN = false;
    }
    if (!KNOWN || NOW.tv_sec < MINUTE_AT || NOW.tv_sec >= MINUTE_AT + 60) {
        tm LOCAL;
        localtime_r(&NOW.tv_sec, &LOCAL);
        if (LOCAL.tm_sec > 59) return LOCAL; // a leap second: not kept
        MINUTE = LOCAL;
        MINUTE.tm_sec = 0;
        MINUTE_AT = NOW.tv_sec - LOCAL.tm_sec;
        KNOWN = true;
        return LOCAL;
    }
    tm LOCAL = MINUTE;
    LOCAL.tm_sec = static_cast<int>(NOW.tv_sec - MINUTE_AT);
    return LOCAL;
}

} // namespace

void GETTIME(DOSTIME* TIME) {
    long NS = 0;
    tm LOCAL = LOCAL_NOW(&NS);
    TIME->HOUR = static_cast<int16_t>(LOCAL.tm_hour);
    TIME->MINUTE = static_cast<int16_t>(LOCAL.tm_min);
    TIME->SECOND = static_cast<int16_t>(LOCAL.tm_sec > 59 ? 59 : LOCAL.tm_sec);
    TIME->HUNDREDTHS = static_cast<int16_t>(NS / 10000000);
}

void GETDATE(DOSDATE* DATE) {
    tm LOCAL = LOCAL_NOW(nullptr);
    DATE->DAY = static_cast<int16_t>(LOCAL.tm_mday);
    DATE->MONTH = static_cast<int16_t>(LOCAL.tm_mon + 1);
    DATE->YEAR = static_cast<int16_t>(LOCAL.tm_year + 1900);
}

int64_t TICKS_MS() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000 + T.tv_nsec / 1000000;
}

} // namespace platform
