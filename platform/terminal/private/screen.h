// The model of the local 80-by-25 text screen (screen.cpp), fed by the console's local
// output. Private to platform/terminal.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

void SCREEN_FEED(const uint8_t* BYTES, size_t LEN);
void SCREEN_RESET();
int16_t SCREEN_X(); // from 1
int16_t SCREEN_Y(); // from 1
uint8_t SCREEN_AT(int16_t X, int16_t Y);

} // namespace platform
