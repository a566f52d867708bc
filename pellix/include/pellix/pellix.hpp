#pragma once
// `Pellix`: one connection to one service on one iPhone. It owns the stream and
// moves messages over it in the classic services' framing: a 4-byte big-endian
// length, then one property list (XML or binary). Services with their own framing
// (AFC) use the raw operations instead.
//
// Every operation needs the connection to itself for its whole run; callers that
// share a connection serialise their use. When a send or read stops inside a
// message (an I/O failure, an early end, a caller that gave up on a time-out), the
// position in the stream is lost and only dropping the connection is sound.

#include "pellix/error.hpp"
#include "pellix/plist.hpp"
#include "pellix/read_write.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pellix {

namespace pairing_file {
struct PairingFile;
}

class Pellix {
public:
    /// Raw sends go out in chunks of this many bytes, with progress after each.
    static constexpr std::size_t kRawChunk = 65536;
    /// Largest property-list body we accept from a peer. Bodies are read into a
    /// buffer that grows as bytes arrive, never sized from the length field alone.
    static constexpr std::size_t kDefaultMaxPlistBody = 128u * 1024 * 1024;

    /// Called after each raw chunk with (index of the chunk, index of the last chunk).
    using Progress = std::function<Task<void>(std::pair<std::size_t, std::size_t>)>;

    Pellix(BoxedReadWrite socket, std::string label);
    Pellix(Pellix&&) noexcept = default;
    Pellix& operator=(Pellix&&) noexcept = default;

    const std::string& label() const { return label_; }
    const std::optional<std::string>& udid() const { return udid_; }
    void set_udid(std::optional<std::string> udid) { udid_ = std::move(udid); }

    /// Ends the connection and hands back its stream (null when it has none).
    BoxedReadWrite get_socket() &&;

    /// The stream itself, for layers that wrap it (the TLS upgrade takes it out and
    /// puts the wrapped stream back). Null while the connection has none.
    ReadWrite* socket() { return socket_.get(); }
    BoxedReadWrite take_socket() { return std::move(socket_); }
    void set_socket(BoxedReadWrite socket) { socket_ = std::move(socket); }

    /// Bound on received property-list bodies; injectable for tests.
    void set_max_plist_body(std::size_t n) { max_plist_body_ = n; }

    /// Sends one message with an XML body.
    Task<Result<void>> send_plist(plist::Value value);
    /// Sends one message with a binary ("bplist00") body.
    Task<Result<void>> send_bplist(plist::Value value);
    /// Writes `bytes` as they are in 65,536-byte chunks, awaiting `progress` after
    /// each, then flushes once. An empty sequence writes nothing and still flushes.
    Task<Result<void>> send_raw_with_progress(std::span<const std::uint8_t> bytes, Progress progress);
    /// The same, with a state value copied into every callback call.
    template <class State, class F>
    Task<Result<void>> send_raw_with_progress(std::span<const std::uint8_t> bytes, F callback, State state) {
        return send_raw_with_progress(bytes, Progress([callback = std::move(callback), state = std::move(state)](
                                                          std::pair<std::size_t, std::size_t> at) -> Task<void> {
                                          co_await callback(at, state);
                                      }));
    }
    /// `send_raw_with_progress` without a callback.
    Task<Result<void>> send_raw(std::span<const std::uint8_t> bytes);
    /// Reads exactly `n` bytes.
    Task<Result<std::vector<std::uint8_t>>> read_raw(std::size_t n);
    /// Reads one message and returns its value, whatever its type.
    Task<Result<plist::Value>> read_plist_value();
    /// Reads one message that must be a dictionary and turns a device error in its
    /// "Error" entry into a PellixError.
    Task<Result<plist::Dictionary>> read_plist();

    /// Upgrades the stream to TLS in place with the pair record's identities. On a
    /// failed handshake the connection is left without stream. (Lives with the TLS
    /// session code.)
    Task<Result<void>> start_session(const pairing_file::PairingFile& pairing_file, bool legacy);

private:
    Task<Result<void>> send_body(std::span<const std::uint8_t> body);

    std::string label_;
    std::optional<std::string> udid_;
    BoxedReadWrite socket_;
    std::size_t max_plist_body_ = kDefaultMaxPlistBody;
};

/// Checks a reply dictionary for the device's "Error" entry. Shared by `read_plist`
/// and by clients that read replies through other framings.
Result<void> check_device_error(const plist::Dictionary& reply);

}  // namespace pellix
