#pragma once
// Diagnostics of the XPC/HTTP/2 layer, tagged with the module they come from. Debug
// texts are built only when debug logging is on: a decoded message's debug text is
// far from free.

#include <spdlog/spdlog.h>

#include <concepts>
#include <string>
#include <string_view>

namespace pellix::xpc_log {

inline constexpr std::string_view kFormat = "pellix::xpc::format";
inline constexpr std::string_view kHttp2 = "pellix::xpc::http2";
inline constexpr std::string_view kXpc = "pellix::xpc";

inline bool debug_on() { return spdlog::default_logger_raw()->should_log(spdlog::level::debug); }

template <std::invocable MakeText>
void debug(std::string_view target, MakeText&& make) {
    if (debug_on()) spdlog::debug("[{}] {}", target, std::string(make()));
}

inline void debug(std::string_view target, std::string_view text) {
    if (debug_on()) spdlog::debug("[{}] {}", target, text);
}

inline void warn(std::string_view target, std::string_view text) { spdlog::warn("[{}] {}", target, text); }

}  // namespace pellix::xpc_log
