// The model of the local 80-by-25 text screen (screen.cpp), fed by the console's local
// output. Private to platform/terminal.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Safe from any thread (the end's reset reads the model from the signal thread).
void SCREEN_FEED(const uint8_t* BYTES, size_t LEN);
// The bytes that bring the screen back to plain attributes on a fresh line: ESC "[0m"
// when an attribute is set, "\n" when the cursor is not in column 1; none when it already
// is. The model takes them as written. Returns how many were put in OUT (at most 8).
size_t SCREEN_PLAIN_LINE(uint8_t OUT[8]);
void SCREEN_RESET();
int16_t SCREEN_X(); // from 1
int16_t SCREEN_Y(); // from 1
uint8_t SCREEN_AT(int16_t X, int16_t Y);

} // namespace platform
