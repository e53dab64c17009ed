// MIDI import: a 10-minute, 16-channel Standard MIDI File (about 40,000 notes with program
// changes, channel volumes and pitch bends) read and made into a ROL song with its bytes,
// as `ringtool import` does before writing; also cut to fit the player's 60,000-byte song
// image, which takes a conversion per halving. Must take well under a second.
#include <benchmark/benchmark.h>

#include <string>

#include "player/player.h"
#include "tests/midi_writer.h"
#include "tools/import/import.h"
#include "tools/midi/midi.h"
#include "tools/songwrite.h"

namespace {

std::vector<uint8_t> ten_minute_file() {
    constexpr int DIVISION = 480;
    constexpr int BEATS = 1200; // 10 minutes at 120 a minute
    // The tempo track, then one track for each channel.
    std::vector<midi_writer::Track> tracks(1, midi_writer::Track(true));
    tracks[0].tempo(0, 500000);
    for (int b = 0; b < BEATS; b += 64) tracks[0].tempo(b * DIVISION, b % 128 ? 480000 : 500000);
    for (int ch = 0; ch < 16; ch++) {
        midi_writer::Track& t = tracks.emplace_back(true);
        t.program(0, ch, ch * 8).control(0, ch, 7, 100);
        for (int half = 0; half < 2 * BEATS; half++) {
            const int64_t at = int64_t{half} * DIVISION / 2;
            t.note(at + ch, DIVISION / 2 - 20, ch,
                   ch == 9 ? 35 + half % 12 : 40 + (half * 7 + ch) % 40, 60 + half % 60);
            if (half % 8 == 0) t.bend(at + DIVISION / 4, ch, (half % 16) * 256 - 2048);
            if (half % 32 == 0) t.control(at, ch, 7, 70 + half % 50);
        }
    }
    return midi_writer::file(1, DIVISION, tracks);
}

void BM_ImportTenMinutesSixteenChannels(benchmark::State& state) {
    const std::vector<uint8_t> bytes = ten_minute_file();
    size_t notes = 0;
    for (auto _ : state) {
        midi::File file;
        std::string why;
        if (!midi::read(bytes.data(), bytes.size(), file, why)) state.SkipWithError(why.c_str());
        tools::SONG song;
        midi_import::Report report;
        midi_import::Options options;
        options.percussive = state.range(0) != 0;
        const bool fit = state.range(1) != 0;
        if (!(fit ? midi_import::convert_to_fit(file, options, player::SONG_IMAGE_BYTES, song,
                                                report, why)
                  : midi_import::convert(file, options, song, report, why)))
            state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(tools::WRITE_SONG(song));
        notes = report.notes;
    }
    state.counters["midi_bytes"] = static_cast<double>(bytes.size());
    state.counters["notes_kept"] = static_cast<double>(notes);
}
// Arguments: rhythm mode; the whole tune (0) or cut to fit the player's song image (1),
// as `ringtool import` writes it.
BENCHMARK(BM_ImportTenMinutesSixteenChannels)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
