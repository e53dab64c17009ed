// The bank writer: the editing steps that keep a bank's index sorted and its records
// paired with entries, and the layout of the file (header, index, records).
#include "tools/bankwrite.h"

#include <cstdio>
#include <cstring>

namespace tools {

namespace {

constexpr uint16_t GROWTH = 32;

// Index position of the entry in use whose name the name order takes as equal to NAME,
// or B.NRDEFINED when there is none.
uint16_t FIND(const BANK_DRAFT& B, const char* NAME) {
    for (uint16_t I = 0; I < B.NRDEFINED; I++)
        if (bank::NAME_COMPARE(NAME, B.ENTRIES[I].TIMBRENAME) == 0) return I;
    return B.NRDEFINED;
}

void SET_NAME(bank::BANKENTRY& E, const std::string& NAME) {
    std::memset(E.TIMBRENAME, 0, sizeof(E.TIMBRENAME));
    std::memcpy(E.TIMBRENAME, NAME.data(), NAME.size());
}

} // namespace

bank::PACKEDTIMBRE PACK_TIMBRE(const bank::TIMBRE& T) {
    bank::PACKEDTIMBRE P{};
    P.MODE = T.MODE;
    P.PERCVOICE = T.PERCVOICE;
    const bank::OPERATOR* OPS[2] = {&T.OP0, &T.OP1};
    for (int K = 0; K < 2; K++) {
        const bank::OPERATOR& O = *OPS[K];
        const int16_t FIELDS[13] = {O.KSL,     O.FREQMULT, O.FEEDBACK, O.ATTACK, O.SUSTLEVEL,
                                    O.SUSTAIN, O.DECAY,    O.RELEASE,  O.OUTPUT, O.AM,
                                    O.VIB,     O.KSR,      O.FM};
        for (int I = 0; I < 13; I++) P.PARAM[13 * K + I] = static_cast<int8_t>(FIELDS[I] & 0xFF);
    }
    P.WAVE0 = static_cast<int8_t>(T.WAVE0 & 0xFF);
    P.WAVE1 = static_cast<int8_t>(T.WAVE1 & 0xFF);
    return P;
}

bool BANK_ADD(BANK_DRAFT& B, const std::string& NAME, const bank::TIMBRE& T) {
    if (NAME.empty() || NAME.size() > 8 || NAME.find('\0') != std::string::npos) return false;
    if (B.NRDEFINED > B.ENTRIES.size()) return false;
    char KEY[9] = {};
    std::memcpy(KEY, NAME.data(), NAME.size());

    const uint16_t AT = FIND(B, KEY);
    if (AT < B.NRDEFINED) {
        bank::BANKENTRY& E = B.ENTRIES[AT];
        SET_NAME(E, NAME);
        if (B.RECORDS.size() <= E.NRREFERENCE) B.RECORDS.resize(E.NRREFERENCE + 1u);
        B.RECORDS[E.NRREFERENCE] = PACK_TIMBRE(T);
        return true;
    }

    if (B.NRDEFINED == B.ENTRIES.size()) {
        if (B.ENTRIES.size() + GROWTH > 0xFFFF) return false;
        // The new free entries take the next record numbers; their records go at the end.
        const uint16_t FIRST = static_cast<uint16_t>(B.ENTRIES.size());
        for (uint16_t I = 0; I < GROWTH; I++) {
            bank::BANKENTRY E{};
            E.NRREFERENCE = static_cast<uint16_t>(FIRST + I);
            B.ENTRIES.push_back(E);
        }
        B.RECORDS.resize(B.ENTRIES.size(), bank::PACKEDTIMBRE{});
    }

    // The first free entry (and its record) takes the instrument, then moves to its place
    // in the name order.
    bank::BANKENTRY E = B.ENTRIES[B.NRDEFINED];
    SET_NAME(E, NAME);
    E.USEDFLAG = 1;
    if (B.RECORDS.size() <= E.NRREFERENCE) B.RECORDS.resize(E.NRREFERENCE + 1u);
    B.RECORDS[E.NRREFERENCE] = PACK_TIMBRE(T);
    uint16_t POS = 0;
    while (POS < B.NRDEFINED && bank::NAME_COMPARE(KEY, B.ENTRIES[POS].TIMBRENAME) > 0) POS++;
    B.ENTRIES.erase(B.ENTRIES.begin() + B.NRDEFINED);
    B.ENTRIES.insert(B.ENTRIES.begin() + POS, E);
    B.NRDEFINED++;
    return true;
}

bool BANK_DELETE(BANK_DRAFT& B, const std::string& NAME) {
    if (NAME.empty() || NAME.size() > 8 || B.NRDEFINED > B.ENTRIES.size()) return false;
    char KEY[9] = {};
    std::memcpy(KEY, NAME.data(), NAME.size());
    const uint16_t AT = FIND(B, KEY);
    if (AT == B.NRDEFINED) return false;
    bank::BANKENTRY E = B.ENTRIES[AT];
    E.USEDFLAG = 0;
    E.TIMBRENAME[0] = '-';
    B.ENTRIES.erase(B.ENTRIES.begin() + AT);
    B.NRDEFINED--;
    B.ENTRIES.insert(B.ENTRIES.begin() + B.NRDEFINED, E);
    return true;
}

bank::BANKHEADER BANK_HEADER(const BANK_DRAFT& B) {
    bank::BANKHEADER H{};
    H.MAJORVERSION = B.MAJORVERSION;
    H.MINORVERSION = B.MINORVERSION;
    std::memcpy(H.SIG, "ADLIB-", 6);
    H.NRDEFINED = B.NRDEFINED;
    H.NRENTRY = static_cast<uint16_t>(B.ENTRIES.size());
    H.OFFSETINDEX = sizeof(bank::BANKHEADER);
    H.OFFSETTIMBRE =
        static_cast<int32_t>(sizeof(bank::BANKHEADER) + sizeof(bank::BANKENTRY) * B.ENTRIES.size());
    return H;
}

std::vector<uint8_t> BANK_BYTES(const BANK_DRAFT& B, const bank::BANKHEADER* HEAD) {
    const bank::BANKHEADER OWN = BANK_HEADER(B);
    const bank::BANKHEADER& H = HEAD != nullptr ? *HEAD : OWN;
    const auto* HB = reinterpret_cast<const uint8_t*>(&H);
    std::vector<uint8_t> OUT(HB, HB + sizeof H);
    auto PUT = [&OUT](const void* P, size_t N) {
        const auto* BYTES = static_cast<const uint8_t*>(P);
        OUT.insert(OUT.end(), BYTES, BYTES + N);
    };
    for (const bank::BANKENTRY& E : B.ENTRIES) PUT(&E, sizeof(E));
    for (const bank::PACKEDTIMBRE& R : B.RECORDS) PUT(&R, sizeof(R));
    return OUT;
}

bool BANK_WRITE(const BANK_DRAFT& B, const std::string& PATH) {
    const std::vector<uint8_t> BYTES = BANK_BYTES(B);
    std::FILE* F = std::fopen(PATH.c_str(), "wb");
    if (F == nullptr) return false;
    const bool OK = std::fwrite(BYTES.data(), 1, BYTES.size(), F) == BYTES.size();
    return std::fclose(F) == 0 && OK;
}

} // namespace tools
