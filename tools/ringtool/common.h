// The steps ringtool's commands share: usage errors, files read whole (with the refusal of
// one too long for its image), bank file names as the player forms them, and stored names
// made safe for the sysop's terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/score/score.h"

namespace tools {

// "usage: ringtool TEXT" on standard error; the exit status of a usage error (2).
int RT_USAGE(const char* TEXT);

// A stored name for the terminal, up to its NUL and at most MAX bytes: visible ASCII as it
// is, every other byte (controls, ESC, blanks, the backslash, 8-bit) as \xHH.
std::string RT_SHOWN_NAME(const char* NAME, size_t MAX);

// The bank's file name as the player opens it: ".bnk" added when the name holds no '.'.
std::string RT_BANK_FILE_NAME(const char* BANK);

// PATH read whole into BYTES through the C library; false (with a message naming WHAT, e.g.
// "song") when it cannot be opened or read, or is longer than LIMIT bytes.
bool RT_READ_WHOLE_FILE(const char* PATH, size_t LIMIT, const char* WHAT, std::string& BYTES);

// NAME read through the DOS layer (the door's name lookup): -1 when it cannot be opened,
// else its size, with at most LIMIT + 1 of its bytes in BYTES (when BYTES is given).
int32_t RT_READ_DOS_FILE(const char* NAME, int32_t LIMIT, std::string* BYTES);

// The instruments of the bank at PATH, in index order. 0, or the exit status (1) after a
// message saying why it cannot be read.
int RT_READ_BANK(const char* PATH, std::vector<score::Instrument>& INSTRUMENTS);

} // namespace tools
