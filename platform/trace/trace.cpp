// The trace file that BELLRING_TRACE names: lines from the FOSSIL calls and the sound
// driver, a run of identical consecutive lines written once with " xN". Shared by the
// door's thread and the sound driver's, hence the lock.
#include "platform/trace/trace.h"

#include "platform/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex LOCK;     // guards LOOKED, FD, HELD and RUN (any thread may trace, and the end)
bool LOOKED = false; // BELLRING_TRACE has been read
int FD = -1;
std::string HELD;
long RUN = 0; // how many times HELD came in a row; 0 when nothing is held

void WRITE_HELD() {
    if (RUN == 0) return;
    std::string OUT = HELD;
    if (RUN > 1) OUT += " x" + std::to_string(RUN);
    OUT += '\n';
    // One write per line on a file opened for appending.
    size_t DONE = 0;
    while (DONE < OUT.size()) {
        ssize_t N = write(FD, OUT.data() + DONE, OUT.size() - DONE);
        if (N <= 0) break;
        DONE += static_cast<size_t>(N);
    }
    RUN = 0;
    HELD.clear();
}

void OPEN_IF_NAMED() {
    if (LOOKED) return;
    LOOKED = true;
    const char* NAME = getenv("BELLRING_TRACE");
    if (NAME == nullptr || *NAME == 0) return;
    FD = open(NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (FD >= 0) ON_EXIT_LAST(TRACE_FLUSH); // the trace is complete on every way out
}

} // namespace

void TRACE(const char* LINE) {
    std::lock_guard<std::mutex> G(LOCK);
    OPEN_IF_NAMED();
    if (FD < 0) return;
    if (RUN > 0 && HELD == LINE) {
        RUN++;
        return;
    }
    WRITE_HELD();
    HELD = LINE;
    RUN = 1;
}

void TRACE_FLUSH() {
    std::lock_guard<std::mutex> G(LOCK);
    if (FD >= 0) WRITE_HELD();
}

void TRACE_RESET() {
    std::lock_guard<std::mutex> G(LOCK);
    if (FD >= 0) {
        WRITE_HELD();
        close(FD);
    }
    FD = -1;
    HELD.clear();
    RUN = 0;
    LOOKED = false;
}

} // namespace platform
