// The readable text forms of songs and banks: parsers that turn a score or a bank text
// into what the song and bank writers take, and printers that give back the text of a
// song or a bank, so that any ROL or BNK can be taken apart, edited and put together.
// Shared by mkdemo and ringtool (compose, score, mkbank, bank --text, import).
// Names in this room: plain C++ style (types CamelCase, the rest lower case, constants
// upper case), checked by its .clang-tidy.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bank/bank.h"
#include "tools/songwrite.h"

namespace score {

// One fault in a text: where (1-based line and column) and what.
struct Error {
    int line = 0;
    int column = 0;
    std::string what;
};

// "PATH:LINE:COLUMN: what", one line per error.
std::string describe(const std::string& path, const std::vector<Error>& errors);

// One instrument of a bank text, in the order the text gives them.
struct Instrument {
    std::string name;
    bank::TIMBRE timbre{};
};

// A bank text into its instruments; false with the faults in ERRORS (every one found).
bool parse_bank(std::string_view text, std::vector<Instrument>& out, std::vector<Error>& errors);
// The text of INSTRUMENTS that parse_bank reads back into the same instruments.
std::string print_bank(const std::vector<Instrument>& instruments);
// The bank file's bytes (sorted index, as a bank editor keeps it); false when a name is
// not 1 to 8 characters.
bool bank_bytes(const std::vector<Instrument>& instruments, std::vector<uint8_t>& bytes);

// A score into a song; false with the faults in ERRORS.
bool parse_song(std::string_view text, tools::SONG& out, std::vector<Error>& errors);
// The score of SONG (its header, its tempo events and every voice's four tracks) that
// parse_song reads back into the same events.
std::string print_song(const tools::SONG& song);

// A name as one word of the text: visible ASCII as it is, every other byte, the
// backslash and a leading '#' as \xHH; safe on the sysop's terminal.
std::string quote_name(std::string_view name);
// The bytes a quoted name stands for; false when an escape is malformed.
bool unquote_name(std::string_view word, std::string& name);

// A single's raw bits as the shortest decimal that reads back to the same bits, or as
// 0xHHHHHHHH when it is not a finite number.
std::string single_text(uint32_t bits);
// A decimal or 0xHHHHHHHH into the raw bits; false when the word is neither.
bool parse_single(std::string_view word, uint32_t& bits);

} // namespace score
