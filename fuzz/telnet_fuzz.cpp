// Fuzz target: bytes from a telnet caller through the line's receive filter and buffer,
// and the door's echo of them back through the telnet sender.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/line/fossil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    if (SIZE > 60000) return 0; // within a socket pair's buffer
    int PAIR[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, PAIR) != 0) return 0;
    std::string NAME = "fd:" + std::to_string(PAIR[1]) + ",telnet";
    setenv("BELLRING_COM1", NAME.c_str(), 1);
    platform::FOSSIL_RESET();
    if (platform::FOSSIL(platform::FOSSIL_INIT, 0) != platform::FOSSIL_SIGNATURE) abort();
    size_t DONE = 0;
    while (DONE < SIZE) {
        ssize_t N = write(PAIR[0], DATA + DONE, SIZE - DONE);
        if (N <= 0) abort();
        DONE += static_cast<size_t>(N);
    }
    shutdown(PAIR[0], SHUT_WR);
    bool PLAIN = true; // nothing telnet would change: the data must come through as sent
    for (size_t I = 0; I < SIZE; I++) {
        if (DATA[I] == 0xFF || DATA[I] == '\r') PLAIN = false;
    }
    std::string GOT;
    for (;;) {
        uint16_t STATUS = platform::FOSSIL(platform::FOSSIL_STATUS, 0);
        if (STATUS & 0x0100) {
            uint16_t CH = platform::FOSSIL(platform::FOSSIL_RECEIVE, 0);
            GOT += static_cast<char>(CH & 0xFF);
            platform::FOSSIL(platform::FOSSIL_SEND, 0, static_cast<uint8_t>(CH)); // the echo
            continue;
        }
        if ((STATUS & 0x0080) == 0) break; // every byte taken and the caller gone
    }
    if (GOT.size() > SIZE) abort();
    if (PLAIN && GOT != std::string(reinterpret_cast<const char*>(DATA), SIZE)) abort();
    // The echo comes back at most twice as long (FFh doubled, CR NUL).
    size_t ECHOED = 0;
    char BUF[4096];
    for (;;) {
        pollfd P{PAIR[0], POLLIN, 0};
        if (poll(&P, 1, 0) <= 0) break;
        ssize_t N = read(PAIR[0], BUF, sizeof BUF);
        if (N <= 0) break;
        ECHOED += static_cast<size_t>(N);
    }
    platform::FOSSIL(platform::FOSSIL_DEINIT, 0);
    if (ECHOED > 2 * GOT.size()) abort();
    platform::FOSSIL_RESET();
    close(PAIR[0]);
    close(PAIR[1]);
    return 0;
}
