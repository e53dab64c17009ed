// The door's side of the sysop's console socket: the socket, the consoles attached, and
// what they are given (the screen, the page's facts, the chip's writes) and give back
// (keys, as the local keyboard's; a shell opened where the console is).
// Names in this room are upper case, procedures and records alike, as in the door's.
#pragma once
#include <cstdint>
#include <string>

#include "sysop/wire/wire.h"

namespace sysop {

// Every procedure is called on the door's own thread. SYSOP_START registers the socket
// with the key test's wait, the terminal's output tap, its shell for a console's key, and
// the sound driver's register tap.

// Opens the console socket for NODE (see SOCKET_PATH). A folder or socket that cannot be
// used is one line on stderr, and the door goes on without a socket.
void SYSOP_START(int16_t NODE);
// The page has begun (the caller's name and reason), and ended (ANSWER_*).
void SYSOP_PAGE_START(const char* NAME, const char* REASON);
void SYSOP_PAGE_END(uint8_t ANSWER);
void SYSOP_CHAT_START();
void SYSOP_CHAT_END();
// The path of the socket in use, empty when none.
std::string SYSOP_SOCKET();
// For tests in one process: every console dropped, the socket closed and removed.
void SYSOP_RESET();

} // namespace sysop
