// The melody player: the song's and the bank's set-up, the instrument cache, the
// conversion of the song's single-precision values, the dispatch of events to the sound
// driver, and the pump that keeps the driver's queue fed and repeats the song.
#pragma once
#include <cstdint>

#include "bank/bank.h"
#include "rol/rol.h"

namespace player {

constexpr int32_t SONG_IMAGE_BYTES = 60000;
constexpr int32_t BANK_IMAGE_BYTES = 20000;

// One node of the instrument cache.
struct INS_LIST {
    INS_LIST* NEXT;
    char INSTR_NAME[10];
    bank::TIMBRE TIMBRE;
};

extern rol::ROL_FILE ROL;
extern uint8_t* FBUF;
extern uint8_t* IBUF;
extern bank::BANKREC BNK_REC;
extern bank::BANKPTR BNK_PTR;
extern int16_t TICKPERBEAT;
extern int8_t NOTPERCUSMODE;
extern int16_t BASICTEMPO;
extern INS_LIST* INSTR_LIST;
extern int16_t CURRENT_VOICE;
extern int16_t ACTIVE;
extern int16_t MUSPLAY;
extern int16_t NMON;
extern int16_t PLYRESULT;

// SETUP_MELO's results.
constexpr int16_t SETUP_READY = 0;
constexpr int16_t SETUP_NO_SONG_FILE = -2; // the song file cannot be opened
constexpr int16_t SETUP_NO_SONG = -3;      // the song cannot be loaded
constexpr int16_t SETUP_NO_BANK = -6;      // the bank cannot be set up

// Set-up: SETUP_READY, or why not. INITFLAG 0 is a repeat, which ignores both names.
int16_t SETUP_MELO(const char* FILENAME, const char* BANKNAME, int16_t INITFLAG);
int16_t SETUP_BANK(const char* BANKNAME, bank::BANKPTR BANK_PTR);
void INIT_CARD();
void INIT_VARS();
bank::TIMBRE* LOAD_TIMBRE(const char* INSTNAME);
void FREEBUFS();
int32_t FLOAT_TO_INT(uint32_t F);
void UNINIT();

// The senders' results: the event handed over (or skipped), or refused by a full queue.
constexpr int16_t SEND_HANDED = 0;
constexpr int16_t SEND_REFUSED = -1;

// Dispatch: 1 the driver refused an event (sent first next time), 0 all handed over.
int16_t SEND_MELO();
int16_t SEND_NOTE(int16_t VOICE, const rol::NOTEEVENT* NEVENT);
int16_t SEND_VOLUME(int16_t VOICE, const rol::VOLUMEEVENT* VEVENT);
int16_t SEND_PITCH(int16_t VOICE, const rol::PITCHEVENT* PEVENT);
int16_t SEND_INSTRUMENT(int16_t VOICE, const rol::INSTRUMEVENT* IEVENT);
int16_t SEND_TEMPO(const rol::TEMPOEVENT* TEVENT);
void TURN_ON_DRIVER();
void TURN_OFF_DRIVER();

// The pump.
void SETVARS();
void DOMUS(int16_t REPFLAG);

// For tests: releases the cache, the images and the streams; every value back to its
// program-start state.
void PLAYER_RESET();

} // namespace player
