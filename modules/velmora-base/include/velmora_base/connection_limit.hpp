#pragma once
// The open connections of one listener, at most `max` at a time, so a flood of local
// connections never takes the process to its descriptor limit.
//
// A connection is either waiting for a request (its first byte, or the rest of a
// header and body) or being served (a tool call, an event stream, a WebSocket page).
// When the limit is reached, a new connection takes the slot of the one that has
// waited longest: a client that opens connections and sends nothing, or trickles a
// header, loses its slots to clients that send requests, so it cannot lock them out.
// Only when every connection is being served is a new one refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora_base {

class ConnectionLimit {
    struct State;

public:
    explicit ConnectionLimit(std::size_t max);

    /// One connection's place; dropping it frees the place. Thread-safe.
    class Slot {
    public:
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        /// The connection now waits for a request (if it already did, since then): it
        /// may be closed to make room.
        void waiting();
        /// The connection now serves a request: it keeps its place.
        void serving();

    private:
        friend class ConnectionLimit;
        Slot(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };

    /// A place for a connection just accepted, waiting for its first request. `close`
    /// closes that connection; it is called at most once, from whichever thread
    /// admits a later connection (or calls `close_all`), so it must only post the
    /// close to the connection's own executor. Nothing when every place holds a
    /// connection being served.
    std::unique_ptr<Slot> admit(std::function<void()> close);

    /// Closes every open connection (a server that stops), each at most once.
    void close_all();

    /// Connections holding a place, those being closed included.
    std::size_t open() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora_base
