// ringtool vgmplay: renders the YM3812 part of a VGM file through our OPL2 emulation into a
// 16-bit mono WAV file at the chip's own rate; other chips' commands are stepped over.
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/opl2/opl2.h"
#include "tools/ringtool/commands.h"
#include "tools/ringtool/common.h"

namespace tools {
namespace {

// The VGM header, as far as this player reads it (little-endian 32-bit words):
//   offset  size  field
//   0x00    4     "Vgm "
//   0x04    4     end of file, relative to 0x04
//   0x08    4     version, BCD (0x00000151 = 1.51)
//   0x18    4     total length in 44,100 Hz samples
//   0x1C    4     loop start, relative to 0x1C (0: no loop)
//   0x20    4     loop length in samples
//   0x34    4     data start, relative to 0x34 (0 or before 1.50: data at 0x40)
//   0x50    4     YM3812 clock in Hz (1.51 on; 0: no YM3812; bit 30: a second chip)
constexpr uint32_t VGM_RATE_HZ = 44100;
constexpr uint32_t CHIP_RATE_HZ = platform::OPL2_RATE_HZ;
// Longest rendering accepted: six hours at the VGM's rate.
constexpr uint64_t MAX_VGM_SAMPLES = 6ull * 3600 * VGM_RATE_HZ;

uint32_t WORD32(const std::vector<uint8_t>& f, size_t at) {
    if (at + 4 > f.size()) return 0;
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
           uint32_t(f[at + 3]) << 24;
}

// Bytes taken by the command starting with OP (its operands included), 0 when unknown;
// data blocks (0x67) are measured by the caller.
size_t COMMAND_LENGTH(uint8_t op) {
    if (op >= 0x30 && op <= 0x3F) return 2;
    if (op == 0x4F || op == 0x50) return 2;
    if (op >= 0x40 && op <= 0x5F) return 3;
    if (op == 0x61) return 3;
    if (op == 0x62 || op == 0x63 || op == 0x66) return 1;
    if (op == 0x68) return 12;
    if (op >= 0x70 && op <= 0x8F) return 1;
    switch (op) {
    case 0x90:
    case 0x91:
    case 0x95:
        return 5;
    case 0x92:
        return 6;
    case 0x93:
        return 11;
    case 0x94:
        return 2;
    default:
        break;
    }
    if (op >= 0xA0 && op <= 0xBF) return 3;
    if (op >= 0xC0 && op <= 0xDF) return 4;
    if (op >= 0xE0) return 5;
    return 0;
}

struct RENDER {
    platform::OPL2* CHIP;
    SNDFILE* OUT;
    uint64_t DONE; // chip samples generated so far
    bool FAILED;
};

// Generates chip samples up to (not including) chip sample UNTIL.
void RENDER_TO(RENDER& r, uint64_t until) {
    int16_t buf[4096];
    while (r.DONE < until && !r.FAILED) {
        uint64_t n = until - r.DONE;
        if (n > 4096) n = 4096;
        platform::OPL2_GENERATE(r.CHIP, buf, static_cast<int32_t>(n));
        if (sf_write_short(r.OUT, buf, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
            r.FAILED = true;
        r.DONE += n;
    }
}

// VGM position P (44,100 Hz samples from the start of the data) as a chip sample.
uint64_t CHIP_SAMPLE(uint64_t p) {
    return p * CHIP_RATE_HZ / VGM_RATE_HZ;
}

} // namespace

int RT_VGMPLAY(int ARGC, char** ARGV) {
    if (ARGC != 3) return RT_USAGE("vgmplay IN.vgm OUT.wav");
    const char* in_name = ARGV[1];
    const char* out_name = ARGV[2];
    std::ifstream in(in_name, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ringtool: cannot open %s\n", in_name);
        return 1;
    }
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 0x40 || f[0] != 'V' || f[1] != 'g' || f[2] != 'm' || f[3] != ' ') {
        std::fprintf(stderr, "ringtool: %s is not a VGM file\n", in_name);
        return 1;
    }
    uint32_t version = WORD32(f, 0x08);
    uint32_t ym3812_hz = version >= 0x151 ? WORD32(f, 0x50) & 0x3FFFFFFF : 0;
    if (ym3812_hz == 0) {
        std::fprintf(stderr, "ringtool: %s holds no YM3812 (OPL2) music\n", in_name);
        return 1;
    }
    size_t end = f.size();
    uint32_t eof = WORD32(f, 0x04);
    if (eof != 0 && uint64_t(eof) + 4 < end) end = eof + 4;
    uint32_t rel = version >= 0x150 ? WORD32(f, 0x34) : 0;
    uint64_t start = rel ? 0x34ull + rel : 0x40;
    if (start >= end) {
        std::fprintf(stderr, "ringtool: %s: the data offset lies outside the file\n", in_name);
        return 1;
    }
    uint64_t total = WORD32(f, 0x18); // 0 when the writer left it out: the data's own length
    if (total > MAX_VGM_SAMPLES) {
        std::fprintf(stderr, "ringtool: %s: the length in its header is not believable\n", in_name);
        return 1;
    }

    SF_INFO info{};
    info.samplerate = static_cast<int>(CHIP_RATE_HZ);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(out_name, SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "ringtool: cannot write %s: %s\n", out_name, sf_strerror(nullptr));
        return 1;
    }
    platform::OPL2* chip = platform::OPL2_CREATE();
    if (!chip) {
        sf_close(out);
        std::fprintf(stderr, "ringtool: out of memory\n");
        return 1;
    }
    RENDER r{chip, out, 0, false};

    uint64_t p = 0; // VGM position, in 44,100 Hz samples
    size_t at = static_cast<size_t>(start);
    const char* damage = nullptr;
    bool ended = false;
    while (!ended && !damage && !r.FAILED) {
        if (at >= end) {
            damage = "the data ends without its end command";
            break;
        }
        uint8_t op = f[at];
        size_t len = COMMAND_LENGTH(op);
        if (op == 0x67) {
            // Data block: 0x67 0x66 type, then a 32-bit size and the data.
            len = at + 7 <= end ? 7 + static_cast<size_t>(WORD32(f, at + 3) & 0x7FFFFFFF) : 0;
            if (len == 0 || f[at + 1] != 0x66 || at + len > end) {
                damage = "a data block is damaged";
                break;
            }
        }
        if (len == 0) {
            damage = "an unknown command";
            break;
        }
        if (at + len > end) {
            damage = "the last command is cut short";
            break;
        }
        uint64_t wait = 0;
        switch (op) {
        case 0x5A: // YM3812 write: register, value
            if (total == 0 || p < total) {
                // Written in the sample before its own, as the chip reads some registers then.
                uint64_t n = CHIP_SAMPLE(p);
                if (n > 0) {
                    RENDER_TO(r, n - 1);
                    platform::OPL2_WRITE_AHEAD(chip, f[at + 1], f[at + 2]);
                } else {
                    platform::OPL2_WRITE(chip, f[at + 1], f[at + 2]);
                }
            }
            break;
        case 0x61:
            wait = f[at + 1] | f[at + 2] << 8;
            break;
        case 0x62:
            wait = 735;
            break;
        case 0x63:
            wait = 882;
            break;
        case 0x66:
            ended = true;
            break;
        default:
            if (op >= 0x70 && op <= 0x7F) wait = (op & 15) + 1u;
            if (op >= 0x80 && op <= 0x8F) wait = op & 15u;
            break;
        }
        p += wait;
        if (p > MAX_VGM_SAMPLES) damage = "its waits add up to more than six hours";
        at += len;
    }
    if (!damage && !r.FAILED) RENDER_TO(r, CHIP_SAMPLE(total ? total : p));
    bool write_failed = r.FAILED;
    if (sf_close(out) != 0) write_failed = true;
    platform::OPL2_DESTROY(chip);
    if (write_failed) {
        std::fprintf(stderr, "ringtool: cannot write %s\n", out_name);
        return 1;
    }
    if (damage) {
        std::fprintf(stderr, "ringtool: %s is damaged: %s (at byte %zu)\n", in_name, damage, at);
        return 1;
    }
    return 0;
}

} // namespace tools
