// The paging door's run: BELLRING.CFG and the drop file read at start, the banner, the
// caller's reason and its record in BELLRING.LOG, the page itself, the chat, and the two
// break handlers (NORMBREAK outside the chat, MYBREAK in it).
#include "door/door.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "dropfile/dropfile.h"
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

// A one-line message on the local screen about a file that cannot be used, then status 1.
[[noreturn]] void FILE_FAULT(const char* NAME, int16_t LINE, const char* WHAT) {
    char MESSAGE[160];
    snprintf(MESSAGE, sizeof MESSAGE, "%s line %d: %s\n", NAME, LINE, WHAT);
    platform::FAULT_NOTICE(MESSAGE);
    platform::EXIT(1);
}

// Reads the next line as fgets would with 80 bytes; a file that ends early is a fault
// (after the caller's port is open, it is closed first).
void READ_LINE(platform::TEXTFILE* FILE, char* BUF, const char* NAME, int16_t LINE) {
    if (platform::TEXT_GETS(BUF, LINE_BYTES, FILE) != nullptr) return;
    platform::TEXT_CLOSE(FILE);
    if (PORT_OPEN) console::FOSUNINIT();
    FILE_FAULT(NAME, LINE, "the file ends before this line.");
}

// Where the caller and the sysop are, from the drop file read (or not: DROP_OK false),
// before anything is shown: with the caller on standard input and output there is no
// local console; local mode with a socket as the keyboard would seat the caller at the
// sysop's console, and is refused.
void FIND_SEATS(bool DROP_OK, const dropfile::DROPFILE& CALLER) {
    if (!DROP_OK) {
        if (platform::KEYBOARD_IS_SOCKET()) platform::TERMINAL_ATTACH(-1, -1);
        return;
    }
    console::PORT = static_cast<int16_t>(CALLER.COM - 1);
    if (CALLER.HANDLE_GIVEN) {
        char LINE[48];
        snprintf(LINE, sizeof LINE, "fd:%lld%s", static_cast<long long>(CALLER.HANDLE),
                 CALLER.TELNET ? ",telnet" : "");
        platform::FOSSIL_DEFAULT_LINE(console::PORT, LINE);
    }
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

// A number of BELLRING.CFG: "%d" that must match and fit in signed 16 bits.
int16_t CFG_NUMBER(const char** TEXT, int16_t LINE) {
    int64_t VALUE = 0;
    if (!platform::SCAN_DECIMAL(TEXT, &VALUE)) FILE_FAULT(CFG_NAME, LINE, "not a number.");
    if (!FITS_16(VALUE)) FILE_FAULT(CFG_NAME, LINE, "number outside -32768 to 32767.");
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

void READ_CONFIG() {
    platform::TEXTFILE* FILE = platform::TEXT_OPEN(CFG_NAME);
    if (FILE == nullptr) FILE_FAULT(CFG_NAME, 1, "the file cannot be opened.");
    READ_LINE(FILE, SYSOP, CFG_NAME, 1);
    READ_LINE(FILE, SYSOP, CFG_NAME, 2);
    READ_LINE(FILE, FNAME, CFG_NAME, 3);
    const char* P = FNAME;
    PAGELEN = CFG_NUMBER(&P, 3);
    READ_LINE(FILE, FNAME, CFG_NAME, 4);
    P = FNAME;
    if (SCAN_WORD(&P, PSTS)) SCAN_WORD(&P, PETS);
    P = FNAME;
    PST = CFG_NUMBER(&P, 4);
    PET = CFG_NUMBER(&P, 4);
    READ_LINE(FILE, FNAME, CFG_NAME, 5);
    READ_LINE(FILE, BNAME, CFG_NAME, 6);
    CHOP(SYSOP);
    CHOP(FNAME);
    CHOP(BNAME);
    platform::TEXT_CLOSE(FILE);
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
        platform::PUTS("Warning: BELLRING.LOG cannot be written; this page is not logged.\n");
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

// Everything after the caller's reason was accepted: the checks, the page with its music,
// and the sysop's answer.
[[noreturn]] void PAGE() {
    if (platform::GETSOUNDDRVVERSION() == 0) {
        console::SENDSTR("Sound driver not installed.\n");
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
        REFUSE();
    }
    RELEASE(PSTS);
    RELEASE(PETS);

    int8_t C = 0;
    if (player::SETUP_MELO(FNAME, BNAME, 1) != player::SETUP_READY) {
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
        }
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

} // namespace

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
    dropfile::DROPFILE CALLER;
    std::string DROP_FAULT;
    const bool DROP_OK = dropfile::READ(DROP_PATH, &CALLER, &DROP_FAULT);
    FIND_SEATS(DROP_OK, CALLER);
    platform::CTRLBRK(NORMBREAK);
    sysop::SYSOP_START(DROP_OK ? CALLER.NODE : 1); // the console socket: node<N>.sock
    // On a host with no sound card, a console still hears the page.
    platform::SOUND_SILENT_FALLBACK(!sysop::SYSOP_SOCKET().empty());
    console::CHCOLOR = 0;
    console::CURCOL = 0;
    FNAME = static_cast<char*>(calloc(LINE_BYTES, 1));
    SYSOP = static_cast<char*>(calloc(LINE_BYTES, 1));
    BNAME = static_cast<char*>(calloc(LINE_BYTES, 1));
    EXPLAN = static_cast<char*>(calloc(LINE_BYTES, 1));
    USERFN = static_cast<char*>(calloc(LINE_BYTES, 1));
    USERLN = static_cast<char*>(calloc(LINE_BYTES, 1));
    ANSISTR = static_cast<char*>(calloc(LINE_BYTES, 1));
    PSTS = static_cast<char*>(calloc(LINE_BYTES, 1));
    PETS = static_cast<char*>(calloc(LINE_BYTES, 1));
    if (!FNAME || !SYSOP || !BNAME || !EXPLAN || !USERFN || !USERLN || !ANSISTR || !PSTS || !PETS) {
        platform::PUTS("Not enough memory to run.\n");
        platform::EXIT(1);
    }

    READ_CONFIG();
    if (!DROP_OK) {
        DROP_FAULT += "\n";
        platform::FAULT_NOTICE(DROP_FAULT.c_str());
        platform::EXIT(1);
    }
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
    sysop::SYSOP_PAGE_START(WHO, EXPLAN);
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
