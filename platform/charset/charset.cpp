// Code page 437's table (the characters IBM's PC shows for each byte, as Unicode's
// published mapping of the code page gives them, with the graphics of the control bytes)
// and the bounded codec between it and UTF-8, Latin-1 and ASCII.
#include "platform/charset/charset.h"

#include <cctype>
#include <cstring>

namespace platform {
namespace {

// Byte B of code page 437 is the code point TABLE[B].
constexpr uint16_t TABLE[256] = {
    // 00h-1Fh: the graphics the PC's screen shows for the control bytes
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // · ☺ ☻ ♥ ♦ ♣ ♠ •
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // ◘ ○ ◙ ♂ ♀ ♪ ♫ ☼
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // ► ◄ ↕ ‼ ¶ § ▬ ↨
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // ↑ ↓ → ← ∟ ↔ ▲ ▼
    // 20h-7Eh: ASCII
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, //
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, //
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, //
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, //
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, //
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, //
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, //
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, //
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, //
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, //
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, //
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, // x y z { | } ~ ⌂
    // 80h-FFh
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // Ç ü é â ä à å ç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // ê ë è ï î ì Ä Å
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // É æ Æ ô ö ò û ù
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // ÿ Ö Ü ¢ £ ¥ ₧ ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // á í ó ú ñ Ñ ª º
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // ¿ ⌐ ¬ ½ ¼ ¡ « »
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // ░ ▒ ▓ │ ┤ ╡ ╢ ╖
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // ╕ ╣ ║ ╗ ╝ ╜ ╛ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // └ ┴ ┬ ├ ─ ┼ ╞ ╟
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // ╚ ╔ ╩ ╦ ╠ ═ ╬ ╧
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // ╨ ╤ ╥ ╙ ╘ ╒ ╓ ╫
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // ╪ ┘ ┌ █ ▄ ▌ ▐ ▀
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // α ß Γ π Σ σ µ τ
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // Φ Θ Ω δ ∞ φ ε ∩
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // ≡ ± ≥ ≤ ⌠ ⌡ ÷ ≈
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // ° ∙ · √ ⁿ ² ■ (nbsp)
};

constexpr uint8_t FIRST_HIGH = 0x80;

bool SAME_TEXT(const char* A, const char* B) {
    for (; *A != 0 && *B != 0; A++, B++) {
        if (tolower(static_cast<unsigned char>(*A)) != tolower(static_cast<unsigned char>(*B)))
            return false;
    }
    return *A == 0 && *B == 0;
}

// The bytes of code point U in UTF-8 (U below 10000h: all the code page holds).
size_t UTF8_OF(uint32_t U, uint8_t OUT[CHARSET_MAX_BYTES]) {
    if (U < 0x80) {
        OUT[0] = static_cast<uint8_t>(U);
        return 1;
    }
    if (U < 0x800) {
        OUT[0] = static_cast<uint8_t>(0xC0 | (U >> 6));
        OUT[1] = static_cast<uint8_t>(0x80 | (U & 0x3F));
        return 2;
    }
    OUT[0] = static_cast<uint8_t>(0xE0 | (U >> 12));
    OUT[1] = static_cast<uint8_t>(0x80 | ((U >> 6) & 0x3F));
    OUT[2] = static_cast<uint8_t>(0x80 | (U & 0x3F));
    return 3;
}

// One byte of a set that takes one byte a character.
uint8_t SINGLE_BYTE(CHARSET SET, uint8_t B) {
    if (B < FIRST_HIGH || SET == CHARSET::CP437) return B;
    if (SET == CHARSET::LATIN1) {
        const uint8_t C = CP437_FROM_UNICODE(B);
        return C != 0 ? C : CHARSET_NONE;
    }
    return CHARSET_NONE; // ASCII: a byte it does not have
}

// The first byte of a UTF-8 sequence: the continuation bytes it needs and the range of the
// next (which keeps out overlong forms, surrogates and code points past U+10FFFF). False
// for a byte that cannot start one.
bool START_SEQUENCE(CHARSET_DECODER* D, uint8_t B) {
    D->LOW = 0x80;
    D->HIGH = 0xBF;
    if (B >= 0xC2 && B <= 0xDF) {
        D->NEED = 1;
        D->POINT = B & 0x1Fu;
    } else if (B >= 0xE0 && B <= 0xEF) {
        D->NEED = 2;
        D->POINT = B & 0x0Fu;
        if (B == 0xE0) D->LOW = 0xA0;
        if (B == 0xED) D->HIGH = 0x9F;
    } else if (B >= 0xF0 && B <= 0xF4) {
        D->NEED = 3;
        D->POINT = B & 0x07u;
        if (B == 0xF0) D->LOW = 0x90;
        if (B == 0xF4) D->HIGH = 0x8F;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool CHARSET_NAMED(const char* NAME, CHARSET* SET) {
    struct NAMED {
        const char* NAME;
        CHARSET SET;
    };
    static const NAMED NAMES[] = {
        {"cp437", CHARSET::CP437},       {"437", CHARSET::CP437},   {"ibm437", CHARSET::CP437},
        {"utf-8", CHARSET::UTF8},        {"utf8", CHARSET::UTF8},   {"latin1", CHARSET::LATIN1},
        {"iso-8859-1", CHARSET::LATIN1}, {"ascii", CHARSET::ASCII}, {"us-ascii", CHARSET::ASCII},
    };
    if (NAME == nullptr) return false;
    for (const NAMED& N : NAMES) {
        if (SAME_TEXT(NAME, N.NAME)) {
            *SET = N.SET;
            return true;
        }
    }
    return false;
}

uint32_t CP437_UNICODE(uint8_t B) {
    return TABLE[B];
}

uint8_t CP437_FROM_UNICODE(uint32_t U) {
    if (U < FIRST_HIGH) return static_cast<uint8_t>(U);
    for (int B = FIRST_HIGH; B < 256; B++) {
        if (TABLE[B] == U) return static_cast<uint8_t>(B);
    }
    return 0;
}

size_t CHARSET_ENCODE(CHARSET SET, uint8_t B, uint8_t OUT[CHARSET_MAX_BYTES]) {
    OUT[0] = B;
    if (B < FIRST_HIGH || SET == CHARSET::CP437) return 1;
    const uint32_t U = TABLE[B];
    switch (SET) {
    case CHARSET::UTF8:
        return UTF8_OF(U, OUT);
    case CHARSET::LATIN1:
        OUT[0] = U <= 0xFF ? static_cast<uint8_t>(U) : CHARSET_NONE;
        return 1;
    default:
        OUT[0] = CHARSET_NONE;
        return 1;
    }
}

size_t CHARSET_DECODE(CHARSET_DECODER* D, const uint8_t* IN, size_t LEN, uint8_t* OUT, size_t ROOM,
                      size_t* TAKEN) {
    size_t I = 0, N = 0;
    while (I < LEN && N < ROOM) {
        const uint8_t B = IN[I];
        if (D->SET != CHARSET::UTF8) {
            OUT[N++] = SINGLE_BYTE(D->SET, B);
            I++;
            continue;
        }
        if (D->NEED == 0) {
            I++;
            if (B < FIRST_HIGH) {
                OUT[N++] = B;
            } else if (!START_SEQUENCE(D, B)) {
                OUT[N++] = CHARSET_NONE;
            }
            continue;
        }
        if (B < D->LOW || B > D->HIGH) {
            // The held sequence is broken: one stand-in for it, and B is looked at afresh.
            D->NEED = 0;
            OUT[N++] = CHARSET_NONE;
            continue;
        }
        I++;
        D->POINT = (D->POINT << 6) | (B & 0x3Fu);
        D->LOW = 0x80;
        D->HIGH = 0xBF;
        if (--D->NEED > 0) continue;
        const uint8_t C = CP437_FROM_UNICODE(D->POINT);
        OUT[N++] = C != 0 ? C : CHARSET_NONE;
    }
    *TAKEN = I;
    return N;
}

bool CHARSET_HOLDING(const CHARSET_DECODER& D) {
    return D.NEED > 0;
}

} // namespace platform
