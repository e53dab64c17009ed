// The door's 8-bit character set (code page 437) and the character sets of the world at
// its edges: the code page's Unicode table, and the codec that turns a caller's or a
// terminal's bytes into code page 437 bytes, one a character, and back.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// What a caller's (or a terminal's) bytes mean.
enum class CHARSET : uint8_t { CP437, UTF8, LATIN1, ASCII };

// BELLRING_CHARSET's values, whatever their letter case: "cp437" (also "437", "ibm437"),
// "utf-8" ("utf8"), "latin1" ("iso-8859-1"), "ascii" ("us-ascii"). False for anything else.
bool CHARSET_NAMED(const char* NAME, CHARSET* SET);

// The character code page 437 shows for byte B, as a Unicode code point. The control bytes
// 01h-1Fh and 7Fh are the code page's graphics (01h the smiling face, 7Fh the house), as
// the PC's screen shows them when they are written as characters; 00h is the blank.
uint32_t CP437_UNICODE(uint8_t B);
// The code page 437 byte for the code point U: U itself below 80h (the control bytes
// too); 0 for a code point the code page has no printable form for. The graphics of the
// control bytes are not taken back: a caller's character never becomes a control byte.
uint8_t CP437_FROM_UNICODE(uint32_t U);

// What stands for a character the other side's set cannot hold, or for broken bytes.
constexpr uint8_t CHARSET_NONE = '?';
// The most bytes one character takes on the wire (UTF-8 of the code page's characters).
constexpr size_t CHARSET_MAX_BYTES = 3;

// A code page 437 byte in SET's bytes, into OUT; how many (1 to CHARSET_MAX_BYTES). The
// control bytes (below 20h, and 7Fh) go unchanged: line ends and escape sequences are the
// same in every set. A character SET cannot hold goes as CHARSET_NONE.
size_t CHARSET_ENCODE(CHARSET SET, uint8_t B, uint8_t OUT[CHARSET_MAX_BYTES]);

// The other side's bytes into code page 437, as they arrive in pieces: a UTF-8 sequence cut
// between two pieces is held until the rest comes. Each character becomes one byte; one
// the code page cannot show, and each broken sequence (a byte that cannot start one, a
// sequence cut short, an overlong form, a surrogate, past U+10FFFF), becomes one
// CHARSET_NONE. The other sets take one byte at a time.
struct CHARSET_DECODER {
    CHARSET SET = CHARSET::CP437;
    uint8_t NEED = 0;   // continuation bytes the held sequence still needs
    uint8_t LOW = 0x80; // the range its next byte must lie in
    uint8_t HIGH = 0xBF;
    uint32_t POINT = 0; // the code point so far
};
// Decodes IN[0..LEN) into OUT, writing at most ROOM bytes; returns how many it wrote and
// sets *TAKEN to how many of IN it used (all of them unless OUT filled up). Never reads
// or writes outside the two buffers. LEN bytes give at most LEN + 1 bytes (a held
// sequence that the first of them breaks gives one more).
size_t CHARSET_DECODE(CHARSET_DECODER* D, const uint8_t* IN, size_t LEN, uint8_t* OUT, size_t ROOM,
                      size_t* TAKEN);
// A sequence is held, waiting for the rest of its bytes.
bool CHARSET_HOLDING(const CHARSET_DECODER& D);

} // namespace platform
