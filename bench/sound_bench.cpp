// The sound driver's costs: offline rendering of a dense song (as a multiple of real
// time), and one driver call refused because its voice's queue is full.
#include "platform/opl2/opl2.h"
#include "platform/sound/sound.h"
#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace platform;

namespace {

constexpr double CHIP_RATE = static_cast<double>(OPL2_CLOCK_HZ) / OPL2_CLOCKS_PER_SAMPLE;

//                                 KSL MUL FB  AR  SL SUS  DR  RR OUT  AM VIB KSR FM
const int16_t PIANO[SND_TIMBRE_WORDS] = {1, 1, 5, 15, 4, 0, 3, 5, 20, 0, 0, 1, 1, //
                                         0, 1, 0, 15, 5, 0, 2, 6, 0,  1, 1, 0, 0, //
                                         1, 0};
const int16_t ORGAN[SND_TIMBRE_WORDS] = {0, 2, 3, 12, 2, 1, 1, 7, 30, 0, 1, 0, 0, //
                                         0, 4, 0, 14, 3, 1, 1, 7, 4,  0, 0, 0, 0, //
                                         0, 2};

void PREPARE() {
    SOUNDCALL(SND_STOP);
    SOUNDCALL(SND_INIT);
    SOUNDCALL(SND_SET_WAVE_SELECT, {1});
    SOUNDCALL(SND_SET_TICK_BEAT, {24});
    SOUNDCALL(SND_SET_SONG_TIME, {0, 24});
    SOUNDCALL(SND_SET_TEMPO, {120, 0, 24});
    SOUNDCALL(SND_SET_PERCUSSIVE, {1});
}

// Every voice (six melodic, five drums) plays sixteenth notes, with an instrument, volume
// and pitch bend change on each melodic voice every bar: the queues are topped up between
// renders as the player's pump would.
void BM_RenderDenseSong(benchmark::State& STATE) {
    unsetenv("BELLRING_TRACE");
    const int64_t SECONDS = 10;
    int64_t RENDERED = 0;
    for (auto _ : STATE) {
        SOUND_RESET();
        SOUND_OFFLINE("none");
        PREPARE();
        int16_t NEXT_NOTE[11] = {};
        SOUNDCALL(SND_SET_PLAYING, {1});
        const int64_t TOTAL = static_cast<int64_t>(SECONDS * CHIP_RATE);
        while (SOUND_POSITION() < TOTAL) {
            for (int16_t V = 0; V < 11; ++V) {
                SOUNDCALL(SND_SET_VOICE, {V});
                for (;;) {
                    int16_t N = NEXT_NOTE[V];
                    int16_t T = static_cast<int16_t>(N * 6);
                    if (V < 6 && N % 16 == 0) {
                        if (!SOUNDCALL(SND_SET_TIMBRE, (N / 16) % 2 ? ORGAN : PIANO, {T, 24}))
                            break;
                        if (!SOUNDCALL(SND_SET_VOLUME,
                                       {static_cast<int16_t>(64 + N % 64), 128, T, 24}))
                            break;
                        if (!SOUNDCALL(SND_SET_PITCH,
                                       {0, static_cast<int16_t>(N % 7 * 5), 100, T, 24}))
                            break;
                    }
                    if (!SOUNDCALL(SND_PLAY_NOTE,
                                   {static_cast<int16_t>((V * 5 + N * 7) % 36 - 12), 5, 24, 6, 24}))
                        break;
                    NEXT_NOTE[V]++;
                }
            }
            SOUND_RENDER(2048);
        }
        RENDERED += SOUND_POSITION();
    }
    SOUND_RESET();
    STATE.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(RENDERED) / CHIP_RATE, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderDenseSong)->Unit(benchmark::kMillisecond);

void BM_RefusedCall(benchmark::State& STATE) {
    unsetenv("BELLRING_TRACE");
    SOUND_RESET();
    SOUND_OFFLINE("none");
    PREPARE();
    SOUNDCALL(SND_SET_VOICE, {0});
    while (SOUNDCALL(SND_PLAY_NOTE, {0, 6, 24, 6, 24}) == 1) {
    }
    for (auto _ : STATE) benchmark::DoNotOptimize(SOUNDCALL(SND_PLAY_NOTE, {0, 6, 24, 6, 24}));
    SOUND_RESET();
}
BENCHMARK(BM_RefusedCall);

} // namespace
