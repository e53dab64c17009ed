// The sysop's terminal's character set (screen_charset.cpp): the door's code page 437
// bytes shown as UTF-8 on a terminal whose locale is UTF-8, and its UTF-8 keys read as
// code page 437. Private to platform/terminal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Decides for the terminal on IN_FD (keyboard) and OUT_FD (screen), either -1 for none:
// each converts when it is a terminal and the locale's character set (LC_CTYPE from the
// environment) is UTF-8. Forgets a key sequence held from before.
void SCREEN_CHARSET_SETUP(int IN_FD, int OUT_FD);
// The door's bytes as the screen is to get them, in OUT; false (OUT untouched) when they
// go as they are. A screen that takes the door's bytes as they are gets the 8-bit bytes
// that would open a control sequence or string there (DCS, SOS, CSI, OSC, PM, APC) as '?'.
bool SCREEN_CHARSET_CONVERT(const uint8_t* BYTES, size_t LEN, std::string* OUT);
// The keyboard's bytes IN[0..LEN) as keys, into OUT (at most ROOM; LEN + 1 at most, see
// CHARSET_DECODE); how many. Keeps a UTF-8 sequence cut between two reads.
size_t SCREEN_CHARSET_KEYS(const uint8_t* IN, size_t LEN, uint8_t* OUT, size_t ROOM);
// The keyboard's conversion holds a sequence cut short (one more key may come of it).
bool SCREEN_CHARSET_HOLDING();

} // namespace platform
