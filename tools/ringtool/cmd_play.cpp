// ringtool play and render: a song and a bank set up and pumped through the sound driver
// exactly as the door does it (SETUP_MELO, SETVARS, MUSPLAY 1, DOMUS), in real time with a
// progress line (on a host with no sound card, offline into a WAV file), or offline to a
// WAV or VGM file as fast as the machine allows.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bank/bank.h"
#include "platform/opl2/opl2.h"
#include "platform/process/process.h"
#include "platform/sound/sound.h"
#include "platform/terminal/terminal.h"
#include "player/player.h"
#include "tools/outfiles.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"
#include "tools/songlength.h"

namespace tools {

namespace {

constexpr double RATE_HZ =
    static_cast<double>(platform::OPL2_CLOCK_HZ) / platform::OPL2_CLOCKS_PER_SAMPLE;
// Offline, the pump runs between slices of this many samples (about 5 ms), far less than
// the driver's queue holds, so the queue never runs dry.
constexpr int64_t RENDER_SLICE = 256;

// Why SETUP_MELO refused, in the sysop's words.
void EXPLAIN(int16_t RESULT, const char* SONG, const char* BANK) {
    if (RESULT == player::SETUP_NO_BANK) {
        const std::string NAME = RT_BANK_FILE_NAME(BANK);
        const int32_t SIZE = NAME.size() > 127 ? -2 : RT_READ_DOS_FILE(NAME.c_str(), 0, nullptr);
        if (SIZE == -2)
            std::fprintf(stderr, "ringtool: the bank's name '%s' is too long\n", BANK);
        else if (SIZE < 0)
            std::fprintf(stderr, "ringtool: cannot open the bank '%s'\n", NAME.c_str());
        else if (SIZE > player::BANK_IMAGE_BYTES)
            std::fprintf(stderr, "ringtool: the bank '%s' is longer than 20,000 bytes\n",
                         NAME.c_str());
        else
            std::fprintf(stderr, "ringtool: '%s' is not an instrument bank\n", NAME.c_str());
    } else if (RESULT == player::SETUP_NO_SONG_FILE) {
        if (std::strlen(SONG) > sizeof player::ROL.F_NAME - 1)
            std::fprintf(stderr, "ringtool: the song's name '%s' is longer than 39 characters\n",
                         SONG);
        else
            std::fprintf(stderr, "ringtool: cannot open the song '%s'\n", SONG);
    } else {
        const int32_t SIZE = RT_READ_DOS_FILE(SONG, 0, nullptr);
        if (SIZE > player::SONG_IMAGE_BYTES)
            std::fprintf(stderr, "ringtool: the song '%s' is longer than 60,000 bytes\n", SONG);
        else
            std::fprintf(stderr, "ringtool: the song '%s' cannot be loaded\n", SONG);
    }
}

// The pass's length and the instruments it names, from the song file; a length of 0 and
// no names when they cannot be told (set-up says why).
SONG_LENGTH PASS_FACTS(const char* SONG) {
    std::string BYTES;
    SONG_LENGTH L{};
    if (RT_READ_DOS_FILE(SONG, player::SONG_IMAGE_BYTES, &BYTES) < 0 ||
        SONG_LENGTH_OF(BYTES, &L) != 0)
        return {};
    return L;
}

// One line on standard error naming the instruments the song names that the bank set up
// lacks, looked up as the player looks them up: their voices keep the instrument they have.
void WARN_OF_MISSING(const SONG_LENGTH& FACTS, const char* BANK) {
    std::string MISSING;
    for (const std::string& NAME : FACTS.INSTRUMENTS) {
        bank::TIMBRE T;
        if (bank::READ_TIMBRE_DEF(NAME.c_str(), &T, player::BNK_PTR) == bank::BANK_OK) continue;
        MISSING += ' ';
        MISSING += RT_SHOWN_NAME(NAME.c_str(), NAME.size());
    }
    if (!MISSING.empty())
        std::fprintf(stderr,
                     "ringtool: warning: the bank '%s' lacks%s; a voice keeps the instrument "
                     "it has instead\n",
                     RT_BANK_FILE_NAME(BANK).c_str(), MISSING.c_str());
}

// The door's set-up, with a warning of the instruments the bank lacks; on failure the
// reason on stderr, the images released and the card silenced, as the door does.
bool SET_UP(const char* SONG, const char* BANK, const SONG_LENGTH& FACTS) {
    const int16_t R = player::SETUP_MELO(SONG, BANK, 1);
    if (R == 0) {
        WARN_OF_MISSING(FACTS, BANK);
        return true;
    }
    EXPLAIN(R, SONG, BANK);
    player::FREEBUFS();
    platform::SOUNDCALL(platform::SND_STOP);
    return false;
}

void STOP_MUSIC() {
    player::MUSPLAY = 0;
    player::FREEBUFS();
    platform::SOUNDCALL(platform::SND_STOP);
}

std::string CLOCK(double SECONDS) {
    if (SECONDS < 0) SECONDS = 0;
    const auto TENTHS = static_cast<long>(SECONDS * 10);
    char TEXT[32];
    std::snprintf(TEXT, sizeof TEXT, "%ld:%02ld.%ld", TENTHS / 600, TENTHS / 10 % 60, TENTHS % 10);
    return TEXT;
}

// The render's output, written to a temporary file: removed by the exit's hook when the
// render ends any other way than complete (a failure, Ctrl-C).
OUTPUT_FILES RENDER_OUT;
void DISCARD_RENDER() {
    RENDER_OUT.DISCARD();
}

// The first failure of the render's output, told by the driver.
std::string WRITE_FAILURE;
void ON_WRITE_FAILURE(const char*, const char* CAUSE) {
    if (WRITE_FAILURE.empty()) WRITE_FAILURE = CAUSE;
}

volatile bool STOP = false;
int16_t ON_BREAK() {
    STOP = true;
    return 1; // go on: the loop stops the music and ends cleanly
}

// The song rendered offline into OUT (a WAV, or a VGM when OUT ends in .vgm), PASSES passes
// of it, with a line saying so on standard output; the exit status, after a message saying
// why when it is not 0. OUT is replaced only when the whole sound is in it.
int16_t RENDER_FILE(const char* SONG, const char* BANK, const std::string& OUT, long PASSES) {
    // The output goes to the driver as one of its outputs, where ',' separates outputs.
    if (OUT.find(',') != std::string::npos) {
        std::fprintf(stderr, "ringtool: the output's name may not hold a ','\n");
        return 1;
    }
    std::string EXT = OUT.size() >= 4 ? OUT.substr(OUT.size() - 4) : "";
    for (char& C : EXT) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    std::string TO, WHY;
    if (!RENDER_OUT.ADD(OUT, TO, WHY)) {
        std::fprintf(stderr, "ringtool: cannot write %s: %s\n", OUT.c_str(), WHY.c_str());
        return 1;
    }
    platform::ON_EXIT(DISCARD_RENDER);
    const std::string OUTPUT = (EXT == ".vgm" ? "vgm:" : "wav:") + TO;

    const SONG_LENGTH FACTS = PASS_FACTS(SONG);
    platform::SOUND_ON_FAILURE(ON_WRITE_FAILURE);
    if (platform::SOUND_OFFLINE(OUTPUT.c_str()) != 0) {
        std::fprintf(stderr, "ringtool: cannot write '%s'\n", OUT.c_str());
        return 1;
    }
    if (!SET_UP(SONG, BANK, FACTS)) return 1;

    // A driver that never reports the song played out would render without end: stop
    // well past the length the passes should have.
    const auto LIMIT = static_cast<int64_t>((FACTS.SECONDS + 10) * RATE_HZ) * PASSES +
                       static_cast<int64_t>(60 * RATE_HZ);
    const auto STARTED = std::chrono::steady_clock::now();
    const int64_t FIRST = platform::SOUND_POSITION();
    player::SETVARS();
    player::MUSPLAY = 1;
    long PASS = 1;
    bool FINISHED = true;
    for (;;) {
        const int16_t WAS_WAITING = player::NMON;
        player::DOMUS(PASS < PASSES ? 1 : 0);
        if (WAS_WAITING != 0 && player::NMON == 0) ++PASS;
        if (player::MUSPLAY == 0) break;
        if (platform::SOUND_POSITION() - FIRST > LIMIT) {
            FINISHED = false;
            break;
        }
        platform::SOUND_RENDER(RENDER_SLICE);
    }
    const double SOUND_SECONDS = static_cast<double>(platform::SOUND_POSITION() - FIRST) / RATE_HZ;
    STOP_MUSIC();
    platform::SOUND_SHUTDOWN();
    const double WALL =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - STARTED).count();
    if (!FINISHED) {
        std::fprintf(stderr, "ringtool: the driver did not finish the song; stopped after %s\n",
                     CLOCK(SOUND_SECONDS).c_str());
        return 1;
    }
    if (WRITE_FAILURE.empty() && !RENDER_OUT.COMMIT(WHY)) WRITE_FAILURE = WHY;
    if (!WRITE_FAILURE.empty()) {
        std::fprintf(stderr, "ringtool: cannot write %s: %s%s\n", OUT.c_str(),
                     WRITE_FAILURE.c_str(), TO == OUT ? "" : "; the file is left as it was");
        return 1;
    }
    std::printf("%s: %ld pass%s, %s of sound, rendered in %.2f s\n", OUT.c_str(), PASSES,
                PASSES == 1 ? "" : "es", CLOCK(SOUND_SECONDS).c_str(), WALL);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// With no sound card (BELLRING_SOUND unset and the card's output not to be opened), play
// renders one pass into a new WAV file in the temporary folder ($TMPDIR, else /tmp), named
// after the song, and says where it is; the exit status.
int16_t PLAY_INTO_A_FILE(const char* SONG, const char* BANK) {
    const char* TMP = std::getenv("TMPDIR");
    std::string BASE = std::strrchr(SONG, '/') ? std::strrchr(SONG, '/') + 1 : SONG;
    if (const size_t DOT = BASE.rfind('.'); DOT != std::string::npos && DOT > 0) BASE.resize(DOT);
    std::string PATH = TMP != nullptr && *TMP != '\0' ? TMP : "/tmp";
    PATH += '/';
    PATH += BASE.empty() ? std::string("song") : BASE;
    PATH += ".XXXXXX.wav";
    // A name of our own, never a file that was there: the render then replaces this one.
    const int FD = mkstemps(PATH.data(), 4);
    if (FD < 0) {
        std::fprintf(stderr, "ringtool: no sound card here, and no file for the song in %s: %s\n",
                     TMP != nullptr && *TMP != '\0' ? TMP : "/tmp", std::strerror(errno));
        return 1;
    }
    close(FD);
    std::fprintf(stderr, "ringtool: no sound card here: the song goes to %s instead\n",
                 PATH.c_str());
    const int16_t STATUS = RENDER_FILE(SONG, BANK, PATH, 1);
    if (STATUS != 0) unlink(PATH.c_str());
    return STATUS;
}

} // namespace

int RT_PLAY(int ARGC, char** ARGV) {
    const char* WORDS[2] = {};
    int NWORDS = 0;
    int16_t REPFLAG = 0;
    for (int I = 1; I < ARGC; ++I) {
        if (std::strcmp(ARGV[I], "--repeat") == 0)
            REPFLAG = 1;
        else if (NWORDS < 2 && ARGV[I][0] != '-')
            WORDS[NWORDS++] = ARGV[I];
        else
            return RT_USAGE("play SONG.ROL BANK.BNK [--repeat]");
    }
    if (NWORDS != 2) return RT_USAGE("play SONG.ROL BANK.BNK [--repeat]");
    const char* SONG = WORDS[0];
    const char* BANK = WORDS[1];

    const SONG_LENGTH FACTS = PASS_FACTS(SONG);
    const double TOTAL = FACTS.SECONDS;
    if (platform::GETSOUNDDRVVERSION() == 0) {
        const char* CHOSEN = std::getenv("BELLRING_SOUND");
        if (CHOSEN == nullptr || *CHOSEN == '\0') platform::EXIT(PLAY_INTO_A_FILE(SONG, BANK));
        std::fprintf(stderr, "ringtool: no sound driver (BELLRING_SOUND is 'none', or none of "
                             "its outputs could be opened)\n");
        return 1;
    }
    if (!SET_UP(SONG, BANK, FACTS)) platform::EXIT(1);

    STOP = false;
    platform::CTRLBRK(ON_BREAK);
    player::SETVARS();
    player::MUSPLAY = 1;
    int PASS = 1;
    int64_t PASS_START = platform::SOUND_POSITION();
    std::string SHOWN;
    while (player::MUSPLAY != 0 && !STOP) {
        // The key test also gives the time slice back and lets the platform see Ctrl-C.
        if (platform::KBHIT()) {
            const int16_t KEY = platform::GETCH();
            if (KEY == 0) platform::GETCH();
            if (KEY == 'q' || KEY == 'Q' || KEY == 27) STOP = true;
        }
        const int16_t WAS_WAITING = player::NMON;
        player::DOMUS(REPFLAG);
        if (WAS_WAITING != 0 && player::NMON == 0) {
            ++PASS;
            PASS_START = platform::SOUND_POSITION();
        }
        double ELAPSED = static_cast<double>(platform::SOUND_POSITION() - PASS_START) / RATE_HZ;
        if (TOTAL > 0 && ELAPSED > TOTAL) ELAPSED = TOTAL;
        std::string LINE = CLOCK(ELAPSED);
        LINE.insert(0, 1, '\r');
        LINE += " / " + CLOCK(TOTAL);
        if (REPFLAG != 0) LINE += "  pass " + std::to_string(PASS);
        if (LINE != SHOWN) {
            platform::PUTS((LINE + "  ").c_str());
            SHOWN = LINE;
        }
    }
    STOP_MUSIC();
    platform::PUTS("\r\n");
    platform::EXIT(0);
}

int RT_RENDER(int ARGC, char** ARGV) {
    const char* const HOW = "render SONG.ROL BANK.BNK OUT.wav|OUT.vgm [--passes N]";
    const char* WORDS[3] = {};
    int NWORDS = 0;
    long PASSES = 1;
    for (int I = 1; I < ARGC; ++I) {
        if (std::strcmp(ARGV[I], "--passes") == 0 && I + 1 < ARGC) {
            char* END = nullptr;
            PASSES = std::strtol(ARGV[++I], &END, 10);
            if (*END != '\0' || PASSES < 1 || PASSES > 10000) {
                std::fprintf(stderr, "ringtool: --passes takes a number from 1 to 10000\n");
                return 2;
            }
        } else if (NWORDS < 3 && ARGV[I][0] != '-') {
            WORDS[NWORDS++] = ARGV[I];
        } else {
            return RT_USAGE(HOW);
        }
    }
    if (NWORDS != 3) return RT_USAGE(HOW);
    platform::EXIT(RENDER_FILE(WORDS[0], WORDS[1], WORDS[2], PASSES));
}

} // namespace tools
