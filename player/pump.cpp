// The music pump: a small state machine over MUSPLAY, NMON and PLYRESULT that the page
// loop calls on every pass, keeping the driver's queue fed and starting the song over once
// the driver has played it out.
#include "platform/sound/sound.h"
#include "player/player.h"

namespace player {

void SETVARS() {
    MUSPLAY = 0;
    NMON = 0;
    PLYRESULT = 1;
}

// The steps are tested one after the other on the values the step before left, so one
// call may hand the last events over, find the driver done, and set the song up again.
void DOMUS(int16_t REPFLAG) {
    if (MUSPLAY != 1) return;
    if (PLYRESULT == 1 && NMON == 0) PLYRESULT = SEND_MELO();
    if (PLYRESULT == 0 && NMON == 0) {
        NMON = static_cast<int16_t>(NMON + 1);
        PLYRESULT = 1;
    }
    if (PLYRESULT == 1 && NMON != 0) PLYRESULT = platform::SOUNDCALL(platform::SND_IS_BUSY);
    if (PLYRESULT == 0 && NMON != 0) {
        if (REPFLAG != 0) {
            SETUP_MELO("", "", 0);
            NMON = static_cast<int16_t>(NMON - 1);
            PLYRESULT = 1;
        } else {
            MUSPLAY = 0;
        }
    }
}

} // namespace player
