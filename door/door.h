// The paging door: the run from start to exit (MAIN), the three text files it reads and
// writes, the page loop, the chat, and the two break handlers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace door {

// MAIN ends the program on every way out, through platform::EXIT: it never returns. The
// break handlers answer 0, with which the platform ends the program. DROP_PATH names the
// drop file, or is null to look for one in the current folder.
int MAIN(const char* DROP_PATH);
int16_t NORMBREAK();
int16_t MYBREAK();

void DOOR_RESET(); // every value back to its program-start state

// `bellring --check`: every fault of BELLRING.CFG, the song and the bank in the current
// folder on standard output, one line each; 0 when the folder would page, else 1.
int CHECK();

// The faults of the song and the bank as the player would load them, one line each
// ("NAME: CAUSE."); none when both are ready.
std::vector<std::string> MUSIC_FAULTS(const char* SONG, const char* BANK);
// The current folder, as the messages name it.
std::string FOLDER();
// Why the DOS layer could not open NAME (ERR its errno): "NAME: not found in FOLDER." and
// the like; "" when the DOS layer has said it already (not a regular file).
std::string OPEN_FAULT(const std::string& NAME, int ERR);

} // namespace door
