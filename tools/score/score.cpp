// The score and bank text parsers and printers. Both texts are lines of words; a word
// starting with '#' begins a comment that runs to the end of the line (a '#' inside a
// word, as in G#4, is not one); blank lines are skipped.
#include "tools/score/score.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/bankwrite.h"

namespace score {

namespace {

struct Word {
    std::string text;
    int column; // 1-based
};

std::vector<Word> words_of(std::string_view line) {
    std::vector<Word> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) at++;
        if (at >= line.size() || line[at] == '#') break;
        const size_t from = at;
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) at++;
        out.push_back({std::string(line.substr(from, at - from)), static_cast<int>(from) + 1});
    }
    return out;
}

bool whole_number(std::string_view text, long lo, long hi, long& out) {
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Walks a text line by line and gathers its faults.
class Reader {
  public:
    Reader(std::string_view text, std::vector<Error>& errors) : text_(text), errors_(errors) {}

    // The next line's words; false at the end of the text.
    bool next(std::vector<Word>& words) {
        if (at_ > text_.size()) return false;
        size_t end = text_.find('\n', at_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(at_, end - at_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at_ = end + 1;
        line_++;
        words = words_of(line);
        return true;
    }
    void fail(int column, const std::string& what) { errors_.push_back({line_, column, what}); }
    void fail(const Word& w, const std::string& what) { fail(w.column, what); }
    bool failed() const { return !errors_.empty(); }

  private:
    std::string_view text_;
    std::vector<Error>& errors_;
    size_t at_ = 0;
    int line_ = 0;
};

// ---- banks ----

struct OperatorKey {
    const char* key;
    int16_t bank::OPERATOR::*field;
    long hi;
};
constexpr std::array<OperatorKey, 13> OPERATOR_KEYS{{
    {"ksl", &bank::OPERATOR::KSL, 3},
    {"freqmult", &bank::OPERATOR::FREQMULT, 15},
    {"feedback", &bank::OPERATOR::FEEDBACK, 7},
    {"attack", &bank::OPERATOR::ATTACK, 15},
    {"sustlevel", &bank::OPERATOR::SUSTLEVEL, 15},
    {"sustain", &bank::OPERATOR::SUSTAIN, 1},
    {"decay", &bank::OPERATOR::DECAY, 15},
    {"release", &bank::OPERATOR::RELEASE, 15},
    {"output", &bank::OPERATOR::OUTPUT, 63},
    {"am", &bank::OPERATOR::AM, 1},
    {"vib", &bank::OPERATOR::VIB, 1},
    {"ksr", &bank::OPERATOR::KSR, 1},
    {"fm", &bank::OPERATOR::FM, 1},
}};

// KEY=VALUE words after the first into the operator and its wave select.
void operator_line(Reader& r, const std::vector<Word>& w, bank::OPERATOR& op, int16_t& wave) {
    for (size_t i = 1; i < w.size(); i++) {
        const size_t eq = w[i].text.find('=');
        const std::string key = w[i].text.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : w[i].text.substr(eq + 1);
        long v = 0;
        if (key == "wave") {
            if (whole_number(value, 0, 3, v))
                wave = static_cast<int16_t>(v);
            else
                r.fail(w[i], "wave must be 0 to 3");
            continue;
        }
        bool known = false;
        for (const OperatorKey& k : OPERATOR_KEYS) {
            if (key != k.key) continue;
            known = true;
            if (whole_number(value, 0, k.hi, v))
                op.*k.field = static_cast<int16_t>(v);
            else
                r.fail(w[i], key + " must be 0 to " + std::to_string(k.hi));
        }
        if (!known) r.fail(w[i], "unknown operator value '" + quote_name(w[i].text) + "'");
    }
}

void print_operator(std::string& out, const char* what, const bank::OPERATOR& op, int16_t wave) {
    out += what;
    for (const OperatorKey& k : OPERATOR_KEYS)
        out += std::string(" ") + k.key + "=" + std::to_string(op.*k.field);
    out += " wave=" + std::to_string(wave) + "\n";
}

// ---- songs ----

constexpr const char* STEP_NAMES[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                        "F#", "G",  "G#", "A",  "A#", "B"};

// A note name with its octave (C4 = 60), a note number, or r; false when it is none.
bool note_number(std::string_view text, long& out) {
    if (text == "r") return out = 0, true;
    if (whole_number(text, -32768, 32767, out)) return true;
    static constexpr int STEPS[7] = {9, 11, 0, 2, 4, 5, 7}; // A to G
    if (text.empty()) return false;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'A' || letter > 'G') return false;
    int semi = STEPS[letter - 'A'];
    size_t at = 1;
    if (at < text.size() && text[at] == '#')
        semi++, at++;
    else if (at < text.size() && text[at] == 'b')
        semi--, at++;
    long octave = 0;
    if (!whole_number(text.substr(at), 0, 9, octave)) return false;
    const long n = 12 * (octave + 1) + semi;
    if (n < 1 || n > 127) return false;
    out = n;
    return true;
}

std::string note_text(int16_t note) {
    if (note == 0) return "r";
    if (note < 12 || note > 127) return std::to_string(note);
    return std::string(STEP_NAMES[note % 12]) + std::to_string(note / 12 - 1);
}

template <typename RECORD>
bool in_order(const std::vector<RECORD>& records, long time) {
    return records.empty() || records.back().TIME <= time;
}

} // namespace

std::string describe(const std::string& path, const std::vector<Error>& errors) {
    std::string out;
    for (const Error& e : errors)
        out += path + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " +
               e.what + "\n";
    return out;
}

std::string quote_name(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c > 0x20 && c < 0x7F && c != '\\' && !(c == '#' && i == 0)) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool unquote_name(std::string_view word, std::string& name) {
    name.clear();
    for (size_t i = 0; i < word.size(); i++) {
        if (word[i] != '\\') {
            name += word[i];
            continue;
        }
        unsigned value = 0;
        if (i + 3 >= word.size() || word[i + 1] != 'x') return false;
        const auto [end, ec] = std::from_chars(word.data() + i + 2, word.data() + i + 4, value, 16);
        if (ec != std::errc() || end != word.data() + i + 4) return false;
        name += static_cast<char>(value);
        i += 3;
    }
    return true;
}

std::string single_text(uint32_t bits) {
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    char text[32];
    if (!std::isfinite(f)) {
        std::snprintf(text, sizeof text, "0x%08X", bits);
        return text;
    }
    const auto [end, ec] = std::to_chars(text, text + sizeof text, f);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}

bool parse_single(std::string_view word, uint32_t& bits) {
    if (word.size() == 10 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        uint32_t v = 0;
        const auto [end, ec] = std::from_chars(word.data() + 2, word.data() + 10, v, 16);
        if (ec != std::errc() || end != word.data() + 10) return false;
        bits = v;
        return true;
    }
    float f = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), f);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || !std::isfinite(f))
        return false;
    std::memcpy(&bits, &f, sizeof bits);
    return true;
}

bool parse_bank(std::string_view text, std::vector<Instrument>& out, std::vector<Error>& errors) {
    Reader r(text, errors);
    out.clear();
    bool open = false;
    for (std::vector<Word> w; r.next(w);) {
        if (w.empty()) continue;
        if (w[0].text == "instrument" && w.size() >= 2) {
            Instrument ins;
            if (!unquote_name(w[1].text, ins.name) || ins.name.empty() || ins.name.size() > 8 ||
                ins.name.find('\0') != std::string::npos)
                r.fail(w[1], "an instrument name is 1 to 8 characters");
            for (size_t i = 2; i < w.size(); i++) {
                long v = 0;
                const std::string& t = w[i].text;
                if (t.rfind("mode=", 0) == 0 && whole_number(t.substr(5), 0, 1, v))
                    ins.timbre.MODE = static_cast<int8_t>(v);
                else if (t.rfind("voice=", 0) == 0 && whole_number(t.substr(6), 0, 10, v))
                    ins.timbre.PERCVOICE = static_cast<int8_t>(v);
                else
                    r.fail(w[i], "expected mode=0|1 or voice=0..10, not '" + quote_name(t) + "'");
            }
            out.push_back(ins);
            open = true;
        } else if ((w[0].text == "mod" || w[0].text == "car") && open) {
            bank::TIMBRE& t = out.back().timbre;
            if (w[0].text == "mod")
                operator_line(r, w, t.OP0, t.WAVE0);
            else
                operator_line(r, w, t.OP1, t.WAVE1);
        } else {
            r.fail(w[0], "expected 'instrument NAME', or 'mod'/'car' inside an instrument");
        }
    }
    return !r.failed();
}

std::string print_bank(const std::vector<Instrument>& instruments) {
    std::string out;
    for (const Instrument& ins : instruments) {
        out += "instrument " + quote_name(ins.name) + " mode=" + std::to_string(ins.timbre.MODE) +
               " voice=" + std::to_string(ins.timbre.PERCVOICE) + "\n";
        print_operator(out, "mod", ins.timbre.OP0, ins.timbre.WAVE0);
        print_operator(out, "car", ins.timbre.OP1, ins.timbre.WAVE1);
    }
    return out;
}

bool bank_bytes(const std::vector<Instrument>& instruments, std::vector<uint8_t>& bytes) {
    tools::BANK_DRAFT draft;
    for (const Instrument& ins : instruments)
        if (!tools::BANK_ADD(draft, ins.name, ins.timbre)) return false;
    bytes = tools::BANK_BYTES(draft);
    return true;
}

namespace {

float float_of(uint32_t bits) {
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A score's lines into a song: one method per kind of line. Every value is held to what
// the player plays as written.
class SongParser {
  public:
    SongParser(std::string_view text, tools::SONG& out, std::vector<Error>& errors)
        : r_(text, errors), out_(out) {}

    bool run() {
        out_ = tools::SONG{};
        for (std::vector<Word> w; r_.next(w);) {
            if (w.empty()) continue;
            const std::string& head = w[0].text;
            if (head == "mode" || head == "ticks" || head == "beats" ||
                (head == "tempo" && w.size() == 2))
                header_line(w);
            else if (head == "tempo" && w.size() == 3)
                tempo_line(w);
            else if (head == "voice")
                voice_line(w);
            else if (head == "instrument" || head == "volume" || head == "pitch")
                event_line(w);
            else if (head.find(':') != std::string::npos || head[0] == '*')
                notes_line(w);
            else
                r_.fail(w[0], "cannot read '" + quote_name(head) + "'");
        }
        // The voices past 8 are the drums of percussive mode; melodic mode has 9 voices.
        return !r_.failed();
    }

  private:
    bool name_word(const Word& w, std::string& name) {
        // A song's name field holds 9 bytes; a bank's names are at most 8 of them.
        if (unquote_name(w.text, name) && !name.empty() && name.size() <= 9 &&
            name.find('\0') == std::string::npos)
            return true;
        r_.fail(w, "an instrument name is 1 to 9 characters");
        return false;
    }
    bool tick_word(const Word& w, long& tick) {
        if (whole_number(w.text, 0, 32767, tick)) return true;
        r_.fail(w, "a tick is 0 to 32767, not '" + quote_name(w.text) + "'");
        return false;
    }
    bool value_word(const Word& w, uint32_t& bits) {
        if (parse_single(w.text, bits)) return true;
        r_.fail(w, "expected a number, not '" + quote_name(w.text) + "'");
        return false;
    }
    // A number from LO to HI (RANGE says so when it is not).
    bool ranged_word(const Word& w, double lo, double hi, const char* range, uint32_t& bits) {
        if (!value_word(w, bits)) return false;
        // The raw form 0xHHHHHHHH stands for the bits a song holds, as they are.
        if (w.text.size() == 10 && w.text[0] == '0' && (w.text[1] == 'x' || w.text[1] == 'X'))
            return true;
        const float f = float_of(bits);
        if (f >= lo && f <= hi) return true;
        r_.fail(w, std::string(range) + ", not " + quote_name(w.text));
        return false;
    }
    bool need_voice(const Word& w) {
        if (voice_ != NO_VOICE) return true;
        std::string what = "'";
        what += quote_name(w.text);
        what += "' before any 'voice' line";
        r_.fail(w, what);
        return false;
    }

    // mode, ticks, beats, and the basic tempo.
    void header_line(const std::vector<Word>& w) {
        const std::string& head = w[0].text;
        long v = 0;
        uint32_t bits = 0;
        if (head == "mode") {
            if (w.size() == 2 && (w[1].text == "melodic" || w[1].text == "percussive"))
                out_.MUSIC_MODE = w[1].text == "melodic" ? 1 : 0;
            else
                r_.fail(w[0], "expected 'mode melodic' or 'mode percussive'");
        } else if (head == "ticks" || head == "beats") {
            if (w.size() == 2 && whole_number(w[1].text, 1, 32767, v))
                (head == "ticks" ? out_.TICKS_IN_BEAT : out_.BEATS_IN_MEASURE) =
                    static_cast<int16_t>(v);
            else
                r_.fail(w.size() > 1 ? w[1] : w[0], "expected '" + head + " N', N 1 to 32767");
        } else if (ranged_word(w[1], 1, 255.99, "a basic tempo is 1 to 255 beats a minute", bits)) {
            out_.BASIC_TEMPO = bits;
        }
    }

    void tempo_line(const std::vector<Word>& w) {
        long tick = 0;
        uint32_t bits = 0;
        if (!tick_word(w[1], tick) ||
            !ranged_word(w[2], 1.0 / 128, 255.99, "a tempo factor is 1/128 to 255", bits))
            return;
        if (!in_order(out_.TEMPOS, tick)) r_.fail(w[1], "tempo changes must come in time order");
        out_.TEMPOS.push_back(tools::TEMPO(static_cast<int16_t>(tick), bits));
    }

    void voice_line(const std::vector<Word>& w) {
        long v = 0;
        std::string name;
        if ((w.size() != 2 && w.size() != 3) ||
            !whole_number(w[1].text, 0, rol::NR_VOICES - 1, v)) {
            r_.fail(w[0], "expected 'voice V [INSTRUMENT]', V 0 to 10");
            return;
        }
        voice_ = static_cast<size_t>(v); // 0 to 10, read above
        auto& instrs = out_.VOICES[voice_].INSTRS;
        if (w.size() == 3 && name_word(w[2], name)) {
            if (!in_order(instrs, time_[voice_]))
                r_.fail(w[2], "instrument changes must come in time order");
            instrs.push_back(tools::INSTR(static_cast<int16_t>(time_[voice_]), name));
        }
    }

    // instrument, volume or pitch TICK VALUE, for the current voice.
    void event_line(const std::vector<Word>& w) {
        const std::string& head = w[0].text;
        if (!need_voice(w[0])) return;
        if (w.size() != 3) {
            r_.fail(w[0],
                    "expected '" + head + " TICK " + (head == "instrument" ? "NAME'" : "VALUE'"));
            return;
        }
        long tick = 0;
        if (!tick_word(w[1], tick)) return;
        tools::SONG_VOICE& sv = out_.VOICES[voice_];
        const auto t = static_cast<int16_t>(tick);
        bool ordered = true;
        std::string name;
        uint32_t bits = 0;
        if (head == "instrument" && name_word(w[2], name)) {
            ordered = in_order(sv.INSTRS, tick);
            sv.INSTRS.push_back(tools::INSTR(t, name));
        } else if (head == "volume" && ranged_word(w[2], 0, 1, "a volume is 0 to 1", bits)) {
            ordered = in_order(sv.VOLS, tick);
            sv.VOLS.push_back(tools::VOL(t, bits));
        } else if (head == "pitch" &&
                   ranged_word(w[2], 0, 326 / 128.0, "a pitch factor is 0 to 2.55", bits)) {
            ordered = in_order(sv.PITCHES, tick);
            sv.PITCHES.push_back(tools::PITCH(t, bits));
        }
        if (!ordered) r_.fail(w[1], head + " changes must come in time order");
    }

    // [*N] NOTE:TICKS ..., for the current voice.
    void notes_line(const std::vector<Word>& w) {
        const std::string& head = w[0].text;
        if (!need_voice(w[0])) return;
        size_t first = 0;
        long times = 1;
        if (head[0] == '*') {
            if (!whole_number(std::string_view(head).substr(1), 1, 256, times))
                r_.fail(w[0], "a repeat is *1 to *256, not '" + quote_name(head) + "'");
            first = 1;
        }
        std::vector<rol::NOTEEVENT> line;
        for (size_t i = first; i < w.size(); i++) {
            const std::string& t = w[i].text;
            const size_t colon = t.find(':');
            long note = 0, ticks = 0;
            if (colon == std::string::npos ||
                !note_number(std::string_view(t).substr(0, colon), note) ||
                !whole_number(std::string_view(t).substr(colon + 1), -32768, 32767, ticks)) {
                r_.fail(w[i], "expected NOTE:TICKS, not '" + quote_name(t) + "'");
                continue;
            }
            if (note < 0 || note > 127 || ticks < (note == 0 ? 0 : 1)) {
                r_.fail(w[i], "NOTE:TICKS is a note 1 to 127 for 1 to 32767 ticks, or a rest "
                              "(r or 0) for 0 to 32767, not '" +
                                  quote_name(t) + "'");
                continue;
            }
            line.push_back(tools::NOTE(static_cast<int16_t>(note), static_cast<int16_t>(ticks)));
        }
        long& time = time_[voice_];
        for (long k = 0; k < times; k++) {
            for (const rol::NOTEEVENT& n : line) {
                time += n.DUREE;
                out_.VOICES[voice_].NOTES.push_back(n);
            }
            if (time > 32767) {
                r_.fail(w[0], "voice " + std::to_string(voice_) + " is longer than 32767 ticks");
                time = 0;
                break;
            }
        }
    }

    static constexpr size_t NO_VOICE = SIZE_MAX;
    Reader r_;
    tools::SONG& out_;
    size_t voice_ = NO_VOICE; // the voice the lines are for; none before the first
    std::array<long, rol::NR_VOICES> time_{};
};

} // namespace

bool parse_song(std::string_view text, tools::SONG& out, std::vector<Error>& errors) {
    return SongParser(text, out, errors).run();
}

// A value the player plays as written in decimal; one outside LO to HI in its raw form,
// which the parser takes as it is.
std::string value_text(uint32_t bits, double lo, double hi) {
    const float f = float_of(bits);
    if (f >= lo && f <= hi) return single_text(bits);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}

std::string print_song(const tools::SONG& song) {
    std::string out;
    out += std::string("mode ") + (song.MUSIC_MODE == 0 ? "percussive" : "melodic") + "\n";
    out += "ticks " + std::to_string(song.TICKS_IN_BEAT) + "\n";
    out += "beats " + std::to_string(song.BEATS_IN_MEASURE) + "\n";
    out += "tempo " + value_text(song.BASIC_TEMPO, 1, 255.99) + "\n";
    for (const rol::TEMPOEVENT& t : song.TEMPOS)
        out +=
            "tempo " + std::to_string(t.TIME) + " " + value_text(t.TEMPO, 1.0 / 128, 255.99) + "\n";
    const long measure = std::max<long>(1, long{song.TICKS_IN_BEAT} * song.BEATS_IN_MEASURE);
    for (size_t v = 0; v < song.VOICES.size(); v++) {
        const tools::SONG_VOICE& sv = song.VOICES[v];
        if (sv.NOTES.empty() && sv.INSTRS.empty() && sv.VOLS.empty() && sv.PITCHES.empty())
            continue;
        out += "\nvoice " + std::to_string(v) + "\n";
        for (const rol::INSTRUMEVENT& i : sv.INSTRS)
            out += "instrument " + std::to_string(i.TIME) + " " +
                   quote_name(std::string_view(i.INSTRUMNAME, strnlen(i.INSTRUMNAME, 9))) + "\n";
        for (const rol::VOLUMEEVENT& e : sv.VOLS)
            out += "volume " + std::to_string(e.TIME) + " " + value_text(e.VOLUME, 0, 1) + "\n";
        for (const rol::PITCHEVENT& e : sv.PITCHES)
            out += "pitch " + std::to_string(e.TIME) + " " + value_text(e.PITCH, 0, 326 / 128.0) +
                   "\n";
        // Notes a measure to a line, at most 16 to a line.
        long at = 0;
        int on_line = 0;
        for (const rol::NOTEEVENT& n : sv.NOTES) {
            if (on_line != 0) out += ' ';
            out += note_text(n.NOTE);
            out += ':';
            out += std::to_string(n.DUREE);
            on_line++;
            const long before = at;
            at += n.DUREE;
            if (on_line == 16 || at / measure != before / measure) {
                out += "\n";
                on_line = 0;
            }
        }
        if (on_line != 0) out += "\n";
    }
    return out;
}

} // namespace score
