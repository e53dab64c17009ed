// The local console: the sysop's keyboard and text screen on standard input and output,
// the break keys and their handler, the command interpreter, and the program's end.
// Nothing above platform/ knows about termios or signals; this is all it sees.
#pragma once
#include <cstdint>

namespace platform {

// Sets up the platform's signal handling once (idempotent): the break keys, SIGTERM and
// SIGHUP. Every console operation calls it; so does the sound driver before it starts
// its thread, so that the signals are handled in one place whoever comes first.
// SIGTERM or SIGHUP at any point ends the program as EXIT(0) does, sending and showing
// nothing more.
void PLATFORM_INIT();

// The break handler in force. The platform notices Ctrl-C (SIGINT) or Ctrl-\ (SIGQUIT,
// standing in for Ctrl-Break) at the next console operation (KBHIT or local output) and
// calls the handler there; its result 0 ends the program at once with status 0.
using BREAK_HANDLER = int16_t (*)();
void CTRLBRK(BREAK_HANDLER HANDLER);

// Key test: non-zero when a local key waits. Never blocks, but gives the time slice back
// (waits a few milliseconds for the keyboard or the caller's line) when nothing waits.
int16_t KBHIT();
// One local key without echo. Keys a terminal sends as escape sequences come as 0 and
// then the PC scan code, on two calls.
int16_t GETCH();

// Local screen only (standard output). Each call is one write.
void PUTCH(uint8_t CH);
void PUTS(const char* TEXT);

// The local screen's cursor, counted from 1, from the platform's model of the 80-by-25
// text screen that every byte written to standard output updates.
int16_t WHEREX();
int16_t WHEREY();
// The character shown at column X, row Y (both from 1); blank outside the screen.
uint8_t SCREEN_CHAR(int16_t X, int16_t Y);

// Runs the command interpreter (COMSPEC, else SHELL, else /bin/sh) with the terminal in
// its normal mode and waits for it; the break keys belong to it meanwhile.
void SHELL();

// Ends the program: every registered exit hook runs (newest first), the trace is flushed
// and the terminal restored. Every way out of the program goes through here.
[[noreturn]] void EXIT(int16_t STATUS);
void ON_EXIT(void (*HOOK)());

// For tests in one process: use these descriptors as the local keyboard and screen, and
// start from clean state (no handler, empty screen model, no pending keys).
void CONSOLE_ATTACH(int IN_FD, int OUT_FD);
void CONSOLE_RESET();

} // namespace platform
