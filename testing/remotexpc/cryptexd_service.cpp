// The stand-in's cryptexd: the device daemon that lists cryptexes and installs the
// developer image cryptex. Written from the protocol description:
//
// - every routine call is one RemoteXPC connection; the host's request is a
//   dictionary {"routine": text, "argv": dictionary} on the root stream that wants a
//   reply, answered on the reply stream with {"error": 0, "argv": {...}} or a
//   failure ({"cferr": ...} or a non-zero "error");
// - "read-personalization-id" answers the chip's identifiers, "get-nonce" a nonce
//   blob (two bytes, the nonce, its length as 32-bit little endian), "copy-installed"
//   {"remote-cryptex-array": [{"remote-cryptex-identifier": ...}, ...]};
// - "install" announces its payloads as file transfers in its arguments; each payload
//   then arrives on an HTTP/2 stream of its own that the host opens, and the answer
//   comes once every announced stream has ended.
//
// Every request is logged ("cryptexd_request": its arguments in a typed JSON form, and
// which other cryptexd connections the host still held open when it arrived), every
// payload stream of an install too ("cryptexd_transfer": its DATA frames, and all its
// DATA bytes, wrapper included, kept in a file beside the log).
//
// Knobs (the table's "knobs"):
//   "cryptexd_nonce_blob": hex          the blob "get-nonce" answers
//   "cryptexd_personalization": {...}   the "argv" of "read-personalization-id"
//   "cryptexd_replies": {routine: JSON} the whole reply to a routine instead
//                                       (objects become dictionaries, {"$data": hex}
//                                       data, integers unsigned unless negative)
//   "cryptexd_silent": [routine, ...]   routines left unanswered
//   "cryptexd_lists_ddi": false         an install that went through is still not
//                                       listed by "copy-installed"
//   "cryptexd_window": n                the stream window announced in SETTINGS
//   "cryptexd_empty_first": true        a message with an empty dictionary before
//                                       every reply (it is no reply)
//   "cryptexd_keep_streams": false      payload streams are counted, neither held nor
//                                       kept in files (for large transfers)

#include "stand_in.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

#include <poll.h>

namespace stand_in {

using pellix::XPCFlag;
using pellix::XPCMessage;
using pellix::XPCObject;
using pellix::XpcDictionary;

namespace {

constexpr std::string_view kDdi = "com.apple.MobileAsset.DDI";
constexpr std::uint32_t kReplyFlags = XPCFlag::kReply | XPCFlag::kAlwaysSet;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kEndStream = 0x1;

std::string hex(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

/// A reply written as JSON in the table, as an XPC value.
XPCObject from_json(const Json& j) {
    if (j.is_null()) return XPCObject();
    if (j.is_boolean()) return XPCObject(j.get<bool>());
    if (j.is_number_unsigned()) return XPCObject(j.get<std::uint64_t>());
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        return v < 0 ? XPCObject(v) : XPCObject(static_cast<std::uint64_t>(v));
    }
    if (j.is_number_float()) return XPCObject(j.get<double>());
    if (j.is_string()) return XPCObject(j.get<std::string>());
    if (j.is_array()) {
        XPCObject::Array a;
        for (const auto& e : j) a.push_back(from_json(e));
        return XPCObject(std::move(a));
    }
    if (j.size() == 1 && j.contains("$data") && j["$data"].is_string()) return XPCObject(unhex(j["$data"].get<std::string>()));
    XpcDictionary d;
    for (const auto& [k, v] : j.items()) d.insert(k, from_json(v));
    return XPCObject(std::move(d));
}

/// An XPC value in a JSON form that keeps its types: unsigned and signed integers
/// as {"u64": n} and {"i64": n}, data as {"data": hex}, a file transfer as
/// {"file_transfer": id, "data": ...}; dictionaries keep their order.
Json typed(const XPCObject& o) {
    switch (o.kind()) {
    case XPCObject::Kind::Null: return nullptr;
    case XPCObject::Kind::Bool: return *o.get_if<bool>();
    case XPCObject::Kind::Int64: return Json{{"i64", *o.get_if<std::int64_t>()}};
    case XPCObject::Kind::UInt64: return Json{{"u64", *o.get_if<std::uint64_t>()}};
    case XPCObject::Kind::String: return *o.get_if<std::string>();
    case XPCObject::Kind::Data: return Json{{"data", hex(*o.get_if<Bytes>())}};
    case XPCObject::Kind::Dictionary: {
        Json out = Json::object();
        for (const auto& [k, v] : *o.get_if<XpcDictionary>()) out[k] = typed(v);
        return out;
    }
    case XPCObject::Kind::Array: {
        Json out = Json::array();
        for (const auto& v : *o.get_if<XPCObject::Array>()) out.push_back(typed(v));
        return out;
    }
    case XPCObject::Kind::FileTransfer: {
        const auto& f = *o.get_if<XPCObject::FileTransfer>();
        return Json{{"file_transfer", f.msg_id}, {"data", f.data ? typed(*f.data) : Json(nullptr)}};
    }
    default: return Json{{"other", o.debug_text()}};
    }
}

/// The sockets of the cryptexd connections by number. Whether the host closed one is
/// read from its socket (its end of stream is there before anything the host sent
/// later on another connection), not from the responder thread that serves it.
struct Connections {
    std::mutex mutex;
    std::map<int, int> sockets;

    void add(int number, int fd) {
        std::lock_guard lock(mutex);
        sockets[number] = fd;
    }
    void remove(int number) {
        std::lock_guard lock(mutex);
        sockets.erase(number);
    }
    /// The connections other than `self` that the host has not closed.
    Json open_besides(int self) {
        std::lock_guard lock(mutex);
        Json out = Json::array();
        for (auto [number, fd] : sockets) {
            if (number == self) continue;
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 0) out.push_back(number);
        }
        return out;
    }
};

Connections& connections() {
    static Connections* c = new Connections();
    return *c;
}

/// What the device holds across connections: whether the developer image cryptex
/// was installed.
std::atomic<bool>& ddi_installed() {
    static std::atomic<bool> installed{false};
    return installed;
}

class CryptexdSession final : public Session {
public:
    CryptexdSession(int fd, Context& ctx, int number) : ctx_(ctx), number_(number) {
        rxpc_testing::ResponderOptions options;
        if (auto w = ctx.knob("cryptexd_window"); w.is_number_unsigned())
            options.settings = {{3, 100}, {4, w.get<std::uint32_t>()}};
        options.keep_file_data = ctx.knob("cryptexd_keep_streams", true) != false;
        responder_ = std::make_unique<rxpc_testing::Responder>(
            fd, options, [this](rxpc_testing::Responder& r, std::uint32_t stream, const XPCMessage& m) {
                on_message(r, stream, m);
            });
        worker_ = std::thread([this] { work(); });
        connections().add(number_, fd);
    }

    ~CryptexdSession() override {
        connections().remove(number_);
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
        responder_.reset();
    }

private:
    void on_message(rxpc_testing::Responder& r, std::uint32_t stream, const XPCMessage& m) {
        if (stream != 1 || !m.message) return;
        const auto* body = m.message->get_if<XpcDictionary>();
        if (!body || body->empty()) return;  // the opening's empty dictionary
        const auto* routine_value = body->get("routine");
        const std::string routine =
            routine_value && routine_value->get_if<std::string>() ? *routine_value->get_if<std::string>() : "";
        const XPCObject* argv = body->get("argv");
        Json keys = Json::array();
        for (const auto& [k, v] : *body) keys.push_back(k);
        ctx_.log->event("cryptexd_request", {{"connection", number_},
                                             {"routine", routine},
                                             {"flags", m.flags},
                                             {"keys", keys},
                                             {"others_open", connections().open_besides(number_)},
                                             {"argv", argv ? typed(*argv) : Json(nullptr)}});
        const std::uint64_t id = m.message_id.value_or(1);
        if (routine == "install") {
            std::lock_guard lock(mutex_);
            install_ = Install{argv && argv->get_if<XpcDictionary>() ? *argv->get_if<XpcDictionary>() : XpcDictionary{}, id};
            wake_.notify_all();
            return;
        }
        answer(r, routine, id, default_reply(routine));
    }

    XPCObject default_reply(const std::string& routine) const {
        Json reply = {{"error", 0}};
        if (routine == "read-personalization-id") {
            reply["argv"] = ctx_.knob("cryptexd_personalization",
                                      {{"img4_chip_cpro", true}, {"img4_chip_chip", 33040}, {"img4_chip_ecid", 4242}});
        } else if (routine == "get-nonce") {
            // Two leading bytes, a 32-byte nonce, its length.
            std::string blob = "0102";
            for (int i = 0; i < 32; ++i) blob += hex(Bytes{static_cast<std::uint8_t>(0xA0 + i)});
            blob += "20000000";
            reply["argv"] = {{"nonce", {{"$data", ctx_.knob("cryptexd_nonce_blob", blob)}}}};
        } else if (routine == "copy-installed") {
            Json list = Json::array({{{"remote-cryptex-identifier", "com.example.cryptex.tools"},
                                      {"remote-cryptex-version", "1.0"}}});
            if (ddi_installed()) list.push_back({{"remote-cryptex-identifier", kDdi}, {"remote-cryptex-version", "1"}});
            reply["argv"] = {{"remote-cryptex-array", list}};
        } else if (routine == "install") {
            reply["argv"] = Json::object();
        } else {
            return from_json({{"cferr", "unknown routine " + routine}});
        }
        return from_json(reply);
    }

    void answer(rxpc_testing::Responder& r, const std::string& routine, std::uint64_t id, XPCObject fallback) {
        if (const Json silent = ctx_.knob("cryptexd_silent"); silent.is_array())
            for (const auto& s : silent)
                if (s == routine) {
                    ctx_.log->event("cryptexd_silent", {{"connection", number_}, {"routine", routine}});
                    return;
                }
        const Json replies = ctx_.knob("cryptexd_replies", Json::object());
        XPCObject reply = replies.contains(routine) ? from_json(replies[routine]) : std::move(fallback);
        if (ctx_.knob("cryptexd_empty_first") == true)
            r.send_message(3, XPCMessage(XPCFlag::Custom(kReplyFlags), XPCObject(XpcDictionary())), id);
        ctx_.log->event("cryptexd_reply", {{"connection", number_}, {"routine", routine}, {"reply", typed(reply)}});
        r.send_message(3, XPCMessage(XPCFlag::Custom(kReplyFlags), std::move(reply)), id);
    }

    struct Install {
        XpcDictionary argv;
        std::uint64_t id = 1;
    };

    /// Streams opened by a file-transfer message, in the order they were opened.
    std::vector<std::uint32_t> transfer_streams() const {
        std::vector<std::uint32_t> out;
        for (const auto& m : responder_->messages())
            if (m.message.flags & XPCFlag::kFileTransferOpen) out.push_back(m.stream);
        return out;
    }

    std::set<std::uint32_t> ended_streams() const {
        std::set<std::uint32_t> out;
        for (const auto& f : responder_->frames())
            if (f.type == kData && (f.flags & kEndStream)) out.insert(f.stream);
        return out;
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    void serve_install(const Install& install) {
        std::size_t announced = 0;
        for (const auto& [k, v] : install.argv)
            if (v.kind() == XPCObject::Kind::FileTransfer) ++announced;
        const bool complete = responder_->wait_until(
            [&] {
                if (stopping() || responder_->peer_closed()) return true;
                const auto streams = transfer_streams();
                if (streams.size() < announced) return false;
                const auto ended = ended_streams();
                for (auto s : streams)
                    if (!ended.contains(s)) return false;
                return true;
            },
            std::chrono::minutes(10));
        const auto streams = transfer_streams();
        const auto ended = ended_streams();
        const auto frames = responder_->frames();
        const bool keep = ctx_.knob("cryptexd_keep_streams", true) != false;
        for (auto s : streams) {
            std::size_t count = 0, largest = 0, total = 0;
            for (const auto& f : frames)
                if (f.type == kData && f.stream == s) {
                    ++count;
                    largest = std::max(largest, f.length);
                    total += f.length;
                }
            Json e = {{"connection", number_},  {"stream", s},
                      {"data_frames", count},   {"max_data", largest},
                      {"data_bytes", total},    {"ended", ended.contains(s)},
                      {"payload_bytes", responder_->file_size(s)}};
            if (keep) {
                const std::string path =
                    ctx_.folder + "/cryptexd-" + std::to_string(number_) + "-stream-" + std::to_string(s) + ".bin";
                const Bytes raw = responder_->stream_bytes(s);
                if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                    std::fwrite(raw.data(), 1, raw.size(), f);
                    std::fclose(f);
                }
                e["file"] = path;
            }
            ctx_.log->event("cryptexd_transfer", e);
        }
        bool all = complete && streams.size() >= announced;
        for (auto s : streams) all = all && ended.contains(s);
        if (!all) {
            ctx_.log->event("cryptexd_install_incomplete",
                            {{"connection", number_}, {"announced", announced}, {"streams", streams.size()}});
            return;
        }
        if (ctx_.knob("cryptexd_lists_ddi", true) != false) ddi_installed() = true;
        answer(*responder_, "install", install.id, default_reply("install"));
    }

    void work() {
        while (true) {
            std::optional<Install> install;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || install_.has_value(); });
                if (stop_) return;
                install.swap(install_);
            }
            serve_install(*install);
        }
    }

    Context& ctx_;
    const int number_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::optional<Install> install_;
    std::unique_ptr<rxpc_testing::Responder> responder_;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Session> cryptexd_service(int fd, Context& ctx, const Json&) {
    static std::atomic<int> connections{0};
    return std::make_unique<CryptexdSession>(fd, ctx, ++connections);
}

}  // namespace stand_in
