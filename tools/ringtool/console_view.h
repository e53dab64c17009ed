// The sysop's console as ringtool shows it: the terminal's writes, the door's screen with
// the status line and its notices, the list of nodes with the missed pages, and the
// desktop notices of new pages. The key loop and the ends are cmd_console.cpp's.
#pragma once
#include <cstdint>
#include <string>

#include "sysop/console_side/console_side.h"

namespace tools::console_view {

constexpr int64_t STALL_NS = 1'000'000'000;         // a write to the terminal this long: a stall
constexpr int64_t STALL_MEMORY_NS = 30'000'000'000; // and it explains a drop this long after

extern bool IN_SHELL;         // the terminal is the shell's: nothing is shown meanwhile
extern int64_t STALLED_AT_NS; // when a write to this terminal last took STALL_NS or more

void OUT(const std::string& BYTES);      // to the sysop's terminal
void DOOR_OUT(const std::string& BYTES); // the door's screen, the status line kept
void NOTICE(const sysop::NODE& N, const std::string& LINE);
void SHOW_NODE(const sysop::NODE& N);
void DRAW_LIST();
void FIND_NOTIFY_SEND();
void DESKTOP_NOTICE(const sysop::NODE& N);
void REAP_NOTICES();

} // namespace tools::console_view
