// Fuzz target: bytes a door sends to a console, through the console side itself: the frame
// reader, every frame type's handling (the focus, the chip's clock, the songs, the shells
// asked for) and the node list, with the sysop's keys between the pieces. The first byte
// says how the rest arrives: in pieces of 1 to 256 bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sysop/console_side/console_side.h"

namespace {

void OUT(const std::string&) {}
void SHOW(const sysop::NODE&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    if (SIZE == 0) return 0;
    const size_t PIECE = static_cast<size_t>(DATA[0]) + 1;
    DATA++;
    SIZE--;
    int PAIR[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, PAIR) != 0) return 0;
    sysop::CONSOLE_BEGIN("none", {OUT, SHOW});
    auto N = std::make_unique<sysop::NODE>();
    N->FD = PAIR[0];
    N->PATH = "fuzz";
    N->NUMBER = 1;
    sysop::CONSOLE.NODES.push_back(std::move(N));
    for (size_t AT = 0; AT < SIZE && !sysop::CONSOLE.NODES.empty();) {
        const size_t LEN = SIZE - AT < PIECE ? SIZE - AT : PIECE;
        ssize_t W = write(PAIR[1], DATA + AT, LEN);
        if (W > 0) AT += static_cast<size_t>(W);
        sysop::CONSOLE_SERVICE(0, -1);
        // A lone ESC now and then, as a sysop in the chat would type it.
        if (W > 0 && (DATA[AT - 1] & 0x3F) == 0x1B) sysop::CONSOLE_KEYS("\x1b");
        while (sysop::NODE* S = sysop::CONSOLE_NEXT_SHELL()) sysop::CONSOLE_SHELL_DONE(*S);
        sysop::CONSOLE_PLAY();
        for (const sysop::NODE_ROW& R : sysop::CONSOLE_NODE_LIST()) sysop::CONSOLE_WHY_GONE(R);
        sysop::CONSOLE_DROP_GONE();
        if (W <= 0 && !sysop::CONSOLE.NODES.empty()) {
            char SINK[65536]; // what the console sent back, so that writes go on
            while (read(PAIR[1], SINK, sizeof SINK) > 0) {
            }
        }
    }
    sysop::CONSOLE_STOP_SONGS();
    for (auto& NODE : sysop::CONSOLE.NODES) close(NODE->FD);
    sysop::CONSOLE.NODES.clear();
    sysop::CONSOLE.FOCUS = nullptr;
    sysop::CONSOLE.SHELLS_WANTED.clear();
    close(PAIR[1]);
    return 0;
}
