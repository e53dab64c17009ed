// The ROL song reader: the header read, the walk that locates every track and primes the
// eleven voices' five record streams, the refills, the takes and put-backs, and the
// scheduler that hands the streams out as one sequence ordered by time, kind and voice.
#include "rol/rol.h"

#include <cstdlib>
#include <cstring>

#include "rol/image.h"

namespace rol {

EVENT EVNT_RECS[NR_VOICES];
ROL_FILE GLB_ROL;

namespace {

// Layout of the file after the header, as the walk meets it:
//   201     2  tempo count T
//   203  6×T   T tempo records (6 bytes of room when T <= 0)
//          15  skipped field
//   then per voice 0..10:
//           2  END_TIME
//         4×k  note records, k the fewest whose durations reach END_TIME
//          15  skipped field
//           2  instrument count n, then 14×n bytes, then a 15-byte field
//           2  volume count n, then 6×n bytes, then a 15-byte field
//           2  pitch count n, then 6×n bytes, then a 15-byte field
constexpr int32_t HEADER_SIZE = 201;
constexpr int32_t SKIPPED_FIELD = 15;
constexpr int32_t TEMPO_ROOM = 6;
constexpr uint16_t NOTE_WINDOW = NOTE_BUF_RECS * sizeof(NOTEEVENT); // 256 bytes

// Signed 16-bit sum, wrapping as the 16-bit arithmetic of the song's times does.
int16_t ADD16(int16_t A, int16_t B) {
    return static_cast<int16_t>(A + B);
}
int16_t SUB16(int16_t A, int16_t B) {
    return static_cast<int16_t>(A - B);
}

// The walk needs the bytes [FROM, FROM + LEN) to lie inside the file: a song that ends
// before them is truncated and not loadable.
bool IN_FILE(int32_t FROM, int32_t LEN) {
    return FROM >= 0 && LEN >= 0 && static_cast<int64_t>(FROM) + LEN <= BUFLEN;
}

int16_t MIN12(int16_t N) {
    return N < REC_BUF_RECS ? N : REC_BUF_RECS;
}

// Stream buffers; never empty, so a null result always means the allocation failed.
template <typename T>
T* NEW_BUFFER(int32_t RECS) {
    const size_t BYTES = RECS > 0 ? static_cast<size_t>(RECS) * sizeof(T) : 1;
    return static_cast<T*>(std::calloc(1, BYTES));
}

// Releases the buffers of the previous load; the tempo buffer belongs to voice 0 and the
// other voices only carry copies of its pointer.
void RELEASE_BUFFERS() {
    std::free(EVNT_RECS[0].TEMPO_DATA);
    for (EVENT& E : EVNT_RECS) {
        std::free(E.NOTE_DATA);
        std::free(E.VOL_DATA);
        std::free(E.INSTR_DATA);
        std::free(E.PITCH_DATA);
        E.NOTE_DATA = nullptr;
        E.VOL_DATA = nullptr;
        E.TEMPO_DATA = nullptr;
        E.INSTR_DATA = nullptr;
        E.PITCH_DATA = nullptr;
    }
}

// One refill of a counted stream: min(records not yet taken, 12) records from its seek
// position; on a short read nothing changes.
template <typename T>
int16_t FILL_RECORDS(T* DATA, int32_t& SEEK, int16_t COUNT, int16_t& PTR, int16_t FILEID) {
    const size_t RECS = COUNT > 0 ? static_cast<size_t>(MIN12(COUNT)) : 0;
    const uint16_t READ_SIZE = static_cast<uint16_t>(RECS * sizeof(T)); // at most 12 records
    MYLSEEK(FILEID, SEEK, 0);
    if (MYREAD(FILEID, DATA, READ_SIZE) != static_cast<int16_t>(READ_SIZE)) return 0;
    PTR = 0;
    SEEK += READ_SIZE;
    return 1;
}

// A counted track: its count, then COUNT records of RECSIZE bytes, then a skipped field.
template <typename T>
int16_t LOAD_TRACK(int16_t FILEID, T*& DATA, int32_t& SEEK, int16_t& COUNT_FIELD, int16_t& PTR,
                   int32_t* COUNT) {
    if (!IN_FILE(*COUNT, 2)) return 0;
    if (MYREAD(FILEID, &COUNT_FIELD, 2) != 2) return 0;
    *COUNT += 2;
    if (COUNT_FIELD < 0) return 0;
    SEEK = *COUNT;
    const int32_t BYTES = static_cast<int32_t>(COUNT_FIELD) * static_cast<int32_t>(sizeof(T));
    if (!IN_FILE(*COUNT, BYTES)) return 0;
    DATA = NEW_BUFFER<T>(MIN12(COUNT_FIELD));
    if (DATA == nullptr) return 0;
    if (FILL_RECORDS(DATA, SEEK, COUNT_FIELD, PTR, FILEID) == 0) return 0;
    *COUNT += BYTES + SKIPPED_FIELD;
    MYLSEEK(FILEID, *COUNT, 0);
    return 1;
}

// The TIME of the record a counted stream's next take returns: in the buffer while the
// pointer is below 12, else the first record of the next refill, at the seek position.
// The image position is kept as it was.
template <typename T>
int16_t NEXT_TIME(const T* DATA, int32_t SEEK, int16_t PTR) {
    if (PTR < REC_BUF_RECS) return DATA[PTR].TIME;
    const int32_t SAVED = BUFPOS;
    int16_t TIME = 0;
    MYLSEEK(GLB_ROL.ID, SEEK, 0);
    MYREAD(GLB_ROL.ID, &TIME, 2);
    BUFPOS = SAVED;
    return TIME;
}

// A take from a counted stream: refill when the buffer is used up, then hand out the
// record at the pointer. A stream with nothing left hands out nothing.
template <typename T>
T* TAKE(T* DATA, int32_t& SEEK, int16_t& COUNT, int16_t& PTR) {
    if (COUNT <= 0 || DATA == nullptr) return nullptr;
    if (PTR >= REC_BUF_RECS && FILL_RECORDS(DATA, SEEK, COUNT, PTR, GLB_ROL.ID) == 0)
        return nullptr;
    const int16_t N = PTR;
    PTR = static_cast<int16_t>(N + 1);
    COUNT = static_cast<int16_t>(COUNT - 1);
    return &DATA[N];
}

// Only a record that was taken can be put back: a pointer at 0, or a stream whose buffer
// a later load released, has nothing behind it.
template <typename T>
void UNTAKE(const T* DATA, int16_t& COUNT, int16_t& PTR) {
    if (PTR <= 0 || DATA == nullptr) return;
    PTR = static_cast<int16_t>(PTR - 1);
    COUNT = static_cast<int16_t>(COUNT + 1);
}

} // namespace

int16_t READ_ROL_HEADER(ROL_FILE* ROL) {
    const bool WHOLE = IN_FILE(BUFPOS, HEADER_SIZE);
    if (MYREAD(ROL->ID, &ROL->ROL_HEADER, HEADER_SIZE) != HEADER_SIZE) return 0;
    return WHOLE ? 1 : 0;
}

int16_t FILL_NOTE_BUFFER(EVENT* EVNT, int16_t FILEID, int16_t) {
    MYLSEEK(FILEID, EVNT->NOTE_SEEK, 0);
    if (MYREAD(FILEID, EVNT->NOTE_DATA, NOTE_WINDOW) < 0) return 0;
    EVNT->NOTE_SEEK += NOTE_WINDOW;
    EVNT->NOTE_PTR = 0;
    return 1;
}

int16_t FILL_INSTR_BUFFER(EVENT* EVNT, int16_t FILEID) {
    return FILL_RECORDS(EVNT->INSTR_DATA, EVNT->INSTR_SEEK, EVNT->INSTR_COUNT, EVNT->INSTR_PTR,
                        FILEID);
}
int16_t FILL_VOLUME_BUFFER(EVENT* EVNT, int16_t FILEID) {
    return FILL_RECORDS(EVNT->VOL_DATA, EVNT->VOL_SEEK, EVNT->VOL_COUNT, EVNT->VOL_PTR, FILEID);
}
int16_t FILL_PITCH_BUFFER(EVENT* EVNT, int16_t FILEID) {
    return FILL_RECORDS(EVNT->PITCH_DATA, EVNT->PITCH_SEEK, EVNT->PITCH_COUNT, EVNT->PITCH_PTR,
                        FILEID);
}
int16_t FILL_TEMPO_BUFFER(EVENT* EVNT, int16_t FILEID) {
    return FILL_RECORDS(EVNT->TEMPO_DATA, EVNT->TEMPO_SEEK, EVNT->TEMPO_COUNT, EVNT->TEMPO_PTR,
                        FILEID);
}

int16_t LOAD_TEMPO(EVENT* EVENTS, int16_t FILEID, int32_t* COUNT) {
    EVENT& V0 = EVENTS[0];
    MYLSEEK(FILEID, *COUNT, 0);
    if (!IN_FILE(*COUNT, 2)) return 0;
    if (MYREAD(FILEID, &V0.TEMPO_COUNT, 2) != 2) return 0;
    *COUNT += 2;
    V0.TEMPO_SEEK = *COUNT;
    if (V0.TEMPO_COUNT > 0) {
        const int32_t BYTES = static_cast<int32_t>(V0.TEMPO_COUNT) * 6;
        if (!IN_FILE(*COUNT, BYTES)) return 0;
        V0.TEMPO_DATA = NEW_BUFFER<TEMPOEVENT>(MIN12(V0.TEMPO_COUNT));
        if (V0.TEMPO_DATA == nullptr) return 0;
        if (FILL_TEMPO_BUFFER(&V0, FILEID) == 0) return 0;
        for (int16_t V = 1; V < NR_VOICES; ++V) {
            EVENTS[V].TEMPO_DATA = V0.TEMPO_DATA;
            EVENTS[V].TEMPO_COUNT = 0;
            EVENTS[V].TEMPO_SEEK = V0.TEMPO_SEEK;
            EVENTS[V].TEMPO_PTR = 0;
        }
        *COUNT += BYTES;
    } else {
        *COUNT += TEMPO_ROOM;
    }
    MYLSEEK(FILEID, *COUNT, 0);
    return 1;
}

int16_t LOAD_NOTES(int16_t FILEID, EVENT* EVNT, int32_t* COUNT, int16_t VOICE) {
    if (!IN_FILE(*COUNT, 2)) return 0;
    if (MYREAD(FILEID, &EVNT->END_TIME, 2) < 0) return 0;
    *COUNT += 2;
    EVNT->NOW_TIME = 0;
    EVNT->NOTE_SEEK = *COUNT;
    EVNT->NOTE_DATA = NEW_BUFFER<NOTEEVENT>(NOTE_BUF_RECS);
    if (EVNT->NOTE_DATA == nullptr) return 0;
    if (FILL_NOTE_BUFFER(EVNT, FILEID, VOICE) == 0) return 0;

    // Count the records through a scratch copy of the stream with its own window, so the
    // voice's buffer and positions stay as loaded. The scan stops at the file's end.
    NOTEEVENT WINDOW[NOTE_BUF_RECS];
    EVENT SCRATCH = *EVNT;
    SCRATCH.NOTE_DATA = WINDOW;
    std::memcpy(WINDOW, EVNT->NOTE_DATA, NOTE_WINDOW);
    int16_t TIME = 0;
    while (TIME < EVNT->END_TIME) {
        int16_t I = 0;
        while (EVNT->END_TIME > TIME && I < NOTE_BUF_RECS) {
            if (!IN_FILE(*COUNT + 4 * I, 4)) return 0;
            TIME = ADD16(TIME, WINDOW[I].DUREE);
            ++I;
        }
        *COUNT += 4 * I;
        if (TIME < EVNT->END_TIME && FILL_NOTE_BUFFER(&SCRATCH, FILEID, VOICE) == 0) return 0;
    }
    *COUNT += SKIPPED_FIELD;
    MYLSEEK(FILEID, *COUNT, 0);
    return 1;
}

int16_t LOAD_INSTR(int16_t FILEID, EVENT* EVNT, int32_t* COUNT) {
    return LOAD_TRACK(FILEID, EVNT->INSTR_DATA, EVNT->INSTR_SEEK, EVNT->INSTR_COUNT,
                      EVNT->INSTR_PTR, COUNT);
}
int16_t LOAD_VOLUME(int16_t FILEID, EVENT* EVNT, int32_t* COUNT) {
    return LOAD_TRACK(FILEID, EVNT->VOL_DATA, EVNT->VOL_SEEK, EVNT->VOL_COUNT, EVNT->VOL_PTR,
                      COUNT);
}
int16_t LOAD_PITCH(int16_t FILEID, EVENT* EVNT, int32_t* COUNT) {
    return LOAD_TRACK(FILEID, EVNT->PITCH_DATA, EVNT->PITCH_SEEK, EVNT->PITCH_COUNT,
                      EVNT->PITCH_PTR, COUNT);
}

namespace {

int16_t LOAD_ALL(ROL_FILE* ROL) {
    GLB_ROL = *ROL;
    if (READ_ROL_HEADER(ROL) == 0) return 0;
    GLB_ROL.ROL_HEADER = ROL->ROL_HEADER;
    const int16_t ID = ROL->ID;
    int32_t COUNT = HEADER_SIZE;
    if (LOAD_TEMPO(EVNT_RECS, ID, &COUNT) == 0) return 0;
    COUNT += SKIPPED_FIELD;
    if (MYLSEEK(ID, COUNT, 0) < 0) return 0;
    for (int16_t I = 0; I < NR_VOICES; ++I) {
        EVENT* E = &EVNT_RECS[I];
        if (LOAD_NOTES(ID, E, &COUNT, I) == 0 || LOAD_INSTR(ID, E, &COUNT) == 0 ||
            LOAD_VOLUME(ID, E, &COUNT) == 0 || LOAD_PITCH(ID, E, &COUNT) == 0)
            return 0;
    }
    return 1;
}

} // namespace

int16_t LOAD_FILE(ROL_FILE* ROL) {
    // A repeat load gives back the previous load's buffers first: their sizes depend only
    // on the song, so the memory held stays the same however often the song repeats.
    RELEASE_BUFFERS();
    if (LOAD_ALL(ROL) == 1) return 1;
    // A song that is not loadable leaves no half-primed streams behind: nothing is offered.
    FREE_STREAMS();
    return 0;
}

NOTEEVENT* GET_NOTE_EVENT(EVENT* EVNT, int16_t VOICE) {
    if (EVNT->NOTE_DATA == nullptr) return nullptr;
    if (EVNT->NOTE_PTR >= NOTE_BUF_RECS && FILL_NOTE_BUFFER(EVNT, GLB_ROL.ID, VOICE) == 0)
        return nullptr;
    const int16_t N = EVNT->NOTE_PTR;
    EVNT->NOW_TIME = ADD16(EVNT->NOW_TIME, EVNT->NOTE_DATA[N].DUREE);
    EVNT->NOTE_PTR = static_cast<int16_t>(N + 1);
    return &EVNT->NOTE_DATA[N];
}

INSTRUMEVENT* GET_INSTR_EVENT(EVENT* EVNT, int16_t) {
    return TAKE(EVNT->INSTR_DATA, EVNT->INSTR_SEEK, EVNT->INSTR_COUNT, EVNT->INSTR_PTR);
}
VOLUMEEVENT* GET_VOL_EVENT(EVENT* EVNT, int16_t) {
    return TAKE(EVNT->VOL_DATA, EVNT->VOL_SEEK, EVNT->VOL_COUNT, EVNT->VOL_PTR);
}
PITCHEVENT* GET_PITCH_EVENT(EVENT* EVNT, int16_t) {
    return TAKE(EVNT->PITCH_DATA, EVNT->PITCH_SEEK, EVNT->PITCH_COUNT, EVNT->PITCH_PTR);
}
TEMPOEVENT* GET_TEMPO_EVENT(EVENT* EVNT, int16_t) {
    return TAKE(EVNT->TEMPO_DATA, EVNT->TEMPO_SEEK, EVNT->TEMPO_COUNT, EVNT->TEMPO_PTR);
}

void UNDO_NOTE_EVENT(EVENT* EVNT) {
    if (EVNT->NOTE_PTR <= 0 || EVNT->NOTE_DATA == nullptr) return;
    EVNT->NOTE_PTR = static_cast<int16_t>(EVNT->NOTE_PTR - 1);
    EVNT->NOW_TIME = SUB16(EVNT->NOW_TIME, EVNT->NOTE_DATA[EVNT->NOTE_PTR].DUREE);
}
void UNDO_INSTR_EVENT(EVENT* EVNT) {
    UNTAKE(EVNT->INSTR_DATA, EVNT->INSTR_COUNT, EVNT->INSTR_PTR);
}
void UNDO_VOL_EVENT(EVENT* EVNT) {
    UNTAKE(EVNT->VOL_DATA, EVNT->VOL_COUNT, EVNT->VOL_PTR);
}
void UNDO_PITCH_EVENT(EVENT* EVNT) {
    UNTAKE(EVNT->PITCH_DATA, EVNT->PITCH_COUNT, EVNT->PITCH_PTR);
}
void UNDO_TEMPO_EVENT(EVENT* EVNT) {
    UNTAKE(EVNT->TEMPO_DATA, EVNT->TEMPO_COUNT, EVNT->TEMPO_PTR);
}

int16_t VOICE_EVENT_SEARCH(int16_t VOICE, int16_t* SOONEST) {
    if (VOICE < 0 || VOICE >= NR_VOICES) {
        *SOONEST = -1;
        return EV_NONE;
    }
    const EVENT& E = EVNT_RECS[VOICE];
    int16_t TIMES[6] = {-1, -1, -1, -1, -1, -1};
    if (E.NOW_TIME < E.END_TIME) TIMES[EV_NOTE] = E.NOW_TIME;
    if (E.TEMPO_COUNT > 0) TIMES[EV_TEMPO] = NEXT_TIME(E.TEMPO_DATA, E.TEMPO_SEEK, E.TEMPO_PTR);
    if (E.INSTR_COUNT > 0)
        TIMES[EV_INSTRUMENT] = NEXT_TIME(E.INSTR_DATA, E.INSTR_SEEK, E.INSTR_PTR);
    if (E.PITCH_COUNT > 0) TIMES[EV_PITCH] = NEXT_TIME(E.PITCH_DATA, E.PITCH_SEEK, E.PITCH_PTR);
    if (E.VOL_COUNT > 0) TIMES[EV_VOLUME] = NEXT_TIME(E.VOL_DATA, E.VOL_SEEK, E.VOL_PTR);
    int16_t BEST = EV_NONE;
    for (int16_t K = EV_INSTRUMENT; K <= EV_NOTE; ++K)
        if (TIMES[K] >= 0 && (TIMES[BEST] < 0 || TIMES[K] < TIMES[BEST])) BEST = K;
    *SOONEST = TIMES[BEST];
    return BEST;
}

int16_t NEXT_EVENT_SEARCH(int16_t* VOICE) {
    int16_t EVENTS[NR_VOICES];
    int16_t TIMES[NR_VOICES];
    int32_t PTIMES[NR_VOICES];
    for (int16_t V = 0; V < NR_VOICES; ++V) EVENTS[V] = VOICE_EVENT_SEARCH(V, &TIMES[V]);
    int16_t S = 0;
    for (int16_t V = 1; V < NR_VOICES; ++V)
        if (TIMES[V] >= 0 && (TIMES[S] < 0 || TIMES[V] < TIMES[S])) S = V;
    const int16_t SOONEST = TIMES[S];
    for (int16_t V = 0; V < NR_VOICES; ++V)
        if (TIMES[V] > SOONEST) TIMES[V] = -1;
    for (int16_t V = 0; V < NR_VOICES; ++V)
        PTIMES[V] = TIMES[V] < 0 ? -1 : (static_cast<int32_t>(TIMES[V]) + 1) * EVENTS[V];
    int16_t C = 0;
    for (int16_t V = 1; V < NR_VOICES; ++V)
        if (PTIMES[V] >= 0 && (PTIMES[C] < 0 || PTIMES[V] < PTIMES[C])) C = V;
    *VOICE = C;
    return EVENTS[C];
}

int16_t FIND_NEXT_EVENT(int16_t* VOICE, void** BUFFER) {
    const int16_t KIND = NEXT_EVENT_SEARCH(VOICE);
    EVENT* E = &EVNT_RECS[*VOICE];
    switch (KIND) {
    case EV_INSTRUMENT:
        *BUFFER = GET_INSTR_EVENT(E, *VOICE);
        break;
    case EV_VOLUME:
        *BUFFER = GET_VOL_EVENT(E, *VOICE);
        break;
    case EV_PITCH:
        *BUFFER = GET_PITCH_EVENT(E, *VOICE);
        break;
    case EV_TEMPO:
        *BUFFER = GET_TEMPO_EVENT(E, *VOICE);
        break;
    case EV_NOTE:
        *BUFFER = GET_NOTE_EVENT(E, *VOICE);
        break;
    default:
        break;
    }
    return KIND;
}

void UNDO_EVENT(int16_t EVENT, int16_t VOICE) {
    if (VOICE < 0 || VOICE >= NR_VOICES) return;
    ::rol::EVENT* E = &EVNT_RECS[VOICE];
    switch (EVENT) {
    case EV_INSTRUMENT:
        UNDO_INSTR_EVENT(E);
        break;
    case EV_VOLUME:
        UNDO_VOL_EVENT(E);
        break;
    case EV_PITCH:
        UNDO_PITCH_EVENT(E);
        break;
    case EV_TEMPO:
        UNDO_TEMPO_EVENT(E);
        break;
    case EV_NOTE:
        UNDO_NOTE_EVENT(E);
        break;
    default:
        break;
    }
}

void FREE_STREAMS() {
    RELEASE_BUFFERS();
    std::memset(EVNT_RECS, 0, sizeof(EVNT_RECS));
}

void ROL_RESET() {
    FREE_STREAMS();
    std::memset(&GLB_ROL, 0, sizeof(GLB_ROL));
}

} // namespace rol
