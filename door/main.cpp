// The door's program entry: the standard descriptors made sure of, then the whole run is
// door::MAIN.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "door/door.h"

namespace {

// A door started with standard input, output or error closed would put the first things
// it opens there (its screen output would be read back as the sysop's keys): each closed
// one is opened on /dev/null before anything else is opened.
void STANDARD_DESCRIPTORS() {
    for (int FD = 0; FD <= 2; FD++) {
        if (fcntl(FD, F_GETFD) >= 0 || errno != EBADF) continue;
        int NUL = open("/dev/null", O_RDWR);
        if (NUL >= 0 && NUL != FD) {
            dup2(NUL, FD);
            close(NUL);
        }
    }
}

} // namespace

int main() {
    STANDARD_DESCRIPTORS();
    return door::MAIN();
}
