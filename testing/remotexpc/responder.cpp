/*
 * Plays the device end of a RemoteXPC connection on a background thread that owns the socket and
 * the nghttp2 session. Received DATA is joined per stream and decoded into XPC messages, which are
 * recorded and passed to the handler, until a file-transfer opening turns the rest of that stream
 * into plain payload. The sending methods post commands that the thread runs on its next pass;
 * nghttp2 output then gathers in one buffer and drains as the socket accepts it. Frames, messages
 * and byte counts are kept under a mutex, so tests can read or wait for them from another thread.
 * A small loopback listener supplies accepted sockets.
 */
#include "responder.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace rxpc_testing {

namespace {
// A message with this bit set is the last XPC message decoded on its stream; the bytes after it
// are payload.
constexpr std::uint32_t kFileTransferOpen = 0x100000;
}

// An nghttp2 session must not be used from two threads at once. After construction it is touched
// from run() and the callbacks and commands run() calls, and again in the destructor once the
// thread is joined.
struct Responder::Impl {
    Responder* owner;
    int fd;
    int wake;
    ResponderOptions options;
    Handler handler;
    nghttp2_session* session = nullptr;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::deque<std::function<void()>> commands;
    bool stop = false;

    // Observations (under mu).
    std::vector<FrameSeen> frames;
    std::vector<MessageSeen> messages;
    std::map<std::uint32_t, Bytes> received;    // all DATA bytes per stream
    std::map<std::uint32_t, Bytes> file_bytes;  // raw bytes after a file-transfer opening
    // Counted even when keep_file_data is off and the payload bytes themselves are dropped.
    std::map<std::uint32_t, std::uint64_t> file_sizes;
    std::optional<std::string> failure;
    bool peer_closed = false;

    // Responder thread only.
    std::map<std::uint32_t, Bytes> pending;      // XPC bytes not yet decoded, per stream
    std::set<std::uint32_t> raw_streams;         // streams whose opening message was a file transfer
    std::set<std::uint32_t> opened;              // streams the host opened
    std::set<std::uint32_t> answered;            // streams we sent HEADERS on
    // Bytes queued per stream that nghttp2 has not taken yet, because the host has not opened the
    // stream or its flow-control window is full.
    std::map<std::uint32_t, std::deque<std::uint8_t>> outbox;
    std::set<std::uint32_t> providing;           // streams with an active data provider
    Bytes out;                                   // bytes waiting for the socket
    // Bytes of `out` before this index are already sent, so a partial send needs no shifting of
    // the buffer.
    std::size_t out_head = 0;
    // Also set by close() and by a failed send, whereas peer_closed is set when reading finds the
    // connection ended or broken.
    bool closed = false;
    std::thread thread;

    // Keeps the first failure, since later ones are often its consequences. It takes mu, so a
    // caller must not hold it.
    void fail(std::string what) {
        std::lock_guard lk(mu);
        if (!failure) failure = std::move(what);
        changed.notify_all();
    }

    void post(std::function<void()> f) {
        {
            std::lock_guard lk(mu);
            commands.push_back(std::move(f));
        }
        // An eventfd adds up its writes, so several posts before the thread wakes cost one
        // wake-up, and a post made during a pass makes the next poll return at once.
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Accepts the whole frame into `out` and leaves the socket to flush_out(), so nghttp2 never
    // sees a short write.
    static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, size_t len, int, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->out.insert(self->out.end(), data, data + len);
        return static_cast<ssize_t>(len);
    }

    // nghttp2 calls this for a DATA frame after its chunks went through on_data_chunk. Whoever
    // sees END_STREAM in frames() can therefore count on that stream's bytes being recorded.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS) {
            std::uint32_t s = std::uint32_t(frame->hd.stream_id);
            self->opened.insert(s);
            // Sends what queue_data() had to hold back because it ran before the host opened this
            // stream.
            if (!self->outbox[s].empty()) self->start_data(s);
        }
        std::lock_guard lk(self->mu);
        self->frames.push_back({frame->hd.type, frame->hd.flags, std::uint32_t(frame->hd.stream_id), frame->hd.length});
        self->changed.notify_all();
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, size_t len,
                             void* user) {
        auto* self = static_cast<Impl*>(user);
        std::uint32_t s = std::uint32_t(stream);
        // Payload is counted but not stored, so a large transfer does not grow memory. Bytes
        // before the opening message was decoded still take the path below.
        if (!self->options.keep_file_data && self->raw_streams.contains(s)) {
            std::lock_guard lk(self->mu);
            self->file_sizes[s] += len;
            self->changed.notify_all();
            return 0;
        }
        {
            std::lock_guard lk(self->mu);
            auto& r = self->received[s];
            r.insert(r.end(), data, data + len);
        }
        if (self->raw_streams.contains(s)) {
            std::lock_guard lk(self->mu);
            self->file_sizes[s] += len;
            auto& f = self->file_bytes[s];
            f.insert(f.end(), data, data + len);
            self->changed.notify_all();
            return 0;
        }
        auto& p = self->pending[s];
        p.insert(p.end(), data, data + len);
        self->decode_pending(s);
        return 0;
    }

    // Takes every complete message off the front of the stream's buffer. A chunk may hold several
    // messages or a fraction of one; an incomplete tail stays in `pending` until the next chunk is
    // appended.
    void decode_pending(std::uint32_t s) {
        auto& p = pending[s];
        for (;;) {
            auto m = pellix::XPCMessage::decode(p);
            if (!m) {
                if (!is_incomplete_xpc_message(m.error())) {
                    fail("host sent an undecodable XPC message on stream " + std::to_string(s) + ": " +
                         m.error().message());
                    // Without this the bad bytes would stay at the front and fail again on every
                    // later chunk.
                    p.clear();
                }
                return;
            }
            // 24 bytes stand before the body, so a body of 40 bytes takes 64 off the buffer; with
            // 100 bytes pending, 36 are left in `rest`.
            std::size_t used = 24 + std::size_t(pellix::xpc_body_len(p));
            Bytes rest(p.begin() + std::ptrdiff_t(used), p.end());
            bool file_open = (m->flags & kFileTransferOpen) != 0;
            {
                std::lock_guard lk(mu);
                messages.push_back({s, *m});
                changed.notify_all();
            }
            // The chunk that completed the opening may already carry the first payload bytes. They
            // are moved to the file records here, because on_data_chunk sees the stream as raw
            // only from the next chunk on. The handler is not called for such a message.
            if (file_open) {
                raw_streams.insert(s);
                std::lock_guard lk(mu);
                file_sizes[s] += rest.size();
                auto& f = file_bytes[s];
                if (options.keep_file_data) f.insert(f.end(), rest.begin(), rest.end());
                changed.notify_all();
                p.clear();
                return;
            }
            // The remainder is stored before the handler runs, and mu is free by then, so the
            // handler may send replies or read the records. It runs on the responder thread, so
            // blocking in it stops all traffic.
            p = std::move(rest);
            if (handler) handler(*owner, s, *m);
        }
    }

    static ssize_t read_outbox(nghttp2_session*, std::int32_t stream, std::uint8_t* buf, size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& q = self->outbox[std::uint32_t(stream)];
        // Deferring keeps the provider attached while there is nothing to send. The end-of-data
        // flag is never set, so the stream stays open for later messages.
        if (q.empty()) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = std::min(length, q.size());
        std::copy_n(q.begin(), n, buf);
        q.erase(q.begin(), q.begin() + std::ptrdiff_t(n));
        (void)flags;
        return static_cast<ssize_t>(n);
    }

    void queue_data(std::uint32_t stream, const Bytes& bytes) {
        auto& q = outbox[stream];
        q.insert(q.end(), bytes.begin(), bytes.end());
        // A stream can only be answered once the host has opened it.
        if (opened.contains(stream)) start_data(stream);
    }

    // HEADERS go out once per stream, before its first DATA. nghttp2 allows one DATA submission at
    // a time on a stream, so later bytes wake the existing provider instead of adding a second.
    void start_data(std::uint32_t stream) {
        if (!answered.contains(stream)) {
            answered.insert(stream);
            nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, std::int32_t(stream), nullptr, nullptr, 0, nullptr);
        }
        if (providing.contains(stream)) {
            nghttp2_session_resume_data(session, std::int32_t(stream));
            return;
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &Impl::read_outbox;
        int rv = nghttp2_submit_data(session, NGHTTP2_FLAG_NONE, std::int32_t(stream), &provider);
        if (rv != 0)
            fail(std::string("nghttp2_submit_data: ") + nghttp2_strerror(rv));
        else
            providing.insert(stream);
    }

    // Sends until the buffer is empty or the socket is full. In the latter case out_head keeps its
    // place and run() polls for POLLOUT: with 4096 of 10000 bytes sent, the next pass resumes at
    // 4096.
    void flush_out() {
        while (out_head < out.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            ssize_t n = ::send(fd, out.data() + out_head, out.size() - out_head, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR) continue;
                closed = true;
                break;
            }
            out_head += std::size_t(n);
        }
        out.clear();
        out_head = 0;
    }

    // Each pass runs the posted commands, lets nghttp2 serialize what they submitted, writes it,
    // then waits for input. This order gets a command's frames out before the thread sleeps.
    void run() {
        std::uint8_t buf[16384];
        while (true) {
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard lk(mu);
                if (stop) break;
                // Commands are swapped out and run without the lock, because they may call fail(),
                // which takes mu.
                todo.swap(commands);
            }
            for (auto& f : todo) f();
            if (!closed) {
                if (int rv = nghttp2_session_send(session); rv != 0)
                    fail(std::string("nghttp2_session_send: ") + nghttp2_strerror(rv));
                flush_out();
            }
            // Once closed, the socket is left out of the poll, since its lasting hang-up state
            // would make poll return at once each time. The wake descriptor still serves, so the
            // destructor can stop the thread.
            pollfd fds[2] = {{wake, POLLIN, 0}, {fd, short(closed ? 0 : (POLLIN | (out_head == out.size() ? 0 : POLLOUT))), 0}};
            if (::poll(fds, closed ? 1 : 2, 100) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                (void)!::read(wake, &v, sizeof v);
            }
            if (!closed && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed = true;
                    std::lock_guard lk(mu);
                    peer_closed = true;
                    changed.notify_all();
                } else if (n > 0) {
                    // Runs on_frame_recv and on_data_chunk before it returns; both take mu, so it
                    // must not be held here.
                    ssize_t rv = nghttp2_session_mem_recv(session, buf, size_t(n));
                    if (rv < 0) fail(std::string("nghttp2_session_mem_recv: ") + nghttp2_strerror(int(rv)));
                }
            }
        }
    }
};

// Takes over fd, which the destructor closes, and makes it non-blocking.
Responder::Responder(int fd, ResponderOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.owner = this;
    m.fd = fd;
    m.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m.options = std::move(options);
    m.handler = std::move(handler);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &Impl::on_send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::on_data_chunk);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // The host's HEADERS carry no request line: no HTTP semantics on this connection.
    nghttp2_option_set_no_http_messaging(opt, 1);
    // With automatic updates off, the host's windows are refilled by grant() alone.
    if (m.options.manual_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&m.session, cb, &m, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);

    std::vector<nghttp2_settings_entry> iv;
    for (auto [id, value] : m.options.settings) iv.push_back({id, value});
    nghttp2_submit_settings(m.session, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    // The connection window follows the stream window announced above: with
    // nghttp2's default of 65,535 for the whole connection, a larger stream window
    // could never be used, and a transfer would move one 64 KiB window per round trip.
    std::uint32_t stream_window = 0;
    for (auto [id, value] : m.options.settings)
        if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) stream_window = value;
    // Stream 0 means the connection. A stream window of 1048576 raises it to that size; 65535 or
    // less leaves the default.
    if (!m.options.manual_window && stream_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        nghttp2_session_set_local_window_size(m.session, NGHTTP2_FLAG_NONE, 0, std::int32_t(stream_window));

    // Started last, because the setup above uses the session without a lock.
    m.thread = std::thread([&m] { m.run(); });
}

// Joins before freeing the session and closing the descriptors, which the thread uses until it
// ends. It must not run from the handler, as a thread cannot join itself.
Responder::~Responder() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stop = true;
    }
    std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    impl_->thread.join();
    nghttp2_session_del(impl_->session);
    if (impl_->fd >= 0) ::close(impl_->fd);
    ::close(impl_->wake);
}

// Encodes on the caller's thread; a message that cannot be encoded is recorded in failure() and
// nothing is sent.
void Responder::send_message(std::uint32_t stream, pellix::XPCMessage message, std::uint64_t id) {
    auto bytes = std::move(message).encode(id);
    if (!bytes) {
        impl_->fail("encoding a reply failed: " + bytes.error().message());
        return;
    }
    send_data(stream, std::move(*bytes));
}

// May be called before the host has opened the stream; the bytes then wait for its HEADERS.
void Responder::send_data(std::uint32_t stream, Bytes bytes) {
    impl_->post([m = impl_.get(), stream, b = std::move(bytes)] { m->queue_data(stream, b); });
}

void Responder::send_settings(std::vector<std::pair<std::int32_t, std::uint32_t>> settings) {
    impl_->post([m = impl_.get(), settings = std::move(settings)] {
        std::vector<nghttp2_settings_entry> iv;
        for (auto [id, value] : settings) iv.push_back({id, value});
        nghttp2_submit_settings(m->session, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    });
}

// Stream 0 widens the connection window, another number that stream's own. DATA counts against
// both, so both may need a grant.
void Responder::grant(std::uint32_t stream, std::uint32_t increment) {
    impl_->post([m = impl_.get(), stream, increment] {
        nghttp2_submit_window_update(m->session, NGHTTP2_FLAG_NONE, std::int32_t(stream), std::int32_t(increment));
    });
}

void Responder::send_rst(std::uint32_t stream, std::uint32_t error_code) {
    impl_->post([m = impl_.get(), stream, error_code] {
        nghttp2_submit_rst_stream(m->session, NGHTTP2_FLAG_NONE, std::int32_t(stream), error_code);
    });
}

void Responder::send_goaway(std::string text) {
    impl_->post([m = impl_.get(), text = std::move(text)] {
        // The last processed stream id tells the host which of its streams were taken up. nghttp2
        // copies the text, so it may go away with the command.
        nghttp2_submit_goaway(m->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m->session),
                              NGHTTP2_NO_ERROR, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    });
}

void Responder::send_ping() {
    impl_->post([m = impl_.get()] { nghttp2_submit_ping(m->session, NGHTTP2_FLAG_NONE, nullptr); });
}

// Bypasses nghttp2, which keeps no account of these bytes. Frames submitted earlier are serialized
// first and so stay ahead of them.
void Responder::send_raw(Bytes bytes) {
    impl_->post([m = impl_.get(), b = std::move(bytes)] {
        // nghttp2 hands over whole frames, so appending here never splits one.
        nghttp2_session_send(m->session);
        m->out.insert(m->out.end(), b.begin(), b.end());
    });
}

// Sends what the socket takes at once, then shuts it down. The descriptor stays open until the
// destructor, so its number cannot be reused while the thread still holds it.
void Responder::close() {
    impl_->post([m = impl_.get()] {
        nghttp2_session_send(m->session);
        m->flush_out();
        ::shutdown(m->fd, SHUT_RDWR);
        m->closed = true;
    });
}

// Returns a copy, so the caller can walk it while the thread records more.
std::vector<FrameSeen> Responder::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}

std::vector<MessageSeen> Responder::messages() const {
    std::lock_guard lk(impl_->mu);
    return impl_->messages;
}

// Payload without the opening message; empty when keep_file_data is off, although file_size()
// still counts.
Bytes Responder::file_data(std::uint32_t stream) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->file_bytes.find(stream);
    return it == impl_->file_bytes.end() ? Bytes{} : it->second;
}

std::uint64_t Responder::file_size(std::uint32_t stream) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->file_sizes.find(stream);
    return it == impl_->file_sizes.end() ? 0 : it->second;
}

// Unlike file_data(), this includes the XPC opening: a 64-byte opening and 100 payload bytes give
// 164 here and 100 there.
Bytes Responder::stream_bytes(std::uint32_t stream) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->received.find(stream);
    return it == impl_->received.end() ? Bytes{} : it->second;
}

std::optional<std::string> Responder::failure() const {
    std::lock_guard lk(impl_->mu);
    return impl_->failure;
}

bool Responder::peer_closed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->peer_closed;
}

// The predicate runs without mu, because the accessors it calls lock it themselves. It is tested
// at least once, even with a zero limit.
bool Responder::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lk(impl_->mu);
        // A change between the test and this wait could be missed, so the wait is cut to 5 ms and
        // the predicate tried again.
        impl_->changed.wait_for(lk, std::chrono::milliseconds(5));
    }
    return true;
}

// Counts messages of all streams together, file-transfer openings included.
bool Responder::wait_messages(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return messages().size() >= n; }, limit);
}

bool Responder::wait_frame(std::uint8_t type, std::uint32_t stream, std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            auto f = frames();
            return std::any_of(f.begin(), f.end(), [&](const FrameSeen& s) { return s.type == type && s.stream == stream; });
        },
        limit);
}

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns -1 on timeout or error; otherwise the caller owns the descriptor.
int LoopbackListener::accept_one(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return -1;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Small control frames must not wait behind Nagle's algorithm.
    int one = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace rxpc_testing
