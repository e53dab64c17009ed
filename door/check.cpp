// The door folder's check: the song and the bank loaded as the player loads them, each
// fault named with its file and its cause, for the sysop's diagnostics at the door's
// start and for `bellring --check`.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bank/bank.h"
#include "door/door.h"
#include "platform/dos/dos.h"
#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"

namespace door {

namespace {

constexpr size_t SONG_NAME_MAX = sizeof(rol::ROL_FILE::F_NAME) - 1;
constexpr size_t BANK_NAME_MAX = 127; // the player's 128-byte name buffer

// The file read whole through the DOS layer, at most LIMIT bytes; false with the fault
// (or none, when said already) otherwise.
bool READ_IMAGE(const std::string& NAME, int32_t LIMIT, const char* WHAT,
                std::vector<uint8_t>* IMAGE, int32_t* FILLED, std::vector<std::string>* FAULTS) {
    const int16_t H = platform::DOS_OPEN(NAME.c_str(), 0);
    if (H < 0) {
        FAULTS->push_back(OPEN_FAULT(NAME, errno)); // "" when said already
        return false;
    }
    const int32_t SIZE = platform::DOS_FILESIZE(H);
    if (SIZE > LIMIT) {
        platform::DOS_CLOSE(H);
        FAULTS->push_back(NAME + ": " + std::to_string(SIZE) + " bytes; a " + WHAT +
                          " may be at most " + std::to_string(LIMIT) + " bytes.");
        return false;
    }
    IMAGE->assign(static_cast<size_t>(LIMIT), 0);
    *FILLED = 0;
    while (*FILLED < SIZE) {
        const int32_t GOT = platform::DOS_READ(H, IMAGE->data() + *FILLED, SIZE - *FILLED);
        if (GOT <= 0) break;
        *FILLED += GOT;
    }
    platform::DOS_CLOSE(H);
    return true;
}

void CHECK_SONG(const std::string& NAME, std::vector<std::string>* FAULTS) {
    if (NAME.size() > SONG_NAME_MAX) {
        FAULTS->push_back(NAME + ": the song's name is longer than " +
                          std::to_string(SONG_NAME_MAX) + " characters.");
        return;
    }
    std::vector<uint8_t> IMAGE;
    int32_t FILLED = 0;
    if (!READ_IMAGE(NAME, player::SONG_IMAGE_BYTES, "song", &IMAGE, &FILLED, FAULTS)) return;
    rol::ROL_RESET();
    rol::BUFINIT(IMAGE.data(), player::SONG_IMAGE_BYTES, FILLED);
    rol::ROL_FILE SONG{};
    std::memcpy(SONG.F_NAME, NAME.data(), NAME.size());
    if (rol::LOAD_FILE(&SONG) == 0) {
        FAULTS->push_back(NAME + ": not a loadable ROL song (cut short, or its tracks do not "
                                 "add up).");
    }
    rol::ROL_RESET();
    rol::IMAGE_RESET();
}

void CHECK_BANK(const std::string& GIVEN, std::vector<std::string>* FAULTS) {
    std::string NAME = GIVEN;
    if (NAME.find('.') == std::string::npos) NAME += ".bnk";
    if (NAME.size() > BANK_NAME_MAX) {
        FAULTS->push_back(NAME + ": the bank's name is longer than " +
                          std::to_string(BANK_NAME_MAX) + " characters.");
        return;
    }
    std::vector<uint8_t> IMAGE;
    int32_t FILLED = 0;
    if (!READ_IMAGE(NAME, player::BANK_IMAGE_BYTES, "bank", &IMAGE, &FILLED, FAULTS)) return;
    rol::BUFINIT2(IMAGE.data(), player::BANK_IMAGE_BYTES, FILLED);
    bank::BANKREC REC{};
    REC.BANK_ID = -1;
    const int16_t R = bank::OPEN_BANK(NAME.c_str(), 0, &REC);
    if (R == -2) FAULTS->push_back(NAME + ": not an instrument bank (no ADLIB- signature).");
    if (R == -1) FAULTS->push_back(NAME + ": cannot be opened as a bank.");
    if (R == 0) bank::CLOSE_BANK(&REC);
    rol::IMAGE_RESET();
}

} // namespace

std::string FOLDER() {
    char BUF[4096];
    if (getcwd(BUF, sizeof BUF) == nullptr) return "the current folder";
    return BUF;
}

std::string OPEN_FAULT(const std::string& NAME, int ERR) {
    if (ERR == EINVAL) return "";
    if (ERR == ENOENT) return NAME + ": not found in " + FOLDER() + ".";
    return NAME + " in " + FOLDER() + ": " + strerror(ERR) + ".";
}

std::vector<std::string> MUSIC_FAULTS(const char* SONG, const char* BANK) {
    std::vector<std::string> FAULTS;
    CHECK_SONG(SONG, &FAULTS);
    CHECK_BANK(BANK, &FAULTS);
    return FAULTS;
}

} // namespace door
