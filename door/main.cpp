// The door's program entry: `bellring [DROPFILE]`; the whole run is door::MAIN. Standard
// input, output and error that a BBS daemon left closed are opened on /dev/null first, so
// that no file the door opens later takes their place (the sysop's screen writing into
// the song's WAV file, the keyboard reading the configuration).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "door/door.h"

int main(int ARGC, char** ARGV) {
    for (int FD = 0; FD <= 2; FD++) {
        if (fcntl(FD, F_GETFD) >= 0 || errno != EBADF) continue;
        int NUL = open("/dev/null", FD == 0 ? O_RDONLY : O_WRONLY);
        if (NUL >= 0 && NUL != FD) {
            dup2(NUL, FD);
            close(NUL);
        }
    }
    if (ARGC > 2) {
        fputs("usage: bellring [DROPFILE]\n", stderr);
        return 1;
    }
    return door::MAIN(ARGC == 2 ? ARGV[1] : nullptr);
}
