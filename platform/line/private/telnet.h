// The telnet receive filter (telnet.cpp), used by the line's receive path. Private to
// platform/line.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Commands, negotiation and subnegotiation are consumed, IAC IAC is one FFh, CR NUL and
// CR LF become one CR. The output is never longer than the input; the state carries over
// between calls.
struct TELNET_RX {
    uint8_t STATE = 0;
    bool AFTER_CR = false;
};
size_t TELNET_FILTER(TELNET_RX* STATE, const uint8_t* IN, size_t LEN, uint8_t* OUT);

} // namespace platform
