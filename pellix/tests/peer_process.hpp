#pragma once
// A real peer program for tests: started by argv, considered up once it prints its
// "READY ..." line (or the line a given prefix starts), killed and reaped when the
// test is done so nothing is left behind.

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <optional>
#include <string>

class PeerProcess {
public:
    /// Starts `cmd` and waits up to `limit` for a stdout line beginning with `ready`;
    /// `ready_line()` then holds that line. `ok()` is false when it never came. With
    /// an empty `ready` nothing is awaited.
    PeerProcess(velmora_base::Command cmd, std::string ready = "READY ",
                std::chrono::seconds limit = std::chrono::seconds(20)) {
        cmd.in = velmora_base::Stdio::null;
        cmd.out = velmora_base::Stdio::pipe;
        auto child = velmora_base::spawn(velmora_base::runtime_executor(), cmd);
        if (!child) {
            error_ = child.error();
            return;
        }
        child_.emplace(std::move(*child));
        if (ready.empty()) {
            ready_line_ = "";
            return;
        }
        auto line = velmora_base::block_on(velmora_base::with_timeout(read_ready(ready), limit));
        if (line && !line->empty()) ready_line_ = *line;
        else error_ = "no ready line from " + cmd.program;
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    ~PeerProcess() {
        if (!child_) return;
        child_->kill();
        velmora_base::block_on(child_->wait());
    }

    bool ok() const { return ready_line_.has_value(); }
    /// The peer's process id; -1 when it did not start.
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const std::string& error() const { return error_; }
    const std::string& ready_line() const { return *ready_line_; }
    /// The number after the last ':' or space of the ready line.
    int port() const {
        auto pos = ready_line_->find_last_of(": ");
        return std::stoi(ready_line_->substr(pos + 1));
    }

private:
    velmora_base::Task<std::string> read_ready(std::string ready) {
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await boost::asio::async_read_until(
                *child_->stdout_pipe, buf_, '\n', boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return std::string();
            std::string line(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + static_cast<std::ptrdiff_t>(n));
            buf_.consume(n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.starts_with(ready)) co_return line;
        }
    }

    std::optional<velmora_base::Child> child_;
    boost::asio::streambuf buf_;
    std::optional<std::string> ready_line_;
    std::string error_;
};
