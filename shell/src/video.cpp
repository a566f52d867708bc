#include "app_lib/video.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/text.hpp"
#include "velmora_core/scrcpy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>

#include <cctype>
#include <charconv>

namespace app_lib {
namespace asio = boost::asio;
using velmora_base::Task;
using velmora_base::append_json_string;

// ---- parameter sets

void split_nals(Bytes buf, NalList& out) {
    out.clear();
    const std::size_t n = buf.size();
    if (n < 3) return;
    // Each found start code closes the unit that began after the previous one.
    std::optional<std::size_t> unit_start;
    std::size_t i = 0;
    while (i + 2 < n) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            std::size_t code_begin = (i > 0 && buf[i - 1] == 0) ? i - 1 : i;
            if (unit_start && code_begin > *unit_start) out.push_back(buf.subspan(*unit_start, code_begin - *unit_start));
            unit_start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (unit_start && *unit_start < n) out.push_back(buf.subspan(*unit_start));
}

NalList split_nals(Bytes buf) {
    NalList out;
    split_nals(buf, out);
    return out;
}

void nals_to_avcc(Bytes buf, std::vector<std::uint8_t>& out) {
    out.clear();
    NalList units;
    split_nals(buf, units);
    std::size_t total = 0;
    for (auto u : units) total += 4 + u.size();
    out.reserve(total);
    for (auto u : units) {
        auto len = static_cast<std::uint32_t>(u.size());
        out.push_back(static_cast<std::uint8_t>(len >> 24));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), u.begin(), u.end());
    }
}

std::vector<std::uint8_t> nals_to_avcc(Bytes buf) {
    std::vector<std::uint8_t> out;
    nals_to_avcc(buf, out);
    return out;
}

namespace {

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_unit(std::vector<std::uint8_t>& out, Bytes u) {
    put_u16(out, u.size());
    out.insert(out.end(), u.begin(), u.end());
}

}  // namespace

CodecConfig parse_h264_config(const NalList& nals) {
    CodecConfig cfg{"avc1.42001e", {}};
    std::vector<Bytes> sps, pps;
    for (auto u : nals) {
        if (u.empty()) continue;
        int type = u[0] & 0x1F;
        if (type == 7) {
            if (u.size() < 4) continue;
            cfg.codec = "avc1.";
            for (int k = 1; k <= 3; ++k) {
                cfg.codec.push_back(HEX_LOWER[u[k] >> 4]);
                cfg.codec.push_back(HEX_LOWER[u[k] & 15]);
            }
            sps.push_back(u);
        } else if (type == 8) {
            pps.push_back(u);
        }
    }
    if (sps.empty()) return cfg;
    auto& r = cfg.record;
    r.push_back(1);
    r.push_back(sps[0][1]);
    r.push_back(sps[0][2]);
    r.push_back(sps[0][3]);
    r.push_back(0xFF);
    r.push_back(static_cast<std::uint8_t>(0xE0 | (sps.size() & 0x1F)));
    for (auto u : sps) put_unit(r, u);
    r.push_back(static_cast<std::uint8_t>(pps.size()));
    for (auto u : pps) put_unit(r, u);
    return cfg;
}

std::vector<std::uint8_t> hevc_rbsp(Bytes unit) {
    std::vector<std::uint8_t> out;
    if (unit.size() < 3) return out;
    out.reserve(unit.size() - 2);
    std::size_t i = 2;
    while (i < unit.size()) {
        if (unit[i] == 0 && i + 2 < unit.size() && unit[i + 1] == 0 && unit[i + 2] == 3) {
            out.push_back(0);
            out.push_back(0);
            i += 3;
        } else {
            out.push_back(unit[i]);
            ++i;
        }
    }
    return out;
}

namespace {

std::string hevc_codec_string(const std::vector<std::uint8_t>& r) {
    std::string s = "hev1.";
    s += std::to_string(r[1] & 0x1F);
    s += '.';
    std::uint32_t flags = (std::uint32_t{r[2]} << 24) | (std::uint32_t{r[3]} << 16) | (std::uint32_t{r[4]} << 8) | r[5];
    std::uint32_t reversed = 0;
    for (int b = 0; b < 32; ++b)
        if (flags & (1u << b)) reversed |= 1u << (31 - b);
    char hex[9];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, reversed, 16);
    (void)ec;
    for (char* c = hex; c != end; ++c) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    s += '.';
    s += (r[1] & 0x20) ? 'H' : 'L';
    s += std::to_string(r[12]);
    // Trailing zero constraint bytes are dropped, but the first always stays.
    std::size_t last = 6;
    for (std::size_t k = 6; k < 12; ++k)
        if (r[k] != 0) last = k;
    for (std::size_t k = 6; k <= last; ++k) {
        s += '.';
        s.push_back(HEX_UPPER[r[k] >> 4]);
        s.push_back(HEX_UPPER[r[k] & 15]);
    }
    return s;
}

}  // namespace

CodecConfig parse_h265_config(const NalList& nals) {
    CodecConfig cfg{"hev1.1.6.L93.B0", {}};
    std::vector<Bytes> vps, sps, pps;
    for (auto u : nals) {
        if (u.size() < 2) continue;
        int type = (u[0] >> 1) & 0x3F;
        if (type == 32) {
            vps.push_back(u);
        } else if (type == 34) {
            pps.push_back(u);
        } else if (type == 33) {
            sps.push_back(u);
            auto r = hevc_rbsp(u);
            if (r.size() >= 13) cfg.codec = hevc_codec_string(r);
        }
    }
    if (sps.empty() || sps[0].size() < 15) return cfg;
    auto r = hevc_rbsp(sps[0]);
    if (r.size() < 13) return cfg;
    auto& rec = cfg.record;
    rec.push_back(1);
    rec.insert(rec.end(), r.begin() + 1, r.begin() + 13);  // profile byte, flags, constraints, level
    for (std::uint8_t b : {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x03}) rec.push_back(b);
    rec.push_back(static_cast<std::uint8_t>(1 + (vps.empty() ? 0 : 1) + (pps.empty() ? 0 : 1)));
    auto array = [&](std::uint8_t head, const std::vector<Bytes>& units) {
        rec.push_back(head);
        put_u16(rec, units.size());
        for (auto u : units) put_unit(rec, u);
    };
    if (!vps.empty()) array(0xA0, vps);
    array(0xA1, sps);
    if (!pps.empty()) array(0xA2, pps);
    return cfg;
}

// ---- frame events

namespace {

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_base64_string(std::string& out, Bytes data) {
    out.push_back('"');
    velmora_base::base64_append(out, data);
    out.push_back('"');
}

}  // namespace

void write_config_event(std::string& out, std::string_view codec, Bytes record, std::optional<std::uint32_t> width,
                        std::optional<std::uint32_t> height) {
    out += R"({"event":"config","data":{"codec":)";
    append_json_string(out, codec);
    out += R"(,"description":)";
    append_base64_string(out, record);
    if (width) {
        out += R"(,"width":)";
        append_uint(out, *width);
    }
    if (height) {
        out += R"(,"height":)";
        append_uint(out, *height);
    }
    out += "}}";
}

void write_packet_event(std::string& out, bool key, Bytes data, std::uint64_t timestamp) {
    out += key ? R"({"event":"packet","data":{"key":true,"data":)" : R"({"event":"packet","data":{"key":false,"data":)";
    append_base64_string(out, data);
    out += R"(,"timestamp":)";
    append_uint(out, timestamp);
    out += "}}";
}

void write_disconnected_event(std::string& out, std::string_view reason) {
    out += R"({"event":"disconnected","data":{"reason":)";
    append_json_string(out, reason);
    out += "}}";
}

void write_lectrix_event(std::string& out, std::string_view host) {
    out += R"({"event":"lectrix","data":{"host":)";
    append_json_string(out, host);
    out += "}}";
}

bool FrameGate::admit(bool key, std::size_t waiting) {
    if (key) {
        skipping_ = false;
        return true;
    }
    if (!skipping_ && waiting >= capacity_) skipping_ = true;
    if (skipping_) {
        ++dropped_;
        return false;
    }
    return true;
}

// ---- the Android video task

namespace {

constexpr std::uint64_t CONFIG_FLAG = 1ull << 63;
constexpr std::uint64_t KEY_FLAG = 1ull << 62;

std::string read_failure(const boost::system::error_code& ec) {
    // The stream ending before a whole header or payload is the usual way a session
    // ends (the server was killed); it reads the same wherever it happens.
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

}  // namespace

Task<std::string> forward_loop(asio::ip::tcp::socket& video, Channel& channel, bool h265, VideoLimits limits) {
    // Reused across packets: the payload, the length-prefixed form, the unit list
    // and the JSON text. A steady stream allocates nothing once they have grown.
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> converted;
    NalList units;
    std::string json;
    FrameGate gate(limits.channel_queue);
    std::uint8_t header[12];
    for (;;) {
        auto [ec, n] = co_await asio::async_read(video, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return read_failure(ec);
        std::uint64_t head = 0;
        for (int i = 0; i < 8; ++i) head = (head << 8) | header[i];
        std::uint32_t size = (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
                             (std::uint32_t{header[10]} << 8) | header[11];
        if (size == 0) continue;
        if (size > limits.max_packet)
            co_return "video packet of " + std::to_string(size) + " bytes is over the limit of " +
                std::to_string(limits.max_packet) + " bytes";
        payload.resize(size);
        auto [pec, pn] = co_await asio::async_read(video, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        (void)pn;
        if (pec) co_return read_failure(pec);
        json.clear();
        if (head & CONFIG_FLAG) {
            split_nals(payload, units);
            CodecConfig cfg = h265 ? parse_h265_config(units) : parse_h264_config(units);
            write_config_event(json, cfg.codec, cfg.record);
            (void)channel.send_json(json);
            continue;
        }
        bool key = (head & KEY_FLAG) != 0;
        if (!gate.admit(key, channel.waiting())) continue;
        nals_to_avcc(payload, converted);
        write_packet_event(json, key, converted, head & ~(CONFIG_FLAG | KEY_FLAG));
        (void)channel.send_json(json);
    }
}

Task<void> stream_video(asio::ip::tcp::socket& video, std::shared_ptr<Channel> channel, StopSignal stop, bool h265,
                        VideoLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, loop_error, failure, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, forward_loop(video, *channel, h265, limits), asio::deferred),
            asio::co_spawn(ex, stop->notified(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    if (order[0] != 0) co_return;  // stopped: the console asked for it, nothing to say
    if (loop_error) failure = "video task failed";
    std::string json;
    write_disconnected_event(json, failure);
    (void)channel->send_json(json);
}

Task<void> run_video_task(VideoTask task) {
    co_await stream_video(task.video, task.channel, task.stop, task.h265, task.limits);
    boost::system::error_code ignored;
    task.video.close(ignored);

    std::optional<ScrcpySession> mine;
    if (task.slot) {
        auto lock = co_await task.slot->mutex.lock();
        if (holds_session(*task.slot, task.stop)) mine = task.slot->take();
    }
    // A session that left the slot earlier was stopped by whoever took it; a newer
    // one on the same phone must not be touched.
    if (mine) {
        if (task.stop_server) co_await task.stop_server(task.serial, task.port);
        mine.reset();
    }
    if (task.server) {
        task.server->kill();
        (void)co_await task.server->wait();
    }
}

}  // namespace app_lib
