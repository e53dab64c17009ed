// The paging door: the run from start to exit (MAIN), the three text files it reads and
// writes, the page loop, the chat, and the two break handlers.
#pragma once
#include <cstdint>

namespace door {

// MAIN ends the program on every way out, through platform::EXIT: it never returns. The
// break handlers answer 0, with which the platform ends the program. DROP_PATH names the
// drop file, or is null to look for one in the current folder.
int MAIN(const char* DROP_PATH);
int16_t NORMBREAK();
int16_t MYBREAK();

void DOOR_RESET(); // every value back to its program-start state

} // namespace door
