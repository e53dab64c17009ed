// The console folders as both sides search them, the socket's path, a node socket's name,
// the check that a folder is the user's alone, and the check of a peer's credentials.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sysop/wire/wire.h"

namespace sysop {

namespace {

// A folder that is this user's own and closed to everyone else (the parent of a folder
// of ours, which nobody else can then put anything into).
bool OWN_FOLDER(const std::string& DIR) {
    std::string WHY;
    return DIR_IS_PRIVATE(DIR, &WHY);
}

// The home folder of the password database's entry for this user; empty when none.
std::string PASSWD_HOME() {
    std::vector<char> BUF(16384);
    passwd PW{};
    passwd* FOUND = nullptr;
    if (getpwuid_r(geteuid(), &PW, BUF.data(), BUF.size(), &FOUND) != 0 || FOUND == nullptr ||
        PW.pw_dir == nullptr || PW.pw_dir[0] != '/')
        return "";
    return PW.pw_dir;
}

} // namespace

std::vector<std::string> CONSOLE_DIRS() {
    const char* DIR = getenv("BELLRING_CONSOLE_DIR");
    if (DIR != nullptr && *DIR != 0) return {DIR};
    std::vector<std::string> ALL;
    const char* RUNTIME = getenv("XDG_RUNTIME_DIR");
    if (RUNTIME != nullptr && *RUNTIME != 0) ALL.push_back(std::string(RUNTIME) + "/bellring");
    const std::string RUN_USER = "/run/user/" + std::to_string(geteuid());
    if (OWN_FOLDER(RUN_USER) && (ALL.empty() || ALL.front() != RUN_USER + "/bellring"))
        ALL.push_back(RUN_USER + "/bellring");
    ALL.push_back("/tmp/bellring-" + std::to_string(geteuid()));
    const std::string HOME = PASSWD_HOME();
    if (!HOME.empty()) ALL.push_back(HOME + "/.bellring");
    return ALL;
}

std::string CONSOLE_DIR_FOR_DOOR(std::string* WHY) {
    std::string WHYS;
    for (const std::string& DIR : CONSOLE_DIRS()) {
        std::string W;
        if (mkdir(DIR.c_str(), 0700) != 0 && errno != EEXIST) {
            W = strerror(errno);
        } else if (DIR_IS_PRIVATE(DIR, &W)) {
            return DIR;
        }
        WHYS += (WHYS.empty() ? "" : "; ") + DIR + " is not used (" + W + ")";
    }
    *WHY = WHYS;
    return "";
}

std::string CONSOLE_DIR() {
    const std::vector<std::string> ALL = CONSOLE_DIRS();
    for (const std::string& DIR : ALL)
        if (OWN_FOLDER(DIR)) return DIR;
    return ALL.front();
}

bool DIR_IS_PRIVATE(const std::string& DIR, std::string* WHY) {
    struct stat S;
    if (lstat(DIR.c_str(), &S) != 0) {
        *WHY = strerror(errno);
        return false;
    }
    if (!S_ISDIR(S.st_mode)) {
        *WHY = "not a folder";
        return false;
    }
    if (S.st_uid != geteuid()) {
        *WHY = "owned by another user";
        return false;
    }
    if ((S.st_mode & 077) != 0) {
        *WHY = "open to group or others";
        return false;
    }
    return true;
}

std::string SOCKET_NAME(int NODE, int SEAT) {
    std::string NAME = "node";
    NAME.append(std::to_string(NODE));
    if (SEAT > 1) NAME.append("-").append(std::to_string(SEAT));
    return NAME.append(".sock");
}

int NODE_OF_SOCKET_NAME(const char* NAME, int* SEAT) {
    if (strncmp(NAME, "node", 4) != 0 || !isdigit(static_cast<unsigned char>(NAME[4]))) return -1;
    char* END = nullptr;
    long NUMBER = strtol(NAME + 4, &END, 10);
    long S = 1;
    if (*END == '-' && isdigit(static_cast<unsigned char>(END[1]))) {
        S = strtol(END + 1, &END, 10);
        if (S < 2 || S > MAX_SEATS) return -1;
    }
    if (strcmp(END, ".sock") != 0 || NUMBER < 0 || NUMBER > 65535) return -1;
    if (SEAT != nullptr) *SEAT = static_cast<int>(S);
    return static_cast<int>(NUMBER);
}

bool PEER_TRUSTED(int FD) {
    ucred C{};
    socklen_t LEN = sizeof C;
    if (getsockopt(FD, SOL_SOCKET, SO_PEERCRED, &C, &LEN) != 0 || LEN != sizeof C) return false;
    return C.uid == geteuid() || C.uid == 0;
}

} // namespace sysop
