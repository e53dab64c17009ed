// The sysop's terminal's character set: whether its locale is UTF-8, the door's code page
// 437 bytes into what it shows, and its keys back into code page 437.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>

#include "platform/charset/charset.h"
#include "platform/terminal/private/screen_charset.h"
#include "platform/terminal/terminal.h"

namespace platform {
namespace {

bool UTF8_SCREEN = false;
bool UTF8_KEYS = false;
CHARSET_DECODER KEYS{CHARSET::UTF8};

// A program's own raw terminal (standard input and output), decided at its first use.
bool RAW_DECIDED = false;
bool RAW_UTF8_SCREEN = false;
bool RAW_UTF8_KEYS = false;
CHARSET_DECODER RAW_KEYS{CHARSET::UTF8};

// The environment's LC_CTYPE names a UTF-8 character set. The program's own locale is put
// back at once: nothing else in it is to change with the sysop's.
bool LOCALE_UTF8() {
    const char* NOW = setlocale(LC_CTYPE, nullptr);
    const std::string KEEP = NOW != nullptr ? NOW : "C";
    if (setlocale(LC_CTYPE, "") == nullptr) return false;
    const bool UTF8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    setlocale(LC_CTYPE, KEEP.c_str());
    return UTF8;
}

// The 8-bit controls that open a sequence or a string on a terminal that takes them (the
// Linux console takes 9Bh as CSI): in code page 437 É ÿ ¢ ¥ ₧ ƒ.
bool OPENS_CONTROL(uint8_t B) {
    return B == 0x90 || B == 0x98 || B == 0x9B || B == 0x9D || B == 0x9E || B == 0x9F;
}

// Which of the keyboard IN_FD and the screen OUT_FD (-1: none) are UTF-8 terminals.
void DECIDE(int IN_FD, int OUT_FD, bool* KEYS_UTF8, bool* SCREEN_UTF8) {
    const bool IN_TTY = IN_FD >= 0 && isatty(IN_FD) == 1;
    const bool OUT_TTY = OUT_FD >= 0 && isatty(OUT_FD) == 1;
    const bool UTF8 = (IN_TTY || OUT_TTY) && LOCALE_UTF8();
    *KEYS_UTF8 = UTF8 && IN_TTY;
    *SCREEN_UTF8 = UTF8 && OUT_TTY;
}

bool CONVERT(bool UTF8_SCREEN, const uint8_t* BYTES, size_t LEN, std::string* OUT) {
    bool CHANGES = false;
    for (size_t I = 0; I < LEN && !CHANGES; I++) {
        CHANGES = UTF8_SCREEN ? BYTES[I] >= 0x80 : OPENS_CONTROL(BYTES[I]);
    }
    if (!CHANGES) return false;
    OUT->clear();
    for (size_t I = 0; I < LEN; I++) {
        uint8_t SHOWN[CHARSET_MAX_BYTES];
        size_t N = 1;
        if (UTF8_SCREEN) {
            N = CHARSET_ENCODE(CHARSET::UTF8, BYTES[I], SHOWN);
        } else {
            SHOWN[0] = OPENS_CONTROL(BYTES[I]) ? CHARSET_NONE : BYTES[I];
        }
        OUT->append(reinterpret_cast<const char*>(SHOWN), N);
    }
    return true;
}

void RAW_DECIDE() {
    if (RAW_DECIDED) return;
    RAW_DECIDED = true;
    DECIDE(0, 1, &RAW_UTF8_KEYS, &RAW_UTF8_SCREEN);
}

} // namespace

void SCREEN_CHARSET_SETUP(int IN_FD, int OUT_FD) {
    DECIDE(IN_FD, OUT_FD, &UTF8_KEYS, &UTF8_SCREEN);
    KEYS = CHARSET_DECODER{CHARSET::UTF8};
}

bool SCREEN_CHARSET_CONVERT(const uint8_t* BYTES, size_t LEN, std::string* OUT) {
    return CONVERT(UTF8_SCREEN, BYTES, LEN, OUT);
}

std::string RAW_TERMINAL_SHOWN(const std::string& BYTES) {
    RAW_DECIDE();
    std::string OUT;
    const auto* P = reinterpret_cast<const uint8_t*>(BYTES.data());
    return CONVERT(RAW_UTF8_SCREEN, P, BYTES.size(), &OUT) ? OUT : BYTES;
}

std::string RAW_TERMINAL_KEYS(const std::string& BYTES) {
    RAW_DECIDE();
    if (!RAW_UTF8_KEYS) return BYTES;
    std::string OUT(BYTES.size() + 1, '\0');
    size_t TAKEN = 0;
    OUT.resize(CHARSET_DECODE(&RAW_KEYS, reinterpret_cast<const uint8_t*>(BYTES.data()),
                              BYTES.size(), reinterpret_cast<uint8_t*>(OUT.data()), OUT.size(),
                              &TAKEN));
    return OUT;
}

size_t SCREEN_CHARSET_KEYS(const uint8_t* IN, size_t LEN, uint8_t* OUT, size_t ROOM) {
    if (!UTF8_KEYS) {
        const size_t N = LEN < ROOM ? LEN : ROOM;
        memcpy(OUT, IN, N);
        return N;
    }
    size_t TAKEN = 0;
    return CHARSET_DECODE(&KEYS, IN, LEN, OUT, ROOM, &TAKEN);
}

bool SCREEN_CHARSET_HOLDING() {
    return UTF8_KEYS && CHARSET_HOLDING(KEYS);
}

} // namespace platform
