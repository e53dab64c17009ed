// How long one pass of a song lasts: the song walked through the reader's scheduler, its
// tempo events converted as the player converts them for the driver.
#include "tools/songlength.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"

namespace tools {

namespace {

// The driver's tempo before it is handed a usable one.
constexpr int32_t DRIVER_START_TEMPO = 120;

// The record's name added to NAMES unless one like it (case aside) is there.
void NAMED(std::vector<std::string>& NAMES, const rol::INSTRUMEVENT* I) {
    const std::string NAME(I->INSTRUMNAME, strnlen(I->INSTRUMNAME, sizeof I->INSTRUMNAME));
    for (const std::string& SEEN : NAMES)
        if (strcasecmp(SEEN.c_str(), NAME.c_str()) == 0) return;
    NAMES.push_back(NAME);
}

} // namespace

int16_t SONG_LENGTH_OF(const std::string& BYTES, SONG_LENGTH* OUT) {
    if (BYTES.size() > static_cast<size_t>(player::SONG_IMAGE_BYTES)) return -1;
    OUT->INSTRUMENTS.clear();
    std::vector<uint8_t> IMAGE(static_cast<size_t>(player::SONG_IMAGE_BYTES), 0);
    std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
    rol::BUFINIT(IMAGE.data(), player::SONG_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
    rol::ROL_FILE SONG{};
    if (rol::LOAD_FILE(&SONG) == 0) {
        rol::FREE_STREAMS();
        rol::BUFINIT(nullptr, 0, 0);
        return -1;
    }
    const rol::ROL_HEADER& H = SONG.ROL_HEADER;
    const bool MELODIC = H.MUSIC_MODE != 0;
    const auto BASIC = static_cast<int16_t>(player::FLOAT_TO_INT(H.BASIC_TEMPO) >> 7);

    // (tick, beats per minute) from which each tempo holds.
    std::vector<std::pair<int32_t, int32_t>> TEMPI = {{0, BASIC > 0 ? BASIC : DRIVER_START_TEMPO}};
    int32_t END = 0;
    for (;;) {
        int16_t VOICE = 0;
        void* RECORD = nullptr;
        const int16_t KIND = rol::FIND_NEXT_EVENT(&VOICE, &RECORD);
        if (KIND == rol::EV_NONE) break;
        if (RECORD == nullptr || (MELODIC && VOICE > 8)) continue;
        switch (KIND) {
        case rol::EV_NOTE:
            END = std::max<int32_t>(END, rol::EVNT_RECS[VOICE].NOW_TIME);
            break;
        case rol::EV_TEMPO: {
            const auto* T = static_cast<const rol::TEMPOEVENT*>(RECORD);
            const int32_t SCALED = player::FLOAT_TO_INT(T->TEMPO) * static_cast<int32_t>(BASIC);
            const auto TEMPO = static_cast<int16_t>(SCALED >> 7);
            if (TEMPO > 0) TEMPI.emplace_back(T->TIME, TEMPO); // the driver keeps its tempo on 0
            END = std::max<int32_t>(END, T->TIME);
            break;
        }
        case rol::EV_INSTRUMENT: {
            const auto* I = static_cast<const rol::INSTRUMEVENT*>(RECORD);
            END = std::max<int32_t>(END, I->TIME);
            NAMED(OUT->INSTRUMENTS, I);
            break;
        }
        case rol::EV_VOLUME:
            END = std::max<int32_t>(END, static_cast<const rol::VOLUMEEVENT*>(RECORD)->TIME);
            break;
        case rol::EV_PITCH:
            END = std::max<int32_t>(END, static_cast<const rol::PITCHEVENT*>(RECORD)->TIME);
            break;
        default:
            break;
        }
    }
    rol::FREE_STREAMS();
    rol::BUFINIT(nullptr, 0, 0);

    std::stable_sort(TEMPI.begin(), TEMPI.end(),
                     [](auto& A, auto& B) { return A.first < B.first; });
    const double TPB = H.TICKS_IN_BEAT > 0 ? H.TICKS_IN_BEAT : 1;
    double SECONDS = 0;
    for (size_t I = 0; I < TEMPI.size() && TEMPI[I].first < END; ++I) {
        const int32_t TO = I + 1 < TEMPI.size() ? std::min(TEMPI[I + 1].first, END) : END;
        SECONDS += (TO - TEMPI[I].first) * 60.0 / (TPB * TEMPI[I].second);
    }
    OUT->TICKS = END;
    OUT->SECONDS = SECONDS;
    return 0;
}

} // namespace tools
