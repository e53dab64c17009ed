// The browser console's secret token (its file: where, made once, whose) and the rate
// limit on wrong tokens; where the page's files are, and the terminal's modules as one
// script.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sysop/web/private/web_internal.h"

namespace web {

namespace {

constexpr const char* TOKEN_FILE = "web-token";

std::string config_home() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    // The password database's home, not $HOME: a BBS's environment may have none, or
    // another's.
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return "";
    return std::string(pw->pw_dir) + "/.config";
}

bool is_token(const std::string& text) {
    if (text.size() != 2 * TOKEN_BYTES) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool read_token(const std::string& path, Token* out, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    char buf[2 * TOKEN_BYTES + 2];
    ssize_t got = fstat(fd, &st) == 0 ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    if (got < 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        *why = path + " is not a file of this user's";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *why = path + " is open to other users (chmod 600 it, or remove it for a new token)";
        return false;
    }
    std::string text(buf, static_cast<size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!is_token(text)) {
        *why = path + " holds no token (remove it for a new one)";
        return false;
    }
    out->value = text;
    out->path = path;
    return true;
}

// A new token in a file of its own, in place only once complete: written to a private
// temporary name, then linked to the path (which fails when another start made one first).
bool make_token(const std::string& path, Token* out, std::string* why) {
    unsigned char raw[TOKEN_BYTES];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        *why = std::string("no random bytes: ") + strerror(errno);
        return false;
    }
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text.push_back(HEX[b >> 4]);
        text.push_back(HEX[b & 15]);
    }
    const std::string temp = path + ".new-" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = temp + ": " + strerror(errno);
        return false;
    }
    const std::string line = text + "\n";
    bool ok =
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    const int linked = ok ? link(temp.c_str(), path.c_str()) : -1;
    const int link_errno = errno;
    unlink(temp.c_str());
    if (!ok) {
        *why = temp + ": cannot be written";
        return false;
    }
    if (linked != 0) {
        if (link_errno == EEXIST) return read_token(path, out, why);
        *why = path + ": " + strerror(link_errno);
        return false;
    }
    out->value = text;
    out->path = path;
    out->made = true;
    return true;
}

} // namespace

std::string token_path() {
    const std::string config = config_home();
    return config.empty() ? "" : config + "/bellring/" + TOKEN_FILE;
}

bool load_or_make_token(Token* out, std::string* why) {
    const std::string path = token_path();
    if (path.empty()) {
        *why = "no config folder: neither XDG_CONFIG_HOME nor a home in the password database";
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string config = folder.substr(0, folder.rfind('/'));
    // The config folder, then ours, made private when missing.
    for (const std::string& dir : {config, folder}) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = dir + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return make_token(path, out, why);
    return read_token(path, out, why);
}

bool same_token(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false; // the length is no secret
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); i++)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

// ---- wrong tokens ----

bool RateLimit::limited(const std::string& address, Clock::time_point now) {
    auto it = entries_.find(address);
    if (it == entries_.end()) return false;
    if (now - it->second.since >= WINDOW) {
        entries_.erase(it);
        return false;
    }
    return it->second.failures >= MAX_FAILURES;
}

void RateLimit::failed(const std::string& address, Clock::time_point now) {
    if (entries_.size() >= MAX_ADDRESSES && entries_.find(address) == entries_.end()) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = now - it->second.since >= WINDOW ? entries_.erase(it) : std::next(it);
        if (entries_.size() >= MAX_ADDRESSES) entries_.erase(entries_.begin());
    }
    Entry& e = entries_[address];
    if (e.failures == 0 || now - e.since >= WINDOW) e = Entry{0, now};
    e.failures++;
}

// ---- the page's files ----

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string program_dir() {
    char buf[4096];
    ssize_t got = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (got <= 0) return "";
    std::string exe(buf, static_cast<size_t>(got));
    return exe.substr(0, exe.rfind('/'));
}

bool read_whole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// Every module under DIR (ID its path from the lib/ folder, without ".js"), tests left out.
void modules(const std::string& dir, const std::string& id_prefix,
             std::vector<std::pair<std::string, std::string>>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (is_dir(path)) {
            modules(path, id_prefix + name + "/", out);
        } else if (name.size() > 3 && name.ends_with(".js") && !name.ends_with(".test.js")) {
            out->push_back({id_prefix + name.substr(0, name.size() - 3), path});
        }
    }
    closedir(d);
}

} // namespace

Files find_files() {
    Files f;
    const char* web = getenv("BELLRING_WEB_DIR");
    const std::string installed = program_dir() + "/../share/bellring/web";
    if (web != nullptr && *web != 0)
        f.web = web;
    else if (is_dir(installed))
        f.web = installed;
    else
        f.web = BELLRING_WEB_SOURCE_DIR;
    const char* xterm = getenv("BELLRING_XTERM_DIR");
    f.xterm = xterm != nullptr && *xterm != 0 ? xterm : BELLRING_XTERM_MODULES;
    f.xterm_css = BELLRING_XTERM_CSS;
    return f;
}

std::string xterm_bundle(const Files& files) {
    std::string shim;
    if (!read_whole(files.web + "/xterm-shim.js", &shim)) return "";
    std::vector<std::pair<std::string, std::string>> found;
    modules(files.xterm + "/lib", "", &found);
    if (found.empty()) return "";
    std::string out = shim + "\n";
    for (const auto& [id, path] : found) {
        std::string source;
        if (!read_whole(path, &source)) return "";
        out += "bellringModule(" + json_string(id) + ", function (exports, require, module) {\n" +
               source + "\n});\n";
    }
    out += "bellringModulesDone();\n";
    return out;
}

} // namespace web
