#pragma once
// Child processes by argv (never through a shell on the host), with pipes read as
// async streams. Dropping a `Child` does not kill it: the process is reaped in the
// background when it ends, so no zombie stays behind.

#include "velmora_base/runtime.hpp"

#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora_base {

/// How a child ended.
struct ExitStatus {
    int code = -1;    // exit code when it exited normally, else -1
    int signal = 0;   // terminating signal, else 0
    bool success() const { return signal == 0 && code == 0; }
    /// "exit status: 2" for a normal exit, "signal: 9 (SIGKILL)" otherwise.
    std::string to_string() const;
};

enum class Stdio { inherit, null, pipe };

struct Command {
    std::string program;             // a path, or a bare name looked up on PATH
    std::vector<std::string> args;   // arguments after the program name
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
    std::optional<std::string> cwd;

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
};

/// "{strerror} (os error {errno})": the text shown when the OS refuses a step.
std::string os_error_text(int err);

/// Raises this process's soft limit of open descriptors to its hard limit: every
/// connection, pipe and device is one, and the usual soft limit of 1,024 is soon met
/// under load. Returns the soft limit in force afterwards (unchanged when the system
/// refuses). Children inherit it.
std::uint64_t raise_open_file_limit();

class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    /// Pipes that were asked for; null otherwise. The caller may move them out.
    std::unique_ptr<asio::writable_pipe> stdin_pipe;
    std::unique_ptr<asio::readable_pipe> stdout_pipe;
    std::unique_ptr<asio::readable_pipe> stderr_pipe;

    /// Waits for the child to end. Cancellable; after it returns once, later calls
    /// return the same status.
    Task<ExitStatus> wait();
    /// Sends SIGKILL (nothing when it has already been reaped).
    void kill();

private:
    friend std::expected<Child, std::string> spawn(const asio::any_io_executor&, const Command&);
    Child(asio::any_io_executor ex, pid_t pid, int pidfd);
    asio::any_io_executor ex_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
};

/// Starts `cmd` with pipes bound to `ex`. The error is the OS error text.
std::expected<Child, std::string> spawn(const asio::any_io_executor& ex, const Command& cmd);

struct Output {
    std::string out;  // raw bytes
    std::string err;  // raw bytes
    ExitStatus status;
};

/// Runs `cmd` with standard output and error piped (standard input as the command
/// says), reads both to the end and waits. Fails only when the child cannot start.
Task<std::expected<Output, std::string>> run_output(Command cmd);

/// Runs `cmd` with the outputs discarded and waits. Fails only when it cannot start.
Task<std::expected<ExitStatus, std::string>> run_status(Command cmd);

/// Reads a pipe to its end.
Task<std::string> read_to_end(asio::readable_pipe& pipe);

/// What `read_up_to` kept, and whether the pipe held more than that.
struct CappedRead {
    std::string bytes;
    bool cut = false;
};

/// Reads a pipe to its end, keeping at most `limit` bytes. It stops reading as soon
/// as more than `limit` bytes arrived (`cut` set); the rest stays unread.
Task<CappedRead> read_up_to(asio::readable_pipe& pipe, std::size_t limit);

}  // namespace velmora_base
