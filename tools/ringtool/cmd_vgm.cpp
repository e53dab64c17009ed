// ringtool vgmplay: renders the YM3812 part of a VGM file through our OPL2 emulation into a
// 16-bit mono WAV file at the chip's own rate; other chips' commands are stepped over.
#include <sndfile.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/opl2/opl2.h"
#include "tools/outfiles.h"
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

uint32_t WORD32(const std::vector<uint8_t>& F, size_t AT) {
    if (AT + 4 > F.size()) return 0;
    return uint32_t(F[AT]) | uint32_t(F[AT + 1]) << 8 | uint32_t(F[AT + 2]) << 16 |
           uint32_t(F[AT + 3]) << 24;
}

// Bytes taken by the command starting with OP (its operands included), 0 when unknown;
// data blocks (0x67) are measured by the caller.
size_t COMMAND_LENGTH(uint8_t OP) {
    if (OP >= 0x30 && OP <= 0x3F) return 2;
    if (OP == 0x4F || OP == 0x50) return 2;
    if (OP >= 0x40 && OP <= 0x5F) return 3;
    if (OP == 0x61) return 3;
    if (OP == 0x62 || OP == 0x63 || OP == 0x66) return 1;
    if (OP == 0x68) return 12;
    if (OP >= 0x70 && OP <= 0x8F) return 1;
    switch (OP) {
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
    if (OP >= 0xA0 && OP <= 0xBF) return 3;
    if (OP >= 0xC0 && OP <= 0xDF) return 4;
    if (OP >= 0xE0) return 5;
    return 0;
}

struct RENDER {
    platform::OPL2* CHIP;
    SNDFILE* OUT;
    uint64_t DONE; // chip samples generated so far
    bool FAILED;
};

// Generates chip samples up to (not including) chip sample UNTIL.
void RENDER_TO(RENDER& R, uint64_t UNTIL) {
    int16_t BUF[4096];
    while (R.DONE < UNTIL && !R.FAILED) {
        uint64_t N = UNTIL - R.DONE;
        if (N > 4096) N = 4096;
        platform::OPL2_GENERATE(R.CHIP, BUF, static_cast<int32_t>(N));
        if (sf_write_short(R.OUT, BUF, static_cast<sf_count_t>(N)) != static_cast<sf_count_t>(N))
            R.FAILED = true;
        R.DONE += N;
    }
}

// VGM position P (44,100 Hz samples from the start of the data) as a chip sample.
uint64_t CHIP_SAMPLE(uint64_t P) {
    return P * CHIP_RATE_HZ / VGM_RATE_HZ;
}

// The parts of a VGM file the player needs; false with the reason on stderr.
struct VGM {
    std::vector<uint8_t> F;
    size_t START = 0, END = 0; // the commands' bytes
    uint64_t TOTAL = 0;        // samples the header tells; 0: the data's own length
};

bool READ_VGM(const char* NAME, VGM& V) {
    std::ifstream IN(NAME, std::ios::binary);
    if (!IN) {
        std::fprintf(stderr, "ringtool: cannot open %s\n", NAME);
        return false;
    }
    V.F.assign(std::istreambuf_iterator<char>(IN), std::istreambuf_iterator<char>());
    const std::vector<uint8_t>& F = V.F;
    if (F.size() < 0x40 || F[0] != 'V' || F[1] != 'g' || F[2] != 'm' || F[3] != ' ') {
        std::fprintf(stderr, "ringtool: %s is not a VGM file\n", NAME);
        return false;
    }
    const uint32_t VERSION = WORD32(F, 0x08);
    const uint32_t YM3812_HZ = VERSION >= 0x151 ? WORD32(F, 0x50) & 0x3FFFFFFF : 0;
    if (YM3812_HZ == 0) {
        std::fprintf(stderr, "ringtool: %s holds no YM3812 (OPL2) music\n", NAME);
        return false;
    }
    V.END = F.size();
    const uint32_t EOF_OFFSET = WORD32(F, 0x04);
    if (EOF_OFFSET != 0 && uint64_t(EOF_OFFSET) + 4 < V.END) V.END = EOF_OFFSET + 4;
    const uint32_t REL = VERSION >= 0x150 ? WORD32(F, 0x34) : 0;
    const uint64_t START = REL ? 0x34ull + REL : 0x40;
    if (START >= V.END) {
        std::fprintf(stderr, "ringtool: %s: the data offset lies outside the file\n", NAME);
        return false;
    }
    V.START = static_cast<size_t>(START);
    V.TOTAL = WORD32(F, 0x18);
    if (V.TOTAL > MAX_VGM_SAMPLES) {
        std::fprintf(stderr, "ringtool: %s: the length in its header is not believable\n", NAME);
        return false;
    }
    return true;
}

// The command at AT's length, data blocks measured; 0 with the damage in DAMAGE.
size_t LENGTH_AT(const VGM& V, size_t AT, const char*& DAMAGE) {
    const std::vector<uint8_t>& F = V.F;
    const uint8_t OP = F[AT];
    size_t LEN = COMMAND_LENGTH(OP);
    if (OP == 0x67) {
        // Data block: 0x67 0x66 type, then a 32-bit size and the data.
        LEN = AT + 7 <= V.END ? 7 + static_cast<size_t>(WORD32(F, AT + 3) & 0x7FFFFFFF) : 0;
        if (LEN == 0 || F[AT + 1] != 0x66 || AT + LEN > V.END) {
            DAMAGE = "a data block is damaged";
            return 0;
        }
    }
    if (LEN == 0) {
        DAMAGE = "an unknown command";
        return 0;
    }
    if (AT + LEN > V.END) {
        DAMAGE = "the last command is cut short";
        return 0;
    }
    return LEN;
}

// The wait a command asks for, in VGM samples; ENDED at the end command.
uint64_t WAIT_OF(uint8_t OP, const uint8_t* ARGS, bool& ENDED) {
    switch (OP) {
    case 0x61:
        return ARGS[0] | ARGS[1] << 8;
    case 0x62:
        return 735;
    case 0x63:
        return 882;
    case 0x66:
        ENDED = true;
        return 0;
    default:
        if (OP >= 0x70 && OP <= 0x7F) return (OP & 15) + 1u;
        if (OP >= 0x80 && OP <= 0x8F) return OP & 15u;
        return 0;
    }
}

// Plays the commands into R; the damage found (null when none), at byte AT.
const char* PLAY_COMMANDS(const VGM& V, RENDER& R, size_t& AT) {
    uint64_t P = 0; // VGM position, in 44,100 Hz samples
    AT = V.START;
    bool ENDED = false;
    while (!ENDED && !R.FAILED) {
        if (AT >= V.END) return "the data ends without its end command";
        const char* DAMAGE = nullptr;
        const size_t LEN = LENGTH_AT(V, AT, DAMAGE);
        if (LEN == 0) return DAMAGE;
        const uint8_t OP = V.F[AT];
        if (OP == 0x5A && (V.TOTAL == 0 || P < V.TOTAL)) {
            // YM3812 write: register, value; written in the sample before its own, as the
            // chip reads some registers then.
            const uint64_t N = CHIP_SAMPLE(P);
            if (N > 0) {
                RENDER_TO(R, N - 1);
                platform::OPL2_WRITE_AHEAD(R.CHIP, V.F[AT + 1], V.F[AT + 2]);
            } else {
                platform::OPL2_WRITE(R.CHIP, V.F[AT + 1], V.F[AT + 2]);
            }
        }
        P += WAIT_OF(OP, &V.F[AT + 1], ENDED);
        if (P > MAX_VGM_SAMPLES) return "its waits add up to more than six hours";
        AT += LEN;
    }
    RENDER_TO(R, CHIP_SAMPLE(V.TOTAL ? V.TOTAL : P));
    return nullptr;
}

} // namespace

int RT_VGMPLAY(int ARGC, char** ARGV) {
    if (ARGC != 3) return RT_USAGE("vgmplay IN.vgm OUT.wav");
    const char* IN_NAME = ARGV[1];
    const char* OUT_NAME = ARGV[2];
    VGM V;
    if (!READ_VGM(IN_NAME, V)) return 1;
    OUTPUT_FILES FILES;
    std::string TO, WHY;
    if (!FILES.ADD(OUT_NAME, TO, WHY)) {
        std::fprintf(stderr, "ringtool: cannot write %s: %s\n", OUT_NAME, WHY.c_str());
        return 1;
    }
    SF_INFO INFO{};
    INFO.samplerate = static_cast<int>(CHIP_RATE_HZ);
    INFO.channels = 1;
    INFO.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* OUT = sf_open(TO.c_str(), SFM_WRITE, &INFO);
    if (!OUT) {
        std::fprintf(stderr, "ringtool: cannot write %s: %s\n", OUT_NAME, sf_strerror(nullptr));
        return 1;
    }
    platform::OPL2* CHIP = platform::OPL2_CREATE();
    if (!CHIP) {
        sf_close(OUT);
        std::fprintf(stderr, "ringtool: out of memory\n");
        return 1;
    }
    RENDER R{CHIP, OUT, 0, false};
    size_t AT = 0;
    errno = 0;
    const char* DAMAGE = PLAY_COMMANDS(V, R, AT);
    const std::string CAUSE = errno != 0 ? std::strerror(errno) : sf_strerror(OUT);
    bool WRITE_FAILED = R.FAILED;
    if (sf_close(OUT) != 0) WRITE_FAILED = true;
    platform::OPL2_DESTROY(CHIP);
    if (!WRITE_FAILED && !FILES.COMMIT(WHY)) {
        std::fprintf(stderr, "ringtool: cannot write %s\n", WHY.c_str());
        return 1;
    }
    if (WRITE_FAILED) {
        std::fprintf(stderr, "ringtool: cannot write %s: %s\n", OUT_NAME, CAUSE.c_str());
        return 1;
    }
    if (DAMAGE) {
        std::fprintf(stderr, "ringtool: %s is damaged: %s (at byte %zu)\n", IN_NAME, DAMAGE, AT);
        return 1;
    }
    return 0;
}

} // namespace tools
