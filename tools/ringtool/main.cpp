// ringtool, the sysop's tool for looking into songs and banks, for making them from text
// and MIDI files, and for hearing them:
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
    {"info", tools::RT_INFO,
     "info SONG.ROL [BANK.BNK]  the song's facts (and the instruments the bank lacks)"},
    {"bank", tools::RT_BANK, "bank [--text] BANK.BNK   the bank's instruments (as a bank text)"},
    {"score", tools::RT_SCORE, "score SONG.ROL           the song as a score"},
    {"compose", tools::RT_COMPOSE, "compose SCORE.txt OUT.ROL  a score into a song"},
    {"mkbank", tools::RT_MKBANK, "mkbank BANK.txt OUT.BNK  a bank text into a bank"},
    {"import", tools::RT_IMPORT,
     "import SONG.mid OUT.ROL [--bank OUT.BNK] [--score OUT.txt] [--percussive] [--drums MAP] "
     "[--from TIME] [--length TIME] [--program N=NAME] [--channel N=NAME] [--only CHANNELS] "
     "[--skip CHANNELS] [--transpose SEMITONES] [--tempo PERCENT] [--no-normalise]  a MIDI "
     "file into a song"},
    {"timbre", tools::RT_TIMBRE, "timbre BANK.BNK NAME     one instrument's values"},
    {"vgmplay", tools::RT_VGMPLAY, "vgmplay IN.vgm OUT.wav   render a YM3812 VGM file"},
    {"play", tools::RT_PLAY,
     "play SONG.ROL BANK.BNK [--repeat]  hear the song as the door plays it (with no sound "
     "card and no BELLRING_SOUND: one pass into a WAV file in $TMPDIR or /tmp, named)"},
    {"render", tools::RT_RENDER,
     "render SONG.ROL BANK.BNK OUT.wav|OUT.vgm [--passes N]  the song into a sound file"},
    {"console", tools::RT_CONSOLE,
     "console [--web [ADDR:]PORT] [FOLDER|SOCKET]  the sysop's console for paging nodes (--web: in "
     "a browser)"},
    {"pages", tools::RT_PAGES, "pages [--missed] [--since WHEN] [FOLDER]  the page journal"},
    {"setup", tools::RT_SETUP,
     "setup DIR [--song FILE.ROL] [--bank FILE.BNK] [--force]  a door folder: BELLRING.CFG, the "
     "song and bank (the demo's unless named), README.txt, and the BBSes' door lines printed"},
};

// The commands' usage on TO; asked for (--help), on standard output with status 0, else
// on standard error with the status of a usage error.
int USAGE(std::FILE* TO) {
    std::fprintf(TO, "usage: ringtool COMMAND ...\n");
    for (const COMMAND& C : COMMANDS) std::fprintf(TO, "  ringtool %s\n", C.USAGE);
    if (TO == stderr) return 2;
    return std::fflush(TO) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return USAGE(stderr);
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
        return USAGE(stdout);
    for (const COMMAND& C : COMMANDS)
        if (std::strcmp(argv[1], C.NAME) == 0) return C.RUN(argc - 1, argv + 1);
    std::fprintf(stderr, "ringtool: unknown command '%s'\n", argv[1]);
    return USAGE(stderr);
}
