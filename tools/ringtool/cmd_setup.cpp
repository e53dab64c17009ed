// `ringtool setup DIR`: a door folder in one command. DIR gets a commented BELLRING.CFG,
// the page song and its bank (the install's demo ones unless named) and a README.txt, and
// the lines that start the door from the common BBSes' door configuration are printed.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"
#include "tools/outfiles.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

const char* const SETUP_USAGE = "setup DIR [--song FILE.ROL] [--bank FILE.BNK] [--force]";
const char* const CFG_NAME = "BELLRING.CFG";
const char* const README_NAME = "README.txt";
const char* const DEMO_SONG = "WESTMIN.ROL";
const char* const DEMO_BANK = "DEMO.BNK";
// The door reads a line of BELLRING.CFG up to 79 characters, the line end included when it
// fits: a value of 78 characters or fewer is read whole.
constexpr size_t CFG_VALUE_MAX = 78;
constexpr size_t SONG_NAME_MAX = sizeof(rol::ROL_FILE::F_NAME) - 1;
constexpr size_t BANK_NAME_MAX = 127; // the player's 128-byte name buffer

struct SETUP_ARGS {
    std::string DIR;
    std::string SONG; // empty: the demo song
    std::string BANK; // empty: the demo bank
    bool FORCE = false;
};

// One file the folder gets: its name in BELLRING.CFG and in DIR, and its bytes.
struct MADE_FILE {
    std::string NAME;
    std::string BYTES;
};

bool PARSE_SETUP_ARGS(int ARGC, char** ARGV, SETUP_ARGS& A) {
    for (int I = 1; I < ARGC; I++) {
        const std::string W = ARGV[I];
        if ((W == "--song" || W == "--bank") && I + 1 < ARGC && ARGV[I + 1][0] != 0) {
            (W == "--song" ? A.SONG : A.BANK) = ARGV[++I];
        } else if (W == "--force") {
            A.FORCE = true;
        } else if (W.rfind("-", 0) != 0 && A.DIR.empty() && !W.empty()) {
            A.DIR = W;
        } else {
            return false;
        }
    }
    return !A.DIR.empty();
}

// The folder this program is in ("" when /proc does not say).
std::string PROGRAM_DIR() {
    char BUF[4096];
    const ssize_t GOT = readlink("/proc/self/exe", BUF, sizeof BUF - 1);
    if (GOT <= 0) return "";
    return fs::path(std::string(BUF, static_cast<size_t>(GOT))).parent_path().string();
}

// Where the demo song and bank are: the install's share folder beside bin/, else the
// build folder's demo/ (ringtool run from its build).
std::vector<std::string> DEMO_FOLDERS() {
    const std::string HERE = PROGRAM_DIR();
    if (HERE.empty()) return {};
    return {fs::path(HERE + "/../share/bellring").lexically_normal().string(), HERE + "/demo"};
}

bool HAS_CONTROL(const std::string& TEXT) {
    for (char C : TEXT) {
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20 || U == 0x7F) return true;
    }
    return false;
}

// The name a file gets in the folder and on its line of BELLRING.CFG; false after a message.
bool FOLDER_NAME(const std::string& PATH, bool BANK, std::string& NAME) {
    NAME = fs::path(PATH).filename().string();
    if (BANK) NAME = RT_BANK_FILE_NAME(NAME.c_str());
    const size_t MAX = std::min(CFG_VALUE_MAX, BANK ? BANK_NAME_MAX : SONG_NAME_MAX);
    const char* WHY = nullptr;
    if (NAME.empty() || NAME == "." || NAME == "..")
        WHY = "names no file";
    else if (HAS_CONTROL(NAME))
        WHY = "holds control characters";
    else if (NAME.size() > MAX)
        WHY = "is too long for a line of BELLRING.CFG";
    else if (NAME.front() == ' ' || NAME.back() == ' ')
        WHY = "begins or ends with a blank";
    for (const char* OWN : {CFG_NAME, README_NAME, "BELLRING.LOG"}) {
        if (WHY == nullptr && strcasecmp(NAME.c_str(), OWN) == 0) WHY = "is one of the door's own";
    }
    if (WHY == nullptr) return true;
    std::fprintf(stderr, "ringtool: the %s's name %s %s\n", BANK ? "bank" : "song",
                 RT_SHOWN_NAME(NAME.c_str(), NAME.size()).c_str(), WHY);
    return false;
}

// The song at PATH, read whole and loaded as the door loads it; false after a message.
bool READ_SONG(const std::string& PATH, std::string& BYTES) {
    if (!RT_READ_WHOLE_FILE(PATH.c_str(), player::SONG_IMAGE_BYTES, "song", BYTES)) return false;
    std::vector<uint8_t> IMAGE(player::SONG_IMAGE_BYTES, 0);
    std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
    rol::ROL_RESET();
    rol::BUFINIT(IMAGE.data(), player::SONG_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
    rol::ROL_FILE ROL{};
    std::snprintf(ROL.F_NAME, sizeof ROL.F_NAME, "%s", "SONG");
    const bool LOADED = rol::LOAD_FILE(&ROL) != 0;
    rol::ROL_RESET();
    rol::IMAGE_RESET();
    if (!LOADED) {
        std::fprintf(stderr,
                     "ringtool: %s is not a loadable ROL song (cut short, or its tracks do not "
                     "add up)\n",
                     PATH.c_str());
    }
    return LOADED;
}

// The bank at PATH, read whole and opened as the door opens it; false after a message.
bool READ_BANK(const std::string& PATH, std::string& BYTES) {
    std::vector<score::Instrument> INSTRUMENTS;
    if (RT_READ_BANK(PATH.c_str(), INSTRUMENTS) != 0) return false;
    return RT_READ_WHOLE_FILE(PATH.c_str(), player::BANK_IMAGE_BYTES, "bank", BYTES);
}

// The song or bank named (or the demo's, from the first folder that has it) read and
// checked into F; false after a message.
bool TAKE_MUSIC(const std::string& GIVEN, const char* DEMO, bool BANK, MADE_FILE& F) {
    std::string PATH = GIVEN;
    if (PATH.empty()) {
        const std::vector<std::string> FOLDERS = DEMO_FOLDERS();
        for (const std::string& FOLDER : FOLDERS) {
            std::error_code E;
            if (fs::is_regular_file(FOLDER + "/" + DEMO, E)) {
                PATH = FOLDER + "/" + DEMO;
                break;
            }
        }
        if (PATH.empty()) {
            std::string WHERE;
            for (const std::string& FOLDER : FOLDERS)
                WHERE += (WHERE.empty() ? "" : " or ") + FOLDER;
            std::fprintf(stderr, "ringtool: the demo %s %s is not in %s; name one with %s FILE\n",
                         BANK ? "bank" : "song", DEMO,
                         WHERE.empty() ? "the install" : WHERE.c_str(), BANK ? "--bank" : "--song");
            return false;
        }
    }
    if (!FOLDER_NAME(PATH, BANK, F.NAME)) return false;
    return BANK ? READ_BANK(PATH, F.BYTES) : READ_SONG(PATH, F.BYTES);
}

// BELLRING.CFG: line 1 is the format's free line and nothing after line 6 is read, so the
// notes go there; lines 2 to 6 are the values alone (line 3's number may carry words).
std::string CFG_TEXT(const std::string& SONG, const std::string& BANK) {
    return "BELLRING configuration (line 1 is free text; README.txt explains the rest)\n"
           "The SysOp is being paged, please wait...\n"
           "60 seconds\n"
           "0 2359\n" +
           SONG + "\n" + BANK +
           "\n"
           "\n"
           "Only the six lines above are read; these notes are not.\n"
           "Line 2: the notice the caller reads when the page starts.\n"
           "Line 3: how long the page lasts, in seconds (words may follow the number).\n"
           "Line 4: the paging hours, start and end, each hour x 100 + minute; both ends\n"
           "        count, and a window across midnight is never open (0 2359: all day).\n"
           "Line 5: the page song (ROL), in this folder.\n"
           "Line 6: its instrument bank (BNK); .bnk is added to a name without a dot.\n"
           "A line is read up to 79 characters. Check the folder with: bellring --check\n";
}

// TEXT as a double-quoted string of the BBS's configuration (HJSON, as JSON).
std::string QUOTED(const std::string& TEXT) {
    std::string OUT = "\"";
    for (char C : TEXT) {
        if (C == '"' || C == '\\') OUT += '\\';
        OUT += C;
    }
    return OUT + "\"";
}

// TEXT as one word of the shell.
std::string SHELL_WORD(const std::string& TEXT) {
    std::string OUT = "'";
    for (char C : TEXT) OUT += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return OUT + "'";
}

// An ENiGMA½ menu entry that runs the door through its abracadabra module.
std::string ENIGMA_ENTRY(const std::string& DIR, const std::string& DOOR, bool SOCKET) {
    const std::string ARGS = SOCKET ? "\"--line\", \"tcp:127.0.0.1:{srvPort}\", \"{dropFilePath}\""
                                    : "\"{dropFilePath}\"";
    std::string OUT = "    doorBellring: {\n"
                      "        desc: Paging the SysOp\n"
                      "        module: abracadabra\n"
                      "        config: {\n"
                      "            name: BELLRING\n"
                      "            dropFileType: DORINFO\n"
                      "            cmd: " +
                      QUOTED(DOOR) + "\n            args: [ " + ARGS +
                      " ]\n            cwd: " + QUOTED(DIR) + "\n";
    if (!SOCKET) OUT += "            env: { BELLRING_COM1: \"stdio\" }\n";
    OUT += std::string("            io: ") + (SOCKET ? "socket" : "stdio") +
           "\n"
           "        }\n"
           "    }\n";
    return OUT;
}

// The lines to paste into the BBSes' door configuration, for the door folder DIR and the
// door program DOOR.
std::string BBS_LINES(const std::string& DIR, const std::string& DOOR) {
    return "A Node.js BBS (ENiGMA½), the caller on a pseudo-terminal: in a menu of menu.hjson\n" +
           ENIGMA_ENTRY(DIR, DOOR, false) +
           "\nThe same BBS, the caller on a socket port it opens for the door (io: socket):\n" +
           ENIGMA_ENTRY(DIR, DOOR, true) +
           "\nA BBS in C or C++ that hands its socket over in DOOR32.SYS (comm type 2, the\n"
           "descriptor on line 2, left open for the door): its door command line, NODEDIR the\n"
           "folder it writes DOOR32.SYS in (its own placeholder for it):\n"
           "    cd " +
           SHELL_WORD(DIR) + " && exec " + SHELL_WORD(DOOR) +
           " NODEDIR/DOOR32.SYS\n"
           "\nThe door needs no environment beyond PATH; its files and BELLRING.LOG are in\n"
           "the folder it is started in.\n";
}

std::string README_TEXT(const std::string& DIR, const std::string& DOOR) {
    return "BELLRING door folder\n"
           "\n"
           "This folder holds what the door reads: BELLRING.CFG (the notice, the page length,\n"
           "the paging hours, the song and the bank, one a line: its own notes say which),\n"
           "the song and the bank. The door appends every page to BELLRING.LOG here.\n"
           "`bellring --check`, run here, names every fault of the three, or says the folder\n"
           "is ready to page. `ringtool play SONG BANK` lets you hear the song.\n"
           "\n" +
           BBS_LINES(DIR, DOOR);
}

// Whatever is at NAME in DIR, whatever its letter case (the door finds its files so);
// "" when nothing is.
std::string EXISTING(const std::string& DIR, const std::string& NAME) {
    std::error_code E;
    for (const fs::directory_entry& ENTRY : fs::directory_iterator(DIR, E)) {
        const std::string HAD = ENTRY.path().filename().string();
        if (strcasecmp(HAD.c_str(), NAME.c_str()) == 0) return HAD;
    }
    return "";
}

// The files written into DIR together, or none; false after a message.
bool WRITE_FOLDER(const std::string& DIR, const std::vector<MADE_FILE>& FILES, bool FORCE) {
    std::vector<std::string> PATHS;
    bool REFUSED = false;
    for (const MADE_FILE& F : FILES) {
        const std::string HAD = EXISTING(DIR, F.NAME);
        if (!HAD.empty() && !FORCE) {
            std::fprintf(stderr, "ringtool: %s/%s exists (--force replaces it)\n", DIR.c_str(),
                         RT_SHOWN_NAME(HAD.c_str(), HAD.size()).c_str());
            REFUSED = true;
        }
        PATHS.push_back(DIR + "/" + (HAD.empty() ? F.NAME : HAD));
    }
    if (REFUSED) {
        std::fprintf(stderr, "ringtool: nothing was written\n");
        return false;
    }
    OUTPUT_FILES OUT;
    std::string WHY;
    for (size_t I = 0; I < FILES.size(); I++) {
        const std::vector<uint8_t> BYTES(FILES[I].BYTES.begin(), FILES[I].BYTES.end());
        if (!OUT.PUT(PATHS[I], BYTES, WHY)) {
            std::fprintf(stderr, "ringtool: cannot write %s: %s\n", PATHS[I].c_str(), WHY.c_str());
            return false;
        }
    }
    if (OUT.COMMIT(WHY)) return true;
    std::fprintf(stderr, "ringtool: %s\n", WHY.c_str());
    return false;
}

// DIR made when missing, as an absolute path; false after a message.
bool MAKE_FOLDER(const std::string& GIVEN, std::string& DIR) {
    std::error_code E;
    fs::create_directories(GIVEN, E);
    if (!fs::is_directory(GIVEN)) {
        std::fprintf(stderr, "ringtool: cannot make the folder %s: %s\n", GIVEN.c_str(),
                     E ? E.message().c_str() : "not a folder");
        return false;
    }
    DIR = fs::canonical(GIVEN, E).string();
    if (E) DIR = fs::absolute(GIVEN).lexically_normal().string();
    return true;
}

// The door program beside this one (the install's, or the build's), else bellring on PATH.
std::string DOOR_PROGRAM() {
    const std::string HERE = PROGRAM_DIR();
    const std::string BESIDE = HERE + "/bellring";
    if (!HERE.empty() && access(BESIDE.c_str(), X_OK) == 0) return BESIDE;
    return "bellring";
}

} // namespace

int RT_SETUP(int ARGC, char** ARGV) {
    SETUP_ARGS A;
    if (!PARSE_SETUP_ARGS(ARGC, ARGV, A)) return RT_USAGE(SETUP_USAGE);
    MADE_FILE SONG, BANK;
    if (!TAKE_MUSIC(A.SONG, DEMO_SONG, false, SONG) || !TAKE_MUSIC(A.BANK, DEMO_BANK, true, BANK))
        return 1;
    if (strcasecmp(SONG.NAME.c_str(), BANK.NAME.c_str()) == 0) {
        std::fprintf(stderr, "ringtool: the song and the bank have the same name, %s\n",
                     RT_SHOWN_NAME(SONG.NAME.c_str(), SONG.NAME.size()).c_str());
        return 1;
    }
    if (HAS_CONTROL(A.DIR)) {
        std::fprintf(stderr, "ringtool: the folder's name holds control characters\n");
        return 1;
    }
    std::string DIR;
    if (!MAKE_FOLDER(A.DIR, DIR)) return 1;
    const std::string DOOR = DOOR_PROGRAM();
    if (HAS_CONTROL(DIR) || HAS_CONTROL(DOOR)) {
        std::fprintf(stderr, "ringtool: the folder's path holds control characters\n");
        return 1;
    }
    const std::vector<MADE_FILE> FILES = {{CFG_NAME, CFG_TEXT(SONG.NAME, BANK.NAME)},
                                          SONG,
                                          BANK,
                                          {README_NAME, README_TEXT(DIR, DOOR)}};
    if (!WRITE_FOLDER(DIR, FILES, A.FORCE)) return 1;
    std::printf("Made the door folder %s: %s, %s, %s and %s.\n\n%s", DIR.c_str(), CFG_NAME,
                SONG.NAME.c_str(), BANK.NAME.c_str(), README_NAME, BBS_LINES(DIR, DOOR).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace tools
