// velmora_ocr through the tool table: image files read with the build's models, the
// text and JSON answers, the confidence filter, and every failure as a protocol error.

#include "session_support.hpp"
#include "../../velmora-core/tests/fake_adb.hpp"

#include "velmora_mcp/server.hpp"

#include "velmora_core/adb.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <stdlib.h>
#include <sys/stat.h>

namespace velmora_mcp::ocr_tool_test {
namespace {

using velmora_mcp::testing::no_control;
using velmora_testing::TempDir;

using Json = nlohmann::ordered_json;
namespace asio = velmora_base::asio;
namespace fs = std::filesystem;

// The models are looked up in the build tree and the sample images in the source tree, so the
// tests that read text need both in place.
const fs::path kModels = fs::path(VELMORA_BINARY_DIR) / "resources" / "ocr";
const fs::path kEnglish = fs::path(VELMORA_SOURCE_DIR) / "modules/velmora-ocr/tests/fixtures/chat_english.png";
const fs::path kChinese = fs::path(VELMORA_SOURCE_DIR) / "modules/velmora-ocr/tests/fixtures/chat_chinese.png";
const fs::path kErrorText = fs::path(VELMORA_SOURCE_DIR) / "modules/velmora-ocr/tests/fixtures/error_text.png";

// Flattens the two ways a tool can fail into one value: a protocol error, which carries a code and
// a message, and an ordinary result whose isError flag is set. The tests check both, since a
// caller sees them differently.
struct Answer {
    std::string text;       // the text item, or the protocol error's message
    bool protocol_error = false;
    int code = 0;
    bool is_error = false;  // the result's isError flag
};

// Runs an io_context on a second thread so that the test thread can block on a tool call while its
// coroutine makes progress. The constructor points the tool at the build's models, and `SetUp`
// then builds the objects that `call` uses.
class OcrTool : public ::testing::Test {
protected:
    OcrTool() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        setenv("VELMORA_OCR_MODELS", kModels.c_str(), 1);
    }
    ~OcrTool() override {
        // The variable is removed rather than put back to an earlier value, so nothing a test set
        // here reaches the next fixture.
        unsetenv("VELMORA_OCR_MODELS");
        work_.reset();
        io_.stop();
        thread_.join();
    }
    void SetUp() override {
        // A new Shared for each test means that a session placed by one test is gone in the next.
        shared = std::make_shared<Shared>(io_.get_executor());
        mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
    }

    // Sends `args` through `call_tool` as a client's request would arrive, so the argument reading
    // is covered as well as the tool. An error in the returned expected becomes a protocol error;
    // otherwise the single content item supplies the text, and a result without `isError` counts
    // as a success.
    Answer call(const Json& args) {
        Json p = {{"name", "velmora_ocr"}, {"arguments", args}};
        auto r = velmora_base::block_on(io_.get_executor(), mcp->call_tool(p));
        if (!r) return {r.error().message, true, r.error().code, false};
        EXPECT_EQ((*r)["content"].size(), 1u);
        return {(*r)["content"][0]["text"].get<std::string>(), false, 0, (*r).value("isError", false)};
    }

    // The order of these members matters. They are initialised from top to bottom, so the guard
    // exists before the thread enters `run()`, which would otherwise return at once for lack of
    // work. `shared` and `mcp` come last and are destroyed first, while the io_context whose
    // executor they were given still exists.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<VelmoraMcp> mcp;
};

// One test for the model runs: each process loads the networks once.
TEST_F(OcrTool, ReadsAnImageFileInTextAndJsonForm) {
    auto a = call({{"path", kEnglish.string()}});
    ASSERT_FALSE(a.protocol_error) << a.text;
    EXPECT_EQ(a.text, "See you at 7:30 tonight\nSounds good, thanks!");
    EXPECT_FALSE(a.is_error);

    // Blanks around the path are trimmed; any format but "json" is the text form.
    for (const char* format : {"text", "JSON"}) {
        a = call({{"path", "  " + kEnglish.string() + "\t"}, {"format", format}});
        EXPECT_EQ(a.text, "See you at 7:30 tonight\nSounds good, thanks!") << format;
    }

    a = call({{"path", kEnglish.string()}, {"format", "json"}});
    ASSERT_FALSE(a.protocol_error) << a.text;
    // Parsed with plain `nlohmann::json`, which sorts its keys. The ordered `Json` would keep the
    // order of arrival, and the comparison below would then hold for any key order.
    const auto j = nlohmann::json::parse(a.text);
    EXPECT_EQ(a.text, j.dump());  // compact, keys in sorted order
    EXPECT_EQ(j["width"], 840);
    EXPECT_EQ(j["height"], 300);
    ASSERT_EQ(j["lines"].size(), 2u);
    EXPECT_EQ(j["lines"][0]["text"], "See you at 7:30 tonight");
    EXPECT_EQ(j["lines"][1]["text"], "Sounds good, thanks!");
    EXPECT_EQ(j["lines"][0]["bbox"].size(), 4u);
    EXPECT_TRUE(a.text.starts_with(R"({"height":300,"lines":[{"bbox":[)")) << a.text;

    // Nothing reaches a confidence of 1: an empty list, or the no-text answer.
    a = call({{"path", kEnglish.string()}, {"format", "json"}, {"min_confidence", 1.0}});
    EXPECT_EQ(a.text, R"({"height":300,"lines":[],"width":840})");
    a = call({{"path", kEnglish.string()}, {"min_confidence", 1.0}});
    EXPECT_EQ(a.text, "no text found in " + kEnglish.string());
    EXPECT_FALSE(a.is_error);
    // A threshold of zero drops neither line, so the answer equals the one without a filter.
    a = call({{"path", kEnglish.string()}, {"min_confidence", 0.0}});
    EXPECT_EQ(a.text, "See you at 7:30 tonight\nSounds good, thanks!");
}

TEST_F(OcrTool, TextThatSaysErrorIsNotAFailure) {
    // The picture itself shows an error message. The words that were read must not set the flag,
    // which belongs to the tool's own outcome.
    const auto a = call({{"path", kErrorText.string()}});
    ASSERT_FALSE(a.protocol_error) << a.text;
    EXPECT_EQ(a.text, "Error: try again later");
    EXPECT_FALSE(a.is_error);
}

TEST_F(OcrTool, UnreadableFilesAreProtocolErrors) {
    TempDir tmp;
    const auto fifo = tmp.path() / "pipe.png";
    // No one writes to this pipe, so an ordinary blocking open for reading would hang the test.
    // The expected answer names the file type instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The name ends in `.png` but the content is plain text, so the refusal has to come from the
    // content.
    const auto text = tmp.path() / "notes.png";
    std::ofstream(text) << "not an image";
    // 65 MiB, sparse: refused by its size before a byte is read.
    const auto huge = tmp.path() / "huge.png";
    std::ofstream(huge) << "x";
    std::filesystem::resize_file(huge, 65u * 1024 * 1024);
    struct Case {
        std::string path;
        std::string message;
    };
    // The directory is passed with blanks around it, and its message shows the path without them:
    // trimming happens before the file is touched, not just for files that can be read.
    const std::vector<Case> cases = {
        {(tmp.path() / "missing.png").string(),
         "OCR failed: could not read " + (tmp.path() / "missing.png").string() +
             ": No such file or directory (os error 2)"},
        {" " + tmp.path().string() + " ",
         "OCR failed: could not read " + tmp.path().string() + ": Is a directory (os error 21)"},
        {fifo.string(), "OCR failed: could not read " + fifo.string() + ": not a regular file"},
        {text.string(), "OCR failed: could not decode the image: unrecognised image format"},
        {huge.string(), "OCR failed: could not read " + huge.string() + ": file too large"},
    };
    for (const auto& c : cases) {
        const auto a = call({{"path", c.path}});
        EXPECT_TRUE(a.protocol_error) << c.path;
        EXPECT_EQ(a.code, kInternalError) << c.path;
        EXPECT_EQ(a.text, c.message);
    }
}

TEST_F(OcrTool, MissingModelsNameTheFolder) {
    TempDir empty;
    // Overrides the value from the fixture's constructor for this test; the fixture's destructor
    // clears it again.
    setenv("VELMORA_OCR_MODELS", empty.path().c_str(), 1);
    const auto a = call({{"path", kEnglish.string()}});
    EXPECT_TRUE(a.protocol_error);
    EXPECT_EQ(a.code, kInternalError);
    EXPECT_EQ(a.text, "OCR failed: OCR detection model not found: " + (empty.path() / "PP-OCRv4_det.onnx").string() +
                          " (looked in " + empty.path().string() +
                          "; set VELMORA_OCR_MODELS to a directory holding PP-OCRv4_det.onnx, PP-OCRv4_rec.onnx "
                          "and ppocr_keys_v1.txt)");
}

// Without a path the tool reads the device's screen: here the stand-in phone's
// screencap, which serves the phone folder's screen.png.
class OcrToolCapture : public OcrTool {
protected:
    // The fake device list, the session and the phone folder are tied together by this serial, so
    // they have to use the same one.
    static constexpr const char* kSerial = "R58M123";

    void SetUp() override {
        // The base step comes first because it creates `shared`, which `with_android` writes to.
        OcrTool::SetUp();
        (void)velmora_base::block_on(velmora_core::adb::adb_path());
        // The fake is one instance for the whole process, so devices left by an earlier test are
        // cleared before this one is listed.
        fake().reset();
        fake().set_devices(nlohmann::json::array({{{"serial", kSerial}, {"state", "device"}, {"transport_id", 1}}}));
    }
    velmora_testing::FakeAdb& fake() { return velmora_testing::FakeAdb::instance(); }
    // Puts a session straight into the Shared that `mcp` was built on, so the next call finds a
    // device without a connect step.
    void with_android() {
        shared->android_session->value = Session{kSerial, no_control(),
                                                 std::make_shared<velmora_base::Notify>(io_.get_executor()),
                                                 {840, 300}, false};
    }
    void set_screen(const fs::path& png) {
        // The phone folder may not exist yet, and `copy_file` does not create one.
        fs::create_directories(fake().phone_dir(kSerial));
        fs::copy_file(png, fake().phone_dir(kSerial) / "screen.png", fs::copy_options::overwrite_existing);
    }
};

TEST_F(OcrToolCapture, WithoutASessionTheCaptureErrorIsTheAnswer) {
    // An absent, a blank and a null path all mean the screen. The fake adb lists a device here,
    // yet the answer is still an error: a listed device is not enough without a session.
    for (const Json& args : {Json::object(), Json{{"path", "   "}}, Json{{"path", nullptr}}}) {
        const auto a = call(args);
        EXPECT_TRUE(a.protocol_error) << args.dump();
        EXPECT_EQ(a.code, kInternalError);
        EXPECT_EQ(a.text, "No device connected");
    }
}

TEST_F(OcrToolCapture, ReadsTheDeviceScreen) {
    with_android();
    set_screen(kChinese);
    auto a = call({{"path", " "}});
    ASSERT_FALSE(a.protocol_error) << a.text;
    EXPECT_EQ(a.text, "明天下午三点开会\n好的，我会准时到");
    a = call({{"min_confidence", 1.0}});
    // With no file to name, the no-text answer names the device screen where the file tests see
    // the path.
    EXPECT_EQ(a.text, "no text found in the device screen");
    EXPECT_FALSE(a.is_error);
}

}  // namespace
}  // namespace velmora_mcp::ocr_tool_test
