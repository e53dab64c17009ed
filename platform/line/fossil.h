// The caller's line, in the FOSSIL driver's place: port p is COMp+1, reached through the
// line BELLRING_COM<n> names (a serial device, fd:N, or tcp:HOST:PORT, each optionally
// followed by ",telnet"). The line keeps its own receive buffer, as a FOSSIL does.
#pragma once
#include <cstdint>

namespace platform {

// One FOSSIL call. 01h send CH (waits while the line cannot take more; answers the port
// status), 02h receive (low byte), 03h status (80h carrier, 0100h data waiting),
// 04h initialise (1954h when the line is there and open), 05h deinitialise (0).
uint16_t FOSSIL(uint8_t FN, int16_t PORT, uint8_t CH = 0);

// For tests: close every line and forget its state.
void FOSSIL_RESET();

} // namespace platform
