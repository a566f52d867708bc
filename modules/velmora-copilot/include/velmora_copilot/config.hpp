#pragma once
// The copilot's settings as the console sends them with every command (the `config`
// argument), their defaults, the judge-provider presets and the small derivations the
// other copilot modules use (request URLs, models, keys, candidate count). Nothing
// here is stored: a command reads the record, uses it for one call and drops it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_copilot {

/// The outside addresses the copilot may talk to. Build settings (see the module's
/// CMake file); tests point them at local stand-ins through `endpoints()`.
struct Endpoints {
    std::string typesafe_base;
    std::string openrouter_base;  // the LLM gateway, followed by "/api"
    std::string bocha_base;
    std::string vercel_base;
    std::string zen_base;
    std::string reply_base;       // the gateway's OpenAI-style API base ("/api/v1")
    std::string gateway_host;     // a URL holding this gets "HTTP-Referer" and "X-Title"
    std::string referer;          // the product's web site, sent as "HTTP-Referer"
};

/// The process's endpoints, the build's values until a test changes them (before any
/// copilot work runs).
Endpoints& endpoints();

/// How the chat is read from a screenshot; fractions are of the screenshot's height.
struct ScreenOptions {
    float top_crop = 0.12f;
    float bottom_crop = 0.84f;
    float min_confidence = 0.5f;
    float line_gap = 1.2f;
    float title_top = 0.045f;
    float title_bottom = 0.11f;
    bool me_on_right = true;
    bool all_from_other = false;
};

/// The judge route.
struct JevRoute {
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model;

    /// The base URL: `base_url` trimmed and stripped of trailing "/" when given, else
    /// the preset's ("openrouter" for any provider that is not a preset).
    std::string base() const;
    /// `model` trimmed when not empty, else the preset's model.
    std::string model_id() const;
    /// The request URL of the judge service.
    std::string endpoint() const;
};

std::string default_reply_base();
std::string default_reply_model();

/// The drafting route.
struct ReplyRoute {
    std::string base_url = default_reply_base();
    std::string api_key;
    std::string model = default_reply_model();

    /// "{base_url trimmed, trailing slashes removed}/chat/completions".
    std::string endpoint() const;
    /// This route's key trimmed when not blank, else the judge route's key trimmed.
    /// Callers that send must use `key_for`, which keeps the judge key on its host.
    std::string effective_key(const JevRoute& judge) const;
    /// The key to send to this route's endpoint: `effective_key`, but the judge key is
    /// lent only when this endpoint has the judge endpoint's scheme, host and port;
    /// otherwise empty.
    std::string key_for(const JevRoute& judge) const;
};

struct CopilotConfig {
    JevRoute judge;
    ReplyRoute reply;
    std::string relationship;
    std::uint64_t candidate_count = 3;
    ScreenOptions screen;

    /// `candidate_count` clamped to 1..5.
    std::uint64_t candidates() const;
    /// The judge key is not blank.
    bool has_judge_key() const;
};

struct Preset {
    std::string base_url;
    std::string model;
};

/// The preset row whose id is exactly `id`; none for any other text.
std::optional<Preset> preset(std::string_view id);

/// Reads the record from JSON text (an object or an array in field order; unknown keys
/// skipped). A duplicate field, a null, a wrong type, a negative or fractional count or
/// an over-long array fails with the reader's message, which names types and fields
/// but never repeats a string's content.
std::expected<CopilotConfig, std::string> read_config(std::string_view json_text);

/// The parts of a URL that decide where a request goes: scheme, host and port (the
/// scheme's default port when none is written), lower-cased. Empty when the text is no
/// absolute http(s) URL.
std::string url_origin(std::string_view url);

}  // namespace velmora_copilot
