#pragma once
// Helpers of the screenshot tests: seams whose steps are scripted per test, a
// provider that reaches nothing, the diagnostic lines kept for assertions, and a
// bounded wait for something another task does.

#include "screenshot/screenshot_internal.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace screenshot_test {

using namespace velmora_ios::screenshot;
namespace vb = velmora_base;
using namespace std::chrono_literals;

/// A provider for seams that never reach a device through it.
class NoProvider final : public pellix::provider::PellixProvider {
public:
    std::string debug() const override { return "NoProvider"; }
    velmora_base::Task<pellix::Result<pellix::Pellix>> connect(std::uint16_t) const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device in this test"));
    }
    const std::string& label() const override { return label_; }
    velmora_base::Task<pellix::Result<pellix::pairing_file::PairingFile>> get_pairing_file() const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device in this test"));
    }

private:
    std::string label_ = "velmora";
};

/// The "[ios-screenshot]" lines of one test, in order.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::size_t count(std::string_view needle) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    /// The lines holding any of `needles`, in order (to check an order of events).
    std::vector<std::string> matching(std::initializer_list<std::string_view> needles) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines)
            for (auto n : needles)
                if (l.find(n) != std::string::npos) {
                    out.push_back(l);
                    break;
                }
        return out;
    }
    std::string text() {
        std::string out;
        for (const auto& l : all()) out += l + "\n";
        return out;
    }
};

/// Seams that write their lines into `lines` and fail every device step; tests
/// replace the steps they script.
inline Seams quiet_seams(std::shared_ptr<Lines> lines) {
    Seams s = default_seams();
    s.log = [lines](const std::string& line) { lines->add(line); };
    s.provider_for = [](std::string) -> vb::Task<std::expected<ProviderPtr, std::string>> {
        co_return ProviderPtr(std::make_unique<NoProvider>());
    };
    s.read_version = [](const pellix::provider::PellixProvider&) -> vb::Task<std::expected<std::string, std::string>> {
        co_return std::unexpected(std::string("no version in this test"));
    };
    s.tunnel_screenshot = [](std::string, bool) -> vb::Task<std::optional<PngResult>> { co_return std::nullopt; };
    s.ensure = [](std::optional<std::string>,
                  std::string) -> vb::Task<std::expected<void, velmora_base::FailureText>> {
        co_return std::unexpected(std::string("no image in this test"));
    };
    return s;
}

/// Waits (at most 10 s of real time) until `done()` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline Png bytes(std::string_view s) { return Png(s.begin(), s.end()); }

/// A UDID no other test of this process uses, so the process-wide per-phone state
/// of one test never meets another's.
inline std::string fresh_udid(std::string_view what) {
    static std::atomic<int> n{0};
    return "test-" + std::string(what) + "-" + std::to_string(++n);
}

}  // namespace screenshot_test
