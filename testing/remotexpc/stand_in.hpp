#pragma once
// The device side of a CoreDevice tunnel for tests: the RSD service table read from
// a file and the CoreDevice services behind it, each a handler on a `Responder`
// (libnghttp2 and our XPC codec). Runs inside the network namespace of
// testing/tunnel/tun_peer.py, which starts it before the tunnel carries packets.
//
// A service is one entry of the table: a name, a port and optionally a handler kind.
// An entry without a handler is only listed, for a service another program serves
// on that port. Handler kinds are registered in `handler_table` (coredevice_stand_in.cpp).

#include "responder.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace stand_in {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

/// The JSON-lines event log: one object per line, flushed at once.
class EventLog {
public:
    explicit EventLog(const std::string& path);
    ~EventLog();
    void event(const std::string& name, Json fields = Json::object());

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

/// What every handler gets: the whole configuration, the log, the device address.
struct Context {
    Json config;
    EventLog* log = nullptr;
    std::string address;     // the device's address inside the tunnel
    std::string folder;      // where files the test reads back go (the log's folder)
    /// A knob of the configuration's "knobs" object, or `fallback`.
    Json knob(const std::string& name, Json fallback = nullptr) const;
};

/// One served connection; it lives until the program ends.
class Session {
public:
    virtual ~Session() = default;
};

/// Serves one accepted connection (it owns `fd`) of the service configured by
/// `service` (its table entry).
using Factory = std::function<std::unique_ptr<Session>(int fd, Context& ctx, const Json& service)>;

/// A session that is only its responder.
class ResponderSession : public Session {
public:
    explicit ResponderSession(std::unique_ptr<rxpc_testing::Responder> r) : responder(std::move(r)) {}
    std::unique_ptr<rxpc_testing::Responder> responder;
};

/// An 8-bit grey PNG of the given size (zlib for the image data).
Bytes make_png(std::uint32_t width, std::uint32_t height);

/// Base64 of bytes, for the log.
std::string base64(const Bytes& b);

// The handler kinds of the CoreDevice services (stand_in_services.cpp).
std::unique_ptr<Session> rsd_service(int fd, Context& ctx, const Json& service);
std::unique_ptr<Session> display_service(int fd, Context& ctx, const Json& service);
std::unique_ptr<Session> screen_capture_service(int fd, Context& ctx, const Json& service);
std::unique_ptr<Session> indigo_service(int fd, Context& ctx, const Json& service);
std::unique_ptr<Session> universal_hid_service(int fd, Context& ctx, const Json& service);
std::unique_ptr<Session> pasteboard_service(int fd, Context& ctx, const Json& service);
// cryptexd (cryptexd_service.cpp).
std::unique_ptr<Session> cryptexd_service(int fd, Context& ctx, const Json& service);

}  // namespace stand_in
