/*
 * Stands in for a window system by running a work queue and answering window requests without a
 * display. Functions given to post() wait in a deque that run() drains on its caller's thread
 * until quit() sets a flag; one mutex guards both the deque and the flag. Requests that need a
 * real window return an error saying what could not be done, while showing the main window or
 * building the tray does nothing and reports no failure. File dialogs are answered from a JSON
 * script named by an environment variable, one entry per dialog.
 */
#include "window_backend.hpp"

#include "velmora_base/file.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <mutex>

namespace app_lib::platform {
namespace {

class HeadlessBackend final : public WindowBackend {
public:
    bool has_display() const override { return false; }
    // Only scripted answers (VELMORA_HEADLESS_PICKS) stand in for dialogs here.
    bool has_dialogs() const override {
        const char* file = std::getenv("VELMORA_HEADLESS_PICKS");
        return file && *file;
    }

    void post(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(fn));
        }
        // Notifying after the lock is released lets the woken thread take the mutex at once.
        cv_.notify_one();
    }

    void run() override {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            // The condition also covers work posted before the wait began, and sends a spurious
            // wake-up back to sleep.
            cv_.wait(lock, [&] { return quit_ || !work_.empty(); });
            // The flag is tested between items, so functions still queued when quit() is called
            // are not run.
            while (!work_.empty() && !quit_) {
                auto fn = std::move(work_.front());
                work_.pop_front();
                // The function runs unlocked because it may itself call post() or quit(), which
                // take this same non-recursive mutex.
                lock.unlock();
                fn();
                lock.lock();
            }
        }
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        cv_.notify_all();
    }

    std::expected<void, std::string> open_window(const WindowSpec& wspec, const std::string&, bool) override {
        return std::unexpected("cannot open the window " + std::string(wspec.label) + " without a display");
    }
    void show_main() override {}
    void hide_main_zoom_button() override {}
    void watch_main_window_close() override {}
    std::expected<void, std::string> build_tray() override { return {}; }
    void pick_path(bool, const std::string&,
                   std::function<void(std::expected<std::optional<std::string>, std::string>)> done) override {
        auto answer = next_pick();
        if (!answer) return done(std::unexpected(answer.error()));
        // An empty list means a cancelled dialog, passed on as success without a path. It is
        // checked first because front() below needs an element.
        if (answer->empty()) return done(std::optional<std::string>{});
        done(std::optional<std::string>(answer->front()));
    }
    void pick_paths(PickKind, const std::string&, const std::string&,
                    std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
        done(next_pick());
    }
    std::expected<void, std::string> set_always_on_top(const std::string& label, bool) override {
        return std::unexpected("cannot keep the window " + label + " on top without a display");
    }
    std::expected<WindowMetrics, std::string> window_metrics(const std::string& label) override {
        return std::unexpected("cannot measure the window " + label + " without a display");
    }
    std::expected<MonitorArea, std::string> current_monitor(const std::string&) override {
        return std::unexpected(std::string("cannot read the monitor without a display"));
    }
    std::expected<void, std::string> set_window_size(const std::string& label, int, int) override {
        return std::unexpected("cannot size the window " + label + " without a display");
    }
    std::expected<void, std::string> set_window_position(const std::string& label, int, int) override {
        return std::unexpected("cannot move the window " + label + " without a display");
    }
    std::expected<void, std::string> start_drag(const std::string&, const std::vector<std::string>&,
                                                const std::string&) override {
        return std::unexpected(std::string("dragging needs a display"));
    }
    std::expected<void, std::string> open_uri(const std::string&) override {
        return std::unexpected("cannot open links without a display");
    }

private:
    // The next scripted dialog answer: its paths, none for a cancelled dialog.
    static std::expected<std::vector<std::string>, std::string> next_pick() {
        const std::string no_display = "dialogs are not available without a display";
        const char* file = std::getenv("VELMORA_HEADLESS_PICKS");
        if (!file || !*file) return std::unexpected(no_display);
        nlohmann::json answers;
        {
            std::ifstream in(file);
            // With exceptions turned off, unreadable JSON yields a discarded value; that is not an
            // array, so the next check turns it into the no-display error.
            answers = nlohmann::json::parse(in, nullptr, false);
        }
        if (!answers.is_array() || answers.empty()) return std::unexpected(no_display);
        // Copied out before the erase below, which would invalidate a reference to the front
        // element.
        nlohmann::json first = answers.front();
        // Each dialog uses up one entry: from ["a", null, ["b", "c"]] the first call takes "a" and
        // writes back [null, ["b", "c"]].
        answers.erase(answers.begin());
        (void)velmora_base::replace_file(file, answers.dump());
        std::vector<std::string> paths;
        // A string gives one path and an array gives its string elements; another value, such as
        // null, leaves the list empty.
        if (first.is_string()) paths.push_back(first.get<std::string>());
        if (first.is_array())
            for (auto& p : first)
                if (p.is_string()) paths.push_back(p.get<std::string>());
        return paths;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<WindowBackend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace app_lib::platform
