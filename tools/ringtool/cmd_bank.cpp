// ringtool bank and ringtool timbre: the instruments of a BNK bank in index order (or, with
// --text, as a bank text mkbank reads back), and one instrument's values as the sound
// driver receives them. The bank is read into a
// 20,000-byte image and looked up exactly as the player does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bank/bank.h"
#include "player/player.h"
#include "rol/image.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"
#include "tools/score/score.h"

namespace tools {

namespace {

constexpr int32_t IMAGE_BYTES = player::BANK_IMAGE_BYTES;

// Reads PATH into IMAGE, sets the bank image up and opens the bank. 0 when it is open,
// otherwise the exit status after a message.
int LOAD_BANK(const char* PATH, std::vector<uint8_t>& IMAGE, bank::BANKREC& REC) {
    std::string BYTES;
    const int32_t SIZE = RT_READ_DOS_FILE(PATH, IMAGE_BYTES, &BYTES);
    if (SIZE < 0) {
        std::fprintf(stderr, "ringtool: cannot open %s\n", PATH);
        return 1;
    }
    // SIZE can exceed the limit passed to the read, which is how an oversized file is told from
    // one that fits.
    if (SIZE > IMAGE_BYTES) {
        std::fprintf(stderr, "ringtool: %s is %ld bytes; a bank may be at most %ld bytes\n", PATH,
                     static_cast<long>(SIZE), static_cast<long>(IMAGE_BYTES));
        return 1;
    }
    // Fewer bytes arrived than the reported size, so the image would be incomplete.
    if (BYTES.size() != static_cast<size_t>(SIZE)) {
        std::fprintf(stderr, "ringtool: cannot read %s\n", PATH);
        return 1;
    }
    // The image has its full size whatever the file's length, with zeros after the file's bytes;
    // BUFINIT2 gets both lengths.
    IMAGE.assign(IMAGE_BYTES, 0);
    std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
    rol::BUFINIT2(IMAGE.data(), IMAGE_BYTES, SIZE);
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

// The instruments of the open bank REC (read from PATH) in index order; with NAMES_ONLY
// their names and reference counts printed instead. 0, or the exit status after a message.
int READ_INSTRUMENTS(const char* PATH, bank::BANKREC& REC, bool NAMES_ONLY,
                     std::vector<score::Instrument>& INSTRUMENTS) {
    const bank::BANKHEADER& HEAD = REC.HEAD;
    if (HEAD.NRDEFINED > HEAD.NRENTRY) {
        std::fprintf(stderr, "ringtool: %s is damaged: %u entries in use of %u\n", PATH,
                     HEAD.NRDEFINED, HEAD.NRENTRY);
        return 1;
    }
    const int64_t FROM = HEAD.OFFSETINDEX;
    const int64_t TO = FROM + 12 * static_cast<int64_t>(HEAD.NRDEFINED);
    if (HEAD.NRDEFINED > 0 && (FROM < 0 || TO > rol::BUFLEN2)) {
        std::fprintf(stderr, "ringtool: %s is damaged: its index runs past the end of the file\n",
                     PATH);
        return 1;
    }
    for (uint16_t N = 0; N < HEAD.NRDEFINED; N++) {
        bank::BANKENTRY ENTRY;
        rol::MYLSEEK2(REC.BANK_ID, static_cast<int32_t>(FROM + 12 * N), 0);
        rol::MYREAD2(REC.BANK_ID, &ENTRY, sizeof(ENTRY));
        if (NAMES_ONLY) {
            std::printf("%s %u\n", RT_SHOWN_NAME(ENTRY.TIMBRENAME, sizeof ENTRY.TIMBRENAME).c_str(),
                        ENTRY.NRREFERENCE);
            continue;
        }
        score::Instrument INS;
        INS.name.assign(ENTRY.TIMBRENAME, strnlen(ENTRY.TIMBRENAME, sizeof ENTRY.TIMBRENAME));
        if (bank::READ_TIMBRE_DEF(INS.name.c_str(), &INS.timbre, &REC) != 0) {
            std::fprintf(stderr, "ringtool: %s is damaged: the record of %s cannot be read\n", PATH,
                         score::quote_name(INS.name).c_str());
            return 1;
        }
        INSTRUMENTS.push_back(INS);
    }
    return 0;
}

} // namespace

int RT_READ_BANK(const char* PATH, std::vector<score::Instrument>& INSTRUMENTS) {
    std::vector<uint8_t> IMAGE;
    bank::BANKREC REC{};
    if (const int STATUS = LOAD_BANK(PATH, IMAGE, REC)) return STATUS;
    const int STATUS = READ_INSTRUMENTS(PATH, REC, false, INSTRUMENTS);
    bank::CLOSE_BANK(&REC);
    rol::BUFINIT2(nullptr, 0, 0);
    return STATUS;
}

int RT_BANK(int ARGC, char** ARGV) {
    const bool TEXT = ARGC == 3 && std::strcmp(ARGV[1], "--text") == 0;
    if (ARGC != 2 && !TEXT) return RT_USAGE("bank [--text] BANK.BNK");
    const char* PATH = ARGV[ARGC - 1];
    std::vector<uint8_t> IMAGE;
    bank::BANKREC REC{};
    if (const int STATUS = LOAD_BANK(PATH, IMAGE, REC)) return STATUS;
    std::vector<score::Instrument> INSTRUMENTS;
    const int STATUS = READ_INSTRUMENTS(PATH, REC, !TEXT, INSTRUMENTS);
    if (TEXT && STATUS == 0) std::fputs(score::print_bank(INSTRUMENTS).c_str(), stdout);
    bank::CLOSE_BANK(&REC);
    rol::BUFINIT2(nullptr, 0, 0);
    return STATUS;
}

int RT_TIMBRE(int ARGC, char** ARGV) {
    if (ARGC != 3) return RT_USAGE("timbre BANK.BNK NAME");
    std::vector<uint8_t> IMAGE;
    bank::BANKREC REC{};
    if (const int STATUS = LOAD_BANK(ARGV[1], IMAGE, REC)) return STATUS;
    bank::TIMBRE T{};
    const int16_t R = bank::READ_TIMBRE_DEF(ARGV[2], &T, &REC);
    // T holds its own values by now, so the bank is released before R is looked at, and both
    // outcomes share the cleanup.
    bank::CLOSE_BANK(&REC);
    rol::BUFINIT2(nullptr, 0, 0);
    if (R != 0) {
        std::fprintf(stderr, "ringtool: %s has no instrument named %s\n", ARGV[1],
                     RT_SHOWN_NAME(ARGV[2], 9).c_str());
        return 1;
    }
    // Copies 56 bytes starting at OP0, so TIMBRE must keep its 16-bit values contiguous and in
    // this order from there on. With MODE and PERCVOICE the output line holds 30 numbers.
    int16_t WORDS[28];
    std::memcpy(WORDS, &T.OP0, sizeof(WORDS));
    std::printf("%d %d", T.MODE, T.PERCVOICE);
    for (const int16_t W : WORDS) std::printf(" %d", W);
    std::printf("\n");
    return 0;
}

} // namespace tools
