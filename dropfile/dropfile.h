// The drop files a BBS hands the door: DORINFOn.DEF, DOOR32.SYS and DOOR.SYS, found in the
// current folder or named by path, read into one plain record of who the caller is and
// where the caller's line is. Names here are UPPER-CASE, as in the door's modules.
#pragma once
#include <cstdint>
#include <string>

namespace dropfile {

// The formats, told apart by the file's name (case-blind).
enum class FORMAT { DORINFO, DOOR32, DOORSYS };

// The lines the door reads (every other line is skipped unread):
//
//   DORINFOn.DEF (n: the node, below)          DOOR32.SYS (11 lines)
//   ──────────────────────────────────────     ───────────────────────────────────────────
//    4  COMn  ("COM" upper case; else 0)        1  comm type: 0 local, 1 serial, 2 telnet
//    7  first name                              2  comm handle (an inherited descriptor)
//    8  last name (the first again: none)       6  real name ("FIRST REST")
//   10  graphics (1, 2: ANSI), may be missing   7  alias (when the real name is empty)
//                                               10  emulation (1 ANSI, 3 RIP, 4 MaxGfx: ANSI)
//   DOOR.SYS (GAP: 52 lines, older 31)          11  node number
//   ──────────────────────────────────────
//    1  COMn: (COM0:, COM0 or 0 local)
//    4  node number
//   10  the caller's full name ("FIRST REST")
//   20  graphics (GR, RIP: ANSI), may be missing
//
// DORINFOn.DEF's n is the node: 1-9, 0 for node 10, A-Z or a-z for 11-36.
//
// A line over MAX_LINE characters is cut there and the rest of it skipped.
constexpr int MAX_LINE = 79;

// Comm types of DOOR32.SYS line 1.
constexpr int COMM_LOCAL = 0;
constexpr int COMM_SERIAL = 1;
constexpr int COMM_TELNET = 2;

constexpr int NODE_MAX = 32767;

// DORINFOn.DEF line 10: the graphics values that give ANSI colours. The QuickBBS and
// RemoteAccess reading has 1 for ANSI; the format's first, RBBS-PC's, has 2 for ANSI
// colour graphics (1 there is the IBM character set without colour, whose callers take no
// escape sequences; read as ANSI here, as every later BBS writes it). 0 and anything else:
// no colours.
constexpr int GRAPHICS_ANSI = 1;
constexpr int GRAPHICS_ANSI_RBBS = 2;

struct DROPFILE {
    FORMAT FROM = FORMAT::DORINFO;
    std::string FIRST; // at most MAX_LINE characters, control characters as blanks
    std::string LAST;
    bool ANSI = false;
    int16_t COM = 0;           // 0 local mode, n COMn (DOOR32.SYS: 1 unless local)
    bool HANDLE_GIVEN = false; // DOOR32.SYS types 1 and 2: the line is descriptor HANDLE
    int64_t HANDLE = -1;       // as written (clamped); the line decides whether it is open
    bool TELNET = false;       // comm type 2
    int16_t NODE = 1;
};

// Where the drop file is: PATH when given, else the first of DORINFO1.DEF, DORINFOn.DEF
// (n = 2-9, 0, then A-Z), DOOR32.SYS, DOOR.SYS in the current folder, case-blind. The
// format comes from the name. On a fault *FAULT is the one-line message
// ("NAME line N: WHAT", "no drop file in FOLDER: ..."; empty when the file is not a regular
// file, which the DOS layer has said) and the result is false.
bool READ(const char* PATH, DROPFILE* RECORD, std::string* FAULT);

} // namespace dropfile
