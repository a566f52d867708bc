#pragma once
// Round-trip estimation, the retransmission timeout and the congestion window of one
// connection, as plain functions over plain values: no clock is read here, the caller
// passes every time and count.

#include <chrono>
#include <cstdint>

namespace pellix::netstack {

using Clock = std::chrono::steady_clock;

/// The smoothed round-trip time and its variation, in seconds, once a sample came.
struct RttEstimate {
    bool have = false;
    double srtt = 0;
    double rttvar = 0;
};

/// Folds one measured round trip into the estimate (the first sets it outright).
void add_rtt_sample(RttEstimate& e, double sample_seconds);

/// The retransmission timeout an estimate gives: srtt + 4 rttvar, within the bounds.
/// Only meaningful once the estimate has a sample.
Clock::duration retransmission_timeout(const RttEstimate& e, Clock::duration min, Clock::duration max);

/// The timeout after one more expiry: doubled, up to `max`.
Clock::duration backed_off(Clock::duration rto, Clock::duration max);

/// The congestion window and the state of a fast recovery.
struct CongestionWindow {
    std::uint32_t cwnd = 0;
    std::uint32_t ssthresh = 0xFFFFFFFF;
    int dupacks = 0;
    bool recovering = false;
    std::uint32_t recover = 0;  // the highest sequence sent when recovery began
};

/// The window a connection starts with once established.
std::uint32_t initial_window(std::uint16_t mss);

/// An ACK that moved the left edge by `acked` bytes to `ack`. True when it is a partial
/// ACK during recovery: the next hole starts at the new left edge and is resent now.
bool window_on_new_ack(CongestionWindow& w, std::uint32_t ack, std::uint32_t acked, std::uint16_t mss);

/// A duplicate ACK while `in_flight` bytes are out and `snd_max` is the highest
/// sequence sent. True on the third, which starts a fast retransmit of the oldest
/// unacknowledged segment.
bool window_on_duplicate_ack(CongestionWindow& w, std::uint32_t in_flight, std::uint32_t snd_max,
                             std::uint16_t mss);

/// The retransmission timer fired with `in_flight` bytes out: back to one segment.
void window_on_timeout(CongestionWindow& w, std::uint32_t in_flight, std::uint16_t mss);

}  // namespace pellix::netstack
