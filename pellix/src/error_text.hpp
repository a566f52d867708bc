#pragma once
// The text tables of the error enums. Each enum has one constexpr table with a row
// per member in declared order: the member's name (its `debug()` form) and its
// display text (its `message()`), where "{}" stands for the member's payload.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::error_text {

/// What a member carries besides its kind.
enum class Carries : std::uint8_t { Nothing, Text, Number };

template <class Kind>
struct Row {
    Kind kind;
    std::string_view name;
    Carries carries;
    std::string_view message;
};

/// True when row i describes member i, so a table cannot drift from its enum.
template <class R, std::size_t N>
constexpr bool in_declared_order(const R (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(rows[i].kind) != i) return false;
    return true;
}

/// True when only rows of members with a payload show one.
template <class Kind, std::size_t N>
constexpr bool payloads_carried(const Row<Kind> (&rows)[N]) {
    for (const auto& row : rows)
        if (row.carries == Carries::Nothing && row.message.find("{}") != std::string_view::npos) return false;
    return true;
}

/// The row of `kind`, or null for a value outside the enum.
template <class R, std::size_t N, class Kind>
constexpr const R* find(const R (&rows)[N], Kind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < N ? &rows[i] : nullptr;
}

/// `text` with its first "{}" replaced by `value`.
inline std::string fill(std::string_view text, std::string_view value) {
    const std::size_t at = text.find("{}");
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + value.size());
    out.append(text.substr(0, at)).append(value).append(text.substr(at + 2));
    return out;
}

/// The display text of a row with the member's text or number in place of "{}".
template <class Kind>
std::string message(const Row<Kind>* row, std::string_view text, std::uint32_t number = 0) {
    if (!row) return {};
    if (row->carries == Carries::Number) return fill(row->message, fmt::format("{}", number));
    return fill(row->message, text);
}

/// "Name", "Name(\"text\")" (quoted and escaped) or "Name(7)".
template <class Kind>
std::string debug(const Row<Kind>* row, std::string_view text, std::uint32_t number = 0) {
    if (!row) return {};
    switch (row->carries) {
        case Carries::Nothing: return std::string(row->name);
        case Carries::Text: return fmt::format("{}({:?})", row->name, text);
        case Carries::Number: return fmt::format("{}({})", row->name, number);
    }
    return {};
}

}  // namespace pellix::error_text
