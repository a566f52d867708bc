#pragma once
// Small stand-ins for the links an iPhone session offers: a tunnel, a bridge and a
// keyboard-app client that log what they were given, and a session slot whose links
// a test swaps at will.

#include "velmora_device/input.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace device_fakes {

using velmora_base::Task;

/// What the links were asked, in order, from any thread.
class Journal {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// "tunnel <tag>" for each input, "tunnel text <text>" for a text.
class FakeTunnel final : public velmora_device::TunnelHandle {
public:
    explicit FakeTunnel(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    bool input_ready() const override { return ready; }
    std::optional<std::chrono::milliseconds> frame_age() const override { return std::nullopt; }
    Task<std::expected<void, std::string>> input(velmora_device::TunnelInput in) override {
        if (auto* t = std::get_if<velmora_ios::tunnel::input::Text>(&in))
            journal->add("tunnel text " + t->text);
        else
            journal->add("tunnel " + std::to_string(in.index()));
        // A tunnel actor that never answers.
        if (hang) co_await velmora_base::sleep_for(std::chrono::hours(1));
        if (fail) co_return std::unexpected(*fail);
        co_return std::expected<void, std::string>{};
    }

    std::shared_ptr<Journal> journal;
    bool ready = true;
    bool hang = false;
    std::optional<std::string> fail;
};

/// "bridge <line>" for each line; answers `reply`.
class FakeBridge final : public velmora_device::HidSession {
public:
    FakeBridge(std::shared_ptr<Journal> j, std::string r = "OK") : journal(std::move(j)), reply(std::move(r)) {}
    std::expected<std::string, std::string> send(std::string_view line) override {
        journal->add("bridge " + std::string(line));
        if (fail) return std::unexpected(*fail);
        return reply;
    }

    std::shared_ptr<Journal> journal;
    std::string reply;
    std::optional<std::string> fail;
};

/// "lectrix dial", "lectrix text <text>", "lectrix enter".
class FakeLectrix final : public velmora_device::LectrixClient {
public:
    explicit FakeLectrix(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    bool connected() const override { return open; }
    std::expected<void, std::string> connect() override {
        journal->add("lectrix dial");
        if (throw_on_dial) throw std::runtime_error("worker gone");
        if (dial_error) return std::unexpected(*dial_error);
        open = true;
        return {};
    }
    std::expected<void, std::string> send_text(std::string_view text) override {
        journal->add("lectrix text " + std::string(text));
        return {};
    }
    std::expected<void, std::string> enter() override {
        journal->add("lectrix enter");
        return {};
    }
    void set_port(std::uint16_t) override {}

    std::shared_ptr<Journal> journal;
    bool open = false;
    bool throw_on_dial = false;
    std::optional<std::string> dial_error;
};

/// A session slot: `links` is what a look finds.
class FakeSlot final : public velmora_device::IosLinkSource {
public:
    Task<velmora_device::IosLinks> links() override {
        std::lock_guard lock(mutex);
        ++looks;
        co_return current;
    }
    std::mutex mutex;
    velmora_device::IosLinks current;
    int looks = 0;
};

}  // namespace device_fakes
