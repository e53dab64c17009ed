// The drop files a BBS writes, as their lines, for the tests of the drop-file reader and of
// the door handed a caller: DORINFO1.DEF, DOOR32.SYS and DOOR.SYS with the fields a test
// names and fixed ones elsewhere.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace drop_files {

// The 10 lines of DORINFO1.DEF; with no GRAPHICS the file ends after the ninth.
inline std::vector<std::string> DORINFO(const std::string& PORT, const std::string& FIRST,
                                        const std::string& LAST, const std::string& GRAPHICS,
                                        const std::string& BBS = "TEST BBS") {
    std::vector<std::string> L = {BBS, "SYS", "OP", PORT,   "38400 BAUD,N,8,1",
                                  "0", FIRST, LAST, "LOCAL"};
    if (!GRAPHICS.empty()) L.push_back(GRAPHICS);
    return L;
}

// The 11 lines of DOOR32.SYS, KEPT of them.
inline std::vector<std::string> DOOR32(const std::string& TYPE, const std::string& HANDLE,
                                       const std::string& REAL, const std::string& ALIAS,
                                       const std::string& EMULATION, const std::string& NODE,
                                       size_t KEPT = 11) {
    std::vector<std::string> L = {TYPE,  HANDLE, "38400", "TEST BBS", "17", REAL,
                                  ALIAS, "100",  "60",    EMULATION,  NODE};
    L.resize(KEPT);
    return L;
}

// A DOOR.SYS of 52 lines (the GAP layout), KEPT of them.
inline std::vector<std::string> DOORSYS(const std::string& PORT, const std::string& NODE,
                                        const std::string& NAME, const std::string& GRAPHICS,
                                        size_t KEPT = 52) {
    std::vector<std::string> L(52, "0");
    L[0] = PORT;
    L[1] = "38400";
    L[2] = "8";
    L[3] = NODE;
    L[9] = NAME;
    L[10] = "SOMEWHERE, XX";
    L[19] = GRAPHICS;
    L.resize(KEPT);
    return L;
}

} // namespace drop_files
