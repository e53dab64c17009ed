// What the browser console's files share: the character conversions, the token, the
// rate limit on wrong tokens, the page's files, and the HTTP and WebSocket server, which
// runs on a thread of its own and meets the console's loop only through its commands
// (taken by the loop) and its sends (posted to the server's thread).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace web {

// ---- characters: the doors speak CP437, the page Unicode ----

// Bytes of a door's screen or a caller's text as UTF-8: 20h-7Eh as they are, 80h-FFh
// their CP437 glyphs, the controls (00h-1Fh, 7Fh) left as controls for the terminal.
std::string cp437_to_utf8(std::string_view bytes);
// A caller's name or reason for the page: as above, with every control a blank.
std::string shown_text(std::string_view bytes);
// Keys typed in the page (UTF-8) as the door's keyboard bytes: ASCII as it is, other
// characters by their CP437 code, what CP437 has not (and broken UTF-8) left out.
std::string utf8_to_cp437(std::string_view text);
// TEXT (valid UTF-8) as a JSON string, quotes included.
std::string json_string(std::string_view text);

// ---- the token ----

constexpr size_t TOKEN_BYTES = 16; // 128 bits, written as 32 hex digits
struct Token {
    std::string value; // 32 hex digits
    std::string path;  // the file that keeps it
    bool made = false; // made by this start
};
// The token file: $XDG_CONFIG_HOME/bellring/web-token, else CONFIG/bellring/web-token with
// CONFIG the .config folder of the home the password database gives.
std::string token_path();
// Reads the token, or makes it (random, in a new 0600 file) when there is none. A file
// another user owns, open to group or others, or not holding a token is refused.
bool load_or_make_token(Token* out, std::string* why);
// Whether GIVEN is the token, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view token);

// ---- wrong tokens ----

// Wrong tokens from one address: after MAX_FAILURES within WINDOW, everything from that
// address is refused until the window has passed.
class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int MAX_FAILURES = 5;
    static constexpr std::chrono::seconds WINDOW{60};
    static constexpr size_t MAX_ADDRESSES = 4096; // the oldest forgotten beyond this

    bool limited(const std::string& address, Clock::time_point now);
    void failed(const std::string& address, Clock::time_point now);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point since;
    };
    std::map<std::string, Entry> entries_;
};

// ---- the page's files ----

struct Files {
    std::string web;   // our page: index.html, app.js, style.css, audio.js, xterm-shim.js
    std::string xterm; // Debian's node-xterm: lib/*.js
    std::string xterm_css;
};
// Where the files are: BELLRING_WEB_DIR, else share/bellring/web beside the program's
// bin/ (an installed ringtool), else the source tree's (a ringtool of the build);
// BELLRING_XTERM_DIR, else Debian's folders.
Files find_files();
// The terminal as one script for the page: Debian's CommonJS modules, each wrapped as a
// function, behind our loader. Empty when they cannot be read.
std::string xterm_bundle(const Files& files);

// ---- the server ----

struct Command {
    enum Kind { OPEN, CLOSE, MESSAGE } kind;
    uint64_t client;
    std::string text;
};

class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on ADDRESS:PORT and serves from its own thread; false (and why) when it
    // cannot listen.
    bool start(const std::string& address, uint16_t port, const std::string& token,
               const Files& files, std::string* why);
    uint16_t port() const;
    void stop();

    // For the loop: readable when commands wait; the commands since the last take.
    int wake_fd() const;
    std::vector<Command> take();
    // Sends to one client (0: every client); a client that does not take what it is sent
    // fast enough is let go, so that the console never waits for a browser.
    void send_text(uint64_t client, std::string text);
    void send_binary(uint64_t client, std::string data);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace web
