// The caller's line, in the FOSSIL driver's place: port p is COMp+1, reached through the
// line BELLRING_COM<n> names (a serial device, fd:N, tcp:HOST:PORT, or stdio for standard
// input and output, each optionally followed by ",telnet"). The line keeps its own receive
// buffer, as a FOSSIL does.
#pragma once
#include <cstdint>

namespace platform {

// One FOSSIL call. 01h send CH (waits while the line cannot take more; answers the port
// status), 02h receive (low byte), 03h status (80h carrier, 0100h data waiting),
// 04h initialise (1954h when the line is there and open), 05h deinitialise (0).
uint16_t FOSSIL(uint8_t FN, int16_t PORT, uint8_t CH = 0);

// The line PORT uses when BELLRING_COM<n> is not set (instead of the serial port), named
// as BELLRING_COM<n> names lines; for a line the drop file gives (e.g. "fd:5,telnet").
void FOSSIL_DEFAULT_LINE(int16_t PORT, const char* NAME);

// The line behind PORT is standard input or output: stdio, or a descriptor or device that
// is the same file (a BBS's "fd:0"). There is then no local console: the caller's keys
// must never be read as the sysop's, nor the sysop's screen written to the caller.
bool FOSSIL_ON_STDIO(int16_t PORT);

// For tests: close every line and forget its state (the defaults too).
void FOSSIL_RESET();

} // namespace platform
