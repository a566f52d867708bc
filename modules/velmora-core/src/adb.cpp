/*
 * Runs the adb command-line tool: chooses an executable, builds argument lists, and turns exit
 * statuses and printed text into results. Commands take their program from `adb_command`, which
 * asks one process-wide resolver that probes the candidates once and keeps its answer;
 * `set_resource_dir` therefore has to run before the first command to have an effect. Most device
 * commands go through `run_adb`, which starts the adb server and tries once more when it is
 * unreachable. `shell` instead hands back a running child, and `run_adb_watched` can be cut short
 * by a flag. The functions that read adb's texts start no process.
 */
#include "velmora_core/adb.hpp"

#include "adb_detail.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace velmora_core::adb {

namespace fs = std::filesystem;
using velmora_base::Command;
using velmora_base::Output;
using velmora_base::Stdio;

namespace {

// Created on first use. Until `set_resource_dir` has filled it, `get()` yields null and
// `candidates_from` leaves out the shipped copy.
velmora_base::SetOnce<fs::path>& resource_dir_cell() {
    static velmora_base::SetOnce<fs::path> cell;
    return cell;
}

// One resolver for the whole process, so that every command uses the same adb and the probing is
// done once.
detail::Resolver& process_resolver() {
    static detail::Resolver resolver;
    return resolver;
}

// The value is copied because the storage behind `getenv` may change when the environment is
// modified later.
std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// One invocation of the chosen adb with `args`, both outputs captured.
Task<std::expected<Output, std::string>> run_once(const std::vector<std::string>& args) {
    // A run that ended with a bad exit status is still a value here; the error side means adb
    // could not be run. `args` is only referenced, so the caller must keep the list alive until
    // this has been awaited.
    Command cmd = co_await adb_command();
    for (const auto& a : args) cmd.arg(a);
    co_return co_await velmora_base::run_output(std::move(cmd));
}

std::string failed_message(const std::vector<std::string>& args, std::string_view out, std::string_view err) {
    return "adb " + velmora_base::join(args, " ") + " failed: " + failure_text(out, err);
}

std::string port_arg(std::uint16_t port) { return "tcp:" + std::to_string(port); }

// Builds an argument list outside the coroutine frame: g++ 12 cannot keep the array
// behind a braced list of strings alive across a co_await.
template <class... A>
std::vector<std::string> argv(A&&... a) {
    std::vector<std::string> v;
    v.reserve(sizeof...(a));
    (v.emplace_back(std::forward<A>(a)), ...);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding the executable

namespace detail {

// The order is the priority: SDK folders first, then whatever "adb" means on PATH, and the copy
// shipped with the app last. HOME=/Users/me gives
// "/Users/me/Library/Android/sdk/platform-tools/adb".
std::vector<std::string> candidates_from(const EnvLookup& env, const fs::path* resource_dir) {
    std::vector<std::string> out;
    auto from_env = [&](const char* name, const char* below) {
        auto value = env(name);
        // An unset, empty or non-UTF-8 variable names no folder; an empty one would
        // otherwise turn into a path relative to whatever the working directory is.
        if (!value || value->empty() || velmora_base::lossy_utf8(*value) != *value) return;
        out.push_back((fs::path(*value) / below / "adb").string());
    };
    from_env("HOME", "Library/Android/sdk/platform-tools");
    from_env("LOCALAPPDATA", "Android/Sdk/platform-tools");
    from_env("ANDROID_HOME", "platform-tools");
    out.push_back("adb");
    if (resource_dir) out.push_back((*resource_dir / "resources" / "adb").string());
    return out;
}

// A candidate is accepted when "adb version" exits with success within `limit`. The bare name
// "adb" is not absolute, so it skips the check on disk and is tried by starting it.
Task<bool> probe(const std::string& candidate, std::chrono::steady_clock::duration limit) {
    if (fs::path(candidate).is_absolute()) {
        // A missing SDK folder is the common case; settle it without starting anything.
        std::error_code ec;
        (void)fs::status(candidate, ec);
        if (ec) co_return false;
    }
    Command cmd{.program = candidate};
    cmd.arg("version");
    // Only the exit status matters; with no pipes, the child cannot block on output that nobody
    // reads.
    cmd.out = Stdio::null;
    cmd.err = Stdio::null;
    auto child = velmora_base::spawn(co_await velmora_base::asio::this_coro::executor, cmd);
    if (!child) co_return false;
    auto status = co_await velmora_base::with_timeout(child->wait(), limit);
    if (!status) {
        std::fprintf(stderr, "[adb] %s did not answer \"version\" in time; trying the next one\n", candidate.c_str());
        // Giving up on the wait does not end the process, so it is killed and then waited for,
        // which keeps it from lingering as a zombie.
        child->kill();
        co_await child->wait();
        co_return false;
    }
    co_return status->success();
}

Task<std::string> Resolver::path(std::function<std::vector<std::string>()> candidates) {
    // Once a path is known, callers return here without touching the lock.
    if (const std::string* v = resolved_.get()) co_return *v;
    auto guard = co_await lock_.lock();
    // Another caller may have finished the search while this one waited for the lock; without this
    // second look the candidates would be probed again.
    if (const std::string* v = resolved_.get()) co_return *v;
    // The list is built only now, under the lock, so the environment and the resource folder are
    // read as they stand at the first search.
    for (const auto& c : candidates()) {
        if (co_await probe(c, limit_)) {
            resolved_.set(c);
            co_return c;
        }
    }
    // Cached like a success: a later install is picked up only after a restart.
    resolved_.set("adb");
    co_return std::string("adb");
}

// ---------------------------------------------------------------------------
// Reading adb's texts

std::vector<Device> parse_device_list(std::string_view text) {
    std::vector<Device> devices;
    auto rows = velmora_base::lines(text);
    // Row 0 is adb's heading, "List of devices attached".
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto line = velmora_base::trim(rows[i]);
        if (line.empty()) continue;
        auto words = velmora_base::split_whitespace(line);
        if (words.size() < 2) continue;
        // The model is found by its prefix, since its place in the row varies. "ABC123 device
        // product:x model:Demo_1" gives the serial ABC123, the state "device" and the model
        // Demo_1; a row without a model shows its serial instead. The 6 below is the length of
        // "model:".
        auto model = std::find_if(words.begin(), words.end(), [](auto w) { return w.starts_with("model:"); });
        devices.push_back(Device{
            .serial = std::string(words[0]),
            .state = std::string(words[1]),
            .model = std::string(model != words.end() ? model->substr(6) : words[0]),
        });
    }
    return devices;
}

std::optional<std::string> ip_from_route(std::string_view text) {
    // Takes the word after "src " on the first line that mentions wlan and has one, so a route
    // over mobile data is passed over even when it is listed first.
    for (auto line : velmora_base::lines(text)) {
        if (line.find("wlan") == std::string_view::npos) continue;
        auto src = line.find("src ");
        if (src == std::string_view::npos) continue;
        auto words = velmora_base::split_whitespace(line.substr(src + 4));
        if (!words.empty()) return std::string(words[0]);
    }
    return std::nullopt;
}

std::optional<std::string> ip_from_addr(std::string_view text) {
    for (auto raw : velmora_base::lines(text)) {
        auto line = velmora_base::trim(raw);
        // The space after "inet" keeps out the "inet6" lines.
        if (!line.starts_with("inet ")) continue;
        auto rest = line.substr(5);
        // Drops the prefix length, as in "/24"; without a slash, the rest of the line is returned
        // whole.
        return std::string(rest.substr(0, rest.find('/')));
    }
    return std::nullopt;
}

// Decides by adb's words, because `connect_device` gets here only after a run that already exited
// with success.
std::expected<void, std::string> connect_result(std::string_view output) {
    if (output.find("connected") != std::string_view::npos || output.find("already connected") != std::string_view::npos)
        return {};
    std::string_view said = velmora_base::trim(output);
    // adb's "failed to connect to 'HOST:PORT': REASON" would repeat our own prefix:
    // the address and the reason are what the user needs.
    constexpr std::string_view lead = "failed to connect to '";
    // "failed to connect to 'phone:5555': Connection refused" becomes "Failed to connect:
    // phone:5555 refused the connection"; another reason is appended after a colon. Text of any
    // other shape is passed on trimmed but otherwise unchanged.
    if (said.starts_with(lead)) {
        auto rest = said.substr(lead.size());
        auto end = rest.find("': ");
        if (end != std::string_view::npos && end > 0) {
            auto address = rest.substr(0, end);
            // The 3 skips the closing quote, the colon and the space.
            auto reason = rest.substr(end + 3);
            if (reason == "Connection refused") return std::unexpected("Failed to connect: " + std::string(address) + " refused the connection");
            return std::unexpected("Failed to connect: " + std::string(address) + ": " + std::string(reason));
        }
    }
    return std::unexpected("Failed to connect: " + std::string(said));
}

}  // namespace detail

void set_resource_dir(fs::path dir) { resource_dir_cell().set(std::move(dir)); }

std::vector<std::string> adb_candidates() { return detail::candidates_from(process_env, resource_dir_cell().get()); }

// Passes the function, not its result, so no list is built once the path is known.
Task<std::string> adb_path() { co_return co_await process_resolver().path(adb_candidates); }

Task<std::string> adb_location() { co_return co_await adb_path(); }

Task<Command> adb_command() {
    // Awaited on its own line: g++ 12 mis-handles a co_await inside an aggregate
    // initialiser.
    std::string program = co_await adb_path();
    Command cmd;
    cmd.program = std::move(program);
    co_return cmd;
}

Task<std::expected<void, std::string>> adb_available() {
    // Fetched separately because the path is needed for the messages after `cmd` has been moved
    // away.
    std::string p = co_await adb_path();
    Command cmd = co_await adb_command();
    cmd.arg("version");
    auto r = co_await velmora_base::run_output(std::move(cmd));
    if (!r) {
        // A bare "adb" is also what the resolver falls back on when no candidate answered, so this
        // message names all the places that were searched.
        if (p == "adb")
            co_return std::unexpected(
                "no adb found: looked for an Android SDK (platform-tools) install, the copy shipped with the app, "
                "and one on PATH (" +
                r.error() + ")");
        co_return std::unexpected(p + " could not be run: " + r.error());
    }
    if (!r->status.success())
        co_return std::unexpected(p + " is there but would not run: " +
                                  std::string(velmora_base::trim(velmora_base::lossy_utf8(r->err))));
    co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------------------
// Running one invocation

bool is_daemon_trouble(std::string_view text) {
    // These must stay in lower case, since the text is lower-cased before the comparison.
    static constexpr std::string_view kSigns[] = {
        "failed to start daemon",
        "cannot connect to daemon",
        "could not read ok from adb server",
        "failed to check server version",
    };
    std::string lower = velmora_base::ascii_lower(text);
    for (auto s : kSigns)
        if (lower.find(s) != std::string::npos) return true;
    return false;
}

// Standard error leads and standard output follows in brackets, as in "error: closed (1 file
// skipped)". The result is never empty, so a message built on it always says something.
std::string failure_text(std::string_view stdout_text, std::string_view stderr_text) {
    auto out = velmora_base::trim(stdout_text);
    auto err = velmora_base::trim(stderr_text);
    if (!out.empty() && !err.empty()) return std::string(err) + " (" + std::string(out) + ")";
    if (!err.empty()) return std::string(err);
    if (!out.empty()) return std::string(out);
    return "adb said nothing and exited with an error";
}

// Returns the raw bytes of standard output, which `screencap` depends on; `run_adb_text` is the
// variant for text. A command may be run twice, but the second run happens only after a failure
// that mentions the adb server.
Task<std::expected<std::string, std::string>> run_adb(std::vector<std::string> args) {
    auto first = co_await run_once(args);
    // When the process could not be run at all, starting the server would not help either, so
    // there is no retry.
    if (!first) co_return std::unexpected("Failed to run adb: " + first.error());
    if (first->status.success()) co_return std::move(first->out);

    // The failure text is kept from the first run, because it is what gets reported if the server
    // cannot be started or the second run cannot be made.
    std::string out1 = velmora_base::lossy_utf8(first->out);
    std::string err1 = velmora_base::lossy_utf8(first->err);
    if (!is_daemon_trouble(out1) && !is_daemon_trouble(err1)) co_return std::unexpected(failed_message(args, out1, err1));

    // The adb server is gone or wedged: start it once and try once more.
    std::fprintf(stderr, "[adb] adb server unreachable; starting it and retrying once\n");
    auto server = co_await run_once(argv("start-server"));
    if (!server || !server->status.success()) co_return std::unexpected(failed_message(args, out1, err1));
    auto second = co_await run_once(args);
    if (!second) co_return std::unexpected(failed_message(args, out1, err1));
    if (second->status.success()) co_return std::move(second->out);
    // The second run did take place, so its own words are reported rather than the complaint about
    // the server.
    co_return std::unexpected(
        failed_message(args, velmora_base::lossy_utf8(second->out), velmora_base::lossy_utf8(second->err)));
}

namespace {

// Both outputs of a running adb, read to their ends.
Task<std::pair<std::string, std::string>> read_outputs(velmora_base::Child& child) {
    using namespace velmora_base::asio::experimental::awaitable_operators;
    // Both pipes are read at the same time: reading one to its end first could leave adb blocked
    // on the other once that pipe is full, and neither would finish. `child` must have been
    // started with both pipes.
    auto [out, err] =
        co_await (velmora_base::read_to_end(*child.stdout_pipe) && velmora_base::read_to_end(*child.stderr_pipe));
    co_return std::pair<std::string, std::string>(std::move(out), std::move(err));
}

// Polls the flag, so a stop may go unnoticed for up to `check`. The shared pointer keeps the flag
// alive while this sleeps.
Task<void> wait_for_flag(std::shared_ptr<const std::atomic<bool>> stop, std::chrono::milliseconds check) {
    while (!stop->load()) co_await velmora_base::sleep_for(check);
}

// The race of the outputs against the flag runs on one strand (as `with_timeout`
// does), so the child is only ever touched from there.
Task<std::expected<std::string, std::string>> watched_once(std::vector<std::string> args,
                                                           std::shared_ptr<const std::atomic<bool>> stop,
                                                           std::chrono::milliseconds check) {
    namespace asio = velmora_base::asio;
    auto ex = co_await asio::this_coro::executor;
    Command cmd = co_await adb_command();
    for (const auto& a : args) cmd.arg(a);
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::pipe;
    auto child = velmora_base::spawn(ex, cmd);
    if (!child) co_return std::unexpected("Failed to run adb: " + child.error());
    // The first operation to finish cancels the other, but the group completes only when both have
    // ended. That is why `read_outputs` may refer to the local `child`.
    auto [order, read_error, outputs, flag_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, read_outputs(*child), asio::deferred),
                                                         asio::co_spawn(ex, wait_for_flag(stop, check), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)flag_error;
    // `order[0]` is the index of the operation that finished first: 0 for the outputs, 1 for the
    // flag. When the flag wins, adb is killed and reaped and the partial output is dropped.
    if (order[0] != 0) {
        child->kill();
        (void)co_await child->wait();
        co_return std::unexpected(std::string("cancelled"));
    }
    // Waited for before looking at `read_error`, so the child is reaped even when its output was
    // lost. The flag is no longer watched from here on.
    auto status = co_await child->wait();
    if (read_error) co_return std::unexpected("Failed to run adb: lost its output");
    std::string out1 = velmora_base::lossy_utf8(outputs.first);
    if (status.success()) co_return std::move(outputs.first);
    // Unlike `run_adb`, this path has no retry through "start-server".
    co_return std::unexpected(failed_message(args, out1, velmora_base::lossy_utf8(outputs.second)));
}

}  // namespace

Task<std::expected<std::string, std::string>> run_adb_watched(std::vector<std::string> args,
                                                              std::shared_ptr<const std::atomic<bool>> stop,
                                                              std::chrono::milliseconds check) {
    // A flag that is already set means adb is never started.
    if (stop->load()) co_return std::unexpected(std::string("cancelled"));
    auto strand = velmora_base::asio::make_strand(co_await velmora_base::asio::this_coro::executor);
    co_return co_await velmora_base::run_on(strand, watched_once(std::move(args), std::move(stop), check));
}

// For output that is text: invalid UTF-8 is replaced, which would ruin binary data.
Task<std::expected<std::string, std::string>> run_adb_text(std::vector<std::string> args) {
    auto r = co_await run_adb(std::move(args));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return velmora_base::lossy_utf8(*r);
}

// ---------------------------------------------------------------------------
// Device commands

Task<std::expected<velmora_base::Child, std::string>> shell(std::string serial, std::string command) {
    Command cmd = co_await adb_command();
    // The command travels as one argument and is interpreted by the phone's shell, so any quoting
    // in it is up to the caller.
    cmd.arg("-s").arg(std::move(serial)).arg("shell").arg(std::move(command));
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::pipe;
    auto child = velmora_base::spawn(co_await velmora_base::asio::this_coro::executor, cmd);
    if (!child) co_return std::unexpected("Failed to spawn adb shell: " + child.error());
    // The child is still running; the caller takes it over and has to read both pipes and wait for
    // it.
    co_return std::move(*child);
}

Task<std::expected<std::string, std::string>> shell_output(std::string serial, std::string command) {
    using namespace velmora_base::asio::experimental::awaitable_operators;
    // `command` is copied rather than moved because the error messages below still need it.
    auto child = co_await shell(std::move(serial), command);
    if (!child) co_return std::unexpected(std::move(child.error()));
    std::string out, err;
    velmora_base::ExitStatus status;
    try {
        // Both pipes are emptied before the wait: a child blocked on a full pipe would never exit.
        std::tie(out, err) = co_await velmora_base::on_own_strand(velmora_base::read_to_end(*child->stdout_pipe) &&
                                                                  velmora_base::read_to_end(*child->stderr_pipe));
        status = co_await child->wait();
    } catch (const boost::system::system_error& e) {
        co_return std::unexpected("adb shell " + command + " failed: " + velmora_base::os_error_text(e.code().value()));
    }
    std::string text = velmora_base::lossy_utf8(out);
    if (!status.success()) {
        std::string detail(velmora_base::trim(velmora_base::lossy_utf8(err)));
        // Some phone commands print their complaint on standard output, so that is used when
        // standard error is empty.
        if (detail.empty()) detail = std::string(velmora_base::trim(text));
        co_return std::unexpected("adb shell " + command + " exited with " + status.to_string() + ": " + detail);
    }
    co_return text;
}

Task<std::expected<void, std::string>> push_file(std::string serial, fs::path local_path, std::string device_path) {
    auto r = co_await run_adb(argv("-s", std::move(serial), "push", local_path.string(), std::move(device_path)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> connect_device(std::string address) {
    auto r = co_await run_adb_text(argv("connect", std::move(address)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // A successful exit is not enough here; adb's text still has to say that the connection was
    // made.
    co_return detail::connect_result(*r);
}

Task<std::optional<std::string>> get_device_ip(std::string serial) {
    // Either probe may fail (no device, no Wi-Fi, no `ip`): that only means "not found".
    auto route = co_await run_adb_text(argv("-s", serial, "shell", "ip", "route"));
    if (route) {
        if (auto ip = detail::ip_from_route(*route)) co_return ip;
    }
    // Second attempt, for phones whose routes name no Wi-Fi source address: it asks the wlan0
    // interface itself.
    auto addr = co_await run_adb_text(argv("-s", serial, "shell", "ip", "-f", "inet", "addr", "show", "wlan0"));
    if (addr) {
        if (auto ip = detail::ip_from_addr(*addr)) co_return ip;
    }
    co_return std::nullopt;
}

// `-f` makes pkill compare the whole command line, where the server's class name appears. The
// result is ignored, so the pause takes place even when no server was running.
Task<void> kill_scrcpy_server(std::string serial) {
    // pkill exits 1 when no server runs; that is the normal case, not a failure.
    (void)co_await run_adb(argv("-s", std::move(serial), "shell", "pkill -f com.genymobile.scrcpy.Server"));
    // Give the server time to let go of its sockets before a new one starts.
    co_await velmora_base::sleep_for(std::chrono::milliseconds(300));
}

Task<std::expected<void, std::string>> tcpip(std::string serial, std::uint16_t port) {
    auto r = co_await run_adb(argv("-s", std::move(serial), "tcpip", std::to_string(port)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, std::string>{};
}

Task<std::expected<std::string, WifiFailure>> enable_wifi(std::string serial, WifiLimits limits) {
    // Read before the switch, because "adb tcpip" restarts the phone's adb daemon and the device
    // may be out of reach for a moment afterwards.
    auto ip = co_await get_device_ip(serial);
    if (!ip) co_return std::unexpected(WifiFailure{.kind = WifiFailure::Kind::no_address});
    auto switched = co_await tcpip(serial, kWifiPort);
    if (!switched)
        co_return std::unexpected(WifiFailure{.kind = WifiFailure::Kind::tcpip, .text = std::move(switched.error())});
    std::string address = *ip + ":" + std::to_string(kWifiPort);
    // The pause comes before every attempt, the first included: 5 attempts with a pause of one
    // second take at least five seconds to fail. With 0 attempts the result is `unreachable` at
    // once.
    for (int attempt = 0; attempt < limits.attempts; ++attempt) {
        co_await velmora_base::sleep_for(limits.pause);
        // A refused attempt only means adbd does not listen yet: its text is dropped.
        if (co_await connect_device(address)) co_return address;
    }
    // The address is handed back with the failure so that the caller can name it. The phone is not
    // switched back.
    co_return std::unexpected(WifiFailure{.kind = WifiFailure::Kind::unreachable, .address = std::move(address)});
}

Task<std::expected<std::string, std::string>> screencap(std::string serial) {
    // "exec-out" passes the bytes through without a terminal in between, and "-p" asks for PNG;
    // the image is returned exactly as `run_adb` captured it.
    co_return co_await run_adb(argv("-s", std::move(serial), "exec-out", "screencap", "-p"));
}

// Only builds the arguments, so the caller chooses how to run them. "-a" keeps the file's time
// stamp and mode.
std::vector<std::string> pull_argv(std::string serial, std::string phone_path, std::string local) {
    return argv("-s", std::move(serial), "pull", "-a", std::move(phone_path), std::move(local));
}

Task<std::expected<void, std::string>> disconnect_device(std::string address) {
    auto r = co_await run_adb(argv("disconnect", std::move(address)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, std::string>{};
}

Task<void> kill_server() {
    // Runs adb directly rather than through `run_adb`, whose retry could start the very server
    // that is being stopped.
    Command cmd = co_await adb_command();
    cmd.arg("kill-server");
    (void)co_await velmora_base::run_output(std::move(cmd));
}

Task<std::expected<void, std::string>> reverse(std::string serial, std::string socket_name, std::uint16_t host_port) {
    // Connections to `socket_name` on the phone arrive at `host_port` on this computer, for
    // example "reverse localabstract:scrcpy tcp:27183".
    auto r = co_await run_adb(argv("-s", std::move(serial), "reverse", std::move(socket_name), port_arg(host_port)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> remove_forward(std::string serial, std::uint16_t host_port) {
    // Removes a forward from this computer to the phone; adb keeps the tunnels made by `reverse`
    // in a separate list, which this does not touch.
    auto r = co_await run_adb(argv("-s", std::move(serial), "forward", "--remove", port_arg(host_port)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, std::string>{};
}

Task<std::expected<std::vector<Device>, std::string>> android_devices() {
    // "-l" adds the "model:" words that `parse_device_list` looks for; without it every device
    // would be shown under its serial.
    auto r = co_await run_adb_text(argv("devices", "-l"));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return detail::parse_device_list(*r);
}

}  // namespace velmora_core::adb
