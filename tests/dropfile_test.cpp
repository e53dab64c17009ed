// Tests of the drop-file room's reader, called directly: each format's lines into the
// door's record, the file looked for or named, and every fault with its one-line message.
// (tests/door_handoff_test.cpp runs the door itself over the same files, end to end.)
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dropfile/dropfile.h"
#include "tests/drop_files.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using drop_files::DOOR32;
using drop_files::DOORSYS;
using drop_files::DORINFO;
using test_support::ROW_NAME;
using test_support::operator<<;

std::string JOIN(const std::vector<std::string>& LINES) {
    std::string OUT;
    for (const std::string& L : LINES) OUT += L + "\r\n"; // as a DOS BBS writes them
    return OUT;
}

// The record as one line, every field named.
std::string SHOWN(const dropfile::DROPFILE& R) {
    const char* FROM = R.FROM == dropfile::FORMAT::DORINFO  ? "DORINFO"
                       : R.FROM == dropfile::FORMAT::DOOR32 ? "DOOR32"
                                                            : "DOORSYS";
    std::string S = std::string(FROM) + " '" + R.FIRST + "' '" + R.LAST + "'" +
                    (R.ANSI ? " ANSI" : "") + " COM" + std::to_string(R.COM);
    if (R.HANDLE_GIVEN) S += " handle " + std::to_string(R.HANDLE);
    if (R.TELNET) S += " telnet";
    return S + " node " + std::to_string(R.NODE);
}

struct FILE_IN_FOLDER {
    std::string NAME;
    std::vector<std::string> LINES;
};

struct READ_ROW {
    const char* NAME;
    std::vector<FILE_IN_FOLDER> FILES{}; // in the current folder
    const char* PATH = nullptr;          // named to READ; nullptr: looked for
    std::string RECORD{};                // SHOWN of the record read; "" when it fails
    std::string FAULT{};                 // the message of a fault
};

const std::string LONG(100, 'x');

const READ_ROW READ_ROWS[] = {
    // DORINFOn.DEF
    {.NAME = "DORINFO1.DEF remote with colours",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM1", "John", "Smith", "1")}},
     .RECORD = "DORINFO 'John' 'Smith' ANSI COM1 node 1"},
    {.NAME = "DORINFO1.DEF COM0 is local, 0 no colours",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM0", "Ann", "Lee", "0")}},
     .RECORD = "DORINFO 'Ann' 'Lee' COM0 node 1"},
    {.NAME = "DORINFO1.DEF lower-case com1 is no port",
     .FILES = {{"DORINFO1.DEF", DORINFO("com1", "A", "B", "1")}},
     .RECORD = "DORINFO 'A' 'B' ANSI COM0 node 1"},
    {.NAME = "DORINFO1.DEF LOCAL is no port",
     .FILES = {{"DORINFO1.DEF", DORINFO("LOCAL", "A", "B", "1")}},
     .RECORD = "DORINFO 'A' 'B' ANSI COM0 node 1"},
    {.NAME = "DORINFO1.DEF COM2 with a blank after it",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM2 ", "A", "B", "1")}},
     .RECORD = "DORINFO 'A' 'B' ANSI COM2 node 1"},
    {.NAME = "DORINFO1.DEF of eight lines has no colours",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM1", "A", "B", "")}},
     .RECORD = "DORINFO 'A' 'B' COM1 node 1"},
    {.NAME = "DORINFO1.DEF control characters in the names are blanks",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM1", "FI\x1b[2JRST", "LA\x07ST", "1")}},
     .RECORD = "DORINFO 'FI [2JRST' 'LA ST' ANSI COM1 node 1"},
    {.NAME = "DORINFO1.DEF a line over 79 characters shifts no line",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM1", "Long", "Bbs", "1", LONG)}},
     .RECORD = "DORINFO 'Long' 'Bbs' ANSI COM1 node 1"},
    {.NAME = "DORINFO1.DEF cut before the port",
     .FILES = {{"DORINFO1.DEF", {"TEST BBS", "SYS", "OP"}}},
     .FAULT = "DORINFO1.DEF line 4: the file ends before this line."},
    {.NAME = "DORINFO1.DEF cut before the last name",
     .FILES = {{"DORINFO1.DEF", {"B", "S", "O", "COM1", "38400", "0", "First"}}},
     .FAULT = "DORINFO1.DEF line 8: the file ends before this line."},
    {.NAME = "DORINFO1.DEF a port past 16 bits",
     .FILES = {{"DORINFO1.DEF", DORINFO("COM40000", "A", "B", "1")}},
     .FAULT = "DORINFO1.DEF line 4: port number out of range."},
    {.NAME = "DORINFOC.DEF is node 13",
     .FILES = {{"dorinfoc.def", DORINFO("COM1", "A", "B", "1")}},
     .RECORD = "DORINFO 'A' 'B' ANSI COM1 node 13"},
    {.NAME = "a named dorinfo7.def is node 7",
     .FILES = {{"dorinfo7.def", DORINFO("COM0", "A", "B", "0")}},
     .PATH = "dorinfo7.def",
     .RECORD = "DORINFO 'A' 'B' COM0 node 7"},
    // DOOR32.SYS
    {.NAME = "DOOR32.SYS telnet",
     .FILES = {{"DOOR32.SYS", DOOR32("2", "10", "John Smith", "jsmith", "1", "3")}},
     .RECORD = "DOOR32 'John' 'Smith' ANSI COM1 handle 10 telnet node 3"},
    {.NAME = "DOOR32.SYS serial, a one-word name",
     .FILES = {{"DOOR32.SYS", DOOR32("1", "10", "Ann", "", "0", "1")}},
     .RECORD = "DOOR32 'Ann' '' COM1 handle 10 node 1"},
    {.NAME = "DOOR32.SYS local, RIP is ANSI",
     .FILES = {{"DOOR32.SYS", DOOR32("0", "0", "Real Name", "alias", "3", "0")}},
     .RECORD = "DOOR32 'Real' 'Name' ANSI COM0 node 0"},
    {.NAME = "DOOR32.SYS no real name takes the alias, split at its first blank",
     .FILES = {{"DOOR32.SYS", DOOR32("2", "10", "  ", " Zed  Alias Jr ", "4", "32767")}},
     .RECORD = "DOOR32 'Zed' 'Alias Jr' ANSI COM1 handle 10 telnet node 32767"},
    {.NAME = "DOOR32.SYS Avatar has no colours",
     .FILES = {{"DOOR32.SYS", DOOR32("2", "10", "Ava Tar", "", "2", "1")}},
     .RECORD = "DOOR32 'Ava' 'Tar' COM1 handle 10 telnet node 1"},
    {.NAME = "DOOR32.SYS a comm type past 2",
     .FILES = {{"DOOR32.SYS", DOOR32("3", "10", "A B", "", "1", "1")}},
     .FAULT = "DOOR32.SYS line 1: comm type not 0, 1 or 2."},
    {.NAME = "DOOR32.SYS a comm type that is no number",
     .FILES = {{"DOOR32.SYS", DOOR32("telnet", "10", "A B", "", "1", "1")}},
     .FAULT = "DOOR32.SYS line 1: not a number."},
    {.NAME = "DOOR32.SYS a handle that is no number",
     .FILES = {{"DOOR32.SYS", DOOR32("2", "sock", "A B", "", "1", "1")}},
     .FAULT = "DOOR32.SYS line 2: not a number."},
    {.NAME = "DOOR32.SYS a node past 32767",
     .FILES = {{"DOOR32.SYS", DOOR32("2", "10", "A B", "", "1", "40000")}},
     .FAULT = "DOOR32.SYS line 11: node number out of range."},
    {.NAME = "DOOR32.SYS cut short",
     .FILES = {{"DOOR32.SYS", DOOR32("2", "10", "A B", "", "1", "1", 9)}},
     .FAULT = "DOOR32.SYS line 10: the file ends before this line."},
    // DOOR.SYS
    {.NAME = "DOOR.SYS on COM1 with GR colours",
     .FILES = {{"DOOR.SYS", DOORSYS("COM1:", "4", "Mary Jane Doe", "GR")}},
     .RECORD = "DOORSYS 'Mary' 'Jane Doe' ANSI COM1 node 4"},
    {.NAME = "DOOR.SYS COM0: is local, NG no colours",
     .FILES = {{"DOOR.SYS", DOORSYS("COM0:", "1", "Local Caller", "NG")}},
     .RECORD = "DOORSYS 'Local' 'Caller' COM0 node 1"},
    {.NAME = "DOOR.SYS 0 is local, RIP colours",
     .FILES = {{"door.sys", DOORSYS("0", "1", "Rip Caller", "RIP")}},
     .RECORD = "DOORSYS 'Rip' 'Caller' ANSI COM0 node 1"},
    {.NAME = "DOOR.SYS of 31 lines, a name cut at 79",
     .FILES = {{"DOOR.SYS", DOORSYS("COM0", "2", "Cut " + LONG, "7E", 31)}},
     .RECORD = "DOORSYS 'Cut' '" + std::string(75, 'x') + "' COM0 node 2"},
    {.NAME = "DOOR.SYS cut before line 20 has no colours",
     .FILES = {{"DOOR.SYS", DOORSYS("COM1", "2", "A B", "GR", 12)}},
     .RECORD = "DOORSYS 'A' 'B' COM1 node 2"},
    {.NAME = "DOOR.SYS a port line that names no port",
     .FILES = {{"DOOR.SYS", DOORSYS("LOCAL", "1", "A B", "GR")}},
     .FAULT = "DOOR.SYS line 1: not a COM port."},
    {.NAME = "DOOR.SYS a port past 32767",
     .FILES = {{"DOOR.SYS", DOORSYS("COM99999:", "1", "A B", "GR")}},
     .FAULT = "DOOR.SYS line 1: port number out of range."},
    {.NAME = "DOOR.SYS a negative node",
     .FILES = {{"DOOR.SYS", DOORSYS("COM1:", "-3", "A B", "GR")}},
     .FAULT = "DOOR.SYS line 4: node number out of range."},
    {.NAME = "DOOR.SYS cut before the name",
     .FILES = {{"DOOR.SYS", DOORSYS("COM1:", "1", "A B", "GR", 7)}},
     .FAULT = "DOOR.SYS line 10: the file ends before this line."},
    // Which file
    {.NAME = "DORINFO1.DEF before every other",
     .FILES = {{"DORINFO2.DEF", DORINFO("COM0", "Two", "C", "0")},
               {"DORINFO1.DEF", DORINFO("COM0", "One", "C", "0")},
               {"DOOR32.SYS", DOOR32("0", "0", "Door32 C", "", "0", "1")}},
     .RECORD = "DORINFO 'One' 'C' COM0 node 1"},
    {.NAME = "DOOR32.SYS before DOOR.SYS",
     .FILES = {{"DOOR.SYS", DOORSYS("COM0:", "1", "DoorSys C", "NG")},
               {"Door32.Sys", DOOR32("0", "0", "Door32 C", "", "0", "1")}},
     .RECORD = "DOOR32 'Door32' 'C' COM0 node 1"},
    {.NAME = "none found names the folder and the names looked for",
     .FAULT = "no drop file in @DIR@: looked for DORINFO1.DEF, DORINFOn.DEF, DOOR32.SYS and "
              "DOOR.SYS."},
    {.NAME = "a named file that is missing",
     .PATH = "node7/DOOR.SYS",
     .FAULT = "node7/DOOR.SYS: not found in @DIR@/node7."},
    {.NAME = "a name of no known format",
     .FILES = {{"CALLER.TXT", DORINFO("COM0", "A", "B", "0")}},
     .PATH = "CALLER.TXT",
     .FAULT = "CALLER.TXT: not a drop file; the door reads DORINFO1.DEF (or DORINFOn.DEF), "
              "DOOR32.SYS or DOOR.SYS."},
    {.NAME = "control characters in a named path are shown as question marks",
     .PATH = "\x1b[2J/DOOR.SYS",
     .FAULT = "?[2J/DOOR.SYS: not found in @DIR@/?[2J."},
};

// Each row in a folder of its own, made the current folder (the reader looks there).
class Read : public ::testing::TestWithParam<READ_ROW> {
  protected:
    void SetUp() override {
        HOME_ = fs::current_path();
        DIR_ = test_support::FRESH_DIR("dropfile_test");
        fs::current_path(DIR_);
    }
    void TearDown() override {
        fs::current_path(HOME_);
        fs::remove_all(DIR_);
    }
    fs::path HOME_, DIR_;
};

TEST_P(Read, Row) {
    const READ_ROW& R = GetParam();
    for (const FILE_IN_FOLDER& F : R.FILES) test_support::WRITE_FILE(F.NAME, JOIN(F.LINES));
    dropfile::DROPFILE RECORD;
    std::string FAULT;
    const bool READ = dropfile::READ(R.PATH, &RECORD, &FAULT);
    EXPECT_EQ(READ, R.FAULT.empty());
    std::string WANTED = R.FAULT; // the folder searched, as the message names it
    if (size_t AT = WANTED.find("@DIR@"); AT != std::string::npos) {
        WANTED.replace(AT, 5, fs::current_path().string());
    }
    EXPECT_EQ(FAULT, WANTED);
    if (READ) {
        EXPECT_EQ(SHOWN(RECORD), R.RECORD);
    }
}

// A handle far past any descriptor stays far past (it must not wrap round to a small number
// that could name one of the door's own descriptors).
TEST_F(Read, AHandleFarOutOfRangeNamesNoDescriptor) {
    test_support::WRITE_FILE("DOOR32.SYS",
                             JOIN(DOOR32("1", "99999999999999999999", "A B", "", "1", "1")));
    dropfile::DROPFILE RECORD;
    std::string FAULT;
    ASSERT_TRUE(dropfile::READ(nullptr, &RECORD, &FAULT)) << FAULT;
    EXPECT_TRUE(RECORD.HANDLE_GIVEN);
    EXPECT_GT(RECORD.HANDLE, int64_t{1} << 31);
}

INSTANTIATE_TEST_SUITE_P(Dropfile, Read, ::testing::ValuesIn(READ_ROWS), ROW_NAME<READ_ROW>);

} // namespace

namespace {

// The drop files as BBSes write them: the node a DORINFO file's name gives, the graphics
// values of its line 10, and a user name written as both names.

std::string NAMED_DORINFO(const std::string& FIRST, const std::string& LAST,
                          const std::string& GRAPHICS) {
    std::string OUT;
    for (const std::string& L : {std::string("BBS"), std::string("SYSOP"), std::string("NAME"),
                                 std::string("COM1"), std::string("38400 BAUD,N,8,1"),
                                 std::string("0"), FIRST, LAST, std::string("PLACE"), GRAPHICS}) {
        OUT += L + "\r\n";
    }
    return OUT;
}

struct NAME_ROW {
    const char* NAME;
    const char* FILE;          // the drop file's name in the folder, found by the search
    std::string FIRST = "ADA"; // lines 7 and 8
    std::string LAST = "LOVELACE";
    std::string GRAPHICS = "1";
    int16_t NODE = 1;
    bool ANSI = true;
    std::string SHOWN_LAST = "LOVELACE";
};

const NAME_ROW NAME_ROWS[] = {
    {.NAME = "node_1", .FILE = "DORINFO1.DEF", .NODE = 1},
    {.NAME = "node_9", .FILE = "DORINFO9.DEF", .NODE = 9},
    {.NAME = "zero_is_node_10", .FILE = "DORINFO0.DEF", .NODE = 10},
    {.NAME = "lower_a_is_node_11", .FILE = "DORINFOa.DEF", .NODE = 11},
    {.NAME = "upper_A_is_node_11", .FILE = "DORINFOA.DEF", .NODE = 11},
    {.NAME = "z_is_node_36", .FILE = "dorinfoz.def", .NODE = 36},
    {.NAME = "graphics_2_is_ansi", .FILE = "DORINFO1.DEF", .GRAPHICS = "2", .ANSI = true},
    {.NAME = "graphics_0_is_plain", .FILE = "DORINFO1.DEF", .GRAPHICS = "0", .ANSI = false},
    {.NAME = "graphics_3_is_plain", .FILE = "DORINFO1.DEF", .GRAPHICS = "3", .ANSI = false},
    {.NAME = "a_user_name_as_both_names_shown_once",
     .FILE = "DORINFO1.DEF",
     .FIRST = "ada",
     .LAST = "ada",
     .SHOWN_LAST = ""},
    {.NAME = "a_last_name_like_the_first_but_for_case_kept",
     .FILE = "DORINFO1.DEF",
     .FIRST = "Ada",
     .LAST = "ADA",
     .SHOWN_LAST = "ADA"},
};

class DorInfo : public ::testing::TestWithParam<NAME_ROW> {};

TEST_P(DorInfo, TheRecordAsTheBbsMeantIt) {
    const NAME_ROW& R = GetParam();
    const fs::path DIR = test_support::FRESH_DIR("dropfile");
    const std::string TEXT = NAMED_DORINFO(R.FIRST, R.LAST, R.GRAPHICS);
    test_support::WRITE_BYTES(DIR / R.FILE, {TEXT.begin(), TEXT.end()});
    const fs::path BEFORE = fs::current_path();
    fs::current_path(DIR);
    dropfile::DROPFILE FOUND, NAMED;
    std::string FAULT;
    const bool SEARCHED = dropfile::READ(nullptr, &FOUND, &FAULT);
    const bool GIVEN = dropfile::READ((DIR / R.FILE).c_str(), &NAMED, &FAULT);
    fs::current_path(BEFORE);
    fs::remove_all(DIR);
    ASSERT_TRUE(SEARCHED) << FAULT;
    ASSERT_TRUE(GIVEN) << FAULT;
    for (const dropfile::DROPFILE* D : {&FOUND, &NAMED}) {
        EXPECT_EQ(D->NODE, R.NODE);
        EXPECT_EQ(D->ANSI, R.ANSI);
        EXPECT_EQ(D->FIRST, R.FIRST);
        EXPECT_EQ(D->LAST, R.SHOWN_LAST);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DorInfo, ::testing::ValuesIn(NAME_ROWS),
                         [](const ::testing::TestParamInfo<NAME_ROW>& I) {
                             return std::string(I.param.NAME);
                         });

} // namespace
