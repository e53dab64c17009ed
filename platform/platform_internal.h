// What the platform's own files share among themselves and nothing above platform/ sees:
// the idle wait's view of the caller's lines, the exit path's restore of their settings,
// and the local screen's model.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// The caller's lines, for the key test's idle wait (fossil.cpp).
// Adds a pollfd (POLLIN) for every open line that can still take bytes into its receive
// buffer and whose peer is not known to be gone; returns how many were added.
int LINE_POLL_FDS(pollfd* FDS, int MAX);
// Moves whatever the lines hold into their receive buffers (never waits).
void LINE_PUMP();
// Counts the lines' events: bytes put into a receive buffer, a byte taken by function 02h.
uint64_t LINE_EVENTS();
// Sends a carriage return still held back by a telnet line (it waits to learn whether a
// line feed follows it).
void LINE_FLUSH_HELD();
// On the way out: the settings of every line that was put in raw mode go back as found.
// Safe from any thread; sends nothing.
void LINE_RESTORE_ALL();

// The telnet receive filter (telnet.cpp): commands, negotiation and subnegotiation are
// consumed, IAC IAC is one FFh, CR NUL and CR LF become one CR. The output is never longer
// than the input; the state carries over between calls.
struct TELNET_RX {
    uint8_t STATE = 0;
    bool AFTER_CR = false;
};
size_t TELNET_FILTER(TELNET_RX* STATE, const uint8_t* IN, size_t LEN, uint8_t* OUT);

// The model of the local 80-by-25 text screen (screen.cpp).
void SCREEN_FEED(const uint8_t* BYTES, size_t LEN);
void SCREEN_RESET();
int16_t SCREEN_X(); // from 1
int16_t SCREEN_Y(); // from 1
uint8_t SCREEN_AT(int16_t X, int16_t Y);

// Set once the program has begun to end (EXIT claimed): output and sends stop.
bool PLATFORM_ENDING();
// Called by output paths once the program is ending: the calling thread waits for the
// end (another thread is running the exit hooks).
void PLATFORM_PARK_IF_ENDING();

} // namespace platform
