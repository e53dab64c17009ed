// The door's program entry: `bellring [--line LINE] [DROPFILE]`, `bellring --check`,
// `--help` and `--version`; the door's run is door::MAIN. Standard input, output and
// error that a BBS daemon left closed are opened on /dev/null first, so that no file the
// door opens later takes their place (the sysop's screen writing into the song's WAV
// file, the keyboard reading the configuration).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "door/door.h"
#include "platform/diag/diag.h"
#include "platform/line/fossil.h"

namespace {

const char* const USAGE = "usage: bellring [--line LINE] [DROPFILE] | --check | --help | --version";

const char* const HELP =
    "BELLRING, the sysop pager door.\n"
    "\n"
    "  bellring [DROPFILE]             page the sysop for the caller the drop file names\n"
    "                                  (DORINFOn.DEF, DOOR32.SYS or DOOR.SYS; without it,\n"
    "                                  the first found in the current folder)\n"
    "  bellring --line LINE [DROPFILE] the same, the caller on LINE for this run\n"
    "                                  (tcp:HOST:PORT, fd:N, stdio or a device, optionally\n"
    "                                  followed by ,telnet; overrides BELLRING_COM<n>)\n"
    "  bellring --check                every fault of BELLRING.CFG, the song and the bank\n"
    "                                  in the current folder; status 0 when it would page\n"
    "  bellring --help | --version\n"
    "\n"
    "The door's files (BELLRING.CFG, the song, the bank, BELLRING.LOG) are in the current\n"
    "folder. Environment: BELLRING_COM<n>, BELLRING_SOUND, BELLRING_IDLE,\n"
    "BELLRING_TX_TIMEOUT, BELLRING_DIAG, BELLRING_CONSOLE, BELLRING_TRACE; see bellring(1).\n";

void OPEN_MISSING_STANDARD_FILES() {
    for (int FD = 0; FD <= 2; FD++) {
        if (fcntl(FD, F_GETFD) >= 0 || errno != EBADF) continue;
        int NUL = open("/dev/null", FD == 0 ? O_RDONLY : O_WRONLY);
        if (NUL >= 0 && NUL != FD) {
            dup2(NUL, FD);
            close(NUL);
        }
    }
}

// A wrong command line: the usage for the sysop, never to the caller's line.
int USAGE_FAULT() {
    if (platform::FOSSIL_SHARES_STDERR(0)) platform::DIAG_STDERR_IS_CALLER();
    platform::DIAG(USAGE);
    return 1;
}

int ANSWER(const char* TEXT) {
    return fputs(TEXT, stdout) >= 0 && fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int ARGC, char** ARGV) {
    OPEN_MISSING_STANDARD_FILES();
    int AT = 1;
    if (AT < ARGC && strcmp(ARGV[AT], "--help") == 0) {
        if (ARGC != 2) return USAGE_FAULT();
        return ANSWER((std::string(USAGE) + "\n\n" + HELP).c_str());
    }
    if (AT < ARGC && strcmp(ARGV[AT], "--version") == 0) {
        if (ARGC != 2) return USAGE_FAULT();
        return ANSWER("bellring " BELLRING_VERSION "\n");
    }
    if (AT < ARGC && strcmp(ARGV[AT], "--check") == 0) {
        if (ARGC != 2) return USAGE_FAULT();
        return door::CHECK();
    }
    if (AT < ARGC && strcmp(ARGV[AT], "--line") == 0) {
        if (AT + 1 >= ARGC || ARGV[AT + 1][0] == 0) return USAGE_FAULT();
        platform::FOSSIL_LINE_OVERRIDE(ARGV[AT + 1]);
        AT += 2;
    }
    if (AT < ARGC && strncmp(ARGV[AT], "--", 2) == 0) return USAGE_FAULT();
    if (ARGC - AT > 1) return USAGE_FAULT();
    return door::MAIN(AT < ARGC ? ARGV[AT] : nullptr);
}
