// ringtool, the sysop's tool for looking into songs and banks and for hearing them:
// dispatches the first word of the command line to its command.
#include <cstdio>
#include <cstring>

#include "tools/ringtool/commands.h"

namespace {

struct COMMAND {
    const char* NAME;
    int (*RUN)(int, char**);
    const char* USAGE;
};

const COMMAND COMMANDS[] = {
    {"events", tools::RT_EVENTS, "events SONG.ROL          the song's events in playing order"},
    {"info", tools::RT_INFO, "info SONG.ROL [BANK.BNK]  the song's facts"},
    {"bank", tools::RT_BANK, "bank BANK.BNK            the bank's instruments"},
    {"timbre", tools::RT_TIMBRE, "timbre BANK.BNK NAME     one instrument's values"},
    {"vgmplay", tools::RT_VGMPLAY, "vgmplay IN.vgm OUT.wav   render a YM3812 VGM file"},
    {"play", tools::RT_PLAY, "play SONG.ROL BANK.BNK [--repeat]"},
    {"render", tools::RT_RENDER, "render SONG.ROL BANK.BNK OUT.wav|OUT.vgm [--passes N]"},
    {"console", tools::RT_CONSOLE,
     "console [FOLDER|SOCKET]   the sysop's console for paging nodes"},
};

int USAGE() {
    std::fprintf(stderr, "usage: ringtool COMMAND ...\n");
    for (const COMMAND& c : COMMANDS) std::fprintf(stderr, "  ringtool %s\n", c.USAGE);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return USAGE();
    for (const COMMAND& c : COMMANDS)
        if (std::strcmp(argv[1], c.NAME) == 0) return c.RUN(argc - 1, argv + 1);
    std::fprintf(stderr, "ringtool: unknown command '%s'\n", argv[1]);
    return USAGE();
}
