#pragma once
// The part the H.264 and HEVC depacketizers share: putting RTP payloads back into
// sequence order, skipping ahead when a packet is lost for good, and the Annex B
// output buffer. The codec-specific step (`process_packet`) lives in avc and hevc.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pellix {

class SequencedDepacketizer {
public:
    /// Packets waiting for an earlier one before the depacketizer gives up on it.
    static constexpr std::size_t kReorderWindow = 128;
    /// Longest NAL unit rebuilt from fragments; a longer one is dropped whole.
    static constexpr std::size_t kMaxFragmentedUnit = 16 * 1024 * 1024;

    virtual ~SequencedDepacketizer() = default;

    /// Offers one RTP payload. Whatever it completes is appended to `output`.
    void push(std::uint16_t sequence_number, std::uint32_t timestamp, std::span<const std::uint8_t> payload);

    /// Restarts ordering at `sequence_number`: waiting packets before it are dropped,
    /// an unfinished fragmented unit is discarded. Does not drain.
    void resync(std::uint16_t sequence_number);

    /// Annex B bytes produced so far; the caller moves them out after each `push`.
    std::vector<std::uint8_t> output;

protected:
    SequencedDepacketizer() = default;

    /// Handles one packet in sequence order: the delimiter on a timestamp change,
    /// then the payload.
    virtual void process_packet(std::uint32_t timestamp, std::span<const std::uint8_t> payload) = 0;

    void clear_fragment();
    /// Calls `emit` for each unit of an aggregation payload (16-bit big-endian size,
    /// then the unit) from `offset` on; a size running past the end stops the walk.
    template <class Emit>
    static void for_each_aggregated(std::span<const std::uint8_t> p, std::size_t offset, Emit emit) {
        while (p.size() - offset >= 2) {
            const std::size_t n = (std::size_t{p[offset]} << 8) | p[offset + 1];
            offset += 2;
            if (n > p.size() - offset) break;
            emit(p.subspan(offset, n));
            offset += n;
        }
    }
    /// Appends fragment data to the unit being rebuilt; drops the unit when it grows
    /// past `kMaxFragmentedUnit`.
    void append_fragment(std::span<const std::uint8_t> data);
    /// Writes one start code and `nal` to `output`.
    void append_nal(std::span<const std::uint8_t> nal);
    /// Writes the delimiter when the timestamp differs from the last consumed one.
    void mark_timestamp(std::uint32_t timestamp, std::span<const std::uint8_t> delimiter);

    std::map<std::uint16_t, std::pair<std::uint32_t, std::vector<std::uint8_t>>> pending_;
    bool started_ = false;
    std::uint16_t next_seq_ = 0;
    std::optional<std::uint32_t> last_timestamp_;
    std::vector<std::uint8_t> fu_buffer_;
    bool in_fragment_ = false;
    std::optional<std::vector<std::uint8_t>> sps_;
    std::optional<std::vector<std::uint8_t>> pps_;
    bool params_sent_ = false;

private:
    void drain_in_order();
    void consume(std::uint32_t timestamp, std::span<const std::uint8_t> payload);
};

}  // namespace pellix
