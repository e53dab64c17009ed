// The chip stream: register writes made by another driver's chip (a door's, sent to a
// console), played on our own chip to outputs named as in BELLRING_SOUND, so that the
// samples are those of the chip that made the writes.
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/diag/diag.h"
#include "platform/opl2/opl2.h"
#include "platform/sound/private/sound_internal.h"
#include "platform/sound/sound.h"

namespace platform {

using namespace sound_internal;

namespace {
constexpr int64_t STREAM_PIECE = 4096; // samples rendered at a time
} // namespace

struct SOUND_STREAM {
    OPL2* CHIP = nullptr;
    std::vector<std::unique_ptr<OUTPUT>> OUTS;
    int64_t POS = 0;
    struct EVENT {
        int64_t POS;
        bool RESTART;
        uint8_t REG, VALUE;
        uint8_t REGS[256];
    };
    std::deque<EVENT> EVENTS;
    std::vector<int16_t> BUF;
    std::vector<REG_WRITE> DONE; // the writes made within the piece, for a VGM output
};

SOUND_STREAM* SOUND_STREAM_OPEN(const char* LIST, int64_t FIRST) {
    auto* S = new SOUND_STREAM;
    S->CHIP = OPL2_CREATE();
    S->POS = FIRST;
    bool FAILED = S->CHIP == nullptr;
    // Split as BELLRING_SOUND is: a comma only before a kind of output (alsa:hw:1,0 whole).
    for (const std::string& NAME : OUTPUT_NAMES(LIST ? LIST : "")) {
        if (FAILED) break;
        if (NAME.empty() || NAME == "none") continue;
        std::string ERROR;
        std::unique_ptr<OUTPUT> O = OUTPUT_OPEN(NAME, &ERROR);
        if (!O) {
            DIAG("Sound output \"" + NAME + "\" cannot be opened: " + ERROR);
            FAILED = true;
            break;
        }
        S->OUTS.push_back(std::move(O));
    }
    if (FAILED || S->OUTS.empty()) {
        S->OUTS.clear();
        if (S->CHIP) OPL2_DESTROY(S->CHIP);
        delete S;
        return nullptr;
    }
    S->BUF.resize(STREAM_PIECE);
    return S;
}

void SOUND_STREAM_WRITE(SOUND_STREAM* S, int64_t POS, uint8_t REG, uint8_t VALUE) {
    SOUND_STREAM::EVENT E{POS, false, REG, VALUE, {}};
    S->EVENTS.push_back(E);
}

void SOUND_STREAM_RESTART(SOUND_STREAM* S, int64_t POS, const uint8_t REGS[256]) {
    SOUND_STREAM::EVENT E{POS, true, 0, 0, {}};
    std::memcpy(E.REGS, REGS, 256);
    S->EVENTS.push_back(E);
}

void SOUND_STREAM_RENDER_TO(SOUND_STREAM* S, int64_t END) {
    while (S->POS < END || (!S->EVENTS.empty() && S->EVENTS.front().POS <= S->POS)) {
        S->DONE.clear();
        // Everything due at this sample (or late) first, in order.
        while (!S->EVENTS.empty() && S->EVENTS.front().POS <= S->POS) {
            const SOUND_STREAM::EVENT& E = S->EVENTS.front();
            if (E.RESTART) {
                // The chip anew with the registers given; a VGM output gets them as writes
                // (it cannot restart a chip), so that its replay has the instruments.
                OPL2_RESET(S->CHIP);
                auto LOAD = [&](uint8_t REG) {
                    OPL2_WRITE(S->CHIP, REG, E.REGS[REG]);
                    S->DONE.push_back(REG_WRITE{S->POS, REG, E.REGS[REG]});
                };
                LOAD(0x01);
                LOAD(0x08);
                for (uint8_t REG = 0x20; REG <= 0xF5; ++REG)
                    if (REG != 0xBD) LOAD(REG);
                LOAD(0xBD);
            } else {
                OPL2_WRITE(S->CHIP, E.REG, E.VALUE);
                S->DONE.push_back(REG_WRITE{S->POS, E.REG, E.VALUE});
            }
            S->EVENTS.pop_front();
        }
        if (S->POS >= END) {
            // Writes due at the end itself: the chip has them, and so must a VGM output.
            if (!S->DONE.empty())
                for (auto& O : S->OUTS)
                    O->WRITE(S->BUF.data(), 0, S->POS, S->DONE.data(), S->DONE.size());
            break;
        }
        int64_t N = END - S->POS;
        if (!S->EVENTS.empty() && S->EVENTS.front().POS - S->POS < N)
            N = S->EVENTS.front().POS - S->POS;
        if (N > STREAM_PIECE) N = STREAM_PIECE;
        OPL2_GENERATE(S->CHIP, S->BUF.data(), static_cast<int32_t>(N)); // N <= STREAM_PIECE
        for (auto& O : S->OUTS) O->WRITE(S->BUF.data(), N, S->POS, S->DONE.data(), S->DONE.size());
        S->POS += N;
    }
}

int64_t SOUND_STREAM_POSITION(const SOUND_STREAM* S) {
    return S->POS;
}

bool SOUND_STREAM_HEARD(const SOUND_STREAM* S) {
    for (const auto& O : S->OUTS)
        if (O->HEARD()) return true;
    return false;
}

void SOUND_STREAM_CLOSE(SOUND_STREAM* S) {
    if (!S) return;
    for (auto& O : S->OUTS) O->CLOSE(S->POS);
    S->OUTS.clear();
    OPL2_DESTROY(S->CHIP);
    delete S;
}

} // namespace platform
