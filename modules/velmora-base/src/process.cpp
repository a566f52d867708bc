/*
 * Starts child processes, connects their standard streams to Asio pipes and waits for them without
 * blocking a thread. spawn turns a Command into a Child that holds a pidfd, which becomes readable
 * when the process ends; Child::wait awaits that, reaps the process and stores the status.
 * run_output and run_status build on this for callers that want just the result. Destroying a
 * Child does not kill the process: one still running is handed to a background task that reaps it.
 */
#include "velmora_base/process.hpp"

#include "velmora_base/timeout.hpp"

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

extern char** environ;

namespace velmora_base {
namespace {
// Called through syscall(2): glibc 2.36 declares these without C linkage for C++.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
}  // namespace

std::string ExitStatus::to_string() const {
    if (signal == 0) return "exit status: " + std::to_string(code);
    // Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known abbreviation is shown alone.
    const char* abbrev = sigabbrev_np(signal);
    std::string out = "signal: " + std::to_string(signal);
    if (abbrev) out += std::string(" (SIG") + abbrev + ")";
    return out;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // A process may raise its soft limit up to the hard one without privileges: 1024 with a hard
    // limit of 4096 becomes 4096. If raising fails the old soft limit is returned, and 0 means the
    // limit could not be read.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// Owns one descriptor and closes it on destruction, so early returns in spawn leak nothing;
// release hands it to another owner.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    int release() { return std::exchange(fd, -1); }
};

ExitStatus decode(const siginfo_t& info) {
    ExitStatus s;
    // si_status holds the exit code after a normal exit and the signal number otherwise.
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
    }
    return s;
}

// Reaps a child that nobody waits for any more, without blocking a thread.
void reap_in_background(int pidfd) {
    auto ex = runtime_executor();
    spawn_detached(
        ex,
        [](int fd) -> Task<void> {
            // The descriptor object takes over the pidfd and closes it when the coroutine ends.
            // The pidfd comes in as a parameter, which the coroutine frame copies, so it stays
            // valid after the lambda is gone.
            asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
            co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
        }(pidfd),
        "process");
}

}  // namespace

Child::Child(asio::any_io_executor ex, pid_t pid, int pidfd) : ex_(std::move(ex)), pid_(pid), pidfd_(pidfd) {}

// The source is left with pidfd_ at -1, which makes its destructor do nothing, so one object at a
// time is responsible for reaping.
Child::Child(Child&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // Running the destructor first sends a child still held here through the usual reaping.
        // The move constructor cannot throw, so the object is not left destroyed.
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

Child::~Child() {
    if (pidfd_ < 0) return;
    // A stored status means the process is already reaped and just the pidfd remains to be closed.
    if (status_) {
        ::close(pidfd_);
        return;
    }
    siginfo_t info{};
    // With WNOHANG the call also succeeds when the child is still running, and then si_pid stays
    // 0; that is why info starts zeroed and both conditions are tested.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        ::close(pidfd_);
        return;
    }
    reap_in_background(pidfd_);
}

Task<ExitStatus> Child::wait() {
    // A process can be reaped once, so later calls answer from the stored status.
    if (status_) co_return *status_;
    // A duplicate keeps our pidfd valid if the descriptor object is torn down by
    // cancellation.
    asio::posix::stream_descriptor d(ex_, ::dup(pidfd_));
    for (;;) {
        co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        // The descriptor now shares Asio's non-blocking mode, and the pidfd can turn
        // readable a moment before the child is reapable: then waitid says EAGAIN
        // (or reports no child yet), and we look again shortly.
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid != 0) {
                status_ = decode(info);
                break;
            }
        } else if (errno != EAGAIN && errno != EINTR) {
            throw boost::system::system_error(errno, boost::system::system_category(), "waitid");
        }
        // The pidfd stays readable, so without this pause the loop would spin.
        asio::steady_timer pause(ex_, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return *status_;
}

void Child::kill() {
    // Only sends the signal; the process still has to be reaped by wait or the destructor.
    // Signalling through the pidfd cannot hit another process that has since been given the same
    // pid.
    if (pidfd_ >= 0 && !status_) pidfd_send_signal(pidfd_, SIGKILL);
}

std::expected<Child, std::string> spawn(const asio::any_io_executor& ex, const Command& cmd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Frees the file actions on each return path, including the early error returns.
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } actions_guard{&actions};

    std::array<Fd, 3> parent_ends;
    // These close when spawn returns. If the parent kept a write end of an output pipe open,
    // read_to_end would never see the end of the stream.
    std::array<Fd, 3> child_ends;
    const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
    for (int i = 0; i < 3; ++i) {
        // A mode that is neither null nor pipe adds no action, so the child inherits that stream
        // from this process.
        if (modes[i] == Stdio::null) {
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[i] == Stdio::pipe) {
            int fds[2];
            // Close-on-exec keeps these descriptors out of other programs started at the same
            // time; the copy made by dup2 does not carry the flag, so the child keeps its stream.
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
            // fds[0] reads, fds[1] writes; the child gets the end matching its stream.
            if (i == 0) {
                child_ends[i] = Fd(fds[0]);
                parent_ends[i] = Fd(fds[1]);
            } else {
                child_ends[i] = Fd(fds[1]);
                parent_ends[i] = Fd(fds[0]);
            }
            posix_spawn_file_actions_adddup2(&actions, child_ends[i].fd, i);
        }
    }
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
    // The child gets its three standard streams and nothing else. Asio's sockets are
    // not close-on-exec, and a child that outlives us (adb forks its server) would
    // otherwise hold our listening ports and open connections for good.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    if (!cmd.env.empty()) {
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            // Overridden variables are dropped from the inherited set, so setting PATH leaves one
            // PATH entry, not two.
            if (eq != std::string_view::npos && cmd.env.contains(std::string(entry.substr(0, eq)))) continue;
            env_storage.emplace_back(entry);
        }
        for (auto& [k, v] : cmd.env) env_storage.push_back(k + "=" + v);
        // Pointers are taken once env_storage has stopped growing, since a reallocation would
        // leave them dangling.
        for (auto& s : env_storage) envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    std::vector<std::string> argv_storage;
    argv_storage.push_back(cmd.program);
    argv_storage.insert(argv_storage.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &actions, nullptr, argv.data(),
                            cmd.env.empty() ? environ : envp.data());
    // posix_spawnp returns the error number itself and need not set errno.
    if (rc != 0) return std::unexpected(os_error_text(rc));

    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        // Saved first because waitpid, which reaps the child that is being given up, can change
        // errno.
        int err = errno;
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(os_error_text(err));
    }
    Child child(ex, pid, pidfd);
    // release passes ownership to the Asio pipe; without it both the pipe and the Fd would close
    // the same descriptor.
    if (cmd.in == Stdio::pipe) child.stdin_pipe = std::make_unique<asio::writable_pipe>(ex, parent_ends[0].release());
    if (cmd.out == Stdio::pipe) child.stdout_pipe = std::make_unique<asio::readable_pipe>(ex, parent_ends[1].release());
    if (cmd.err == Stdio::pipe) child.stderr_pipe = std::make_unique<asio::readable_pipe>(ex, parent_ends[2].release());
    return child;
}

Task<std::string> read_to_end(asio::readable_pipe& pipe) {
    std::string out;
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Appended before ec is checked so that bytes delivered along with it are kept. End of
        // file and a read error both end the loop, and the caller gets what was read so far.
        out.append(buf.data(), n);
        if (ec) break;
    }
    co_return out;
}

Task<CappedRead> read_up_to(asio::readable_pipe& pipe, std::size_t limit) {
    CappedRead out;
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        const std::size_t room = limit - out.bytes.size();
        out.bytes.append(buf.data(), std::min(n, room));
        // With limit 10 and 8 bytes held, 5 more bytes add 2 and set cut. Output of exactly 10
        // bytes is not marked as cut, because the loop reads on until the end or an extra byte.
        if (n > room) {
            out.cut = true;
            break;
        }
        if (ec) break;
    }
    co_return out;
}

Task<std::expected<Output, std::string>> run_output(Command cmd) {
    using namespace asio::experimental::awaitable_operators;
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::pipe;
    auto child = spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return std::unexpected(child.error());
    Output result;
    // Both pipes are read at the same time: reading one after the other could hang once the child
    // fills the pipe that nobody is emptying.
    std::tie(result.out, result.err) =
        co_await on_own_strand(read_to_end(*child->stdout_pipe) && read_to_end(*child->stderr_pipe));
    result.status = co_await child->wait();
    co_return result;
}

Task<std::expected<ExitStatus, std::string>> run_status(Command cmd) {
    // Discarded output cannot fill a pipe, so waiting without reading does not stall the child.
    cmd.out = Stdio::null;
    cmd.err = Stdio::null;
    auto child = spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return std::unexpected(child.error());
    co_return co_await child->wait();
}

}  // namespace velmora_base
