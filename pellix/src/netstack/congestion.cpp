/*
 * Turns measured round trips and arriving ACKs into how long to wait before resending and how many
 * bytes may be in flight. The functions keep no state of their own and work on the estimate or
 * window passed in. A third duplicate ACK opens a recovery, which ends when an ACK reaches
 * `recover` or the timer fires; until then, partial ACKs ask for further resends.
 */
#include "netstack/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace pellix::netstack {

void add_rtt_sample(RttEstimate& e, double sample) {
    if (!e.have) {
        e.srtt = sample;
        e.rttvar = sample / 2;
        e.have = true;
        return;
    }
    // Must run before srtt changes, since the deviation is measured against the old mean: srtt
    // 0.1, rttvar 0.05 and sample 0.2 give 0.0625, then srtt 0.1125.
    e.rttvar = 0.75 * e.rttvar + 0.25 * std::abs(e.srtt - sample);
    e.srtt = 0.875 * e.srtt + 0.125 * sample;
}

Clock::duration retransmission_timeout(const RttEstimate& e, Clock::duration min, Clock::duration max) {
    auto computed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(e.srtt + 4 * e.rttvar));
    return std::clamp<Clock::duration>(computed, min, max);
}

Clock::duration backed_off(Clock::duration rto, Clock::duration max) { return std::min<Clock::duration>(rto * 2, max); }

std::uint32_t initial_window(std::uint16_t mss) { return 10u * mss; }

bool window_on_new_ack(CongestionWindow& w, std::uint32_t ack, std::uint32_t acked, std::uint16_t mss) {
    bool resend = false;
    if (w.recovering) {
        // The signed difference survives sequence wraparound: ack 0x10 less recover 0xFFFFFFF0 is
        // 32, so recovery ends.
        if (static_cast<std::int32_t>(ack - w.recover) >= 0) {
            w.recovering = false;
            w.cwnd = w.ssthresh;
        } else {
            resend = true;
        }
    } else if (w.cwnd < w.ssthresh) {
        w.cwnd += acked;  // slow start
    } else {
        // Congestion avoidance: about one segment per window of ACKs.
        w.cwnd += std::max<std::uint32_t>(1, std::uint32_t{mss} * mss / std::max<std::uint32_t>(w.cwnd, 1));
    }
    w.dupacks = 0;
    return resend;
}

bool window_on_duplicate_ack(CongestionWindow& w, std::uint32_t in_flight, std::uint32_t snd_max,
                             std::uint16_t mss) {
    // Testing for exactly three keeps later duplicates from halving the window again.
    if (++w.dupacks != 3 || w.recovering) return false;
    w.ssthresh = std::max<std::uint32_t>(in_flight / 2, 2u * mss);
    w.cwnd = w.ssthresh;
    w.recovering = true;
    w.recover = snd_max;
    return true;
}

void window_on_timeout(CongestionWindow& w, std::uint32_t in_flight, std::uint16_t mss) {
    w.ssthresh = std::max<std::uint32_t>(in_flight / 2, 2u * mss);
    w.cwnd = mss;
    w.recovering = false;
    w.dupacks = 0;
}

}  // namespace pellix::netstack
