// The trace file that BELLRING_TRACE names: one line per FOSSIL call (01h, 02h, 04h, 05h)
// and per sound-driver call, a run of identical lines folded into its first with " xN".
#pragma once

namespace platform {

// Adds one line (without its newline). Does nothing when BELLRING_TRACE is unset.
void TRACE(const char* LINE);
// Writes out the held line; it runs as a last exit hook, so the trace is complete on
// every way out.
void TRACE_FLUSH();
// For tests: flush, close, and read BELLRING_TRACE anew at the next line.
void TRACE_RESET();

} // namespace platform
