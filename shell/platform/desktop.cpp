/*
 * Provides desktop services that work without a window: one running copy per folder, launch at
 * login, folders from the environment and a test for web addresses. `acquire_single_instance`
 * checks the folder, then takes a file lock; only the lock's holder binds the socket, while a
 * later copy writes one line to it and leaves. The accept loop is a detached coroutine that shares
 * the acceptor with the returned guard, so launches are answered for as long as the guard lives.
 * The autostart object works out its entry's path anew on each call.
 */
#include "desktop.hpp"

#include "velmora_base/file.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app_lib::platform {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {

// `listen` creates the acceptor that the destructor closes, so it has to be called before the
// object is destroyed.
class Instance final : public SingleInstance {
public:
    Instance(int lock_fd, fs::path socket_path) : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}
    ~Instance() override {
        // The socket file goes while the lock is still held: once the lock is free another copy
        // may bind the same path, and a late unlink would remove that copy's socket.
        boost::system::error_code ec;
        acceptor_->close(ec);
        ::unlink(socket_path_.c_str());
        ::close(lock_fd_);
    }

    std::expected<void, std::string> listen(std::function<void()> on_second) {
        ::unlink(socket_path_.c_str());
        // The lock is held here, so a socket file found at the path was left by a copy that has
        // ended; `bind` would fail on it, hence the unlink. Each step runs only while `ec` is
        // clear.
        boost::system::error_code ec;
        acceptor_ = std::make_shared<local::acceptor>(velmora_base::runtime_executor());
        acceptor_->open(local(), ec);
        if (!ec) acceptor_->bind(local::endpoint(socket_path_.string()), ec);
        if (!ec) acceptor_->listen(8, ec);
        if (ec) return std::unexpected(ec.message());
        asio::co_spawn(velmora_base::runtime_executor(), accept_loop(acceptor_, std::move(on_second)), asio::detached);
        return {};
    }

private:
    // Static, with the acceptor passed as a shared pointer: the coroutine can outlive the
    // `Instance`, and its own copy keeps the acceptor valid until it sees it closed.
    static velmora_base::Task<void> accept_loop(std::shared_ptr<local::acceptor> acceptor, std::function<void()> on_second) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Closing the acceptor fails the pending accept and ends the loop here; after
                // other errors it waits for the next launch.
                if (!acceptor->is_open()) co_return;
                continue;
            }
            // Takes at most 64 bytes in search of the newline. If none comes, `n` is 0, the line
            // is empty and no callback runs; "show" with its newline gives 5.
            asio::streambuf buf(64);
            auto [rec, n] = co_await asio::async_read_until(socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
            (void)rec;
            std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
            // Runs on the runtime's executor, not on the window thread, and the next launch is not
            // accepted until it returns.
            if (line == "show\n" && on_second) on_second();
        }
    }

    int lock_fd_;
    fs::path socket_path_;
    std::shared_ptr<local::acceptor> acceptor_;
};

// A private folder: ours, and nobody else may write into it.
std::expected<void, std::string> private_dir(const fs::path& dir) {
    std::error_code ec;
    // Only the parents are made this way. The folder itself comes from `mkdir`, so it is private
    // from the start, and missing parents show up as its failure.
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot create " + dir.string());
    struct stat st {};
    // `lstat` does not follow links, so a symlink in the folder's place is refused. The mask
    // covers group and others: 0700 passes, 0750 leaves 050 and fails.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected(dir.string() + " is not a private folder of this user");
    return {};
}

}  // namespace

fs::path instance_dir() {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return fs::path(rt) / std::string(IDENTIFIER);
    // The user id keeps users apart in the shared folder: user 1000 gets a name ending in "-1000".
    return fs::path("/tmp") / (std::string(IDENTIFIER) + "-" + std::to_string(::getuid()));
}

std::expected<InstanceResult, std::string> acquire_single_instance(const fs::path& dir, std::function<void()> on_second) {
    if (auto r = private_dir(dir); !r) return std::unexpected(r.error());
    auto lock_path = dir / "instance.lock";
    auto socket_path = dir / "instance.sock";
    // A flock lasts until the last duplicate of its descriptor is closed; O_CLOEXEC stops a
    // started program from inheriting one and holding the lock after this process ends.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot open " + lock_path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Another copy holds the lock: ask it to show itself and step aside.
        local::socket socket(velmora_base::runtime_executor());
        boost::system::error_code ec;
        socket.connect(local::endpoint(socket_path.string()), ec);
        if (!ec) asio::write(socket, asio::buffer(std::string_view("show\n")), ec);
        return InstanceResult{nullptr, true};
    }
    auto instance = std::make_unique<Instance>(fd, socket_path);
    // On failure `instance` goes out of scope, and its destructor gives back the lock and the
    // socket path.
    if (auto r = instance->listen(std::move(on_second)); !r) return std::unexpected(r.error());
    return InstanceResult{std::move(instance), false};
}

std::optional<fs::path> data_dir_from_env() {
    // A relative value is ignored, and HOME decides instead.
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return fs::path(d) / std::string(IDENTIFIER);
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share" / std::string(IDENTIFIER);
    return std::nullopt;
}

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    // Independent of the working directory and of how the program was started.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> autostart_entry_path() {
    fs::path config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
    else if (const char* h = std::getenv("HOME"); h && *h) config = fs::path(h) / ".config";
    else return std::nullopt;
    return config / "autostart" / (std::string(IDENTIFIER) + ".desktop");
}

// Two passes: `/opt/a$b` is first quoted to `"/opt/a\$b"`, then its backslash is doubled, giving
// `"/opt/a\\$b"` in the entry. Swapping the passes would leave the added backslashes single.
std::string autostart_entry(const fs::path& executable) {
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The desktop-entry format escapes backslashes once more in string values.
    std::string exec;
    for (char c : quoted) {
        if (c == '\\') exec += '\\';
        exec += c;
    }
    return "[Desktop Entry]\nType=Application\nName=" + std::string(PRODUCT_NAME) + "\nExec=" + exec +
           "\nX-GNOME-Autostart-enabled=true\n";
}

namespace {

class XdgAutostart final : public Autostart {
public:
    explicit XdgAutostart(fs::path exe) : exe_(std::move(exe)) {}

    std::expected<void, std::string> enable() override {
        auto path = autostart_entry_path();
        if (!path) return std::unexpected("no home folder for the autostart entry");
        std::error_code ec;
        fs::create_directories(path->parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + path->parent_path().string() + ": " + ec.message());
        if (auto written = velmora_base::replace_file(*path, autostart_entry(exe_)); !written)
            return std::unexpected("cannot write " + path->string() + ": " + written.error().message());
        return {};
    }
    std::expected<void, std::string> disable() override {
        auto path = autostart_entry_path();
        if (!path) return std::unexpected("no home folder for the autostart entry");
        std::error_code ec;
        // A missing entry is no error for `remove`, so switching off twice succeeds.
        fs::remove(*path, ec);
        if (ec) return std::unexpected("cannot remove " + path->string() + ": " + ec.message());
        return {};
    }
    std::expected<bool, std::string> is_enabled() override {
        auto path = autostart_entry_path();
        if (!path) return false;
        std::error_code ec;
        // Only the file's presence counts, its text is not read; a failed lookup gives false.
        return fs::is_regular_file(*path, ec);
    }

private:
    fs::path exe_;
};

class SilentAnalytics final : public Analytics {
public:
    void track(std::string_view, const Json&) override {}
    void flush() override {}
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(fs::path executable) {
    return std::make_unique<XdgAutostart>(std::move(executable));
}

std::unique_ptr<Analytics> make_silent_analytics() { return std::make_unique<SilentAnalytics>(); }

bool is_web_address(std::string_view uri) {
    auto lower = [](std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
        return s.size() > prefix.size();
    };
    return lower(uri, "http://") || lower(uri, "https://");
}

}  // namespace app_lib::platform
