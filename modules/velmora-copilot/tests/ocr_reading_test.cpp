// Real OCR on chat screenshots rendered by headless Chromium (testing/models/chats):
// the reader must find the title, the sides, the order and the texts.
#include "velmora_copilot/transcript.hpp"

#include <velmora_base/runtime.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmora_copilot::ocr_reading_test {
namespace {
namespace vb = velmora_base;

std::string chats_dir() { return std::string(VELMORA_TESTING_DIR) + "/models/chats/"; }

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// OCR keeps or drops blanks between words and may write CJK punctuation either way;
// the comparison is about the words.
std::string normalise(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ' || s[i] == '\t') continue;
        if (s.substr(i).starts_with("？")) { out += '?'; i += 2; continue; }
        if (s.substr(i).starts_with("，")) { out += ','; i += 2; continue; }
        out += s[i];
    }
    return out;
}

class RenderedChat : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { ::setenv("VELMORA_OCR_MODELS", VELMORA_OCR_MODEL_DIR, 1); }
};

TEST_P(RenderedChat, ReadsTitleSidesOrderAndTexts) {
    auto want = nlohmann::json::parse(std::ifstream(chats_dir() + GetParam() + ".json"));
    auto png = file_bytes(chats_dir() + GetParam() + ".png");
    ASSERT_FALSE(png.empty());
    auto r = vb::block_on(read_screen_with_keyboard(png, std::nullopt, ScreenOptions{}));
    ASSERT_TRUE(r) << r.error();
    std::string title = want["title"];
    if (auto open = title.find(" ("); open != std::string::npos) title = title.substr(0, open);  // a member count goes
    EXPECT_EQ(r->title, title);
    ASSERT_EQ(r->messages.size(), want["messages"].size());
    for (std::size_t i = 0; i < r->messages.size(); ++i) {
        EXPECT_EQ(side_word(r->messages[i].from), want["messages"][i]["from"].get<std::string>()) << i;
        EXPECT_EQ(normalise(r->messages[i].text), normalise(want["messages"][i]["text"].get<std::string>())) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Chats, RenderedChat, ::testing::Values("chat_zh", "chat_en", "chat_keyboard", "chat_zh_half"));

TEST(RenderedChatErrors, OcrErrorsPassUnchanged) {
    ::setenv("VELMORA_OCR_MODELS", VELMORA_OCR_MODEL_DIR, 1);
    std::vector<std::uint8_t> junk = {1, 2, 3};
    auto r = vb::block_on(read_screen_with_keyboard(junk, std::nullopt, ScreenOptions{}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not decode the image: ")) << r.error();
}

}  // namespace
}  // namespace velmora_copilot::ocr_reading_test
