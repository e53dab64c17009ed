// Reading the drop files: finding one in the current folder, telling its format from its
// name, and the three formats' lines into the door's record. Every field is the BBS's
// (and so partly the caller's) text: lengths are capped, numbers range-checked, control
// characters in names made blanks.
#include "dropfile/dropfile.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/dos/dos.h"

namespace dropfile {
namespace {

// One drop file being read, a line at a time.
struct READER {
    platform::TEXTFILE* FILE = nullptr;
    std::string NAME; // as the messages name it
    int LINE = 0;     // the number of the line read last
    std::string* FAULT = nullptr;

    ~READER() {
        if (FILE != nullptr) platform::TEXT_CLOSE(FILE);
    }

    bool FAIL(int AT, const char* WHAT) {
        *FAULT = NAME + " line " + std::to_string(AT) + ": " + WHAT;
        return false;
    }

    // The next line without its line end, cut at MAX_LINE characters (the rest skipped).
    // False at the end of the file.
    bool NEXT(std::string* TEXT) {
        char BUF[MAX_LINE + 2];
        if (platform::TEXT_GETS(BUF, sizeof BUF - 1, FILE) == nullptr) return false;
        LINE++;
        size_t LEN = strlen(BUF);
        bool ENDED = LEN > 0 && BUF[LEN - 1] == '\n';
        if (ENDED) BUF[--LEN] = 0;
        TEXT->assign(BUF, LEN);
        while (!ENDED) {
            if (platform::TEXT_GETS(BUF, sizeof BUF - 1, FILE) == nullptr) break;
            LEN = strlen(BUF);
            ENDED = LEN > 0 && BUF[LEN - 1] == '\n';
        }
        return true;
    }

    // Line AT, which must be there; lines before it are skipped.
    bool NEED(int AT, std::string* TEXT) {
        while (LINE < AT) {
            if (!NEXT(TEXT)) return FAIL(AT, "the file ends before this line.");
        }
        return true;
    }

    // Line AT when the file has it; false, with nothing said, when it ends first.
    bool MAYBE(int AT, std::string* TEXT) {
        while (LINE < AT) {
            if (!NEXT(TEXT)) return false;
        }
        return true;
    }
};

bool IS_SPACE(char C) {
    return isspace(static_cast<unsigned char>(C)) != 0;
}

// "%d" at the start of P; whatever follows is not looked at.
bool SCAN_INT(const char* P, int64_t* VALUE) {
    return platform::SCAN_DECIMAL(&P, VALUE);
}

void BLANK_CONTROLS(std::string* TEXT) {
    for (char& C : *TEXT) {
        if (static_cast<unsigned char>(C) < 0x20) C = ' ';
    }
}

std::string TRIMMED(const std::string& TEXT) {
    size_t FROM = 0, TO = TEXT.size();
    while (FROM < TO && TEXT[FROM] == ' ') FROM++;
    while (TO > FROM && TEXT[TO - 1] == ' ') TO--;
    return TEXT.substr(FROM, TO - FROM);
}

// A full name: the first name up to the first blank, the rest the last name.
void SPLIT_NAME(std::string NAME, DROPFILE* RECORD) {
    BLANK_CONTROLS(&NAME);
    NAME = TRIMMED(NAME);
    size_t BLANK = NAME.find(' ');
    RECORD->FIRST = NAME.substr(0, BLANK);
    RECORD->LAST = BLANK == std::string::npos ? "" : TRIMMED(NAME.substr(BLANK + 1));
}

bool NODE_NUMBER(READER& R, int AT, const std::string& TEXT, DROPFILE* RECORD) {
    int64_t NODE = 0;
    if (!SCAN_INT(TEXT.c_str(), &NODE)) return R.FAIL(AT, "not a number.");
    if (NODE < 0 || NODE > NODE_MAX) return R.FAIL(AT, "node number out of range.");
    RECORD->NODE = static_cast<int16_t>(NODE);
    return true;
}

bool READ_DORINFO(READER& R, DROPFILE* RECORD) {
    std::string TEXT;
    if (!R.NEED(4, &TEXT)) return false;
    // "COM%d": the letters exactly, then the number; no match counts as 0.
    int64_t COM = 0;
    if (TEXT.compare(0, 3, "COM") == 0) SCAN_INT(TEXT.c_str() + 3, &COM);
    if (COM < -32767 || COM > 32767) return R.FAIL(4, "port number out of range.");
    RECORD->COM = static_cast<int16_t>(COM);
    if (!R.NEED(7, &RECORD->FIRST) || !R.NEED(8, &RECORD->LAST)) return false;
    BLANK_CONTROLS(&RECORD->FIRST);
    BLANK_CONTROLS(&RECORD->LAST);
    // A BBS that has only a user name writes it as both names ("ada" "ada"): once is
    // enough.
    if (!RECORD->LAST.empty() && TRIMMED(RECORD->LAST) == TRIMMED(RECORD->FIRST)) {
        RECORD->LAST.clear();
    }
    // Line 10 may be missing: the colours then stay off.
    int64_t MODE = 0;
    RECORD->ANSI = R.MAYBE(10, &TEXT) && SCAN_INT(TEXT.c_str(), &MODE) &&
                   (MODE == GRAPHICS_ANSI || MODE == GRAPHICS_ANSI_RBBS);
    return true;
}

bool READ_DOOR32(READER& R, DROPFILE* RECORD) {
    std::string TEXT;
    int64_t TYPE = 0;
    if (!R.NEED(1, &TEXT)) return false;
    if (!SCAN_INT(TEXT.c_str(), &TYPE)) return R.FAIL(1, "not a number.");
    if (TYPE != COMM_LOCAL && TYPE != COMM_SERIAL && TYPE != COMM_TELNET) {
        return R.FAIL(1, "comm type not 0, 1 or 2.");
    }
    if (!R.NEED(2, &TEXT)) return false;
    if (TYPE != COMM_LOCAL) {
        if (!SCAN_INT(TEXT.c_str(), &RECORD->HANDLE)) return R.FAIL(2, "not a number.");
        RECORD->HANDLE_GIVEN = true;
        RECORD->TELNET = TYPE == COMM_TELNET;
        RECORD->COM = 1;
    }
    std::string REAL, ALIAS;
    if (!R.NEED(6, &REAL) || !R.NEED(7, &ALIAS)) return false;
    BLANK_CONTROLS(&REAL);
    SPLIT_NAME(TRIMMED(REAL).empty() ? ALIAS : REAL, RECORD);
    if (!R.NEED(10, &TEXT)) return false;
    int64_t EMULATION = 0;
    RECORD->ANSI =
        SCAN_INT(TEXT.c_str(), &EMULATION) && (EMULATION == 1 || EMULATION == 3 || EMULATION == 4);
    if (!R.NEED(11, &TEXT)) return false;
    return NODE_NUMBER(R, 11, TEXT, RECORD);
}

bool READ_DOORSYS(READER& R, DROPFILE* RECORD) {
    std::string TEXT;
    if (!R.NEED(1, &TEXT)) return false;
    // "COMn:", "COMn" or "n".
    const char* P = TEXT.c_str();
    while (IS_SPACE(*P)) P++;
    if (strncasecmp(P, "COM", 3) == 0) P += 3;
    int64_t COM = 0;
    if (!SCAN_INT(P, &COM)) return R.FAIL(1, "not a COM port.");
    if (COM < 0 || COM > 32767) return R.FAIL(1, "port number out of range.");
    RECORD->COM = static_cast<int16_t>(COM);
    if (!R.NEED(4, &TEXT) || !NODE_NUMBER(R, 4, TEXT, RECORD)) return false;
    if (!R.NEED(10, &TEXT)) return false;
    SPLIT_NAME(TEXT, RECORD);
    // Line 20 may be missing (a damaged or shortened file): the colours then stay off.
    if (R.MAYBE(20, &TEXT)) {
        BLANK_CONTROLS(&TEXT);
        std::string MODE = TRIMMED(TEXT);
        RECORD->ANSI = strcasecmp(MODE.c_str(), "GR") == 0 || strcasecmp(MODE.c_str(), "RIP") == 0;
    }
    return true;
}

// The node of DORINFOn.DEF: 1-9, 0 for 10, then A-Z (either case) for 11-36; 1 for any
// other name.
int16_t DORINFO_NODE(const std::string& MIDDLE) {
    if (MIDDLE.size() != 1) return 1;
    char C = static_cast<char>(toupper(static_cast<unsigned char>(MIDDLE[0])));
    if (C >= '1' && C <= '9') return static_cast<int16_t>(C - '0');
    if (C == '0') return 10;
    if (C >= 'A' && C <= 'Z') return static_cast<int16_t>(11 + C - 'A');
    return 1;
}

bool ENDS_WITH_CASE_BLIND(const std::string& TEXT, const char* END) {
    size_t N = strlen(END);
    return TEXT.size() >= N && strcasecmp(TEXT.c_str() + TEXT.size() - N, END) == 0;
}

// The format of a drop file by its name (the last part of PATH), and a DORINFO's node.
bool FORMAT_OF(const std::string& PATH, FORMAT* FORM, int16_t* NODE) {
    size_t SLASH = PATH.find_last_of('/');
    std::string NAME = SLASH == std::string::npos ? PATH : PATH.substr(SLASH + 1);
    if (strcasecmp(NAME.c_str(), "DOOR32.SYS") == 0) {
        *FORM = FORMAT::DOOR32;
        return true;
    }
    if (strcasecmp(NAME.c_str(), "DOOR.SYS") == 0) {
        *FORM = FORMAT::DOORSYS;
        return true;
    }
    if (NAME.size() >= 11 && strncasecmp(NAME.c_str(), "DORINFO", 7) == 0 &&
        ENDS_WITH_CASE_BLIND(NAME, ".DEF")) {
        *FORM = FORMAT::DORINFO;
        *NODE = DORINFO_NODE(NAME.substr(7, NAME.size() - 11));
        return true;
    }
    return false;
}

// The entry of the current folder named NAME, but for case; "" when there is none.
std::string FIND_HERE(const char* NAME) {
    DIR* D = opendir(".");
    if (D == nullptr) return "";
    std::string FOUND;
    while (dirent* E = readdir(D)) {
        if (strcasecmp(E->d_name, NAME) == 0) {
            FOUND = E->d_name;
            break;
        }
    }
    closedir(D);
    return FOUND;
}

// The first drop file of the search order in the current folder ("" when none), and the
// name the messages give it.
std::string SEARCH(std::string* SHOWN) {
    std::string CANDIDATES = "1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (char C : CANDIDATES) {
        std::string NAME = std::string("DORINFO") + C + ".DEF";
        std::string FOUND = FIND_HERE(NAME.c_str());
        if (!FOUND.empty()) {
            *SHOWN = NAME;
            return FOUND;
        }
    }
    for (const char* NAME : {"DOOR32.SYS", "DOOR.SYS"}) {
        std::string FOUND = FIND_HERE(NAME);
        if (!FOUND.empty()) {
            *SHOWN = NAME;
            return FOUND;
        }
    }
    *SHOWN = ""; // nothing found
    return "";
}

// A name given by the BBS, as the sysop's screen shows it: control characters as '?'.
std::string SHOWABLE(const char* PATH) {
    std::string S(PATH);
    for (char& C : S) {
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = '?';
    }
    return S;
}

// The current folder, as the messages name it.
std::string HERE() {
    char BUF[4096];
    return getcwd(BUF, sizeof BUF) != nullptr ? SHOWABLE(BUF) : "the current folder";
}

// The folder a drop file's name is in, as the messages name it.
std::string FOLDER_OF(const std::string& NAME) {
    size_t SLASH = NAME.find_last_of('/');
    if (SLASH == std::string::npos) return HERE();
    if (SLASH == 0) return "/";
    std::string DIR = NAME.substr(0, SLASH);
    return DIR[0] == '/' ? SHOWABLE(DIR.c_str()) : HERE() + "/" + SHOWABLE(DIR.c_str());
}

} // namespace

bool READ(const char* PATH, DROPFILE* RECORD, std::string* FAULT) {
    *RECORD = DROPFILE();
    READER R;
    R.FAULT = FAULT;
    std::string FILE_NAME;
    if (PATH != nullptr) {
        FILE_NAME = PATH;
        R.NAME = SHOWABLE(PATH);
    } else {
        FILE_NAME = SEARCH(&R.NAME);
    }
    if (PATH == nullptr && FILE_NAME.empty()) {
        *FAULT = "no drop file in " + HERE() +
                 ": looked for DORINFO1.DEF, DORINFOn.DEF, DOOR32.SYS and DOOR.SYS.";
        return false;
    }
    if (!FORMAT_OF(PATH != nullptr ? FILE_NAME : R.NAME, &RECORD->FROM, &RECORD->NODE)) {
        *FAULT = R.NAME + ": not a drop file; the door reads DORINFO1.DEF (or DORINFOn.DEF), "
                          "DOOR32.SYS or DOOR.SYS.";
        return false;
    }
    R.FILE = platform::TEXT_OPEN(FILE_NAME.c_str());
    if (R.FILE == nullptr) {
        const int ERR = errno;
        // EINVAL: not a regular file, which the DOS layer has said already.
        *FAULT = ERR == EINVAL ? ""
                 : ERR == ENOENT
                     ? R.NAME + ": not found in " + FOLDER_OF(FILE_NAME) + "."
                     : R.NAME + " in " + FOLDER_OF(FILE_NAME) + ": " + strerror(ERR) + ".";
        return false;
    }
    switch (RECORD->FROM) {
    case FORMAT::DORINFO:
        return READ_DORINFO(R, RECORD);
    case FORMAT::DOOR32:
        return READ_DOOR32(R, RECORD);
    case FORMAT::DOORSYS:
        return READ_DOORSYS(R, RECORD);
    }
    return false;
}

} // namespace dropfile
