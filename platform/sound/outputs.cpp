// Where the sound driver's sound goes: the sound card through ALSA (resampled with
// libsoxr), a WAV file through libsndfile, and the chip's register writes as a VGM file;
// and the reading of BELLRING_SOUND's list of outputs.
#include "platform/sound/private/sound_internal.h"
#include <algorithm>
#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <thread>
#include <unistd.h>

namespace platform::sound_internal {

namespace {

constexpr double CHIP_RATE_EXACT = double{OPL2_CLOCK_HZ} / OPL2_CLOCKS_PER_SAMPLE;

// ---------------------------------------------------------------------------------------
// A file output keeps the pages' music, not the silence of a long chat after it: once no
// song plays, TRAIL_SAMPLES more are written (the release of the last notes), then no
// samples until a song plays again. The file's time runs on from where it stopped: every
// position handed on has the samples left out so far taken off, and a register write made
// while nothing is written lands at the point where the writing stopped (a VGM keeps every
// write, so the chip's state is whole when the music comes back).
//
//   driver:  |== song ==|-- 1 s --|............ cut ............|== song ==|
//   file:    |== song ==|-- 1 s --|== song ==|

constexpr int64_t TRAIL_SAMPLES = CHIP_RATE_HZ;

std::atomic<SOUND_FAILURE_HOOK> FAILURE_HOOK{nullptr};

// A file output's first failed write, seek or close: handed to the hook, or else told
// once on standard error, the sysop's side (never the caller's line).
void TELL_FAILURE(const std::string& NAME, const char* CAUSE) {
    SOUND_FAILURE_HOOK HOOK = FAILURE_HOOK.load();
    if (HOOK != nullptr)
        HOOK(NAME.c_str(), CAUSE);
    else
        std::fprintf(stderr, "Sound output \"%s\" is incomplete: %s\n", NAME.c_str(), CAUSE);
}

class FILE_OUT : public OUTPUT {
  public:
    explicit FILE_OUT(std::string NAME) : NAME_(std::move(NAME)) {}
    void MUSIC(bool PLAYING) override {
        PLAYING_ = PLAYING;
        if (PLAYING) SINCE_ = 0;
    }
    void WRITE(const int16_t* S, int64_t N, int64_t FIRST, const REG_WRITE* W, size_t NW) final {
        int64_t KEEP = N;
        if (!PLAYING_) {
            KEEP = std::clamp<int64_t>(TRAIL_SAMPLES - SINCE_, 0, N);
            SINCE_ += KEEP;
        }
        const int64_t LEFT_OUT = LEFT_OUT_;
        if (LEFT_OUT == 0 && KEEP == N) {
            PUT(S, N, FIRST, W, NW);
            return;
        }
        SHIFTED_.assign(W, W + NW);
        for (REG_WRITE& X : SHIFTED_) X.POS = std::min(X.POS, FIRST + KEEP) - LEFT_OUT;
        LEFT_OUT_ += N - KEEP;
        PUT(S, KEEP, FIRST - LEFT_OUT, SHIFTED_.data(), SHIFTED_.size());
    }
    void CLOSE(int64_t END) final { FINISH(END - LEFT_OUT_); }

  protected:
    // WRITE and CLOSE of the file itself, in the file's own time.
    virtual void PUT(const int16_t* S, int64_t N, int64_t FIRST, const REG_WRITE* W, size_t NW) = 0;
    virtual void FINISH(int64_t END) = 0;
    // The first failure is told (CAUSE: errno's text); after it the file is written no
    // more, only closed.
    void FAIL(const char* CAUSE) {
        if (FAILED_) return;
        FAILED_ = true;
        TELL_FAILURE(NAME_, CAUSE);
    }
    bool FAILED() const { return FAILED_; }

  private:
    std::string NAME_; // as in BELLRING_SOUND: "wav:PATH"
    bool FAILED_ = false;
    bool PLAYING_ = true;  // until told otherwise (offline, nobody tells: all is kept)
    int64_t SINCE_ = 0;    // samples written since the music stopped
    int64_t LEFT_OUT_ = 0; // samples not written, in all
    std::vector<REG_WRITE> SHIFTED_;
};

// Opens PATH for writing as a file output, close-on-exec. A FIFO that nobody reads is an
// error at once (its open would wait for a reader for ever); the descriptor is blocking
// once open. -1 with the reason in ERROR.
int OPEN_FILE(const std::string& PATH, std::string* ERROR) {
    int FD = open(PATH.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (FD < 0) {
        *ERROR = errno == ENXIO ? "a FIFO with no reader" : std::strerror(errno);
        return -1;
    }
    fcntl(FD, F_SETFL, fcntl(FD, F_GETFL) & ~O_NONBLOCK);
    return FD;
}

// ---------------------------------------------------------------------------------------
// WAV: 16-bit mono at the chip's rate. The samples are gathered for a second and then
// written together with a header brought up to date, so the file is whole at any moment
// (a program killed outright loses at most its last second); every ordinary end writes
// the rest and completes it. Writing a step at a time would cost a system call and a
// file-system update for every few milliseconds of sound.

class WAV_OUT : public FILE_OUT {
  public:
    WAV_OUT(std::string NAME, SNDFILE* F, int FD) : FILE_OUT(std::move(NAME)), FILE_(F), FD_(FD) {
        PENDING_.reserve(FLUSH_SAMPLES + 4096);
    }
    ~WAV_OUT() override { CLOSE(0); }

  protected:
    void PUT(const int16_t* S, int64_t N, int64_t, const REG_WRITE*, size_t) override {
        if (!FILE_ || N <= 0 || FAILED()) return;
        PENDING_.insert(PENDING_.end(), S, S + N);
        if (PENDING_.size() >= FLUSH_SAMPLES) FLUSH();
    }
    void FINISH(int64_t) override {
        if (!FILE_) return;
        FLUSH();
        // The library's close writes the header last; the descriptor is closed here, where
        // its result can be seen.
        errno = 0;
        if (sf_close(FILE_) != 0) FAIL(WHY());
        FILE_ = nullptr;
        if (close(FD_) != 0) FAIL(std::strerror(errno));
    }

  private:
    static constexpr size_t FLUSH_SAMPLES = CHIP_RATE_HZ; // a second of sound
    void FLUSH() {
        if (PENDING_.empty() || FAILED()) return;
        errno = 0;
        const auto COUNT = static_cast<sf_count_t>(PENDING_.size());
        if (sf_write_short(FILE_, PENDING_.data(), COUNT) != COUNT ||
            sf_command(FILE_, SFC_UPDATE_HEADER_NOW, nullptr, 0) != 0 || sf_error(FILE_) != 0)
            FAIL(WHY());
        PENDING_.clear();
    }
    // The system's reason when a call of the library's failed in one of its own.
    const char* WHY() const { return errno != 0 ? std::strerror(errno) : sf_strerror(FILE_); }

    SNDFILE* FILE_;
    int FD_;
    std::vector<int16_t> PENDING_;
};

std::unique_ptr<OUTPUT> OPEN_WAV(const std::string& PATH, std::string* ERROR) {
    SF_INFO INFO{};
    INFO.samplerate = CHIP_RATE_HZ;
    INFO.channels = 1;
    INFO.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int FD = OPEN_FILE(PATH, ERROR);
    if (FD < 0) return nullptr;
    SNDFILE* F = sf_open_fd(FD, SFM_WRITE, &INFO, SF_FALSE);
    if (!F) {
        *ERROR = sf_strerror(nullptr);
        close(FD);
        return nullptr;
    }
    return std::make_unique<WAV_OUT>("wav:" + PATH, F, FD);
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

class VGM_OUT : public FILE_OUT {
  public:
    VGM_OUT(std::string NAME, FILE* F) : FILE_OUT(std::move(NAME)), FILE_(F) {
        // A FIFO or a terminal cannot be rewound: its header is the one written first.
        SEEKABLE_ = lseek(fileno(F), 0, SEEK_CUR) >= 0;
        WRITE_HEADER();
    }
    ~VGM_OUT() override {
        if (FILE_) std::fclose(FILE_);
    }

  protected:
    void PUT(const int16_t*, int64_t N, int64_t FIRST, const REG_WRITE* W, size_t NW) override {
        if (!FILE_ || FAILED()) return;
        for (size_t I = 0; I < NW; ++I) {
            WAIT_TO(VGM_SAMPLE(W[I].POS));
            const uint8_t CMD[3] = {0x5A, W[I].REG, W[I].VALUE};
            BYTES(CMD, 3);
        }
        WAIT_TO(VGM_SAMPLE(FIRST + N));
        if (DONE_ - LAST_HEADER_ >= 44100) {
            WRITE_HEADER();
            LAST_HEADER_ = DONE_;
        }
    }
    void FINISH(int64_t END) override {
        if (!FILE_) return;
        if (!FAILED()) {
            WAIT_TO(VGM_SAMPLE(END));
            const uint8_t END_MARK = 0x66;
            BYTES(&END_MARK, 1);
            WRITE_HEADER();
        }
        if (std::fclose(FILE_) != 0) FAIL(std::strerror(errno));
        FILE_ = nullptr;
    }

  private:
    // Bytes of commands after the header; a short write is the output's failure.
    void BYTES(const uint8_t* P, size_t N) {
        if (FAILED()) return;
        if (std::fwrite(P, 1, N, FILE_) != N) FAIL(std::strerror(errno));
        BYTES_ += static_cast<int64_t>(N);
    }
    void WAIT_TO(int64_t T) {
        while (DONE_ < T && !FAILED()) {
            const int D = T - DONE_ > 65535 ? 65535 : static_cast<int>(T - DONE_);
            if (D <= 16) {
                const uint8_t CMD = static_cast<uint8_t>(0x70 + D - 1);
                BYTES(&CMD, 1);
            } else {
                // The 16-bit wait, low byte first.
                const uint8_t CMD[3] = {0x61, static_cast<uint8_t>(D & 0xFF),
                                        static_cast<uint8_t>(D >> 8)};
                BYTES(CMD, 3);
            }
            DONE_ += D;
        }
    }
    void WRITE_HEADER() {
        if (FAILED()) return;
        uint8_t H[VGM_HEADER_BYTES] = {'V', 'g', 'm', ' '};
        PUT32(H + 0x04, static_cast<uint32_t>(VGM_HEADER_BYTES + BYTES_ - 4));
        PUT32(H + 0x08, 0x151);
        PUT32(H + 0x18, static_cast<uint32_t>(DONE_));
        PUT32(H + 0x34, VGM_HEADER_BYTES - 0x34);
        PUT32(H + 0x50, OPL2_CLOCK_HZ);
        if (!HEADER_WRITTEN_) {
            HEADER_WRITTEN_ = true;
            if (std::fwrite(H, 1, sizeof H, FILE_) != sizeof H || std::fflush(FILE_) != 0)
                FAIL(std::strerror(errno));
            return;
        }
        if (!SEEKABLE_) {
            // What is written goes out all the same, a second at a time.
            if (std::fflush(FILE_) != 0) FAIL(std::strerror(errno));
            return;
        }
        const long AT = std::fflush(FILE_) == 0 ? std::ftell(FILE_) : -1;
        if (AT < 0 || std::fseek(FILE_, 0, SEEK_SET) != 0 ||
            std::fwrite(H, 1, sizeof H, FILE_) != sizeof H ||
            std::fseek(FILE_, AT, SEEK_SET) != 0 || std::fflush(FILE_) != 0)
            FAIL(std::strerror(errno));
    }

    FILE* FILE_;
    bool SEEKABLE_ = true;
    bool HEADER_WRITTEN_ = false;
    int64_t DONE_ = 0; // VGM samples waited so far
    int64_t LAST_HEADER_ = 0;
    int64_t BYTES_ = 0; // bytes of commands after the header
};

std::unique_ptr<OUTPUT> OPEN_VGM(const std::string& PATH, std::string* ERROR) {
    int FD = OPEN_FILE(PATH, ERROR);
    if (FD < 0) return nullptr;
    FILE* F = fdopen(FD, "wb");
    if (!F) {
        *ERROR = std::strerror(errno);
        close(FD);
        return nullptr;
    }
    return std::make_unique<VGM_OUT>("vgm:" + PATH, F);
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
    // The device stays ours: a child (the command interpreter) must not inherit it.
    struct pollfd PFDS[8];
    int NPFDS = snd_pcm_poll_descriptors(PCM, PFDS, 8);
    for (int I = 0; I < NPFDS; ++I)
        fcntl(PFDS[I].fd, F_SETFD, fcntl(PFDS[I].fd, F_GETFD) | FD_CLOEXEC);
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

// A comma at AT of LIST ends an output when the next output's kind follows it.
bool OUTPUT_STARTS(const std::string& LIST, size_t AT) {
    auto KIND = [&](const char* WORD, bool ALONE) {
        size_t LEN = std::strlen(WORD);
        if (LIST.compare(AT, LEN, WORD) != 0) return false;
        if (!ALONE) return true;
        size_t NEXT = AT + LEN;
        return NEXT == LIST.size() || LIST[NEXT] == ',' || (LIST[NEXT] == ':' && WORD[0] == 'a');
    };
    return KIND("alsa", true) || KIND("wav:", false) || KIND("vgm:", false) || KIND("none", true);
}

} // namespace

std::vector<std::string> OUTPUT_NAMES(const std::string& LIST) {
    std::vector<std::string> NAMES;
    size_t FROM = 0;
    for (size_t I = 0; I <= LIST.size(); ++I) {
        if (I < LIST.size() && !(LIST[I] == ',' && OUTPUT_STARTS(LIST, I + 1))) continue;
        NAMES.push_back(LIST.substr(FROM, I - FROM));
        FROM = I + 1;
    }
    return NAMES;
}

std::unique_ptr<OUTPUT> OUTPUT_OPEN(const std::string& NAME, std::string* ERROR) {
    if (NAME == "alsa") return OPEN_ALSA("default", ERROR);
    if (NAME.rfind("alsa:", 0) == 0) return OPEN_ALSA(NAME.substr(5), ERROR);
    if (NAME.rfind("wav:", 0) == 0 && NAME.size() > 4) return OPEN_WAV(NAME.substr(4), ERROR);
    if (NAME.rfind("vgm:", 0) == 0 && NAME.size() > 4) return OPEN_VGM(NAME.substr(4), ERROR);
    *ERROR = "not a sound output (alsa, alsa:DEVICE, wav:PATH, vgm:PATH or none)";
    return nullptr;
}

} // namespace platform::sound_internal

namespace platform {

void SOUND_ON_FAILURE(SOUND_FAILURE_HOOK HOOK) {
    sound_internal::FAILURE_HOOK.store(HOOK);
}

} // namespace platform
