// Benchmarks of the song reader's scheduler: FIND_NEXT_EVENT draining a dense
// eleven-voice song, and the take-refuse-put-back cycle the music pump repeats while the
// sound driver's queue is full.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "player/player.h"
#include "rol/image.h"
#include "rol/rol.h"
#include "tools/songwrite.h"

namespace {

constexpr int32_t SONG_CAPACITY = player::SONG_IMAGE_BYTES;

// Every voice busy with short notes and frequent volume, pitch and instrument changes,
// close to the 60,000 bytes a song may hold.
std::vector<uint8_t> DENSE_IMAGE() {
    tools::SONG S;
    for (int I = 0; I < 100; ++I) S.TEMPOS.push_back(tools::TEMPO(static_cast<int16_t>(6 * I)));
    for (size_t V = 0; V < S.VOICES.size(); ++V) {
        tools::SONG_VOICE& VO = S.VOICES[V];
        for (int I = 0; I < 600; ++I)
            VO.NOTES.push_back(tools::NOTE(static_cast<int16_t>(40 + I % 30), 1));
        for (size_t I = 0; I < 200; ++I) {
            VO.VOLS.push_back(tools::VOL(static_cast<int16_t>(3 * I + V % 3)));
            VO.PITCHES.push_back(tools::PITCH(static_cast<int16_t>(3 * I + 1)));
        }
        for (int I = 0; I < 20; ++I)
            VO.INSTRS.push_back(
                tools::INSTR(static_cast<int16_t>(30 * I), I % 2 ? "PIANO1" : "FLUTE"));
    }
    std::vector<uint8_t> IMAGE = tools::WRITE_SONG(S);
    if (IMAGE.size() > static_cast<size_t>(SONG_CAPACITY)) std::abort();
    IMAGE.resize(SONG_CAPACITY, 0);
    return IMAGE;
}

int16_t LOAD(std::vector<uint8_t>& IMAGE, size_t FILLED) {
    rol::BUFINIT(IMAGE.data(), SONG_CAPACITY, static_cast<int32_t>(FILLED));
    rol::ROL_FILE ROL{};
    return rol::LOAD_FILE(&ROL);
}

void BM_FindNextEventDrain(benchmark::State& state) {
    std::vector<uint8_t> IMAGE = DENSE_IMAGE();
    int64_t EVENTS = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (LOAD(IMAGE, IMAGE.size()) != 1) std::abort();
        state.ResumeTiming();
        int16_t VOICE = 0;
        void* REC = nullptr;
        while (rol::FIND_NEXT_EVENT(&VOICE, &REC) != rol::EV_NONE) {
            benchmark::DoNotOptimize(REC);
            ++EVENTS;
        }
    }
    state.SetItemsProcessed(EVENTS);
    rol::ROL_RESET();
    rol::IMAGE_RESET();
}
BENCHMARK(BM_FindNextEventDrain)->Unit(benchmark::kMillisecond);

void BM_TakeRefusePutBack(benchmark::State& state) {
    std::vector<uint8_t> IMAGE = DENSE_IMAGE();
    if (LOAD(IMAGE, IMAGE.size()) != 1) std::abort();
    int16_t VOICE = 0;
    void* REC = nullptr;
    for (int I = 0; I < 1000; ++I) rol::FIND_NEXT_EVENT(&VOICE, &REC); // into the song
    for (auto _ : state) {
        const int16_t KIND = rol::FIND_NEXT_EVENT(&VOICE, &REC);
        benchmark::DoNotOptimize(REC);
        rol::UNDO_EVENT(KIND, VOICE);
    }
    state.SetItemsProcessed(state.iterations());
    rol::ROL_RESET();
    rol::IMAGE_RESET();
}
BENCHMARK(BM_TakeRefusePutBack);

void BM_LoadFile(benchmark::State& state) {
    std::vector<uint8_t> IMAGE = DENSE_IMAGE();
    for (auto _ : state) benchmark::DoNotOptimize(LOAD(IMAGE, IMAGE.size()));
    rol::ROL_RESET();
    rol::IMAGE_RESET();
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMicrosecond);

} // namespace
