// The browser console in one process: `web::serve` on a thread of the test's (its server
// thread beside it), attached to a door the test plays on a node socket, and driven as a
// browser would, over HTTP and a WebSocket (Boost.Beast's client): who is let in, a door's
// frame out to the page, the page's key back to the door, the missed pages and their
// acknowledgement, and the end.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility> // before Boost's headers, one of which needs it and misses it

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sysop/console_side/console_side.h"
#include "sysop/web/web.h"
#include "tests/test_support.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using Tcp = net::ip::tcp;
using test_support::operator<<;

const std::string TOKEN = "0123456789abcdef0123456789abcdef";
constexpr int READ_TIMEOUT_S = 10; // a message that never comes fails the test, not the run

void no_output(const std::string&) {}
void no_show(const sysop::NODE&) {}

// A free loopback port: the system's choice for a socket closed at once.
uint16_t free_port() {
    net::io_context io;
    Tcp::acceptor a(io, Tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

void read_timeout(Tcp::socket& s) {
    timeval t{READ_TIMEOUT_S, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

// The console served to browsers, attached to one door played here: node 7's socket in a
// folder of the test's, the token in a config folder of its own.
class SysopWeb : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    int listener = -1, door = -1;
    uint16_t port = 0;
    std::future<int> served;
    net::io_context io;
    sysop::FRAME_READER from_console{sysop::SIDE::DOOR};

    void SetUp() override {
        char name[] = "/tmp/webtestXXXXXX"; // short: a socket's path is
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        test_support::WRITE_FILE(dir / "config/bellring/web-token", TOKEN + "\n");
        chmod((dir / "config/bellring/web-token").c_str(), 0600);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = (dir / "node7.sock").string();
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        sysop::CONSOLE_BEGIN("none", {no_output, no_show});
        ASSERT_TRUE(sysop::CONSOLE_ATTACH(path));
        door = accept(listener, nullptr, nullptr);
        ASSERT_GE(door, 0);
        std::string hello;
        sysop::PUT_HELLO(&hello, 7);
        test_support::WRITE_ALL(door, hello);

        port = free_port();
        served = std::async(std::launch::async, [p = port] {
            return web::serve(web::Listen{"127.0.0.1", p});
        });
        // Ready when it answers.
        for (int i = 0; i < 500; i++) {
            Tcp::socket s(io);
            beast::error_code ec;
            s.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the console never listened on " << port;
    }

    void TearDown() override {
        if (served.valid()) {
            door_says_bye();
            EXPECT_EQ(served.get(), 0);
        }
        close(door);
        close(listener);
        for (auto& n : sysop::CONSOLE.NODES) close(n->FD);
        sysop::CONSOLE.NODES.clear();
        sysop::CONSOLE.FOCUS = nullptr;
        std::filesystem::remove_all(dir);
    }

    void door_sends(const std::string& frames) { test_support::WRITE_ALL(door, frames); }
    void door_says_bye() {
        std::string bye;
        sysop::PUT_EMPTY(&bye, sysop::T_BYE);
        test_support::WRITE_ALL<true>(door, bye);
    }
    // The next frame of TYPE the console sends the door (others passed over).
    sysop::MESSAGE door_gets(uint8_t type) {
        for (;;) {
            sysop::MESSAGE m;
            while (from_console.NEXT(&m) == sysop::FRAME_READER::GOT)
                if (m.TYPE == type) return m;
            pollfd p{door, POLLIN, 0};
            if (poll(&p, 1, READ_TIMEOUT_S * 1000) <= 0) break;
            uint8_t buf[4096];
            const ssize_t got = read(door, buf, sizeof buf);
            if (got <= 0) break;
            from_console.FEED(buf, static_cast<size_t>(got));
        }
        ADD_FAILURE() << "no frame of type " << int(type) << " came to the door";
        return {};
    }

    // One plain request (or the page's WebSocket's upgrade, from ORIGIN): the answer.
    http::response<http::string_body> get(const std::string& target, const std::string& cookie,
                                          const char* origin = nullptr) {
        Tcp::socket s(io);
        s.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        read_timeout(s);
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
        if (origin != nullptr) {
            req.set(http::field::upgrade, "websocket");
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
            req.set(http::field::sec_websocket_version, "13");
            if (*origin != 0) req.set(http::field::origin, origin);
        }
        http::write(s, req);
        beast::flat_buffer b;
        http::response_parser<http::string_body> res;
        if (origin != nullptr) res.skip(true); // a 101 has no body to wait for
        http::read_header(s, b, res);
        if (origin == nullptr || res.get().result() != http::status::switching_protocols)
            http::read(s, b, res);
        return res.release();
    }
    std::string cookie() const { return "bellring_token_" + std::to_string(port) + "=" + TOKEN; }
    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // The page's WebSocket, as the page opens it.
    std::unique_ptr<websocket::stream<Tcp::socket>> open_ws() {
        auto ws = std::make_unique<websocket::stream<Tcp::socket>>(io);
        ws->next_layer().connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        read_timeout(ws->next_layer());
        ws->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.set(http::field::cookie, cookie());
            req.set(http::field::origin, own_origin());
        }));
        beast::error_code ec;
        ws->handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
        EXPECT_FALSE(ec) << ec.message();
        return ec ? nullptr : std::move(ws);
    }
    // The next text message that holds NEEDLE; "" when none comes.
    static std::string message_with(websocket::stream<Tcp::socket>& ws, const std::string& needle) {
        for (;;) {
            beast::flat_buffer b;
            beast::error_code ec;
            ws.read(b, ec);
            if (ec) {
                ADD_FAILURE() << "no message with " << needle << ": " << ec.message();
                return "";
            }
            const std::string text = beast::buffers_to_string(b.data());
            if (ws.got_text() && text.find(needle) != std::string::npos) return text;
        }
    }
};

// Who is let in: each row one request, and the answer it must get.
struct ACCESS_ROW {
    const char* NAME;
    const char* TARGET = "/";
    bool COOKIE = false;     // this server's cookie with the token
    bool WEBSOCKET = false;  // the WebSocket's upgrade, from this server's page
    const char* ORIGIN = ""; // or from this one; "-": none
    http::status STATUS;
};
const ACCESS_ROW ACCESS_ROWS[] = {
    {.NAME = "no token", .STATUS = http::status::unauthorized},
    {.NAME = "a wrong token",
     .TARGET = "/?t=ffffffffffffffffffffffffffffffff",
     .STATUS = http::status::forbidden},
    {.NAME = "the token in the address becomes a cookie",
     .TARGET = "/?t="
               "0123456789abcdef0123456789abcdef",
     .STATUS = http::status::see_other},
    {.NAME = "the cookie", .COOKIE = true, .STATUS = http::status::ok},
    {.NAME = "a WebSocket with no token", .WEBSOCKET = true, .STATUS = http::status::unauthorized},
    {.NAME = "a WebSocket from another page",
     .COOKIE = true,
     .WEBSOCKET = true,
     .ORIGIN = "http://evil.example",
     .STATUS = http::status::forbidden},
    {.NAME = "a WebSocket with no Origin",
     .COOKIE = true,
     .WEBSOCKET = true,
     .ORIGIN = "-",
     .STATUS = http::status::forbidden},
    {.NAME = "a WebSocket from this page",
     .COOKIE = true,
     .WEBSOCKET = true,
     .STATUS = http::status::switching_protocols},
};
class SysopWebAccess : public SysopWeb, public ::testing::WithParamInterface<ACCESS_ROW> {};

TEST_P(SysopWebAccess, AnswersAsTheTokenAndOriginSay) {
    const ACCESS_ROW& r = GetParam();
    const std::string own = own_origin();
    const char* origin = !r.WEBSOCKET                   ? nullptr
                         : std::string(r.ORIGIN) == "-" ? ""
                         : *r.ORIGIN != 0               ? r.ORIGIN
                                                        : own.c_str();
    const auto res = get(r.WEBSOCKET ? "/ws" : r.TARGET, r.COOKIE ? cookie() : "", origin);
    EXPECT_EQ(res.result(), r.STATUS);
    if (r.STATUS == http::status::switching_protocols) {
        EXPECT_EQ(res[http::field::upgrade], "websocket");
    } else if (r.STATUS == http::status::ok) {
        EXPECT_NE(res.body().find("<html"), std::string::npos);
    } else if (r.STATUS == http::status::see_other) {
        EXPECT_EQ(std::string(res[http::field::set_cookie]).rfind(cookie() + ";", 0), 0u)
            << res[http::field::set_cookie];
    } else {
        EXPECT_EQ(res.body().find("BELLRING"), std::string::npos) << "nothing of the page";
    }
}
INSTANTIATE_TEST_SUITE_P(Web, SysopWebAccess, ::testing::ValuesIn(ACCESS_ROWS),
                         test_support::ROW_NAME<ACCESS_ROW>);

// The door's page reaches the page as its messages (the caller's words as text, converted
// from CP437), and the sysop's C goes back to the door as its keys.
TEST_F(SysopWeb, APageOutAndAKeyBack) {
    auto ws = open_ws();
    ASSERT_NE(ws, nullptr);
    message_with(*ws, "\"hello\"");
    std::string frames;
    sysop::PUT_PAGE_START(&frames, "Bob", "lunch \xC9\xCD\xBB <b>");
    const std::string screen = "Press C to chat";
    sysop::PUT_BYTES(&frames, sysop::T_SCREEN, reinterpret_cast<const uint8_t*>(screen.data()),
                     screen.size());
    door_sends(frames);
    EXPECT_NE(message_with(*ws, "\"t\":\"page\"")
                  .find("\"name\":\"Bob\",\"reason\":\"lunch \u2554\u2550\u2557 <b>\""),
              std::string::npos);
    EXPECT_NE(message_with(*ws, "Press C to chat"), "");
    ws->write(net::buffer(std::string("kc")));
    EXPECT_EQ(door_gets(sysop::T_KEYS).BYTES, "c");
}

// The door's goodbye ends the console: the page is told, serve returns, its server stops.
TEST_F(SysopWeb, TheDoorsEndEndsTheConsole) {
    auto ws = open_ws();
    ASSERT_NE(ws, nullptr);
    message_with(*ws, "\"hello\"");
    door_says_bye();
    EXPECT_NE(message_with(*ws, "\"t\":\"ended\""), "");
    ASSERT_EQ(served.wait_for(std::chrono::seconds(READ_TIMEOUT_S)), std::future_status::ready);
    EXPECT_EQ(served.get(), 0);
    Tcp::socket s(io);
    beast::error_code ec;
    s.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << "nothing listens any more";
}

// The missed pages of the door's journal, unseen until the page acknowledges them; a page
// missed after the list the page showed stays unseen however late the acknowledgement.
TEST_F(SysopWeb, MissedPagesSeenOnlyAsFarAsShown) {
    const std::string journal = (dir / sysop::JOURNAL_NAME).string();
    std::string why;
    const sysop::PAGE_RECORD first{
        "2024-05-01T10:00:00.000Z", "7", sysop::OUTCOME_MISSED, 60, "Ann", "files"};
    const sysop::PAGE_RECORD answered{
        "2024-05-01T11:00:00.000Z", "7", sysop::OUTCOME_ANSWERED, 5, "Cy", "hi"};
    ASSERT_TRUE(sysop::JOURNAL_APPEND(journal, first, &why)) << why;
    ASSERT_TRUE(sysop::JOURNAL_APPEND(journal, answered, &why)) << why;
    auto ws = open_ws();
    ASSERT_NE(ws, nullptr);
    const std::string shown = message_with(*ws, "\"t\":\"missed\"");
    EXPECT_NE(shown.find("\"name\":\"Ann\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\"name\":\"Cy\""), std::string::npos) << "answered: not missed";
    EXPECT_NE(shown.find("\"unseen\":true"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"newest\":\"2024-05-01T11:00:00.000Z\""), std::string::npos) << shown;

    // Missed while the sysop reads the list, before they mark it seen.
    const sysop::PAGE_RECORD later{
        "2024-05-01T12:00:00.000Z", "7", sysop::OUTCOME_HUNGUP, 9, "Dee", "quick"};
    ASSERT_TRUE(sysop::JOURNAL_APPEND(journal, later, &why)) << why;
    ws->write(net::buffer(std::string("a2024-05-01T11:00:00.000Z")));
    const std::string after = message_with(*ws, "\"name\":\"Dee\"");
    EXPECT_NE(after.find("\"name\":\"Dee\",\"reason\":\"quick\",\"outcome\":\"hungup\","
                         "\"waited_s\":9,\"unseen\":true"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("\"name\":\"Ann\",\"reason\":\"files\",\"outcome\":\"missed\","
                         "\"waited_s\":60,\"unseen\":false"),
              std::string::npos)
        << after;
    EXPECT_EQ(sysop::SEEN_READ(dir.string()), "2024-05-01T11:00:00.000Z");
}

} // namespace
