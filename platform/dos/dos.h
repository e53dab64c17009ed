// The DOS services the door's Parts use, on Linux: files in the current folder (DOS text
// reading, one-write appends, binary reads), DOS-style name lookup, date and time of day,
// and the C library's decimal scan.
#pragma once
#include <cstdint>

namespace platform {

// Names: a name that does not exist as written is looked up case-insensitively in its
// folder; a backslash counts as a folder separator.

// Binary files. A handle is a small number, -1 when the file cannot be opened.
// MODE 0 opens for reading only, anything else for reading and writing; never creates.
// The files read (binary and text) must be regular files: anything else (a FIFO, a
// device, a folder) is refused at once with a diagnostic ("NAME: not a regular file")
// and errno EINVAL, so that the caller's own message need not say it again.
int16_t DOS_OPEN(const char* NAME, int16_t MODE);
int16_t DOS_CLOSE(int16_t HANDLE);                        // 0, or -1 (not open)
int32_t DOS_READ(int16_t HANDLE, void* BUF, int32_t LEN); // bytes read, -1 on error
int32_t DOS_FILESIZE(int16_t HANDLE);                     // -1 on error

// Text files, read as DOS text mode reads them: CR LF reads as "\n", Ctrl-Z ends the file.
struct TEXTFILE;
TEXTFILE* TEXT_OPEN(const char* NAME); // null when it cannot be opened
// As fgets: at most N-1 bytes, the newline included when it fits; null at the end.
char* TEXT_GETS(char* BUF, int16_t N, TEXTFILE* FILE);
void TEXT_CLOSE(TEXTFILE* FILE);

// Appends LEN bytes to the file (created if missing) in a single write, so records of
// several nodes never interleave. 0 on success, -1 when it cannot be opened or written:
// a symbolic link in its place and anything but a regular file are refused, and a record
// not written whole is taken back (the file keeps its old length). On -1, errno says
// why (ELOOP a symbolic link, EINVAL not a regular file, ENOSPC a record cut short).
int16_t APPEND_RECORD(const char* NAME, const char* DATA, int32_t LEN);

struct DOSTIME {
    int16_t HOUR, MINUTE, SECOND, HUNDREDTHS;
};
struct DOSDATE {
    int16_t DAY, MONTH, YEAR;
};
// From the system clock in the local time zone.
void GETTIME(DOSTIME* TIME);
void GETDATE(DOSDATE* DATE);
// Milliseconds from a clock that only runs forward (the BIOS tick count's part): for
// timeouts, whatever the time of day does.
int64_t TICKS_MS();

// "%d" as scanf reads it: blanks skipped, a sign, then at least one decimal digit. On a
// match the value is stored and *TEXT moves past the number; otherwise nothing changes.
// Digits past DECIMAL_CAP no longer count: a number too long for any field stays beyond
// every range check instead of wrapping into one.
constexpr int64_t DECIMAL_CAP = 1000000000000;
bool SCAN_DECIMAL(const char** TEXT, int64_t* VALUE);

} // namespace platform
