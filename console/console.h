// The remote console: the caller's line through the FOSSIL link with every character also
// shown on the local screen and the carrier watched, and the line editor that takes
// typed input from the caller and the local keyboard at once.
#pragma once
#include <cstdint>

namespace console {

extern int16_t PORT;    // zero-based FOSSIL port; -1 local mode
extern int16_t ANSI;    // 1: the caller takes ANSI sequences
extern int16_t CHCOLOR; // 1 while the chat runs
extern int16_t CURCOL;  // typing colour sent last: 0 none, 1 sysop, 2 caller
// The colour of the line's text where no typing colour is sent (the prompt's, a chat in
// local mode): the rest of its ANSI sequence after ESC, sent again when the line is shown
// after the sysop's shell. Null for none.
extern const char* TEXTCOLOR;
// Seconds without any input after which MYSCANF gives up on its line (0: never); set
// to 1 by a line given up on.
extern int16_t IDLE;
extern int16_t TIMEDOUT;

// These may end the program, through platform::EXIT, which never returns: FOSINIT (no
// FOSSIL answers: status 1), CARRIER (carrier lost: status 0), every send (CARRIER after
// it, and its local output's break test), MYGETC and MYSCANF (the key test's break test;
// MYSCANF's CARRIER). The others always return.
void FOSINIT();
void FOSUNINIT();
void CARRIER();
void SENDCHAR(int8_t CH);
// Blanks every ESC in STR (in the caller's text), sends it with "\n" as LF CR.
void SENDSTR(char* STR);
void SENDSTR(const char* STR); // a constant text, sent through a writable copy
void SENDSTRONLY(char* STR);
uint8_t GETSCR(int16_t XPOS, int16_t YPOS);

int8_t MYGETC();
void MYSCANF(char* STRTOASK, int16_t MAXLEN);

void CONSOLE_RESET(); // every value back to 0
} // namespace console
