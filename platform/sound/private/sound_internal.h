// The sound driver's inner pieces, shared by the files of platform/sound/ only: the driver core
// (song clock, queues, the chip's registers) and the outputs the rendered sound goes to.
// Nothing outside platform/sound/ includes this; the public surface is sound.h.
#pragma once
#include "platform/opl2/opl2.h"
#include "platform/sound/sound.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::sound_internal {

// The chip's sample rate is OPL2_CLOCK_HZ / OPL2_CLOCKS_PER_SAMPLE (49,715.9 Hz); the
// rounded value is what a WAV header can carry.
constexpr int32_t CHIP_RATE_HZ = OPL2_RATE_HZ;

// One register write of the chip, at the sample position (since the driver was
// installed) from which it takes effect.
using REG_WRITE = SOUND_REG_WRITE;

constexpr int VOICES = 11;
constexpr int VOICE_QUEUE_CAPACITY = 32; // timed events per voice
constexpr int TEMPO_QUEUE_CAPACITY = 8;  // tempo changes waiting

struct DRIVER;

// The driver core. Not thread-safe by itself: sound.cpp holds its lock around every use.
DRIVER* DRIVER_CREATE(); // null when the chip cannot be had
void DRIVER_DESTROY(DRIVER* DRV);
// One driver call, as the gate hands it over.
int16_t DRIVER_CALL(DRIVER* DRV, int16_t FN_NUM, const SOUND_ARGS* ARGS);
// Function 4's answer: 1 while anything handed over has not been played out.
bool DRIVER_BUSY(const DRIVER* DRV);
bool DRIVER_PLAYING(const DRIVER* DRV);
// Samples from the current position to the next timed action (-1: none is due while
// the song clock stands still or nothing is queued).
int64_t DRIVER_SAMPLES_TO_NEXT(DRIVER* DRV);
// How many timed actions (events, note ends, delays) have been carried out.
uint64_t DRIVER_ACTIONS_DONE(const DRIVER* DRV);
// Generates COUNT samples, carrying out every action at its own sample; register writes
// are appended to the driver's log. OUT null: the song and the registers move on just the
// same, and the chip is not run (nobody hears its samples).
void DRIVER_RENDER(DRIVER* DRV, int16_t* OUT, int64_t COUNT);
// The queue a call of function FN goes to (QUEUE_TEMPO, or the voice selected), -1 for a
// function that queues nothing.
constexpr int QUEUE_TEMPO = VOICES;
int DRIVER_QUEUE_OF(const DRIVER* DRV, int16_t FN);
// The queue is at most half full (a caller refused by it has room again for a while).
bool DRIVER_HAS_ROOM(const DRIVER* DRV, int QUEUE);
// Samples from the current position until it is, at the tempo in force; -1 while the
// song clock stands still.
int64_t DRIVER_SAMPLES_TO_ROOM(DRIVER* DRV, int QUEUE);
// Samples generated since the driver was created.
int64_t DRIVER_POSITION(const DRIVER* DRV);
// The register writes made since the last take, in order.
void DRIVER_TAKE_LOG(DRIVER* DRV, std::vector<REG_WRITE>* INTO);
// The chip's restarts since the last take, each before the write of that take's log it
// preceded; taken with the log.
void DRIVER_TAKE_RESTARTS(DRIVER* DRV, std::vector<SOUND_RESTART>* INTO);
// Keys everything off and cuts the sound (function 5's silence, also used at shutdown).
void DRIVER_SILENCE(DRIVER* DRV);

// One place the rendered sound goes.
class OUTPUT {
  public:
    virtual ~OUTPUT() = default;
    // SAMPLES: COUNT samples starting at sample position FIRST; WRITES: the register
    // writes that take effect within them (or before the end of them), in order. COUNT
    // may be 0 with writes that take effect at FIRST (a pass that only carries out a cut).
    virtual void WRITE(const int16_t* SAMPLES, int64_t COUNT, int64_t FIRST,
                       const REG_WRITE* WRITES, size_t NWRITES) = 0;
    // Throws away whatever sound is waiting to be played (function 5).
    virtual void CUT() {}
    // Someone listens as it plays (a card, not a file): it must be fed in small steps.
    virtual bool HEARD() const { return false; }
    // Whether a song plays (the song clock runs and something is queued or sounding), told
    // by the real-time thread before each step. A file keeps the music, not the silence
    // after it: a second after the music stops it writes no more samples until a song
    // plays again, and its time runs on from where it stopped.
    virtual void MUSIC(bool PLAYING) { (void)PLAYING; }
    // Completes the output (file header, end mark) at total position END. Called once.
    virtual void CLOSE(int64_t END) = 0;
};

// Opens one output named as in BELLRING_SOUND ("alsa", "alsa:DEVICE", "wav:PATH",
// "vgm:PATH"); null with a reason in ERROR when it cannot be opened.
std::unique_ptr<OUTPUT> OUTPUT_OPEN(const std::string& NAME, std::string* ERROR);

// The outputs a BELLRING_SOUND value names, in order. A comma separates two only where
// the next output's kind follows it ("alsa" alone or with ":", "wav:", "vgm:", "none"),
// so that a device name or a path may hold commas ("alsa:hw:1,0").
std::vector<std::string> OUTPUT_NAMES(const std::string& LIST);

} // namespace platform::sound_internal
