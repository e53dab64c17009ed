// The terminal: the local keyboard and text screen on standard input and output (the
// door's, as DOS gave them), the break handler's installation and the command
// interpreter; and, as a second face, a raw terminal for a program that reads its own keys
// (the sysop's console). Nothing above platform/ knows about termios; the program's end
// (EXIT, exit hooks) is the process room's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/process/process.h"

namespace platform {

// Installs the break handler. The platform notices Ctrl-C (SIGINT) or Ctrl-\ (SIGQUIT,
// standing in for Ctrl-Break) at the next console operation (KBHIT, GETCH or local output)
// and calls the handler there; its result 0 ends the program at once with status 0.
// So every key test and local output may end the program (through EXIT).
void CTRLBRK(BREAK_HANDLER HANDLER);

// Key test: non-zero when a local key waits. Never blocks, but gives the time slice back
// (waits a few milliseconds for the keyboard or the caller's line) when nothing waits.
int16_t KBHIT();
// The page loop's patience: while on, a key test that finds nothing waiting sleeps until
// something can have changed instead of a few milliseconds: a key from any keyboard, a
// line's byte or hang-up, a console, a wait source's due time (the music's), or the next
// second of the time of day (when a page's time can run out, and a line without modem
// lines' carrier is looked at anyway).
void KEY_WAIT_PATIENT(bool ON);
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
// its normal mode and waits for it; the break keys belong to it meanwhile. Only for the
// local keyboard's key (a keyboard that has not ended, and a screen); for a key that came
// through TERMINAL_INJECT it runs the injected keys' shell instead (their keyboard's own
// machine opens it), or nothing when none is set; otherwise it returns at once.
void SHELL();
// The shell for an injected key (set by whoever injects them), null for none.
using INJECTED_SHELL = void (*)();
void TERMINAL_INJECTED_SHELL_SET(INJECTED_SHELL HOOK);
// The local console can be the sysop's: a keyboard that has not ended, and a screen; or
// the last key came from an attached console (whose shell runs at the console).
bool SHELL_ALLOWED();

// The output tap: every byte of local output (PUTCH, PUTS) is also handed to it, after
// the screen has it, even when there is no local screen. Null for none.
using OUTPUT_TAP = void (*)(const uint8_t* BYTES, size_t LEN);
void TERMINAL_TAP_SET(OUTPUT_TAP TAP);
// Keys from another keyboard (a console): decoded as the local keyboard's bytes are, with
// an escape-sequence state of their own, and queued in arrival order with the local keys.
// The other keyboard reads its own erase key as 08h. TERMINAL_INJECTING(true) says that
// keys may still come this way, so GETCH waits for them when the local input has ended.
void TERMINAL_INJECT(const uint8_t* BYTES, size_t LEN);
void TERMINAL_INJECTING(bool ON);
// The key GETCH gave last (or the break taken last) came through TERMINAL_INJECT.
bool TERMINAL_LAST_KEY_INJECTED();

// There is a local screen (not detached with TERMINAL_ATTACH(-1, -1)).
bool LOCAL_SCREEN();
// The local keyboard is a socket: a BBS's caller, never a sysop.
bool KEYBOARD_IS_SOCKET();
// A message about a fault that ends the program: on the local screen when there is one
// (not /dev/null), otherwise through the diagnostics (platform/diag/), never the caller's.
void FAULT_NOTICE(const char* TEXT);

// Uses these descriptors as the local keyboard and screen, starting from clean state (no
// pending keys). -1 for either means there is none: no keyboard is read (no key ever
// comes) and nothing is written (the screen model still follows every local output).
// For tests in one process too (with TERMINAL_RESET: no handler, empty screen model).
void TERMINAL_ATTACH(int IN_FD, int OUT_FD);
void TERMINAL_RESET();

// ---- a program's own raw terminal (the sysop's console) ----
// Not the local console above (nothing of it is used): standard input for a program that
// reads it itself and passes every key on as it comes.

// Standard input raw, when it is a terminal: no echo, a byte at a time, Ctrl-C, Ctrl-\ and
// Ctrl-Z as bytes, not signals; output as before ("\n" as CR LF). Its normal mode comes
// back with RAW_TERMINAL_OFF and on every way out (a last hook).
void RAW_TERMINAL_ON();
void RAW_TERMINAL_OFF();
// The terminal's erase key in its normal mode (DEL on most), -1 when it has none.
int RAW_TERMINAL_ERASE();
// Runs SHELL (else /bin/sh) on this terminal in its normal mode, the break keys its own,
// calling WHILE_WAITING (which may wait a little itself) until it ends; then takes the
// terminal's foreground back and raw mode again.
void RAW_TERMINAL_SHELL(void (*WHILE_WAITING)());
// The door's code page 437 bytes as this terminal shows them: UTF-8 when standard output
// is a terminal whose locale (LC_CTYPE) is UTF-8, the local screen's conversion; else as
// they are, but for the 8-bit bytes that open a control sequence or string ('?').
std::string RAW_TERMINAL_SHOWN(const std::string& BYTES);
// The terminal's keys as the door's code page 437 characters (from UTF-8 on such a
// terminal; a character cut between two reads waits for its rest).
std::string RAW_TERMINAL_KEYS(const std::string& BYTES);

} // namespace platform
