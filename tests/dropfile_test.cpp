// The drop files as BBSes write them: the node a DORINFO file's name gives, the graphics
// values of its line 10, and a user name written as both names.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dropfile/dropfile.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string DORINFO(const std::string& FIRST, const std::string& LAST,
                    const std::string& GRAPHICS) {
    std::string OUT;
    for (const std::string& L : {std::string("BBS"), std::string("SYSOP"), std::string("NAME"),
                                 std::string("COM1"), std::string("38400 BAUD,N,8,1"),
                                 std::string("0"), FIRST, LAST, std::string("PLACE"), GRAPHICS}) {
        OUT += L + "\r\n";
    }
    return OUT;
}

struct ROW {
    const char* NAME;
    const char* FILE;          // the drop file's name in the folder, found by the search
    std::string FIRST = "ADA"; // lines 7 and 8
    std::string LAST = "LOVELACE";
    std::string GRAPHICS = "1";
    int16_t NODE = 1;
    bool ANSI = true;
    std::string SHOWN_LAST = "LOVELACE";
};

const ROW ROWS[] = {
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

class DorInfo : public ::testing::TestWithParam<ROW> {};

TEST_P(DorInfo, TheRecordAsTheBbsMeantIt) {
    const ROW& R = GetParam();
    const fs::path DIR = test_support::FRESH_DIR("dropfile");
    const std::string TEXT = DORINFO(R.FIRST, R.LAST, R.GRAPHICS);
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

INSTANTIATE_TEST_SUITE_P(Names, DorInfo, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<ROW>& I) {
                             return std::string(I.param.NAME);
                         });

} // namespace
