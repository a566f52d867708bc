// Reading the copilot settings and the derivations of the routes.
#include "velmora_copilot/config.hpp"

#include <gtest/gtest.h>

namespace velmora_copilot::config_test {
namespace {

// Records a failure with the text and the error, then hands back a default config, so the caller's
// remaining checks still run instead of touching a missing value.
CopilotConfig must_read(std::string_view text) {
    auto c = read_config(text);
    EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error());
    return c.value_or(CopilotConfig{});
}

TEST(CopilotConfigRead, EmptyObjectTakesEveryDefault) {
    auto c = must_read("{}");
    // The judge's fields stay empty after reading. The provider's address and model are filled in
    // later by base() and model_id(), while the reply route gets its defaults here.
    EXPECT_EQ(c.judge.provider, "");
    EXPECT_EQ(c.judge.base_url, "");
    EXPECT_EQ(c.judge.api_key, "");
    EXPECT_EQ(c.judge.model, "");
    EXPECT_EQ(c.reply.base_url, default_reply_base());
    EXPECT_EQ(c.reply.model, "deepseek/deepseek-chat-v3.1");
    EXPECT_EQ(c.reply.api_key, "");
    EXPECT_EQ(c.relationship, "");
    EXPECT_EQ(c.candidates(), 3u);
    ScreenOptions d;
    // The f suffix matters: 0.12f widened to double is not equal to the literal 0.12, so a
    // comparison with the double would fail.
    EXPECT_EQ(c.screen.top_crop, 0.12f);
    EXPECT_EQ(c.screen.bottom_crop, 0.84f);
    EXPECT_EQ(c.screen.min_confidence, 0.5f);
    EXPECT_EQ(c.screen.line_gap, 1.2f);
    EXPECT_EQ(c.screen.title_top, 0.045f);
    EXPECT_EQ(c.screen.title_bottom, 0.11f);
    EXPECT_TRUE(c.screen.me_on_right);
    EXPECT_FALSE(c.screen.all_from_other);
    EXPECT_EQ(default_reply_base(), endpoints().reply_base);
    EXPECT_TRUE(default_reply_base().ends_with("/api/v1"));
}

TEST(CopilotConfigRead, PartsAndForms) {
    // Unknown keys are skipped at both levels, even when their value is nested, as with "extra".
    // The integer 2 is accepted for a fractional field, and the relationship keeps its spaces
    // because reading does not trim.
    auto c = must_read(R"({"screen": {"me_on_right": false, "line_gap": 2}, "enabled": true, "auto": false,
                           "opacity": 0.8, "judge": {"provider": "zen", "extra": {"a": [1, {"b": null}]}},
                           "candidate_count": 4, "relationship": "  friend "})");
    EXPECT_FALSE(c.screen.me_on_right);
    EXPECT_EQ(c.screen.line_gap, 2.0f);
    EXPECT_EQ(c.screen.top_crop, 0.12f);
    EXPECT_EQ(c.judge.provider, "zen");
    EXPECT_EQ(c.candidates(), 4u);
    EXPECT_EQ(c.relationship, "  friend ");

    // The array form holds the fields in order; missing trailing ones take defaults.
    auto a = must_read(R"([["custom", "https://x/y/", "k", "m"], ["b", "", "mm"], "rel", 2, [0.2, 0.9]])");
    // By position the outer array is judge, reply, relationship, candidate count, screen. The
    // judge array is provider, base_url, api_key, model, and the reply array is base_url, api_key,
    // model. The trailing slash survives reading; base() takes it off later.
    EXPECT_EQ(a.judge.base_url, "https://x/y/");
    EXPECT_EQ(a.reply.model, "mm");
    EXPECT_EQ(a.reply.api_key, "");
    EXPECT_EQ(a.candidate_count, 2u);
    EXPECT_EQ(a.screen.top_crop, 0.2f);
    EXPECT_EQ(a.screen.bottom_crop, 0.9f);
    // The screen array stops after two values, so the third field falls back to its default.
    EXPECT_EQ(a.screen.min_confidence, 0.5f);
    auto r = must_read(R"({"reply": {"api_key": "k"}})");
    EXPECT_EQ(r.reply.base_url, default_reply_base());  // an absent field keeps its default
}

TEST(CopilotConfigRead, FailuresNameTypesAndFieldsButNoText) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Messages quote numbers but name a string by its type alone, so a key pasted in the wrong
    // place does not reach a log. A wrong kind of value is an "invalid type", as 2.5 for u64,
    // while an integer out of range is an "invalid value", as -1. Too long an array fails with its
    // length instead of dropping the extra elements.
    const Case cases[] = {
        {R"({"judge": {"api_key": "sk-secret"}, "judge": {}})", "duplicate field `judge`"},
        {R"({"judge": {"api_key": "a", "api_key": "b"}})", "duplicate field `api_key`"},
        {R"({"relationship": null})", "invalid type: null, expected a string"},
        {R"({"candidate_count": 2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"candidate_count": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"candidate_count": "3"})", "invalid type: string, expected u64"},
        {R"({"screen": {"me_on_right": 1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"screen": {"top_crop": "0.1"}})", "invalid type: string, expected f32"},
        {R"({"judge": "sk-secret"})", "invalid type: string, expected struct JevRoute"},
        {R"({"reply": 5})", "invalid type: integer `5`, expected struct ReplyRoute"},
        {R"({"screen": null})", "invalid type: null, expected struct ScreenOptions"},
        {R"("sk-secret")", "invalid type: string, expected struct CopilotConfig"},
        {R"({"screen": [1, 1, 1, 1, 1, 1, true, false, 9]})", "invalid length 9, expected struct ScreenOptions with 8 elements"},
        {R"([{}, {}, "", 3, {}, 1])", "invalid length 6, expected struct CopilotConfig with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = read_config(c.text);
        // This has to be an ASSERT: calling error() on a result that holds a value is undefined.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
        EXPECT_EQ(r.error().find("sk-secret"), std::string::npos);
    }
    // Unknown keys may repeat: they are skipped with their values.
    EXPECT_TRUE(read_config(R"({"x": 1, "x": 2, "opacity": null})").has_value());
}

TEST(CopilotConfigCounts, CandidatesAreClamped) {
    // Pairs of given and expected count: the result is held within 1 to 5, so 0 becomes 1 and 9
    // becomes 5.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {4, 4}, {5, 5}, {9, 5}};
    for (auto [given, want] : cases) {
        CopilotConfig c;
        c.candidate_count = given;
        EXPECT_EQ(c.candidates(), want) << given;
    }
}

TEST(JudgeRoute, ProvidersBasesModelsAndUrls) {
    const auto& e = endpoints();
    struct Case {
        std::string provider, base_url, model;
        std::string want_base, want_model, want_url;
    };
    // Expected addresses are built from the endpoints() table, so changing a host there does not
    // break this test.
    std::string gw = e.openrouter_base + "/api";
    std::string zen = e.zen_base + "/zen";
    // Provider names match exactly, so "Zen" and "nonsense" end at the gateway just like an empty
    // name. A given base is trimmed and loses its trailing slashes, and "///" becomes an empty
    // base without falling back to the preset. For "custom" the endpoint is the given address
    // itself, trimmed but with its slash kept and no path added.
    const Case cases[] = {
        {"", "", "", gw, "typesafe/jev-1.13", gw + "/alpha/decisions"},
        {"OpenRouter", "", "", gw, "typesafe/jev-1.13", gw + "/alpha/decisions"},
        {"Zen", "", "", gw, "typesafe/jev-1.13", gw + "/alpha/decisions"},
        {"nonsense", "", "", gw, "typesafe/jev-1.13", gw + "/alpha/decisions"},
        {"zen", "", "", zen, "jev-1.13", zen + "/v1/systemone"},
        {"typesafe", "  https://judge.example//  ", "", "https://judge.example", "jev-latest",
         "https://judge.example/v1/systemone"},
        {"vercel", "", " my-model ", e.vercel_base + "/typesafe", "my-model", e.vercel_base + "/typesafe/v1/systemone"},
        {"bocha", "///", "", "", "bocha-jev-v1", "/v1/systemone"},
        {"custom", " https://x.example/decide/ ", "", "https://x.example/decide", "", "https://x.example/decide/"},
        {"custom", "", "", "", "", ""},
        {"typesafe", "", "", e.typesafe_base, "jev-latest", e.typesafe_base + "/v1/systemone"},
    };
    for (const auto& c : cases) {
        JevRoute r{c.provider, c.base_url, "", c.model};
        EXPECT_EQ(r.base(), c.want_base) << c.provider;
        EXPECT_EQ(r.model_id(), c.want_model) << c.provider;
        EXPECT_EQ(r.endpoint(), c.want_url) << c.provider;
    }
    for (auto id : {"typesafe", "openrouter", "bocha", "vercel", "zen"}) {
        auto p = preset(id);
        ASSERT_TRUE(p) << id;
        // Paths are appended with their own leading slash, so a preset ending in one would give a
        // double slash.
        EXPECT_FALSE(p->base_url.ends_with("/")) << id;
    }
    // The lookup neither folds case nor trims.
    EXPECT_FALSE(preset("Typesafe"));
    EXPECT_FALSE(preset(" zen"));
    // "custom" is a known preset with no address of its own, unlike an unknown name, which gives
    // no preset.
    EXPECT_EQ(preset("custom")->base_url, "");
}

TEST(ReplyRoute, UrlsAndKeys) {
    ReplyRoute r;
    // The default base has to be cleared first; what remains is the bare path.
    r.base_url = "";
    EXPECT_EQ(r.endpoint(), "/chat/completions");
    r.base_url = " https://llm.example/v1/ ";
    EXPECT_EQ(r.endpoint(), "https://llm.example/v1/chat/completions");

    JevRoute judge{"", "", "  jk ", ""};
    // A key of blanks counts as absent, so the judge's key is used, trimmed to "jk". Once the
    // reply route has a key of its own, that one wins.
    r.api_key = "   ";
    EXPECT_EQ(r.effective_key(judge), "jk");
    judge.api_key = " ";
    EXPECT_EQ(r.effective_key(judge), "");
    r.api_key = " rk ";
    EXPECT_EQ(r.effective_key(judge), "rk");

    CopilotConfig c;
    c.judge.api_key = " \t ";
    EXPECT_FALSE(c.has_judge_key());
    c.judge.api_key = "k";
    EXPECT_TRUE(c.has_judge_key());
}

TEST(ReplyRoute, TheJudgeKeyIsLentOnlyToItsOwnHost) {
    JevRoute judge{"", "", "jk", ""};
    ReplyRoute r;  // the default routes share the gateway
    EXPECT_EQ(r.key_for(judge), "jk");
    r.base_url = "https://other.example/v1";
    EXPECT_EQ(r.key_for(judge), "");
    // The route's own key is sent whatever the host; the origin check concerns the borrowed key
    // alone.
    r.api_key = "rk";
    EXPECT_EQ(r.key_for(judge), "rk");

    // Scheme, host and port must all agree. The differing paths /decide and /v1 do not matter,
    // while each of the three other routes changes exactly one part and gets no key.
    JevRoute local{"custom", "http://127.0.0.1:8080/decide", "jk", ""};
    ReplyRoute same{"http://127.0.0.1:8080/v1", "", "m"};
    ReplyRoute other_port{"http://127.0.0.1:8081/v1", "", "m"};
    ReplyRoute other_host{"http://127.0.0.2:8080/v1", "", "m"};
    ReplyRoute other_scheme{"https://127.0.0.1:8080/v1", "", "m"};
    EXPECT_EQ(same.key_for(local), "jk");
    EXPECT_EQ(other_port.key_for(local), "");
    EXPECT_EQ(other_host.key_for(local), "");
    EXPECT_EQ(other_scheme.key_for(local), "");
}

TEST(UrlOrigin, SchemeHostPort) {
    // The host is lowercased, the scheme's default port is written out and the path and query are
    // dropped, so two spellings of one origin compare equal.
    EXPECT_EQ(url_origin("https://A.example/x?y"), "https://a.example:443");
    EXPECT_EQ(url_origin("http://a.example:80"), "http://a.example:80");
    // The user part is dropped. The brackets stay, which keeps the colons of an IPv6 address apart
    // from the one before the port.
    EXPECT_EQ(url_origin("http://user@[::1]:9/x"), "http://[::1]:9");
    // The host ends at the question mark, so the second address in the query has no effect, and
    // the trailing dot of the host name is removed.
    EXPECT_EQ(url_origin("http://a.example.?q=https://b"), "http://a.example:80");
    // A text without a scheme, or with one other than http and https, has an empty origin.
    EXPECT_EQ(url_origin("/chat/completions"), "");
    EXPECT_EQ(url_origin("ftp://a"), "");
}

}  // namespace
}  // namespace velmora_copilot::config_test
