// Tests of the ROL song reader: the walk that locates every track, the stream buffers and
// their refills, the merge order of the scheduler, put-backs, repeat loads, and songs
// that are not loadable. Every fixture is made by the song writer.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"
#include "tests/test_support.h"
#include "tools/songwrite.h"

namespace {

using test_support::operator<<;
using rol::EVNT_RECS;
using tools::INSTR;
using tools::NOTE;
using tools::PITCH;
using tools::SONG;
using tools::TEMPO;
using tools::VOL;

std::string DESCRIBE(int16_t KIND, int16_t VOICE, const void* REC, int16_t START) {
    char LINE[80];
    switch (KIND) {
    case rol::EV_INSTRUMENT: {
        const auto* R = static_cast<const rol::INSTRUMEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "instrument %d %d %.9s", VOICE, R->TIME, R->INSTRUMNAME);
        break;
    }
    case rol::EV_VOLUME:
        std::snprintf(LINE, sizeof LINE, "volume %d %d", VOICE,
                      static_cast<const rol::VOLUMEEVENT*>(REC)->TIME);
        break;
    case rol::EV_PITCH:
        std::snprintf(LINE, sizeof LINE, "pitch %d %d", VOICE,
                      static_cast<const rol::PITCHEVENT*>(REC)->TIME);
        break;
    case rol::EV_TEMPO:
        std::snprintf(LINE, sizeof LINE, "tempo %d %d", VOICE,
                      static_cast<const rol::TEMPOEVENT*>(REC)->TIME);
        break;
    case rol::EV_NOTE: {
        const auto* R = static_cast<const rol::NOTEEVENT*>(REC);
        std::snprintf(LINE, sizeof LINE, "note %d %d %d %d", VOICE, START, R->NOTE, R->DUREE);
        break;
    }
    default:
        std::snprintf(LINE, sizeof LINE, "kind %d", KIND);
    }
    return LINE;
}

class RolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rol::ROL_RESET();
        rol::IMAGE_RESET();
    }
    void TearDown() override {
        rol::ROL_RESET();
        rol::IMAGE_RESET();
    }

    // Puts the song's bytes into a zero-filled song image, as the player does, and loads it.
    int16_t LOAD(const SONG& S) {
        BYTES = tools::WRITE_SONG(S);
        IMAGE.assign(player::SONG_IMAGE_BYTES, 0);
        std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
        rol::BUFINIT(IMAGE.data(), player::SONG_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
        ROL = {};
        ROL.ID = 5;
        return rol::LOAD_FILE(&ROL);
    }

    // Takes one event; its line, or "" at the end of the song.
    std::string TAKE() {
        int16_t VOICE = -1;
        void* REC = nullptr;
        const int16_t KIND = rol::FIND_NEXT_EVENT(&VOICE, &REC);
        if (KIND == rol::EV_NONE) return "";
        EXPECT_NE(REC, nullptr);
        int16_t START = 0;
        if (KIND == rol::EV_NOTE)
            START = static_cast<int16_t>(EVNT_RECS[VOICE].NOW_TIME -
                                         static_cast<rol::NOTEEVENT*>(REC)->DUREE);
        return DESCRIBE(KIND, VOICE, REC, START);
    }

    // Takes every event of the song, then checks the end stays the end.
    std::vector<std::string> DRAIN() {
        std::vector<std::string> OUT;
        for (int I = 0; I < 5000; ++I) {
            std::string L = TAKE();
            if (L.empty()) break;
            OUT.push_back(L);
        }
        int16_t VOICE = 7;
        void* MARK = &VOICE;
        void* REC = MARK;
        EXPECT_EQ(rol::FIND_NEXT_EVENT(&VOICE, &REC), rol::EV_NONE);
        EXPECT_EQ(VOICE, 0);
        EXPECT_EQ(REC, MARK);
        return OUT;
    }

    std::vector<uint8_t> BYTES;
    std::vector<uint8_t> IMAGE;
    rol::ROL_FILE ROL{};
};

// Where the walk finds each track: the seek positions a load leaves behind are 256 bytes
// past the start of the notes and just past the buffered records.
struct WALK_CASE {
    const char* NAME;
    std::function<void(SONG&)> make;
    int32_t note_start;  // voice 0's first note record
    int32_t instr_start; // voice 0's first instrument record
    int32_t vol_start;
    int32_t pitch_start;
    int32_t next_voice_note_start; // voice 1's first note record
};

const WALK_CASE WALK_CASES[] = {
    {.NAME = "tempo count 0",
     .make = [](SONG& S) { S.TEMPO_COUNT = 0; },
     .note_start = 226,
     .instr_start = 243,
     .vol_start = 260,
     .pitch_start = 277,
     .next_voice_note_start = 294},
    {.NAME = "tempo count 1",
     .make = [](SONG& S) { S.TEMPOS = {TEMPO(0)}; },
     .note_start = 226,
     .instr_start = 243,
     .vol_start = 260,
     .pitch_start = 277,
     .next_voice_note_start = 294},
    {.NAME = "tempo count 2",
     .make =
         [](SONG& S) {
             S.TEMPOS = {TEMPO(0), TEMPO(4)};
         },
     .note_start = 232,
     .instr_start = 249,
     .vol_start = 266,
     .pitch_start = 283,
     .next_voice_note_start = 300},
    {.NAME = "tempo count -3 leaves 6 bytes of room",
     .make = [](SONG& S) { S.TEMPO_COUNT = -3; },
     .note_start = 226,
     .instr_start = 243,
     .vol_start = 260,
     .pitch_start = 277,
     .next_voice_note_start = 294},
    {.NAME = "durations 48 24 48 reach 96 with the third",
     .make =
         [](SONG& S) {
             S.VOICES[0].END_TIME = 96;
             S.VOICES[0].NOTES = {NOTE(60, 48), NOTE(62, 24), NOTE(64, 48)};
         },
     .note_start = 226,
     .instr_start = 226 + 12 + 17,
     .vol_start = 260 + 12,
     .pitch_start = 277 + 12,
     .next_voice_note_start = 294 + 12},
    {.NAME = "durations 48 48 reach 96 with the second",
     .make =
         [](SONG& S) {
             S.VOICES[0].NOTES = {NOTE(60, 48), NOTE(62, 48)};
         },
     .note_start = 226,
     .instr_start = 243 + 8,
     .vol_start = 260 + 8,
     .pitch_start = 277 + 8,
     .next_voice_note_start = 294 + 8},
    {.NAME = "64 notes fill one scan window exactly",
     .make = [](SONG& S) { S.VOICES[0].NOTES.assign(64, NOTE(60, 3)); },
     .note_start = 226,
     .instr_start = 243 + 256,
     .vol_start = 260 + 256,
     .pitch_start = 277 + 256,
     .next_voice_note_start = 294 + 256},
    {.NAME = "70 notes counted across two scan windows",
     .make = [](SONG& S) { S.VOICES[0].NOTES.assign(70, NOTE(60, 1)); },
     .note_start = 226,
     .instr_start = 226 + 280 + 17,
     .vol_start = 260 + 280,
     .pitch_start = 277 + 280,
     .next_voice_note_start = 294 + 280},
    {.NAME = "negative END_TIME has no notes",
     .make = [](SONG& S) { S.VOICES[0].END_TIME = -5; },
     .note_start = 226,
     .instr_start = 243,
     .vol_start = 260,
     .pitch_start = 277,
     .next_voice_note_start = 294},
    {.NAME = "note sum wraps in 16 bits",
     .make =
         [](SONG& S) {
             // 20000 + 20000 wraps below 32000; two more notes reach it.
             S.VOICES[0].END_TIME = 32000;
             S.VOICES[0].NOTES = {NOTE(1, 20000), NOTE(2, 20000), NOTE(3, 32767), NOTE(4, 25000)};
         },
     .note_start = 226,
     .instr_start = 243 + 16,
     .vol_start = 260 + 16,
     .pitch_start = 277 + 16,
     .next_voice_note_start = 294 + 16},
    {.NAME = "instruments 2, volumes 3, pitches 1; a count of 0 is followed by its field",
     .make =
         [](SONG& S) {
             S.VOICES[0].INSTRS = {INSTR(0, "PIANO1"), INSTR(8, "FLUTE")};
             S.VOICES[0].VOLS = {VOL(0), VOL(1), VOL(2)};
             S.VOICES[0].PITCHES = {PITCH(3)};
         },
     .note_start = 226,
     .instr_start = 243,
     .vol_start = 260 + 28,
     .pitch_start = 277 + 28 + 18,
     .next_voice_note_start = 294 + 28 + 18 + 6},
};

class RolWalk : public RolTest, public ::testing::WithParamInterface<WALK_CASE> {};

TEST_P(RolWalk, LocatesEveryTrack) {
    const WALK_CASE& c = GetParam();
    // An empty voice: 2 + 15 + 2 + 15 + 2 + 15 + 2 + 15 bytes from its END_TIME on.
    SONG S;
    c.make(S);
    ASSERT_EQ(LOAD(S), 1);
    const rol::EVENT& V0 = EVNT_RECS[0];
    EXPECT_EQ(V0.NOTE_SEEK, c.note_start + 256);
    EXPECT_EQ(V0.INSTR_SEEK, c.instr_start + 14 * std::min<int32_t>(V0.INSTR_COUNT, 12));
    EXPECT_EQ(V0.VOL_SEEK, c.vol_start + 6 * std::min<int32_t>(V0.VOL_COUNT, 12));
    EXPECT_EQ(V0.PITCH_SEEK, c.pitch_start + 6 * std::min<int32_t>(V0.PITCH_COUNT, 12));
    EXPECT_EQ(EVNT_RECS[1].NOTE_SEEK, c.next_voice_note_start + 256);
    EXPECT_EQ(V0.TEMPO_SEEK, 203 + 6 * std::max<int32_t>(std::min<int32_t>(V0.TEMPO_COUNT, 12), 0));
    // The note buffer holds the 256 bytes from the notes' start, whatever they are.
    EXPECT_EQ(std::memcmp(V0.NOTE_DATA, IMAGE.data() + c.note_start, 256), 0);
    for (const rol::EVENT& E : EVNT_RECS) {
        EXPECT_EQ(E.NOW_TIME, 0);
        EXPECT_EQ(E.NOTE_PTR, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rol, RolWalk, ::testing::ValuesIn(WALK_CASES),
                         test_support::ROW_NAME<WALK_CASE>);

struct TEMPO_CASE {
    const char* NAME;
    int16_t count;
    int records;
};

const TEMPO_CASE TEMPO_CASES[] = {
    {.NAME = "no tempo records", .count = 0, .records = 0},
    {.NAME = "negative count", .count = -2, .records = 0},
    {.NAME = "three records", .count = 3, .records = 3},
    {.NAME = "thirteen records", .count = 13, .records = 13},
};

class RolTempoTrack : public RolTest, public ::testing::WithParamInterface<TEMPO_CASE> {};

TEST_P(RolTempoTrack, BelongsToVoiceZero) {
    const TEMPO_CASE& c = GetParam();
    SONG S;
    S.TEMPO_COUNT = c.count;
    for (int I = 0; I < c.records; ++I) S.TEMPOS.push_back(TEMPO(static_cast<int16_t>(I)));
    ASSERT_EQ(LOAD(S), 1);
    EXPECT_EQ(EVNT_RECS[0].TEMPO_COUNT, c.count);
    EXPECT_EQ(EVNT_RECS[0].TEMPO_DATA == nullptr, c.count <= 0);
    for (int V = 1; V < rol::NR_VOICES; ++V) {
        EXPECT_EQ(EVNT_RECS[V].TEMPO_COUNT, 0);
        EXPECT_EQ(EVNT_RECS[V].TEMPO_DATA, EVNT_RECS[0].TEMPO_DATA);
        EXPECT_EQ(EVNT_RECS[V].TEMPO_PTR, 0);
    }
    std::vector<std::string> WANT;
    for (int I = 0; I < c.records; ++I) WANT.push_back("tempo 0 " + std::to_string(I));
    EXPECT_EQ(DRAIN(), WANT);
}

INSTANTIATE_TEST_SUITE_P(Rol, RolTempoTrack, ::testing::ValuesIn(TEMPO_CASES),
                         test_support::ROW_NAME<TEMPO_CASE>);

// Counted streams are read through buffers of min(count, 12) records, refilled by the
// take that finds the buffer used up. Before each take the stream offers the record's own
// time, also when that record is not yet in the buffer.
struct REFILL_CASE {
    const char* NAME;
    int16_t count;
};

const REFILL_CASE REFILL_CASES[] = {{.NAME = "5 records", .count = 5},
                                    {.NAME = "13 records", .count = 13},
                                    {.NAME = "30 records", .count = 30}};

class RolVolumeBuffer : public RolTest, public ::testing::WithParamInterface<REFILL_CASE> {};

TEST_P(RolVolumeBuffer, Refills) {
    const REFILL_CASE& c = GetParam();
    SONG S;
    for (int I = 1; I <= c.count; ++I)
        S.VOICES[2].VOLS.push_back(VOL(static_cast<int16_t>(100 + I)));
    ASSERT_EQ(LOAD(S), 1);
    rol::EVENT& E = EVNT_RECS[2];
    const int32_t START = 260 + 2 * 68; // voices 0 and 1 are empty
    EXPECT_EQ(E.VOL_SEEK, START + 6 * std::min<int32_t>(c.count, 12));
    for (int I = 1; I <= c.count; ++I) {
        SCOPED_TRACE("take " + std::to_string(I));
        int16_t TIME = 0;
        EXPECT_EQ(rol::VOICE_EVENT_SEARCH(2, &TIME), rol::EV_VOLUME);
        EXPECT_EQ(TIME, 100 + I);
        EXPECT_EQ(TAKE(), "volume 2 " + std::to_string(100 + I));
        EXPECT_EQ(E.VOL_COUNT, c.count - I);
        const int32_t READ = std::min<int32_t>(c.count, 12 * ((I + 11) / 12));
        EXPECT_EQ(E.VOL_SEEK, START + 6 * READ);
        EXPECT_EQ(E.VOL_PTR, (I - 1) % 12 + 1);
    }
    int16_t TIME = 0;
    EXPECT_EQ(rol::VOICE_EVENT_SEARCH(2, &TIME), rol::EV_NONE);
    EXPECT_EQ(TIME, -1);
    EXPECT_EQ(DRAIN(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rol, RolVolumeBuffer, ::testing::ValuesIn(REFILL_CASES),
                         test_support::ROW_NAME<REFILL_CASE>);

struct ORDER_CASE {
    const char* NAME;
    std::function<void(SONG&)> make;
    std::vector<std::string> want;
};

const ORDER_CASE ORDER_CASES[] = {
    {.NAME = "two voices' notes at tick 0",
     .make =
         [](SONG& S) {
             S.VOICES[1].NOTES = {NOTE(62, 4)};
             S.VOICES[0].NOTES = {NOTE(60, 4)};
         },
     .want = {"note 0 0 60 4", "note 1 0 62 4"}},
    {.NAME = "an instrument change goes before every note of its tick",
     .make =
         [](SONG& S) {
             S.VOICES[3].INSTRS = {INSTR(0, "PIANO1")};
             S.VOICES[3].NOTES = {NOTE(64, 4)};
             S.VOICES[1].NOTES = {NOTE(62, 4)};
         },
     .want = {"instrument 3 0 PIANO1", "note 1 0 62 4", "note 3 0 64 4"}},
    {.NAME = "a volume change on voice 5 goes before voice 0's tempo change",
     .make =
         [](SONG& S) {
             S.TEMPOS = {TEMPO(8)};
             S.VOICES[5].VOLS = {VOL(8)};
         },
     .want = {"volume 5 8", "tempo 0 8"}},
    {.NAME = "kinds at tick 20000, voices within a kind",
     .make =
         [](SONG& S) {
             S.TEMPOS = {TEMPO(20000)};
             S.VOICES[2].NOTES = {NOTE(0, 20000), NOTE(67, 10)};
             S.VOICES[2].PITCHES = {PITCH(20000)};
             S.VOICES[2].VOLS = {VOL(20000)};
             S.VOICES[2].INSTRS = {INSTR(20000, "BASS")};
             S.VOICES[1].VOLS = {VOL(20000)};
             S.VOICES[10].INSTRS = {INSTR(20000, "SNARE")};
         },
     .want = {"note 2 0 0 20000", "instrument 2 20000 BASS", "instrument 10 20000 SNARE",
              "volume 1 20000", "volume 2 20000", "pitch 2 20000", "tempo 0 20000",
              "note 2 20000 67 10"}},
    {.NAME = "a change inside a sounding note comes after it",
     .make =
         [](SONG& S) {
             S.VOICES[4].NOTES = {NOTE(60, 20), NOTE(62, 20)};
             S.VOICES[4].VOLS = {VOL(10)};
         },
     .want = {"note 4 0 60 20", "volume 4 10", "note 4 20 62 20"}},
    {.NAME = "the earlier time wins over the lower kind and voice",
     .make =
         [](SONG& S) {
             S.VOICES[0].INSTRS = {INSTR(6, "HARP")};
             S.VOICES[9].NOTES = {NOTE(0, 2), NOTE(72, 4)};
         },
     .want = {"note 9 0 0 2", "note 9 2 72 4", "instrument 0 6 HARP"}},
    {.NAME = "a negative time is not offered, nor what follows it",
     .make =
         [](SONG& S) {
             S.VOICES[1].VOLS = {VOL(2), VOL(-5), VOL(9)};
             S.VOICES[1].INSTRS = {INSTR(-1, "ORGAN")};
             S.VOICES[1].NOTES = {NOTE(60, 12)};
         },
     .want = {"note 1 0 60 12", "volume 1 2"}},
    {.NAME = "the last note crossing END_TIME comes out whole, then the voice is done",
     .make =
         [](SONG& S) {
             S.VOICES[6].END_TIME = 10;
             S.VOICES[6].NOTES = {NOTE(60, 8), NOTE(62, 8)};
         },
     .want = {"note 6 0 60 8", "note 6 8 62 8"}},
    {.NAME = "a note of duration 0 keeps the note clock",
     .make =
         [](SONG& S) {
             S.VOICES[7].NOTES = {NOTE(60, 0), NOTE(62, 4)};
         },
     .want = {"note 7 0 60 0", "note 7 0 62 4"}},
    {.NAME = "a note clock gone negative offers nothing more",
     .make =
         [](SONG& S) {
             S.VOICES[8].END_TIME = 10;
             S.VOICES[8].NOTES = {NOTE(60, 5), NOTE(61, -10), NOTE(62, 20)};
             S.VOICES[0].NOTES = {NOTE(50, 30)};
         },
     .want = {"note 0 0 50 30", "note 8 0 60 5", "note 8 5 61 -10"}},
    {.NAME = "the 13th record of a stream keeps its place",
     .make =
         [](SONG& S) {
             for (int I = 0; I < 13; ++I)
                 S.VOICES[3].PITCHES.push_back(PITCH(static_cast<int16_t>(2 * I)));
             S.VOICES[5].PITCHES = {PITCH(23), PITCH(24), PITCH(25)};
         },
     .want = {"pitch 3 0", "pitch 3 2", "pitch 3 4", "pitch 3 6", "pitch 3 8", "pitch 3 10",
              "pitch 3 12", "pitch 3 14", "pitch 3 16", "pitch 3 18", "pitch 3 20", "pitch 3 22",
              "pitch 5 23", "pitch 3 24", "pitch 5 24", "pitch 5 25"}},
    {.NAME = "percussive mode still has eleven voices",
     .make =
         [](SONG& S) {
             S.MUSIC_MODE = 0;
             S.VOICES[10].NOTES = {NOTE(40, 2)};
             S.VOICES[9].NOTES = {NOTE(41, 1)};
         },
     .want = {"note 9 0 41 1", "note 10 0 40 2"}},
};

class RolOrder : public RolTest, public ::testing::WithParamInterface<ORDER_CASE> {};

TEST_P(RolOrder, EventsComeOutByTimeThenKindThenVoice) {
    const ORDER_CASE& c = GetParam();
    SONG S;
    c.make(S);
    ASSERT_EQ(LOAD(S), 1);
    EXPECT_EQ(DRAIN(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Rol, RolOrder, ::testing::ValuesIn(ORDER_CASES),
                         test_support::ROW_NAME<ORDER_CASE>);

// Taking an event and putting it back leaves the streams as if it had not been taken
// (apart from a refill the take made), and the same event is offered and taken again,
// without a second refill.
struct PUTBACK_CASE {
    const char* NAME;
    std::function<void(SONG&)> make;
    int before; // events taken before the one put back
    bool refills;
};

const PUTBACK_CASE PUTBACK_CASES[] = {
    {.NAME = "a note",
     .make =
         [](SONG& S) {
             S.VOICES[3].NOTES = {NOTE(60, 3), NOTE(62, 5), NOTE(64, 7)};
         },
     .before = 1,
     .refills = false},
    {.NAME = "the 65th note refills",
     .make =
         [](SONG& S) {
             for (int I = 0; I < 70; ++I)
                 S.VOICES[3].NOTES.push_back(NOTE(static_cast<int16_t>(I), 2));
         },
     .before = 64,
     .refills = true},
    {.NAME = "an instrument",
     .make =
         [](SONG& S) {
             S.VOICES[0].INSTRS = {INSTR(0, "A"), INSTR(1, "B")};
         },
     .before = 0,
     .refills = false},
    {.NAME = "the 13th volume refills",
     .make =
         [](SONG& S) {
             for (int I = 0; I < 20; ++I) S.VOICES[6].VOLS.push_back(VOL(static_cast<int16_t>(I)));
         },
     .before = 12,
     .refills = true},
    {.NAME = "the 13th tempo refills",
     .make =
         [](SONG& S) {
             for (int I = 0; I < 13; ++I) S.TEMPOS.push_back(TEMPO(static_cast<int16_t>(I)));
         },
     .before = 12,
     .refills = true},
    {.NAME = "a pitch",
     .make =
         [](SONG& S) {
             S.VOICES[10].PITCHES = {PITCH(5), PITCH(6)};
         },
     .before = 1,
     .refills = false},
};

class RolPutBack : public RolTest, public ::testing::WithParamInterface<PUTBACK_CASE> {};

TEST_P(RolPutBack, OffersTheSameEventAgain) {
    const PUTBACK_CASE& c = GetParam();
    SONG S;
    c.make(S);
    ASSERT_EQ(LOAD(S), 1);
    for (int I = 0; I < c.before; ++I) ASSERT_FALSE(TAKE().empty());
    rol::EVENT BEFORE[rol::NR_VOICES];
    std::memcpy(BEFORE, EVNT_RECS, sizeof BEFORE);

    int16_t VOICE = 0;
    void* REC = nullptr;
    const int16_t KIND = rol::FIND_NEXT_EVENT(&VOICE, &REC);
    ASSERT_NE(KIND, rol::EV_NONE);
    const rol::EVENT TAKEN = EVNT_RECS[VOICE];
    const bool REFILLED = std::memcmp(&TAKEN, &BEFORE[VOICE], offsetof(rol::EVENT, NOW_TIME)) != 0;
    EXPECT_EQ(REFILLED, c.refills);
    rol::UNDO_EVENT(KIND, VOICE);
    if (!c.refills) {
        EXPECT_EQ(std::memcmp(BEFORE, EVNT_RECS, sizeof BEFORE), 0);
    }
    EXPECT_EQ(EVNT_RECS[VOICE].NOW_TIME, BEFORE[VOICE].NOW_TIME);

    int16_t AGAIN_VOICE = 0;
    void* AGAIN = nullptr;
    EXPECT_EQ(rol::FIND_NEXT_EVENT(&AGAIN_VOICE, &AGAIN), KIND);
    EXPECT_EQ(AGAIN_VOICE, VOICE);
    EXPECT_EQ(AGAIN, REC);
    EXPECT_EQ(std::memcmp(&EVNT_RECS[VOICE], &TAKEN, sizeof TAKEN), 0);
}

INSTANTIATE_TEST_SUITE_P(Rol, RolPutBack, ::testing::ValuesIn(PUTBACK_CASES),
                         test_support::ROW_NAME<PUTBACK_CASE>);

TEST_F(RolTest, PutBackWithNothingTakenAndVoicesOutOfRangeChangeNothing) {
    SONG S;
    S.TEMPOS = {TEMPO(0)};
    S.VOICES[1].NOTES = {NOTE(60, 4)};
    S.VOICES[1].INSTRS = {INSTR(0, "PIANO1")};
    S.VOICES[1].VOLS = {VOL(0)};
    S.VOICES[1].PITCHES = {PITCH(0)};
    ASSERT_EQ(LOAD(S), 1);
    rol::EVENT BEFORE[rol::NR_VOICES];
    std::memcpy(BEFORE, EVNT_RECS, sizeof BEFORE);
    for (int16_t KIND = -1; KIND <= 6; ++KIND)
        for (int16_t V = -1; V <= rol::NR_VOICES; ++V) rol::UNDO_EVENT(KIND, V);
    EXPECT_EQ(std::memcmp(BEFORE, EVNT_RECS, sizeof BEFORE), 0);
    for (int16_t V : {int16_t{-1}, rol::NR_VOICES}) {
        int16_t TIME = 0;
        EXPECT_EQ(rol::VOICE_EVENT_SEARCH(V, &TIME), rol::EV_NONE);
        EXPECT_EQ(TIME, -1);
    }
}

TEST_F(RolTest, APutBackAfterALoadWithoutTemposFindsNothingToPutBack) {
    // The tempo events of one song were all taken; the next load, of a song with no tempo
    // record, releases their buffer. Putting a tempo event back then must not bring a
    // record of the released buffer to life.
    SONG WITH;
    WITH.TEMPOS = {TEMPO(0), TEMPO(4), TEMPO(8)};
    WITH.VOICES[0].NOTES = {NOTE(60, 12)};
    ASSERT_EQ(LOAD(WITH), 1);
    while (rol::EVNT_RECS[0].TEMPO_COUNT > 0) {
        int16_t V = 0;
        void* REC = nullptr;
        ASSERT_NE(rol::FIND_NEXT_EVENT(&V, &REC), rol::EV_NONE);
    }
    SONG WITHOUT;
    WITHOUT.VOICES[0].NOTES = {NOTE(62, 12)};
    ASSERT_EQ(LOAD(WITHOUT), 1);
    rol::UNDO_EVENT(rol::EV_TEMPO, 0);
    EXPECT_EQ(rol::EVNT_RECS[0].TEMPO_COUNT, 0);
    EXPECT_EQ(DRAIN(), (std::vector<std::string>{"note 0 0 62 12"}));
}

TEST_F(RolTest, RepeatLoadsGiveIdenticalStreams) {
    SONG S;
    for (int I = 0; I < 13; ++I) S.TEMPOS.push_back(TEMPO(static_cast<int16_t>(3 * I)));
    for (size_t V = 0; V < S.VOICES.size(); ++V) {
        for (size_t I = 0; I < 70; ++I)
            S.VOICES[V].NOTES.push_back(NOTE(static_cast<int16_t>(V + I), 1));
        for (int I = 0; I < 14; ++I) S.VOICES[V].VOLS.push_back(VOL(static_cast<int16_t>(5 * I)));
        S.VOICES[V].INSTRS = {INSTR(0, "PIANO1"), INSTR(40, "FLUTE")};
    }
    ASSERT_EQ(LOAD(S), 1);
    rol::EVENT FIRST[rol::NR_VOICES];
    std::memcpy(FIRST, EVNT_RECS, sizeof FIRST);
    std::vector<std::string> FIRST_PASS = DRAIN();
    // The player's repeat: rewind the image, load again; many times over.
    for (int PASS = 0; PASS < 50; ++PASS) {
        SCOPED_TRACE("pass " + std::to_string(PASS));
        rol::MYLSEEK(0, 0, 0);
        ASSERT_EQ(rol::LOAD_FILE(&ROL), 1);
        for (int V = 0; V < rol::NR_VOICES; ++V) {
            const rol::EVENT& A = FIRST[V];
            const rol::EVENT& B = EVNT_RECS[V];
            EXPECT_EQ(
                std::memcmp(&A.NOTE_SEEK, &B.NOTE_SEEK, sizeof A - offsetof(rol::EVENT, NOTE_SEEK)),
                0)
                << "voice " << V;
            EXPECT_EQ(std::memcmp(B.NOTE_DATA, IMAGE.data() + B.NOTE_SEEK - 256, 256), 0);
            EXPECT_EQ(B.TEMPO_DATA, EVNT_RECS[0].TEMPO_DATA);
        }
        if (PASS % 10 == 0) {
            EXPECT_EQ(DRAIN(), FIRST_PASS);
        }
    }
}

struct MALFORMED_CASE {
    const char* NAME;
    std::function<void(SONG&)> make;
    int16_t want;
};

const MALFORMED_CASE MALFORMED_CASES[] = {
    {.NAME = "empty voices load", .make = [](SONG&) {}, .want = 1},
    {.NAME = "negative instrument count",
     .make = [](SONG& S) { S.VOICES[0].INSTR_COUNT = -1; },
     .want = 0},
    {.NAME = "negative volume count",
     .make = [](SONG& S) { S.VOICES[4].VOL_COUNT = -12; },
     .want = 0},
    {.NAME = "negative pitch count",
     .make = [](SONG& S) { S.VOICES[10].PITCH_COUNT = -32768; },
     .want = 0},
    {.NAME = "negative tempo count is room for one record",
     .make = [](SONG& S) { S.TEMPO_COUNT = -1; },
     .want = 1},
    {.NAME = "durations of 0 never reach END_TIME",
     .make =
         [](SONG& S) {
             S.TRACK_NAMES = false;
             S.VOICES[3].END_TIME = 10;
             S.VOICES[3].NOTES = {NOTE(60, 0), NOTE(61, 0)};
         },
     .want = 0},
    {.NAME = "negative durations never reach END_TIME",
     .make =
         [](SONG& S) {
             S.TRACK_NAMES = false;
             S.VOICES[10].END_TIME = 4;
             S.VOICES[10].NOTES = {NOTE(60, -1), NOTE(61, -1)};
         },
     .want = 0},
    {.NAME = "one duration-0 note among others is fine",
     .make =
         [](SONG& S) {
             S.VOICES[3].NOTES = {NOTE(60, 0), NOTE(61, 4)};
         },
     .want = 1},
    {.NAME = "END_TIME beyond the last voice's notes",
     .make =
         [](SONG& S) {
             S.TRACK_NAMES = false;
             S.VOICES[10].END_TIME = 30000;
             S.VOICES[10].NOTES = {NOTE(60, 4)};
         },
     .want = 0},
    {.NAME = "last count larger than its records",
     .make =
         [](SONG& S) {
             S.VOICES[10].PITCH_COUNT = 3;
             S.VOICES[10].PITCHES = {PITCH(0)};
         },
     .want = 0},
    {.NAME = "empty file", .make = [](SONG& S) { S.TRUNCATE_AT = 0; }, .want = 0},
    {.NAME = "cut inside the header", .make = [](SONG& S) { S.TRUNCATE_AT = 150; }, .want = 0},
    {.NAME = "cut after the header", .make = [](SONG& S) { S.TRUNCATE_AT = 201; }, .want = 0},
    {.NAME = "cut inside the tempo records",
     .make =
         [](SONG& S) {
             S.TEMPOS = {TEMPO(0), TEMPO(4)};
             S.TRUNCATE_AT = 210;
         },
     .want = 0},
    {.NAME = "cut inside voice 0's notes",
     .make =
         [](SONG& S) {
             S.VOICES[0].NOTES = {NOTE(60, 4), NOTE(62, 4)};
             S.TRUNCATE_AT = 230;
         },
     .want = 0},
    {.NAME = "cut inside the field before voice 5's instruments",
     .make = [](SONG& S) { S.TRUNCATE_AT = 226 + 5 * 68 + 5; },
     .want = 0},
    {.NAME = "cut before the last pitch count",
     .make = [](SONG& S) { S.TRUNCATE_AT = tools::WRITE_SONG(SONG{}).size() - 1; },
     .want = 0},
    {.NAME = "cut inside the last pitch record",
     .make =
         [](SONG& S) {
             S.VOICES[10].PITCHES = {PITCH(0)};
             S.TRUNCATE_AT = tools::WRITE_SONG(S).size() - 1;
         },
     .want = 0},
    {.NAME = "bytes after the last pitch track are ignored",
     .make = [](SONG& S) { S.TRAILER.assign(40, 0xFF); },
     .want = 1},
};

class RolMalformed : public RolTest, public ::testing::WithParamInterface<MALFORMED_CASE> {};

TEST_P(RolMalformed, SongsAreNotLoadable) {
    const MALFORMED_CASE& c = GetParam();
    // Load a good song first: a failed load must not leave its streams playable.
    SONG GOOD;
    GOOD.VOICES[0].NOTES = {NOTE(60, 4)};
    GOOD.TEMPOS = {TEMPO(0)};
    ASSERT_EQ(LOAD(GOOD), 1);
    SONG S;
    c.make(S);
    EXPECT_EQ(LOAD(S), c.want);
    if (c.want == 0) {
        EXPECT_EQ(DRAIN(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Rol, RolMalformed, ::testing::ValuesIn(MALFORMED_CASES),
                         test_support::ROW_NAME<MALFORMED_CASE>);

} // namespace
