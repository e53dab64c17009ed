// The resident sound driver's call gate: the table standing in for the interrupt vectors,
// the driver's detection by its signature, and the calls themselves; and the control of
// our own driver behind it (its outputs, and the offline mode for tools and tests).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace platform {

// The driver's functions, by number. TPB is ticks per beat; "n, TPB" is n ticks at TPB
// ticks per beat; TIME is the song time at which a queued change takes effect.
//   fn  name                 argument words                        answer
//    0  SND_INIT             none                                  0
//    2  SND_SET_SONG_TIME    ticks, TPB: song time starts there    0
//    3  SND_SET_PLAYING      1 plays the queues, 0 stops           0
//    4  SND_IS_BUSY          none                                  1 while anything queued
//                                                                  remains to be played
//    5  SND_STOP             none: queues emptied, card silenced   0
//    6  SND_SET_PERCUSSIVE   1 percussive mode, 0 melodic          0
//    8  SND_SET_VOLUME       numerator, denominator, TIME, TPB     queued (below)
//    9  SND_SET_TEMPO        beats per minute, TIME, TPB           queued
//   10  SND_SET_TRANSPOSE    semitones added to every later note   0
//   12  SND_SET_VOICE        voice (0-10) for 8, 14, 16 and 17     0
//   14  SND_PLAY_NOTE        pitch (semitones from middle C),      queued
//                            length, TPB, delay to the next, TPB
//   16  SND_SET_TIMBRE       the operator block (BLOCK), TIME, TPB queued
//   17  SND_SET_PITCH        A, B, C: bend of A + B/C semitones,   queued
//                            TIME, TPB
//   18  SND_SET_TICK_BEAT    TPB for calls that give none          0
//   23  SND_SET_WAVE_SELECT  1 lets the operators choose waveforms 0
// A queued call answers SND_QUEUE_FULL when its queue has no room (nothing changed),
// SND_TAKEN otherwise. Any other function number is answered 0 and does nothing.
constexpr int16_t SND_INIT = 0;
constexpr int16_t SND_SET_SONG_TIME = 2;
constexpr int16_t SND_SET_PLAYING = 3;
constexpr int16_t SND_IS_BUSY = 4;
constexpr int16_t SND_STOP = 5;
constexpr int16_t SND_SET_PERCUSSIVE = 6;
constexpr int16_t SND_SET_VOLUME = 8;
constexpr int16_t SND_SET_TEMPO = 9;
constexpr int16_t SND_SET_TRANSPOSE = 10;
constexpr int16_t SND_SET_VOICE = 12;
constexpr int16_t SND_PLAY_NOTE = 14;
constexpr int16_t SND_SET_TIMBRE = 16;
constexpr int16_t SND_SET_PITCH = 17;
constexpr int16_t SND_SET_TICK_BEAT = 18;
constexpr int16_t SND_SET_WAVE_SELECT = 23;
constexpr int16_t SND_FUNCTION_LIMIT = 24; // every function number is below it

constexpr int16_t SND_QUEUE_FULL = 0;
constexpr int16_t SND_TAKEN = 1;

// SND_SET_TIMBRE's operator block: 13 words for each of the two operators, then the two
// wave selects (bank.h draws it).
constexpr int SND_TIMBRE_WORDS = 28;
constexpr int SND_MAX_ARGS = 8; // argument words after the number

// The argument words of one driver call, in order; BLOCK is SND_SET_TIMBRE's operator
// block (SND_TIMBRE_WORDS signed 16-bit words), null for every other function.
struct SOUND_ARGS {
    const int16_t* BLOCK;
    int16_t COUNT;
    int16_t WORDS[SND_MAX_ARGS];
};
using SOUND_ENTRY = int16_t (*)(int16_t FN_NUM, const SOUND_ARGS* ARGS);

// The interrupt vector table: the address a vector points at (null when unset).
const uint8_t* GETVECT(uint8_t VECTOR);
// What a resident driver does when it loads: vector 65h points at its entry, preceded by
// the version word and the signature "SOUND-DRIVER-AD-LIB". A driver installed this way
// (a test's stand-in) takes the place of our own.
void SOUND_INSTALL(SOUND_ENTRY ENTRY, uint16_t VERSION);

// The driver's version word, 0 when none is resident. The first call installs our own
// driver with the outputs BELLRING_SOUND names, unless one is installed already.
uint16_t GETSOUNDDRVVERSION();
// When BELLRING_SOUND is unset and the sound card cannot be opened, our driver is then
// installed with no output instead of none at all (one line on standard error says so):
// the music still plays for the register tap (the sysop's consoles). Off at first.
void SOUND_SILENT_FALLBACK(bool ON);
// One driver call: the function number and its argument words; the driver's answer.
int16_t SOUNDCALL(int16_t FN_NUM, std::initializer_list<int16_t> ARGS = {});
// SND_SET_TIMBRE: the operator block's address, then TIME and TPB.
int16_t SOUNDCALL(int16_t FN_NUM, const int16_t* BLOCK, std::initializer_list<int16_t> ARGS);

// Offline mode, for tools and tests: installs our driver with the outputs named (as in
// BELLRING_SOUND; "none" for no output), with no thread; the caller advances the song
// clock by rendering. 0 on success, -1 when an output cannot be opened.
int16_t SOUND_OFFLINE(const char* OUTPUTS);
// Offline: renders SAMPLES samples at the chip's rate; returns how many were rendered.
int64_t SOUND_RENDER(int64_t SAMPLES);
// Samples generated since the driver was installed.
int64_t SOUND_POSITION();
// Offline, for tests that measure the output: keep every sample and register write
// rendered by the driver SOUND_OFFLINE installs next (off unless asked for; SOUND_RESET
// turns it off). Without it an offline run keeps nothing it does not hand to an output.
void SOUND_CAPTURE(bool ON);
// Offline, capturing: every sample rendered so far (the first 2^24, about 5.6 minutes;
// nothing after them is kept).
const int16_t* SOUND_CAPTURED(int64_t* COUNT);
// Offline, capturing: every register write of the chip so far (the first 2^22), each at
// the sample position from which it takes effect, for tests that look at when and what
// the driver played.
struct SOUND_REG_WRITE {
    int64_t POS;
    uint8_t REG;
    uint8_t VALUE;
};
const SOUND_REG_WRITE* SOUND_CAPTURED_WRITES(int64_t* COUNT);

// The register tap, for a console that plays the page song where the sysop is: given, in
// order, every register write of our driver's chip with the sample position from which it
// takes effect, and every restart of the chip (at the start of a song: the chip reset and
// given its registers again, 01h, 08h, 20h-F5h without BDh, then BDh), each batch with
// the samples it covers [FIRST, END). A tap set before the driver is installed sees every
// write from the first. It is called on the driver's thread (or the offline caller's):
// it must hand the batch on and return, never wait.
struct SOUND_RESTART {
    int64_t POS;
    size_t BEFORE; // the restart comes before WRITES[BEFORE]
};
struct SOUND_TAP_BATCH {
    const SOUND_REG_WRITE* WRITES;
    size_t COUNT;
    const SOUND_RESTART* RESTARTS;
    size_t NRESTARTS;
    int64_t FIRST;
    int64_t END;
};
using SOUND_TAP = void (*)(const SOUND_TAP_BATCH& BATCH);
void SOUND_TAP_SET(SOUND_TAP TAP);
// Someone plays the tap's writes as they come (a console, while the page's music is on):
// the program's key-test waits then render a short step at a time, so that the writes
// reach it well within its lag behind the chip. Off, they may come in long pieces.
void SOUND_TAP_HEARD(bool ON);

// The chip stream, the other end of the tap: writes and restarts made by another
// driver's chip, played on a chip of our own to the outputs named (as in
// BELLRING_SOUND), from sample FIRST on. Null, with a line on stderr, when an output
// cannot be opened (or none is named). Single-threaded: the caller renders as time
// passes, never past what the other chip has rendered, so that the samples are its own.
struct SOUND_STREAM;
SOUND_STREAM* SOUND_STREAM_OPEN(const char* OUTPUTS, int64_t FIRST);
void SOUND_STREAM_WRITE(SOUND_STREAM* STREAM, int64_t POS, uint8_t REG, uint8_t VALUE);
// From sample POS: the chip reset and given REGS, as the driver restarts its chip.
void SOUND_STREAM_RESTART(SOUND_STREAM* STREAM, int64_t POS, const uint8_t REGS[256]);
// Renders up to (not including) sample END, each write and restart at its sample.
void SOUND_STREAM_RENDER_TO(SOUND_STREAM* STREAM, int64_t END);
int64_t SOUND_STREAM_POSITION(const SOUND_STREAM* STREAM);
// Someone listens to an output as it plays (a card): the stream is then rendered in small
// steps. Files (or nothing) nobody hears as they are written may take it in long pieces.
bool SOUND_STREAM_HEARD(const SOUND_STREAM* STREAM);
// Completes every output (a WAV file's header) and lets the stream go.
void SOUND_STREAM_CLOSE(SOUND_STREAM* STREAM);

// A file output that cannot be written (a full disk, a file size limit) writes no more
// and is closed as it stands; its first failed write, seek or close is handed to the hook
// (the output as BELLRING_SOUND names it, "wav:PATH", and the system's reason), once,
// on the thread that wrote. With no hook set (the door) one line on standard error, the
// sysop's side, says that the sound file is incomplete.
using SOUND_FAILURE_HOOK = void (*)(const char* OUTPUT, const char* CAUSE);
void SOUND_ON_FAILURE(SOUND_FAILURE_HOOK HOOK);

// Stops the driver's thread, silences the card and completes every output file, in well
// under a second whatever an output does (one whose write is stuck is left unclosed).
// Registered as an exit hook when the driver is installed; runs once: a second call,
// from another thread at the same time, waits for the first to finish.
void SOUND_SHUTDOWN();
// For tests: shut down, empty the vector table, capture off.
void SOUND_RESET();

} // namespace platform
