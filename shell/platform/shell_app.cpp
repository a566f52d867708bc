// The window shell's application: it owns the link, the windows (or none when
// headless), the command router and the run loop, and carries out start and exit.
#include "app_lib/image_progress.hpp"
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "analytics.hpp"
#include "console_files.hpp"
#include "desktop.hpp"
#include "link.hpp"
#include "media_probe.hpp"
#include "secret_store.hpp"
#include "updater.hpp"
#include "window_backend.hpp"

#include "velmora_base/text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
// For system headers that lack the flag; the value is the Linux kernel's.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace app_lib {
namespace platform {
namespace {
namespace vb = velmora_base;
namespace fs = std::filesystem;

// The port the console is usually served on: the console's local storage belongs to
// its origin, so a stable port keeps the settings from one start to the next.
constexpr std::uint16_t USUAL_LINK_PORT = 47311;

std::string file_uri(const fs::path& p) { return "file://" + velmora_base::percent_encode(p.string(), "/"); }

using Channels = std::function<std::shared_ptr<Channel>(const Json&)>;

// Serves the commands as AppHandle and the link's requests as LinkHooks. It must be owned by a
// shared_ptr, because posted tasks capture shared_from_this() to keep it alive until they have
// run. Work on windows is handed to the backend with post, and its answer is given from inside the
// posted task. link_ and backend_ stay null until start() fills them.
class ShellApp final : public AppHandle, public LinkHooks, public std::enable_shared_from_this<ShellApp> {
public:
    // Starts neither link nor window: shared_from_this() works only once a shared_ptr owns the
    // object, so that is left to start(). The signal set does take over SIGINT and SIGTERM here
    // already; Asio queues one that arrives before start() waits for it.
    ShellApp(std::shared_ptr<AppState> state, bool headless)
        : state_(std::move(state)), headless_(headless), signals_(vb::runtime_executor(), SIGINT, SIGTERM) {
        register_commands(router_);
        analytics_ = analytics::make_analytics(analytics::settings_from_environment());
        auto exe_dir = executable_dir();
        resource_dir_ = exe_dir;
        // Without a known program folder the entry falls back to the bare program name.
        autostart_ = make_xdg_autostart(exe_dir ? *exe_dir / "velmora" : fs::path("velmora"));
        data_dir_ = data_dir_from_env();
        updater_ = std::make_shared<updater::Updater>(updater::from_environment(exe_dir));
    }

    // --- AppHandle
    AppState& state() override { return *state_; }
    std::shared_ptr<AppState> shared_state() override { return state_; }

    void emit_all(std::string_view event, const Json& payload) override {
        // Before start() has made the link there is no page to tell, so the event is dropped.
        if (link_) link_->broadcast(event, payload);
    }

    void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
        if (link_) link_->emit_to(label, event, payload);
    }

    std::expected<void, std::string> start_drag(const std::string& window, std::vector<std::string> paths,
                                                std::string png,
                                                std::function<void(std::expected<void, std::string>)> started) override {
        // The returned value tells only whether the drag was queued. How the drag itself went
        // reaches the caller through `started`, which is called from the posted task.
        if (!backend_ || exiting_) return std::unexpected(std::string("the application is closing"));
        auto self = shared_from_this();
        backend_->post([self, window, paths = std::move(paths), png = std::move(png), started = std::move(started)] {
            started(self->backend_->start_drag(window, paths, png));
        });
        return {};
    }

    // Bridges the posted window work back into a coroutine: the posted task sends its result
    // through a one-shot channel and the coroutine waits on it. `wspec` is captured by reference,
    // so the caller must keep it alive until this task has finished.
    vb::Task<std::expected<void, std::string>> open_window(const WindowSpec& wspec) override {
        auto [tx, rx] = vb::Oneshot<std::expected<void, std::string>>::make();
        auto sender = std::make_shared<decltype(tx)>(std::move(tx));
        auto self = shared_from_this();
        backend_->post([self, &wspec, sender] { sender->send(self->backend_->open_window(wspec, self->link_->entry_url(wspec.label))); });
        auto r = co_await rx.recv();
        // No value means the sender went away without sending, as when the posted task is dropped
        // during the exit.
        if (!r) co_return std::unexpected(std::string("the application is closing"));
        co_return *r;
    }

    // Also reached when a second launch finds this one running. Without a window the line on
    // standard error is the trace such a launch leaves here.
    void show_main_window() override {
        auto self = shared_from_this();
        backend_->post([self] {
            if (self->headless_) std::fputs("[shell] another launch asked for the main window\n", stderr);
            self->backend_->show_main();
        });
    }

    // Returns at once; the exit runs later as a posted task. When several exits are requested,
    // exit_now keeps the code of the first one it carries out.
    void request_exit(int code) override {
        auto self = shared_from_this();
        backend_->post([self, code] { self->exit_now(code); });
    }

    bool has_display() const override { return !headless_; }
    std::optional<fs::path> app_data_dir() const override { return data_dir_; }
    std::optional<fs::path> resource_dir() const override { return resource_dir_; }
    std::expected<void, std::string> open_url(const std::string& url) override {
        // Checked before posting, so a refused scheme reaches the caller directly. A success means
        // only that the request was queued; an opener that fails later is reported on standard
        // error.
        if (!is_web_address(url)) return std::unexpected(std::string("only http and https addresses are opened"));
        auto self = shared_from_this();
        // The opener lives on the main thread; the caller does not wait for the browser.
        backend_->post([self, url] {
            if (auto r = self->backend_->open_uri(url); !r) std::fprintf(stderr, "[shell] cannot open a link: %s\n", r.error().c_str());
        });
        return {};
    }
    Analytics& analytics() override { return *analytics_; }
    Autostart& autostart() override { return *autostart_; }
    void hide_main_zoom_button() override { backend_->hide_main_zoom_button(); }
    void watch_main_window_close() override { backend_->watch_main_window_close(); }
    std::expected<void, std::string> build_tray() override { return backend_->build_tray(); }

    // --- LinkHooks
    void invoke(const std::string& window, const std::string& cmd, Json args,
                std::function<std::shared_ptr<Channel>(const Json&)> channels, Responder answer) override {
        // The environment holds a shared pointer to the application, so a command that is still
        // running keeps it alive.
        CommandEnv env{shared_from_this(), window, std::move(channels)};
        // Synchronous commands run on the main thread; the rest go straight to the
        // runtime from here.
        if (router_.contains(cmd) && is_sync(cmd)) {
            auto self = shared_from_this();
            // The lambda is mutable because it moves its captures on into the router; it can
            // therefore run only once.
            backend_->post([self, cmd, args = std::move(args), env = std::move(env), answer = std::move(answer)]() mutable {
                self->router_.invoke(cmd, std::move(args), std::move(env), std::move(answer));
            });
            return;
        }
        router_.invoke(cmd, std::move(args), std::move(env), std::move(answer));
    }

    void shell_call(const std::string& window, const std::string& op, Json args, Channels channels,
                    Responder answer) override {
        // The facility is found by name and called through its member pointer, on the thread that
        // delivered the request. Each facility decides for itself whether to answer here, post to
        // the backend or use the blocking pool.
        const auto& table = facilities();
        auto it = table.find(op);
        if (it == table.end()) return answer(std::unexpected("unknown window-shell facility " + op));
        (this->*(it->second))(window, args, channels, std::move(answer));
    }

    // The window shell's facilities, by the names the console calls them; what
    // `--list-commands` prints comes from here.
    using Facility = void (ShellApp::*)(const std::string& window, const Json& args, const Channels& channels,
                                        Responder answer);
    // Both shell_call and command_list_json read this table, so a facility missing from it can
    // neither be called nor appears in the list. Being static, the table can be listed without an
    // application object.
    static const std::map<std::string, Facility, std::less<>>& facilities() {
        static const std::map<std::string, Facility, std::less<>> table{
            {"app_info", &ShellApp::app_info},
            {"open_url", &ShellApp::open_url},
            {"reveal", &ShellApp::reveal},
            {"pick_folder", &ShellApp::pick_folder},
            {"pick_file", &ShellApp::pick_file},
            {"pick_files", &ShellApp::pick_files},
            {"pick_save_path", &ShellApp::pick_save_path},
            {"set_always_on_top", &ShellApp::set_always_on_top},
            {"window_metrics", &ShellApp::window_metrics},
            {"current_monitor", &ShellApp::current_monitor},
            {"set_window_size", &ShellApp::set_window_size},
            {"set_window_position", &ShellApp::set_window_position},
            {"copilot_key_get", &ShellApp::key_get},
            {"copilot_key_set", &ShellApp::key_set},
            {"copilot_key_delete", &ShellApp::key_delete},
            {"secret_store_status", &ShellApp::key_store_status},
            {"update_status", &ShellApp::update_status},
            {"update_check", &ShellApp::update_check},
            {"update_install", &ShellApp::update_install},
            {"relaunch", &ShellApp::relaunch},
        };
        return table;
    }

    // "dialogs" is false as long as there is no backend, so this can be answered at any stage of
    // the start.
    void app_info(const std::string& window, const Json&, const Channels&, Responder answer) {
        answer(Json{{"name", PRODUCT_NAME}, {"version", VERSION}, {"identifier", IDENTIFIER}, {"window", window},
                    {"display", !headless_}, {"dialogs", backend_ && backend_->has_dialogs()}});
    }

    // Unlike the AppHandle method of the same name, this one answers only after the opener has
    // been asked, so the page learns of a failure.
    void open_url(const std::string&, const Json& args, const Channels&, Responder answer) {
        std::string url = text_arg(args, "url");
        if (!is_web_address(url)) return answer(std::unexpected("only http and https addresses are opened"));
        backend_->post([self = shared_from_this(), url, answer = std::move(answer)] {
            auto r = self->backend_->open_uri(url);
            answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
        });
    }

    void reveal(const std::string&, const Json& args, const Channels&, Responder answer) {
        fs::path path = text_arg(args, "path");
        // This also refuses a missing path, which text_arg has turned into an empty one.
        if (!path.is_absolute()) return answer(std::unexpected("an absolute path is needed"));
        backend_->post([self = shared_from_this(), path, answer = std::move(answer)] {
            // Opens the folder that holds the path and does not select the file: "/home/u/a.mp4"
            // opens "/home/u". With a trailing slash, "/home/u/dir/" opens "/home/u/dir" itself,
            // as parent_path then removes only the slash.
            auto r = self->backend_->open_uri(file_uri(path.parent_path()));
            answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
        });
    }

    void pick_folder(const std::string&, const Json& args, const Channels&, Responder answer) { pick(true, args, std::move(answer)); }
    void pick_file(const std::string&, const Json& args, const Channels&, Responder answer) { pick(false, args, std::move(answer)); }

    // {title}: the chosen files as an array, null when cancelled.
    void pick_files(const std::string&, const Json& args, const Channels&, Responder answer) {
        pick_many(WindowBackend::PickKind::files, args, std::move(answer));
    }
    // {title, name}: where to save, null when cancelled.
    void pick_save_path(const std::string&, const Json& args, const Channels&, Responder answer) {
        pick_many(WindowBackend::PickKind::save, args, std::move(answer));
    }

    // Shared by the two dialogs whose backend call returns a list. A missing title or name is
    // passed on as an empty text and is no error.
    void pick_many(WindowBackend::PickKind kind, const Json& args, Responder answer) {
        std::string title = text_arg(args, "title");
        std::string name = text_arg(args, "name");
        backend_->post([self = shared_from_this(), kind, title, name, answer = std::move(answer)] {
            self->backend_->pick_paths(kind, title, name,
                                       [answer, kind](std::expected<std::vector<std::string>, std::string> r) {
                                           if (!r) return answer(std::unexpected(r.error()));
                                           // An empty list means the user cancelled, which the
                                           // page sees as null and not as an error.
                                           if (r->empty()) return answer(Json(nullptr));
                                           // A save dialog names one target, so the list is
                                           // unwrapped: for ["/tmp/a.txt"] the page gets
                                           // "/tmp/a.txt", while the files dialog would answer
                                           // with the array.
                                           if (kind == WindowBackend::PickKind::save) return answer(Json(r->front()));
                                           answer(Json(*r));
                                       });
        });
    }

    // The single-path counterpart of pick_many, for a folder or one file. The outer result carries
    // a failed dialog, the inner optional a cancelled one, so null reaches the page only for the
    // latter.
    void pick(bool folder, const Json& args, Responder answer) {
        std::string title = text_arg(args, "title");
        backend_->post([self = shared_from_this(), folder, title, answer = std::move(answer)] {
            self->backend_->pick_path(folder, title, [answer](std::expected<std::optional<std::string>, std::string> r) {
                if (!r) return answer(std::unexpected(r.error()));
                answer(*r ? Json(**r) : Json(nullptr));
            });
        });
    }

    // Acts on the window that asks, never on another.
    void set_always_on_top(const std::string& window, const Json& args, const Channels&, Responder answer) {
        // A missing flag is an error here, unlike a missing title: taking it as false would
        // silently switch the setting off.
        if (!args.is_object() || !args.contains("alwaysOnTop") || !args["alwaysOnTop"].is_boolean())
            return answer(std::unexpected(invalid_args("alwaysOnTop", "set_always_on_top", "a boolean is needed")));
        bool on = args["alwaysOnTop"].get<bool>();
        backend_->post([self = shared_from_this(), window, on, answer = std::move(answer)] {
            auto r = self->backend_->set_always_on_top(window, on);
            answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
        });
    }

    // Sizes travel in physical pixels with the scale factor beside them; only
    // `set_window_size` takes logical ones, as the console computes its fit in those.
    void window_metrics(const std::string& window, const Json&, const Channels&, Responder answer) {
        backend_->post([self = shared_from_this(), window, answer = std::move(answer)] {
            auto m = self->backend_->window_metrics(window);
            // A window the backend cannot report on gives an error, so the page never receives
            // partly filled metrics.
            if (!m) return answer(std::unexpected(m.error()));
            answer(Json{{"outer", {{"width", m->outer_width}, {"height", m->outer_height}}},
                        {"inner", {{"width", m->inner_width}, {"height", m->inner_height}}},
                        {"position", {{"x", m->x}, {"y", m->y}}},
                        {"scale_factor", m->scale_factor}});
        });
    }

    // Answers with the work area of the monitor the asking window is on, in the same form of
    // numbers as window_metrics, so the two can be combined.
    void current_monitor(const std::string& window, const Json&, const Channels&, Responder answer) {
        backend_->post([self = shared_from_this(), window, answer = std::move(answer)] {
            auto m = self->backend_->current_monitor(window);
            if (!m) return answer(std::unexpected(m.error()));
            answer(Json{{"work_area", {{"x", m->x}, {"y", m->y}, {"width", m->width}, {"height", m->height}}},
                        {"scale_factor", m->scale_factor}});
        });
    }

    // Both sizes are checked before anything is posted, so a bad height cannot leave a window with
    // only its width changed. The least accepted value is 1, which rules out an empty window.
    void set_window_size(const std::string& window, const Json& args, const Channels&, Responder answer) {
        auto width = pixel_arg(args, "width", "set_window_size", 1);
        if (!width) return answer(std::unexpected(width.error()));
        auto height = pixel_arg(args, "height", "set_window_size", 1);
        if (!height) return answer(std::unexpected(height.error()));
        backend_->post([self = shared_from_this(), window, w = *width, h = *height, answer = std::move(answer)] {
            auto r = self->backend_->set_window_size(window, w, h);
            answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
        });
    }

    void set_window_position(const std::string& window, const Json& args, const Channels&, Responder answer) {
        // Positions may be negative, since a monitor can lie left of or above the origin. Half the
        // smallest int is -1073741824, the mirror image of pixel_arg's upper bound of 2^30.
        auto x = pixel_arg(args, "x", "set_window_position", std::numeric_limits<int>::min() / 2);
        if (!x) return answer(std::unexpected(x.error()));
        auto y = pixel_arg(args, "y", "set_window_position", std::numeric_limits<int>::min() / 2);
        if (!y) return answer(std::unexpected(y.error()));
        backend_->post([self = shared_from_this(), window, px = *x, py = *y, answer = std::move(answer)] {
            auto r = self->backend_->set_window_position(window, px, py);
            answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
        });
    }

    // A whole pixel count from a JSON number, rounded; anything else, or a value
    // outside `min`..2^30, is the router's argument error.
    static std::expected<int, std::string> pixel_arg(const Json& args, const char* key, std::string_view op, int min) {
        // Read as a double because a page's computed sizes can carry fractions.
        auto v = arg<double>(args, key, op);
        if (!v) return std::unexpected(v.error());
        constexpr double max = 1 << 30;
        // Tested before rounding, which keeps the cast to int in range and shuts out NaN and
        // infinity. With `min` 1, a value of 0.6 is refused although it would round to 1.
        if (!std::isfinite(*v) || *v < min || *v > max)
            return std::unexpected(invalid_args(key, op, "a pixel count from " + std::to_string(min) + " is needed"));
        // Halves round away from zero: 640.5 becomes 641 and -0.5 becomes -1.
        return static_cast<int>(std::lround(*v));
    }

    // The three key facilities differ only in the operation name they hand over, and
    // copilot_key_call chooses the action by that text. Bad arguments are answered at once, all
    // else from the blocking pool.
    void key_get(const std::string&, const Json& args, const Channels&, Responder answer) {
        copilot_key_call("copilot_key_get", args, std::move(answer));
    }
    void key_set(const std::string&, const Json& args, const Channels&, Responder answer) {
        copilot_key_call("copilot_key_set", args, std::move(answer));
    }
    void key_delete(const std::string&, const Json& args, const Channels&, Responder answer) {
        copilot_key_call("copilot_key_delete", args, std::move(answer));
    }

    void key_store_status(const std::string&, const Json&, const Channels&, Responder answer) {
        secret_store_status(std::move(answer));
    }

    // Whether this build has an update server and key at all: a build without them
    // has nothing to check, which is no failure.
    void update_status(const std::string&, const Json&, const Channels&, Responder answer) {
        answer(Json{{"configured", updater_->configured()}});
    }

    // The updater blocks on the network and the disk: it runs on the blocking pool.
    void update_check(const std::string&, const Json&, const Channels&, Responder answer) {
        // The job holds the updater by its own shared pointer and does not touch this object from
        // the pool thread.
        boost::asio::post(vb::blocking_pool(), [updater = updater_, answer = std::move(answer)] {
            auto r = updater->check();
            if (!r) return answer(std::unexpected(r.error()));
            // Null means the check worked and found nothing to offer; a failed check has already
            // been answered as an error above.
            answer(*r ? updater::offer_json(**r, updater->config().current_version) : Json(nullptr));
        });
    }

    // {version, onEvent}: the progress goes to the calling page's channel before the answer.
    void update_install(const std::string&, const Json& args, const Channels& channels, Responder answer) {
        // The version is required, so the page names the release it wants installed instead of
        // getting whatever is newest by then.
        if (!args.is_object() || !args.contains("version") || !args["version"].is_string())
            return answer(std::unexpected(invalid_args("version", "update_install", "a string is needed")));
        std::string version = args["version"].get<std::string>();
        // The channel is made here, before the job is posted, because `channels` is only a
        // reference into this call. Without "onEvent" the pointer stays null and the installation
        // runs without progress messages.
        std::shared_ptr<Channel> events = args.contains("onEvent") && channels ? channels(args["onEvent"]) : nullptr;
        boost::asio::post(vb::blocking_pool(), [updater = updater_, version, events, answer = std::move(answer)] {
            // The sink shares ownership of the channel, so the channel lasts as long as the job
            // that reports to it.
            updater::ProgressSink sink = [events](const Json& e) {
                if (events) events->send(e);
            };
            auto r = updater->install(version, sink);
            answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
        });
    }

    // Exits in order, then the installed program takes this process's place.
    void relaunch(const std::string&, const Json&, const Channels&, Responder answer) {
        const auto& dir = updater_->config().install_dir;
        fs::path program = dir / "velmora";
        // Checked while the application still runs, because after the exit there would be no page
        // left to tell. An empty install folder is refused as well: the program would then be the
        // relative path "velmora", looked up in the current folder.
        if (dir.empty() || ::access(program.c_str(), X_OK) != 0)
            return answer(std::unexpected("cannot restart: " + program.string() + " is not an executable program"));
        // Answered before the exit is posted, since exit_now stops the link that carries the
        // answer.
        answer(Json(nullptr));
        backend_->post([self = shared_from_this(), program] {
            // Set before exit_now, because run() reads it as soon as the loop has ended.
            self->relaunch_program_ = program;
            self->exit_now(0);
        });
    }

    const std::optional<fs::path>& relaunch_program() const { return relaunch_program_; }

    // Reads an optional text argument: absent, of another type, or args that are no object all
    // give "". Callers that need a value must reject the empty text themselves, as the address and
    // path checks do.
    static std::string text_arg(const Json& args, const char* key) {
        return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                                : std::string();
    }

    // --- start and exit
    int start(const RunOptions& options) {
        std::optional<std::uint16_t> port = options.link_port;
        auto link = LinkServer::start(port.value_or(USUAL_LINK_PORT), *this);
        // Only the usual port has a fallback. Without --port a taken 47311 leads to port 0, any
        // free one; with --port 5000 a taken 5000 ends the start, as the caller expects the
        // console exactly there.
        if (!link && !port) link = LinkServer::start(0, *this);
        if (!link) {
            std::fprintf(stderr, "[shell] %s\n", link.error().c_str());
            return 1;
        }
        // The link comes first because the GTK backend needs its origin, and the main window its
        // entry address.
        link_ = *link;

        auto self = shared_from_this();
        if (headless_) {
            backend_ = make_headless_backend();
        } else {
            BackendEvents events{
                .show_requested = [self] { self->backend_->show_main(); },
                .quit_requested = [self] { self->exit_now(0); },
                .all_windows_closed = [self] { self->exit_now(0); },
                .files_dropped =
                    [self](const std::string& label, std::vector<std::string> paths) {
                        self->emit_to(label, "files-dropped", Json{{"paths", std::move(paths)}});
                    },
            };
            // Without a data folder the web view's data goes below the temporary directory, so the
            // window can still open.
            std::string data = data_dir_ ? data_dir_->string() : (fs::temp_directory_path() / "velmora").string();
            auto backend = make_gtk_backend(link_->origin(), data, std::move(events));
            if (!backend) {
                std::fprintf(stderr, "[shell] %s\n", backend.error().c_str());
                return 101;
            }
            backend_ = std::move(*backend);
            // The window is made now, so that the setup hook finds it, but run_loop is what shows
            // it.
            if (auto r = backend_->open_window(MAIN_WINDOW, link_->entry_url(MAIN_WINDOW.label), false); !r) {
                std::fprintf(stderr, "[shell] %s\n", r.error().c_str());
                return 101;
            }
        }
        // The handler runs on the runtime, not the main thread, so it goes through request_exit.
        // It is armed once; the cancel in exit_now also completes it, with an error code, and then
        // nothing is requested.
        signals_.async_wait([self](const boost::system::error_code& ec, int) {
            if (!ec) self->request_exit(0);
        });
        return 0;
    }

    void run_loop() {
        // The main window appears once the setup hook has adjusted it.
        backend_->show_main();
        // Blocks until exit_now calls quit(). The closing event is tracked after that and flushed
        // here, because run() ends with _Exit, which runs no destructors that could still send it.
        backend_->run();
        analytics_->track("app_exited", Json::object());
        analytics_->flush();
    }

    void print_address() {
        // Standard output, not the log: this is how a caller without a display (or
        // a browser beside the window) finds the console; it carries the token.
        std::printf("Velmora console: %s\n", link_->entry_url(MAIN_WINDOW.label).c_str());
        // Into a pipe, standard output is buffered in blocks, so without the flush a waiting
        // caller would not see the address.
        std::fflush(stdout);
    }

    // Meaningful once run_loop has returned; until an exit has begun it is 0.
    int exit_code() const { return exit_code_; }

private:
    // Names the commands that invoke() posts to the main thread. A name added here gets its turn
    // on the event loop and holds it up while it runs.
    bool is_sync(std::string_view cmd) const { return cmd == "stop_macro" || cmd == "fm_cancel"; }

    // Main thread. The one wait that may hold the event loop: at most the clean-up's
    // bound, after which the exit goes ahead whatever is still running.
    void exit_now(int code) {
        // Several sources can ask for an exit, such as a signal, the last window closing or a
        // relaunch. The first call wins and later ones do nothing: after request_exit(3) has been
        // carried out, a closing window's code 0 does not replace the 3.
        if (exiting_.exchange(true)) return;
        exit_code_ = code;
        // The clean-up runs while link and backend are still there. The link stops after it, and
        // quit() comes last because it lets run_loop go on towards the end of the process.
        run_exit_cleanup(*state_, ExitSteps::defaults());
        boost::system::error_code ec;
        // Completes the pending signal wait, which also releases the shared pointer its handler
        // holds.
        signals_.cancel(ec);
        if (link_) link_->stop();
        backend_->quit();
    }

    std::shared_ptr<AppState> state_;
    bool headless_;
    Router router_;
    std::shared_ptr<LinkServer> link_;
    // Null until start() has chosen the headless or the GTK backend.
    std::unique_ptr<WindowBackend> backend_;
    std::unique_ptr<Analytics> analytics_;
    std::unique_ptr<Autostart> autostart_;
    std::optional<fs::path> data_dir_;
    std::optional<fs::path> resource_dir_;
    std::shared_ptr<updater::Updater> updater_;
    // Empty for an ordinary exit; a value makes run() start that program in place of ending.
    std::optional<fs::path> relaunch_program_;
    boost::asio::signal_set signals_;
    // Atomic because start_drag may read it on another thread while exit_now sets it.
    std::atomic<bool> exiting_{false};
    int exit_code_ = 0;
};

// The application context: what is compiled into the program. It is checked on a
// thread of its own with a large stack, as building it once needed.
struct ContextCheck {
    // Written by the checking thread and read only after pthread_join, so it needs no lock. It
    // starts as false, so a check that never finishes its test counts as failed.
    bool ok = false;
};

// Has the signature pthread_create wants, with the result passed through `out`. An exception must
// not leave a thread's function, as that would end the process without the message run() prints,
// so it is turned into a failed check.
void* check_context(void* out) {
    try {
        static_cast<ContextCheck*>(out)->ok = console_file("/index.html").has_value() && window_spec("main");
    } catch (...) {
        static_cast<ContextCheck*>(out)->ok = false;
    }
    return nullptr;
}

// Without a window, no console page may ever load to start the agent server: it
// starts with the program instead, on the port a fresh console asks for, and its
// address is printed beside the console's. A page that loads later finds it running.
// A port that cannot be taken is told on standard error, once, by the start itself.
void start_headless_agent_server(const std::shared_ptr<AppHandle>& app) {
    // Taken from a freshly made state and not written out again, so this start follows that
    // default if it changes.
    const std::uint16_t port = McpServerState{}.port;
    std::expected<void, std::string> started;
    try {
        // Waits for the start to finish, so that the endpoint is printed only once it is there to
        // connect to.
        started = vb::block_on(start_mcp(app, port));
    } catch (const std::exception& e) {
        started = std::unexpected(std::string(e.what()));
    }
    // A failure ends only this step; the console goes on being served without the MCP endpoint.
    if (!started) return;
    std::printf("[mcp] MCP endpoint: http://127.0.0.1:%u/mcp\n", static_cast<unsigned>(port));
    std::fflush(stdout);
}

// The arguments this process was started with, handed on to its successor.
std::vector<std::string>& start_arguments() {
    static std::vector<std::string> args;
    return args;
}

// Every descriptor but the standard three is closed by the exec, so the instance
// lock and the link's port are free for the new program.
void close_on_exec_all() {
    // Marks the descriptors from 3 upwards in one call and closes none yet. Where the kernel does
    // not know the call or the flag it fails, and the same marks are set one by one from the
    // process's descriptor list.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    int own = ::dirfd(d);
    while (auto* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        // atoi gives 0 for "." and "..", so the test for more than 2 skips them together with the
        // standard streams. The descriptor reading this directory is left out, since closedir
        // closes it. The old flags are read first so that only the close-on-exec bit is added.
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(d);
}

}  // namespace

// Does not return: execv replaces the process image under the same process id, or the process ends
// with code 1. It must be called after the clean-up, because no destructor runs on either path.
[[noreturn]] void exec_in_place(const fs::path& program) {
    close_on_exec_all();
    std::vector<std::string> args = start_arguments();
    std::vector<char*> argv;
    // `argv` holds pointers into `name` and `args`, so neither may change or go out of scope
    // before execv. The successor gets the same options as this launch, for example --headless
    // again.
    std::string name = program.string();
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(name.c_str(), argv.data());
    // Reached only when execv has failed. The application has been shut down by then, so reporting
    // the reason and ending is all that is left.
    std::fprintf(stderr, "[updater] cannot start %s: %s\n", name.c_str(), std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace platform

// Uses a router of its own and the static facility table, so it needs no window, link or runtime
// and can answer --list-commands on a machine without a display. The facility names come out
// sorted, as the table is a std::map.
std::string command_list_json() {
    Router router;
    register_commands(router);
    Json facilities = Json::array();
    for (const auto& [name, facility] : platform::ShellApp::facilities()) facilities.push_back(name);
    // The kinds a failed answer may name on the link (a "kind" beside "error").
    Json failure_kinds = Json::array();
    for (auto kind : velmora_base::all_failure_kinds) failure_kinds.push_back(velmora_base::wire_name(kind));
    return Json{{"commands", router.names()}, {"window_facilities", std::move(facilities)},
                {"failure_kinds", std::move(failure_kinds)}}
        .dump(2);
}

// Stops at the first argument it cannot use and returns its text; options seen before are then
// discarded. When an option is repeated, the last value counts.
std::expected<RunOptions, std::string> parse_args(int argc, char** argv) {
    auto port = [](std::string_view v) -> std::expected<std::uint16_t, std::string> {
        unsigned long n = 0;
        for (char c : v) {
            // The limit is tested before the next digit is added, so `n` never exceeds 65535 * 10
            // + 9 and cannot overflow however long the text is. "655360" has reached 65536 after
            // five digits and is refused at the sixth.
            if (c < '0' || c > '9' || n > 65535) return std::unexpected("invalid port " + std::string(v));
            n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        // Catches what the loop lets through: an empty text, and a value that passes the limit
        // with its last digit, such as "99999". 0 is accepted and means any free port.
        if (v.empty() || n > 65535) return std::unexpected("invalid port " + std::string(v));
        return static_cast<std::uint16_t>(n);
    };
    RunOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--list-commands") {
            o.list_commands = true;
        } else if (a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if ((a == "--port" || a == "--scrcpy-port") && i + 1 < argc) {
            // Consumes the next argument as the value. A port option in last place has none, does
            // not enter this branch and is reported as an unknown argument.
            auto n = port(argv[++i]);
            if (!n) return std::unexpected(n.error());
            (a == "--port" ? o.link_port : o.scrcpy_port) = *n;
        } else {
            return std::unexpected("unknown argument " + std::string(a) +
                                   " (known: --headless, --port N, --scrcpy-port N, --list-commands, --help, --version)");
        }
    }
    return o;
}

// The port 47311 is written out here by hand, so it has to change together with USUAL_LINK_PORT.
std::string usage_text() {
    return "Usage: velmora [--headless] [--port N] [--scrcpy-port N]\n"
           "       velmora --list-commands | --help | --version\n"
           "\n"
           "Velmora mirrors a phone plugged into this computer, forwards input to it, and\n"
           "serves it to AI agents as the tools of an MCP server on 127.0.0.1.\n"
           "\n"
           "  --headless       no window: serve the console and the MCP server, and print\n"
           "                   both addresses (the console's carries this launch's token)\n"
           "  --port N         serve the console on 127.0.0.1 port N (0: any free port);\n"
           "                   without it 47311, or any free port when that one is taken\n"
           "  --scrcpy-port N  take the Android mirror's connections on local port N\n"
           "                   (0: any free port); without it 27183\n"
           "  --list-commands  print the names the console may call, as JSON, and exit\n"
           "  --help           print this text and exit\n"
           "  --version        print the version and exit\n"
           "\n"
           "The first start registers Velmora to start at login, once (the entry\n"
           "~/.config/autostart/com.draveno.velmora.desktop; delete it to stop that), and\n"
           "keeps its data in ~/.local/share/com.draveno.velmora (macros in macros/,\n"
           "developer disk images in developer-images/). Diagnostics go to standard error,\n"
           "or to velmora.log in ~/Library/Application Support while the file\n"
           "logging-enabled is there (VELMORA_LOG_STDERR keeps them on standard error).\n";
}

// Does not return: each path ends in _Exit or exec_in_place, which is why app_main has no return
// after it. The order matters: the context check and the single-instance test come before the link
// takes a port, and setup follows start(), since AppHandle methods such as build_tray use the
// backend that start() makes.
void run(const RunOptions& options) {
    // Comes first so that the messages of the later steps already reach the log file when logging
    // is enabled.
    start_file_logging(log_dir(), std::getenv(std::string(LOG_STDERR_ENV).c_str()) != nullptr);
    if (options.scrcpy_port) session_options().scrcpy_port = *options.scrcpy_port;

    auto state = AppState::create();
    auto app = std::make_shared<platform::ShellApp>(state, options.headless);

    // Check the compiled-in context on an 8 MiB stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    platform::ContextCheck check;
    // The thread writes into `check` on this function's stack; that holds because the join below
    // waits for it before the function goes on.
    if (pthread_create(&thread, &attr, platform::check_context, &check) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::_Exit(101);
    }
    pthread_setname_np(thread, "ctx-creation");
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (!check.ok) {
        std::fputs("[shell] the generated application context panicked during creation\n", stderr);
        std::_Exit(101);
    }

    // The result stays in scope until the process ends, keeping this instance registered. The
    // callback holds only a weak pointer, so a late request from another launch finds either a
    // living application or nothing to do.
    auto instance = platform::acquire_single_instance(platform::instance_dir(), [weak = std::weak_ptr(app)] {
        if (auto a = weak.lock()) a->show_main_window();
    });
    // Another instance is a normal outcome, hence exit code 0. Leaving here, before start(), also
    // means the second launch does not fall back to another port and serve a second console.
    if (instance && instance->other_running) {
        std::fputs("[shell] Velmora is already running; its window was asked to come forward\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
    }
    // Failing to set up the single-instance check is tolerated: the program runs on without it.
    if (!instance) std::fprintf(stderr, "[shell] single instance not available: %s\n", instance.error().c_str());

    if (int rc = app->start(options); rc != 0) {
        std::fflush(stderr);
        std::_Exit(rc);
    }
    if (auto r = setup_app(app); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    // Printed after setup has succeeded, so a caller that reads the address does not get one for a
    // start that is then given up.
    app->print_address();
    if (options.headless) platform::start_headless_agent_server(app);

    app->run_loop();
    int code = app->exit_code();
    // _Exit and a successful execv do not flush the C streams, so buffered lines would be lost
    // without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // Comes after the loop has ended, and so after exit_now has done the clean-up.
    if (const auto& program = app->relaunch_program()) platform::exec_in_place(*program);
    // Whatever the clean-up left running ends with the process.
    std::_Exit(code);
}

int app_main(int argc, char** argv) {
    // Recorded before parsing and unchanged, so a relaunch passes on exactly what was given. Index
    // 0, the program name, is left out.
    for (int i = 1; i < argc; ++i) platform::start_arguments().emplace_back(argv[i]);
    auto options = parse_args(argc, argv);
    if (!options) {
        std::fprintf(stderr, "velmora: %s\n", options.error().c_str());
        return 2;
    }
    // Before any thread starts: the web processes inherit the search path of the
    // program's own GStreamer elements from this environment.
    if (!options->headless) platform::add_gstreamer_plugins(platform::executable_dir());
    // The informational options are tried in this order and the first one set wins: "--version
    // --help" prints the help. They return before the runtime is built and before run() looks for
    // another instance, so they work beside a running Velmora.
    if (options->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("%s %s\n", std::string(PRODUCT_NAME).c_str(), std::string(VERSION).c_str());
        return 0;
    }
    if (options->list_commands) {
        std::printf("%s\n", command_list_json().c_str());
        return 0;
    }
    // Builds the runtime here so that a failure ends in a message and code 101 instead of an
    // exception inside run(), where the application already relies on it.
    try {
        (void)velmora_base::runtime();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    run(*options);
}

}  // namespace app_lib
