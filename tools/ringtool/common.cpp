// The steps ringtool's commands share: usage errors, whole-file reads with their size
// refusal, bank file names, and names made safe for the terminal.
#include "tools/ringtool/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos/dos.h"

namespace tools {

int RT_USAGE(const char* TEXT) {
    std::fprintf(stderr, "usage: ringtool %s\n", TEXT);
    return 2;
}

std::string RT_SHOWN_NAME(const char* NAME, size_t MAX) {
    std::string OUT;
    for (size_t I = 0; I < MAX && NAME[I] != '\0'; ++I) {
        const auto C = static_cast<unsigned char>(NAME[I]);
        if (C > 0x20 && C < 0x7F && C != '\\') {
            OUT += static_cast<char>(C);
        } else {
            char HEX[5];
            std::snprintf(HEX, sizeof HEX, "\\x%02X", C);
            OUT += HEX;
        }
    }
    return OUT;
}

std::string RT_BANK_FILE_NAME(const char* BANK) {
    std::string NAME = BANK;
    if (NAME.find('.') == std::string::npos) NAME += ".bnk";
    return NAME;
}

bool RT_READ_WHOLE_FILE(const char* PATH, size_t LIMIT, const char* WHAT, std::string& BYTES) {
    std::FILE* F = std::fopen(PATH, "rb");
    if (F == nullptr) {
        std::fprintf(stderr, "ringtool: cannot open %s: %s\n", PATH, std::strerror(errno));
        return false;
    }
    // One byte past the limit tells a file that is too long from one that just fits.
    BYTES.assign(LIMIT + 1, '\0');
    BYTES.resize(std::fread(BYTES.data(), 1, BYTES.size(), F));
    const bool FAILED = std::ferror(F) != 0;
    const int ERR = errno;
    std::fclose(F);
    if (FAILED) {
        std::fprintf(stderr, "ringtool: cannot read %s: %s\n", PATH, std::strerror(ERR));
        return false;
    }
    if (BYTES.size() > LIMIT) {
        std::fprintf(stderr, "ringtool: %s is longer than %zu bytes, the most a %s may hold\n",
                     PATH, LIMIT, WHAT);
        return false;
    }
    return true;
}

int32_t RT_READ_DOS_FILE(const char* NAME, int32_t LIMIT, std::string* BYTES) {
    const int16_t H = platform::DOS_OPEN(NAME, 0);
    if (H < 0) return -1;
    const int32_t SIZE = platform::DOS_FILESIZE(H);
    if (BYTES != nullptr && SIZE >= 0) {
        BYTES->assign(static_cast<size_t>(SIZE > LIMIT ? LIMIT + 1 : SIZE), '\0');
        int32_t GOT = 0;
        while (GOT < static_cast<int32_t>(BYTES->size())) {
            const int32_t N = platform::DOS_READ(H, BYTES->data() + GOT,
                                                 static_cast<int32_t>(BYTES->size()) - GOT);
            if (N <= 0) break;
            GOT += N;
        }
        BYTES->resize(static_cast<size_t>(GOT));
    }
    platform::DOS_CLOSE(H);
    return SIZE;
}

} // namespace tools
