// The browser console's HTTP and WebSocket server (Boost.Beast), on a thread of its own:
// every request and the WebSocket need the token (from the URL once, then a cookie), the
// WebSocket's Origin must be this server's own, wrong tokens are rate-limited per address,
// and only the page's own files are served.
#include <fcntl.h>
#include <unistd.h>

#include <utility> // before Boost's headers, one of which needs it and misses it

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <deque>
#include <optional>

#include "sysop/web/private/web_internal.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using Tcp = net::ip::tcp;

namespace {

constexpr size_t MAX_QUEUED_BYTES = 8u << 20; // a browser further behind is let go
constexpr size_t MAX_MESSAGE_BYTES = 64u << 10;
constexpr auto HTTP_IDLE = std::chrono::seconds(30);
constexpr auto STOP_GRACE = std::chrono::seconds(2); // for what the browsers were sent
constexpr const char* SECURITY_HEADERS[][2] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    // xterm's DOM renderer writes its own style elements.
    {"Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self' "
                                "'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
                                "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

struct PageFile {
    const char* target;
    const char* file; // in the page's folder; null: the terminal's script or style
    const char* type;
};
constexpr PageFile PAGE_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/audio.js", "audio.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/xterm.js", nullptr, "text/javascript; charset=utf-8"},
    {"/xterm.css", nullptr, "text/css; charset=utf-8"},
};

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// The value of NAME in a query string or a Cookie header (PAIRS split at SEP).
std::string field_of(std::string_view pairs, std::string_view name, char sep) {
    while (!pairs.empty()) {
        size_t end = pairs.find(sep);
        std::string_view pair = pairs.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        pairs.remove_prefix(end + 1);
    }
    return "";
}

} // namespace

class WsSession;

struct Server::Impl {
    net::io_context io{1};
    std::optional<Tcp::acceptor> acceptor;
    std::thread thread;
    std::string token, cookie;
    Files files;
    std::string bundle; // the terminal's script, made at the first request for it
    RateLimit limit;
    uint64_t next_client = 1;
    std::map<uint64_t, std::shared_ptr<WsSession>> sessions;
    bool stopping = false; // no more clients; the thread ends when every one has its last
    std::optional<net::steady_timer> grace;
    // Between the threads:
    std::mutex lock;
    std::vector<Command> commands;
    int wake[2] = {-1, -1};

    void push(Command c) {
        {
            std::lock_guard<std::mutex> g(lock);
            commands.push_back(std::move(c));
        }
        const char byte = 1;
        (void)!write(wake[1], &byte, 1); // a full pipe is already a wake-up
    }
    void accept();
    void stop_gracefully();
    void session_gone();
    void send(uint64_t client, std::shared_ptr<const std::string> data, bool binary);
};

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(Tcp::socket socket, Server::Impl& srv, uint64_t id)
        : ws_(std::move(socket)), srv_(srv), id_(id) {}

    void run(Request req) {
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = std::chrono::seconds(60);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(MAX_MESSAGE_BYTES);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->srv_.sessions[self->id_] = self;
            self->srv_.push(Command{Command::OPEN, self->id_, ""});
            self->read();
        });
    }

    // What it has been sent goes out, and then it is let go.
    void finish() {
        finishing_ = true;
        if (out_.empty()) end();
    }

    void queue(std::shared_ptr<const std::string> data, bool binary) {
        if (closed_) return;
        if (queued_ + data->size() > MAX_QUEUED_BYTES) {
            end();
            return;
        }
        queued_ += data->size();
        out_.push_back({std::move(data), binary});
        if (out_.size() == 1) write_next();
    }

  private:
    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->end();
                return;
            }
            if (self->ws_.got_text())
                self->srv_.push(Command{Command::MESSAGE, self->id_,
                                        beast::buffers_to_string(self->in_.data())});
            self->in_.consume(self->in_.size());
            self->read();
        });
    }

    void write_next() {
        ws_.binary(out_.front().second);
        ws_.async_write(net::buffer(*out_.front().first),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) {
                                self->end();
                                return;
                            }
                            self->queued_ -= self->out_.front().first->size();
                            self->out_.pop_front();
                            if (!self->out_.empty() && !self->closed_)
                                self->write_next();
                            else if (self->finishing_)
                                self->end();
                        });
    }

    void end() {
        if (closed_) return;
        closed_ = true;
        srv_.push(Command{Command::CLOSE, id_, ""});
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        srv_.sessions.erase(id_);
        srv_.session_gone();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    std::deque<std::pair<std::shared_ptr<const std::string>, bool>> out_;
    size_t queued_ = 0;
    bool closed_ = false;
    bool finishing_ = false;
    Server::Impl& srv_;
    uint64_t id_;
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Tcp::socket socket, Server::Impl& srv) : stream_(std::move(socket)), srv_(srv) {
        beast::error_code ec;
        auto peer = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? "?" : peer.address().to_string();
    }
    void read() {
        parser_.emplace();
        parser_->header_limit(16384);
        stream_.expires_after(HTTP_IDLE);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->close();
                                 return;
                             }
                             self->take(self->parser_->release());
                         });
    }

  private:
    enum class Auth { OK, MISSING, WRONG, LIMITED };

    // The token from the URL (?t=) or this server's cookie.
    Auth check(const Request& req, bool* from_url) {
        const auto now = RateLimit::Clock::now();
        if (srv_.limit.limited(peer_, now)) return Auth::LIMITED;
        std::string_view target = req.target();
        const size_t q = target.find('?');
        std::string given =
            q == std::string_view::npos ? "" : field_of(target.substr(q + 1), "t", '&');
        *from_url = !given.empty();
        if (given.empty()) given = field_of(req[http::field::cookie], srv_.cookie, ';');
        if (given.empty()) return Auth::MISSING;
        if (same_token(given, srv_.token)) return Auth::OK;
        srv_.limit.failed(peer_, now);
        return Auth::WRONG;
    }

    // The WebSocket is opened only by a page of this server's own: its Origin names the
    // host the browser asked for (a reverse proxy's https:// address too).
    static bool own_origin(const Request& req) {
        const std::string origin(req[http::field::origin]);
        const std::string host(req[http::field::host]);
        return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
    }

    Response answer(const Request& req, http::status status, std::string body,
                    const char* type = "text/plain; charset=utf-8") {
        Response res{status, req.version()};
        for (const auto& h : SECURITY_HEADERS) res.set(h[0], h[1]);
        res.set(http::field::content_type, type);
        res.keep_alive(req.keep_alive() && status == http::status::ok);
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    Response refusal(const Request& req, Auth auth) {
        if (auth == Auth::LIMITED)
            return answer(req, http::status::too_many_requests,
                          "Too many wrong tokens; wait a minute.\n");
        if (auth == Auth::WRONG) return answer(req, http::status::forbidden, "Wrong token.\n");
        return answer(req, http::status::unauthorized,
                      "A token is needed: open the address ringtool console --web printed.\n");
    }

    Response file_for(const Request& req, std::string_view path) {
        for (const PageFile& f : PAGE_FILES) {
            if (path != f.target) continue;
            std::string body;
            bool ok;
            if (f.file != nullptr) {
                ok = read_file(srv_.files.web + "/" + f.file, &body);
            } else if (path == "/xterm.js") {
                if (srv_.bundle.empty()) srv_.bundle = xterm_bundle(srv_.files);
                body = srv_.bundle;
                ok = !body.empty();
            } else {
                ok = read_file(srv_.files.xterm_css, &body);
            }
            if (!ok) return answer(req, http::status::internal_server_error, "Missing file.\n");
            return answer(req, http::status::ok, std::move(body), f.type);
        }
        return answer(req, http::status::not_found, "Not found.\n");
    }

    static bool read_file(const std::string& path, std::string* out) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[65536];
        ssize_t got;
        while ((got = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(got));
        ::close(fd);
        return got == 0;
    }

    void take(Request req) {
        bool from_url = false;
        const Auth auth = check(req, &from_url);
        std::string_view target = req.target();
        const std::string_view path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(req)) {
            if (auth != Auth::OK) return reply(refusal(req, auth));
            if (path != "/ws" || !own_origin(req))
                return reply(answer(req, http::status::forbidden, "Not from this page.\n"));
            stream_.expires_never();
            std::make_shared<WsSession>(stream_.release_socket(), srv_, srv_.next_client++)
                ->run(std::move(req));
            return;
        }
        if (auth != Auth::OK) return reply(refusal(req, auth));
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return reply(answer(req, http::status::method_not_allowed, "GET only.\n"));
        if (from_url) {
            // The token becomes a cookie of this page's, and leaves the address bar.
            Response res = answer(req, http::status::see_other, "");
            res.set(http::field::location, "/");
            res.set(http::field::set_cookie, srv_.cookie + "=" + srv_.token +
                                                 "; Path=/; HttpOnly; SameSite=Strict; "
                                                 "Max-Age=31536000");
            res.keep_alive(req.keep_alive());
            return reply(std::move(res));
        }
        Response res = file_for(req, path);
        if (req.method() == http::verb::head) res.body().clear();
        reply(std::move(res));
    }

    void reply(Response res) {
        auto held = std::make_shared<Response>(std::move(res));
        http::async_write(stream_, *held,
                          [self = shared_from_this(), held](beast::error_code ec, size_t) {
                              if (ec || !held->keep_alive()) {
                                  self->close();
                                  return;
                              }
                              self->read();
                          });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    Server::Impl& srv_;
    std::string peer_;
};

} // namespace

void Server::Impl::accept() {
    acceptor->async_accept([this](beast::error_code ec, Tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) std::make_shared<HttpSession>(std::move(socket), *this)->read();
        accept();
    });
}

// On the server's thread: no new clients, and each client's last messages go out before it
// is let go; a client that takes nothing gets STOP_GRACE.
void Server::Impl::stop_gracefully() {
    stopping = true;
    beast::error_code ignored;
    acceptor->close(ignored);
    grace.emplace(io, STOP_GRACE);
    grace->async_wait([this](beast::error_code) { io.stop(); });
    std::vector<std::shared_ptr<WsSession>> all;
    for (auto& [id, session] : sessions) all.push_back(session);
    for (auto& session : all) session->finish();
    session_gone();
}

void Server::Impl::session_gone() {
    if (stopping && sessions.empty()) io.stop();
}

void Server::Impl::send(uint64_t client, std::shared_ptr<const std::string> data, bool binary) {
    net::post(io, [this, client, data = std::move(data), binary] {
        if (client != 0) {
            auto it = sessions.find(client);
            if (it != sessions.end()) it->second->queue(data, binary);
            return;
        }
        // A copy of the list: a session let go while queueing leaves the map.
        std::vector<std::shared_ptr<WsSession>> all;
        for (auto& [id, s] : sessions) all.push_back(s);
        for (auto& s : all) s->queue(data, binary);
    });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    stop();
}

bool Server::start(const std::string& address, uint16_t port, const std::string& token,
                   const Files& files, std::string* why) {
    Impl& s = *impl_;
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = "no pipe";
        return false;
    }
    s.token = token;
    s.files = files;
    beast::error_code ec;
    const auto addr = net::ip::make_address(address, ec);
    if (ec) {
        *why = address + ": not an address";
        return false;
    }
    Tcp::endpoint at{addr, port};
    s.acceptor.emplace(s.io);
    s.acceptor->open(at.protocol(), ec);
    if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(at, ec);
    if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *why = address + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    s.cookie = "bellring_token_" + std::to_string(this->port());
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
    return true;
}

uint16_t Server::port() const {
    beast::error_code ec;
    return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

void Server::stop() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        net::post(s.io, [&s] { s.stop_gracefully(); });
        s.thread.join();
    }
    for (int& fd : s.wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int Server::wake_fd() const {
    return impl_->wake[0];
}

std::vector<Command> Server::take() {
    char drain[256];
    while (read(impl_->wake[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> g(impl_->lock);
    std::vector<Command> out;
    out.swap(impl_->commands);
    return out;
}

void Server::send_text(uint64_t client, std::string text) {
    impl_->send(client, std::make_shared<const std::string>(std::move(text)), false);
}

void Server::send_binary(uint64_t client, std::string data) {
    impl_->send(client, std::make_shared<const std::string>(std::move(data)), true);
}

} // namespace web
