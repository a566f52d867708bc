// The window shell's application: it owns the link, the windows (or none when
// headless), the command router and the run loop, and carries out start and exit.
#include "app_lib/image_progress.hpp"
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"

#include "console_files.hpp"
#include "desktop.hpp"
#include "link.hpp"
#include "media_probe.hpp"
#include "secret_store.hpp"
#include "window_backend.hpp"

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace app_lib {
namespace platform {
namespace {
namespace vb = velmora_base;
namespace fs = std::filesystem;

// The port the console is usually served on: the console's local storage belongs to
// its origin, so a stable port keeps the settings from one start to the next.
constexpr std::uint16_t USUAL_LINK_PORT = 47311;

std::string file_uri(const fs::path& p) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class ShellApp final : public AppHandle, public LinkHooks, public std::enable_shared_from_this<ShellApp> {
public:
    ShellApp(std::shared_ptr<AppState> state, bool headless)
        : state_(std::move(state)), headless_(headless), signals_(vb::runtime_executor(), SIGINT, SIGTERM) {
        register_commands(router_);
        analytics_ = make_silent_analytics();
        auto exe_dir = executable_dir();
        resource_dir_ = exe_dir;
        autostart_ = make_xdg_autostart(exe_dir ? *exe_dir / "velmora" : fs::path("velmora"));
        data_dir_ = data_dir_from_env();
    }

    // --- AppHandle
    AppState& state() override { return *state_; }
    std::shared_ptr<AppState> shared_state() override { return state_; }

    void emit_all(std::string_view event, const Json& payload) override {
        if (link_) link_->broadcast(event, payload);
    }

    vb::Task<std::expected<void, std::string>> open_window(const WindowSpec& wspec) override {
        auto [tx, rx] = vb::Oneshot<std::expected<void, std::string>>::make();
        auto sender = std::make_shared<decltype(tx)>(std::move(tx));
        auto self = shared_from_this();
        backend_->post([self, &wspec, sender] { sender->send(self->backend_->open_window(wspec, self->link_->entry_url(wspec.label))); });
        auto r = co_await rx.recv();
        if (!r) co_return std::unexpected(std::string("the application is closing"));
        co_return *r;
    }

    void show_main_window() override {
        auto self = shared_from_this();
        backend_->post([self] {
            if (self->headless_) std::fputs("[shell] another launch asked for the main window\n", stderr);
            self->backend_->show_main();
        });
    }

    void request_exit(int code) override {
        auto self = shared_from_this();
        backend_->post([self, code] { self->exit_now(code); });
    }

    std::optional<fs::path> app_data_dir() const override { return data_dir_; }
    std::optional<fs::path> resource_dir() const override { return resource_dir_; }
    std::expected<void, std::string> open_url(const std::string& url) override {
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
        CommandEnv env{shared_from_this(), window, std::move(channels)};
        // Synchronous commands run on the main thread; the rest go straight to the
        // runtime from here.
        if (router_.contains(cmd) && is_sync(cmd)) {
            auto self = shared_from_this();
            backend_->post([self, cmd, args = std::move(args), env = std::move(env), answer = std::move(answer)]() mutable {
                self->router_.invoke(cmd, std::move(args), std::move(env), std::move(answer));
            });
            return;
        }
        router_.invoke(cmd, std::move(args), std::move(env), std::move(answer));
    }

    void shell_call(const std::string& window, const std::string& op, Json args, Responder answer) override {
        auto self = shared_from_this();
        auto text = [&](const char* key) -> std::string {
            return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
        };
        if (op == "app_info") {
            answer(Json{{"name", PRODUCT_NAME}, {"version", VERSION}, {"identifier", IDENTIFIER}, {"window", window}});
        } else if (op == "open_url") {
            std::string url = text("url");
            if (!is_web_address(url)) return answer(std::unexpected("only http and https addresses are opened"));
            backend_->post([self, url, answer = std::move(answer)] {
                auto r = self->backend_->open_uri(url);
                answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
            });
        } else if (op == "reveal") {
            fs::path path = text("path");
            if (!path.is_absolute()) return answer(std::unexpected("an absolute path is needed"));
            backend_->post([self, path, answer = std::move(answer)] {
                auto r = self->backend_->open_uri(file_uri(path.parent_path()));
                answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
            });
        } else if (op == "pick_folder" || op == "pick_file") {
            bool folder = op == "pick_folder";
            std::string title = text("title");
            backend_->post([self, folder, title, answer = std::move(answer)] {
                self->backend_->pick_path(folder, title, [answer](std::expected<std::optional<std::string>, std::string> r) {
                    if (!r) return answer(std::unexpected(r.error()));
                    answer(*r ? Json(**r) : Json(nullptr));
                });
            });
        } else if (is_copilot_key_op(op)) {
            copilot_key_call(op, args, std::move(answer));
        } else if (op == "set_always_on_top") {
            // Acts on the window that asks, never on another.
            if (!args.is_object() || !args.contains("alwaysOnTop") || !args["alwaysOnTop"].is_boolean())
                return answer(std::unexpected(invalid_args("alwaysOnTop", op, "a boolean is needed")));
            bool on = args["alwaysOnTop"].get<bool>();
            backend_->post([self, window, on, answer = std::move(answer)] {
                auto r = self->backend_->set_always_on_top(window, on);
                answer(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
            });
        } else {
            answer(std::unexpected("unknown window-shell facility " + op));
        }
    }

    // --- start and exit
    int start(const RunOptions& options) {
        std::optional<std::uint16_t> port = options.link_port;
        auto link = LinkServer::start(port.value_or(USUAL_LINK_PORT), *this);
        if (!link && !port) link = LinkServer::start(0, *this);
        if (!link) {
            std::fprintf(stderr, "[shell] %s\n", link.error().c_str());
            return 1;
        }
        link_ = *link;

        auto self = shared_from_this();
        if (headless_) {
            backend_ = make_headless_backend();
        } else {
            BackendEvents events{
                .show_requested = [self] { self->backend_->show_main(); },
                .quit_requested = [self] { self->exit_now(0); },
                .all_windows_closed = [self] { self->exit_now(0); },
            };
            std::string data = data_dir_ ? data_dir_->string() : (fs::temp_directory_path() / "velmora").string();
            auto backend = make_gtk_backend(link_->origin(), data, std::move(events));
            if (!backend) {
                std::fprintf(stderr, "[shell] %s\n", backend.error().c_str());
                return 101;
            }
            backend_ = std::move(*backend);
            if (auto r = backend_->open_window(MAIN_WINDOW, link_->entry_url(MAIN_WINDOW.label), false); !r) {
                std::fprintf(stderr, "[shell] %s\n", r.error().c_str());
                return 101;
            }
        }
        signals_.async_wait([self](const boost::system::error_code& ec, int) {
            if (!ec) self->request_exit(0);
        });
        return 0;
    }

    void run_loop() {
        // The main window appears once the setup hook has adjusted it.
        backend_->show_main();
        backend_->run();
        analytics_->track("app_exited", Json::object());
        analytics_->flush();
    }

    void print_address() {
        // Standard output, not the log: this is how a caller without a display (or
        // a browser beside the window) finds the console; it carries the token.
        std::printf("Velmora console: %s\n", link_->entry_url(MAIN_WINDOW.label).c_str());
        std::fflush(stdout);
    }

    int exit_code() const { return exit_code_; }

private:
    bool is_sync(std::string_view cmd) const { return cmd == "stop_macro" || cmd == "fm_cancel"; }

    // Main thread. The one wait that may hold the event loop: at most the clean-up's
    // bound, after which the exit goes ahead whatever is still running.
    void exit_now(int code) {
        if (exiting_.exchange(true)) return;
        exit_code_ = code;
        run_exit_cleanup(*state_, ExitSteps::defaults());
        boost::system::error_code ec;
        signals_.cancel(ec);
        if (link_) link_->stop();
        backend_->quit();
    }

    std::shared_ptr<AppState> state_;
    bool headless_;
    Router router_;
    std::shared_ptr<LinkServer> link_;
    std::unique_ptr<WindowBackend> backend_;
    std::unique_ptr<Analytics> analytics_;
    std::unique_ptr<Autostart> autostart_;
    std::optional<fs::path> data_dir_;
    std::optional<fs::path> resource_dir_;
    boost::asio::signal_set signals_;
    std::atomic<bool> exiting_{false};
    int exit_code_ = 0;
};

// The application context: what is compiled into the program. It is checked on a
// thread of its own with a large stack, as building it once needed.
struct ContextCheck {
    bool ok = false;
};

void* check_context(void* out) {
    try {
        static_cast<ContextCheck*>(out)->ok = console_file("/index.html").has_value() && window_spec("main");
    } catch (...) {
        static_cast<ContextCheck*>(out)->ok = false;
    }
    return nullptr;
}

}  // namespace
}  // namespace platform

std::expected<RunOptions, std::string> parse_args(int argc, char** argv) {
    RunOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--port" && i + 1 < argc) {
            std::string_view v = argv[++i];
            unsigned long n = 0;
            for (char c : v) {
                if (c < '0' || c > '9' || n > 65535) return std::unexpected("invalid port " + std::string(v));
                n = n * 10 + static_cast<unsigned long>(c - '0');
            }
            if (v.empty() || n > 65535) return std::unexpected("invalid port " + std::string(v));
            o.link_port = static_cast<std::uint16_t>(n);
        } else {
            return std::unexpected("unknown argument " + std::string(a) + " (known: --headless, --port N)");
        }
    }
    return o;
}

void run(const RunOptions& options) {
    start_file_logging(log_dir(), std::getenv(std::string(LOG_STDERR_ENV).c_str()) != nullptr);

    auto state = AppState::create();
    auto app = std::make_shared<platform::ShellApp>(state, options.headless);

    // Check the compiled-in context on an 8 MiB stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    platform::ContextCheck check;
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

    auto instance = platform::acquire_single_instance(platform::instance_dir(), [weak = std::weak_ptr(app)] {
        if (auto a = weak.lock()) a->show_main_window();
    });
    if (instance && instance->other_running) {
        std::fputs("[shell] Velmora is already running; its window was asked to come forward\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
    }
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
    app->print_address();

    app->run_loop();
    int code = app->exit_code();
    std::fflush(stdout);
    std::fflush(stderr);
    // Whatever the clean-up left running ends with the process.
    std::_Exit(code);
}

int app_main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    if (!options) {
        std::fprintf(stderr, "velmora: %s\n", options.error().c_str());
        return 2;
    }
    // Before any thread starts: the web processes inherit the search path of the
    // program's own GStreamer elements from this environment.
    if (!options->headless) platform::add_gstreamer_plugins(platform::executable_dir());
    try {
        (void)velmora_base::runtime();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    run(*options);
}

}  // namespace app_lib
