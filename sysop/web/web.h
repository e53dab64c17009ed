// The browser console, `ringtool console --web [ADDR:]PORT`: the doors this console is
// attached to (sysop/console_side), served to browsers over HTTP and one WebSocket each:
// the node list, the page banner, the node's screen, the sysop's keys and the page song.
// Names in this room are plain C++ style: types in CamelCase, functions, variables and
// members in lower case (a private member ends in "_"), constants in upper case.
#pragma once
#include <cstdint>
#include <string>

namespace web {

// Where the console listens: "[ADDR:]PORT" ("[::1]:8080" for IPv6); the address is
// 127.0.0.1 when left out. False (and why) when the text is not such an address.
struct Listen {
    std::string address = "127.0.0.1";
    uint16_t port = 0; // 0: a free port, chosen by the system and printed
};
bool parse_listen(const std::string& text, Listen* out, std::string* why);

// Serves the console already attached (sysop::CONSOLE_BEGIN and its folder or socket, set
// up by the caller) until a break, or until its one door has ended. Prints the address
// (with the token, when it has just been made) on standard output. Returns the exit
// status: 1 when the address cannot be listened on or the token cannot be had.
int serve(const Listen& where);

} // namespace web
