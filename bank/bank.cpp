// The bank lookup: opening a BNK file whose bytes are already in the bank image, the
// binary search of its sorted name index, and the unpacking of a stored timbre record.
// Every read goes to the bank image; the header's counts and offsets are not trusted.
#include "bank/bank.h"

#include <cstring>

#include "platform/dos/dos.h"
#include "rol/image.h"

namespace bank {

namespace {

constexpr int32_t ENTRY_BYTES = 12;
constexpr int32_t RECORD_BYTES = 30;

// A position in the image as the 32-bit offset the reader takes; a header offset near the
// top of the range cannot wrap round to a position inside the image.
int32_t CLAMP_POS(int64_t POS) {
    if (POS > INT32_MAX) return INT32_MAX;
    if (POS < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(POS);
}

// True when LEN bytes from POS on all lie within the bytes the file filled.
bool IN_FILE(int64_t POS, int64_t LEN) {
    return POS >= 0 && POS + LEN <= rol::BUFLEN2;
}

int64_t ENTRY_POS(uint16_t N, BANKPTR BKP) {
    return static_cast<int64_t>(BKP->HEAD.OFFSETINDEX) + ENTRY_BYTES * static_cast<int64_t>(N);
}

int64_t RECORD_POS(uint16_t N, BANKPTR BKP) {
    return static_cast<int64_t>(BKP->HEAD.OFFSETTIMBRE) + RECORD_BYTES * static_cast<int64_t>(N);
}

int16_t SEEK_NTH_ENTRY(uint16_t N, BANKPTR BKP) {
    rol::MYLSEEK2(BKP->BANK_ID, CLAMP_POS(ENTRY_POS(N, BKP)), 0);
    return 1;
}

// 1 when entry N is in use; 0 when it is free, or N is at or beyond NRENTRY, or the entry
// would lie outside the file (in the last two cases ENTRY is not written).
int16_t GET_NTH_ENTRY(uint16_t N, BANKENTRY* ENTRY, BANKPTR BKP) {
    SEEK_NTH_ENTRY(N, BKP);
    if (N >= BKP->HEAD.NRENTRY) return 0;
    if (!IN_FILE(ENTRY_POS(N, BKP), ENTRY_BYTES)) return 0;
    rol::MYREAD2(BKP->BANK_ID, ENTRY, ENTRY_BYTES);
    return ENTRY->USEDFLAG != 0 ? 1 : 0;
}

// Binary search over the entries in use, 0 to NRDEFINED - 1. A header that claims more
// entries in use than the index holds finds nothing, and so does a search that comes to
// an entry lying past the end of the file.
int16_t ENTRY_SEARCH(const char* INS_NAME, uint16_t* REF, BANKPTR BKP) {
    const uint16_t NRDEFINED = BKP->HEAD.NRDEFINED;
    if (NRDEFINED == 0) return 0;
    if (NRDEFINED > BKP->HEAD.NRENTRY) return 0;

    int32_t BOTTOM = 0;
    int32_t TOP = NRDEFINED - 1;
    int32_t MID = (BOTTOM + TOP) / 2;
    BANKENTRY ENTRY;
    do {
        if (!IN_FILE(ENTRY_POS(static_cast<uint16_t>(MID), BKP), ENTRY_BYTES)) return 0;
        // Entries below NRDEFINED are compared whatever their USEDFLAG says.
        GET_NTH_ENTRY(static_cast<uint16_t>(MID), &ENTRY, BKP);
        const int16_t DIFF = NAME_COMPARE(INS_NAME, ENTRY.TIMBRENAME);
        if (DIFF == 0) {
            *REF = ENTRY.NRREFERENCE;
            return 1;
        }
        if (DIFF < 0)
            TOP = MID - 1;
        else
            BOTTOM = MID + 1;
        // BOTTOM + TOP is -1 only when TOP has gone below 0, and then the loop ends.
        MID = (BOTTOM + TOP) / 2;
    } while (BOTTOM <= TOP);
    return 0;
}

uint8_t UPPER(uint8_t C) {
    return (C >= 'a' && C <= 'z') ? static_cast<uint8_t>(C - 'a' + 'A') : C;
}

} // namespace

int16_t NAME_COMPARE(const char* A, const char* B) {
    for (int I = 0; I < 9; I++) {
        const uint8_t CA = UPPER(static_cast<uint8_t>(A[I]));
        const uint8_t CB = UPPER(static_cast<uint8_t>(B[I]));
        if (CA != CB) return static_cast<int16_t>(CA - CB);
        if (CA == 0) return 0;
    }
    return 0;
}

int16_t OPEN_BANK(const char* FNAME, int16_t WRITEFLAG, BANKPTR BKP) {
    const int16_t HANDLE = platform::DOS_OPEN(FNAME, WRITEFLAG != 0 ? 1 : 0);
    if (HANDLE < 0) return BANK_NO_FILE;
    // The image has just been set up, so its position is at the file's header.
    rol::MYREAD2(HANDLE, &BKP->HEAD, sizeof(BANKHEADER));
    if (std::memcmp(BKP->HEAD.SIG, "ADLIB-", 6) != 0) {
        platform::DOS_CLOSE(HANDLE);
        return BANK_NOT_A_BANK;
    }
    BKP->BANK_ID = HANDLE;
    return BANK_OK;
}

int16_t CLOSE_BANK(BANKPTR BKP) {
    const int16_t RESULT = platform::DOS_CLOSE(BKP->BANK_ID) == 0 ? 0 : -1;
    BKP->BANK_ID = -1;
    return RESULT;
}

int32_t SEEK_NTH_TIMBRE(uint16_t N, BANKPTR BKP) {
    return rol::MYLSEEK2(BKP->BANK_ID, CLAMP_POS(RECORD_POS(N, BKP)), 0);
}

int16_t READ_TIMBRE_DEF(const char* INS_NAME, TIMBRE* TIMBRE, BANKPTR BKP) {
    uint16_t PTR = 0;
    if (!ENTRY_SEARCH(INS_NAME, &PTR, BKP)) return BANK_NO_TIMBRE;
    if (!IN_FILE(RECORD_POS(PTR, BKP), RECORD_BYTES)) return BANK_NO_TIMBRE;
    SEEK_NTH_TIMBRE(PTR, BKP);
    PACKEDTIMBRE PACKED;
    rol::MYREAD2(BKP->BANK_ID, &PACKED, RECORD_BYTES);

    TIMBRE->MODE = PACKED.MODE;
    TIMBRE->PERCVOICE = PACKED.PERCVOICE;
    int16_t* FIELDS[26] = {
        &TIMBRE->OP0.KSL,      &TIMBRE->OP0.FREQMULT,  &TIMBRE->OP0.FEEDBACK,
        &TIMBRE->OP0.ATTACK,   &TIMBRE->OP0.SUSTLEVEL, &TIMBRE->OP0.SUSTAIN,
        &TIMBRE->OP0.DECAY,    &TIMBRE->OP0.RELEASE,   &TIMBRE->OP0.OUTPUT,
        &TIMBRE->OP0.AM,       &TIMBRE->OP0.VIB,       &TIMBRE->OP0.KSR,
        &TIMBRE->OP0.FM,       &TIMBRE->OP1.KSL,       &TIMBRE->OP1.FREQMULT,
        &TIMBRE->OP1.FEEDBACK, &TIMBRE->OP1.ATTACK,    &TIMBRE->OP1.SUSTLEVEL,
        &TIMBRE->OP1.SUSTAIN,  &TIMBRE->OP1.DECAY,     &TIMBRE->OP1.RELEASE,
        &TIMBRE->OP1.OUTPUT,   &TIMBRE->OP1.AM,        &TIMBRE->OP1.VIB,
        &TIMBRE->OP1.KSR,      &TIMBRE->OP1.FM,
    };
    for (int I = 0; I < 26; I++) *FIELDS[I] = PACKED.PARAM[I];
    TIMBRE->WAVE0 = PACKED.WAVE0;
    TIMBRE->WAVE1 = PACKED.WAVE1;
    return BANK_OK;
}

int16_t READ_TIMBRE_NAME(uint16_t N, char* NAME, BANKPTR BKP) {
    BANKENTRY ENTRY;
    if (!GET_NTH_ENTRY(N, &ENTRY, BKP)) return BANK_NO_TIMBRE;
    std::memcpy(NAME, ENTRY.TIMBRENAME, sizeof(ENTRY.TIMBRENAME));
    return BANK_OK;
}

} // namespace bank
