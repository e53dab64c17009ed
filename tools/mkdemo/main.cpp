// mkdemo: turns readable sources into the files the door plays, at build time: every
// SRC/NAME.bank.txt into OUT/NAME.BNK and every SRC/NAME.song.txt into OUT/NAME.ROL.
//   mkdemo SRC_DIR OUT_DIR
// The two text forms are those of `ringtool mkbank` and `ringtool compose` (tools/score/,
// described in docs/text-formats.md).
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/outfiles.h"
#include "tools/score/score.h"
#include "tools/songwrite.h"

namespace {

namespace fs = std::filesystem;

bool READ_TEXT(const fs::path& P, std::string& TEXT) {
    std::ifstream IN(P, std::ios::binary);
    TEXT.assign(std::istreambuf_iterator<char>(IN), std::istreambuf_iterator<char>());
    if (IN.bad() || !IN.is_open()) {
        std::fprintf(stderr, "mkdemo: cannot read %s\n", P.string().c_str());
        return false;
    }
    return true;
}

bool WRITE(const fs::path& P, const std::vector<uint8_t>& BYTES) {
    std::string WHY;
    tools::OUTPUT_FILES OUT;
    if (OUT.PUT(P.string(), BYTES, WHY) && OUT.COMMIT(WHY)) return true;
    std::fprintf(stderr, "mkdemo: cannot write %s: %s\n", P.string().c_str(), WHY.c_str());
    return false;
}

bool MAKE_BANK(const fs::path& IN_PATH, const fs::path& OUT_PATH) {
    std::string TEXT;
    if (!READ_TEXT(IN_PATH, TEXT)) return false;
    std::vector<score::Instrument> INS;
    std::vector<score::Error> ERRORS;
    std::vector<uint8_t> BYTES;
    if (!score::parse_bank(TEXT, INS, ERRORS)) {
        std::fputs(score::describe(IN_PATH.string(), ERRORS).c_str(), stderr);
        return false;
    }
    if (!score::bank_bytes(INS, BYTES)) {
        std::fprintf(stderr, "mkdemo: %s holds more instruments than a bank can\n",
                     IN_PATH.c_str());
        return false;
    }
    return WRITE(OUT_PATH, BYTES);
}

bool MAKE_SONG(const fs::path& IN_PATH, const fs::path& OUT_PATH) {
    std::string TEXT;
    if (!READ_TEXT(IN_PATH, TEXT)) return false;
    tools::SONG SONG;
    std::vector<score::Error> ERRORS;
    if (!score::parse_song(TEXT, SONG, ERRORS)) {
        std::fputs(score::describe(IN_PATH.string(), ERRORS).c_str(), stderr);
        return false;
    }
    return WRITE(OUT_PATH, tools::WRITE_SONG(SONG));
}

// NAME.KIND.txt's NAME in capitals.
std::string STEM(const fs::path& P, const std::string& SUFFIX) {
    std::string NAME = P.filename().string();
    NAME.resize(NAME.size() - SUFFIX.size());
    for (char& C : NAME) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return NAME;
}

bool ENDS_WITH(const std::string& S, const std::string& SUFFIX) {
    return S.size() > SUFFIX.size() &&
           S.compare(S.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkdemo SRC_DIR OUT_DIR\n");
        return 2;
    }
    const fs::path SRC = argv[1], OUT = argv[2];
    std::error_code EC;
    fs::create_directories(OUT, EC);
    if (EC) {
        std::fprintf(stderr, "mkdemo: cannot make %s: %s\n", OUT.string().c_str(),
                     EC.message().c_str());
        return 1;
    }
    bool OK = true;
    int MADE = 0;
    for (const auto& E : fs::directory_iterator(SRC, EC)) {
        const std::string NAME = E.path().filename().string();
        if (ENDS_WITH(NAME, ".bank.txt")) {
            OK = MAKE_BANK(E.path(), OUT / (STEM(E.path(), ".bank.txt") + ".BNK")) && OK;
            MADE++;
        } else if (ENDS_WITH(NAME, ".song.txt")) {
            OK = MAKE_SONG(E.path(), OUT / (STEM(E.path(), ".song.txt") + ".ROL")) && OK;
            MADE++;
        }
    }
    if (EC || MADE == 0) {
        std::fprintf(stderr, "mkdemo: no sources in %s\n", SRC.string().c_str());
        return 1;
    }
    return OK ? 0 : 1;
}
