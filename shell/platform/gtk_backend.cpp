// The only source that sees GTK, WebKitGTK and the tray indicator. It is built into
// the window module (libvelmora_window.so), which the program loads only when it
// opens a window; it uses nothing of the program's but what the module is handed.
#include "downloads.hpp"
#include "media_probe.hpp"
#include "window_backend.hpp"

#include "app_lib/identity.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>

namespace app_lib::platform {
namespace {

// An icon theme name, not a file path; the windows and the tray share it.
constexpr const char* ICON_NAME = "phone";

// Where a page's downloads go: the program's answer, handed over when the backend is
// made (WebKit's download signals carry no backend to ask).
std::function<std::filesystem::path()>& download_folder_source() {
    // Built on first use and empty until `make_backend` fills it, which is why
    // `on_decide_destination` tests it before calling.
    static std::function<std::filesystem::path()> source;
    return source;
}

// G_SOURCE_REMOVE makes this a single run. The function is not deleted here: GLib calls
// `free_posted` when it drops the source, which also covers a source removed before it ran.
gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Except for `post`, the methods work on GTK objects and belong on the thread that runs
// `gtk_main`. The signal handlers are static functions that find the backend through their user
// data pointer, so the backend has to outlive its windows. A window is in `windows_` from
// `open_window` until its "destroy" signal, hidden or not.
class GtkBackend final : public WindowBackend {
public:
    GtkBackend(std::string origin, std::string data_dir, BackendEvents events)
        : origin_(std::move(origin)), events_(std::move(events)) {
        // One context for every window, so the windows share the console's local
        // storage, kept below the application data folder.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", (data_dir + "/webview").c_str(), "base-cache-directory",
            (data_dir + "/webview-cache").c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data);
        // The context holds its own reference to the data manager, so ours can go at once.
        g_object_unref(data);
        // Connected to the shared context, so this one handler sees the downloads of every window.
        g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
        gtk_window_set_default_icon_name(ICON_NAME);
    }

    ~GtkBackend() override {
        if (context_) g_object_unref(context_);
    }

    // `make_backend` creates this object only after GTK has opened a display, so the answer is
    // fixed.
    bool has_display() const override { return true; }

    void post(std::function<void()> fn) override {
        // Safe to reach from other threads: GLib queues the function for the main loop. The
        // default priority, higher than the usual one for idle work, keeps redraws from holding it
        // back.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    }

    void run() override { gtk_main(); }
    // Ends the innermost running `gtk_main`, so one has to be running; another thread gets here
    // through `post`.
    void quit() override { gtk_main_quit(); }

    std::expected<void, std::string> open_window(const WindowSpec& wspec, const std::string& url, bool show) override {
        // A label has at most one window. Asking for it again brings that window to the front,
        // without loading `url` and even when `show` is false.
        if (auto it = windows_.find(std::string(wspec.label)); it != windows_.end()) {
            present(it->second);
            return {};
        }
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), std::string(wspec.title).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), wspec.width, wspec.height);
        // The flag passed with the hints says which fields count; the others stay zero and are
        // ignored.
        GdkGeometry hints{};
        hints.min_width = wspec.min_width;
        hints.min_height = wspec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

        // A web view takes its context only at construction, hence `g_object_new` with the
        // property instead of a setter afterwards.
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        if (wspec.label == "main") g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load_changed), this);
        if (wspec.label == "file-manager") {
            // The page sees dropped files without their paths: the shell reads the
            // drop's uri list and hands the paths over. The page's own handlers run
            // on as before.
            g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drop_data), this);
            g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
        }
        gtk_container_add(GTK_CONTAINER(window), view);

        // The window owns this string and deletes it with its data. The handlers read it back to
        // learn which window they were called for, as GTK hands them only the widget.
        auto* label = new std::string(wspec.label);
        g_object_set_data_full(G_OBJECT(window), "velmora-label", label,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
        // A plain pointer: GTK owns top-level windows, and `on_destroy` takes the entry out before
        // it could dangle.
        windows_[*label] = window;

        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
        // The view is made visible apart from its window, so a window opened hidden has its
        // content ready when `present` shows it later. `gtk_widget_show_all` on the window would
        // put it on the screen whatever `show` says.
        gtk_widget_show_all(view);
        if (show) gtk_widget_show(window);
        return {};
    }

    std::expected<void, std::string> set_always_on_top(const std::string& label, bool on) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected("no window " + label);
        // A request to the window manager, which may not follow it; success here means only that
        // the window exists.
        gtk_window_set_keep_above(GTK_WINDOW(it->second), on ? TRUE : FALSE);
        return {};
    }

    std::expected<WindowMetrics, std::string> window_metrics(const std::string& label) override {
        auto window = shown_window(label);
        if (!window) return std::unexpected(window.error());
        GtkWidget* w = *window;
        // GTK counts in logical pixels and the result is in device pixels: at scale 2 a frame 800
        // wide is reported as 1600.
        const int scale = gtk_widget_get_scale_factor(w);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gtk_widget_get_window(w), &frame);
        // The viewport is the web view's own allocation: the title bar, drawn by GTK
        // or by the window manager, is frame, not page.
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
        int inner_w = 0, inner_h = 0;
        if (view) {
            inner_w = gtk_widget_get_allocated_width(view);
            inner_h = gtk_widget_get_allocated_height(view);
        } else {
            // Without a child widget the window's own size stands in for the viewport.
            gtk_window_get_size(GTK_WINDOW(w), &inner_w, &inner_h);
        }
        // The outer rectangle's corner, the same rectangle as the outer size: a window
        // that draws its own title bar has a margin around it that the size counts, so
        // a position without it would leave a window kept on the monitor short of the
        // work area's far edges by that margin.
        return WindowMetrics{.outer_width = frame.width * scale,
                             .outer_height = frame.height * scale,
                             .inner_width = inner_w * scale,
                             .inner_height = inner_h * scale,
                             .x = frame.x * scale,
                             .y = frame.y * scale,
                             .scale_factor = static_cast<double>(scale)};
    }

    std::expected<MonitorArea, std::string> current_monitor(const std::string& label) override {
        auto window = shown_window(label);
        if (!window) return std::unexpected(window.error());
        GdkDisplay* display = gtk_widget_get_display(*window);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(*window));
        if (!monitor) return std::unexpected("no monitor holds the window " + label);
        GdkRectangle area{};
        // The work area leaves out panels and docks, so it can be smaller than the monitor and
        // need not start at its corner.
        gdk_monitor_get_workarea(monitor, &area);
        // The monitor's own factor turns the area into device pixels, the unit of
        // `window_metrics`: 1920 by 1040 at scale 2 becomes 3840 by 2080.
        const int scale = gdk_monitor_get_scale_factor(monitor);
        return MonitorArea{.x = area.x * scale,
                           .y = area.y * scale,
                           .width = area.width * scale,
                           .height = area.height * scale,
                           .scale_factor = static_cast<double>(scale)};
    }

    std::expected<void, std::string> set_window_size(const std::string& label, int width, int height) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected("no window " + label);
        // The size is passed on in logical pixels, unlike the position, which
        // `set_window_position` divides by the scale: at scale 2 a width of 400 covers 800 device
        // pixels.
        gtk_window_resize(GTK_WINDOW(it->second), width, height);
        return {};
    }

    std::expected<void, std::string> set_window_position(const std::string& label, int x, int y) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected("no window " + label);
        const int scale = gtk_widget_get_scale_factor(it->second);
        // `gtk_window_move` places the window without the margin of a drawn title
        // bar; the position asked for is the outer corner that `window_metrics` reads.
        int dx = 0, dy = 0;
        // A window that is not visible has no frame to measure; its offset stays 0.
        if (GdkWindow* gdk = gtk_widget_get_window(it->second); gdk && gtk_widget_get_visible(it->second)) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            int gx = 0, gy = 0;
            gtk_window_get_position(GTK_WINDOW(it->second), &gx, &gy);
            // Say the scale is 2, the frame starts at 90 and GTK reports 116: `dx` is 26. A
            // request for x = 200 then moves the window to 100 + 26 = 126, which puts the frame at
            // 100, or 200 in device pixels.
            dx = gx - frame.x;
            dy = gy - frame.y;
        }
        // The division drops the remainder: at scale 2, x = 201 lands where 200 does.
        gtk_window_move(GTK_WINDOW(it->second), x / scale + dx, y / scale + dy);
        return {};
    }

    void show_main() override {
        if (auto it = windows_.find("main"); it != windows_.end()) present(it->second);
    }

    void hide_main_zoom_button() override {
        // GTK draws the title bar itself through a header bar, whose layout names
        // the buttons it shows: no maximise button.
        auto it = windows_.find("main");
        if (it == windows_.end()) return;
        GtkWidget* bar = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
        // Copied once: the bar shows the title the window has at this moment.
        gtk_header_bar_set_title(GTK_HEADER_BAR(bar), gtk_window_get_title(GTK_WINDOW(it->second)));
        // Names before the colon go to the start of the bar, those after it to the end.
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "menu:minimize,close");
        gtk_widget_show(bar);
        // Call this before the main window is shown: GTK expects a title bar of one's own to be
        // set while the window is not yet realized.
        gtk_window_set_titlebar(GTK_WINDOW(it->second), bar);
    }

    void watch_main_window_close() override {
        // Applies to the main window that exists now; without one nothing is remembered for later.
        // Each call connects the handler again, so one call per window is enough.
        auto it = windows_.find("main");
        if (it == windows_.end()) return;
        g_signal_connect(it->second, "delete-event", G_CALLBACK(on_main_delete), this);
    }

    std::expected<void, std::string> build_tray() override {
        // The indicator reports no clicks on the icon itself: its menu's "show" item
        // is how the main window is brought back.
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* show = gtk_menu_item_new_with_label("显示主界面");
        GtkWidget* quit = gtk_menu_item_new_with_label("退出");
        g_signal_connect(show, "activate", G_CALLBACK(on_tray_show), this);
        g_signal_connect(quit, "activate", G_CALLBACK(on_tray_quit), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
        // For a menu this makes the items visible and leaves the menu itself closed.
        gtk_widget_show_all(menu);
        tray_ = app_indicator_new("main-tray", ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!tray_) return std::unexpected("cannot create the tray icon");
        app_indicator_set_title(tray_, "Velmora");
        app_indicator_set_menu(tray_, GTK_MENU(menu));
        // An indicator starts out passive, that is hidden, so it is made active once its menu is
        // in place.
        app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void pick_path(bool folder, const std::string& title,
                   std::function<void(std::expected<std::optional<std::string>, std::string>)> done) override {
        // Returns without waiting for the user; `done` is called from the main loop when the
        // dialog is answered. Without a main window the dialog simply has no parent.
        GtkWindow* parent = nullptr;
        if (auto it = windows_.find("main"); it != windows_.end()) parent = GTK_WINDOW(it->second);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            nullptr, nullptr);
        // On the heap because it has to outlast this call. `on_dialog_response` deletes it and
        // drops our reference to the dialog, which no parent window owns.
        auto* cb = new std::function<void(std::expected<std::optional<std::string>, std::string>)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void pick_paths(PickKind kind, const std::string& title, const std::string& name,
                    std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
        GtkWindow* parent = nullptr;
        // The file manager's window is preferred as parent, then the main one; with neither, the
        // dialog stands alone.
        if (auto it = windows_.find("file-manager"); it != windows_.end()) parent = GTK_WINDOW(it->second);
        else if (auto main = windows_.find("main"); main != windows_.end()) parent = GTK_WINDOW(main->second);
        const bool save = kind == PickKind::save;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        // Saving yields a single name, and GTK asks before an existing file is chosen; several
        // files can be picked only when opening.
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        } else {
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
        }
        // Passed to `on_paths_response`, which casts it back to exactly this function type and
        // deletes it; the two have to be changed together.
        auto* cb = new std::function<void(std::expected<std::vector<std::string>, std::string>)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(on_paths_response), cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // The drag leaves from the window itself: the web view's own drag handlers belong
    // to the page, and a drag they did not start would confuse them.
    std::expected<void, std::string> start_drag(const std::string& label, const std::vector<std::string>& paths,
                                                const std::string& png) override {
        auto window = shown_window(label);
        if (!window) return std::unexpected(window.error());
        auto uris = std::make_unique<std::vector<std::string>>();
        // All paths become uris before anything on the window changes. One that cannot, such as a
        // relative path, ends the call with the list of the previous drag still in place.
        for (const auto& p : paths) {
            GError* error = nullptr;
            char* uri = g_filename_to_uri(p.c_str(), nullptr, &error);
            if (!uri) {
                std::string text = error ? error->message : "cannot name " + p;
                if (error) g_error_free(error);
                return std::unexpected(text);
            }
            uris->emplace_back(uri);
            g_free(uri);
        }
        // The handler is connected once per window; without the mark a second drag would add
        // another, and each request for the data would be answered twice.
        if (!g_object_get_data(G_OBJECT(*window), "velmora-drag-hooked")) {
            g_object_set_data(G_OBJECT(*window), "velmora-drag-hooked", GINT_TO_POINTER(1));
            g_signal_connect(*window, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
        }
        // The list has to outlive this call, because the target asks for the data later, through
        // `on_drag_data_get`. Setting it deletes the list of the previous drag.
        g_object_set_data_full(G_OBJECT(*window), "velmora-drag-uris", uris.release(),
                               [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });

        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        // A copy that we free, or null when no event is being handled, as in a function run
        // through `post`.
        GdkEvent* event = gtk_get_current_event();
        // Button 1 is the primary one, and the coordinates of -1 leave the starting point to GTK.
        GdkDragContext* context =
            gtk_drag_begin_with_coordinates(*window, targets, GDK_ACTION_COPY, 1, event, -1, -1);
        gtk_target_list_unref(targets);
        if (event) gdk_event_free(event);
        if (!context) return std::unexpected(std::string("the drag could not start"));

        // The drag is already under way, so the picture is optional: data that is no readable PNG
        // leaves GTK's default icon, and the call still succeeds.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader) {
            if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                // Half the width and height put the pointer in the middle: a 64 by 48 picture gets
                // its hot spot at 32, 24. The loader owns the picture, so it is not released here.
                if (GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader))
                    gtk_drag_set_icon_pixbuf(context, picture, gdk_pixbuf_get_width(picture) / 2,
                                             gdk_pixbuf_get_height(picture) / 2);
            } else {
                // A loader must be closed before its last reference goes, also after a failed
                // write; closing it a second time is allowed.
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            g_object_unref(loader);
        }
        return {};
    }

    std::expected<void, std::string> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            // The error is ours to free, so its text is copied first.
            std::string text = error ? error->message : "cannot open " + uri;
            if (error) g_error_free(error);
            return std::unexpected(text);
        }
        return {};
    }

private:
    // A window that is on the screen: hidden ones have no frame or monitor to tell.
    std::expected<GtkWidget*, std::string> shown_window(const std::string& label) {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected("no window " + label);
        // Being realized is what counts here: only then is there a `GdkWindow`, which the callers
        // pass straight to GDK.
        if (!gtk_widget_get_realized(it->second) || !gtk_widget_get_window(it->second))
            return std::unexpected("the window " + label + " is not shown");
        return it->second;
    }

    static void on_drag_data_get(GtkWidget* widget, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        auto* uris = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(widget), "velmora-drag-uris"));
        if (!uris) return;
        // Borrowed pointers into the stored strings, ended by the null that GTK looks for. GTK
        // makes its own copy, so the array may go when this returns.
        std::vector<gchar*> list;
        for (auto& u : *uris) list.push_back(u.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
    }

    static void present(GtkWidget* window) {
        // The window may be hidden or minimised: it is first made visible, then restored, then
        // raised with a request for focus.
        gtk_widget_show(window);
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_window_present(GTK_WINDOW(window));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        // The windows only ever show the console; other pages are opened through
        // the opener by the console itself.
        auto* backend = static_cast<GtkBackend*>(self);
        // A page's request for a new window is refused, so windows come only from `open_window`,
        // which registers them under a label.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            std::string_view u = uri ? uri : "";
            // The console's downloads: bytes it made itself, saved like a browser
            // would save them instead of being dropped as a foreign page.
            if (u.starts_with("blob:") || u.starts_with("data:")) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            // The slash is part of the test because an origin can be the beginning of another:
            // without it, port 80 would also let port 8080 on the same host through. The bare
            // origin is therefore compared separately.
            if (!(u.starts_with(backend->origin_ + "/") || u == backend->origin_)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // The media probe runs once, in the first main page that finishes loading.
    static void on_main_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        if (event != WEBKIT_LOAD_FINISHED || backend->media_probed_) return;
        // Set before the script starts, not when it answers, so a reload in between does not start
        // a second probe.
        backend->media_probed_ = true;
        // The -1 says that the script ends at its NUL. The call returns at once, and the outcome
        // arrives in `on_media_probed`.
        webkit_web_view_call_async_javascript_function(view, MEDIA_PROBE_SCRIPT, -1, nullptr, nullptr, nullptr,
                                                       nullptr, on_media_probed, nullptr);
    }

    static void on_media_probed(GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // Stays empty when the script fails and also when it returns something other than a
        // string; only the first case fills `failure`.
        std::optional<std::string> answer;
        std::string failure;
        if (!value) {
            failure = error ? error->message : "no answer";
        } else if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            answer = text;
            g_free(text);
        }
        if (error) g_error_free(error);
        if (value) {
            // The answer brings a JavaScript engine into this process; releasing its
            // context tears the engine down, and in the sanitized test build that
            // teardown runs into our own instrumented copy of the standard library's
            // shared-pointer code and is reported as a fault. The probe runs once:
            // keep the one context for the life of the process.
            static JSCContext* kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
            (void)kept;
            g_object_unref(value);
        }
        for (const auto& line : media_log_lines(answer, failure)) std::fprintf(stderr, "%s\n", line.c_str());
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    }

    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
        const auto& source = download_folder_source();
        // The source is asked for each download, not once at the start.
        const auto folder = source ? source() : std::filesystem::temp_directory_path() / "velmora";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const auto path = free_path(folder, suggested ? suggested : "");
        // WebKit takes the destination as a file uri here, and `on_download_finished` turns it
        // back into a path for its message.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) {
            // Without a uri there is nowhere to write, so the download is ended instead of being
            // left without a destination.
            webkit_download_cancel(download);
            return TRUE;
        }
        // `free_path` only saw that the name was free at that moment. If a file turns up there
        // before WebKit creates its own, the download fails and that file is kept.
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
        return TRUE;
    }

    static void on_download_finished(WebKitDownload* download, gpointer) {
        // "finished" follows "failed" too; a failure has had its own line.
        if (g_object_get_data(G_OBJECT(download), "velmora-failed")) return;
        const gchar* uri = webkit_download_get_destination(download);
        // Null when there is no destination or it is no file uri; the message then says
        // "(unknown)", and `g_free` accepts the null.
        gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
        std::fprintf(stderr, "[shell] download saved to %s\n", path ? path : "(unknown)");
        g_free(path);
    }

    static void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
        // Both signals come from the same download object, so the mark on it is how
        // `on_download_finished` knows to stay quiet. A cancelled download is reported here as
        // well.
        g_object_set_data(G_OBJECT(download), "velmora-failed", GINT_TO_POINTER(1));
        std::fprintf(stderr, "[shell] download failed: %s\n", error ? error->message : "unknown error");
    }

    static void on_destroy(GtkWidget* window, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(window), "velmora-label"));
        // The entry goes before the test for emptiness, so the last window's closing is noticed in
        // its own handler. Hidden windows still count as open.
        if (label) backend->windows_.erase(*label);
        if (backend->windows_.empty() && backend->events_.all_windows_closed) backend->events_.all_windows_closed();
    }

    static gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        for (const char* label : {"settings", "file-manager"}) {
            // Only a request to close, as from the title bar's button: the main loop handles it
            // later, and the entry leaves `windows_` through `on_destroy`, not during this loop.
            if (auto it = backend->windows_.find(label); it != backend->windows_.end()) gtk_window_close(GTK_WINDOW(it->second));
        }
        return FALSE;  // the main window's own close goes ahead
    }

    static void on_tray_show(GtkMenuItem*, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        // Passes the wish on without touching the window; the receiver can use `show_main` for
        // that.
        if (backend->events_.show_requested) backend->events_.show_requested();
    }
    static void on_tray_quit(GtkMenuItem*, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        // The main loop is not stopped here: calling `quit` is left to the receiver.
        if (backend->events_.quit_requested) backend->events_.quit_requested();
    }

    static void on_drop_data(GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer) {
        // Null when the data is no uri list, as with dragged text.
        gchar** uris = gtk_selection_data_get_uris(data);
        if (!uris) return;
        auto paths = std::make_unique<std::vector<std::string>>();
        for (gchar** u = uris; *u; ++u) {
            // Only file uris have a path; others, such as a dragged web link, are passed over, so
            // the list can end up empty and `on_drop` tests for that.
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths->emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
        // Kept on the view because the drop signal carries no data of its own. A newer list
        // replaces this one and frees it.
        g_object_set_data_full(G_OBJECT(view), "velmora-drop-paths", paths.release(),
                               [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    }

    static gboolean on_drop(GtkWidget* view, GdkDragContext*, gint, gint, guint, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        auto* paths = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(view), "velmora-drop-paths"));
        if (paths && !paths->empty() && backend->events_.files_dropped) {
            // The label is attached to the window, not to the view that got the drop.
            GtkWidget* window = gtk_widget_get_toplevel(view);
            auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(window), "velmora-label"));
            if (label) backend->events_.files_dropped(*label, *paths);
        }
        // Frees the list, so `paths` is invalid from here on, and the same files cannot be
        // reported again with the next drop.
        g_object_set_data(G_OBJECT(view), "velmora-drop-paths", nullptr);
        return FALSE;  // the web view goes on with the drop
    }

    static void on_paths_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(std::expected<std::vector<std::string>, std::string>)>*>(data);
        // Stays empty when the user cancels or closes the dialog: the callback gets a success
        // without paths, not an error.
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
            // The list and each name in it are ours: the names are freed one by one in the loop,
            // the list after it.
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* n = names; n; n = n->next) {
                paths.emplace_back(static_cast<char*>(n->data));
                g_free(n->data);
            }
            g_slist_free(names);
        }
        (*cb)(std::move(paths));
        // The dialog is finished with its first response, so the callback and our reference to the
        // dialog are both given up here.
        delete cb;
        g_object_unref(dialog);
    }

    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(std::expected<std::optional<std::string>, std::string>)>*>(data);
        // Stays empty on cancel, which the callback sees as a success without a path.
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
            // Can be null even after an accepted choice, when the chosen item has no local path.
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                path = name;
                g_free(name);
            }
        }
        (*cb)(path);
        delete cb;
        g_object_unref(dialog);
    }

    // Kept without a trailing slash: `on_decide_policy` adds one before it compares.
    std::string origin_;
    BackendEvents events_;
    // Our own reference, released in the destructor.
    WebKitWebContext* context_ = nullptr;
    // Null until `build_tray` succeeds in making the indicator.
    AppIndicator* tray_ = nullptr;
    // Belongs to the backend, not to a window, so a main window opened a second time is not probed
    // again.
    bool media_probed_ = false;
    std::map<std::string, GtkWidget*> windows_;
};

std::expected<std::unique_ptr<WindowBackend>, std::string> make_backend(const std::string& origin, std::string data_dir,
                                                                        BackendEvents events,
                                                                        std::function<std::filesystem::path()> folder) {
    // Comes before any other GTK or WebKit call. Unlike `gtk_init`, which ends the process when
    // there is no display, this returns false and lets the caller report it.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open a display (start with --headless to serve the console without one)");
    // Stored before the backend exists, so no download can start without it. There is one for the
    // whole process: a second backend would replace the source of the first.
    download_folder_source() = std::move(folder);
    return std::make_unique<GtkBackend>(origin, std::move(data_dir), std::move(events));
}

}  // namespace

}  // namespace app_lib::platform

// C linkage keeps the symbol's name unmangled, so it can be looked up by that name after loading;
// the default visibility exports it even if the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const app_lib::platform::WindowModule* velmora_window_module() {
    // Lives inside the module, so the returned pointer and the function in it are valid only while
    // the module stays loaded. The ABI number and version are those this module was compiled with.
    static const app_lib::platform::WindowModule module{
        .abi = app_lib::platform::WINDOW_MODULE_ABI,
        .version = app_lib::VERSION,
        .make = &app_lib::platform::make_backend,
    };
    return &module;
}
