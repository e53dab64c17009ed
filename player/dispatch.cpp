// The dispatch of the song's events to the sound driver: SEND_MELO takes them in playing
// order from the scheduler until the driver's queue is full, and one sender per kind turns
// a record into its driver call. Starting and stopping the driver's playing live here too.
#include <cstring>

#include "platform/sound/sound.h"
#include "player/player.h"

namespace player {

namespace {

// The queued functions answer SND_QUEUE_FULL when the queue is full.
int16_t TAKEN(int16_t ANSWER) {
    return ANSWER == platform::SND_QUEUE_FULL ? SEND_REFUSED : SEND_HANDED;
}

} // namespace

int16_t SEND_MELO() {
    int16_t KIND = rol::EV_NONE;
    int16_t VOICE = 0;
    int16_t RESULT = SEND_HANDED;
    do {
        void* RECORD = nullptr;
        VOICE = 0;
        KIND = rol::FIND_NEXT_EVENT(&VOICE, &RECORD);
        RESULT = SEND_HANDED;
        // Melodic mode has nine voices: the percussion voices' events are dropped.
        if (NOTPERCUSMODE != 0 && VOICE > 8) continue;
        if (VOICE != CURRENT_VOICE) {
            CURRENT_VOICE = VOICE;
            platform::SOUNDCALL(platform::SND_SET_VOICE, {VOICE});
        }
        if (RECORD == nullptr || KIND == rol::EV_NONE) continue;
        switch (KIND) {
        case rol::EV_INSTRUMENT:
            RESULT = SEND_INSTRUMENT(VOICE, static_cast<const rol::INSTRUMEVENT*>(RECORD));
            break;
        case rol::EV_VOLUME:
            RESULT = SEND_VOLUME(VOICE, static_cast<const rol::VOLUMEEVENT*>(RECORD));
            break;
        case rol::EV_PITCH:
            RESULT = SEND_PITCH(VOICE, static_cast<const rol::PITCHEVENT*>(RECORD));
            break;
        case rol::EV_TEMPO:
            RESULT = SEND_TEMPO(static_cast<const rol::TEMPOEVENT*>(RECORD));
            break;
        case rol::EV_NOTE:
            RESULT = SEND_NOTE(VOICE, static_cast<const rol::NOTEEVENT*>(RECORD));
            break;
        default:
            break;
        }
    } while (RESULT == SEND_HANDED && KIND != rol::EV_NONE);

    if (ACTIVE == 0) TURN_ON_DRIVER();
    if (RESULT != SEND_HANDED) {
        rol::UNDO_EVENT(KIND, VOICE);
        return 1;
    }
    return 0;
}

int16_t SEND_NOTE(int16_t, const rol::NOTEEVENT* NEVENT) {
    if (NEVENT->NOTE != 0)
        return TAKEN(platform::SOUNDCALL(platform::SND_PLAY_NOTE,
                                         {static_cast<int16_t>(NEVENT->NOTE - 60), NEVENT->DUREE,
                                          TICKPERBEAT, NEVENT->DUREE, TICKPERBEAT}));
    // A rest: a note of length 0 whose delay is the rest's length.
    return TAKEN(platform::SOUNDCALL(platform::SND_PLAY_NOTE,
                                     {2, 0, TICKPERBEAT, NEVENT->DUREE, TICKPERBEAT}));
}

int16_t SEND_VOLUME(int16_t, const rol::VOLUMEEVENT* VEVENT) {
    const auto VOLUME = static_cast<int16_t>(FLOAT_TO_INT(VEVENT->VOLUME));
    return TAKEN(
        platform::SOUNDCALL(platform::SND_SET_VOLUME, {VOLUME, 128, VEVENT->TIME, TICKPERBEAT}));
}

int16_t SEND_PITCH(int16_t, const rol::PITCHEVENT* PEVENT) {
    const auto P = static_cast<int16_t>(FLOAT_TO_INT(PEVENT->PITCH));
    // The factor in 1/128 times 100, kept to 16 bits as the deviation always was: exact
    // for factors below 2.56.
    const auto HUNDREDFOLD = static_cast<int16_t>(P * 100);
    const auto D = static_cast<int16_t>((HUNDREDFOLD >> 7) - 100);
    return TAKEN(
        platform::SOUNDCALL(platform::SND_SET_PITCH, {0, D, 100, PEVENT->TIME, TICKPERBEAT}));
}

int16_t SEND_INSTRUMENT(int16_t, const rol::INSTRUMEVENT* IEVENT) {
    // The record's name need not end within its 9 bytes; it is never read past them.
    char NAME[sizeof IEVENT->INSTRUMNAME + 1] = {};
    std::memcpy(NAME, IEVENT->INSTRUMNAME, sizeof IEVENT->INSTRUMNAME);
    const bank::TIMBRE* T = LOAD_TIMBRE(NAME);
    // An instrument the bank lacks is skipped: the voice keeps the one it has.
    if (T == nullptr) return SEND_HANDED;
    const auto* BLOCK = reinterpret_cast<const int16_t*>(&T->OP0);
    return TAKEN(platform::SOUNDCALL(platform::SND_SET_TIMBRE, BLOCK, {IEVENT->TIME, TICKPERBEAT}));
}

int16_t SEND_TEMPO(const rol::TEMPOEVENT* TEVENT) {
    const int32_t SCALED = FLOAT_TO_INT(TEVENT->TEMPO) * static_cast<int32_t>(BASICTEMPO);
    const auto THETEMPO = static_cast<int16_t>(SCALED >> 7);
    if (platform::SOUNDCALL(platform::SND_SET_TEMPO, {THETEMPO, TEVENT->TIME, TICKPERBEAT}) ==
        platform::SND_QUEUE_FULL)
        return SEND_REFUSED;
    if (TEVENT->TIME == 0 && ACTIVE == 0) {
        // The song's opening tempo: let the driver play what it holds (the changes at
        // tick 0), then start the song's time again from 0 under the new tempo.
        TURN_ON_DRIVER();
        while (platform::SOUNDCALL(platform::SND_IS_BUSY) != 0) {
        }
        TURN_OFF_DRIVER();
        platform::SOUNDCALL(platform::SND_SET_SONG_TIME, {0, TICKPERBEAT});
    }
    return SEND_HANDED;
}

void TURN_ON_DRIVER() {
    platform::SOUNDCALL(platform::SND_SET_PLAYING, {1});
    ACTIVE = 1;
}

void TURN_OFF_DRIVER() {
    platform::SOUNDCALL(platform::SND_SET_PLAYING, {0});
    ACTIVE = 0;
}

} // namespace player
