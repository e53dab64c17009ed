// The instrument bank: the BNK file's records, the name order its index is sorted by,
// and the lookup that finds an instrument by name in the bank image (read through the
// bank instance of the file image) and unpacks it for the sound driver.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bank {

#pragma pack(push, 1)
// Header, 28 bytes at offset 0.
//   off size field
//     0    1 MAJORVERSION  1 in a new bank
//     1    1 MINORVERSION  0 in a new bank
//     2    6 SIG           "ADLIB-", no terminator
//     8    2 NRDEFINED     uint16, entries in use
//    10    2 NRENTRY       uint16, entries (and timbre records) in the file
//    12    4 OFFSETINDEX   int32, offset of index entry 0
//    16    4 OFFSETTIMBRE  int32, offset of timbre record 0
//    20    8 FILLER
struct BANKHEADER {
    int8_t MAJORVERSION;
    int8_t MINORVERSION;
    char SIG[6];
    uint16_t NRDEFINED;
    uint16_t NRENTRY;
    int32_t OFFSETINDEX;
    int32_t OFFSETTIMBRE;
    uint8_t FILLER[8];
};
static_assert(sizeof(BANKHEADER) == 28);

// Index entry, 12 bytes, at OFFSETINDEX + 12 n.
//   off size field
//     0    2 NRREFERENCE  uint16, timbre record number
//     2    1 USEDFLAG     non-zero in use
//     3    9 TIMBRENAME   up to 8 characters and NUL
struct BANKENTRY {
    uint16_t NRREFERENCE;
    int8_t USEDFLAG;
    char TIMBRENAME[9];
};
static_assert(sizeof(BANKENTRY) == 12);

// Timbre record, 30 bytes, at OFFSETTIMBRE + 30 r.
//   off size field
//     0    1 MODE
//     1    1 PERCVOICE
//     2   26 PARAM   operator 0's 13 fields, then operator 1's, in OPERATOR's order
//    28    1 WAVE0
//    29    1 WAVE1
struct PACKEDTIMBRE {
    int8_t MODE;
    int8_t PERCVOICE;
    int8_t PARAM[26];
    int8_t WAVE0;
    int8_t WAVE1;
};
static_assert(sizeof(PACKEDTIMBRE) == 30);
#pragma pack(pop)

struct OPERATOR {
    int16_t KSL, FREQMULT, FEEDBACK, ATTACK, SUSTLEVEL, SUSTAIN, DECAY, RELEASE, OUTPUT, AM, VIB,
        KSR, FM;
};

// From OP0 to WAVE1: the 28 contiguous signed 16-bit words the sound driver reads.
struct TIMBRE {
    int8_t MODE;
    int8_t PERCVOICE;
    OPERATOR OP0;
    OPERATOR OP1;
    int16_t WAVE0;
    int16_t WAVE1;
};
static_assert(offsetof(TIMBRE, OP1) == offsetof(TIMBRE, OP0) + 13 * sizeof(int16_t) &&
                  offsetof(TIMBRE, WAVE0) == offsetof(TIMBRE, OP0) + 26 * sizeof(int16_t) &&
                  offsetof(TIMBRE, WAVE1) == offsetof(TIMBRE, OP0) + 27 * sizeof(int16_t) &&
                  sizeof(OPERATOR) == 13 * sizeof(int16_t),
              "the operator block is 28 words with nothing between them");

struct BANKREC {
    int16_t BANK_ID;
    BANKHEADER HEAD;
};
using BANKPTR = BANKREC*;

// The name order: byte by byte up to the first NUL (and over 9 bytes at most), a to z
// taken as A to Z, bytes unsigned; negative when A sorts first, 0 equal, positive after.
int16_t NAME_COMPARE(const char* A, const char* B);

// The results of opening a bank and of looking an instrument up.
constexpr int16_t BANK_OK = 0;
constexpr int16_t BANK_NO_FILE = -1;    // the file cannot be opened
constexpr int16_t BANK_NOT_A_BANK = -2; // no "ADLIB-" signature
constexpr int16_t BANK_NO_TIMBRE = -3;  // no such instrument, or no such entry

// BANK_OK opened; BANK_NO_FILE; BANK_NOT_A_BANK.
int16_t OPEN_BANK(const char* FNAME, int16_t WRITEFLAG, BANKPTR BKP);
// The result of closing: 0, or -1; BANK_ID is -1 afterwards.
int16_t CLOSE_BANK(BANKPTR BKP);
// BANK_OK found and TIMBRE filled; BANK_NO_TIMBRE, TIMBRE untouched.
int16_t READ_TIMBRE_DEF(const char* INS_NAME, TIMBRE* TIMBRE, BANKPTR BKP);
// Copies the name of index entry N into NAME (9 bytes); BANK_OK, or BANK_NO_TIMBRE when N
// is at or beyond NRENTRY or the entry is free.
int16_t READ_TIMBRE_NAME(uint16_t N, char* NAME, BANKPTR BKP);
// Sets the bank image's position to timbre record N; returns it.
int32_t SEEK_NTH_TIMBRE(uint16_t N, BANKPTR BKP);

} // namespace bank
