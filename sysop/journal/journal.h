// The page journal: every page's outcome, one line each, in pages.tsv beside the console
// sockets (in the console folder), and the seen-mark that says up to which page a console
// has shown the missed ones. Plain POSIX; written by the door, read by `ringtool pages`
// and `ringtool console`. Names in this room are upper case, as in the door's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sysop {

// One record, one line of pages.tsv, its fields separated by tabs (the texts never hold a
// control character: each is a blank there):
//   TIME     2024-05-01T12:34:56.789Z, UTC, fixed width: records sort by it
//   NODE     the door's node, as its console socket's name gives it: "1", "1-2"
//   OUTCOME  answered, aborted, missed, hungup, refused (OUTCOME_WORD)
//   WAITED   the whole seconds the caller waited for the answer
//   CALLER   the caller's name
//   REASON   the caller's reason
struct PAGE_RECORD {
    std::string TIME;
    std::string NODE;
    uint8_t OUTCOME = 0; // OUTCOME_* of sysop/wire/wire.h
    int64_t WAITED_S = 0;
    std::string CALLER, REASON;
};

constexpr const char* JOURNAL_NAME = "pages.tsv";
constexpr const char* SEEN_NAME = "pages.seen";  // one line: the TIME of the newest page seen
constexpr size_t JOURNAL_MAX_BYTES = 256u << 10; // past this the oldest half is dropped

// The current time as a record's TIME.
std::string JOURNAL_TIME_NOW();
// The line of a record (its newline ended), and a line read back; false for a line that
// is not a record.
std::string JOURNAL_LINE(const PAGE_RECORD& R);
bool JOURNAL_PARSE(const std::string& LINE, PAGE_RECORD* R);

// Appends R to the journal at PATH as one write of one whole line (O_APPEND, under a lock
// that the replacing of a full journal also takes). A journal past MAX_BYTES is first
// replaced, complete, by its newer half. False, and why in WHY, when it cannot be written.
bool JOURNAL_APPEND(const std::string& PATH, const PAGE_RECORD& R, std::string* WHY,
                    size_t MAX_BYTES = JOURNAL_MAX_BYTES);
// The records of the journal at PATH, oldest first; lines that are not records are passed
// over. Empty when there is no journal.
std::vector<PAGE_RECORD> JOURNAL_READ(const std::string& PATH);

// The seen-mark of FOLDER's journal: the TIME of the newest page a console has shown and
// the sysop acknowledged; "" when none.
std::string SEEN_READ(const std::string& FOLDER);
// Written as a complete new file that replaces the old; false when it cannot be.
bool SEEN_WRITE(const std::string& FOLDER, const std::string& TIME);

// A page record as the console and `ringtool pages` have it: which folder's journal.
struct JOURNAL_PAGE {
    PAGE_RECORD R;
    std::string FOLDER;
    bool UNSEEN = false; // missed (or the caller gave up), newer than the seen-mark
};
// The records of every folder's journal, oldest first.
std::vector<JOURNAL_PAGE> JOURNAL_GATHER(const std::vector<std::string>& FOLDERS);

} // namespace sysop
