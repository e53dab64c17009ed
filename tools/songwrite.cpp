// The song writer: lays a song description out as a ROL file, header, tempo track and the
// eleven voices' note, instrument, volume and pitch tracks with the 15-byte fields between
// them, in the order the song reader walks them.
#include "tools/songwrite.h"

#include <cstdio>
#include <cstring>

namespace tools {

namespace {

void PUT16(std::vector<uint8_t>& OUT, int16_t V) {
    const auto U = static_cast<uint16_t>(V);
    OUT.push_back(static_cast<uint8_t>(U & 0xFF));
    OUT.push_back(static_cast<uint8_t>(U >> 8));
}

template <typename T>
void PUT_RECORDS(std::vector<uint8_t>& OUT, const std::vector<T>& RECS) {
    for (const T& R : RECS) {
        const auto* B = reinterpret_cast<const uint8_t*>(&R);
        OUT.insert(OUT.end(), B, B + sizeof(T));
    }
}

// The 15-byte field in front of each track: the track's name, as song editors store it.
void PUT_FIELD(std::vector<uint8_t>& OUT, bool NAMED, const char* KIND, size_t VOICE) {
    char NAME[16] = {};
    if (NAMED) std::snprintf(NAME, sizeof NAME, "%s %zu", KIND, VOICE);
    OUT.insert(OUT.end(), NAME, NAME + 15);
}

int16_t STORED(const std::optional<int16_t>& COUNT, size_t RECS) {
    return COUNT ? *COUNT : static_cast<int16_t>(RECS);
}

} // namespace

rol::NOTEEVENT NOTE(int16_t NOTE, int16_t DUREE) {
    return {NOTE, DUREE};
}

rol::INSTRUMEVENT INSTR(int16_t TIME, const std::string& NAME) {
    rol::INSTRUMEVENT R{};
    R.TIME = TIME;
    std::memcpy(R.INSTRUMNAME, NAME.data(), NAME.size() < 9 ? NAME.size() : 9);
    return R;
}

rol::VOLUMEEVENT VOL(int16_t TIME, uint32_t VOLUME) {
    return {TIME, VOLUME};
}
rol::PITCHEVENT PITCH(int16_t TIME, uint32_t PITCH) {
    return {TIME, PITCH};
}
rol::TEMPOEVENT TEMPO(int16_t TIME, uint32_t TEMPO) {
    return {TIME, TEMPO};
}

std::vector<uint8_t> WRITE_SONG(const SONG& S) {
    rol::ROL_HEADER H{};
    H.MAJOR = S.MAJOR;
    H.MINOR = S.MINOR;
    std::memcpy(H.FILLER1, "\\roll\\default", 13);
    H.TICKS_IN_BEAT = S.TICKS_IN_BEAT;
    H.BEATS_IN_MEASURE = S.BEATS_IN_MEASURE;
    H.AXIS_Y = 25;
    H.AXIS_X = 0;
    H.MUSIC_MODE = S.MUSIC_MODE;
    H.BASIC_TEMPO = S.BASIC_TEMPO;

    const auto* HB = reinterpret_cast<const uint8_t*>(&H);
    std::vector<uint8_t> OUT(HB, HB + sizeof H);

    const int16_t T = STORED(S.TEMPO_COUNT, S.TEMPOS.size());
    PUT16(OUT, T);
    PUT_RECORDS(OUT, S.TEMPOS);
    if (T <= 0 && S.TEMPOS.empty()) OUT.insert(OUT.end(), 6, 0);
    PUT_FIELD(OUT, S.TRACK_NAMES, "Voix", 0);

    for (size_t V = 0; V < S.VOICES.size(); ++V) {
        const SONG_VOICE& VO = S.VOICES[V];
        int16_t SUM = 0;
        for (const rol::NOTEEVENT& N : VO.NOTES) SUM = static_cast<int16_t>(SUM + N.DUREE);
        PUT16(OUT, VO.END_TIME ? *VO.END_TIME : SUM);
        PUT_RECORDS(OUT, VO.NOTES);
        PUT_FIELD(OUT, S.TRACK_NAMES, "Timbre", V);
        PUT16(OUT, STORED(VO.INSTR_COUNT, VO.INSTRS.size()));
        PUT_RECORDS(OUT, VO.INSTRS);
        PUT_FIELD(OUT, S.TRACK_NAMES, "Volume", V);
        PUT16(OUT, STORED(VO.VOL_COUNT, VO.VOLS.size()));
        PUT_RECORDS(OUT, VO.VOLS);
        PUT_FIELD(OUT, S.TRACK_NAMES, "Pitch", V);
        PUT16(OUT, STORED(VO.PITCH_COUNT, VO.PITCHES.size()));
        PUT_RECORDS(OUT, VO.PITCHES);
        if (V + 1 < S.VOICES.size()) PUT_FIELD(OUT, S.TRACK_NAMES, "Voix", V + 1);
    }
    OUT.insert(OUT.end(), S.TRAILER.begin(), S.TRAILER.end());
    if (S.TRUNCATE_AT && *S.TRUNCATE_AT < OUT.size()) OUT.resize(*S.TRUNCATE_AT);
    return OUT;
}

bool WRITE_SONG_FILE(const SONG& S, const std::string& PATH) {
    const std::vector<uint8_t> BYTES = WRITE_SONG(S);
    std::FILE* F = std::fopen(PATH.c_str(), "wb");
    if (F == nullptr) return false;
    const bool OK = std::fwrite(BYTES.data(), 1, BYTES.size(), F) == BYTES.size();
    return std::fclose(F) == 0 && OK;
}

} // namespace tools
