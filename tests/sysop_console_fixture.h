// The console's end-to-end tests' shared ground: a node's folder with the demo song, the
// door started as a daemon with its console socket, and a console attached to it.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door_launcher.h"
#include "tests/sysop_launch.h"

namespace sysop_console_fixture {

using namespace door_launcher;
using namespace sysop_launch;

const std::string ESC = "\x1b";

std::vector<std::string> CFG(const std::string& LENGTH = "60") {
    return {"BELLRING configuration",
            "The SysOp is being paged, please wait...",
            LENGTH,
            "0 2359",
            "WESTMIN.ROL",
            "DEMO.BNK"};
}
const std::vector<std::string> DROP = {"TEST BBS", "SYS",   "OP",   "COM1",  "38400 BAUD,N,8,1",
                                       "0",        "FIRST", "LAST", "LOCAL", "1"};

class Console : public ::testing::Test {
  protected:
    std::string DIR, SOCK;
    PROGRAM DOOR_P, CON;

    void SetUp() override {
        DIR = MAKE_DIR();
        ASSERT_FALSE(DIR.empty());
        SOCK = DIR + "/node1.sock";
        WRITE_FILE(DIR + "/BELLRING.CFG", LINES(CFG()));
        WRITE_FILE(DIR + "/DORINFO1.DEF", LINES(DROP));
        for (const char* NAME : {"WESTMIN.ROL", "DEMO.BNK"})
            WRITE_FILE(DIR + "/" + NAME,
                       READ_FILE(std::string(BELLRING_BINARY_DIR) + "/demo/" + NAME));
    }
    void TearDown() override {
        STOP(DOOR_P);
        STOP(CON);
        if (HasFailure()) {
            std::cerr << "console: " << ::testing::PrintToString(CON.SCREEN) << "\n"
                      << "caller: " << ::testing::PrintToString(DOOR_P.REMOTE) << "\n"
                      << "door's stderr: " << READ_FILE(DIR + "/stderr.txt") << "\n";
        }
        REMOVE_DIR(DIR);
    }
    std::vector<std::pair<std::string, std::string>> DOOR_ENV() {
        return {{"BELLRING_CONSOLE", "unix:" + SOCK},
                {"BELLRING_SOUND", "wav:" + DIR + "/door.wav"}};
    }
    // The daemon door up to the page, with a console attached before it.
    void PAGE_WITH_CONSOLE(const std::vector<std::pair<std::string, std::string>>& CON_ENV = {}) {
        unlink(SOCK.c_str()); // a killed door's, from a row before
        ASSERT_TRUE(START_DAEMON(DOOR_P, DIR, DOOR_ENV()));
        ASSERT_TRUE(WAIT_UNTIL([&] { return EXISTS(SOCK); }));
        auto ENV = CON_ENV;
        if (ENV.empty()) ENV.push_back({"BELLRING_SOUND", "wav:" + DIR + "/console.wav"});
        ASSERT_TRUE(START_CONSOLE(CON, {SOCK}, ENV));
        ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "wants to talk"));
        TYPE(DOOR_P.LINE, "Hello there\r");
        ASSERT_TRUE(WAIT_IN({&DOOR_P, &CON}, &CON.SCREEN, "Press C to chat"));
    }
};

} // namespace sysop_console_fixture
