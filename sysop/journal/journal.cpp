// The page journal's lines, their appending under the journal's lock, the replacing of a
// full journal by its newer half, and the seen-mark.
#include "sysop/journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sysop/wire/wire.h"

namespace sysop {

namespace {

std::string CLEAN(std::string T) {
    for (char& C : T)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = ' ';
    return T;
}

bool WRITE_ALL(int FD, const std::string& BYTES) {
    size_t DONE = 0;
    while (DONE < BYTES.size()) {
        ssize_t N = write(FD, BYTES.data() + DONE, BYTES.size() - DONE);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        DONE += static_cast<size_t>(N);
    }
    return true;
}

std::string READ_FD(int FD) {
    std::string S;
    char BUF[65536];
    for (;;) {
        ssize_t N = pread(FD, BUF, sizeof BUF, static_cast<off_t>(S.size()));
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        S.append(BUF, static_cast<size_t>(N));
    }
    return S;
}

// Replaces the file at PATH by BYTES: a new file beside it, complete and synced, renamed
// over the old one.
bool REPLACE(const std::string& PATH, const std::string& BYTES, std::string* WHY) {
    const std::string TEMP = PATH + ".new";
    int FD = open(TEMP.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FD < 0) {
        *WHY = strerror(errno);
        return false;
    }
    bool OK = WRITE_ALL(FD, BYTES) && fsync(FD) == 0;
    if (!OK) *WHY = strerror(errno);
    if (close(FD) != 0 && OK) {
        *WHY = strerror(errno);
        OK = false;
    }
    if (OK && rename(TEMP.c_str(), PATH.c_str()) != 0) {
        *WHY = strerror(errno);
        OK = false;
    }
    if (!OK) unlink(TEMP.c_str());
    return OK;
}

// The journal at PATH opened for appending and locked, the lock taken on the file that is
// at PATH now (one that a replace has renamed away meanwhile is let go and opened again).
int OPEN_LOCKED(const std::string& PATH, std::string* WHY) {
    for (int TRY = 0; TRY < 8; TRY++) {
        int FD = open(PATH.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (FD < 0) {
            *WHY = strerror(errno);
            return -1;
        }
        while (flock(FD, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat A, B;
        if (fstat(FD, &A) == 0 && stat(PATH.c_str(), &B) == 0 && A.st_ino == B.st_ino &&
            A.st_dev == B.st_dev)
            return FD;
        close(FD);
    }
    *WHY = "the journal keeps being replaced";
    return -1;
}

} // namespace

std::string JOURNAL_TIME_NOW() {
    timespec T{};
    clock_gettime(CLOCK_REALTIME, &T);
    tm U{};
    gmtime_r(&T.tv_sec, &U);
    char BUF[96];
    snprintf(BUF, sizeof BUF, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", U.tm_year + 1900, U.tm_mon + 1,
             U.tm_mday, U.tm_hour, U.tm_min, U.tm_sec, static_cast<int>(T.tv_nsec / 1000000));
    return BUF;
}

std::string JOURNAL_LINE(const PAGE_RECORD& R) {
    return CLEAN(R.TIME) + "\t" + CLEAN(R.NODE) + "\t" + OUTCOME_WORD(R.OUTCOME) + "\t" +
           std::to_string(R.WAITED_S) + "\t" + CLEAN(R.CALLER) + "\t" + CLEAN(R.REASON) + "\n";
}

bool JOURNAL_PARSE(const std::string& LINE, PAGE_RECORD* R) {
    std::vector<std::string> F;
    size_t AT = 0;
    for (;;) {
        size_t TAB = LINE.find('\t', AT);
        if (TAB == std::string::npos || F.size() == 5) {
            F.push_back(LINE.substr(AT));
            break;
        }
        F.push_back(LINE.substr(AT, TAB - AT));
        AT = TAB + 1;
    }
    if (F.size() != 6 || F[0].size() != 24 || F[0][10] != 'T' || F[0][23] != 'Z') return false;
    const uint8_t OUTCOME = OUTCOME_OF_WORD(F[2]);
    if (OUTCOME == 0 || F[3].empty() || F[3].size() > 18 ||
        !std::all_of(F[3].begin(), F[3].end(), [](char C) { return C >= '0' && C <= '9'; }))
        return false;
    *R = PAGE_RECORD{F[0], F[1], OUTCOME, std::stoll(F[3]), F[4], F[5]};
    return true;
}

bool JOURNAL_APPEND(const std::string& PATH, const PAGE_RECORD& R, std::string* WHY,
                    size_t MAX_BYTES) {
    const std::string LINE = JOURNAL_LINE(R);
    int FD = OPEN_LOCKED(PATH, WHY);
    if (FD < 0) return false;
    struct stat ST;
    bool OK = fstat(FD, &ST) == 0;
    if (OK && static_cast<size_t>(ST.st_size) + LINE.size() > MAX_BYTES) {
        // The newer half, from a line's start, and the new line, as a new journal.
        std::string ALL = READ_FD(FD);
        size_t CUT = ALL.find('\n', ALL.size() / 2);
        ALL.erase(0, CUT == std::string::npos ? ALL.size() : CUT + 1);
        ALL += LINE;
        OK = REPLACE(PATH, ALL, WHY); // the lock goes with the old file, closed below
        close(FD);
        return OK;
    }
    // One write of the whole line: with O_APPEND, never interleaved with another's.
    ssize_t N = OK ? write(FD, LINE.data(), LINE.size()) : -1;
    if (N != static_cast<ssize_t>(LINE.size())) {
        *WHY = N < 0 ? strerror(errno) : "a short write";
        if (N > 0 && ftruncate(FD, ST.st_size) != 0) *WHY += "; the torn line stays";
        OK = false;
    }
    if (close(FD) != 0 && OK) {
        *WHY = strerror(errno);
        OK = false;
    }
    return OK;
}

std::vector<PAGE_RECORD> JOURNAL_READ(const std::string& PATH) {
    std::vector<PAGE_RECORD> OUT;
    int FD = open(PATH.c_str(), O_RDONLY | O_CLOEXEC);
    if (FD < 0) return OUT;
    const std::string ALL = READ_FD(FD);
    close(FD);
    size_t AT = 0;
    while (AT < ALL.size()) {
        size_t END = ALL.find('\n', AT);
        if (END == std::string::npos) break; // a line still being written
        PAGE_RECORD R;
        if (JOURNAL_PARSE(ALL.substr(AT, END - AT), &R)) OUT.push_back(R);
        AT = END + 1;
    }
    return OUT;
}

std::string SEEN_READ(const std::string& FOLDER) {
    int FD = open((FOLDER + "/" + SEEN_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    if (FD < 0) return "";
    std::string S = READ_FD(FD);
    close(FD);
    size_t END = S.find('\n');
    return END == std::string::npos ? "" : S.substr(0, END);
}

bool SEEN_WRITE(const std::string& FOLDER, const std::string& TIME) {
    std::string WHY;
    return REPLACE(FOLDER + "/" + SEEN_NAME, CLEAN(TIME) + "\n", &WHY);
}

std::vector<JOURNAL_PAGE> JOURNAL_GATHER(const std::vector<std::string>& FOLDERS) {
    std::vector<JOURNAL_PAGE> ALL;
    for (const std::string& F : FOLDERS) {
        const std::string SEEN = SEEN_READ(F);
        for (const PAGE_RECORD& R : JOURNAL_READ(F + "/" + JOURNAL_NAME))
            ALL.push_back(JOURNAL_PAGE{
                R, F,
                (R.OUTCOME == OUTCOME_MISSED || R.OUTCOME == OUTCOME_HUNGUP) && R.TIME > SEEN});
    }
    std::stable_sort(ALL.begin(), ALL.end(), [](const JOURNAL_PAGE& A, const JOURNAL_PAGE& B) {
        return A.R.TIME < B.R.TIME;
    });
    return ALL;
}

} // namespace sysop
