// Where the sound driver's sound goes: the sound card through ALSA (resampled with
// libsoxr), a WAV file through libsndfile, and the chip's register writes as a VGM file.
#include "platform/sound/private/sound_internal.h"
#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sndfile.h>
#include <soxr.h>
#include <thread>

namespace platform::sound_internal {

namespace {

constexpr double CHIP_RATE_EXACT = double{OPL2_CLOCK_HZ} / OPL2_CLOCKS_PER_SAMPLE;

// ---------------------------------------------------------------------------------------
// WAV: 16-bit mono at the chip's rate. The samples are gathered for a second and then
// written together with a header brought up to date, so the file is whole at any moment
// (a program killed outright loses at most its last second); every ordinary end writes
// the rest and completes it. Writing a step at a time would cost a system call and a
// file-system update for every few milliseconds of sound.

class WAV_OUT : public OUTPUT {
  public:
    explicit WAV_OUT(SNDFILE* F) : FILE_(F) { PENDING_.reserve(FLUSH_SAMPLES + 4096); }
    ~WAV_OUT() override { CLOSE(0); }
    void WRITE(const int16_t* S, int64_t N, int64_t, const REG_WRITE*, size_t) override {
        if (!FILE_ || N <= 0) return;
        PENDING_.insert(PENDING_.end(), S, S + N);
        if (PENDING_.size() >= FLUSH_SAMPLES) FLUSH();
    }
    void CLOSE(int64_t) override {
        if (!FILE_) return;
        FLUSH();
        sf_close(FILE_);
        FILE_ = nullptr;
    }

  private:
    static constexpr size_t FLUSH_SAMPLES = CHIP_RATE_HZ; // a second of sound
    void FLUSH() {
        if (PENDING_.empty()) return;
        sf_write_short(FILE_, PENDING_.data(), static_cast<sf_count_t>(PENDING_.size()));
        sf_command(FILE_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        PENDING_.clear();
    }

    SNDFILE* FILE_;
    std::vector<int16_t> PENDING_;
};

std::unique_ptr<OUTPUT> OPEN_WAV(const std::string& PATH, std::string* ERROR) {
    SF_INFO INFO{};
    INFO.samplerate = CHIP_RATE_HZ;
    INFO.channels = 1;
    INFO.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* F = sf_open(PATH.c_str(), SFM_WRITE, &INFO);
    if (!F) {
        *ERROR = sf_strerror(nullptr);
        return nullptr;
    }
    return std::make_unique<WAV_OUT>(F);
}

// ---------------------------------------------------------------------------------------
// VGM 1.51: the chip's register writes (command 5Ah) separated by waits counted in
// 44,100 Hz samples. Chip sample P falls at VGM sample floor(P * 44100 * 72 / 3579545),
// computed whole each time, so no rounding is carried from one wait to the next.
//
// Header (128 bytes, little-endian; fields not listed are 0):
//   off size field
//     0    4 "Vgm "
//     4    4 end of file offset: file length - 4
//     8    4 version 0x00000151
//    24    4 total samples (44,100 Hz)
//    52    4 VGM data offset, relative to 52: 128 - 52
//    80    4 YM3812 clock, 3,579,545 Hz

constexpr int VGM_HEADER_BYTES = 0x80;

int64_t VGM_SAMPLE(int64_t CHIP_POS) {
    return static_cast<int64_t>(__int128{CHIP_POS} * 44100 * OPL2_CLOCKS_PER_SAMPLE /
                                OPL2_CLOCK_HZ);
}

void PUT32(uint8_t* P, uint32_t V) {
    for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I)); // low byte first
}

class VGM_OUT : public OUTPUT {
  public:
    explicit VGM_OUT(FILE* F) : FILE_(F) { WRITE_HEADER(); }
    ~VGM_OUT() override {
        if (FILE_) std::fclose(FILE_);
    }
    void WRITE(const int16_t*, int64_t N, int64_t FIRST, const REG_WRITE* W, size_t NW) override {
        if (!FILE_) return;
        for (size_t I = 0; I < NW; ++I) {
            WAIT_TO(VGM_SAMPLE(W[I].POS));
            uint8_t CMD[3] = {0x5A, W[I].REG, W[I].VALUE};
            std::fwrite(CMD, 1, 3, FILE_);
            BYTES_ += 3;
        }
        WAIT_TO(VGM_SAMPLE(FIRST + N));
        if (DONE_ - LAST_HEADER_ >= 44100) {
            WRITE_HEADER();
            LAST_HEADER_ = DONE_;
        }
    }
    void CLOSE(int64_t END) override {
        if (!FILE_) return;
        WAIT_TO(VGM_SAMPLE(END));
        std::fputc(0x66, FILE_);
        BYTES_ += 1;
        WRITE_HEADER();
        std::fclose(FILE_);
        FILE_ = nullptr;
    }

  private:
    void WAIT_TO(int64_t T) {
        while (DONE_ < T) {
            const int D = T - DONE_ > 65535 ? 65535 : static_cast<int>(T - DONE_);
            if (D <= 16) {
                std::fputc(0x70 + D - 1, FILE_);
                BYTES_ += 1;
            } else {
                std::fputc(0x61, FILE_); // then the 16-bit wait, low byte first
                std::fputc(D & 0xFF, FILE_);
                std::fputc(D >> 8, FILE_);
                BYTES_ += 3;
            }
            DONE_ += D;
        }
    }
    void WRITE_HEADER() {
        uint8_t H[VGM_HEADER_BYTES] = {'V', 'g', 'm', ' '};
        PUT32(H + 0x04, static_cast<uint32_t>(VGM_HEADER_BYTES + BYTES_ - 4));
        PUT32(H + 0x08, 0x151);
        PUT32(H + 0x18, static_cast<uint32_t>(DONE_));
        PUT32(H + 0x34, VGM_HEADER_BYTES - 0x34);
        PUT32(H + 0x50, OPL2_CLOCK_HZ);
        std::fflush(FILE_);
        long AT = std::ftell(FILE_);
        std::fseek(FILE_, 0, SEEK_SET);
        std::fwrite(H, 1, sizeof H, FILE_);
        if (AT > 0) std::fseek(FILE_, AT, SEEK_SET);
        std::fflush(FILE_);
    }

    FILE* FILE_;
    int64_t DONE_ = 0; // VGM samples waited so far
    int64_t LAST_HEADER_ = 0;
    int64_t BYTES_ = 0; // bytes of commands after the header
};

std::unique_ptr<OUTPUT> OPEN_VGM(const std::string& PATH, std::string* ERROR) {
    FILE* F = std::fopen(PATH.c_str(), "wb");
    if (!F) {
        *ERROR = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<VGM_OUT>(F);
}

// ---------------------------------------------------------------------------------------
// ALSA: the chip's sound resampled to the device's rate. Only a little is written ahead
// (PREFILL_MS of silence at the start, then each chunk as the driver's clock makes it),
// so that a cut is heard at once. Writes never block: a full device buffer (its clock
// running slow against ours) drops the chunk, an underrun or a suspend is recovered
// once per write with snd_pcm_prepare and a fresh prefill (never snd_pcm_recover, whose
// resume can sleep for seconds), and a device that fails for good leaves the driver
// playing on without it. What is written ahead is measured in our own buffer (its size
// less what is free in it), not as snd_pcm_delay, which counts a sound server's or a
// Bluetooth sink's own latency too and would have every chunk dropped there.

constexpr unsigned PREFILL_MS = 30; // must outlast the driver's step (20 ms) and its lateness
constexpr unsigned MAX_AHEAD_MS = 45;

void QUIET_ALSA(const char*, int, const char*, int, const char*, ...) {}

class ALSA_OUT : public OUTPUT {
  public:
    ALSA_OUT(snd_pcm_t* PCM, soxr_t RS, unsigned RATE, unsigned CHANNELS, snd_pcm_uframes_t BUFFER)
        : PCM_(PCM), RS_(RS), RATE_(RATE), CHANNELS_(CHANNELS), BUFFER_(BUFFER) {
        PREFILL();
    }
    ~ALSA_OUT() override { RELEASE(); }
    bool HEARD() const override { return true; }
    void WRITE(const int16_t* S, int64_t N, int64_t, const REG_WRITE*, size_t) override {
        if (DEAD_ || N <= 0) return;
        const auto IN = static_cast<size_t>(N);
        // The frames N samples become at the device's rate, and some to spare.
        size_t CAP = IN * RATE_ * OPL2_CLOCKS_PER_SAMPLE / OPL2_CLOCK_HZ + 64;
        RS_OUT_.resize(CAP);
        size_t IDONE = 0, ODONE = 0;
        soxr_process(RS_, S, IN, &IDONE, RS_OUT_.data(), CAP, &ODONE);
        if (ODONE == 0) return;
        const int16_t* FRAMES = RS_OUT_.data();
        if (CHANNELS_ > 1) {
            WIDE_.resize(ODONE * CHANNELS_);
            for (size_t I = 0; I < ODONE; ++I)
                for (unsigned C = 0; C < CHANNELS_; ++C) WIDE_[I * CHANNELS_ + C] = RS_OUT_[I];
            FRAMES = WIDE_.data();
        }
        snd_pcm_sframes_t FREE = snd_pcm_avail(PCM_);
        if (FREE >= 0) {
            const auto AVAIL = static_cast<snd_pcm_uframes_t>(FREE);
            if (AVAIL <= BUFFER_ && BUFFER_ - AVAIL > RATE_ * MAX_AHEAD_MS / 1000)
                return; // the device plays slower than our clock: let it catch up
        }
        PUT(FRAMES, ODONE, true);
    }
    void CUT() override {
        if (DEAD_) return;
        snd_pcm_drop(PCM_);
        if (snd_pcm_prepare(PCM_) < 0) {
            DEAD_ = true;
            return;
        }
        PREFILL();
    }
    void CLOSE(int64_t) override {
        if (PCM_ && !DEAD_) {
            // What is written ahead is a few tens of milliseconds: let it play out, but
            // never wait long on a device that has stopped taking sound.
            if (snd_pcm_state(PCM_) == SND_PCM_STATE_PREPARED) snd_pcm_start(PCM_);
            for (int I = 0; I < 30; ++I) {
                snd_pcm_sframes_t DELAY = 0;
                if (snd_pcm_state(PCM_) != SND_PCM_STATE_RUNNING ||
                    snd_pcm_delay(PCM_, &DELAY) < 0 || DELAY <= 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            snd_pcm_drop(PCM_);
        }
        RELEASE();
    }

  private:
    void RELEASE() {
        if (PCM_) snd_pcm_close(PCM_);
        if (RS_) soxr_delete(RS_);
        PCM_ = nullptr;
        RS_ = nullptr;
        DEAD_ = true;
    }
    void PREFILL() {
        std::vector<int16_t> ZERO(size_t{RATE_} * PREFILL_MS / 1000 * CHANNELS_, 0);
        PUT(ZERO.data(), ZERO.size() / CHANNELS_, false);
    }
    // RECOVER: an underrun or suspend met here is recovered once (the prefill after it
    // does not recover again: a device failing at once is left to the next write).
    void PUT(const int16_t* FRAMES, size_t COUNT, bool RECOVER) {
        bool RETRIED = !RECOVER;
        while (COUNT > 0 && !DEAD_) {
            snd_pcm_sframes_t R = snd_pcm_writei(PCM_, FRAMES, COUNT);
            if (R >= 0) {
                const auto WRITTEN = static_cast<size_t>(R);
                FRAMES += WRITTEN * CHANNELS_;
                COUNT -= WRITTEN;
                if (R == 0) return;
                continue;
            }
            if (R == -EAGAIN) return; // the device buffer is full: drop the rest
            if (R == -EPIPE || R == -ESTRPIPE) {
                if (RETRIED) return; // dropped; the next write recovers again
                RETRIED = true;
                if (snd_pcm_prepare(PCM_) == 0) {
                    PREFILL();
                    continue;
                }
            }
            DEAD_ = true; // unplugged or broken: go on without the card
        }
    }

    snd_pcm_t* PCM_;
    soxr_t RS_;
    unsigned RATE_;
    unsigned CHANNELS_;
    snd_pcm_uframes_t BUFFER_; // the device buffer's size in frames
    bool DEAD_ = false;
    std::vector<int16_t> RS_OUT_, WIDE_;
};

std::unique_ptr<OUTPUT> OPEN_ALSA(const std::string& DEVICE, std::string* ERROR) {
    snd_lib_error_set_handler(QUIET_ALSA);
    snd_pcm_t* PCM = nullptr;
    int E = snd_pcm_open(&PCM, DEVICE.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (E < 0) {
        *ERROR = snd_strerror(E);
        return nullptr;
    }
    snd_pcm_hw_params_t* HW;
    snd_pcm_hw_params_alloca(&HW);
    unsigned RATE = 48000, CHANNELS = 1, BUFFER_US = 100000, PERIOD_US = 10000;
    int DIR = 0;
    if ((E = snd_pcm_hw_params_any(PCM, HW)) < 0 ||
        (E = snd_pcm_hw_params_set_access(PCM, HW, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (E = snd_pcm_hw_params_set_format(PCM, HW, SND_PCM_FORMAT_S16)) < 0 ||
        (E = snd_pcm_hw_params_set_channels_near(PCM, HW, &CHANNELS)) < 0 ||
        (E = snd_pcm_hw_params_set_rate_resample(PCM, HW, 0)) < 0 ||
        (E = snd_pcm_hw_params_set_rate_near(PCM, HW, &RATE, &DIR)) < 0 ||
        (E = snd_pcm_hw_params_set_buffer_time_near(PCM, HW, &BUFFER_US, &DIR)) < 0 ||
        (E = snd_pcm_hw_params_set_period_time_near(PCM, HW, &PERIOD_US, &DIR)) < 0 ||
        (E = snd_pcm_hw_params(PCM, HW)) < 0) {
        *ERROR = snd_strerror(E);
        snd_pcm_close(PCM);
        return nullptr;
    }
    snd_pcm_uframes_t BUFFER = 0;
    if ((E = snd_pcm_hw_params_get_buffer_size(HW, &BUFFER)) < 0) {
        *ERROR = snd_strerror(E);
        snd_pcm_close(PCM);
        return nullptr;
    }
    snd_pcm_sw_params_t* SW;
    snd_pcm_sw_params_alloca(&SW);
    snd_pcm_uframes_t START = RATE * PREFILL_MS / 1000;
    if ((E = snd_pcm_sw_params_current(PCM, SW)) < 0 ||
        (E = snd_pcm_sw_params_set_start_threshold(PCM, SW, START)) < 0 ||
        (E = snd_pcm_sw_params(PCM, SW)) < 0) {
        *ERROR = snd_strerror(E);
        snd_pcm_close(PCM);
        return nullptr;
    }
    soxr_error_t SE = nullptr;
    soxr_io_spec_t IO = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_quality_spec_t QS = soxr_quality_spec(SOXR_MQ, 0);
    soxr_t RS = soxr_create(CHIP_RATE_EXACT, RATE, 1, &SE, &IO, &QS, nullptr);
    if (!RS) {
        *ERROR = SE ? SE : "resampler";
        snd_pcm_close(PCM);
        return nullptr;
    }
    return std::make_unique<ALSA_OUT>(PCM, RS, RATE, CHANNELS, BUFFER);
}

} // namespace

std::unique_ptr<OUTPUT> OUTPUT_OPEN(const std::string& NAME, std::string* ERROR) {
    if (NAME == "alsa") return OPEN_ALSA("default", ERROR);
    if (NAME.rfind("alsa:", 0) == 0) return OPEN_ALSA(NAME.substr(5), ERROR);
    if (NAME.rfind("wav:", 0) == 0 && NAME.size() > 4) return OPEN_WAV(NAME.substr(4), ERROR);
    if (NAME.rfind("vgm:", 0) == 0 && NAME.size() > 4) return OPEN_VGM(NAME.substr(4), ERROR);
    *ERROR = "not a sound output (alsa, alsa:DEVICE, wav:PATH, vgm:PATH or none)";
    return nullptr;
}

} // namespace platform::sound_internal
