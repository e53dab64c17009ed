// The door's texts as the sysop's screen and the caller's line get them, and the start-up
// files of a node, for the end-to-end tests of the door (tests/door_test.cpp,
// tests/door_page_test.cpp).
#pragma once

#include <string>
#include <vector>

#include "tests/door_launcher.h"

namespace door_texts {

inline const std::string ESC = "\x1b";
inline const std::string CREDIT = "Pages the SysOp with a song on the AdLib music card.";
inline const std::string PROMPT =
    "Please give a brief explanation of why you want to page the SysOp:             ";

inline const std::vector<std::string> CFG = {"BELLRING configuration",
                                             "The SysOp is being paged, please wait...",
                                             "60",
                                             "800 2300",
                                             "SONG.ROL",
                                             "BANK.BNK"};

inline std::vector<std::string> DROP(const std::string& PORT_LINE,
                                     const std::string& GRAPHICS = "1") {
    std::vector<std::string> L = {"TEST BBS",         "SYS", "OP",    PORT_LINE,
                                  "38400 BAUD,N,8,1", "0",   "FIRST", "LAST"};
    if (!GRAPHICS.empty()) {
        L.push_back("LOCAL");
        L.push_back(GRAPHICS);
    }
    return L;
}

inline std::string COLOUR(bool ANSI, const std::string& SEQUENCE) {
    return ANSI ? ESC + SEQUENCE : std::string();
}

// What both sides get up to the editor's start, as the door's texts (before line-end
// translation); the local screen also gets the notice to the sysop, and the editor's
// save-cursor, which a caller gets only with ANSI.
inline std::string INTAKE(bool ANSI, bool LOCAL) {
    std::string S = "\n\n" + COLOUR(ANSI, "[0;1;5;31m") + "AdLib " + COLOUR(ANSI, "[0;1;34m") +
                    "BELL RING For RA/QBBS V1.9b\n" + COLOUR(ANSI, "[32m") +
                    "----- ---- ---- --- ------- -----\n\n" + COLOUR(ANSI, "[37m") + CREDIT +
                    "\n\n\n";
    if (LOCAL) S += "SYSOP: FIRST LAST wants to talk...\n\n";
    S += COLOUR(ANSI, "[0;1;36;44m") + PROMPT + COLOUR(ANSI, "[0;1;33m") + "\n" +
         COLOUR(ANSI || LOCAL, "[s");
    return S;
}

// After the editor: the two line ends, and either the refusal of the reason or, for an
// accepted one, the next check's refusal (these runs have no sound driver: status 1 too).
inline std::string CLOSING(bool ANSI, bool ACCEPTED) {
    std::string S = "\n\n" + COLOUR(ANSI, "[37m");
    if (ACCEPTED) {
        S += "Sound driver not installed.\n" + COLOUR(ANSI, "[0m");
    } else {
        S += "Sorry, that is not considered a good explanation.\n" + COLOUR(ANSI, "[0m");
    }
    return S;
}

// The editor's echo of a typed text: each blank is preceded by the save-cursor sequence
// (on the sysop's screen, and for a caller with ANSI).
inline std::string EDITOR_ECHO(const std::string& TEXT, bool SAVES = true) {
    std::string OUT;
    for (char C : TEXT) {
        if (C == ' ' && SAVES) OUT += ESC + "[s";
        OUT += C;
    }
    return OUT;
}

// The node's two start-up files in DIR.
inline void FILES(const std::string& DIR, const std::vector<std::string>& CFG_LINES,
                  const std::vector<std::string>& DROP_LINES) {
    door_launcher::WRITE_FILE(DIR + "/BELLRING.CFG", door_launcher::LINES(CFG_LINES));
    door_launcher::WRITE_FILE(DIR + "/DORINFO1.DEF", door_launcher::LINES(DROP_LINES));
}

} // namespace door_texts
