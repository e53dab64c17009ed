// The browser console's loop: the console side's doors served to the server's clients.
// What a door sends becomes the page's messages (the node list, the page, the screen);
// the clients' messages become the sysop's keys and the focus; the page song is played on
// a chip of our own from the door's register writes and streamed to the clients that have
// turned their sound on, as 16-bit PCM at the chip's own rate.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "platform/opl2/opl2.h"
#include "platform/process/process.h"
#include "sysop/console_side/console_side.h"
#include "sysop/web/private/web_internal.h"
#include "sysop/web/web.h"

namespace web {

namespace {

using sysop::CONSOLE;
using sysop::MESSAGE;
using sysop::NODE;
using sysop::NODE_STATE;

// The loop's longest wait. The browsers' song needs no step of its own: it is made as the
// door's chip frames come, each of which wakes the loop (a card named here asks less).
constexpr int IDLE_TICK_MS = 250;
constexpr size_t CHUNK_SAMPLES = 1024;  // the song goes out in pieces of about 20 ms
constexpr int64_t RENDER_PIECE = 4096;  // samples made at a time
constexpr size_t AUDIO_HEAD_BYTES = 16; // i64 POS, f64 the door's samples' arrival (ms)

Server* server = nullptr;
bool quit = false;
std::set<uint64_t> listeners; // the clients whose sound is on

// The door's chip followed on our own, from the door's registers at its start.
struct Follower {
    const NODE* node = nullptr;
    platform::OPL2* chip = nullptr;
    int64_t pos = 0; // the next sample to make
    struct Event {
        int64_t pos;
        bool restart;
        uint8_t reg, value;
        uint8_t regs[256];
    };
    std::deque<Event> events;
    std::vector<int16_t> pending; // made, not sent yet: from pending_pos on
    int64_t pending_pos = 0;
    double arrived_ms = 0; // when the door's last samples reached this console
};
std::unique_ptr<Follower> follower;

double wall_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

const char* state_name(NODE_STATE at) {
    switch (at) {
    case NODE_STATE::PAGING:
        return "paging";
    case NODE_STATE::CHAT:
        return "chat";
    default:
        return "prompt";
    }
}

// A node's label in the list and in the page's focus messages: "1", or "1-2" for the
// second door with that node number.
std::string label_of(const NODE& n) {
    std::string label = std::to_string(n.NUMBER);
    if (n.SEAT > 1) label += '-' + std::to_string(n.SEAT); // a char: GCC 12 -Wrestrict errs on "-"
    return label;
}

std::string node_json(const NODE& n) {
    std::string j = "{\"n\":" + std::to_string(n.NUMBER) +
                    ",\"label\":" + json_string(label_of(n)) + ",\"state\":\"" + state_name(n.AT) +
                    "\"";
    if (n.AT == NODE_STATE::PAGING)
        j += ",\"name\":" + json_string(shown_text(n.NAME)) +
             ",\"reason\":" + json_string(shown_text(n.REASON)) + ",\"waited_s\":" +
             std::to_string((platform::NOW_NS() - n.PAGED_AT_NS) / 1'000'000'000);
    return j + "}";
}

// A node that went, and why (as the terminal's console says it).
std::string gone_json(const sysop::NODE_ROW& r) {
    std::string j = "{\"n\":" + std::to_string(r.NUMBER) + ",\"label\":" + json_string(r.LABEL) +
                    ",\"state\":\"gone\",\"why\":" + json_string(sysop::CONSOLE_WHY_GONE(r));
    if (!r.NAME.empty()) j += ",\"name\":" + json_string(shown_text(r.NAME));
    return j + "}";
}

void send_nodes(uint64_t client) {
    std::string j =
        "{\"t\":\"nodes\",\"single\":" + std::string(CONSOLE.SINGLE ? "true" : "false") +
        ",\"focus\":" + (CONSOLE.FOCUS ? json_string(label_of(*CONSOLE.FOCUS)) : "null") +
        ",\"nodes\":[";
    bool first = true;
    for (const sysop::NODE_ROW& r : sysop::CONSOLE_NODE_LIST()) {
        if (!first) j += ',';
        j += r.LIVE ? node_json(*r.N) : gone_json(r);
        first = false;
    }
    server->send_text(client, j + "]}");
}

// ---- the missed pages ----

constexpr size_t MISSED_SHOWN = 20; // the newest missed pages the page lists
constexpr int64_t MISSED_CHECK_NS = 2'000'000'000;
std::string missed_sent; // the last list sent to every client
int64_t missed_checked_ns = 0;

// The pages missed (not answered in time, or the caller gave up), newest first, those
// since the seen-mark unseen. NEWEST is the time of the newest page of the journals: the
// page's acknowledgement names the newest it showed, so that a page missed meanwhile
// stays unseen.
std::string missed_json() {
    const std::vector<sysop::JOURNAL_PAGE> all = sysop::CONSOLE_PAGES();
    std::string j = "{\"t\":\"missed\",\"pages\":[";
    size_t count = 0;
    for (auto it = all.rbegin(); it != all.rend() && count < MISSED_SHOWN; ++it) {
        const sysop::PAGE_RECORD& r = it->R;
        if (r.OUTCOME != sysop::OUTCOME_MISSED && r.OUTCOME != sysop::OUTCOME_HUNGUP) continue;
        if (count++ > 0) j += ',';
        j += "{\"time\":" + json_string(shown_text(r.TIME)) +
             ",\"node\":" + json_string(shown_text(r.NODE)) +
             ",\"name\":" + json_string(shown_text(r.CALLER)) +
             ",\"reason\":" + json_string(shown_text(r.REASON)) + ",\"outcome\":\"" +
             sysop::OUTCOME_WORD(r.OUTCOME) + "\",\"waited_s\":" + std::to_string(r.WAITED_S) +
             ",\"unseen\":" + (it->UNSEEN ? "true" : "false") + "}";
    }
    return j + "]," +
           "\"newest\":" + json_string(all.empty() ? "" : shown_text(all.back().R.TIME)) + "}";
}

// Sends every client the list when it has changed (a page missed, an acknowledgement here
// or at another console); NOW forces a look at the journals. True when it was sent.
bool check_missed(bool now) {
    const int64_t t = platform::NOW_NS();
    if (!now && t - missed_checked_ns < MISSED_CHECK_NS) return false;
    missed_checked_ns = t;
    std::string j = missed_json();
    if (j == missed_sent) return false;
    missed_sent = std::move(j);
    server->send_text(0, missed_sent);
    return true;
}

// The sysop has seen the missed pages up to UPTO (a journal's time the page was sent):
// each folder's seen-mark moves to its newest page not newer than that.
void ack_missed(const std::string& upto) {
    std::map<std::string, std::string> newest;
    for (const sysop::JOURNAL_PAGE& p : sysop::CONSOLE_PAGES())
        if (p.R.TIME <= upto && p.R.TIME > newest[p.FOLDER]) newest[p.FOLDER] = p.R.TIME;
    for (const auto& [folder, time] : newest)
        if (!time.empty() && time > sysop::SEEN_READ(folder) && !sysop::SEEN_WRITE(folder, time))
            fprintf(stderr, "ringtool: the seen-mark of %s cannot be written\n", folder.c_str());
    check_missed(true);
}

void send_show(uint64_t client, const NODE& n) {
    server->send_text(client, "{\"t\":\"show\",\"node\":" + node_json(n) + "}");
    server->send_text(client,
                      "{\"t\":\"screen\",\"d\":" + json_string(cp437_to_utf8(n.REPLAY)) + "}");
}

// ---- the console side's hooks ----

void on_out(const std::string& bytes) {
    if (CONSOLE.FOCUS == nullptr || bytes.empty()) return;
    server->send_text(0, "{\"t\":\"screen\",\"d\":" + json_string(cp437_to_utf8(bytes)) + "}");
}

void on_show(const NODE& n) {
    send_show(0, n);
}

// ---- the song ----

bool heard(const NODE& n) {
    return CONSOLE.FOCUS == &n && n.AT == NODE_STATE::PAGING && !n.GONE && !listeners.empty();
}

void flush_audio() {
    Follower& f = *follower;
    if (f.pending.empty()) return;
    std::string data(AUDIO_HEAD_BYTES + 2 * f.pending.size(), '\0');
    memcpy(data.data(), &f.pending_pos, 8);
    memcpy(data.data() + 8, &f.arrived_ms, 8);
    memcpy(data.data() + AUDIO_HEAD_BYTES, f.pending.data(), 2 * f.pending.size());
    for (uint64_t c : listeners) server->send_binary(c, data);
    f.pending_pos += static_cast<int64_t>(f.pending.size());
    f.pending.clear();
}

void stop_audio() {
    if (!follower) return;
    flush_audio();
    platform::OPL2_DESTROY(follower->chip);
    follower.reset();
    for (uint64_t c : listeners) server->send_text(c, "{\"t\":\"audio\",\"on\":false}");
}

void start_audio(const NODE& n, int64_t pos, const uint8_t regs[256]) {
    platform::OPL2* chip = platform::OPL2_CREATE();
    if (chip == nullptr) return;
    follower = std::make_unique<Follower>();
    follower->node = &n;
    follower->chip = chip;
    follower->pos = follower->pending_pos = pos;
    Follower::Event e{pos, true, 0, 0, {}};
    memcpy(e.regs, regs, 256);
    follower->events.push_back(e);
    for (uint64_t c : listeners)
        server->send_text(c, "{\"t\":\"audio\",\"on\":true,\"node\":" + std::to_string(n.NUMBER) +
                                 ",\"rate\":" + std::to_string(platform::OPL2_RATE_HZ) + "}");
}

// The chip anew with the door's registers, in the order the door's driver gives them.
void restart_chip(platform::OPL2* chip, const uint8_t regs[256]) {
    platform::OPL2_RESET(chip);
    platform::OPL2_WRITE(chip, 0x01, regs[0x01]);
    platform::OPL2_WRITE(chip, 0x08, regs[0x08]);
    for (int r = 0x20; r <= 0xF5; r++)
        if (r != 0xBD) platform::OPL2_WRITE(chip, static_cast<uint8_t>(r), regs[r]);
    platform::OPL2_WRITE(chip, 0xBD, regs[0xBD]);
}

// Makes the samples up to END (what the door's chip has made), each write at its sample.
void render_to(int64_t end) {
    Follower& f = *follower;
    while (f.pos < end) {
        while (!f.events.empty() && f.events.front().pos <= f.pos) {
            const Follower::Event& e = f.events.front();
            if (e.restart)
                restart_chip(f.chip, e.regs);
            else
                platform::OPL2_WRITE(f.chip, e.reg, e.value);
            f.events.pop_front();
        }
        int64_t n = std::min(end - f.pos, RENDER_PIECE);
        if (!f.events.empty()) n = std::min(n, f.events.front().pos - f.pos);
        const size_t at = f.pending.size();
        f.pending.resize(at + static_cast<size_t>(n));
        platform::OPL2_GENERATE(f.chip, f.pending.data() + at, static_cast<int32_t>(n));
        f.pos += n;
        if (f.pending.size() >= CHUNK_SAMPLES) flush_audio();
    }
}

void on_frame(const NODE& n, const MESSAGE& m) {
    // The list shows each node's state: every change of it is sent.
    if (m.TYPE >= sysop::T_PAGE_START && m.TYPE <= sysop::T_CHAT_END) CONSOLE.LIST_DIRTY = true;
    if (m.TYPE == sysop::T_OUTCOME) check_missed(true);
    if (m.TYPE == sysop::T_PAGE_START) {
        server->send_text(0, "{\"t\":\"page\",\"node\":" + node_json(n) + "}");
    } else if (m.TYPE == sysop::T_PAGE_END) {
        const char* how = m.ANSWER == sysop::ANSWER_CHAT      ? "chat"
                          : m.ANSWER == sysop::ANSWER_ABORTED ? "aborted"
                                                              : "none";
        server->send_text(0, "{\"t\":\"end\",\"n\":" + std::to_string(n.NUMBER) + ",\"label\":" +
                                 json_string(label_of(n)) + ",\"answer\":\"" + how + "\"}");
    } else if (m.TYPE == sysop::T_CHIP_STATE || m.TYPE == sysop::T_CHIP_WRITES) {
        if (!heard(n)) return;
        if (follower && follower->node != &n) stop_audio();
        if (!follower) {
            // A song heard from its start, or joined where the door's chip stands now.
            if (m.TYPE == sysop::T_CHIP_STATE)
                start_audio(n, m.POS, m.REGS);
            else
                start_audio(n, n.CONFIRMED, n.REGS);
            return;
        }
        follower->arrived_ms = wall_ms();
        if (m.TYPE == sysop::T_CHIP_STATE) {
            Follower::Event e{m.POS, true, 0, 0, {}};
            memcpy(e.regs, m.REGS, 256);
            follower->events.push_back(e);
        } else {
            for (const sysop::CHIP_WRITE& w : m.WRITES)
                follower->events.push_back(Follower::Event{w.POS, false, w.REG, w.VALUE, {}});
        }
    }
}

void play() {
    if (!follower) return;
    const NODE* n = follower->node;
    bool still = false; // the node is still attached, in focus and paging
    for (auto& node : CONSOLE.NODES) still = still || (node.get() == n && heard(*node));
    if (!still) {
        stop_audio();
        return;
    }
    if (n->CONFIRMED > follower->pos) render_to(n->CONFIRMED);
}

// ---- the clients ----

void take_message(uint64_t client, const std::string& text) {
    if (text.empty()) return;
    const std::string rest = text.substr(1);
    switch (text[0]) {
    case 'k': // keys for the node in focus
        sysop::CONSOLE_KEYS(utf8_to_cp437(rest));
        break;
    case 'f': // a node into focus, by its label
        for (auto& n : CONSOLE.NODES)
            if (n->GREETED && !n->GONE && label_of(*n) == rest) {
                sysop::CONSOLE_FOCUS(n.get());
                break;
            }
        break;
    case 'a': // the missed pages seen, up to the time given
        ack_missed(rest);
        break;
    case 'l': // back to the list
        if (!CONSOLE.SINGLE) sysop::CONSOLE_FOCUS(nullptr);
        break;
    case 's': // sound on or off
        if (rest == "1")
            listeners.insert(client);
        else
            listeners.erase(client);
        break;
    default:
        break;
    }
}

void take_commands() {
    for (Command& c : server->take()) {
        if (c.kind == Command::OPEN) {
            server->send_text(c.client, "{\"t\":\"hello\",\"rate\":" +
                                            std::to_string(platform::OPL2_RATE_HZ) + "}");
            if (CONSOLE.FOCUS != nullptr) send_show(c.client, *CONSOLE.FOCUS);
            if (!check_missed(true)) server->send_text(c.client, missed_sent);
        } else if (c.kind == Command::CLOSE) {
            listeners.erase(c.client);
        } else {
            take_message(c.client, c.text);
        }
    }
    CONSOLE.LIST_DIRTY = true; // the focus may have moved
}

int16_t on_break() {
    quit = true;
    return 1;
}

void run_loop() {
    while (!quit) {
        if (sysop::CONSOLE_SERVICE(sysop::CONSOLE_WAIT_MS(IDLE_TICK_MS), server->wake_fd()))
            take_commands();
        // No shell from a browser: a door that asks (ESC in the chat) is answered at once.
        while (NODE* n = sysop::CONSOLE_NEXT_SHELL()) sysop::CONSOLE_SHELL_DONE(*n);
        sysop::CONSOLE_PLAY();
        play();
        if (CONSOLE.SINGLE && (CONSOLE.NODES.empty() || CONSOLE.NODES.front()->GONE)) {
            server->send_text(0, "{\"t\":\"ended\"}");
            break;
        }
        if (follower) {
            bool going = false;
            for (auto& node : CONSOLE.NODES)
                going = going || (node.get() == follower->node && node->GONE);
            if (going) stop_audio();
        }
        sysop::CONSOLE_DROP_GONE();
        if (!CONSOLE.SINGLE) sysop::CONSOLE_SCAN_IF_DUE();
        if (CONSOLE.LIST_DIRTY) {
            CONSOLE.LIST_DIRTY = false;
            send_nodes(0);
        }
        check_missed(false);
    }
}

} // namespace

bool parse_listen(const std::string& text, Listen* out, std::string* why) {
    std::string address = "127.0.0.1", port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        if (address.empty()) address = "127.0.0.1";
    }
    unsigned long value = 0;
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value > 65535) {
        *why = "not a port: " + text + " (give [ADDR:]PORT)";
        return false;
    }
    out->address = address;
    out->port = static_cast<uint16_t>(value);
    return true;
}

int serve(const Listen& where) {
    Token token;
    std::string why;
    if (!load_or_make_token(&token, &why)) {
        fprintf(stderr, "ringtool: no token for the web console: %s\n", why.c_str());
        return 1;
    }
    Server srv;
    if (!srv.start(where.address, where.port, token.value, find_files(), &why)) {
        fprintf(stderr, "ringtool: the web console cannot listen on %s\n", why.c_str());
        return 1;
    }
    server = &srv;
    quit = false;
    listeners.clear();
    missed_sent.clear();
    missed_checked_ns = 0;
    const bool v6 = where.address.find(':') != std::string::npos;
    const std::string url = "http://" + (v6 ? "[" + where.address + "]" : where.address) + ":" +
                            std::to_string(srv.port()) + "/";
    // The token is shown once, when it is made; after that it stays in its file.
    if (token.made)
        printf("BELLRING web console: %s?t=%s\n", url.c_str(), token.value.c_str());
    else
        printf("BELLRING web console: %s (the token is in %s)\n", url.c_str(), token.path.c_str());
    fflush(stdout);
    platform::BREAK_HANDLER_SET(on_break);
    CONSOLE.SCREEN.OUT = on_out;
    CONSOLE.SCREEN.SHOW = on_show;
    CONSOLE.SCREEN.FRAME = on_frame;
    CONSOLE.LIST_DIRTY = true;
    run_loop();
    stop_audio();
    sysop::CONSOLE_BYE();
    sysop::CONSOLE_STOP_SONGS();
    // Whatever the clients have been sent goes out before the server stops.
    srv.stop();
    server = nullptr;
    return 0;
}

} // namespace web
