// The keyboard and screen as pipes for the terminal room's tests: a fixture that attaches a
// fresh pair of each to the console, and closes what is left of them after the test.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/terminal/terminal.h"

namespace terminal_pipes {

// KEYS[1] types on the keyboard, SCREEN[0] reads what was shown; an end a test closes
// itself is set to -1.
class TerminalPipes : public ::testing::Test {
  protected:
    int KEYS[2] = {-1, -1};
    int SCREEN[2] = {-1, -1};

    void SetUp() override {
        ASSERT_EQ(pipe(KEYS), 0);
        ASSERT_EQ(pipe(SCREEN), 0);
        platform::TERMINAL_RESET();
        platform::TERMINAL_ATTACH(KEYS[0], SCREEN[1]);
    }
    void TearDown() override {
        platform::TERMINAL_RESET();
        for (int* PAIR : {KEYS, SCREEN}) {
            for (int I = 0; I < 2; I++) {
                if (PAIR[I] >= 0) close(PAIR[I]);
                PAIR[I] = -1;
            }
        }
    }
};

} // namespace terminal_pipes
