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

#include "rol/image.h"
#include "rol/rol.h"
#include "tools/songwrite.h"

namespace {

using rol::EVNT_RECS;
using tools::INSTR;
using tools::NOTE;
using tools::PITCH;
using tools::SONG;
using tools::TEMPO;
using tools::VOL;

constexpr int32_t SONG_CAPACITY = 60000;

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
        IMAGE.assign(SONG_CAPACITY, 0);
        std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
        rol::BUFINIT(IMAGE.data(), SONG_CAPACITY, static_cast<int32_t>(BYTES.size()));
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
    const char* name;
    std::function<void(SONG&)> make;
    int32_t note_start;  // voice 0's first note record
    int32_t instr_start; // voice 0's first instrument record
    int32_t vol_start;
    int32_t pitch_start;
    int32_t next_voice_note_start; // voice 1's first note record
};

TEST_F(RolTest, WalkLocatesEveryTrack) {
    // An empty voice: 2 + 15 + 2 + 15 + 2 + 15 + 2 + 15 bytes from its END_TIME on.
    const WALK_CASE CASES[] = {
        {"tempo count 0", [](SONG& S) { S.TEMPO_COUNT = 0; }, 226, 243, 260, 277, 294},
        {"tempo count 1", [](SONG& S) { S.TEMPOS = {TEMPO(0)}; }, 226, 243, 260, 277, 294},
        {"tempo count 2",
         [](SONG& S) {
             S.TEMPOS = {TEMPO(0), TEMPO(4)};
         },
         232, 249, 266, 283, 300},
        {"tempo count -3 leaves 6 bytes of room", [](SONG& S) { S.TEMPO_COUNT = -3; }, 226, 243,
         260, 277, 294},
        {"durations 48 24 48 reach 96 with the third",
         [](SONG& S) {
             S.VOICES[0].END_TIME = 96;
             S.VOICES[0].NOTES = {NOTE(60, 48), NOTE(62, 24), NOTE(64, 48)};
         },
         226, 226 + 12 + 17, 260 + 12, 277 + 12, 294 + 12},
        {"durations 48 48 reach 96 with the second",
         [](SONG& S) {
             S.VOICES[0].NOTES = {NOTE(60, 48), NOTE(62, 48)};
         },
         226, 243 + 8, 260 + 8, 277 + 8, 294 + 8},
        {"64 notes fill one scan window exactly",
         [](SONG& S) { S.VOICES[0].NOTES.assign(64, NOTE(60, 3)); }, 226, 243 + 256, 260 + 256,
         277 + 256, 294 + 256},
        {"70 notes counted across two scan windows",
         [](SONG& S) { S.VOICES[0].NOTES.assign(70, NOTE(60, 1)); }, 226, 226 + 280 + 17, 260 + 280,
         277 + 280, 294 + 280},
        {"negative END_TIME has no notes", [](SONG& S) { S.VOICES[0].END_TIME = -5; }, 226, 243,
         260, 277, 294},
        {"note sum wraps in 16 bits",
         [](SONG& S) {
             // 20000 + 20000 wraps below 32000; two more notes reach it.
             S.VOICES[0].END_TIME = 32000;
             S.VOICES[0].NOTES = {NOTE(1, 20000), NOTE(2, 20000), NOTE(3, 32767), NOTE(4, 25000)};
         },
         226, 243 + 16, 260 + 16, 277 + 16, 294 + 16},
        {"instruments 2, volumes 3, pitches 1; a count of 0 is followed by its field",
         [](SONG& S) {
             S.VOICES[0].INSTRS = {INSTR(0, "PIANO1"), INSTR(8, "FLUTE")};
             S.VOICES[0].VOLS = {VOL(0), VOL(1), VOL(2)};
             S.VOICES[0].PITCHES = {PITCH(3)};
         },
         226, 243, 260 + 28, 277 + 28 + 18, 294 + 28 + 18 + 6},
    };
    for (const WALK_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        SONG S;
        c.make(S);
        ASSERT_EQ(LOAD(S), 1);
        const rol::EVENT& V0 = EVNT_RECS[0];
        EXPECT_EQ(V0.NOTE_SEEK, c.note_start + 256);
        EXPECT_EQ(V0.INSTR_SEEK, c.instr_start + 14 * std::min<int32_t>(V0.INSTR_COUNT, 12));
        EXPECT_EQ(V0.VOL_SEEK, c.vol_start + 6 * std::min<int32_t>(V0.VOL_COUNT, 12));
        EXPECT_EQ(V0.PITCH_SEEK, c.pitch_start + 6 * std::min<int32_t>(V0.PITCH_COUNT, 12));
        EXPECT_EQ(EVNT_RECS[1].NOTE_SEEK, c.next_voice_note_start + 256);
        EXPECT_EQ(V0.TEMPO_SEEK,
                  203 + 6 * std::max<int32_t>(std::min<int32_t>(V0.TEMPO_COUNT, 12), 0));
        // The note buffer holds the 256 bytes from the notes' start, whatever they are.
        EXPECT_EQ(std::memcmp(V0.NOTE_DATA, IMAGE.data() + c.note_start, 256), 0);
        for (const rol::EVENT& E : EVNT_RECS) {
            EXPECT_EQ(E.NOW_TIME, 0);
            EXPECT_EQ(E.NOTE_PTR, 0);
        }
    }
}

struct TEMPO_CASE {
    const char* name;
    int16_t count;
    int records;
};

TEST_F(RolTest, TempoTrackBelongsToVoiceZero) {
    const TEMPO_CASE CASES[] = {
        {"no tempo records", 0, 0},
        {"negative count", -2, 0},
        {"three records", 3, 3},
        {"thirteen records", 13, 13},
    };
    for (const TEMPO_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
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
}

// Counted streams are read through buffers of min(count, 12) records, refilled by the
// take that finds the buffer used up. Before each take the stream offers the record's own
// time, also when that record is not yet in the buffer.
struct REFILL_CASE {
    const char* name;
    int16_t count;
};

TEST_F(RolTest, VolumeBufferRefills) {
    const REFILL_CASE CASES[] = {{"5 records", 5}, {"13 records", 13}, {"30 records", 30}};
    for (const REFILL_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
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
}

struct ORDER_CASE {
    const char* name;
    std::function<void(SONG&)> make;
    std::vector<std::string> want;
};

TEST_F(RolTest, EventsComeOutByTimeThenKindThenVoice) {
    const ORDER_CASE CASES[] = {
        {"two voices' notes at tick 0",
         [](SONG& S) {
             S.VOICES[1].NOTES = {NOTE(62, 4)};
             S.VOICES[0].NOTES = {NOTE(60, 4)};
         },
         {"note 0 0 60 4", "note 1 0 62 4"}},
        {"an instrument change goes before every note of its tick",
         [](SONG& S) {
             S.VOICES[3].INSTRS = {INSTR(0, "PIANO1")};
             S.VOICES[3].NOTES = {NOTE(64, 4)};
             S.VOICES[1].NOTES = {NOTE(62, 4)};
         },
         {"instrument 3 0 PIANO1", "note 1 0 62 4", "note 3 0 64 4"}},
        {"a volume change on voice 5 goes before voice 0's tempo change",
         [](SONG& S) {
             S.TEMPOS = {TEMPO(8)};
             S.VOICES[5].VOLS = {VOL(8)};
         },
         {"volume 5 8", "tempo 0 8"}},
        {"kinds at tick 20000, voices within a kind",
         [](SONG& S) {
             S.TEMPOS = {TEMPO(20000)};
             S.VOICES[2].NOTES = {NOTE(0, 20000), NOTE(67, 10)};
             S.VOICES[2].PITCHES = {PITCH(20000)};
             S.VOICES[2].VOLS = {VOL(20000)};
             S.VOICES[2].INSTRS = {INSTR(20000, "BASS")};
             S.VOICES[1].VOLS = {VOL(20000)};
             S.VOICES[10].INSTRS = {INSTR(20000, "SNARE")};
         },
         {"note 2 0 0 20000", "instrument 2 20000 BASS", "instrument 10 20000 SNARE",
          "volume 1 20000", "volume 2 20000", "pitch 2 20000", "tempo 0 20000",
          "note 2 20000 67 10"}},
        {"a change inside a sounding note comes after it",
         [](SONG& S) {
             S.VOICES[4].NOTES = {NOTE(60, 20), NOTE(62, 20)};
             S.VOICES[4].VOLS = {VOL(10)};
         },
         {"note 4 0 60 20", "volume 4 10", "note 4 20 62 20"}},
        {"the earlier time wins over the lower kind and voice",
         [](SONG& S) {
             S.VOICES[0].INSTRS = {INSTR(6, "HARP")};
             S.VOICES[9].NOTES = {NOTE(0, 2), NOTE(72, 4)};
         },
         {"note 9 0 0 2", "note 9 2 72 4", "instrument 0 6 HARP"}},
        {"a negative time is not offered, nor what follows it",
         [](SONG& S) {
             S.VOICES[1].VOLS = {VOL(2), VOL(-5), VOL(9)};
             S.VOICES[1].INSTRS = {INSTR(-1, "ORGAN")};
             S.VOICES[1].NOTES = {NOTE(60, 12)};
         },
         {"note 1 0 60 12", "volume 1 2"}},
        {"the last note crossing END_TIME comes out whole, then the voice is done",
         [](SONG& S) {
             S.VOICES[6].END_TIME = 10;
             S.VOICES[6].NOTES = {NOTE(60, 8), NOTE(62, 8)};
         },
         {"note 6 0 60 8", "note 6 8 62 8"}},
        {"a note of duration 0 keeps the note clock",
         [](SONG& S) {
             S.VOICES[7].NOTES = {NOTE(60, 0), NOTE(62, 4)};
         },
         {"note 7 0 60 0", "note 7 0 62 4"}},
        {"a note clock gone negative offers nothing more",
         [](SONG& S) {
             S.VOICES[8].END_TIME = 10;
             S.VOICES[8].NOTES = {NOTE(60, 5), NOTE(61, -10), NOTE(62, 20)};
             S.VOICES[0].NOTES = {NOTE(50, 30)};
         },
         {"note 0 0 50 30", "note 8 0 60 5", "note 8 5 61 -10"}},
        {"the 13th record of a stream keeps its place",
         [](SONG& S) {
             for (int I = 0; I < 13; ++I)
                 S.VOICES[3].PITCHES.push_back(PITCH(static_cast<int16_t>(2 * I)));
             S.VOICES[5].PITCHES = {PITCH(23), PITCH(24), PITCH(25)};
         },
         {"pitch 3 0", "pitch 3 2", "pitch 3 4", "pitch 3 6", "pitch 3 8", "pitch 3 10",
          "pitch 3 12", "pitch 3 14", "pitch 3 16", "pitch 3 18", "pitch 3 20", "pitch 3 22",
          "pitch 5 23", "pitch 3 24", "pitch 5 24", "pitch 5 25"}},
        {"percussive mode still has eleven voices",
         [](SONG& S) {
             S.MUSIC_MODE = 0;
             S.VOICES[10].NOTES = {NOTE(40, 2)};
             S.VOICES[9].NOTES = {NOTE(41, 1)};
         },
         {"note 9 0 41 1", "note 10 0 40 2"}},
    };
    for (const ORDER_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        SONG S;
        c.make(S);
        ASSERT_EQ(LOAD(S), 1);
        EXPECT_EQ(DRAIN(), c.want);
    }
}

// Taking an event and putting it back leaves the streams as if it had not been taken
// (apart from a refill the take made), and the same event is offered and taken again,
// without a second refill.
struct PUTBACK_CASE {
    const char* name;
    std::function<void(SONG&)> make;
    int before; // events taken before the one put back
    bool refills;
};

TEST_F(RolTest, PutBackOffersTheSameEventAgain) {
    const PUTBACK_CASE CASES[] = {
        {"a note",
         [](SONG& S) {
             S.VOICES[3].NOTES = {NOTE(60, 3), NOTE(62, 5), NOTE(64, 7)};
         },
         1, false},
        {"the 65th note refills",
         [](SONG& S) {
             for (int I = 0; I < 70; ++I)
                 S.VOICES[3].NOTES.push_back(NOTE(static_cast<int16_t>(I), 2));
         },
         64, true},
        {"an instrument",
         [](SONG& S) {
             S.VOICES[0].INSTRS = {INSTR(0, "A"), INSTR(1, "B")};
         },
         0, false},
        {"the 13th volume refills",
         [](SONG& S) {
             for (int I = 0; I < 20; ++I) S.VOICES[6].VOLS.push_back(VOL(static_cast<int16_t>(I)));
         },
         12, true},
        {"the 13th tempo refills",
         [](SONG& S) {
             for (int I = 0; I < 13; ++I) S.TEMPOS.push_back(TEMPO(static_cast<int16_t>(I)));
         },
         12, true},
        {"a pitch",
         [](SONG& S) {
             S.VOICES[10].PITCHES = {PITCH(5), PITCH(6)};
         },
         1, false},
    };
    for (const PUTBACK_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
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
        const bool REFILLED =
            std::memcmp(&TAKEN, &BEFORE[VOICE], offsetof(rol::EVENT, NOW_TIME)) != 0;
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
}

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
    const char* name;
    std::function<void(SONG&)> make;
    int16_t want;
};

TEST_F(RolTest, MalformedSongsAreNotLoadable) {
    const size_t FULL = tools::WRITE_SONG(SONG{}).size();
    const MALFORMED_CASE CASES[] = {
        {"empty voices load", [](SONG&) {}, 1},
        {"negative instrument count", [](SONG& S) { S.VOICES[0].INSTR_COUNT = -1; }, 0},
        {"negative volume count", [](SONG& S) { S.VOICES[4].VOL_COUNT = -12; }, 0},
        {"negative pitch count", [](SONG& S) { S.VOICES[10].PITCH_COUNT = -32768; }, 0},
        {"negative tempo count is room for one record", [](SONG& S) { S.TEMPO_COUNT = -1; }, 1},
        {"durations of 0 never reach END_TIME",
         [](SONG& S) {
             S.TRACK_NAMES = false;
             S.VOICES[3].END_TIME = 10;
             S.VOICES[3].NOTES = {NOTE(60, 0), NOTE(61, 0)};
         },
         0},
        {"negative durations never reach END_TIME",
         [](SONG& S) {
             S.TRACK_NAMES = false;
             S.VOICES[10].END_TIME = 4;
             S.VOICES[10].NOTES = {NOTE(60, -1), NOTE(61, -1)};
         },
         0},
        {"one duration-0 note among others is fine",
         [](SONG& S) {
             S.VOICES[3].NOTES = {NOTE(60, 0), NOTE(61, 4)};
         },
         1},
        {"END_TIME beyond the last voice's notes",
         [](SONG& S) {
             S.TRACK_NAMES = false;
             S.VOICES[10].END_TIME = 30000;
             S.VOICES[10].NOTES = {NOTE(60, 4)};
         },
         0},
        {"last count larger than its records",
         [](SONG& S) {
             S.VOICES[10].PITCH_COUNT = 3;
             S.VOICES[10].PITCHES = {PITCH(0)};
         },
         0},
        {"empty file", [](SONG& S) { S.TRUNCATE_AT = 0; }, 0},
        {"cut inside the header", [](SONG& S) { S.TRUNCATE_AT = 150; }, 0},
        {"cut after the header", [](SONG& S) { S.TRUNCATE_AT = 201; }, 0},
        {"cut inside the tempo records",
         [](SONG& S) {
             S.TEMPOS = {TEMPO(0), TEMPO(4)};
             S.TRUNCATE_AT = 210;
         },
         0},
        {"cut inside voice 0's notes",
         [](SONG& S) {
             S.VOICES[0].NOTES = {NOTE(60, 4), NOTE(62, 4)};
             S.TRUNCATE_AT = 230;
         },
         0},
        {"cut inside the field before voice 5's instruments",
         [](SONG& S) { S.TRUNCATE_AT = 226 + 5 * 68 + 5; }, 0},
        {"cut before the last pitch count", [FULL](SONG& S) { S.TRUNCATE_AT = FULL - 1; }, 0},
        {"cut inside the last pitch record",
         [](SONG& S) {
             S.VOICES[10].PITCHES = {PITCH(0)};
             S.TRUNCATE_AT = tools::WRITE_SONG(S).size() - 1;
         },
         0},
        {"bytes after the last pitch track are ignored",
         [](SONG& S) { S.TRAILER.assign(40, 0xFF); }, 1},
    };
    for (const MALFORMED_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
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
}

} // namespace
