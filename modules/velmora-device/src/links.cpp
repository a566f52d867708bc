// The keyboard-app steps both front ends share: each runs on the blocking pool with
// the slot locked, since the client's network exchange blocks.

#include "velmora_device/links.hpp"

#include <exception>
#include <thread>

namespace velmora_device {

namespace {

constexpr std::string_view kLectrixMissing = "Lectrix is not configured";

LectrixOutcome refused(std::expected<void, std::string> r) {
    if (r) return {};
    return std::unexpected(LectrixFailure{LectrixFailure::Kind::refused, std::move(r.error())});
}

LectrixFailure missing() { return LectrixFailure{LectrixFailure::Kind::not_configured, std::string(kLectrixMissing)}; }

LectrixFailure task_failed(const std::exception& e) {
    return LectrixFailure{LectrixFailure::Kind::task_failed, std::string("Lectrix task failed: ") + e.what()};
}

}  // namespace

Task<LectrixOutcome> dial_lectrix(SharedKeyboardSlot slot) {
    LectrixOutcome r;
    try {
        auto job = [slot]() -> LectrixOutcome {
            std::lock_guard lock(slot->mutex);
            if (!slot->client) return std::unexpected(missing());
            if (slot->client->connected()) return {};
            return refused(slot->client->connect());
        };
        r = co_await velmora_base::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(task_failed(e));
    }
    co_return r;
}

Task<LectrixOutcome> send_lectrix(SharedKeyboardSlot slot, std::string text, bool enter,
                                  std::chrono::milliseconds enter_pause) {
    LectrixOutcome r;
    try {
        auto job = [slot, text = std::move(text), enter, enter_pause]() -> LectrixOutcome {
            // Held for the text, the pause and the Enter, so two senders' messages
            // and sequence numbers never interleave.
            std::lock_guard lock(slot->mutex);
            if (!slot->client) return std::unexpected(missing());
            if (!text.empty()) {
                auto sent = refused(slot->client->send_text(text));
                if (!sent) return sent;
            }
            if (enter) {
                // The keyboard app drops a line feed that arrives on the heels of text.
                std::this_thread::sleep_for(enter_pause);
                return refused(slot->client->enter());
            }
            return {};
        };
        r = co_await velmora_base::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(task_failed(e));
    }
    co_return r;
}

bool lectrix_configured(KeyboardSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.client != nullptr;
}

}  // namespace velmora_device
