// The paging door's run: BELLRING.CFG and the drop file read at start, the banner, the
// caller's reason and its record in BELLRING.LOG, the page itself, the chat, and the two
// break handlers (NORMBREAK outside the chat, MYBREAK in it).
#include "door/door.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "dropfile/dropfile.h"
#include "platform/diag/diag.h"
#include "platform/dos/dos.h"
#include "platform/line/fossil.h"
#include "platform/sound/sound.h"
#include "platform/terminal/terminal.h"
#include "player/player.h"
#include "sysop/door_side/door_side.h"

namespace door {

namespace {

constexpr int16_t LINE_BYTES = 80; // one read: 79 characters and the terminator
constexpr int8_t ESC = 27;
constexpr size_t CHAT_BYTES = 5000;     // the chat's line buffer
constexpr int8_t EXTENDED_KEY = -1;     // the page's answer for a function or cursor key
constexpr int32_t IDLE_DEFAULT_S = 300; // BELLRING_IDLE unset or not a number

const char* const CFG_NAME = "BELLRING.CFG";
const char* const LOG_NAME = "BELLRING.LOG";

// The nine text buffers of the run, each 80 bytes from the heap, zero-filled.
char* FNAME = nullptr;
char* SYSOP = nullptr;
char* BNAME = nullptr;
char* EXPLAN = nullptr;
char* USERFN = nullptr;
char* USERLN = nullptr;
char* ANSISTR = nullptr;
char* PSTS = nullptr;
char* PETS = nullptr;
char* CHAT = nullptr; // the chat's line, taken when the chat begins

int16_t PAGELEN = 0;
int16_t PST = 0;
bool PORT_OPEN = false; // the caller's port was opened by FOSINIT
int16_t PET = 0;

void RELEASE(char*& BUF) {
    free(BUF);
    BUF = nullptr;
}

void RELEASE_ALL() {
    RELEASE(FNAME);
    RELEASE(SYSOP);
    RELEASE(BNAME);
    RELEASE(EXPLAN);
    RELEASE(USERFN);
    RELEASE(USERLN);
    RELEASE(ANSISTR);
    RELEASE(PSTS);
    RELEASE(PETS);
    RELEASE(CHAT);
}

// A one-line message for the sysop about a file that cannot be used, then status 1. An
// empty message was given already (by the DOS layer).
[[noreturn]] void FAULT_EXIT(const std::string& MESSAGE) {
    if (!MESSAGE.empty()) platform::FAULT_NOTICE((MESSAGE + "\n").c_str());
    platform::EXIT(1);
}

std::string LINE_FAULT(const char* NAME, int16_t LINE, const char* WHAT) {
    return std::string(NAME) + " line " + std::to_string(LINE) + ": " + WHAT;
}

// Where the caller and the sysop are, from the drop file read (or not: DROP_OK false),
// before anything is shown: with the caller on standard input and output there is no
// local console; local mode with a socket as the keyboard would seat the caller at the
// sysop's console, and is refused.
void FIND_SEATS(bool DROP_OK, const dropfile::DROPFILE& CALLER) {
    if (!DROP_OK) {
        // The line COM1 would be says where the caller is: on standard input and output,
        // the screen is the caller's, and the drop file's fault goes elsewhere.
        if (platform::KEYBOARD_IS_SOCKET() || platform::FOSSIL_ON_STDIO(0)) {
            platform::TERMINAL_ATTACH(-1, -1);
        }
        return;
    }
    console::PORT = static_cast<int16_t>(CALLER.COM - 1);
    if (CALLER.HANDLE_GIVEN) {
        char LINE[48];
        snprintf(LINE, sizeof LINE, "fd:%lld%s", static_cast<long long>(CALLER.HANDLE),
                 CALLER.TELNET ? ",telnet" : "");
        platform::FOSSIL_DEFAULT_LINE(console::PORT, LINE);
    }
    if (platform::FOSSIL_SHARES_STDERR(console::PORT)) platform::DIAG_STDERR_IS_CALLER();
    platform::DIAG_NODE(CALLER.NODE);
    if (platform::FOSSIL_ON_STDIO(console::PORT)) {
        platform::TERMINAL_ATTACH(-1, -1);
    } else if (console::PORT == -1 && platform::KEYBOARD_IS_SOCKET()) {
        platform::TERMINAL_ATTACH(-1, -1);
        platform::FAULT_NOTICE(
            "bellring: local mode, but standard input is a socket; to put the caller on "
            "standard input and output, give COM1 in the drop file (DOOR32.SYS: comm type 2) "
            "and set BELLRING_COM1=stdio.\n");
        platform::EXIT(1);
    }
}

// Takes the last character off a value read whole: its newline, or the 79th character of
// a line too long for one read. A last line that ends with the file, with no line end of
// its own, keeps its last character. An empty value stays as it is.
void CHOP(char* BUF) {
    size_t LEN = strlen(BUF);
    if (LEN == 0) return;
    if (BUF[LEN - 1] == '\n' || LEN >= static_cast<size_t>(LINE_BYTES - 1)) BUF[LEN - 1] = 0;
}

bool IS_SPACE(char C) {
    return isspace(static_cast<unsigned char>(C)) != 0;
}

bool FITS_16(int64_t VALUE) {
    return VALUE >= -32768 && VALUE <= 32767;
}

// A number of BELLRING.CFG: "%d" that must match and fit in signed 16 bits; otherwise
// the fault is recorded (and the value is 0).
int16_t CFG_NUMBER(const char** TEXT, int16_t LINE, std::vector<std::string>* FAULTS) {
    int64_t VALUE = 0;
    if (!platform::SCAN_DECIMAL(TEXT, &VALUE)) {
        FAULTS->push_back(LINE_FAULT(CFG_NAME, LINE, "not a number."));
        return 0;
    }
    if (!FITS_16(VALUE)) {
        FAULTS->push_back(LINE_FAULT(CFG_NAME, LINE, "number outside -32768 to 32767."));
        return 0;
    }
    return static_cast<int16_t>(VALUE);
}

// "%s": blanks skipped, then one word copied (the source is a line of at most 79
// characters, the target 80 bytes). No word leaves the target as it is.
bool SCAN_WORD(const char** TEXT, char* WORD) {
    const char* P = *TEXT;
    while (IS_SPACE(*P)) P++;
    if (*P == 0) return false;
    int16_t N = 0;
    while (*P != 0 && !IS_SPACE(*P) && N < LINE_BYTES - 1) WORD[N++] = *P++;
    WORD[N] = 0;
    *TEXT = P;
    return true;
}

// Reads BELLRING.CFG into the buffers, recording every fault in the order of the lines;
// a file that ends early has its lines after the end unread. True when all six were read.
bool PARSE_CONFIG(std::vector<std::string>* FAULTS) {
    platform::TEXTFILE* FILE = platform::TEXT_OPEN(CFG_NAME);
    if (FILE == nullptr) {
        FAULTS->push_back(OPEN_FAULT(CFG_NAME, errno));
        return false;
    }
    auto LINE_READ = [&](char* BUF, int16_t LINE) {
        if (platform::TEXT_GETS(BUF, LINE_BYTES, FILE) != nullptr) return true;
        FAULTS->push_back(LINE_FAULT(CFG_NAME, LINE, "the file ends before this line."));
        return false;
    };
    bool OK = LINE_READ(SYSOP, 1) && LINE_READ(SYSOP, 2) && LINE_READ(FNAME, 3);
    if (OK) {
        const char* P = FNAME;
        PAGELEN = CFG_NUMBER(&P, 3, FAULTS);
        OK = LINE_READ(FNAME, 4);
    }
    if (OK) {
        const char* P = FNAME;
        if (SCAN_WORD(&P, PSTS)) SCAN_WORD(&P, PETS);
        P = FNAME;
        const size_t BEFORE = FAULTS->size();
        PST = CFG_NUMBER(&P, 4, FAULTS);
        if (FAULTS->size() == BEFORE) PET = CFG_NUMBER(&P, 4, FAULTS);
        OK = LINE_READ(FNAME, 5) && LINE_READ(BNAME, 6);
    }
    platform::TEXT_CLOSE(FILE);
    CHOP(SYSOP);
    CHOP(FNAME);
    CHOP(BNAME);
    return OK;
}

// The door's run: the first fault of BELLRING.CFG ends it.
void READ_CONFIG() {
    std::vector<std::string> FAULTS;
    PARSE_CONFIG(&FAULTS);
    if (!FAULTS.empty()) FAULT_EXIT(FAULTS.front());
}

// The caller as the drop file gives them, then the caller's line opened.
void TAKE_CALLER(const dropfile::DROPFILE& CALLER) {
    snprintf(USERFN, LINE_BYTES, "%s", CALLER.FIRST.c_str());
    snprintf(USERLN, LINE_BYTES, "%s", CALLER.LAST.c_str());
    console::ANSI = CALLER.ANSI ? 1 : 0;
    console::FOSINIT();
    PORT_OPEN = true;
}

void SEND_SEQUENCE(const char* REST) {
    console::SENDCHAR(ESC);
    console::SENDSTR(REST);
}

void SEND_COLOUR(const char* REST) {
    if (console::ANSI == 1) SEND_SEQUENCE(REST);
}

// The colour of the text typed next; the editor sends it again after the sysop's shell.
void SEND_TEXT_COLOUR(const char* REST) {
    SEND_COLOUR(REST);
    console::TEXTCOLOR = REST;
}

void SEND_BANNER() {
    console::SENDSTR("\n");
    console::SENDSTR("\n");
    SEND_COLOUR("[0;1;5;31m");
    console::SENDSTR("AdLib ");
    SEND_COLOUR("[0;1;34m");
    console::SENDSTR("BELL RING For RA/QBBS V1.9b\n");
    SEND_COLOUR("[32m");
    console::SENDSTR("----- ---- ---- --- ------- -----\n");
    console::SENDSTR("\n");
    SEND_COLOUR("[37m");
    console::SENDSTR("Pages the SysOp with a song on the AdLib music card.\n");
    console::SENDSTR("\n");
    console::SENDSTR("\n");

    char NOTICE[2 * LINE_BYTES + 40];
    snprintf(NOTICE, sizeof NOTICE, "SYSOP: %s %s wants to talk...\n\n", USERFN, USERLN);
    platform::PUTS(NOTICE);
}

// Appends the page's two-line record. Control characters in the texts are written as
// blanks, so that a record always keeps its two lines.
void WRITE_LOG() {
    platform::DOSTIME TIME;
    platform::DOSDATE DATE;
    platform::GETTIME(&TIME);
    platform::GETDATE(&DATE);

    char RECORD[4 * LINE_BYTES + 64];
    int LEN = snprintf(RECORD, sizeof RECORD, "%s %s %d/%d/%d %d:%d:%d.%d\n%s\n", USERFN, USERLN,
                       DATE.DAY, DATE.MONTH, DATE.YEAR, TIME.HOUR, TIME.MINUTE, TIME.SECOND,
                       TIME.HUNDREDTHS, EXPLAN);
    if (LEN < 0) LEN = 0;
    if (LEN >= static_cast<int>(sizeof RECORD)) LEN = sizeof RECORD - 1;
    int NAMES_END = static_cast<int>(strchr(RECORD, '\n') - RECORD);
    for (int I = 0; I < LEN - 1; I++) {
        if (I == NAMES_END) continue;
        if (static_cast<unsigned char>(RECORD[I]) < 0x20) RECORD[I] = ' ';
    }
    if (platform::APPEND_RECORD(LOG_NAME, RECORD, LEN) != 0) {
        const int ERR = errno;
        platform::PUTS("Warning: BELLRING.LOG cannot be written; this page is not logged.\n");
        const char* WHY = ERR == ELOOP    ? "a symbolic link, not followed"
                          : ERR == EINVAL ? "not a regular file"
                          : ERR == ENXIO  ? "a FIFO with no reader"
                                          : strerror(ERR);
        platform::DIAG(std::string(LOG_NAME) + " in " + FOLDER() + ": " + WHY +
                       "; this page is not logged.");
    }
}

// The door's normal end.
[[noreturn]] void RETURN_TO_BBS() {
    SEND_COLOUR("[33m");
    console::SENDSTR("Returning to the BBS...\n");
    console::SENDSTR("\n");
    SEND_COLOUR("[0m");
    console::FOSUNINIT();
    platform::EXIT(0);
}

// Seconds from STARTED to NOW as the door has always counted them: each time of day as
// seconds in 16 bits, the difference taken as signed 16 bits, then its absolute value (in
// 16 bits too). Across midnight this is 20864 less the true seconds.
int16_t ELAPSED(const platform::DOSTIME& STARTED, const platform::DOSTIME& NOW) {
    uint16_t T1 = static_cast<uint16_t>(STARTED.HOUR * 3600 + STARTED.MINUTE * 60 + STARTED.SECOND);
    uint16_t T2 = static_cast<uint16_t>(NOW.HOUR * 3600 + NOW.MINUTE * 60 + NOW.SECOND);
    int16_t DIFFERENCE = static_cast<int16_t>(static_cast<uint16_t>(T2 - T1));
    uint16_t MAGNITUDE = DIFFERENCE < 0 ? static_cast<uint16_t>(-static_cast<int32_t>(DIFFERENCE))
                                        : static_cast<uint16_t>(DIFFERENCE);
    return static_cast<int16_t>(MAGNITUDE);
}

// A refusal before the page: the message, the colour reset, the port closed, status 1.
[[noreturn]] void REFUSE() {
    RELEASE_ALL();
    SEND_COLOUR("[0m");
    console::FOSUNINIT();
    platform::EXIT(1);
}

// The chat: shared lines until the sysop's break (MYBREAK) or the caller's hang-up.
[[noreturn]] void CHAT_WITH_CALLER() {
    CHAT = static_cast<char*>(calloc(CHAT_BYTES, 1));
    if (CHAT == nullptr) RETURN_TO_BBS();
    platform::CTRLBRK(MYBREAK);
    sysop::SYSOP_CHAT_START();
    SEND_COLOUR("[2J");
    SEND_COLOUR("[H"); // a VT-style terminal's clear leaves the cursor where it was
    console::SENDSTR("\nThe SysOp is here...\n");
    platform::PUTS("SYSOP: Press CTRL - C to end.\n");
    console::SENDSTR("\n");
    SEND_TEXT_COLOUR("[31m");
    console::CHCOLOR = 1;
    for (;;) {
        console::MYSCANF(CHAT, 0);
        console::SENDSTR("\n");
    }
}

// The sysop hears why the song could not be set up (once: the start's check has
// usually said it already).
void SETUP_FAULT(int16_t SETUP) {
    std::vector<std::string> FAULTS = MUSIC_FAULTS(FNAME, BNAME);
    if (FAULTS.empty()) {
        FAULTS.push_back(std::string(FNAME) + " with " + BNAME +
                         ": the song could not be set up (" + std::to_string(SETUP) + ").");
    }
    for (const std::string& FAULT : FAULTS) platform::DIAG(FAULT);
}

// Everything after the caller's reason was accepted: the checks, the page with its music,
// and the sysop's answer.
[[noreturn]] void PAGE() {
    if (platform::GETSOUNDDRVVERSION() == 0) {
        console::SENDSTR("Sound driver not installed.\n");
        sysop::SYSOP_PAGE_REFUSED();
        REFUSE();
    }
    platform::DOSTIME NOW;
    platform::GETTIME(&NOW);
    int16_t CT = static_cast<int16_t>(NOW.HOUR * 100 + NOW.MINUTE);
    if (CT < PST || CT > PET) {
        console::SENDSTR("Paging hours are from ");
        console::SENDSTR(PSTS);
        console::SENDSTR(" to ");
        console::SENDSTR(PETS);
        console::SENDSTR(".\n");
        sysop::SYSOP_PAGE_REFUSED();
        REFUSE();
    }
    RELEASE(PSTS);
    RELEASE(PETS);
    sysop::SYSOP_PAGE_START();

    int8_t C = 0;
    if (const int16_t SETUP = player::SETUP_MELO(FNAME, BNAME, 1); SETUP != player::SETUP_READY) {
        SETUP_FAULT(SETUP);
        console::SENDSTR("Error when getting ready.\n");
        C = 0;
    } else {
        console::SENDSTR(SYSOP);
        console::SENDSTR("\n");
        player::SETVARS();
        player::MUSPLAY = 1;
        platform::DOSTIME CTIME;
        platform::GETTIME(&CTIME);
        C = 0;
        platform::PUTS("\nSYSOP: Press C to chat, A to abort, and ESC while in chat to shell.\n");
        while (player::MUSPLAY != 0 && C == 0) {
            console::CARRIER();
            if (platform::KBHIT() != 0) {
                C = static_cast<int8_t>(platform::GETCH());
                if (C == 0) { // a function or cursor key: any other key, whatever its code
                    platform::GETCH();
                    C = EXTENDED_KEY;
                }
            }
            platform::DOSTIME CTIME2;
            platform::GETTIME(&CTIME2);
            if (ELAPSED(CTIME, CTIME2) >= PAGELEN) break;
            player::DOMUS(1);
            // From the first pass on (the song handed over), each key test sleeps until
            // something can change: a key, the line, a console, the music's next need, or
            // the next second (when the page can end).
            platform::KEY_WAIT_PATIENT(true);
        }
        platform::KEY_WAIT_PATIENT(false);
    }

    player::MUSPLAY = 0;
    player::FREEBUFS();
    platform::SOUNDCALL(platform::SND_STOP);
    RELEASE_ALL();
    if (C >= 'a' && C <= 'z') C = static_cast<int8_t>(C - 'a' + 'A');
    sysop::SYSOP_PAGE_END(C == 'C'   ? sysop::ANSWER_CHAT
                          : C == 'A' ? sysop::ANSWER_ABORTED
                                     : sysop::ANSWER_NONE);
    if (C == 'A') console::SENDSTR("\nThe SysOp has aborted the page.\n");
    if (C == 'C') CHAT_WITH_CALLER();
    RETURN_TO_BBS();
}

// BELLRING_IDLE: seconds a caller may leave the reason prompt without a byte; 0 never.
int16_t IDLE_SECONDS() {
    const char* V = getenv("BELLRING_IDLE");
    if (V == nullptr || *V == 0) return IDLE_DEFAULT_S;
    // Digits only: no blanks, no sign, nothing after.
    if (!isdigit(static_cast<unsigned char>(*V))) return IDLE_DEFAULT_S;
    int64_t S = 0;
    const char* P = V;
    if (!platform::SCAN_DECIMAL(&P, &S) || *P != 0) return IDLE_DEFAULT_S;
    return static_cast<int16_t>(S > 32767 ? 32767 : S);
}

// The caller said nothing for the idle time at the prompt: back to the BBS, status 0.
[[noreturn]] void NO_INPUT() {
    if (platform::WHEREX() != 1) console::SENDSTR("\n");
    console::SENDSTR("No input; returning to the BBS.\n");
    RELEASE_ALL();
    SEND_COLOUR("[0m");
    console::FOSUNINIT();
    platform::EXIT(0);
}

// The nine text buffers, 80 bytes each, zero-filled; false when one cannot be had.
bool TAKE_BUFFERS() {
    for (char** BUF : {&FNAME, &SYSOP, &BNAME, &EXPLAN, &USERFN, &USERLN, &ANSISTR, &PSTS, &PETS}) {
        *BUF = static_cast<char*>(calloc(LINE_BYTES, 1));
        if (*BUF == nullptr) return false;
    }
    return true;
}

} // namespace

int CHECK() {
    if (!TAKE_BUFFERS()) {
        RELEASE_ALL();
        fputs("bellring: not enough memory to run.\n", stderr);
        return 1;
    }
    std::vector<std::string> FAULTS;
    if (PARSE_CONFIG(&FAULTS)) {
        if (FAULTS.empty() && PST > PET) {
            FAULTS.push_back(LINE_FAULT(CFG_NAME, 4,
                                        "the paging hours end before they start: "
                                        "the door never pages."));
        }
        for (const std::string& FAULT : MUSIC_FAULTS(FNAME, BNAME)) FAULTS.push_back(FAULT);
    }
    for (const std::string& FAULT : FAULTS) {
        if (!FAULT.empty()) printf("%s\n", FAULT.c_str()); // an empty one was said already
    }
    if (FAULTS.empty()) {
        printf("%s: ready to page, with %s and %s.\n", FOLDER().c_str(), FNAME, BNAME);
    }
    RELEASE_ALL();
    return fflush(stdout) == 0 && FAULTS.empty() ? 0 : 1;
}

int16_t NORMBREAK() {
    return 0;
}

int16_t MYBREAK() {
    console::CHCOLOR = 0;
    console::SENDSTR("\n");
    SEND_COLOUR("[33m");
    console::SENDSTR("Returning to the BBS...\n");
    console::SENDSTR("\n");
    SEND_COLOUR("[0m");
    sysop::SYSOP_CHAT_END();
    platform::CTRLBRK(NORMBREAK);
    return 0;
}

int MAIN(const char* DROP_PATH) {
    // Before anything can go wrong: the caller's line as the command line or BELLRING_COM1
    // names it keeps the diagnostics off standard error when it is the caller's.
    if (platform::FOSSIL_SHARES_STDERR(0)) platform::DIAG_STDERR_IS_CALLER();
    dropfile::DROPFILE CALLER;
    std::string DROP_FAULT;
    const bool DROP_OK = dropfile::READ(DROP_PATH, &CALLER, &DROP_FAULT);
    FIND_SEATS(DROP_OK, CALLER);
    platform::CTRLBRK(NORMBREAK);
    sysop::SYSOP_START(DROP_OK ? CALLER.NODE : 1); // the console socket: node<N>.sock
    // On a host with no sound card the page still runs, silent: for the consoles, the
    // journal and the notify command (BELLRING_SOUND=none still means no sound driver).
    platform::SOUND_SILENT_FALLBACK(true);
    console::CHCOLOR = 0;
    console::CURCOL = 0;
    if (!TAKE_BUFFERS()) {
        platform::PUTS("Not enough memory to run.\n");
        platform::EXIT(1);
    }

    READ_CONFIG();
    if (!DROP_OK) FAULT_EXIT(DROP_FAULT);
    // A song or bank that will not play is the sysop's to hear of now; the caller's side
    // goes on as ever, to "Error when getting ready.".
    for (const std::string& FAULT : MUSIC_FAULTS(FNAME, BNAME)) platform::DIAG(FAULT);
    TAKE_CALLER(CALLER);

    SEND_BANNER();

    SEND_COLOUR("[0;1;36;44m");
    console::SENDSTR(
        "Please give a brief explanation of why you want to page the SysOp:             ");
    SEND_TEXT_COLOUR("[0;1;33m");
    console::SENDSTR("\n");
    if (console::PORT != -1) console::IDLE = IDLE_SECONDS();
    console::MYSCANF(EXPLAN, LINE_BYTES - 1);
    console::IDLE = 0;
    if (console::TIMEDOUT != 0) NO_INPUT();
    console::SENDSTR("\n");
    console::SENDSTR("\n");
    SEND_COLOUR("[37m");

    WRITE_LOG();

    if (strlen(EXPLAN) < 5) {
        console::SENDSTR("Sorry, that is not considered a good explanation.\n");
        RELEASE_ALL();
        SEND_COLOUR("[0m");
        console::FOSUNINIT();
        platform::EXIT(1);
    }
    char WHO[2 * LINE_BYTES + 2];
    snprintf(WHO, sizeof WHO, "%s %s", USERFN, USERLN);
    sysop::SYSOP_CALLER(WHO, EXPLAN);
    RELEASE(EXPLAN);
    RELEASE(USERFN);
    RELEASE(USERLN);
    PAGE();
}

void DOOR_RESET() {
    RELEASE_ALL();
    PAGELEN = 0;
    PST = 0;
    PET = 0;
    PORT_OPEN = false;
}

} // namespace door
