// The door's side of the sysop's console socket: the socket, the consoles attached, and
// what they are given (the screen, the page's facts, the chip's writes) and give back
// (keys, as the local keyboard's; a shell opened where the console is); and each page's
// outcome, told to the consoles, written to the page journal (sysop/journal/) and handed
// to the notify command (sysop/notify/).
// Names in this room are upper case, procedures and records alike, as in the door's.
#pragma once
#include <cstdint>
#include <string>

#include "sysop/wire/wire.h"

namespace sysop {

// Every procedure is called on the door's own thread. SYSOP_START registers the socket
// with the key test's wait, the terminal's output tap, its shell for a console's key, and
// the sound driver's register tap.

// Opens the console socket for NODE: BELLRING_CONSOLE=unix:PATH, none for
// BELLRING_CONSOLE=off, else node<NODE>.sock in the first usable folder of CONSOLE_DIRS
// (node<NODE>-2.sock and on when another door has that name). The page journal goes in
// the same folder (beside PATH for unix:PATH), with or without a socket. A folder or socket
// that cannot be used is one line on stderr, and the door goes on without it.
void SYSOP_START(int16_t NODE);
// The caller's name and reason, for the page that may follow.
void SYSOP_CALLER(const char* NAME, const char* REASON);
// The page has begun (the notify command's "page"), and ended (ANSWER_*: answered,
// aborted or missed, to the consoles, the journal and the command). A page that is still on
// when the program ends is recorded as hung up.
void SYSOP_PAGE_START();
void SYSOP_PAGE_START(const char* NAME, const char* REASON); // SYSOP_CALLER, then the page
void SYSOP_PAGE_END(uint8_t ANSWER);
// The door refused the page (outside paging hours, no sound driver): journal and consoles.
void SYSOP_PAGE_REFUSED();
void SYSOP_CHAT_START();
void SYSOP_CHAT_END();
// The path of the socket in use, empty when none.
std::string SYSOP_SOCKET();
// For tests in one process: every console dropped, the socket closed and removed.
void SYSOP_RESET();

} // namespace sysop
