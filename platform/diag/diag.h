// The sysop's diagnostics: one line per fault, to standard error when that is a place the
// sysop reads, otherwise to the system log; never to a descriptor that is the caller's
// line. Every room that warns goes through here.
#pragma once
#include <string>

namespace platform {

// Where the lines go. BELLRING_DIAG chooses: "stderr", "syslog", "both", or any other
// value a file the lines are appended to; unset (or empty), standard error when it is
// usable (open, not /dev/null, not the caller's line: not a network socket nor standard
// input's socket either), else the system log.
//
//   DIAG(TEXT) ──► dropped when this run has reported the same line already
//        │
//        ├──► standard error      unless it is the caller's line (then the system log)
//        ├──► the system log      syslog(3): ident "bellring", LOG_USER, "node N: TEXT"
//        ├──► a file              "bellring[PID]: node N: TEXT", appended
//        └──► the notice hook     always (the attached consoles)
//
// The system log is reached through syslog(3); BELLRING_SYSLOG_SOCKET (for tests) names a
// Unix datagram socket that stands in for /dev/log, sent the same RFC 3164 line.

// One diagnostic; a line end at the end of TEXT is taken off, control characters inside
// it are shown as blanks, so that a line is one line and cannot drive a terminal.
void DIAG(const std::string& TEXT);
// A line already shown on the sysop's screen: it goes only where BELLRING_DIAG asks for
// the system log or a file (and to the notice hook), so the screen does not show it twice.
void DIAG_SHOWN(const std::string& TEXT);

// The node the lines of the system log and a file name (none until given).
void DIAG_NODE(int NODE);
// Standard error is the caller's line (or the caller is on standard input and output):
// nothing is ever written to it from here on.
void DIAG_STDERR_IS_CALLER();
// Standard error can take the sysop's lines: open, not /dev/null, not the caller's.
bool DIAG_STDERR_USABLE();

// Every line is also handed here (the consoles' notice), on the thread that reports it.
using DIAG_HOOK = void (*)(const std::string& LINE);
void DIAG_NOTICE_SET(DIAG_HOOK HOOK);

// For tests: the state of program start (nothing reported yet, no node, no hook).
void DIAG_RESET();

} // namespace platform
