/*
 * Turns start-code-delimited H.264 and H.265 streams into the forms a decoder takes, and writes
 * the JSON events that carry them. A buffer is first split into units that are views into it, so
 * it must outlive them. Units from a config packet go to the H.264 or H.265 parser, which builds a
 * codec string and a configuration record; frame data is rewritten with length prefixes instead.
 * The event writers append to the caller's string without clearing it, so a caller that reuses one
 * string clears it between events.
 */
#include "app_lib/video_codec.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/byte_order.hpp"
#include "velmora_base/text.hpp"

#include <cctype>
#include <charconv>

namespace app_lib {
using velmora_base::append_json_string;

// ---- parameter sets

void split_nals(Bytes buf, NalList& out) {
    out.clear();
    const std::size_t n = buf.size();
    if (n < 3) return;
    // Each found start code closes the unit that began after the previous one.
    std::optional<std::size_t> unit_start;
    // The scan needs three readable bytes at i, and a match jumps past the whole code so its bytes
    // are not examined twice.
    std::size_t i = 0;
    while (i + 2 < n) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code, not to the previous
            // unit. In 00 00 00 01 65 the match is at i = 1 and the code begins at 0.
            std::size_t code_begin = (i > 0 && buf[i - 1] == 0) ? i - 1 : i;
            // Two start codes in a row have nothing between them, and this test keeps such an
            // empty unit out of the list.
            if (unit_start && code_begin > *unit_start) out.push_back(buf.subspan(*unit_start, code_begin - *unit_start));
            unit_start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    // The last unit has no closing start code and runs to the end of the buffer. A buffer without
    // a start code yields no units at all.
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
    // Sizing first means one allocation at most: units of 5 and 10 bytes need 4 + 5 + 4 + 10 = 23
    // bytes.
    std::size_t total = 0;
    for (auto u : units) total += 4 + u.size();
    out.reserve(total);
    for (auto u : units) {
        auto len = static_cast<std::uint32_t>(u.size());
        velmora_base::append_be32(out, len);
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

// A 16-bit count or length; the callers' units and lists are far shorter.
void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
    velmora_base::append_be16(out, static_cast<std::uint16_t>(v));
}

void put_unit(std::vector<std::uint8_t>& out, Bytes u) {
    put_u16(out, u.size());
    out.insert(out.end(), u.begin(), u.end());
}

}  // namespace

// Without a usable SPS the result is the default codec string and an empty record.
CodecConfig parse_h264_config(const NalList& nals) {
    CodecConfig cfg{"avc1.42001e", {}};
    std::vector<Bytes> sps, pps;
    for (auto u : nals) {
        if (u.empty()) continue;
        // The low five bits hold the unit type: 0x67 gives 7, an SPS, and 0x68 gives 8, a PPS.
        int type = u[0] & 0x1F;
        if (type == 7) {
            // Bytes 1 to 3 are read here and again for the record, so a shorter SPS must not get
            // into the list.
            if (u.size() < 4) continue;
            cfg.codec = "avc1.";
            // Profile, constraint and level bytes become six hex digits: 67 42 00 1E gives
            // avc1.42001e.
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
    // The low two bits are the length size minus one. Their value 3 announces four-byte lengths,
    // which must match what nals_to_avcc writes.
    r.push_back(0xFF);
    // The top three bits are set and the low five hold the SPS count, so one SPS gives 0xE1.
    r.push_back(static_cast<std::uint8_t>(0xE0 | (sps.size() & 0x1F)));
    for (auto u : sps) put_unit(r, u);
    r.push_back(static_cast<std::uint8_t>(pps.size()));
    for (auto u : pps) put_unit(r, u);
    return cfg;
}

// Skips the two-byte unit header and removes the escape bytes, so that fields sit at fixed
// offsets. A unit with no byte after its header gives an empty result.
std::vector<std::uint8_t> hevc_rbsp(Bytes unit) {
    std::vector<std::uint8_t> out;
    if (unit.size() < 3) return out;
    out.reserve(unit.size() - 2);
    std::size_t i = 2;
    while (i < unit.size()) {
        // 00 00 03 in the stream stands for 00 00, the 03 being an escape: 00 00 03 01 comes out
        // as 00 00 01.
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

// The caller must pass at least 13 bytes, since r[12], the level, is read without a check.
std::string hevc_codec_string(const std::vector<std::uint8_t>& r) {
    std::string s = "hev1.";
    s += std::to_string(r[1] & 0x1F);
    s += '.';
    std::uint32_t flags = velmora_base::load_be32(r.data() + 2);
    std::uint32_t reversed = 0;
    // The codec string wants the compatibility flags in reverse bit order: 0x60000000 has bits 30
    // and 29 set, which become bits 1 and 2, printed as 6.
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
        // The type is the six bits below the top one: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS) and
        // 0x44 gives 34 (PPS).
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
    // Two header bytes and 13 payload bytes make 15. Removing escapes can still shorten the
    // payload, hence the second check on r.
    if (sps.empty() || sps[0].size() < 15) return cfg;
    auto r = hevc_rbsp(sps[0]);
    if (r.size() < 13) return cfg;
    auto& rec = cfg.record;
    rec.push_back(1);
    rec.insert(rec.end(), r.begin() + 1, r.begin() + 13);  // profile byte, flags, constraints, level
    // These bytes are constants, not values read from the SPS. The low two bits of the last one,
    // 3, announce the four-byte lengths of nals_to_avcc.
    for (std::uint8_t b : {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x03}) rec.push_back(b);
    // This count must agree with the arrays appended below. The SPS array is certain here; the
    // other two are left out when empty.
    rec.push_back(static_cast<std::uint8_t>(1 + (vps.empty() ? 0 : 1) + (pps.empty() ? 0 : 1)));
    // The head byte is 0x80 plus the unit type: 0x80 + 33 gives 0xA1 for the SPS array.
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
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_base64_string(std::string& out, Bytes data) {
    // Base64 text contains no quote or backslash, so it can stand between quotes without JSON
    // escaping.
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

// ---- the scrcpy packet header

PacketHeader read_packet_header(std::span<const std::uint8_t, 12> bytes) {
    // Both fields are big-endian: eight bytes of head, then the four-byte payload length that
    // forward_loop checks against its limit before reading on.
    PacketHeader h;
    h.head = velmora_base::load_be64(bytes.data());
    h.size = velmora_base::load_be32(bytes.data() + 8);
    return h;
}

}  // namespace app_lib
