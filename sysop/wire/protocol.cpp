// The console protocol's frames: the reader that checks every frame from an untrusted peer,
// the body decoders, and the encoders. wire.h draws the layouts.
#include <cstring>

#include "sysop/wire/wire.h"

namespace sysop {

namespace {

uint16_t GET16(const uint8_t* P) {
    return static_cast<uint16_t>(P[0] | (P[1] << 8));
}
uint32_t GET32(const uint8_t* P) {
    return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
           (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
int64_t GET64(const uint8_t* P) {
    uint64_t V = 0;
    for (int I = 7; I >= 0; I--) V = (V << 8) | P[I];
    return static_cast<int64_t>(V);
}
void PUT16(std::string* OUT, uint16_t V) {
    OUT->push_back(static_cast<char>(V & 0xFF));
    OUT->push_back(static_cast<char>(V >> 8));
}
void PUT32(std::string* OUT, uint32_t V) {
    for (int I = 0; I < 4; I++) OUT->push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
}
void PUT64(std::string* OUT, int64_t V) {
    uint64_t U = static_cast<uint64_t>(V);
    for (int I = 0; I < 8; I++) OUT->push_back(static_cast<char>((U >> (8 * I)) & 0xFF));
}
void HEAD(std::string* OUT, uint8_t TYPE, size_t BODY) {
    PUT32(OUT, static_cast<uint32_t>(BODY + 1));
    OUT->push_back(static_cast<char>(TYPE));
}

bool FOR_DOOR(uint8_t TYPE) {
    return TYPE == T_HELLO || TYPE == T_KEYS || TYPE == T_SHELL_DONE || TYPE == T_BYE ||
           TYPE == T_LISTEN;
}
bool FOR_CONSOLE(uint8_t TYPE) {
    return TYPE >= T_HELLO && TYPE <= T_NOTICE && TYPE != T_KEYS && TYPE != T_SHELL_DONE;
}

} // namespace

bool DECODE_BODY(SIDE READER, uint8_t TYPE, const uint8_t* B, size_t LEN, MESSAGE* M) {
    if (!(READER == SIDE::DOOR ? FOR_DOOR(TYPE) : FOR_CONSOLE(TYPE))) return false;
    *M = MESSAGE{};
    M->TYPE = TYPE;
    switch (TYPE) {
    case T_HELLO:
        if (LEN != HELLO_BYTES) return false;
        M->VERSION_MIN = GET16(B);
        M->VERSION_MAX = GET16(B + 2);
        M->NODE = GET16(B + 4);
        return M->VERSION_MIN <= M->VERSION_MAX;
    case T_SCREEN:
    case T_KEYS:
        if (LEN == 0) return false;
        M->BYTES.assign(reinterpret_cast<const char*>(B), LEN);
        return true;
    case T_NOTICE:
        if (LEN == 0 || LEN > NOTICE_MAX_BYTES) return false;
        M->BYTES.assign(reinterpret_cast<const char*>(B), LEN);
        return true;
    case T_PAGE_START: {
        if (LEN < 2) return false;
        size_t N = B[0];
        if (1 + N + 1 > LEN) return false;
        size_t R = B[1 + N];
        if (1 + N + 1 + R != LEN) return false;
        M->NAME.assign(reinterpret_cast<const char*>(B + 1), N);
        M->REASON.assign(reinterpret_cast<const char*>(B + 2 + N), R);
        return true;
    }
    case T_PAGE_END:
        if (LEN != 1 || B[0] > ANSWER_CHAT) return false;
        M->ANSWER = B[0];
        return true;
    case T_CHIP_STATE:
        if (LEN != CHIP_STATE_BYTES) return false;
        M->POS = GET64(B);
        if (M->POS < 0) return false;
        memcpy(M->REGS, B + 8, 256);
        return true;
    case T_LISTEN:
        if (LEN != LISTEN_BYTES || B[0] > 1) return false;
        M->ON = B[0] == 1;
        return true;
    case T_OUTCOME:
        if (LEN != OUTCOME_BYTES || B[0] < OUTCOME_ANSWERED || B[0] > OUTCOME_MAX) return false;
        M->OUTCOME = B[0];
        M->WAITED_S = GET32(B + 1);
        return true;
    case T_CHIP_WRITES: {
        if (LEN < CHIP_WRITES_HEAD_BYTES || (LEN - CHIP_WRITES_HEAD_BYTES) % CHIP_WRITE_BYTES)
            return false;
        M->POS = GET64(B);
        M->SAMPLES = GET32(B + 8);
        if (M->POS < 0 || M->POS > INT64_MAX - M->SAMPLES) return false;
        uint32_t LAST = 0;
        for (size_t AT = CHIP_WRITES_HEAD_BYTES; AT < LEN; AT += CHIP_WRITE_BYTES) {
            uint32_t OFFSET = GET32(B + AT);
            if (OFFSET < LAST || OFFSET > M->SAMPLES) return false;
            LAST = OFFSET;
            M->WRITES.push_back(CHIP_WRITE{M->POS + OFFSET, B[AT + 4], B[AT + 5]});
        }
        return true;
    }
    default: // the empty frames
        return LEN == 0;
    }
}

void FRAME_READER::FEED(const uint8_t* BYTES, size_t LEN) {
    if (BAD_) return;
    if (AT_ > 0 && AT_ == BUF_.size()) {
        BUF_.clear();
        AT_ = 0;
    }
    BUF_.insert(BUF_.end(), BYTES, BYTES + LEN);
}

FRAME_READER::RESULT FRAME_READER::NEXT(MESSAGE* OUT) {
    if (BAD_) return BAD;
    size_t HAVE = BUF_.size() - AT_;
    if (HAVE < 4) return MORE;
    uint32_t LENGTH = GET32(BUF_.data() + AT_);
    if (LENGTH == 0 || LENGTH > MAX_FRAME_BYTES) {
        BAD_ = true;
        return BAD;
    }
    // The type is known as soon as it comes: a wrong one need not be waited out.
    if (HAVE >= 5) {
        uint8_t TYPE = BUF_[AT_ + 4];
        if (!(SIDE_ == SIDE::DOOR ? FOR_DOOR(TYPE) : FOR_CONSOLE(TYPE))) {
            BAD_ = true;
            return BAD;
        }
    }
    if (HAVE < 4 + static_cast<size_t>(LENGTH)) return MORE;
    const uint8_t* F = BUF_.data() + AT_;
    if (!DECODE_BODY(SIDE_, F[4], F + 5, LENGTH - 1, OUT)) {
        BAD_ = true;
        return BAD;
    }
    AT_ += 4 + static_cast<size_t>(LENGTH);
    if (AT_ > 65536 && AT_ * 2 > BUF_.size()) { // keep the buffer from creeping
        BUF_.erase(BUF_.begin(), BUF_.begin() + static_cast<ptrdiff_t>(AT_));
        AT_ = 0;
    }
    return GOT;
}

void PUT_HELLO(std::string* OUT, uint16_t NODE) {
    HEAD(OUT, T_HELLO, HELLO_BYTES);
    PUT16(OUT, PROTOCOL_VERSION_MIN);
    PUT16(OUT, PROTOCOL_VERSION);
    PUT16(OUT, NODE);
}

void PUT_BYTES(std::string* OUT, uint8_t TYPE, const uint8_t* BYTES, size_t LEN) {
    while (LEN > 0) {
        size_t N = LEN < MAX_FRAME_BYTES - 1 ? LEN : MAX_FRAME_BYTES - 1;
        HEAD(OUT, TYPE, N);
        OUT->append(reinterpret_cast<const char*>(BYTES), N);
        BYTES += N;
        LEN -= N;
    }
}

void PUT_EMPTY(std::string* OUT, uint8_t TYPE) {
    HEAD(OUT, TYPE, 0);
}

void PUT_PAGE_START(std::string* OUT, const std::string& NAME, const std::string& REASON) {
    size_t N = NAME.size() < MAX_NAME_BYTES ? NAME.size() : MAX_NAME_BYTES;
    size_t R = REASON.size() < MAX_NAME_BYTES ? REASON.size() : MAX_NAME_BYTES;
    HEAD(OUT, T_PAGE_START, 2 + N + R);
    OUT->push_back(static_cast<char>(N));
    OUT->append(NAME, 0, N);
    OUT->push_back(static_cast<char>(R));
    OUT->append(REASON, 0, R);
}

void PUT_PAGE_END(std::string* OUT, uint8_t ANSWER) {
    HEAD(OUT, T_PAGE_END, 1);
    OUT->push_back(static_cast<char>(ANSWER));
}

void PUT_OUTCOME(std::string* OUT, uint8_t OUTCOME, uint32_t WAITED_S) {
    HEAD(OUT, T_OUTCOME, OUTCOME_BYTES);
    OUT->push_back(static_cast<char>(OUTCOME));
    PUT32(OUT, WAITED_S);
}

void PUT_NOTICE(std::string* OUT, const std::string& LINE) {
    const size_t LEN = LINE.size() < NOTICE_MAX_BYTES ? LINE.size() : NOTICE_MAX_BYTES;
    if (LEN == 0) return;
    HEAD(OUT, T_NOTICE, LEN);
    OUT->append(LINE, 0, LEN);
}

void PUT_LISTEN(std::string* OUT, bool ON) {
    HEAD(OUT, T_LISTEN, LISTEN_BYTES);
    OUT->push_back(ON ? 1 : 0);
}

void PUT_CHIP_STATE(std::string* OUT, int64_t POS, const uint8_t REGS[256]) {
    HEAD(OUT, T_CHIP_STATE, CHIP_STATE_BYTES);
    PUT64(OUT, POS);
    OUT->append(reinterpret_cast<const char*>(REGS), 256);
}

void PUT_CHIP_WRITES(std::string* OUT, int64_t FIRST, int64_t END, const CHIP_WRITE* W,
                     size_t COUNT) {
    constexpr size_t PER_FRAME = (MAX_FRAME_BYTES - 1 - CHIP_WRITES_HEAD_BYTES) / CHIP_WRITE_BYTES;
    size_t I = 0;
    do {
        size_t N = COUNT - I < PER_FRAME ? COUNT - I : PER_FRAME;
        // A frame that leaves writes for the next ends at its last write's sample.
        int64_t UPTO = I + N < COUNT ? W[I + N - 1].POS : END;
        HEAD(OUT, T_CHIP_WRITES, CHIP_WRITES_HEAD_BYTES + N * CHIP_WRITE_BYTES);
        PUT64(OUT, FIRST);
        PUT32(OUT, static_cast<uint32_t>(UPTO - FIRST));
        for (size_t J = I; J < I + N; J++) {
            PUT32(OUT, static_cast<uint32_t>(W[J].POS - FIRST));
            OUT->push_back(static_cast<char>(W[J].REG));
            OUT->push_back(static_cast<char>(W[J].VALUE));
        }
        I += N;
        FIRST = UPTO;
    } while (I < COUNT);
}

bool VERSIONS_MEET(const MESSAGE& HELLO) {
    return HELLO.VERSION_MIN <= PROTOCOL_VERSION && HELLO.VERSION_MAX >= PROTOCOL_VERSION_MIN &&
           HELLO.VERSION_MIN <= HELLO.VERSION_MAX;
}

uint16_t VERSION_SPOKEN(const MESSAGE& HELLO) {
    return HELLO.VERSION_MAX < PROTOCOL_VERSION ? HELLO.VERSION_MAX : PROTOCOL_VERSION;
}

namespace {
const char* const OUTCOME_WORDS[] = {"", "answered", "aborted", "missed", "hungup", "refused"};
}

const char* OUTCOME_WORD(uint8_t OUTCOME) {
    return OUTCOME <= OUTCOME_MAX ? OUTCOME_WORDS[OUTCOME] : "";
}

uint8_t OUTCOME_OF_WORD(const std::string& WORD) {
    for (uint8_t O = OUTCOME_ANSWERED; O <= OUTCOME_MAX; O++)
        if (WORD == OUTCOME_WORDS[O]) return O;
    return 0;
}

} // namespace sysop
