// Drag-out from the file-manager window in a real GTK window under a virtual
// display: `fm_start_drag` through the window's thread starts a native drag of a
// regular file (a link drags its target), refuses folders and missing paths.
//
//     velmora_window_drag WORK_DIR SCREENSHOT
//
// Exit 0 when every check held; the failures otherwise, one per line.
#include "app_lib/files.hpp"
#include "app_lib/state.hpp"
#include "platform/window_backend.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace vb = velmora_base;
using namespace app_lib;
using namespace app_lib::platform;

namespace {

// What `fm_start_drag` needs of the application: the window's thread and its drag.
class ProbeApp final : public AppHandle {
public:
    // Keeps only a reference, so the backend must outlive this object.
    explicit ProbeApp(WindowBackend& backend) : backend_(backend) {}
    // Guards dragged, which the window's thread fills and the commands thread reads.
    std::mutex mutex;
    std::vector<std::vector<std::string>> dragged;

    AppState& state() override { return *state_; }
    std::shared_ptr<AppState> shared_state() override { return state_; }
    void emit_all(std::string_view, const Json&) override {}
    void emit_to(std::string_view, std::string_view, const Json&) override {}
    std::expected<void, std::string> start_drag(const std::string& window, std::vector<std::string> paths, std::string png,
                                                std::function<void(std::expected<void, std::string>)> started) override {
        // Hands the drag to the window's thread and returns at once. The arguments are copied
        // because the caller's may be gone when the posted work runs. The empty success returned
        // below only means the work was posted; the real outcome goes to started.
        backend_.post([this, window, paths, png, started] {
            auto r = backend_.start_drag(window, paths, png);
            if (r) {
                std::lock_guard lock(mutex);
                // Only accepted drags are recorded, and before started() is called, so a command
                // that has been told of success finds its entry already in the list.
                dragged.push_back(paths);
            }
            started(r);
        });
        return {};
    }
    vb::Task<std::expected<void, std::string>> open_window(const WindowSpec&) override { co_return std::expected<void, std::string>{}; }
    void show_main_window() override {}
    void request_exit(int) override {}
    std::optional<fs::path> app_data_dir() const override { return std::nullopt; }
    std::optional<fs::path> resource_dir() const override { return std::nullopt; }
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }
    // A reference has to name a real object and the probe has none, so a command that reaches for
    // this ends the process at once.
    Analytics& analytics() override { std::abort(); }
    Autostart& autostart() override { std::abort(); }
    void hide_main_zoom_button() override {}
    void watch_main_window_close() override {}
    std::expected<void, std::string> build_tray() override { return {}; }

private:
    WindowBackend& backend_;
    std::shared_ptr<AppState> state_ = AppState::create();
};

void screenshot(const fs::path& to) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return;
    gdk_pixbuf_save(shot, to.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORK_DIR SCREENSHOT\n", argv[0]);
        return 2;
    }
    // Made absolute because the link below stores its target as written. With WORK_DIR "w", a
    // relative target "w/photo.jpg" would be looked up from inside w, as w/w/photo.jpg. The
    // expected paths and error texts are also built from it.
    const fs::path work = fs::absolute(argv[1]);
    const fs::path shot = argv[2];
    fs::remove_all(work);
    fs::create_directories(work / "folder");
    std::ofstream(work / "photo.jpg") << "jpeg";
    fs::create_symlink(work / "photo.jpg", work / "link.jpg");

    auto backend = make_gtk_backend("http://127.0.0.1:9", (work / "data").string(), BackendEvents{});
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    if (auto r = (*backend)->open_window(FILE_MANAGER_WINDOW, "about:blank", true); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    auto app = std::make_shared<ProbeApp>(**backend);
    std::vector<std::string> failures;
    // Called only on the commands thread; main reads failures after join(), so the list needs no
    // lock.
    auto expect = [&](const std::string& what, bool ok, const std::string& detail) {
        if (!ok) failures.push_back(what + ": " + detail);
    };

    // The commands wait on the runtime while the window's thread runs its loop.
    std::thread commands([&] {
        // Gives the window a second to come up before the first drag.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto drag = [&](const std::string& path) {
            // Blocks the calling thread until the command has finished. On the window's thread
            // this would stall the loop that has to run the posted drag.
            return vb::block_on(files::fm_start_drag(Json{{"localPath", path}}, CommandEnv{app, "file-manager", {}}));
        };
        auto r = drag((work / "photo.jpg").string());
        // Success needs both a value and that value being true. The detail shows the returned JSON
        // when there is one, otherwise the error text.
        expect("a file drags", r && *r == true, r ? r->dump() : r.error());
        r = drag((work / "link.jpg").string());
        expect("a link drags", r && *r == true, r ? r->dump() : r.error());
        {
            std::lock_guard lock(app->mutex);
            // Both entries name photo.jpg: the second drag was asked for link.jpg and must arrive
            // as the link's target. The order is that of the two calls above.
            const std::vector<std::vector<std::string>> want{{(work / "photo.jpg").string()}, {(work / "photo.jpg").string()}};
            expect("canonical targets", app->dragged == want, std::to_string(app->dragged.size()) + " drags");
        }
        r = drag((work / "folder").string());
        // The whole message is compared, path included. If the folder were accepted, the detail
        // would read "true".
        expect("a folder is refused", !r && r.error() == (work / "folder").string() + " is not a file", r ? "true" : r.error());
        r = drag((work / "gone").string());
        expect("a missing path is refused",
               !r && r.error() == (work / "gone").string() + " is not on this computer: No such file or directory (os error 2)",
               r ? "true" : r.error());
        (*backend)->post([&] {
            // Posted because GTK calls belong on the window's thread. The picture comes before
            // quit(), which ends the run() that main is waiting in.
            screenshot(shot);
            (*backend)->quit();
        });
    });
    (*backend)->run();
    // run() can return while the commands thread is still finishing. Joining makes its failures
    // visible here, and destroying a joinable std::thread would terminate the process.
    commands.join();
    for (const auto& f : failures) std::printf("FAIL: %s\n", f.c_str());
    return failures.empty() ? 0 : 1;
}
