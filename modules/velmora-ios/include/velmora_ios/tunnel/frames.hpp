#pragma once
// The frame channel of an iPhone's tunnel: the screen's size once, then access units
// in Annex-B form, from the tunnel's actor to the one consumer that shows the video.

#include "velmora_base/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_ios::tunnel {

using velmora_base::Task;

namespace frame {
/// The screen's size in pixels: at most once, as the first item.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
/// One access unit in Annex-B form; `pts_ns` is 0 for the stream's first unit.
struct AccessUnit {
    std::vector<std::uint8_t> data;
    std::uint64_t pts_ns = 0;
    bool key = false;  // holds an IDR slice (H.264) or an IRAP picture (HEVC)
};
}  // namespace frame

using TunnelFrame = std::variant<frame::Size, frame::AccessUnit>;

namespace detail {
struct FrameQueue;
}

/// The sending end of a frame channel; dropping it ends the channel once the
/// receiver has taken what is queued.
class FrameSender {
public:
    FrameSender() = default;
    explicit FrameSender(std::shared_ptr<detail::FrameQueue> q) : q_(std::move(q)) {}
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&& o) noexcept;
    ~FrameSender();
    /// Queues `f` without waiting; false when the channel is full or its receiver gone.
    bool try_send(TunnelFrame f);

private:
    void close();
    std::shared_ptr<detail::FrameQueue> q_;
};

/// The receiving end; one consumer. Items queued before the sender went are still
/// delivered.
class FrameReceiver {
public:
    FrameReceiver() = default;
    explicit FrameReceiver(std::shared_ptr<detail::FrameQueue> q) : q_(std::move(q)) {}
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&& o) noexcept;
    ~FrameReceiver();
    /// The next item; nothing once the sender is gone and the queue is empty.
    Task<std::optional<TunnelFrame>> recv();
    /// An item when one waits, nothing otherwise. Never waits.
    std::optional<TunnelFrame> try_recv();
    /// Items waiting.
    std::size_t size() const;

private:
    void close();
    std::shared_ptr<detail::FrameQueue> q_;
};

/// A frame channel holding at most `capacity` items.
std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity);

}  // namespace velmora_ios::tunnel
