// OCR of a 1080x2400 chat screenshot (English and Chinese bubbles) with the build's
// models: one full recognition per iteration, the model load kept out of the timing.
// Counters: lines found, character error rate against the drawn texts, the process's
// peak resident memory, and the milliseconds of each step (decoding the PNG, the
// detector, its map to boxes, recognising the lines). Then the same for each of the
// copilot's rendered chat screens (testing/models/chats), against the title and the
// messages its .json says a reader finds.
#include "velmora_ocr/lib.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// The bubbles as fixtures/make_chat.sh draws them, top to bottom, after the title.
const std::vector<std::string> kBubbles = {
    "Are we still on for lunch?", "Yes, see you at 12:30", "好的，我在门口等你", "我马上到，路上有点堵",
    "No rush, I got a table",     "Great, thanks!",        "你想吃什么？",       "Anything spicy works",
    "那就去川菜馆吧",             "没问题，明天见",        "Bring the report please", "Will do, it is ready",
    "辛苦了",
};

std::u32string code_points(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Times `state`'s recognitions of `png` and sets the step counters; the first
// recognition, untimed, loads the models and is returned, or nothing after an error.
std::optional<velmora_ocr::OcrImage> time_recognitions(benchmark::State& state, const std::vector<std::uint8_t>& png) {
    const std::filesystem::path models = VELMORA_OCR_MODEL_DIR;
    auto warm = velmora_ocr::recognize_blocking(png, models);
    if (!warm) {
        state.SkipWithError(warm.error().c_str());
        return std::nullopt;
    }
    velmora_ocr::OcrTimings sum;
    for (auto _ : state) {
        velmora_ocr::OcrTimings t;
        auto r = velmora_ocr::recognize_blocking(png, models, &t);
        benchmark::DoNotOptimize(r);
        sum.decode += t.decode;
        sum.detect += t.detect;
        sum.boxes += t.boxes;
        sum.recognize += t.recognize;
    }
    const auto per_run_ms = [&](double seconds) {
        return 1000.0 * seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    };
    state.counters["decode_ms"] = per_run_ms(sum.decode);
    state.counters["detect_ms"] = per_run_ms(sum.detect);
    state.counters["boxes_ms"] = per_run_ms(sum.boxes);
    state.counters["recognize_ms"] = per_run_ms(sum.recognize);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["lines"] = static_cast<double>(warm->lines.size());
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return std::move(*warm);
}

void BM_OcrChatScreenshot(benchmark::State& state) {
    const auto warm = time_recognitions(state, file_bytes(VELMORA_SOURCE_DIR "/bench/fixtures/chat_1080x2400.png"));
    if (!warm) return;
    // The bubbles' lines, in reading order, against what was drawn.
    std::string got, want;
    for (const auto& line : warm->lines)
        if (line.bbox[1] > 250)
            got += line.text + "\n";
    for (const auto& b : kBubbles) want += b + "\n";
    const auto w = code_points(want);
    state.counters["cer_percent"] = 100.0 * static_cast<double>(edit_distance(code_points(got), w)) / w.size();
}

// A rendered chat screen: its title and each message against the line read over it,
// the one of least edit distance. The clock, the time between messages and the
// keyboard's keys are on the screen too but are no message, so no line is held to them.
void BM_OcrRenderedChat(benchmark::State& state, const std::string& name) {
    const std::filesystem::path dir = VELMORA_SOURCE_DIR "/testing/models/chats";
    const auto warm = time_recognitions(state, file_bytes(dir / (name + ".png")));
    if (!warm) return;
    std::ifstream in(dir / (name + ".json"));
    const auto want = nlohmann::json::parse(in, nullptr, false);
    if (want.is_discarded() || !want.contains("messages")) {
        state.SkipWithError("the chat's .json does not parse");
        return;
    }
    std::vector<std::string> texts{want.value("title", "")};
    for (const auto& m : want["messages"]) texts.push_back(m.value("text", ""));
    std::size_t errors = 0, chars = 0;
    for (const auto& text : texts) {
        const auto t = code_points(text);
        std::size_t best = t.size();
        for (const auto& line : warm->lines) best = std::min(best, edit_distance(code_points(line.text), t));
        errors += best;
        chars += t.size();
    }
    state.counters["cer_percent"] = chars ? 100.0 * static_cast<double>(errors) / static_cast<double>(chars) : 0.0;
}

}  // namespace

BENCHMARK(BM_OcrChatScreenshot)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The rendered chats at full size; the half-size one only serves the shell's tests.
BENCHMARK_CAPTURE(BM_OcrRenderedChat, chat_zh, std::string("chat_zh"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OcrRenderedChat, chat_en, std::string("chat_en"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OcrRenderedChat, chat_keyboard, std::string("chat_keyboard"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
