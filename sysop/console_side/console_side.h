// The console's side of the sysop's console socket (`ringtool console`): the doors it is
// attached to (one socket named, or every node socket of a console folder), their frames
// taken one type at a time, the node in focus, the page song played from the door's chip
// writes through a chip stream of its own, and the shells doors ask for. Drawing and the
// sysop's keys are the caller's; the node list (with the nodes that went, and why) and the
// page journal's missed pages, for whatever draws them (the terminal's console, the web's).
// Names in this room are upper case, as in the door's.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sysop/journal/journal.h"
#include "sysop/wire/wire.h"

namespace platform {
struct SOUND_STREAM;
}

namespace sysop {

enum class NODE_STATE { INTAKE, PAGING, CHAT };

// How a door's connection ended, as this console saw it.
enum class NODE_END {
    NONE,      // still attached
    BYE,       // the door said goodbye: its normal end
    REFUSED,   // closed before its HELLO: the door refused this console (one too many, or
               // another user's)
    BAD_FRAME, // this console closed it: the door sent a bad frame
    CLOSED,    // closed with no goodbye: the door dropped this console, or was killed (a
               // version 1 door always ends so)
    STALLED,   // this console closed it: the door took nothing for too long
};

// One door attached.
struct NODE {
    int FD = -1;
    std::string PATH;
    int NUMBER = 0;       // the socket's name's, or the door's own for a socket named
    int SEAT = 1;         // 2 and on for node<NUMBER>-<SEAT>.sock: another door, the same node
    uint16_t VERSION = 1; // the protocol version spoken, once greeted
    FRAME_READER IN{SIDE::CONSOLE};
    std::string OUTBUF;
    bool WATCHED = false;     // in the loop's epoll set, for reading (and for writing: WATCHED_OUT)
    bool WATCHED_OUT = false; // when OUTBUF holds what the socket would not take yet
    bool GREETED = false;     // its HELLO has come
    bool GONE = false;        // closed at the next turn of the loop
    NODE_STATE AT = NODE_STATE::INTAKE;
    std::string NAME, REASON; // as the door sent them: not yet safe to show
    uint8_t OUTCOME = 0;      // the last page's (OUTCOME_*), 0 before any
    std::string NOTICE;       // the door's last diagnostic, as it sent it: not yet safe to show
    NODE_END END = NODE_END::NONE;
    bool BYE = false;      // the door's BYE has come
    bool ESC_SENT = false; // a lone ESC went from here in the chat: a SHELL may answer it
    // The door's chip clock as first seen here: a frame further ahead than real time
    // allows is a bad frame.
    int64_t CLOCK_POS = -1;
    int64_t CLOCK_NS = 0;
    int64_t PAGED_AT_NS = 0;
    std::string REPLAY; // its screen so far, for showing it again
    // Whether the door sends its chip frames here: on from the start (a version 1 door always
    // does), and for a version 2 door only while this console may play the node's song (it
    // is in focus, or would be if it paged). Once turned on again, its chip frames count
    // from the door's next T_CHIP_STATE (AWAIT_STATE): those still under way from before
    // are passed over.
    bool LISTENING = true;
    bool AWAIT_STATE = false;
    // The door's chip as its frames tell it: registers, and the samples it has rendered.
    uint8_t REGS[256] = {};
    int64_t CONFIRMED = -1;
    platform::SOUND_STREAM* STREAM = nullptr; // the song, while it plays here
    bool SOUND_FAILED = false;                // no output: the bell instead
    int64_t STREAM_T0_NS = 0;
    int64_t STREAM_P0 = 0;
    int64_t BELL_AT_NS = 0;
};

// What the console shows, drawn by the caller.
struct CONSOLE_SCREEN {
    void (*OUT)(const std::string& BYTES);  // bytes for the sysop's terminal as they are
    void (*SHOW)(const NODE& N);            // N has come into focus: its screen again
    void (*PAGED)(const NODE& N) = nullptr; // N has begun to page (a desktop notice, say)
    // Every frame from a door, once this side has taken it (the browser console's view of
    // the pages and the song: the chip frames of the node in focus); null for none. Chip
    // frames passed over (still under way when this console stopped listening) are not.
    void (*FRAME)(const NODE& N, const MESSAGE& M) = nullptr;
    // A diagnostic of N's door (a fault the sysop must hear of; its text as the door sent
    // it, in code page 437, not yet safe to show); null for none.
    void (*NOTICE)(const NODE& N, const std::string& LINE) = nullptr;
};

// One row of the node list: a door attached, or one that went (and why).
struct NODE_ROW {
    std::string LABEL; // "1", "1-2"
    int NUMBER = 0;
    int SEAT = 1;
    bool LIVE = true;
    NODE_STATE AT = NODE_STATE::INTAKE;
    std::string NAME, REASON; // as the door sent them: not yet safe to show
    uint8_t OUTCOME = 0;      // the last page's
    NODE_END END = NODE_END::NONE;
    const NODE* N = nullptr; // the live node; null for one that went
};

struct CONSOLE_RUN {
    bool SINGLE = false;              // one socket named: its screen all the time
    std::string FOLDER;               // the first watched, or the single socket's
    std::vector<std::string> FOLDERS; // every folder watched, and whose journals are read
    std::vector<std::unique_ptr<NODE>> NODES;
    std::deque<NODE_ROW> WENT;          // the nodes that went, newest first (a few)
    NODE_END LAST_END = NODE_END::NONE; // how the last door to go ended
    NODE* FOCUS = nullptr;
    bool LIST_DIRTY = true; // the list of nodes has changed since it was drawn
    int64_t SCANNED_NS = 0;
    std::string SOUND; // the outputs a song plays to (BELLRING_SOUND's forms)
    // The nodes whose door asked for a shell here, in order: each waits for its own.
    std::deque<NODE*> SHELLS_WANTED;
    CONSOLE_SCREEN SCREEN{};
};
// The console's run: one per process, the loop's own (the exit hook reaches the streams
// only through a list of its own, under a lock).
extern CONSOLE_RUN CONSOLE;

// A fresh run playing songs to SOUND, drawing through SCREEN; registers the exit hook
// that completes the songs' files.
void CONSOLE_BEGIN(const std::string& SOUND, CONSOLE_SCREEN SCREEN);
// Watches FOLDER (a private console folder): attaches to every node socket in it now and
// at each CONSOLE_SCAN_IF_DUE.
void CONSOLE_WATCH(const std::string& FOLDER);
// Attaches to the one socket PATH, in focus all the time; false (and why, on stderr) when
// it cannot be used.
bool CONSOLE_ATTACH(const std::string& PATH);
// Looks through the folder again when it is due; new nodes make the list dirty.
void CONSOLE_SCAN_IF_DUE();
// The single socket again, after its door dropped this console; false when it cannot be.
bool CONSOLE_REATTACH();

// Waits up to TIMEOUT_MS for the doors, a break, or KEY_FD (-1 for none) to be readable,
// then takes in every door's frames and sends what waits. True when KEY_FD is readable.
bool CONSOLE_SERVICE(int TIMEOUT_MS, int KEY_FD);
// The sysop's keys to the node in focus (nothing when none is).
void CONSOLE_KEYS(const std::string& KEYS);
// How long the loop may wait, at most MOST_MS, before a song here needs a turn of it: a
// card's next step (it must never run dry), the bell's next ring. A song to files only
// needs none of its own: what it may play grows only with the door's frames, and each
// one wakes the loop anyway.
int CONSOLE_WAIT_MS(int MOST_MS);
// Plays the songs as time passes, never past what the door's chip has rendered; rings the
// bell for a page heard with no sound output.
void CONSOLE_PLAY();
// The doors that went are closed, their songs stopped; the focus goes on to the next
// waiting page (or the list) when the one in focus went.
void CONSOLE_DROP_GONE();

// N in focus (null: the list), its screen shown and its song started when it pages.
void CONSOLE_FOCUS(NODE* N);
// The page that has waited longest, other than the one in focus; null when none.
NODE* CONSOLE_NEXT_PAGING();

// The next door that asked for a shell here, still attached; null when none.
NODE* CONSOLE_NEXT_SHELL();
// The shell for N has ended: its door is told.
void CONSOLE_SHELL_DONE(NODE& N);

// The node list: the doors attached, by node and seat, then those that went, newest first.
std::vector<NODE_ROW> CONSOLE_NODE_LIST();
// Why a node went, in words for the sysop ("the caller hung up", "not answered", ...).
std::string CONSOLE_WHY_GONE(const NODE_ROW& R);
// The page journals of the folders watched (or the single socket's): every page, oldest
// first, those missed since a console last acknowledged them marked UNSEEN.
std::vector<JOURNAL_PAGE> CONSOLE_PAGES();
// The missed pages shown are acknowledged: each folder's seen-mark moved to its newest page.
void CONSOLE_ACK_PAGES();

// Every door told goodbye, and every song stopped (its file completed).
void CONSOLE_BYE();
void CONSOLE_STOP_SONGS();

} // namespace sysop
