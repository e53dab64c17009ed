// ringtool pages: the page journal of the console folders (or of one folder named), every
// page with how it ended, or only the missed ones, or those since a time; the callers'
// text in this terminal's characters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/terminal/terminal.h"
#include "sysop/journal/journal.h"
#include "sysop/wire/wire.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"

namespace tools {

namespace {

constexpr const char* PAGES_USAGE = "pages [--missed] [--since WHEN] [FOLDER]";

// A time as a journal record's TIME, in UTC.
std::string RECORD_TIME(time_t T) {
    tm U{};
    gmtime_r(&T, &U);
    char BUF[64];
    strftime(BUF, sizeof BUF, "%Y-%m-%dT%H:%M:%S.000Z", &U);
    return BUF;
}

// WHEN: a local date and time (2024-05-01, 2024-05-01T18:30, 2024-05-01T18:30:15), or a
// span back from now (30m, 12h, 7d). False for anything else.
bool SINCE_OF(const char* WHEN, std::string* OUT) {
    char* END = nullptr;
    long N = strtol(WHEN, &END, 10);
    if (END != WHEN && N >= 0 && END[0] != 0 && END[1] == 0 && strchr("smhd", END[0])) {
        const long UNIT = END[0] == 's' ? 1 : END[0] == 'm' ? 60 : END[0] == 'h' ? 3600 : 86400;
        if (N > 100L * 366 * 86400 / UNIT) return false;
        *OUT = RECORD_TIME(time(nullptr) - static_cast<time_t>(N * UNIT));
        return true;
    }
    tm L{};
    const char* REST = strptime(WHEN, "%Y-%m-%d", &L);
    if (REST == nullptr) return false;
    if (*REST == 'T' || *REST == ' ') {
        const char* R2 = strptime(REST + 1, "%H:%M:%S", &L);
        if (R2 == nullptr) R2 = strptime(REST + 1, "%H:%M", &L);
        REST = R2;
    }
    if (REST == nullptr || *REST != 0) return false;
    L.tm_isdst = -1;
    const time_t T = mktime(&L);
    if (T == static_cast<time_t>(-1)) return false;
    *OUT = RECORD_TIME(T);
    return true;
}

// A caller's text from the journal (code page 437, as the door keeps it) for this
// terminal, as `ringtool console` shows it: controls as blanks, then in the terminal's own
// characters (UTF-8 on a terminal whose locale is; else the bytes as they are, but for
// those that would open a control sequence).
std::string SHOWN(std::string T) {
    for (char& C : T) {
        const unsigned char B = static_cast<unsigned char>(C);
        if (B < 0x20 || B == 0x7F) C = ' ';
    }
    return platform::RAW_TERMINAL_SHOWN(T);
}

} // namespace

int RT_PAGES(int ARGC, char** ARGV) {
    bool MISSED = false;
    std::string SINCE, FOLDER;
    for (int I = 1; I < ARGC; I++) {
        if (strcmp(ARGV[I], "--missed") == 0) {
            MISSED = true;
        } else if (strcmp(ARGV[I], "--since") == 0 && I + 1 < ARGC) {
            if (!SINCE_OF(ARGV[++I], &SINCE)) {
                fprintf(stderr, "ringtool: --since %s: not a time (2024-05-01T18:30, 12h, 7d)\n",
                        ARGV[I]);
                return 1;
            }
        } else if (ARGV[I][0] != '-' && FOLDER.empty()) {
            FOLDER = ARGV[I];
        } else {
            return RT_USAGE(PAGES_USAGE);
        }
    }
    std::vector<std::string> FOLDERS;
    if (!FOLDER.empty()) {
        FOLDERS.push_back(FOLDER);
    } else {
        for (const std::string& F : sysop::CONSOLE_DIRS()) {
            std::string WHY;
            if (sysop::DIR_IS_PRIVATE(F, &WHY)) FOLDERS.push_back(F);
        }
    }
    for (const sysop::JOURNAL_PAGE& P : sysop::JOURNAL_GATHER(FOLDERS)) {
        const uint8_t O = P.R.OUTCOME;
        if (MISSED && O != sysop::OUTCOME_MISSED && O != sysop::OUTCOME_HUNGUP) continue;
        if (!SINCE.empty() && P.R.TIME < SINCE) continue;
        printf("%s  node %s  %-8s  waited %llds  %s - %s%s\n", P.R.TIME.c_str(),
               SHOWN(P.R.NODE).c_str(), sysop::OUTCOME_WORD(O),
               static_cast<long long>(P.R.WAITED_S), SHOWN(P.R.CALLER).c_str(),
               SHOWN(P.R.REASON).c_str(), P.UNSEEN ? "  (unseen)" : "");
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "ringtool: the list cannot be written\n");
        return 1;
    }
    return 0;
}

} // namespace tools
