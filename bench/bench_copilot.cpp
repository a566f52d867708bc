// The copilot's own costs. Geometry: the transcript reader on a 300-line OCR result
// (title, a key grid, bubbles on both sides); the budget is 1 ms, OCR itself takes
// seconds. HTTP: sequential `post_json` calls to the local https model stand-in
// against a bare libcurl loop on one handle; counters show how many connections each
// opened (1 means every call after the first reused it).
#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_copilot/http.hpp"
#include "velmora_copilot/transcript.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {
namespace vb = velmora_base;
namespace vc = velmora_copilot;
namespace fs = std::filesystem;
using velmora_ocr::OcrImage;
using velmora_ocr::OcrLine;

// Builds the same image on every call. Title and keys give 42 lines, and the loop adds the rest. A
// pass adds one to three lines, so the count can pass the limit: it ends at 301 after 175 passes.
OcrImage chat_image() {
    OcrImage img{1080, 2400, {}};
    img.lines.push_back({"9:41", 1.0f, {36, 31, 72, 35}});
    img.lines.push_back({"Alex Chen", 1.0f, {420, 150, 240, 54}});
    // A key grid of four rows of ten keys at the bottom.
    for (int row = 0; row < 4; ++row)
        for (int k = 0; k < 10; ++k)
            img.lines.push_back({std::string(1, static_cast<char>('A' + k)), 0.98f,
                                 {30.0f + 104 * k, 1860.0f + 120 * row, 40, 46}});
    // Bubbles, alternating sides, some of two lines, with time separators.
    float y = 300;
    int i = 0;
    while (img.lines.size() < 300) {
        bool left = i % 2 == 0;
        // Left bubbles span x 76 to 496, right ones 500 to 1004.
        float x = left ? 76.0f : 500.0f;
        img.lines.push_back({"message number " + std::to_string(i), 0.97f, {x, y, left ? 420.0f : 504.0f, 44}});
        y += 54;
        if (i % 3 == 0) {
            img.lines.push_back({"and its second line", 0.95f, {x, y, 380, 44}});
            y += 54;
        }
        // The separator sits in the gap below the bubble. For i = 0 the lines are at y 300 and
        // 354, "12:30" is at 428, and the next bubble starts at 468.
        if (i % 7 == 0) img.lines.push_back({"12:3" + std::to_string(i % 10), 0.99f, {500, y + 20, 80, 30}});
        y += 60;
        // Wrapping keeps everything above the key grid at 1860: a pass starting at 1700 ends its
        // separator at 1858 at the latest. Later rounds therefore overlay earlier ones.
        if (y > 1700) y = 300;
        ++i;
    }
    return img;
}

void BM_TranscriptGeometry(benchmark::State& state) {
    auto img = chat_image();
    vc::ScreenOptions screen;
    std::size_t messages = 0;
    for (auto _ : state) {
        auto title = vc::transcript::read_title(img, screen);
        auto msgs = vc::transcript::read_screen_with_keyboard(img, screen, std::nullopt);
        benchmark::DoNotOptimize(title);
        // Kept from the last iteration for the counter, which shows whether the reader still finds
        // messages when the time changes.
        messages = msgs.size();
        benchmark::DoNotOptimize(msgs);
    }
    state.counters["lines"] = static_cast<double>(img.lines.size());
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_TranscriptGeometry)->Unit(benchmark::kMicrosecond);

// The https stand-in with a per-run CA, started once for the whole run.
struct Stand {
    fs::path dir;
    std::optional<vb::Child> child;
    std::string url;
    bool ok = false;

    Stand() {
        // The process id keeps two simultaneous runs out of each other's folder.
        dir = fs::temp_directory_path() / ("velmora-bench-copilot-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string d = dir.string();
        // Makes a CA and a server certificate signed by it. The name `localhost` must match the
        // host in `url`, or verification fails. The steps are joined with `&&`, so one failure
        // makes the whole command fail and `ok` stays false.
        std::string pki =
            "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
            "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        if (std::system(pki.c_str()) != 0) return;
        // The `ping` answer belongs to the question of that name in `kBody`; rename both together.
        std::ofstream(dir / "scenario.json") << R"({"answers": {"ping": {"noul": 0.9}}})";
        vb::Command cmd{"/usr/bin/python3", {std::string(VELMORA_SOURCE_DIR) + "/testing/models/model_service.py", "--scenario",
                                             (dir / "scenario.json").string(), "--log", (dir / "requests.log").string(),
                                             "--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()}};
        cmd.in = vb::Stdio::null;
        cmd.out = vb::Stdio::pipe;
        auto c = vb::spawn(vb::runtime_executor(), cmd);
        if (!c) return;
        child.emplace(std::move(*c));
        auto line = vb::block_on(vb::with_timeout(read_line(), std::chrono::seconds(20)));
        if (!line || !line->starts_with("READY ")) return;
        url = "https://localhost:" + line->substr(line->rfind(':') + 1) + "/judge";
        // A process-wide setting that must be in place before the first request. The bare curl row
        // reads the same path, so both clients trust the same CA.
        vc::http::settings().ca_file = (dir / "ca.pem").string();
        ok = true;
    }
    vb::Task<std::string> read_line() {
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        // `n` counts up to and including the newline, while the buffer may hold more, so just `n`
        // bytes are copied and the line ending is then trimmed.
        std::size_t n = co_await boost::asio::async_read_until(*child->stdout_pipe, buf, '\n',
                                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // The empty string fails the caller's `READY ` test, so a read error needs no separate
        // path.
        if (ec) co_return std::string();
        std::string s(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        co_return s;
    }
    // Distinct client ports seen since the log was last cleared.
    std::size_t connections() {
        std::set<int> ports;
        std::ifstream f(dir / "requests.log");
        std::string line;
        while (std::getline(f, line)) ports.insert(nlohmann::json::parse(line)["client_port"].get<int>());
        std::ofstream(dir / "requests.log", std::ios::trunc);
        return ports.size();
    }
    // The child is stopped and reaped before its folder, with the log it writes, is removed.
    ~Stand() {
        if (child) {
            child->kill();
            vb::block_on(child->wait());
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Stand& stand() {
    // Started by whichever HTTP row runs first, ahead of its timed loop; the geometry row does not
    // start it.
    static Stand s;
    return s;
}

// Shared by both HTTP rows so that they send the same payload.
const nlohmann::json kBody = {{"model", "jev"}, {"questions", {{"ping", {{"type", "noul"}}}}}, {"state", {{"chat", nullptr}}}};

void BM_PostJson(benchmark::State& state) {
    auto& s = stand();
    if (!s.ok) return state.SkipWithError("no https stand-in");
    // The result is dropped; the call is made to clear entries left by an earlier row.
    s.connections();
    for (auto _ : state) {
        auto r = vb::block_on(vc::http::post_json(s.url, "bench-key", "judge", kBody));
        if (!r) return state.SkipWithError(r.error().c_str());
    }
    // Called after the loop, so parsing the log is not timed. With 200 calls, 1 means full reuse
    // and 200 a new connection each time.
    state.counters["connections"] = static_cast<double>(s.connections());
}
BENCHMARK(BM_PostJson)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Returning the full size tells libcurl the data was taken; a smaller number aborts the transfer.
// Without a callback the body would go to stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurlOneHandle(benchmark::State& state) {
    auto& s = stand();
    if (!s.ok) return state.SkipWithError("no https stand-in");
    s.connections();
    // libcurl keeps the pointer given as `CURLOPT_POSTFIELDS` without copying, so this string must
    // live until the last request.
    std::string body = kBody.dump();
    CURL* e = curl_easy_init();
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Authorization: Bearer bench-key");
    h = curl_slist_append(h, "Content-Type: application/json; charset=utf-8");
    // A name with nothing after the colon removes the header, so libcurl does not wait for a `100
    // Continue` before sending the body.
    h = curl_slist_append(h, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, vc::http::settings().ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    for (auto _ : state) {
        // The handle keeps its connection open between calls, so the TCP and TLS handshakes are
        // paid once if the server allows it.
        if (curl_easy_perform(e) != CURLE_OK) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    // The handle refers to this list during each transfer, so it is freed after the loop.
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    state.counters["connections"] = static_cast<double>(s.connections());
}
BENCHMARK(BM_BareCurlOneHandle)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
