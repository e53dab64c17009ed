// The sysop's notify command (BELLRING_NOTIFY): run through /bin/sh -c at a page's start
// and end, the page's facts in its environment only, detached from the door (a process
// group of its own, standard input /dev/null, its output to the door's diagnostics), and
// ended after BELLRING_NOTIFY_TIMEOUT seconds. Names in this room are upper case.
#pragma once
#include <string>

namespace sysop {

constexpr int NOTIFY_TIMEOUT_DEFAULT_S = 10;
constexpr int NOTIFY_TIMEOUT_MAX_S = 86400;
constexpr int NOTIFY_GRACE_MS = 1000; // from SIGTERM to SIGKILL, for a command past its time

// The facts of one event: BELLRING_EVENT (page, answered, aborted, missed, hungup),
// BELLRING_NODE, BELLRING_CALLER, BELLRING_REASON; BELLRING_TIME and BELLRING_HOST are
// added. The texts go to the command as they are, never through the shell's parsing.
struct NOTIFY_EVENT {
    std::string EVENT, NODE, CALLER, REASON;
};

// Starts the command for E and returns at once (after one short-lived child has been
// reaped). False when BELLRING_NOTIFY is unset or empty, or the command could not be
// started (one line on stderr then). Safe on any thread.
bool NOTIFY(const NOTIFY_EVENT& E);

// BELLRING_NOTIFY_TIMEOUT: whole seconds from 1 to NOTIFY_TIMEOUT_MAX_S; the default for
// anything else.
int NOTIFY_TIMEOUT_S();

// The local time as ISO 8601 with its offset from UTC: 2024-05-01T12:34:56+02:00.
std::string ISO_TIME_NOW();

} // namespace sysop
