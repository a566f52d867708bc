#include "pellix/services/core_device/display_stream/depacketizer.hpp"

#include <spdlog/spdlog.h>

namespace pellix {

namespace {
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// Signed 16-bit serial difference a - b: positive when b is older than a.
int serial_diff(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)); }
}  // namespace

void SequencedDepacketizer::push(std::uint16_t seq, std::uint32_t timestamp, std::span<const std::uint8_t> payload) {
    if (!started_) {
        started_ = true;
        next_seq_ = seq;
    } else if (serial_diff(next_seq_, seq) > 0) {
        return;  // already consumed or skipped
    }

    // In order with nothing waiting: process straight from the caller's bytes.
    if (seq == next_seq_ && pending_.empty()) {
        consume(timestamp, payload);
        return;
    }

    auto& slot = pending_[seq];
    slot.first = timestamp;
    slot.second.assign(payload.begin(), payload.end());
    drain_in_order();

    if (pending_.size() > kReorderWindow) {
        // A packet is lost for good: give up on it and go on from the lowest waiting
        // number. Near wrap-around that is numerically (not serially) the smallest,
        // so whatever now lies serially behind the new position is stale and goes too,
        // instead of coming out later as current video.
        clear_fragment();
        started_ = true;
        next_seq_ = pending_.begin()->first;
        std::erase_if(pending_, [this](const auto& e) { return serial_diff(next_seq_, e.first) > 0; });
        drain_in_order();
    }
}

void SequencedDepacketizer::resync(std::uint16_t seq) {
    std::erase_if(pending_, [seq](const auto& e) { return serial_diff(seq, e.first) > 0; });
    started_ = true;
    next_seq_ = seq;
    clear_fragment();
}

void SequencedDepacketizer::drain_in_order() {
    while (started_) {
        auto it = pending_.find(next_seq_);
        if (it == pending_.end()) break;
        auto entry = std::move(it->second);
        pending_.erase(it);
        process_packet(entry.first, entry.second);
        started_ = true;
        ++next_seq_;
    }
}

void SequencedDepacketizer::consume(std::uint32_t timestamp, std::span<const std::uint8_t> payload) {
    process_packet(timestamp, payload);
    ++next_seq_;
}

void SequencedDepacketizer::clear_fragment() {
    fu_buffer_.clear();
    in_fragment_ = false;
}

void SequencedDepacketizer::append_fragment(std::span<const std::uint8_t> data) {
    if (fu_buffer_.size() + data.size() > kMaxFragmentedUnit) {
        spdlog::warn("pellix::display_stream: dropping a fragmented NAL unit over {} bytes", kMaxFragmentedUnit);
        clear_fragment();
        fu_buffer_.shrink_to_fit();
        return;
    }
    fu_buffer_.insert(fu_buffer_.end(), data.begin(), data.end());
}

void SequencedDepacketizer::append_nal(std::span<const std::uint8_t> nal) {
    output.insert(output.end(), std::begin(kStartCode), std::end(kStartCode));
    output.insert(output.end(), nal.begin(), nal.end());
}

void SequencedDepacketizer::mark_timestamp(std::uint32_t timestamp, std::span<const std::uint8_t> delimiter) {
    if (last_timestamp_ && *last_timestamp_ != timestamp) append_nal(delimiter);
    last_timestamp_ = timestamp;
}

}  // namespace pellix
