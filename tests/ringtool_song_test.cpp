// End-to-end tests of `ringtool events` and `ringtool info`: songs from the song writer,
// the real tool run on them, its output and exit status checked.
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "tools/songwrite.h"

namespace {

using test_support::operator<<;
namespace fs = std::filesystem;
using test_support::RUN;
using tools::INSTR;
using tools::NOTE;
using tools::PITCH;
using tools::SONG;
using tools::TEMPO;
using tools::VOL;

class RingtoolSongTest : public ::testing::Test {
  protected:
    void SetUp() override { DIR = test_support::FRESH_DIR("ringtool_song_test"); }
    void TearDown() override { fs::remove_all(DIR); }

    fs::path WRITE(const std::string& NAME, const std::vector<uint8_t>& BYTES) {
        const fs::path P = DIR / NAME;
        test_support::WRITE_BYTES(P, BYTES);
        return P;
    }

    RUN RINGTOOL(const std::string& ARGS) { return test_support::RINGTOOL(DIR, ARGS); }

    fs::path DIR;
};

// A small song with every kind of event; instrument names as stored, one holding an ESC
// sequence that must not reach the sysop's terminal.
SONG SAMPLE() {
    SONG S;
    S.TICKS_IN_BEAT = 8;
    S.MUSIC_MODE = 0;
    S.TEMPOS = {TEMPO(0, tools::SINGLE_1), TEMPO(8, tools::SINGLE_2)};
    S.VOICES[0].NOTES = {NOTE(60, 4), NOTE(0, 4), NOTE(62, 8)};
    S.VOICES[0].INSTRS = {INSTR(0, "PIANO1"), INSTR(8, "piano1")};
    S.VOICES[3].INSTRS = {INSTR(2, "Fl\x1b[2Jute")};
    S.VOICES[3].NOTES = {NOTE(0, 2), NOTE(48, 6)};
    S.VOICES[3].VOLS = {VOL(4, tools::SINGLE_0_5)};
    S.VOICES[3].PITCHES = {PITCH(4, 0x3F8CCCCD)};
    S.VOICES[10].NOTES = {NOTE(35, 20)};
    return S;
}

TEST_F(RingtoolSongTest, EventsListsTheSongInPlayingOrder) {
    const fs::path P = WRITE("sample.rol", tools::WRITE_SONG(SAMPLE()));
    const RUN R = RINGTOOL("events '" + P.string() + "'");
    EXPECT_EQ(R.STATUS, 0) << R.ERR;
    EXPECT_EQ(R.OUT, "instrument 0 0 PIANO1\n"
                     "tempo 0 0 3F800000\n"
                     "note 0 0 60 4\n"
                     "note 3 0 0 2\n"
                     "note 10 0 35 20\n"
                     "instrument 3 2 Fl\\x1B[2Jute\n"
                     "note 3 2 48 6\n"
                     "volume 3 4 3F000000\n"
                     "pitch 3 4 3F8CCCCD\n"
                     "note 0 4 0 4\n"
                     "instrument 0 8 piano1\n"
                     "tempo 0 8 40000000\n"
                     "note 0 8 62 8\n");
}

TEST_F(RingtoolSongTest, InfoPrintsTheSongsFacts) {
    const fs::path P = WRITE("sample.rol", tools::WRITE_SONG(SAMPLE()));
    const RUN R = RINGTOOL("info '" + P.string() + "'");
    EXPECT_EQ(R.STATUS, 0) << R.ERR;
    EXPECT_EQ(R.OUT, "version 0.4\n"
                     "ticks per beat 8\n"
                     "beats per measure 4\n"
                     "mode percussive (0)\n"
                     "basic tempo 120.000 (42F00000)\n"
                     "tempo events 2\n"
                     "voice 0: end time 16, notes 3, instruments 2, volumes 0, pitches 0\n"
                     "voice 1: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 2: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 3: end time 8, notes 2, instruments 1, volumes 1, pitches 1\n"
                     "voice 4: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 5: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 6: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 7: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 8: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 9: end time 0, notes 0, instruments 0, volumes 0, pitches 0\n"
                     "voice 10: end time 20, notes 1, instruments 0, volumes 0, pitches 0\n"
                     "instruments PIANO1 Fl\\x1B[2Jute\n"
                     "length 20 ticks\n");
}

// A song the door would start over and over, playing nothing, is flagged by info.
struct NO_TIME_ROW {
    const char* NAME;
    std::function<SONG()> SONG_OF;
    bool FLAGGED;
};

class InfoOfASongOfNoTime : public RingtoolSongTest,
                            public testing::WithParamInterface<NO_TIME_ROW> {};

TEST_P(InfoOfASongOfNoTime, IsFlagged) {
    const fs::path P = WRITE("song.rol", tools::WRITE_SONG(GetParam().SONG_OF()));
    const RUN R = RINGTOOL("info '" + P.string() + "'");
    EXPECT_EQ(R.STATUS, 0) << R.ERR;
    EXPECT_EQ(R.OUT.find("warning: the song plays for no time (length 0)") != std::string::npos,
              GetParam().FLAGGED)
        << R.OUT;
}

const NO_TIME_ROW NO_TIME_ROWS[] = {
    {.NAME = "no events", .SONG_OF = [] { return SONG(); }, .FLAGGED = true},
    {.NAME = "only an instrument",
     .SONG_OF =
         [] {
             SONG S;
             S.VOICES[0].INSTRS = {INSTR(0, "PIANO1")};
             return S;
         },
     .FLAGGED = true},
    {.NAME = "melodic, notes only on a drum voice it does not play",
     .SONG_OF =
         [] {
             SONG S;
             S.MUSIC_MODE = 1;
             S.VOICES[10].NOTES = {NOTE(35, 20)};
             return S;
         },
     .FLAGGED = true},
    {.NAME = "one rest",
     .SONG_OF =
         [] {
             SONG S;
             S.VOICES[2].NOTES = {NOTE(0, 1)};
             return S;
         },
     .FLAGGED = false},
};
INSTANTIATE_TEST_SUITE_P(Rows, InfoOfASongOfNoTime, testing::ValuesIn(NO_TIME_ROWS),
                         test_support::ROW_NAME<NO_TIME_ROW>);

struct FILE_CASE {
    const char* NAME;
    std::function<std::vector<uint8_t>()> bytes; // null: the path names a folder, or nothing
    bool missing;
    int status;
    const char* err; // part of the message on standard error; "" when none is expected
};

const FILE_CASE FILE_CASES[] = {
    {.NAME = "truncated song",
     .bytes =
         [] {
             std::vector<uint8_t> B = tools::WRITE_SONG(SAMPLE());
             B.resize(B.size() - 3);
             return B;
         },
     .missing = false,
     .status = 1,
     .err = "not a loadable ROL song"},
    {.NAME = "negative volume count",
     .bytes =
         [] {
             SONG S = SAMPLE();
             S.VOICES[5].VOL_COUNT = -1;
             return tools::WRITE_SONG(S);
         },
     .missing = false,
     .status = 1,
     .err = "not a loadable ROL song"},
    {.NAME = "longer than the song image",
     .bytes =
         [] {
             SONG S = SAMPLE();
             S.TRAILER.assign(60001 - tools::WRITE_SONG(S).size(), 0);
             return tools::WRITE_SONG(S);
         },
     .missing = false,
     .status = 1,
     .err = "longer than 60000 bytes"},
    {.NAME = "exactly as long as the song image",
     .bytes =
         [] {
             SONG S = SAMPLE();
             S.TRAILER.assign(60000 - tools::WRITE_SONG(S).size(), 0xFF);
             return tools::WRITE_SONG(S);
         },
     .missing = false,
     .status = 0,
     .err = ""},
    {.NAME = "a folder", .bytes = nullptr, .missing = false, .status = 1, .err = "cannot read"},
    {.NAME = "no such file", .bytes = nullptr, .missing = true, .status = 1, .err = "cannot open"},
};

// Each of the song's commands on each file: (command, file).
class RingtoolSongFiles : public RingtoolSongTest,
                          public ::testing::WithParamInterface<std::tuple<const char*, FILE_CASE>> {
};

TEST_P(RingtoolSongFiles, ThatCannotBeLoaded) {
    const char* CMD = std::get<0>(GetParam());
    const FILE_CASE& c = std::get<1>(GetParam());
    fs::path P = DIR / "missing.rol";
    if (c.bytes) {
        P = WRITE("song.rol", c.bytes());
    } else if (!c.missing) {
        P = DIR / "folder.rol";
        fs::create_directories(P);
    }
    const RUN R = RINGTOOL(std::string(CMD) + " '" + P.string() + "'");
    EXPECT_EQ(R.STATUS, c.status);
    if (c.status != 0) {
        EXPECT_NE(R.ERR.find(c.err), std::string::npos) << R.ERR;
        EXPECT_EQ(R.OUT, "");
    }
}

INSTANTIATE_TEST_SUITE_P(RingtoolSong, RingtoolSongFiles,
                         ::testing::Combine(::testing::Values("events", "info"),
                                            ::testing::ValuesIn(FILE_CASES)),
                         [](const ::testing::TestParamInfo<RingtoolSongFiles::ParamType>& I) {
                             return std::string(std::get<0>(I.param)) + "_" +
                                    test_support::TEST_NAME(std::get<1>(I.param).NAME);
                         });

struct USAGE_ROW {
    const char* NAME; // the arguments
};
const USAGE_ROW USAGE_ROWS[] = {
    {.NAME = "events"},
    {.NAME = "info"},
    {.NAME = "events a.rol b.rol"},
};

class RingtoolSongUsage : public RingtoolSongTest,
                          public ::testing::WithParamInterface<USAGE_ROW> {};

TEST_P(RingtoolSongUsage, WrongArgumentsShowIt) {
    const RUN R = RINGTOOL(GetParam().NAME);
    EXPECT_EQ(R.STATUS, 2);
    EXPECT_NE(R.ERR.find("usage"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RingtoolSong, RingtoolSongUsage, ::testing::ValuesIn(USAGE_ROWS),
                         test_support::ROW_NAME<USAGE_ROW>);

TEST_F(RingtoolSongTest, HelpShowsTheUsage) {
    // Asked for, the usage is the answer: on standard output, status 0.
    const RUN HELP = RINGTOOL("--help");
    EXPECT_EQ(HELP.STATUS, 0);
    EXPECT_NE(HELP.OUT.find("  ringtool import SONG.mid OUT.ROL"), std::string::npos) << HELP.OUT;
    EXPECT_EQ(HELP.ERR, "");
}

} // namespace
