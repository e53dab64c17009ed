// ringtool bank and ringtool timbre: the instruments of a BNK bank in index order, and
// one instrument's values as the sound driver receives them. The bank is read into a
// 20,000-byte image and looked up exactly as the player does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bank/bank.h"
#include "platform/dos.h"
#include "rol/image.h"
#include "tools/ringtool/commands.h"

namespace tools {

namespace {

constexpr int32_t IMAGE_BYTES = 20000;

// Reads PATH into IMAGE, sets the bank image up and opens the bank. 0 when it is open,
// otherwise the exit status after a message.
int LOAD_BANK(const char* PATH, std::vector<uint8_t>& IMAGE, bank::BANKREC& REC) {
    const int16_t H = platform::DOS_OPEN(PATH, 0);
    if (H < 0) {
        std::fprintf(stderr, "ringtool: cannot open %s\n", PATH);
        return 1;
    }
    const int32_t SIZE = platform::DOS_FILESIZE(H);
    if (SIZE > IMAGE_BYTES) {
        std::fprintf(stderr, "ringtool: %s is %ld bytes; a bank may be at most %ld bytes\n", PATH,
                     static_cast<long>(SIZE), static_cast<long>(IMAGE_BYTES));
        platform::DOS_CLOSE(H);
        return 1;
    }
    IMAGE.assign(IMAGE_BYTES, 0);
    const int32_t GOT = SIZE < 0 ? -1 : platform::DOS_READ(H, IMAGE.data(), SIZE);
    platform::DOS_CLOSE(H);
    if (GOT != SIZE) {
        std::fprintf(stderr, "ringtool: cannot read %s\n", PATH);
        return 1;
    }
    rol::BUFINIT2(IMAGE.data(), IMAGE_BYTES, GOT);
    REC.BANK_ID = -1;
    const int16_t R = bank::OPEN_BANK(PATH, 0, &REC);
    if (R == -1) {
        std::fprintf(stderr, "ringtool: cannot open %s\n", PATH);
        return 1;
    }
    if (R == -2) {
        std::fprintf(stderr, "ringtool: %s is not an instrument bank (no ADLIB- signature)\n",
                     PATH);
        return 1;
    }
    return 0;
}

// A stored name for the terminal: up to its NUL (9 bytes at most), every byte that is not
// a visible character, and the backslash, written as \xNN.
std::string SHOWN_NAME(const char* NAME) {
    std::string OUT;
    for (int I = 0; I < 9 && NAME[I] != '\0'; I++) {
        const auto C = static_cast<uint8_t>(NAME[I]);
        if (C > 0x20 && C < 0x7F && C != '\\') {
            OUT += static_cast<char>(C);
        } else {
            char HEX[5];
            std::snprintf(HEX, sizeof(HEX), "\\x%02X", C);
            OUT += HEX;
        }
    }
    return OUT;
}

} // namespace

int RT_BANK(int ARGC, char** ARGV) {
    if (ARGC != 2) {
        std::fprintf(stderr, "usage: ringtool bank BANK.BNK\n");
        return 2;
    }
    std::vector<uint8_t> IMAGE;
    bank::BANKREC REC{};
    if (const int STATUS = LOAD_BANK(ARGV[1], IMAGE, REC)) return STATUS;
    const bank::BANKHEADER& HEAD = REC.HEAD;
    int STATUS = 0;
    if (HEAD.NRDEFINED > HEAD.NRENTRY) {
        std::fprintf(stderr, "ringtool: %s is damaged: %u entries in use of %u\n", ARGV[1],
                     HEAD.NRDEFINED, HEAD.NRENTRY);
        STATUS = 1;
    } else {
        const int64_t FROM = HEAD.OFFSETINDEX;
        const int64_t TO = FROM + 12 * static_cast<int64_t>(HEAD.NRDEFINED);
        if (HEAD.NRDEFINED > 0 && (FROM < 0 || TO > rol::BUFLEN2)) {
            std::fprintf(stderr,
                         "ringtool: %s is damaged: its index runs past the end of the file\n",
                         ARGV[1]);
            STATUS = 1;
        } else {
            for (uint16_t N = 0; N < HEAD.NRDEFINED; N++) {
                bank::BANKENTRY ENTRY;
                rol::MYLSEEK2(REC.BANK_ID, static_cast<int32_t>(FROM + 12 * N), 0);
                rol::MYREAD2(REC.BANK_ID, &ENTRY, sizeof(ENTRY));
                std::printf("%s %u\n", SHOWN_NAME(ENTRY.TIMBRENAME).c_str(), ENTRY.NRREFERENCE);
            }
        }
    }
    bank::CLOSE_BANK(&REC);
    rol::BUFINIT2(nullptr, 0, 0);
    return STATUS;
}

int RT_TIMBRE(int ARGC, char** ARGV) {
    if (ARGC != 3) {
        std::fprintf(stderr, "usage: ringtool timbre BANK.BNK NAME\n");
        return 2;
    }
    std::vector<uint8_t> IMAGE;
    bank::BANKREC REC{};
    if (const int STATUS = LOAD_BANK(ARGV[1], IMAGE, REC)) return STATUS;
    bank::TIMBRE T{};
    const int16_t R = bank::READ_TIMBRE_DEF(ARGV[2], &T, &REC);
    bank::CLOSE_BANK(&REC);
    rol::BUFINIT2(nullptr, 0, 0);
    if (R != 0) {
        std::fprintf(stderr, "ringtool: %s has no instrument named %s\n", ARGV[1],
                     SHOWN_NAME(ARGV[2]).c_str());
        return 1;
    }
    int16_t WORDS[28];
    std::memcpy(WORDS, &T.OP0, sizeof(WORDS));
    std::printf("%d %d", T.MODE, T.PERCVOICE);
    for (const int16_t W : WORDS) std::printf(" %d", W);
    std::printf("\n");
    return 0;
}

} // namespace tools
