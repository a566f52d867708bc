// The copilot's HTTP client against the stand-in model service.
#include "velmora_copilot/config.hpp"
#include "velmora_copilot/http.hpp"

#include "model_service.hpp"

#include <velmora_base/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace velmora_copilot::http::http_test {
namespace {
namespace vb = velmora_base;
using copilot_test::ModelService;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the asynchronous request to its end on the calling thread. The default body names "b"
// before "a" and holds a non-ASCII letter, which lets the header test check key order and encoding
// of the bytes sent.
std::expected<json, std::string> call(const std::string& url, const std::string& label = "judge",
                                      json body = json{{"b", 1}, {"a", "é"}}) {
    return vb::block_on(post_json(url, "k-123", label, std::move(body)));
}

// One scripted answer of the service; each request to a path uses up the next step in that path's
// list.
json step(int status, std::string body) { return json{{"status", status}, {"body", std::move(body)}}; }

TEST(HttpClient, RetriesBusyThreeTimesWithGrowingWaits) {
    ModelService s("busy", json{{"script", {{"/d", json::array({step(503, "busy"), step(503, "busy"), step(503, "busy")})}}}});
    auto t0 = Clock::now();
    auto r = call(s.url("/d"));
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "judge HTTP 503: busy");
    EXPECT_EQ(s.requests().size(), 3u);
    // The bound sits 100 ms below the 3 s of waits, which leaves room for timer inaccuracy.
    EXPECT_GE(took, std::chrono::milliseconds(2900));  // 1 s + 2 s, nothing after the last try
}

TEST(HttpClient, TooManyRequestsThenSuccess) {
    // The script holds a single 429, so the second request falls through to the normal answers and
    // gets an object.
    ModelService s("429", json{{"script", {{"/d", json::array({step(429, "slow down")})}}}, {"answers", json::object()}});
    auto t0 = Clock::now();
    auto r = call(s.url("/d"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_object());
    // One retry means one wait of about 1 s.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(950));
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST(HttpClient, StatusesAndBodiesThatEndAtOnce) {
    // These three lengths surround the limit of 120 characters for a quoted body: 300 is cut,
    // exactly 120 stays whole, and 121 loses its last character to the ellipsis.
    std::string long_body(300, 'x');
    std::string exactly(120, 'y');
    std::string one_more = std::string(120, 'z') + "!";
    ModelService s("statuses", json{{"script",
                                     {{"/401", json::array({step(401, "  " + long_body + "\n")})},
                                      {"/120", json::array({step(400, exactly)})},
                                      {"/121", json::array({step(400, one_more)})},
                                      {"/404", json::array({step(404, "")})},
                                      {"/blank", json::array({step(200, "  \r\n \n")})},
                                      {"/html", json::array({step(200, "<html><body>hi</body></html>")})},
                                      {"/array", json::array({step(200, "[]")})},
                                      {"/null", json::array({step(200, "null")})},
                                      {"/cjk", json::array({step(401, std::string(119, 'a') + "错误信息")})}}}});
    auto r = call(s.url("/401"));
    // White space around the body is removed before the cut; otherwise the two leading spaces
    // would use up part of the 120 characters.
    EXPECT_EQ(r.error(), "judge HTTP 401: " + std::string(120, 'x') + "…");
    EXPECT_EQ(call(s.url("/120")).error(), "judge HTTP 400: " + exactly);
    EXPECT_EQ(call(s.url("/121")).error(), "judge HTTP 400: " + std::string(120, 'z') + "…");
    EXPECT_EQ(call(s.url("/404"), "reply").error(), "reply HTTP 404: (empty response body)");
    // A body of nothing but white space is reported as empty, even with status 200, instead of as
    // broken JSON.
    EXPECT_EQ(call(s.url("/blank"), "reply").error(), "reply HTTP 200: (empty response body)");
    auto html = call(s.url("/html"), "reply");
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("reply returned something that is not JSON: ")) << html.error();
    // A successful reply may be any JSON value; whether its shape fits is left to the caller.
    EXPECT_EQ(*call(s.url("/array")), json::array());
    EXPECT_EQ(*call(s.url("/null")), json(nullptr));
    // The limit counts characters, not bytes: 119 letters plus one three-byte character make 120,
    // so the cut falls after 错 and never inside its UTF-8 sequence.
    EXPECT_EQ(call(s.url("/cjk")).error(), "judge HTTP 401: " + std::string(119, 'a') + "错…");
    EXPECT_EQ(s.requests().size(), 9u);  // none of these is retried
}

TEST(HttpClient, NothingListening) {
    int port = 0;
    {
        // The service lives just for this block. Its port is read from the text after the last
        // colon of the address, and once the block ends nothing should be listening there.
        ModelService s("closed");
        port = std::stoi(s.url("").substr(s.url("").rfind(':') + 1));
    }
    auto r = call("http://127.0.0.1:" + std::to_string(port) + "/d");
    EXPECT_EQ(r.error(), "judge request failed: could not connect - the address is wrong or unreachable");
}

TEST(HttpClient, ServerThatNeverAnswersEndsAtTheTimeLimit) {
    // One silent step for each of the three tries, so that no try gets an answer.
    ModelService s("silent", json{{"script", {{"/d", json::array({json{{"silent", true}}, json{{"silent", true}},
                                                                   json{{"silent", true}}})}}}});
    auto saved = settings().time_limit;
    // Shortens the wait for the test. The limit applies to each try, not to the whole call: with
    // one common limit the first silent try would have used it up and the service would not see
    // three requests.
    settings().time_limit = std::chrono::milliseconds(1500);
    auto r = call(s.url("/d"), "reply");
    // settings() is shared by the whole process, so the value is put back before the checks, ahead
    // of whatever runs next.
    settings().time_limit = saved;
    EXPECT_EQ(r.error(), "reply request failed: timed out - check the network and the endpoint");
    EXPECT_EQ(s.requests().size(), 3u);
}

TEST(HttpClient, DroppedConnectionIsRetried) {
    // The service closes the first connection without answering. This counts as a passing failure
    // like a 503, so the second request is made and gets the normal answer.
    ModelService s("drop", json{{"script", {{"/d", json::array({json{{"close", true}}})}}}, {"answers", json::object()}});
    auto r = call(s.url("/d"));
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST(HttpClient, HeadersInOrderAndTheGatewaysOwn) {
    ModelService s("headers", json{{"answers", json::object()}});
    auto saved = endpoints();
    // The extra headers depend on this text appearing in the address. Naming it in the query of
    // the second call triggers them while the request still goes to the local service.
    endpoints().gateway_host = "gateway.invalid";
    endpoints().referer = "https://velmora.test";
    ASSERT_TRUE(call(s.url("/d")));
    ASSERT_TRUE(call(s.url("/d?via=gateway.invalid")));
    endpoints() = saved;
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto names = [](const ModelService::Request& r) {
        std::vector<std::string> out;
        // Collects header names in the order they arrived, leaving out three that are not under
        // test here.
        for (auto& [k, v] : r.headers)
            if (k != "Host" && k != "Accept" && k != "Content-Length") out.push_back(k);
        return out;
    };
    EXPECT_EQ(names(reqs[0]), (std::vector<std::string>{"Authorization", "Content-Type"}));
    EXPECT_EQ(names(reqs[1]), (std::vector<std::string>{"Authorization", "Content-Type", "HTTP-Referer", "X-Title"}));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-123");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[1].header("HTTP-Referer"), "https://velmora.test");
    EXPECT_EQ(reqs[1].header("X-Title"), "Velmora");
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "{\"a\":\"é\",\"b\":1}");
}

TEST(HttpClient, SequentialCallsShareOneConnection) {
    ModelService s("reuse", json{{"answers", json::object()}});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(call(s.url("/d")));
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 5u);
    // A new TCP connection would normally come from another client port, so equal ports show that
    // the connection was kept open and reused.
    for (auto& r : reqs) EXPECT_EQ(r.client_port, reqs[0].client_port);
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    // A client that followed a 307 would post the body again elsewhere. Here the status ends the
    // call as an error, and the count of one shows neither a second hop nor a retry.
    ModelService s("redirect", json{{"script", {{"/d", json::array({json{{"status", 307}, {"body", "moved"}}})}}}});
    EXPECT_EQ(call(s.url("/d")).error(), "judge HTTP 307: moved");
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST(HttpClient, HttpsWithThePerRunCa) {
    ModelService s("tls", json{{"answers", json::object()}}, true);
    // Without the CA file the certificate is not accepted and the connection ends before a request
    // is sent, which is why the service later counts two requests and not three.
    auto without = call(s.url("/d"));
    ASSERT_FALSE(without);
    EXPECT_TRUE(without.error().starts_with("judge request failed: ")) << without.error();
    // The setting takes effect for the next call, even after a failed attempt at the same address.
    settings().ca_file = s.ca_file().string();
    auto with = call(s.url("/d"));
    auto again = call(s.url("/d"));
    settings().ca_file.clear();
    EXPECT_TRUE(with) << with.error();
    EXPECT_TRUE(again) << again.error();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Connection reuse holds over TLS as well, which saves a second handshake.
    EXPECT_EQ(reqs[0].client_port, reqs[1].client_port);
}

// A 60 MiB reply used to be taken whole. Past the limit the request now ends with a
// clear error, whether the reply announces its length or streams in chunks, and it
// is not retried; the client goes on serving the next request.
TEST(HttpClient, RepliesPastTheLimitAreCut) {
    const std::string mib(1u << 20, 'x');
    ModelService s("huge", json{{"script",
                                 {{"/sized", json::array({json{{"status", 200}, {"body", mib}, {"repeat", 60}}})},
                                  {"/chunked", json::array({json{{"status", 200},
                                                                 {"body", mib},
                                                                 {"repeat", 60},
                                                                 {"chunked", true}}})}}},
                                {"answers", json::object()}});
    // 60 repeats of 1 MiB are far above the default limit. A limit of whole mebibytes is printed
    // in MiB, while the 1000 used further down is printed in bytes.
    EXPECT_EQ(call(s.url("/sized")).error(), "judge response could not be read: the reply is larger than 16 MiB");
    EXPECT_EQ(call(s.url("/chunked"), "reply").error(),
              "reply response could not be read: the reply is larger than 16 MiB");
    EXPECT_EQ(s.requests().size(), 2u);
    EXPECT_TRUE(call(s.url("/d")));

    // At the limit a reply is taken; one byte more is not.
    const std::string exact = "\"" + std::string(998, 'a') + "\"";
    // The body is 998 letters plus two quotes, exactly 1000 bytes. The added space is legal JSON
    // white space, so the 1001-byte replies can fail on size alone.
    ModelService edge("edge", json{{"script",
                                    {{"/exact", json::array({json{{"status", 200}, {"body", exact}}})},
                                     {"/over", json::array({json{{"status", 200}, {"body", exact + " "}}})},
                                     {"/over-chunked", json::array({json{{"status", 200},
                                                                         {"body", exact + " "},
                                                                         {"chunked", true}}})}}}});
    const auto saved = settings().reply_limit;
    settings().reply_limit = 1000;
    auto at = call(edge.url("/exact"));
    auto over = call(edge.url("/over"));
    // Without an announced length the excess shows only while reading, so the chunked form needs
    // its own case at the edge.
    auto over_chunked = call(edge.url("/over-chunked"));
    settings().reply_limit = saved;
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(*at, json(std::string(998, 'a')));
    EXPECT_EQ(over.error(), "judge response could not be read: the reply is larger than 1000 bytes");
    EXPECT_EQ(over_chunked.error(), "judge response could not be read: the reply is larger than 1000 bytes");
}

TEST(HttpClient, TruncateAndDescribe) {
    EXPECT_EQ(truncate("abc", 3), "abc");
    // The ellipsis comes on top of the limit: three characters are kept and one is added.
    EXPECT_EQ(truncate("abcd", 3), "abc…");
    EXPECT_EQ(truncate("你好吗", 2), "你好…");
    // For this kind the message is passed on unchanged, unlike timeouts and failed connections,
    // which get fixed wording.
    EXPECT_EQ(describe(Error{Error::Kind::other, "SSL peer certificate was not OK"}), "SSL peer certificate was not OK");
    // The default reply address belongs to the gateway, so its two own headers join Authorization
    // and Content-Type.
    EXPECT_EQ(request_headers(default_reply_base() + "/chat/completions", "k").size(), 4u);
}

}  // namespace
}  // namespace velmora_copilot::http::http_test
