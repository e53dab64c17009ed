// The telnet side of a caller's line that speaks telnet: the receive filter that leaves
// only the caller's data bytes. Sending (FFh doubled, a lone CR as CR NUL) is in fossil.cpp.
#include "platform/line/private/telnet.h"

namespace platform {
namespace {

constexpr uint8_t IAC = 255, DONT = 254, WILL = 251, SB = 250, SE = 240;

enum : uint8_t { DATA, AFTER_IAC, OPTION, SUBNEG, SUBNEG_IAC };

} // namespace

size_t TELNET_FILTER(TELNET_RX* S, const uint8_t* IN, size_t LEN, uint8_t* OUT) {
    size_t N = 0;
    for (size_t I = 0; I < LEN; I++) {
        uint8_t B = IN[I];
        switch (S->STATE) {
        case DATA:
            if (B == IAC) {
                S->STATE = AFTER_IAC;
            } else if (S->AFTER_CR && (B == 0 || B == '\n')) {
                S->AFTER_CR = false; // the second half of a line end
            } else {
                OUT[N++] = B;
                S->AFTER_CR = B == '\r';
            }
            break;
        case AFTER_IAC:
            if (B == IAC) {
                OUT[N++] = IAC;
                S->AFTER_CR = false;
                S->STATE = DATA;
            } else if (B >= WILL && B <= DONT) {
                S->STATE = OPTION;
            } else if (B == SB) {
                S->STATE = SUBNEG;
            } else {
                S->STATE = DATA; // a command of one byte
            }
            break;
        case OPTION:
            S->STATE = DATA;
            break;
        case SUBNEG:
            if (B == IAC) S->STATE = SUBNEG_IAC;
            break;
        case SUBNEG_IAC:
            if (B == SE) {
                S->STATE = DATA;
            } else if (B == IAC) {
                S->STATE = SUBNEG; // a doubled FFh inside the subnegotiation
            } else {
                // A command where only IAC SE may come: the subnegotiation was cut short,
                // and this is the command's byte.
                S->STATE = AFTER_IAC;
                I--;
            }
            break;
        default:
            S->STATE = DATA;
            break;
        }
    }
    return N;
}

} // namespace platform
