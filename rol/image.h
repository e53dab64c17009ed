// The in-memory file image: a song or bank file read whole into a buffer, read back with
// positioned seeks and reads. Two instances with their own state: the song's (BUFINIT,
// MYLSEEK, MYREAD) and the bank's (BUFINIT2, MYLSEEK2, MYREAD2).
#pragma once
#include <cstdint>

namespace rol {

// Song instance.
extern uint8_t* FBUF2; // image base
extern int32_t BUFPOS; // offset of the next byte to read
extern int32_t BUFCAP; // the image's capacity in bytes
extern int32_t BUFLEN; // how many bytes of it the file filled
// Bank instance.
extern uint8_t* FBUF3;
extern int32_t BUFPOS2;
extern int32_t BUFCAP2;
extern int32_t BUFLEN2;

// FB: the image's first byte; CAPACITY: its size; FILLED: the bytes the file filled.
void BUFINIT(uint8_t* FB, int32_t CAPACITY, int32_t FILLED);
void BUFINIT2(uint8_t* FB, int32_t CAPACITY, int32_t FILLED);
// Sets the position (from the start of the image; HANDLE and FROMWHERE are ignored) and
// returns it.
int32_t MYLSEEK(int16_t HANDLE, int32_t OFFSET, int16_t FROMWHERE);
int32_t MYLSEEK2(int16_t HANDLE, int32_t OFFSET, int16_t FROMWHERE);
// Copies LEN bytes from the position on and advances it by LEN; returns LEN. Bytes that
// lie outside the image's capacity read as zero: nothing is read outside the image.
int16_t MYREAD(int16_t HANDLE, void* BUF, uint16_t LEN);
int16_t MYREAD2(int16_t HANDLE, void* BUF, uint16_t LEN);

void IMAGE_RESET(); // both instances back to no image

} // namespace rol
