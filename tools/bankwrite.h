// The bank writer: builds BNK banks of our own instruments the way a bank editor keeps
// them (index sorted by the name order, free entries, growth by 32 entries, deleted
// entries' leftover names), and lays them out as the file's bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bank/bank.h"

namespace tools {

// A bank being edited. ENTRIES is the whole index in file order (NRENTRY entries, those
// in use first, sorted); RECORDS holds one timbre record per entry, by record number.
// Tests may change any field to make a malformed bank.
struct BANK_DRAFT {
    int8_t MAJORVERSION = 1;
    int8_t MINORVERSION = 0;
    uint16_t NRDEFINED = 0;
    std::vector<bank::BANKENTRY> ENTRIES;
    std::vector<bank::PACKEDTIMBRE> RECORDS;
};

// The low 8 bits of each field, in the stored order.
bank::PACKEDTIMBRE PACK_TIMBRE(const bank::TIMBRE& T);

// Adds NAME (1 to 8 characters, no NUL) or replaces the instrument the name order takes
// as equal to it. A full index first grows by 32 free entries. False for a bad name.
bool BANK_ADD(BANK_DRAFT& B, const std::string& NAME, const bank::TIMBRE& T);
// Frees the entry of NAME: it moves to the first free place and keeps its name with the
// first character replaced by '-'; its record stays as it was. False when not found.
bool BANK_DELETE(BANK_DRAFT& B, const std::string& NAME);

// The header the draft's layout gives: index at 28, records right after the index.
bank::BANKHEADER BANK_HEADER(const BANK_DRAFT& B);
// The file's bytes: header, index, records. HEAD, when given, is written in place of the
// draft's own header (the index and the records stay where the draft puts them).
std::vector<uint8_t> BANK_BYTES(const BANK_DRAFT& B, const bank::BANKHEADER* HEAD = nullptr);
// Writes BANK_BYTES to PATH; false when the file cannot be written.
bool BANK_WRITE(const BANK_DRAFT& B, const std::string& PATH);

} // namespace tools
