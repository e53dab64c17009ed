// The process: its signals (the break keys, SIGTERM, SIGHUP) and the thread that takes
// them, the break handler's state, the program's end with its exit hooks, and the sources
// a waiting key test watches. Every other platform room builds on this one; it builds on
// none of them: they register what the end and the wait must do.
#pragma once
#include <poll.h>

#include <cstdint>

namespace platform {

// Sets up the process's signal handling once (idempotent): the break keys, SIGTERM,
// SIGHUP, SIGTSTP and SIGCONT are blocked in every thread and taken by one signal thread;
// SIGPIPE is ignored. SIGTSTP runs the stop hooks and then stops the process; SIGCONT
// runs the continue hooks.
// Every console, line and sound operation calls it, so the signals are handled in one
// place whoever comes first. SIGTERM or SIGHUP at any point ends the program as EXIT(0)
// does, sending and showing nothing more.
void PLATFORM_INIT();

// ---- the end ----

// Ends the program and never returns: the exit-send hooks run (only here, on the
// program's own thread), then every exit hook (newest first), then the last hooks (the
// rooms' restores: lines, trace, terminal), and the process exits with STATUS.
// Every way out goes through here or through the same steps on the signal thread.
// A second thread that calls it while the end is under way waits for the end.
[[noreturn]] void EXIT(int16_t STATUS);
// An exit hook, run on whichever thread ends the program (the signal thread, for
// SIGTERM, SIGHUP or a break with no handler); registering one twice keeps one.
void ON_EXIT(void (*HOOK)());
// A last hook: after every exit hook, in the order registered. For putting back what a
// room changed (terminal modes, line settings) and completing files; must send nothing.
void ON_EXIT_LAST(void (*HOOK)());
// An exit-send hook: runs first, and only when the program itself calls EXIT, never from
// the signal thread (bytes still owed to the caller belong to the program's thread).
void ON_EXIT_SEND(void (*HOOK)());

// A stop hook runs (on the signal thread) before a SIGTSTP stops the process, a continue
// hook when it goes on (SIGCONT): for handing the terminal back and taking it again.
void ON_STOP(void (*HOOK)());
void ON_CONTINUE(void (*HOOK)());

// Set once the program has begun to end: output and sends stop.
bool PLATFORM_ENDING();
// For output paths: once the program is ending, a thread other than the one running the
// exit hooks waits here for the end.
void PLATFORM_PARK_IF_ENDING();

// The monotonic clock, in nanoseconds: the one the waits of every room measure with.
int64_t NOW_NS();

// How long a send may wait for a line or a screen that takes nothing before that output
// counts as gone: BELLRING_TX_TIMEOUT, whole seconds from 1 to 86400; 60 when unset or
// anything else. Shared by the caller's line and the sysop's screen.
int64_t TX_TIMEOUT_MS();

// ---- the break ----

// The break handler in force (installed through the console's CTRLBRK). A break (Ctrl-C,
// SIGINT, or Ctrl-\, SIGQUIT, standing in for Ctrl-Break) is noticed at the next console
// operation, which calls the handler; its result 0 ends the program at once with status 0.
// A break with no handler ends the program as interrupted (status 130).
using BREAK_HANDLER = int16_t (*)();
void BREAK_HANDLER_SET(BREAK_HANDLER HANDLER);
bool BREAK_HANDLER_SET_UP(); // a handler is in force
// Calls the handler for a break signalled since the last look (may end the program).
void BREAK_NOTICE();
// A break key read from the keyboard as a byte: the handler, as for a signal (may end
// the program).
void BREAK_TAKE();
// The keyboard's break keys, for waits outside the key test (a send that waits for a
// stalled line): the terminal names its keyboard's descriptor (-1: none) and a pump that
// reads what came and answers true when a break key was among it, taken out of the keys.
struct BREAK_KEYS {
    int (*FD)();
    bool (*PUMP)();
};
void BREAK_KEYS_SET(const BREAK_KEYS* KEYS);
int BREAK_KEYS_FD(); // -1 when there is none
// Reads the keyboard; true when a break key came, which is then pending as a signal's is.
bool BREAK_KEYS_PUMP();
// While a child (the command interpreter) owns the break keys, breaks are its own.
void BREAK_TO_CHILD(bool CHILD_HAS_IT);
// For a forked child before exec: the signals back to their defaults, unblocked.
void CHILD_SIGNALS_DEFAULT();

// Readable when a break signal has come (the signal thread's nudge to a waiting key
// test), -1 when there is none; WAKE_DRAIN empties it.
int WAKE_FD();
void WAKE_DRAIN();

// ---- what a waiting key test watches besides the keyboard ----

// A source of input that the key test's idle wait polls (the caller's lines, consoles).
// Every member may be null.
struct WAIT_SOURCE {
    void (*BEFORE_WAIT)();                 // e.g. send what is held back before sleeping
    int (*POLL_FDS)(pollfd* FDS, int MAX); // adds its descriptors (POLLIN); how many
    void (*AFTER_WAIT)();                  // takes in what came (never waits)
    uint64_t (*EVENTS)();                  // counts bytes it took in or handed out
    // When it next has work to do without any descriptor telling (the music's next step),
    // on the NOW_NS clock; -1 never. A long wait ends then, and BEFORE_WAIT does the work.
    int64_t (*DUE_NS)();
};
// Registers a source once (the same pointer twice keeps one); it stays for the process.
// FIRST puts it before those already there: a source whose work feeds theirs (the music,
// whose chip writes the consoles' source sends on).
void WAIT_SOURCE_ADD(const WAIT_SOURCE* SOURCE, bool FIRST = false);
void WAIT_BEFORE();
int WAIT_POLL_FDS(pollfd* FDS, int MAX);
void WAIT_AFTER();
uint64_t WAIT_EVENTS(); // the sum of every source's count
int64_t WAIT_DUE_NS();  // the earliest source's due time, -1 none

// For tests in one process: no handler, no pending break, the wake drained.
void BREAK_RESET();

} // namespace platform
