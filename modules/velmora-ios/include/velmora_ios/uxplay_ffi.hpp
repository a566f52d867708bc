#pragma once
// The AirPlay receiver as a library in our process: "uxplay.dylib" from the resource
// folder, its C interface (a configuration record and a callback record given to
// `uxplay_start`, then `uxplay_stop`), and the events its callbacks produce.
//
// The callbacks run on the library's own threads. They only push into a bounded
// channel of 64 events; `UxplayEvents` is its receiving end.

#include "velmora_base/failure.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_ios::uxplay_ffi {

extern "C" {
/// What `uxplay_start` reads first.
struct UxplayConfig {
    const char* name;  // NUL-terminated UTF-8; valid until uxplay_start returns
    std::int32_t fps;
    std::int32_t third;  // always 1
    void* fourth;        // always null
};

/// Every callback gets `ctx` first and returns nothing.
struct UxplayCallbacks {
    void* ctx;
    void (*on_video_data)(void* ctx, const std::uint8_t* data, std::int32_t len, std::int32_t value,
                          std::uint64_t timestamp);
    void (*on_video_flush)(void* ctx);
    void (*on_video_size)(void* ctx, float width, float height);
    void (*on_video_codec)(void* ctx, std::int32_t codec);
    void (*on_connected)(void* ctx, const char* text1, const char* text2, const char* text3);
    void (*on_disconnected)(void* ctx);
    void (*on_log)(void* ctx, std::int32_t level, const char* text);
};

using UxplayStartFn = std::int32_t (*)(const UxplayConfig*, const UxplayCallbacks*);
using UxplayStopFn = void (*)();
}

struct VideoData {
    std::vector<std::uint8_t> data;
    std::int32_t value = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const VideoData&) const = default;
};
struct Flush {
    bool operator==(const Flush&) const = default;
};
struct Size {
    float width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Codec {
    std::int32_t codec = 0;  // 0 is H.264, the one expected
    bool operator==(const Codec&) const = default;
};
/// Three texts; the second is the mirroring client's address.
struct Connected {
    std::string text1, text2, text3;
    bool operator==(const Connected&) const = default;
};
struct Disconnected {
    bool operator==(const Disconnected&) const = default;
};
struct Log {
    std::int32_t level = 0;
    std::string text;
    bool operator==(const Log&) const = default;
};
using UxplayEvent = std::variant<VideoData, Flush, Size, Codec, Connected, Disconnected, Log>;

/// The bounded event channel between the library's threads and one consumer.
/// Usable from any thread; nothing in it touches the async runtime.
class EventChannel {
public:
    static constexpr std::size_t kCapacity = 64;

    /// Offers without waiting: false when the channel is full or closed (the event is dropped).
    bool try_send(UxplayEvent event);
    /// Waits for room: false when the channel is or becomes closed (the event is dropped).
    bool send(UxplayEvent event);
    /// The next event, waiting for one; nothing once the channel is closed.
    std::optional<UxplayEvent> recv();
    /// The same with a time limit; nothing after `limit` or once closed.
    std::optional<UxplayEvent> recv_for(std::chrono::milliseconds limit);
    /// Wakes every waiter; later sends fail and receives find nothing.
    void close();
    bool is_closed() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<UxplayEvent> queue_;
    bool closed_ = false;
};

/// The receiving end handed to the consumer. It ends (`recv` gives nothing) when
/// the session stops.
using UxplayEvents = std::shared_ptr<EventChannel>;

/// RESOURCE/resources/uxplay.dylib when the resource folder is set and that file
/// exists, otherwise the bare name "uxplay.dylib" for the loader's search.
std::filesystem::path uxplay_dll_path();
/// True when the resource copy of the library exists.
bool available();

/// A loaded and started receiver library. Single owner; dropping it stops it.
class UxplaySession {
public:
    /// Loads the library (local symbols, lazy binding), resolves uxplay_start and
    /// uxplay_stop, and starts it with `name` and `fps`. Errors: "failed to load {path}:
    /// {error}", "uxplay_start not found in {path}: {error}", "uxplay_stop not found in
    /// {path}: {error}", "invalid server name: {error}", "uxplay_start failed with
    /// code {n}" (-2: a receiver already runs in this process, kind `receiver_running`;
    /// every other failure is a `device_error`). Nothing is left loaded after an error.
    static std::expected<UxplaySession, velmora_base::Failure> start(std::string_view name, std::int32_t fps);

    UxplaySession(UxplaySession&&) noexcept;
    UxplaySession& operator=(UxplaySession&&) noexcept;
    ~UxplaySession();

    /// The receiving end of the events (the same channel on every call).
    UxplayEvents events() const { return channel_; }
    bool running() const { return running_; }

    /// Stops the library once: closes the event channel (a callback waiting for room
    /// gives up its event), calls uxplay_stop, then unloads the library. Later calls
    /// do nothing. Blocks while the library's threads end: call it off the runtime.
    void stop();

private:
    struct Loaded;
    UxplaySession() = default;
    std::unique_ptr<Loaded> lib_;
    std::shared_ptr<EventChannel> channel_;
    bool running_ = false;
};

namespace detail {
/// `uxplay_dll_path` for a given resource folder (none: not set).
std::filesystem::path dll_path_in(const std::optional<std::filesystem::path>& resource_dir);
/// The callback record sending into `channel` through `ctx` (which must point to a
/// std::shared_ptr<EventChannel> that outlives every callback).
UxplayCallbacks callbacks_for(void* ctx);
}  // namespace detail

}  // namespace velmora_ios::uxplay_ffi
