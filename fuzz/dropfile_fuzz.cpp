// Fuzz target: any bytes as each of the three drop files. Whatever they hold, the record
// keeps its bounds: names of at most 79 characters with no control character, a node and
// a port in range.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dropfile/dropfile.h"

namespace {

char DIR[] = "/tmp/dropfile_fuzz_XXXXXX"; // made once, removed at the end

void REMOVE_FOLDER() {
    rmdir(DIR);
}

std::string FOLDER() {
    static bool MADE = false;
    if (!MADE) {
        if (mkdtemp(DIR) == nullptr) abort();
        atexit(REMOVE_FOLDER);
        MADE = true;
    }
    return DIR;
}

void CHECK_NAME(const std::string& NAME) {
    if (NAME.size() > static_cast<size_t>(dropfile::MAX_LINE)) abort();
    for (char C : NAME) {
        if (static_cast<unsigned char>(C) < 0x20) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* DATA, size_t SIZE) {
    for (const char* NAME : {"DORINFO1.DEF", "DOOR32.SYS", "DOOR.SYS"}) {
        std::string PATH = FOLDER() + "/" + NAME;
        FILE* F = fopen(PATH.c_str(), "wb");
        if (F == nullptr) abort();
        if (SIZE > 0 && fwrite(DATA, 1, SIZE, F) != SIZE) abort();
        fclose(F);
        dropfile::DROPFILE RECORD;
        std::string FAULT;
        if (dropfile::READ(PATH.c_str(), &RECORD, &FAULT)) {
            CHECK_NAME(RECORD.FIRST);
            CHECK_NAME(RECORD.LAST);
            if (RECORD.NODE < 0 || RECORD.NODE > dropfile::NODE_MAX) abort();
            if (RECORD.COM < -32767) abort();
        } else if (FAULT.empty() || FAULT.find('\n') != std::string::npos) {
            abort(); // a fault is one line
        }
        unlink(PATH.c_str());
    }
    return 0;
}
