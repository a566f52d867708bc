/*
 * Replaces the application's windows, tray and services with public fields that a test sets before
 * a call and reads after it. Events, opened windows, drags and addresses go into vectors, while
 * optional errors and flags choose which calls fail. One mutex guards those vectors because
 * commands may report from other threads, so a test reading them while work is running has to take
 * it too. Calls with nothing to record or choose do nothing or report success.
 */
#pragma once
// An application handle for tests: records events and window requests.
#include "app_lib/app.hpp"
#include "app_lib/state.hpp"

#include <mutex>
#include <vector>

namespace app_lib::fakes {

class FakeApp final : public AppHandle {
public:
    struct Silent final : Analytics {
        // An entry here and the entry of properties at the same index belong to one track() call,
        // so the two must be appended together.
        std::vector<std::string> events;
        std::vector<Json> properties;  // of each event, as given
        void track(std::string_view e, const Json& props) override {
            events.emplace_back(e);
            properties.push_back(props);
        }
        void flush() override {}
    };
    struct Start final : Autostart {
        bool fail = false;
        int enabled = 0;
        std::expected<void, std::string> enable() override {
            // Counted before fail is looked at, so a refused attempt is counted as well: with fail
            // set, one call returns the error and leaves enabled at 1.
            ++enabled;
            if (fail) return std::unexpected(std::string("no session"));
            return {};
        }
        std::expected<void, std::string> disable() override { return {}; }
        std::expected<bool, std::string> is_enabled() override { return enabled > 0; }
    };

    // Both state() and shared_state() hand out this one object, so a session a test puts in here
    // is the one the commands find.
    std::shared_ptr<AppState> st = AppState::create();
    std::optional<std::filesystem::path> data;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;  // event, payload
    std::vector<std::string> opened;
    struct Targeted {
        std::string label, event;
        Json payload;
    };
    std::vector<Targeted> targeted;  // emit_to
    struct Drag {
        std::string window;
        std::vector<std::string> paths;
        // Only the picture's length is kept, which is enough to compare it with the picture that
        // was meant to be sent.
        std::size_t png_size;
    };
    std::vector<Drag> drags;
    // When set, start_drag returns this and never calls started, whatever drag_answer holds. The
    // drag is in drags by then all the same.
    std::optional<std::string> drag_schedule_error;
    /// What the drag facility answers; none drops the answer unsent.
    std::optional<std::expected<void, std::string>> drag_answer = std::expected<void, std::string>{};
    std::vector<std::string> urls;
    // Like data above, empty until a test sets it, and the matching getter then answers that there
    // is no such folder.
    std::optional<std::filesystem::path> resources;
    std::optional<std::string> open_error;
    bool display = true;
    bool has_display() const override { return display; }
    bool tray_fails = false;
    Silent silent;
    Start start;

    AppState& state() override { return *st; }
    std::shared_ptr<AppState> shared_state() override { return st; }
    /// Called with every event sent to all windows, after it is recorded.
    std::function<void(std::string_view event, const Json& payload)> also_emit;
    void emit_all(std::string_view event, const Json& payload) override {
        {
            // The lock ends before also_emit runs, so that callback may emit again or lock the
            // mutex itself. A std::mutex cannot be taken twice by one thread, so holding it there
            // would deadlock.
            std::lock_guard lock(mutex);
            // The payload is stored as its JSON text here, while emit_to keeps the Json value, so
            // tests compare the two differently.
            emitted.emplace_back(std::string(event), payload.dump());
        }
        if (also_emit) also_emit(event, payload);
    }
    void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        targeted.push_back({std::string(label), std::string(event), payload});
    }
    std::expected<void, std::string> start_drag(const std::string& window, std::vector<std::string> paths,
                                                std::string png,
                                                std::function<void(std::expected<void, std::string>)> started) override {
        std::lock_guard lock(mutex);
        drags.push_back({window, paths, png.size()});
        if (drag_schedule_error) return std::unexpected(*drag_schedule_error);
        // Called on the caller's own thread, before start_drag returns and with the mutex still
        // held, so started must not call anything here that locks.
        if (drag_answer) started(*drag_answer);  // otherwise dropped, as a closing application does
        return {};
    }
    velmora_base::Task<std::expected<void, std::string>> open_window(const WindowSpec& wspec) override {
        {
            std::lock_guard lock(mutex);
            opened.emplace_back(wspec.label);
        }
        // The label is already in opened at this point, so a test can see a failed attempt too.
        if (open_error) co_return std::unexpected(*open_error);
        co_return std::expected<void, std::string>{};
    }
    void show_main_window() override {}
    void request_exit(int) override {}
    std::optional<std::filesystem::path> app_data_dir() const override { return data; }
    std::optional<std::filesystem::path> resource_dir() const override { return resources; }
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        return {};
    }
    Analytics& analytics() override { return silent; }
    Autostart& autostart() override { return start; }
    void hide_main_zoom_button() override {}
    void watch_main_window_close() override {}
    std::expected<void, std::string> build_tray() override {
        if (tray_fails) return std::unexpected(std::string("no tray"));
        return {};
    }
};

}  // namespace app_lib::fakes
