// The console folder and the socket's path as both sides find them, a node socket's name,
// the check that the folder is the user's alone, and the check of a peer's credentials.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sysop/wire/wire.h"

namespace sysop {

std::string CONSOLE_DIR() {
    const char* DIR = getenv("BELLRING_CONSOLE_DIR");
    if (DIR != nullptr && *DIR != 0) return DIR;
    const char* RUNTIME = getenv("XDG_RUNTIME_DIR");
    if (RUNTIME != nullptr && *RUNTIME != 0) return std::string(RUNTIME) + "/bellring";
    return "/tmp/bellring-" + std::to_string(geteuid());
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

std::string SOCKET_PATH(int16_t NODE) {
    const char* HOW = getenv("BELLRING_CONSOLE");
    if (HOW != nullptr && strcmp(HOW, "off") == 0) return "";
    if (HOW != nullptr && strncmp(HOW, "unix:", 5) == 0 && HOW[5] != 0) return HOW + 5;
    return CONSOLE_DIR() + "/node" + std::to_string(NODE) + ".sock";
}

int NODE_OF_SOCKET_NAME(const char* NAME) {
    if (strncmp(NAME, "node", 4) != 0) return -1;
    char* END = nullptr;
    long NUMBER = strtol(NAME + 4, &END, 10);
    if (END == NAME + 4 || strcmp(END, ".sock") != 0 || NUMBER < 0 || NUMBER > 65535) return -1;
    return static_cast<int>(NUMBER);
}

bool PEER_TRUSTED(int FD) {
    ucred C{};
    socklen_t LEN = sizeof C;
    if (getsockopt(FD, SOL_SOCKET, SO_PEERCRED, &C, &LEN) != 0 || LEN != sizeof C) return false;
    return C.uid == geteuid() || C.uid == 0;
}

} // namespace sysop
