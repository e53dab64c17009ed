// The caller's line, in the FOSSIL driver's place: port p is COMp+1, reached through the
// line BELLRING_COM<n> names (a serial device, fd:N, tcp:HOST:PORT, or stdio for standard
// input and output, each optionally followed by ",telnet"). The line keeps its own receive
// and transmit buffers, as a FOSSIL does.
#pragma once
#include <cstdint>

namespace platform {

// The FOSSIL functions (interrupt 14h, the number in AH) and the words they answer.
constexpr uint8_t FOSSIL_SEND = 0x01;
constexpr uint8_t FOSSIL_RECEIVE = 0x02;
constexpr uint8_t FOSSIL_STATUS = 0x03;
constexpr uint8_t FOSSIL_INIT = 0x04;
constexpr uint8_t FOSSIL_DEINIT = 0x05;
constexpr uint8_t FOSSIL_FLUSH = 0x08;
constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;  // 04h's answer: a driver is there
constexpr uint16_t FOSSIL_ST_CARRIER = 0x0080; // 03h: carrier detect
constexpr uint16_t FOSSIL_ST_DATA = 0x0100;    // 03h: received data waiting

// One FOSSIL call. 01h send CH (queued; answers the port status), 02h receive (low
// byte), 03h status (80h carrier, 0100h data waiting), 04h initialise (1954h when the line
// is there and open; otherwise the cause goes to standard error), 05h deinitialise (0;
// what is queued is sent first, and a TCP connection is ended gracefully), 08h flush
// (waits until everything queued has been sent).
//
// What is queued goes out in bursts: when the key test is about to wait (the end of a
// screen update), when the buffer is full, at 05h and 08h, and at the program's end. A
// full buffer waits for the line, honouring the break; a line that takes nothing of what
// waits for BELLRING_TX_TIMEOUT seconds (60 by default) has no carrier.
uint16_t FOSSIL(uint8_t FN, int16_t PORT, uint8_t CH = 0);

// The line PORT uses when BELLRING_COM<n> is not set (instead of the serial port), named
// as BELLRING_COM<n> names lines; for a line the drop file gives (e.g. "fd:5,telnet").
void FOSSIL_DEFAULT_LINE(int16_t PORT, const char* NAME);

// The line behind PORT is standard input or output: stdio, or a descriptor or device that
// is the same file (a BBS's "fd:0"). There is then no local console: the caller's keys
// must never be read as the sysop's, nor the sysop's screen written to the caller.
bool FOSSIL_ON_STDIO(int16_t PORT);

// The caller's line behind PORT is standard error's file too, or the caller is on
// standard input and output: the sysop's diagnostics must then never go to standard error.
bool FOSSIL_SHARES_STDERR(int16_t PORT);

// The line every port uses this run, whatever BELLRING_COM<n> or the drop file say (the
// command line's --line, named as BELLRING_COM<n> names lines); null or "" for none.
void FOSSIL_LINE_OVERRIDE(const char* NAME);

// The line behind PORT has seven data bits: a serial line set so when it was opened, or
// any line when BELLRING_7BIT=1. The eighth bit of what it receives is parity, not data,
// and its bytes are not converted. Every other line is 8-bit clean, its bytes converted
// between the caller's character set (BELLRING_CHARSET: cp437, the default, utf-8, latin1
// or ascii) and the door's (code page 437, one byte a character) as they pass: the
// received bytes are the door's characters, and every byte sent is one.
bool FOSSIL_SEVEN_BITS(int16_t PORT);

// For tests: close every line and forget its state (the defaults too).
void FOSSIL_RESET();

} // namespace platform
