// The ROL song: its header and track records, the loaders that walk the song image and
// prime each voice's five record streams, and the scheduler that merges the 55 streams
// into one sequence of events in order of time, kind and voice.
#pragma once
#include <bit>
#include <cstdint>

namespace rol {

static_assert(std::endian::native == std::endian::little, "records mirror the file's bytes");

#pragma pack(push, 1)
// Song header, 201 bytes at offset 0.
//   off size field
//     0    2 MAJOR             int16
//     2    2 MINOR             int16
//     4   40 FILLER1
//    44    2 TICKS_IN_BEAT     int16
//    46    2 BEATS_IN_MEASURE  int16
//    48    2 AXIS_Y            int16
//    50    2 AXIS_X            int16
//    52    1 FILLER2
//    53    1 MUSIC_MODE        0 percussive, else melodic
//    54  143 FILLER3
//   197    4 BASIC_TEMPO       single, kept as raw bits
struct ROL_HEADER {
    int16_t MAJOR;
    int16_t MINOR;
    char FILLER1[40];
    int16_t TICKS_IN_BEAT;
    int16_t BEATS_IN_MEASURE;
    int16_t AXIS_Y;
    int16_t AXIS_X;
    int8_t FILLER2;
    int8_t MUSIC_MODE;
    uint8_t FILLER3[143];
    uint32_t BASIC_TEMPO;
};
static_assert(sizeof(ROL_HEADER) == 201);

//   off size field
//     0    2 NOTE    int16, 0 a rest
//     2    2 DUREE   int16, ticks
struct NOTEEVENT {
    int16_t NOTE;
    int16_t DUREE;
};
static_assert(sizeof(NOTEEVENT) == 4);

//   off size field
//     0    2 TIME         int16
//     2    9 INSTRUMNAME  NUL-terminated within the 9 bytes
//    11    1 FILLER
//    12    2 TIMBREINDEX  int16, not used
struct INSTRUMEVENT {
    int16_t TIME;
    char INSTRUMNAME[9];
    int8_t FILLER;
    int16_t TIMBREINDEX;
};
static_assert(sizeof(INSTRUMEVENT) == 14);

//   off size field
//     0    2 TIME    int16
//     2    4 value   single, raw bits
struct VOLUMEEVENT {
    int16_t TIME;
    uint32_t VOLUME;
};
struct PITCHEVENT {
    int16_t TIME;
    uint32_t PITCH;
};
struct TEMPOEVENT {
    int16_t TIME;
    uint32_t TEMPO;
};
static_assert(sizeof(VOLUMEEVENT) == 6 && sizeof(PITCHEVENT) == 6 && sizeof(TEMPOEVENT) == 6);
#pragma pack(pop)

// The song descriptor.
struct ROL_FILE {
    char F_NAME[40];
    char OUT_NAME[40];
    int16_t ID;
    int16_t OUT_FILE_ID;
    ::rol::ROL_HEADER ROL_HEADER;
};

// Reads the 201-byte header from the song image's position; 1, or 0 on a short read.
int16_t READ_ROL_HEADER(ROL_FILE* ROL);

// One voice's five streams.
struct EVENT {
    NOTEEVENT* NOTE_DATA;
    VOLUMEEVENT* VOL_DATA;
    TEMPOEVENT* TEMPO_DATA;
    INSTRUMEVENT* INSTR_DATA;
    PITCHEVENT* PITCH_DATA;
    int32_t NOTE_SEEK;
    int32_t VOL_SEEK;
    int32_t TEMPO_SEEK;
    int32_t INSTR_SEEK;
    int32_t PITCH_SEEK;
    int16_t NOW_TIME;
    int16_t END_TIME;
    int16_t VOL_COUNT;
    int16_t TEMPO_COUNT;
    int16_t INSTR_COUNT;
    int16_t PITCH_COUNT;
    int16_t NOTE_PTR;
    int16_t VOL_PTR;
    int16_t TEMPO_PTR;
    int16_t INSTR_PTR;
    int16_t PITCH_PTR;
};

constexpr int16_t NR_VOICES = 11;
constexpr int16_t NOTE_BUF_RECS = 64;
constexpr int16_t REC_BUF_RECS = 12;

extern EVENT EVNT_RECS[NR_VOICES];
extern ROL_FILE GLB_ROL;

// Loads the song from the song image (position 0): header, then every voice's streams.
// 1 when the whole song is set up, 0 when the file is not loadable.
int16_t LOAD_FILE(ROL_FILE* ROL);
int16_t LOAD_TEMPO(EVENT* EVENTS, int16_t FILEID, int32_t* COUNT);
int16_t LOAD_NOTES(int16_t FILEID, EVENT* EVNT, int32_t* COUNT, int16_t VOICE);
int16_t LOAD_INSTR(int16_t FILEID, EVENT* EVNT, int32_t* COUNT);
int16_t LOAD_VOLUME(int16_t FILEID, EVENT* EVNT, int32_t* COUNT);
int16_t LOAD_PITCH(int16_t FILEID, EVENT* EVNT, int32_t* COUNT);
int16_t FILL_NOTE_BUFFER(EVENT* EVNT, int16_t FILEID, int16_t VOICE);
int16_t FILL_INSTR_BUFFER(EVENT* EVNT, int16_t FILEID);
int16_t FILL_VOLUME_BUFFER(EVENT* EVNT, int16_t FILEID);
int16_t FILL_PITCH_BUFFER(EVENT* EVNT, int16_t FILEID);
int16_t FILL_TEMPO_BUFFER(EVENT* EVNT, int16_t FILEID);

// Event kinds.
constexpr int16_t EV_NONE = 0;
constexpr int16_t EV_INSTRUMENT = 1;
constexpr int16_t EV_VOLUME = 2;
constexpr int16_t EV_PITCH = 3;
constexpr int16_t EV_TEMPO = 4;
constexpr int16_t EV_NOTE = 5;

// Takes (null when a refill failed) and put-backs of one stream.
NOTEEVENT* GET_NOTE_EVENT(EVENT* EVNT, int16_t VOICE);
INSTRUMEVENT* GET_INSTR_EVENT(EVENT* EVNT, int16_t VOICE);
VOLUMEEVENT* GET_VOL_EVENT(EVENT* EVNT, int16_t VOICE);
PITCHEVENT* GET_PITCH_EVENT(EVENT* EVNT, int16_t VOICE);
TEMPOEVENT* GET_TEMPO_EVENT(EVENT* EVNT, int16_t VOICE);
void UNDO_NOTE_EVENT(EVENT* EVNT);
void UNDO_INSTR_EVENT(EVENT* EVNT);
void UNDO_VOL_EVENT(EVENT* EVNT);
void UNDO_PITCH_EVENT(EVENT* EVNT);
void UNDO_TEMPO_EVENT(EVENT* EVNT);

// The kind VOICE offers next (0 if none), its time in SOONEST (-1 if none).
int16_t VOICE_EVENT_SEARCH(int16_t VOICE, int16_t* SOONEST);
// The kind of the song's next event; its voice in VOICE. Takes nothing.
int16_t NEXT_EVENT_SEARCH(int16_t* VOICE);
// Takes the song's next event: its kind (0 at the end of the song, VOICE 0, BUFFER left
// as it was), its voice, and a pointer to its record, valid until the next call.
int16_t FIND_NEXT_EVENT(int16_t* VOICE, void** BUFFER);
// Puts the last event taken of that kind and voice back; other kinds do nothing.
void UNDO_EVENT(int16_t EVENT, int16_t VOICE);

// Releases every stream buffer and clears the streams (the end of playing, and tests).
void FREE_STREAMS();
void ROL_RESET(); // FREE_STREAMS, and GLB_ROL cleared

} // namespace rol
