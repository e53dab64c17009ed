// Benchmarks of the bank lookup: finding an instrument by name in a full bank image, and
// missing one, as the player's instrument changes do.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bank/bank.h"
#include "player/player.h"
#include "rol/image.h"
#include "tools/bankwrite.h"

namespace {

struct FIXTURE {
    std::vector<uint8_t> IMAGE = std::vector<uint8_t>(player::BANK_IMAGE_BYTES, 0);
    bank::BANKREC REC{};
    std::vector<std::string> NAMES;
    explicit FIXTURE(int COUNT) {
        tools::BANK_DRAFT B;
        for (int I = 0; I < COUNT; I++) {
            NAMES.push_back("INS" + std::to_string(I));
            tools::BANK_ADD(B, NAMES.back(), bank::TIMBRE{});
        }
        const std::vector<uint8_t> BYTES = tools::BANK_BYTES(B);
        std::memcpy(IMAGE.data(), BYTES.data(), BYTES.size());
        rol::BUFINIT2(IMAGE.data(), player::BANK_IMAGE_BYTES, static_cast<int32_t>(BYTES.size()));
        rol::MYREAD2(0, &REC.HEAD, sizeof(REC.HEAD));
    }
};

void BM_LookupFound(benchmark::State& STATE) {
    FIXTURE F(static_cast<int>(STATE.range(0)));
    bank::TIMBRE T{};
    size_t I = 0;
    for (auto _ : STATE) {
        benchmark::DoNotOptimize(bank::READ_TIMBRE_DEF(F.NAMES[I].c_str(), &T, &F.REC));
        I = (I + 1) % F.NAMES.size();
    }
}
BENCHMARK(BM_LookupFound)->Arg(9)->Arg(128)->Arg(448);

void BM_LookupMissing(benchmark::State& STATE) {
    FIXTURE F(static_cast<int>(STATE.range(0)));
    bank::TIMBRE T{};
    for (auto _ : STATE) benchmark::DoNotOptimize(bank::READ_TIMBRE_DEF("NOSUCH", &T, &F.REC));
}
BENCHMARK(BM_LookupMissing)->Arg(128)->Arg(448);

} // namespace
