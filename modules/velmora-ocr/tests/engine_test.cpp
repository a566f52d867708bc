// The model folder, the engine cache and recognition with the real models on small
// images. Each model test loads the networks, so they are few.

#include <velmora_ocr/lib.hpp>

#include "pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdlib.h>

namespace velmora_ocr::engine_test {
namespace {

namespace fs = std::filesystem;

// These tests cover the model folder lookup, engine building, image decoding and whole
// recognitions, with models and fixture images found through compile-time paths. The folder tests
// fill a temporary directory step by step and compare error texts, mostly in full. The resource
// folder and the engine cache belong to the process and have no reset, so the lookup test runs its
// cases in a fixed order and the cache test uses fresh folders as new cache keys. Guard objects
// undo changes to the environment and the disk.
const fs::path kModels = VELMORA_OCR_MODEL_DIR;
const fs::path kFixtures = fs::path(VELMORA_SOURCE_DIR) / "modules/velmora-ocr/tests/fixtures";

// A file that cannot be opened gives an empty vector, not an error; a missing fixture therefore
// shows up later as "no image data".
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-ocr-XXXXXX").string();
        // mkdtemp() overwrites the six X characters in place, so it needs a writable,
        // null-terminated buffer; the string then holds the real folder name.
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Links are removed without following them, so the real models linked into the folder
        // survive. The error_code overload keeps an ordinary file system error from throwing out
        // of the destructor.
        fs::remove_all(path_, ec);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The file names are spelled out here, not taken from the constants, so a renamed constant makes
// the comparison fail.
std::string not_found(std::string_view label, const fs::path& dir, std::string_view file) {
    return "OCR " + std::string(label) + " not found: " + (dir / file).string() + " (looked in " + dir.string() +
           "; set VELMORA_OCR_MODELS to a directory holding PP-OCRv4_det.onnx, PP-OCRv4_rec.onnx and "
           "ppocr_keys_v1.txt)";
}

// Sets a variable for one scope, or unsets it when `value` is null, and puts back the earlier
// state at the end, including "was not set". The environment is shared by the whole process, so no
// other thread should be reading it meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv() may invalidate the pointer
        // getenv() returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// One test, because the resource folder can be set only once per process.
TEST(ModelsDir, EnvironmentThenResourceFolderThenExecutableFolder) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    {
        // Unset explicitly, so that a value from the shell running the tests cannot decide the
        // result.
        ScopedEnv env("VELMORA_OCR_MODELS", nullptr);
        EXPECT_EQ(models_dir(), exe.parent_path() / "resources" / "ocr");
    }
    {
        ScopedEnv env("VELMORA_OCR_MODELS", " \t ");  // blank: ignored
        EXPECT_EQ(models_dir(), exe.parent_path() / "resources" / "ocr");
    }
    {
        ScopedEnv env("VELMORA_OCR_MODELS", "\xff\xfe/models");  // not valid UTF-8: ignored
        EXPECT_EQ(models_dir(), exe.parent_path() / "resources" / "ocr");
    }
    {
        ScopedEnv env("VELMORA_OCR_MODELS", " /srv/models ");  // used as it is, blanks and all
        EXPECT_EQ(models_dir().string(), " /srv/models ");
    }
    ScopedEnv env("VELMORA_OCR_MODELS", nullptr);
    // This comes last because a resource folder, once set, hides the executable's folder from
    // every later lookup without the variable.
    set_resource_dir("/opt/velmora");
    set_resource_dir("/elsewhere");  // later calls are ignored
    EXPECT_EQ(models_dir(), fs::path("/opt/velmora/resources/ocr"));
}

// Files are added in the order build_engine() checks them, so each step moves the error on to the
// next name.
TEST(BuildEngine, NamesTheFirstMissingFile) {
    TempDir dir;
    auto e = build_engine(dir.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), not_found("detection model", dir.path(), "PP-OCRv4_det.onnx"));

    fs::create_symlink(kModels / kDetectionModelFile, dir.path() / kDetectionModelFile);
    e = build_engine(dir.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), not_found("recognition model", dir.path(), "PP-OCRv4_rec.onnx"));

    fs::create_symlink(kModels / kRecognitionModelFile, dir.path() / kRecognitionModelFile);
    fs::create_directory(dir.path() / kCharsetFile);  // a folder is not a model file
    e = build_engine(dir.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), not_found("charset", dir.path(), "ppocr_keys_v1.txt"));
}

TEST(BuildEngine, BrokenModelIsALoadError) {
    TempDir dir;
    // All three names exist as regular files, which gets past the existence check and leaves the
    // failure to Engine::load(). Each temporary stream closes at the end of its statement, so the
    // text is on disk before the build.
    for (auto name : {kDetectionModelFile, kRecognitionModelFile, kCharsetFile})
        std::ofstream(dir.path() / name) << "not a model\n";
    const auto e = build_engine(dir.path());
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with("could not load the OCR models from " + dir.path().string() + ": "))
        << e.error();
}

TEST(BuildEngine, CharsetOfAnotherModelIsRefused) {
    TempDir dir;
    fs::create_symlink(kModels / kDetectionModelFile, dir.path() / kDetectionModelFile);
    fs::create_symlink(kModels / kRecognitionModelFile, dir.path() / kRecognitionModelFile);
    // Three lines give three entries. With class 0 as the blank and one class after the entries as
    // the space, they account for classes 0 to 4 only, far short of 6625.
    std::ofstream(dir.path() / kCharsetFile) << "a\nb\nc\n";
    const auto e = build_engine(dir.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "could not load the OCR models from " + dir.path().string() +
                             ": the recognition model has 6625 classes but the charset has 3 entries");
}

TEST(RecognizeBlocking, FailedBuildStaysCachedForItsFolder) {
    TempDir dir;
    fs::create_symlink(kModels / kDetectionModelFile, dir.path() / kDetectionModelFile);
    // The image has to be a good one: decoding comes before the cache, and a decode error would
    // hide the message under test.
    const auto png = read_bytes(kFixtures / "chat_english.png");
    const auto want = not_found("recognition model", dir.path(), "PP-OCRv4_rec.onnx");

    auto r = recognize_blocking(png, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);

    // Fixing the folder takes effect only with another folder (or a restart).
    fs::create_symlink(kModels / kRecognitionModelFile, dir.path() / kRecognitionModelFile);
    fs::create_symlink(kModels / kCharsetFile, dir.path() / kCharsetFile);
    // The folder is now complete, but its path equals the cached one, so build_engine() does not
    // run and the stored error comes back.
    r = recognize_blocking(png, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);

    TempDir other;
    // A different path replaces the cached entry. The message now names the detection model, which
    // shows that a new build took place.
    r = recognize_blocking(png, other.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_found("detection model", other.path(), "PP-OCRv4_det.onnx"));
}

TEST(RecognizeBlocking, UndecodableBytesNeverReachTheEngine) {
    TempDir empty;  // no models: a decode error must come first
    const std::string text = "this is not an image";
    auto r = recognize_blocking(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                empty.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not decode the image: unrecognised image format");

    auto png = read_bytes(kFixtures / "chat_english.png");
    // Half the file still starts with the PNG signature, so the format is recognised and the
    // failure comes from the data.
    png.resize(png.size() / 2);
    r = recognize_blocking(png, empty.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not decode the image: the PNG data is damaged or truncated");

    r = recognize_blocking({}, empty.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not decode the image: no image data");
}

TEST(DecodeImage, PngAndJpegBecomeBgr) {
    const auto png = decode_image(read_bytes(kFixtures / "chat_english.png"));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, 840);
    EXPECT_EQ(png->height, 300);
    EXPECT_EQ(png->pixels.size(), 840u * 300u * 3u);
    // The background is rgb(235, 235, 235), the first bubble rgb(148, 235, 104): B, G, R in memory.
    EXPECT_EQ(png->pixels[0], 235);
    // Row 50, column 400: (50 * 840 + 400) * 3 = 127200 is the offset of that pixel's blue byte.
    const std::size_t bubble = (50u * 840u + 400u) * 3u;
    EXPECT_EQ(png->pixels[bubble + 0], 104);
    EXPECT_EQ(png->pixels[bubble + 1], 235);
    EXPECT_EQ(png->pixels[bubble + 2], 148);
    const auto jpg = decode_image(read_bytes(kFixtures / "chat_english.jpg"));
    ASSERT_TRUE(jpg) << jpg.error();
    EXPECT_EQ(jpg->width, 840);
    EXPECT_EQ(jpg->height, 300);
}

TEST(RecognizeModels, EnglishChatOnTheBlockingPool) {
    auto png = read_bytes(kFixtures / "chat_english.png");
    // The path through the coroutine and its worker, while the other model tests call
    // recognize_blocking() directly.
    const auto r = velmora_base::block_on(recognize_png(std::move(png), kModels));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, 840u);
    EXPECT_EQ(r->height, 300u);
    ASSERT_EQ(r->lines.size(), 2u);
    EXPECT_EQ(r->lines[0].text, "See you at 7:30 tonight");
    EXPECT_EQ(r->lines[1].text, "Sounds good, thanks!");
    for (const auto& l : r->lines) EXPECT_GT(l.confidence, 0.8f) << l.text;
    // The boxes sit on the text inside each bubble.
    const auto& a = r->lines[0].bbox;
    EXPECT_GE(a[0], 300);
    EXPECT_LE(a[0], 345);
    EXPECT_GE(a[1], 28);
    EXPECT_LE(a[1], 70);
    // A box is x, y, width, height, so a[0] + a[2] is its right edge and a[1] + a[3] its bottom
    // edge.
    EXPECT_LE(a[0] + a[2], 810);
    EXPECT_LE(a[1] + a[3], 120);
    const auto& b = r->lines[1].bbox;
    EXPECT_GE(b[0], 28);
    EXPECT_LE(b[0], 70);
    EXPECT_GE(b[1], 168);
    EXPECT_LE(b[1] + b[3], 260);
}

TEST(RecognizeModels, ChineseChat) {
    const auto r = recognize_blocking(read_bytes(kFixtures / "chat_chinese.png"), kModels);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->lines.size(), 2u);
    EXPECT_EQ(r->lines[0].text, "明天下午三点开会");
    EXPECT_EQ(r->lines[1].text, "好的，我会准时到");
    for (const auto& l : r->lines) EXPECT_GT(l.confidence, 0.8f) << l.text;
    // Lines come in reading order, so the upper bubble's box must have the smaller y.
    EXPECT_LT(r->lines[0].bbox[1], r->lines[1].bbox[1]);
}

TEST(RecognizeModels, ImagesOfDifferentSizesInTurn) {
    // The detector must not carry anything over from one input size to the next.
    const auto chat = read_bytes(kFixtures / "chat_english.png");  // 840 x 300
    const auto line = read_bytes(kFixtures / "error_text.png");    // 840 x 120
    // Four calls with one folder use one cached engine, and alternating the images changes the
    // input size three times, both from larger to smaller and back.
    for (const auto* image : {&chat, &line, &chat, &line}) {
        const auto r = recognize_blocking(*image, kModels);
        ASSERT_TRUE(r) << r.error();
        // The loop holds pointers, so comparing addresses tells which image this round used.
        if (image == &chat) {
            ASSERT_EQ(r->lines.size(), 2u);
            EXPECT_EQ(r->lines[0].text, "See you at 7:30 tonight");
        } else {
            ASSERT_EQ(r->lines.size(), 1u);
            EXPECT_EQ(r->lines[0].text, "Error: try again later");
        }
    }
}

}  // namespace
}  // namespace velmora_ocr::engine_test
