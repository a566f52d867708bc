#pragma once
// The loopback link between the console and the back end: HTTP on 127.0.0.1 for the
// console's files and one WebSocket per page for commands, events and the frame
// channels of a connect.
//
// Only the app's own pages get anything. Every request must carry the per-launch
// token (as the "token" query parameter or the cookie set by the entry address),
// name the link's own address in Host, and, when it has an Origin, come from the
// link's own origin; a WebSocket must always name that Origin.
//
// WebSocket messages are JSON texts:
//   page -> link  {"type":"invoke","id":N,"cmd":NAME,"args":{...}}
//                 {"type":"shell","id":N,"op":NAME,"args":{...}}   window-shell facilities
//                 {"type":"listen","event":NAME}  {"type":"unlisten","event":NAME}
//                 {"type":"emit","event":NAME,"payload":V}           to every listening page
//   link -> page  {"type":"response","id":N,"ok":true,"value":V}
//                 {"type":"response","id":N,"ok":false,"error":TEXT}
//                 {"type":"event","event":NAME,"payload":V}
//                 {"type":"channel","channel":C,"message":V}
//                 binary: 4-byte big-endian channel number, then the channel's bytes
// A message the link cannot read (no JSON object, no known type, a binary frame) is
// answered {"type":"response","id":ID,"ok":false,"error":TEXT}, ID the message's own
// "id" when it had one, else null.
// A channel argument is the text "__CHANNEL__:C", C chosen by the page.
#include "app_lib/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app_lib::platform {

/// What the link asks of the application. Called on runtime threads.
class LinkHooks {
public:
    virtual ~LinkHooks() = default;
    virtual void invoke(const std::string& window, const std::string& cmd, Json args,
                        std::function<std::shared_ptr<Channel>(const Json&)> channels, Responder answer) = 0;
    virtual void shell_call(const std::string& window, const std::string& op, Json args,
                            std::function<std::shared_ptr<Channel>(const Json&)> channels, Responder answer) = 0;
};

/// Bounds on the link's connections, the real values as defaults; tests shorten them.
struct LinkLimits {
    /// How long a connection may wait between requests, and how long one request's
    /// header and body may take from its first byte; past either it is closed.
    std::chrono::steady_clock::duration idle_time = std::chrono::seconds(60);
    std::chrono::steady_clock::duration request_time = std::chrono::seconds(30);
    /// Connections open at once, pages included. Past it a new connection takes the
    /// place of the one that has waited longest for a request, or, when every one is
    /// a page or being answered, is closed at once.
    std::size_t max_connections = 256;
};

class LinkServer {
public:
    virtual ~LinkServer() = default;
    /// Binds 127.0.0.1 at `port` (none or 0: any free port) and serves until `stop`.
    static std::expected<std::shared_ptr<LinkServer>, std::string> start(std::uint16_t port, LinkHooks& hooks,
                                                                         LinkLimits limits = {});

    virtual std::uint16_t port() const = 0;
    /// "http://127.0.0.1:PORT".
    virtual std::string origin() const = 0;
    /// The address a window opens: it carries the token once and sets the cookie.
    virtual std::string entry_url(std::string_view window) const = 0;
    /// Sends an event to every page that listens to it.
    virtual void broadcast(std::string_view event, const Json& payload) = 0;
    /// Sends an event only to the pages of windows labelled `window` that listen to it.
    virtual void emit_to(std::string_view window, std::string_view event, const Json& payload) = 0;
    virtual void stop() = 0;
};

/// 32 random bytes as 64 hex digits.
std::string random_token();

/// A constant-time comparison for secrets.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace app_lib::platform
