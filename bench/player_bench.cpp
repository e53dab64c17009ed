// The player's costs: one pass of the page loop's pump while the driver's queue is full
// (one event taken, refused and given back), and a whole song rendered offline by our own
// driver, as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/opl2/opl2.h"
#include "platform/sound/sound.h"
#include "player/player.h"
#include "tools/bankwrite.h"
#include "tools/songwrite.h"

namespace {

namespace fs = std::filesystem;

constexpr double RATE_HZ =
    static_cast<double>(platform::OPL2_CLOCK_HZ) / platform::OPL2_CLOCKS_PER_SAMPLE;

bank::TIMBRE SINE() {
    bank::TIMBRE T{};
    T.OP0 = {0, 1, 0, 15, 0, 1, 0, 15, 63, 0, 0, 0, 1};
    T.OP1 = {0, 1, 0, 15, 0, 1, 0, 8, 0, 0, 0, 0, 0};
    return T;
}

// A minute: nine voices of eighth notes at 120 beats a minute, each voice with its
// own instrument change and a volume change every bar.
void WRITE_FIXTURES() {
    tools::SONG S;
    S.TICKS_IN_BEAT = 24;
    for (int V = 0; V < 9; ++V) {
        tools::SONG_VOICE& SV = S.VOICES[static_cast<size_t>(V)];
        SV.INSTRS.push_back(tools::INSTR(0, V % 2 ? "SINE" : "BELL"));
        for (int N = 0; N < 240; ++N)
            SV.NOTES.push_back(tools::NOTE(static_cast<int16_t>(48 + (N * 7 + V * 3) % 36), 12));
        for (int B = 0; B < 30; ++B)
            SV.VOLS.push_back(tools::VOL(static_cast<int16_t>(B * 96), tools::SINGLE_0_5));
    }
    tools::WRITE_SONG_FILE(S, "BENCH.ROL");
    tools::BANK_DRAFT B;
    tools::BANK_ADD(B, "SINE", SINE());
    bank::TIMBRE BELL = SINE();
    BELL.OP0.OUTPUT = 20;
    tools::BANK_ADD(B, "BELL", BELL);
    tools::BANK_WRITE(B, "BENCH.BNK");
}

struct SCRATCH {
    fs::path HOME = fs::current_path();
    fs::path DIR;
    SCRATCH() {
        char TEMPLATE[] = "/tmp/player_bench_XXXXXX";
        DIR = mkdtemp(TEMPLATE);
        fs::current_path(DIR);
        WRITE_FIXTURES();
    }
    ~SCRATCH() {
        player::PLAYER_RESET();
        platform::SOUND_RESET();
        fs::current_path(HOME);
        fs::remove_all(DIR);
    }
};

// A driver whose queue is always full and which is always still playing.
int16_t FULL_DRIVER(int16_t FN, const platform::SOUND_ARGS*) {
    switch (FN) {
    case 8:
    case 9:
    case 14:
    case 16:
    case 17:
        return 0;
    case 4:
        return 1;
    default:
        return 0;
    }
}

void BM_DomusQueueFull(benchmark::State& STATE) {
    SCRATCH S;
    player::PLAYER_RESET();
    platform::SOUND_RESET();
    platform::SOUND_INSTALL(FULL_DRIVER, 0x0100);
    if (player::SETUP_MELO("BENCH.ROL", "BENCH.BNK", 1) != 0) {
        STATE.SkipWithError("set-up failed");
        return;
    }
    player::SETVARS();
    player::MUSPLAY = 1;
    for (auto _ : STATE) {
        player::DOMUS(1);
        benchmark::DoNotOptimize(player::PLYRESULT);
    }
}
BENCHMARK(BM_DomusQueueFull);

void BM_OfflineRender(benchmark::State& STATE) {
    SCRATCH S;
    double SOUND_SECONDS = 0;
    for (auto _ : STATE) {
        player::PLAYER_RESET();
        platform::SOUND_RESET();
        if (platform::SOUND_OFFLINE("none") != 0 ||
            player::SETUP_MELO("BENCH.ROL", "BENCH.BNK", 1) != 0) {
            STATE.SkipWithError("set-up failed");
            return;
        }
        const int64_t FIRST = platform::SOUND_POSITION();
        player::SETVARS();
        player::MUSPLAY = 1;
        while (player::MUSPLAY != 0) {
            player::DOMUS(0);
            if (player::MUSPLAY != 0) platform::SOUND_RENDER(256);
        }
        SOUND_SECONDS += static_cast<double>(platform::SOUND_POSITION() - FIRST) / RATE_HZ;
    }
    // Seconds of sound per second of the machine's time: the multiple of real time.
    STATE.counters["x_realtime"] = benchmark::Counter(SOUND_SECONDS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OfflineRender)->Unit(benchmark::kMillisecond);

} // namespace
