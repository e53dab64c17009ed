// The player's module state, the set-up of a song and a bank (first and repeat), the
// instrument cache, the release of the two file images, and FLOAT_TO_INT, which turns the
// song's single-precision bit patterns into 1/128 fixed point with integer operations.
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos.h"
#include "platform/sound/sound.h"
#include "player/player.h"
#include "rol/image.h"

namespace player {

// The song's and the bank's handles are -1 while their files are not open.
rol::ROL_FILE ROL = {.F_NAME = {}, .OUT_NAME = {}, .ID = -1, .OUT_FILE_ID = 0, .ROL_HEADER = {}};
uint8_t* FBUF = nullptr;
uint8_t* IBUF = nullptr;
bank::BANKREC BNK_REC = {.BANK_ID = -1, .HEAD = {}};
bank::BANKPTR BNK_PTR = &BNK_REC;
int16_t TICKPERBEAT = 0;
int8_t NOTPERCUSMODE = 0;
int16_t BASICTEMPO = 0;
INS_LIST* INSTR_LIST = nullptr;
int16_t CURRENT_VOICE = 0;
int16_t ACTIVE = 0;
int16_t MUSPLAY = 0;
int16_t NMON = 0;
int16_t PLYRESULT = 0;

namespace {

constexpr int BANK_NAME_BYTES = 128;
constexpr size_t SONG_NAME_MAX = sizeof(rol::ROL_FILE::F_NAME) - 1; // 39
constexpr size_t INSTR_NAME_MAX = sizeof(INS_LIST::INSTR_NAME) - 1; // 9

// The bank file's name as the bank is opened under it: ".bnk" added when the name holds
// no '.' anywhere. 0 when the result does not fit the 128-byte buffer with its zero.
int16_t BANK_FILE_NAME(const char* BANKNAME, char* NAME) {
    const size_t LEN = std::strlen(BANKNAME);
    const bool DOTTED = std::strchr(BANKNAME, '.') != nullptr;
    if (LEN + (DOTTED ? 0 : 4) > BANK_NAME_BYTES - 1) return 0;
    std::memcpy(NAME, BANKNAME, LEN + 1);
    if (!DOTTED) std::memcpy(NAME + LEN, ".bnk", 5);
    return 1;
}

// Reads the open file's whole length into the image of CAPACITY bytes. The number of
// bytes read, or -1 when the file is longer than the image (nothing is read then).
int32_t READ_WHOLE(int16_t HANDLE, uint8_t* IMAGE, int32_t CAPACITY) {
    const int32_t SIZE = platform::DOS_FILESIZE(HANDLE);
    if (SIZE > CAPACITY) return -1;
    int32_t FILLED = 0;
    while (FILLED < SIZE) {
        const int32_t GOT = platform::DOS_READ(HANDLE, IMAGE + FILLED, SIZE - FILLED);
        if (GOT <= 0) break;
        FILLED += GOT;
    }
    return FILLED;
}

// A zero-filled image of BYTES; an image kept from an earlier set-up is cleared and used
// again, so a second first set-up allocates nothing more.
uint8_t* ZEROED_IMAGE(uint8_t* OLD, int32_t BYTES) {
    if (OLD != nullptr) {
        std::memset(OLD, 0, static_cast<size_t>(BYTES));
        return OLD;
    }
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(BYTES), 1));
}

void EMPTY_CACHE() {
    while (INSTR_LIST != nullptr) {
        INS_LIST* NEXT = INSTR_LIST->NEXT;
        std::free(INSTR_LIST);
        INSTR_LIST = NEXT;
    }
}

// The bank image for the first set-up: SETUP_READY, or SETUP_NO_BANK when it cannot be had.
int16_t READ_BANK_IMAGE(const char* BANKNAME) {
    IBUF = ZEROED_IMAGE(IBUF, BANK_IMAGE_BYTES);
    if (IBUF == nullptr) return SETUP_NO_BANK;
    int32_t FILLED = 0;
    char NAME[BANK_NAME_BYTES];
    if (BANK_FILE_NAME(BANKNAME, NAME)) {
        const int16_t HANDLE = platform::DOS_OPEN(NAME, 0);
        if (HANDLE >= 0) {
            FILLED = READ_WHOLE(HANDLE, IBUF, BANK_IMAGE_BYTES);
            platform::DOS_CLOSE(HANDLE);
            if (FILLED < 0) return SETUP_NO_BANK;
        }
    }
    rol::BUFINIT2(IBUF, BANK_IMAGE_BYTES, FILLED);
    return SETUP_READY;
}

// The song file opened into ROL.ID (-1 when it cannot be opened or its name does not fit
// F_NAME) and read into the song image: SETUP_READY, or SETUP_NO_SONG when the image
// cannot be had or the file
// is longer than the image.
int16_t READ_SONG_IMAGE(const char* FILENAME) {
    std::memset(ROL.F_NAME, 0, sizeof ROL.F_NAME);
    ROL.ID = -1;
    if (std::strlen(FILENAME) <= SONG_NAME_MAX) {
        std::memcpy(ROL.F_NAME, FILENAME, std::strlen(FILENAME));
        ROL.ID = platform::DOS_OPEN(ROL.F_NAME, 0);
    }
    FBUF = ZEROED_IMAGE(FBUF, SONG_IMAGE_BYTES);
    if (FBUF == nullptr) return SETUP_NO_SONG;
    int32_t FILLED = 0;
    if (ROL.ID >= 0) {
        FILLED = READ_WHOLE(ROL.ID, FBUF, SONG_IMAGE_BYTES);
        if (FILLED < 0) return SETUP_NO_SONG;
    }
    rol::BUFINIT(FBUF, SONG_IMAGE_BYTES, FILLED);
    return SETUP_READY;
}

} // namespace

int16_t SETUP_MELO(const char* FILENAME, const char* BANKNAME, int16_t INITFLAG) {
    INIT_CARD();
    INIT_VARS();
    if (INITFLAG == 0) {
        // A repeat works on the image of the first set-up; without one there is no song.
        if (FBUF == nullptr) return SETUP_NO_SONG;
        rol::MYLSEEK(0, 0, 0);
    } else {
        // A second first set-up in one program: the files of the first are closed before
        // they are opened again, so no handle is left behind.
        if (BNK_REC.BANK_ID >= 0) bank::CLOSE_BANK(BNK_PTR);
        if (ROL.ID >= 0) platform::DOS_CLOSE(ROL.ID);
        ROL.ID = -1;

        if (READ_BANK_IMAGE(BANKNAME) != SETUP_READY) return SETUP_NO_BANK;
        if (SETUP_BANK(BANKNAME, BNK_PTR) < 0) return SETUP_NO_BANK;
        if (READ_SONG_IMAGE(FILENAME) != SETUP_READY) return SETUP_NO_SONG;
        if (ROL.ID < 0) {
            bank::CLOSE_BANK(BNK_PTR);
            return SETUP_NO_SONG_FILE;
        }
    }
    // The load gives the previous load's stream buffers back before it makes new ones.
    if (rol::LOAD_FILE(&ROL) == 0) return SETUP_NO_SONG;

    TICKPERBEAT = ROL.ROL_HEADER.TICKS_IN_BEAT;
    NOTPERCUSMODE = ROL.ROL_HEADER.MUSIC_MODE;
    BASICTEMPO = static_cast<int16_t>(FLOAT_TO_INT(ROL.ROL_HEADER.BASIC_TEMPO) >> 7);

    platform::SOUNDCALL(platform::SND_SET_TICK_BEAT, {TICKPERBEAT});
    platform::SOUNDCALL(platform::SND_SET_SONG_TIME, {0, TICKPERBEAT});
    platform::SOUNDCALL(platform::SND_SET_TEMPO, {BASICTEMPO, 0, TICKPERBEAT});
    platform::SOUNDCALL(platform::SND_SET_PERCUSSIVE,
                        {static_cast<int16_t>(NOTPERCUSMODE == 0 ? 1 : 0)});
    return SETUP_READY;
}

int16_t SETUP_BANK(const char* BANKNAME, bank::BANKPTR BANK_PTR) {
    char NAME[BANK_NAME_BYTES];
    if (!BANK_FILE_NAME(BANKNAME, NAME)) return -1;
    return bank::OPEN_BANK(NAME, 0, BANK_PTR);
}

void INIT_CARD() {
    platform::SOUNDCALL(platform::SND_STOP);
    platform::SOUNDCALL(platform::SND_INIT);
    platform::SOUNDCALL(platform::SND_SET_WAVE_SELECT, {1});
    platform::SOUNDCALL(platform::SND_SET_TRANSPOSE, {0});
    platform::SOUNDCALL(platform::SND_SET_PERCUSSIVE, {1});
}

void INIT_VARS() {
    EMPTY_CACHE();
    CURRENT_VOICE = -1;
    ACTIVE = 0;
}

bank::TIMBRE* LOAD_TIMBRE(const char* INSTNAME) {
    if (std::strlen(INSTNAME) > INSTR_NAME_MAX) return nullptr;
    INS_LIST* LAST = nullptr;
    for (INS_LIST* NODE = INSTR_LIST; NODE != nullptr; NODE = NODE->NEXT) {
        if (std::strcmp(NODE->INSTR_NAME, INSTNAME) == 0) return &NODE->TIMBRE;
        LAST = NODE;
    }
    auto* NODE = static_cast<INS_LIST*>(std::calloc(1, sizeof(INS_LIST)));
    if (NODE == nullptr) return nullptr;
    if (bank::READ_TIMBRE_DEF(INSTNAME, &NODE->TIMBRE, BNK_PTR) != 0) {
        std::free(NODE);
        return nullptr;
    }
    NODE->NEXT = nullptr;
    std::memcpy(NODE->INSTR_NAME, INSTNAME, std::strlen(INSTNAME) + 1);
    if (LAST == nullptr)
        INSTR_LIST = NODE;
    else
        LAST->NEXT = NODE;
    return &NODE->TIMBRE;
}

void FREEBUFS() {
    std::free(FBUF);
    FBUF = nullptr;
    std::free(IBUF);
    IBUF = nullptr;
    // The readers must not keep pointing into the released images.
    rol::IMAGE_RESET();
}

// Single precision: bit 31 sign, bits 23-30 the exponent biased by 127, bits 0-22 the
// fraction under a hidden leading 1. The value times 128 is the 24-bit mantissa shifted
// right by 16 - exponent.
int32_t FLOAT_TO_INT(uint32_t F) {
    const int32_t BIASED = static_cast<int32_t>((F >> 23) & 0xFFu);
    if (BIASED == 0xFF) return 0; // infinity or NaN
    const int32_t EXP = BIASED - 127;
    const int32_t SHIFT = 16 - EXP;
    if (SHIFT < 0) return 0; // 2^17 or more: no left shift of the mantissa
    if (SHIFT >= 24) return 0;
    const uint32_t MANTISSA = (F & 0x7FFFFFu) | 0x800000u;
    const uint32_t N = MANTISSA >> SHIFT;
    return static_cast<int16_t>(static_cast<uint16_t>(N & 0xFFFFu));
}

void UNINIT() {
    EMPTY_CACHE();
    if (BNK_REC.BANK_ID >= 0) bank::CLOSE_BANK(BNK_PTR);
    if (ROL.ID >= 0) platform::DOS_CLOSE(ROL.ID);
    ROL.ID = -1;
}

void PLAYER_RESET() {
    UNINIT();
    FREEBUFS();
    rol::ROL_RESET();
    ROL = rol::ROL_FILE{};
    ROL.ID = -1;
    BNK_REC = bank::BANKREC{};
    BNK_REC.BANK_ID = -1;
    BNK_PTR = &BNK_REC;
    TICKPERBEAT = 0;
    NOTPERCUSMODE = 0;
    BASICTEMPO = 0;
    CURRENT_VOICE = 0;
    ACTIVE = 0;
    MUSPLAY = 0;
    NMON = 0;
    PLYRESULT = 0;
}

} // namespace player
