// The wire of the sysop's console socket, which the door and `ringtool console` both
// speak: the frames, their records, their reader and encoders, and the console folder's
// rules (where the sockets are, whose they may be). Nothing of the platform: plain POSIX.
// Names in this room are upper case, procedures and records alike, as in the door's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sysop {

// ---- the wire (docs/console-protocol.md says the same in prose) ----
//
// Every frame, both ways:
//   off size field
//     0    4 LENGTH, little-endian: the bytes after this field (TYPE and BODY), 1 to
//            MAX_FRAME_BYTES; anything else closes the connection
//     4    1 TYPE
//     5    . BODY, LENGTH - 1 bytes, laid out per TYPE below; integers little-endian
// Version 2 adds T_OUTCOME and T_NOTICE (sent only to a peer whose range reaches 2) and
// T_LISTEN (sent only to a door whose range reaches 2); everything of version 1 is
// unchanged, so that either side still keeps a version 1 peer.
constexpr uint16_t PROTOCOL_VERSION_MIN = 1;
constexpr uint16_t PROTOCOL_VERSION = 2;
constexpr uint32_t MAX_FRAME_BYTES = 65536;
constexpr size_t MAX_NAME_BYTES = 255; // a caller's name or reason in PAGE_START

enum FRAME_TYPE : uint8_t {
    // both ways, first: u16 VERSION_MIN, u16 VERSION_MAX, u16 NODE (the door's node; 0
    // from a console). Each side keeps the other only when their ranges meet.
    T_HELLO = 1,
    T_SCREEN = 2,     // door: bytes of the sysop's screen, as the local terminal got them
    T_KEYS = 3,       // console: the sysop's keys, as the local keyboard gives them
    T_PAGE_START = 4, // door: u8 N, N bytes of the caller's name, u8 M, M bytes of the reason
    T_PAGE_END = 5,   // door: u8 ANSWER (ANSWER_*)
    T_CHAT_START = 6, // door: empty
    T_CHAT_END = 7,   // door: empty
    // door: i64 POS, 256 register values. From sample POS the chip is reset and given
    // these registers (01h, 08h, 20h-F5h without BDh, then BDh): the state for a console
    // that attaches, and every restart of the chip at the start of a song.
    T_CHIP_STATE = 8,
    // door: i64 FIRST, u32 SAMPLES, then per write u32 OFFSET, u8 REG, u8 VALUE. The
    // door's chip has rendered the samples [FIRST, FIRST + SAMPLES); each write takes
    // effect from sample FIRST + OFFSET (0 <= OFFSET <= SAMPLES, never decreasing).
    T_CHIP_WRITES = 9,
    T_SHELL = 10,      // door: the sysop pressed ESC in the chat at this console: open a shell
    T_SHELL_DONE = 11, // console: the shell has ended
    T_BYE = 12,        // either: the end of the connection (empty)
    // door, version 2: u8 OUTCOME (OUTCOME_*), u32 WAITED_S: how the page ended and how long
    // the caller waited. Sent once per page, before T_PAGE_END (or instead of it, for a
    // page refused or a caller gone).
    T_OUTCOME = 13,
    // door, version 2: one line of the door's diagnostics for the sysop (1 to
    // NOTICE_MAX_BYTES, no line end), as the door has it: the faults the caller never sees.
    T_NOTICE = 14,
    // console, version 2: u8 ON (0 or 1): whether this console wants the chip frames of the
    // page's music (on until said otherwise). Turned on during a page, the door answers with
    // T_CHIP_STATE as it stands, and the writes from there.
    T_LISTEN = 15,
    T_LAST = T_LISTEN,
};
constexpr size_t HELLO_BYTES = 6;
constexpr size_t CHIP_STATE_BYTES = 8 + 256;
constexpr size_t CHIP_WRITES_HEAD_BYTES = 12;
constexpr size_t CHIP_WRITE_BYTES = 6;
constexpr size_t OUTCOME_BYTES = 5;
constexpr size_t NOTICE_MAX_BYTES = 1024;
constexpr size_t LISTEN_BYTES = 1;
// The door's chip runs on its own clock, at most its output's buffer ahead of real time. A
// console counts a chip frame whose end lies further than this past the door's first
// position plus the time since as a bad frame (a peer that claims hours of sound).
constexpr int64_t CHIP_AHEAD_MAX_SAMPLES = 10 * 49716; // 10 s

enum PAGE_ANSWER : uint8_t {
    ANSWER_NONE = 0,    // time ran out, the music ended or another key ended it
    ANSWER_ABORTED = 1, // A: "The SysOp has aborted the page."
    ANSWER_CHAT = 2,    // C: the chat follows
};

// How a page ended: in T_OUTCOME, in the page journal (as the words of OUTCOME_WORD) and
// in the notify command's BELLRING_EVENT.
enum PAGE_OUTCOME : uint8_t {
    OUTCOME_ANSWERED = 1, // C: the chat followed
    OUTCOME_ABORTED = 2,  // A
    OUTCOME_MISSED = 3,   // the page time ran out, the music ended, or another key
    OUTCOME_HUNGUP = 4,   // the caller went during the page
    OUTCOME_REFUSED = 5,  // outside paging hours: nothing rang
};
constexpr uint8_t OUTCOME_MAX = OUTCOME_REFUSED;
// "answered", "aborted", "missed", "hungup", "refused"; "" for anything else.
const char* OUTCOME_WORD(uint8_t OUTCOME);
// The outcome of a word of OUTCOME_WORD; 0 for any other.
uint8_t OUTCOME_OF_WORD(const std::string& WORD);

struct CHIP_WRITE {
    int64_t POS;
    uint8_t REG;
    uint8_t VALUE;
};

// One frame read and checked. Only the fields of its TYPE mean anything.
struct MESSAGE {
    uint8_t TYPE = 0;
    uint16_t VERSION_MIN = 0, VERSION_MAX = 0, NODE = 0; // T_HELLO
    std::string BYTES;                                   // T_SCREEN, T_KEYS, T_NOTICE
    std::string NAME, REASON;                            // T_PAGE_START
    uint8_t ANSWER = 0;                                  // T_PAGE_END
    int64_t POS = 0;                                     // T_CHIP_STATE; T_CHIP_WRITES: FIRST
    uint32_t SAMPLES = 0;                                // T_CHIP_WRITES
    uint8_t REGS[256] = {};                              // T_CHIP_STATE
    std::vector<CHIP_WRITE> WRITES;                      // T_CHIP_WRITES, positions absolute
    uint8_t OUTCOME = 0;                                 // T_OUTCOME
    uint32_t WAITED_S = 0;                               // T_OUTCOME
    bool ON = false;                                     // T_LISTEN
};

enum class SIDE { DOOR, CONSOLE }; // who reads: each takes only the frames sent to it

// Reads frames from a byte stream from an untrusted peer. A frame that is too long, of an
// unknown type, not meant for this side, or whose body does not match its type is BAD,
// and the reader stays BAD: the connection must be closed.
class FRAME_READER {
  public:
    enum RESULT { MORE, GOT, BAD };
    explicit FRAME_READER(SIDE READER) : SIDE_(READER) {}
    void FEED(const uint8_t* BYTES, size_t LEN);
    RESULT NEXT(MESSAGE* OUT);

  private:
    SIDE SIDE_;
    std::vector<uint8_t> BUF_;
    size_t AT_ = 0;
    bool BAD_ = false;
};

// A frame's body checked and decoded; false when it does not fit its type.
bool DECODE_BODY(SIDE READER, uint8_t TYPE, const uint8_t* BODY, size_t LEN, MESSAGE* OUT);

// Frames, encoded and appended to OUT. Byte runs longer than a frame go as several.
void PUT_HELLO(std::string* OUT, uint16_t NODE);
void PUT_BYTES(std::string* OUT, uint8_t TYPE, const uint8_t* BYTES, size_t LEN);
void PUT_EMPTY(std::string* OUT, uint8_t TYPE);
void PUT_PAGE_START(std::string* OUT, const std::string& NAME, const std::string& REASON);
void PUT_PAGE_END(std::string* OUT, uint8_t ANSWER);
void PUT_OUTCOME(std::string* OUT, uint8_t OUTCOME, uint32_t WAITED_S);
// One line, cut to NOTICE_MAX_BYTES; nothing for an empty one.
void PUT_NOTICE(std::string* OUT, const std::string& LINE);
void PUT_LISTEN(std::string* OUT, bool ON);
void PUT_CHIP_STATE(std::string* OUT, int64_t POS, const uint8_t REGS[256]);
// Writes at positions within [FIRST, END], in order; split into frames that fit.
void PUT_CHIP_WRITES(std::string* OUT, int64_t FIRST, int64_t END, const CHIP_WRITE* WRITES,
                     size_t COUNT);

// Whether a peer's HELLO can be kept, and the version then spoken (the highest both know).
bool VERSIONS_MEET(const MESSAGE& HELLO);
uint16_t VERSION_SPOKEN(const MESSAGE& HELLO);

// ---- the console folder ----

// The console folders, in the order both sides search them:
//   1. $BELLRING_CONSOLE_DIR (when set, the only one)
//   2. $XDG_RUNTIME_DIR/bellring
//   3. /run/user/<uid>/bellring, when /run/user/<uid> is this user's own (the runtime
//      folder a login makes, there even when the door's environment says nothing of it)
//   4. /tmp/bellring-<uid> (a name another user can take first: then passed over)
//   5. <home>/.bellring, the home taken from the password database, never from $HOME
std::vector<std::string> CONSOLE_DIRS();
// The folder a door uses: the first of CONSOLE_DIRS that is private or can be made so
// (made with mode 0700); empty when none can, and why in WHY.
std::string CONSOLE_DIR_FOR_DOOR(std::string* WHY);
// The first of CONSOLE_DIRS that exists and is private, else the first of them: where a
// console looks by default.
std::string CONSOLE_DIR();
// The folder is ours alone: a real folder (not a link), owned by this user, closed to
// group and others. Otherwise false with the reason in WHY.
bool DIR_IS_PRIVATE(const std::string& DIR, std::string* WHY);
// The socket's name in the console folder for NODE: node<NODE>.sock, and for a second
// door with the same node (a BBS that writes DORINFO1.DEF for every node)
// node<NODE>-<SEAT>.sock, SEAT 2 to MAX_SEATS.
constexpr int MAX_SEATS = 9;
std::string SOCKET_NAME(int NODE, int SEAT);
// The node of a socket's file name in the console folder ("node<NODE>.sock" or
// "node<NODE>-<SEAT>.sock", NODE 0 to 65535); -1 for any other name. SEAT gets the seat
// (1 for none) when not null.
int NODE_OF_SOCKET_NAME(const char* NAME, int* SEAT = nullptr);
// The peer of a connected Unix socket is this user or root.
bool PEER_TRUSTED(int FD);

} // namespace sysop
