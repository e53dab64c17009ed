// The C library's "%d" for the door's text: a decimal number at the start of a text, as
// scanf reads one, with its size capped so that a long run of digits never wraps.
#include <cctype>

#include "platform/dos/dos.h"

namespace platform {

bool SCAN_DECIMAL(const char** TEXT, int64_t* VALUE) {
    const char* P = *TEXT;
    while (isspace(static_cast<unsigned char>(*P))) P++;
    bool NEGATIVE = false;
    if (*P == '+' || *P == '-') {
        NEGATIVE = *P == '-';
        P++;
    }
    if (!isdigit(static_cast<unsigned char>(*P))) return false;
    int64_t N = 0;
    for (; isdigit(static_cast<unsigned char>(*P)); P++) {
        if (N < DECIMAL_CAP) N = N * 10 + (*P - '0');
    }
    *VALUE = NEGATIVE ? -N : N;
    *TEXT = P;
    return true;
}

} // namespace platform
