// The macro file commands through the router, in temporary folders: file names, the
// listing and its order index, load, save, rename and delete, the bytes of a file
// against Python's own JSON writer, and a save that runs out of disk space.
#include "app_lib/macros.hpp"
#include "app_lib/router.hpp"

#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

namespace macro_files_test {

using namespace app_lib;
namespace fs = std::filesystem;
namespace me = velmora_core::macro_engine;

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened reads as empty text.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Writes past the macro code, so a test can plant broken files, foreign extensions and an index
// the commands would refuse to save.
void put(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// The number of events serves as a fingerprint: a test sees from the count in the listing which
// content a file holds.
std::string macro_text(std::string_view name, int events) {
    Json evs = Json::array();
    for (int i = 0; i < events; ++i)
        evs.push_back(Json{{"timestamp_ms", i}, {"event", {{"type", "text"}, {"text", "x"}}}});
    return Json{{"name", name}, {"events", evs}}.dump();
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator gives no particular order, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test works below a new temporary folder. Neither the macro folder nor the data folder is
// created here, so tests can see what a missing folder does and that saving creates it.
class MacroFiles : public ::testing::Test {
protected:
    void SetUp() override {
        macros::register_macro_commands(router);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velmora-macros-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root / "m";
        app->data = root / "data";
    }
    void TearDown() override { fs::remove_all(root); }

    // Waits for the router's answer. The promise is shared with the callback, because a promise
    // can only be moved and has to stay alive until the callback has run.
    CommandResult call(std::string_view name, Json args = Json::object()) {
        auto answered = std::make_shared<std::promise<CommandResult>>();
        auto future = answered->get_future();
        router.invoke(name, std::move(args), CommandEnv{app, "main", {}},
                      [answered](CommandResult r) { answered->set_value(std::move(r)); });
        return future.get();
    }
    // An empty {} arrives here as null, and assigning the key turns it into an object.
    Json with_dir(Json args) {
        args["dir"] = dir.string();
        return args;
    }
    // The listing as "name:count" words.
    std::vector<std::string> listing() {
        auto r = call("list_macro_files", with_dir({}));
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
        // here and the loop below is skipped.
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> out;
        if (r)
            for (auto& m : *r) out.push_back(m["name"].get<std::string>() + ":" + std::to_string(m["event_count"].get<int>()));
        return out;
    }
    // Goes through the command, so the folder is created and the file name derived as in real use.
    CommandResult save(std::string_view name, int events = 1) {
        return call("save_macro_file", with_dir({{"macroData", Json::parse(macro_text(name, events))}}));
    }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
    fs::path root;
    fs::path dir;
};

}  // namespace

TEST(MacroPath, ReplacesAndTrims) {
    struct Case {
        std::string name;
        std::string file;
    };
    // Letters, digits, spaces, "-" and "_" stay and other characters become "_", one for each
    // character and not for each byte: the six bytes of two Chinese characters give "__". Spaces
    // at the ends are cut afterwards, so "  a/b  " becomes "  a_b  " and then "a_b". The dot is
    // replaced too, which leaves .json as the only extension.
    const std::vector<Case> cases = {
        {"My Macro 1", "My Macro 1.json"},
        {"  a/b  ", "a_b.json"},
        {"a.b", "a_b.json"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "__.json"},  // two Chinese characters, one "_" each
        {"caf\xC3\xA9", "caf_.json"},
        {"", ".json"},
        {"   ", ".json"},
        {"a-b_c d", "a-b_c d.json"},
        {"\xF0\x9F\x98\x80x", "_x.json"},  // a four-byte character
        {"\tx\t", "_x_.json"},             // only spaces are trimmed, after replacing
    };
    for (const auto& c : cases) EXPECT_EQ(macros::macro_path("/m", c.name), fs::path("/m") / c.file) << c.name;
}

TEST_F(MacroFiles, DefaultFolderIsInTheDataFolderAndNotCreated) {
    auto r = call("get_default_macros_dir");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (root / "data" / "macros").string());
    // Asking for the path must leave the disk alone; even the data folder above it does not
    // appear.
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(MacroFiles, SavedFileIsPythonsIndentedJson) {
    // The escapes are resolved by the JSON parser, so the name holds a real é and real quotes.
    // Whole numbers and fractions such as 1.0 are mixed on purpose, since the file has to keep
    // them apart.
    const Json macro = Json::parse(R"({"name": "Caf\u00e9 \"1\"", "events": [
        {"timestamp_ms": 0, "event": {"type": "touch", "action": "down", "x": 0.5, "y": 0.25}},
        {"timestamp_ms": 12, "event": {"type": "scroll", "x": 0.1, "y": 1.0, "dx": 0.0, "dy": -1.0}},
        {"timestamp_ms": 20, "event": {"type": "key", "keycode": 66, "action": "down"}},
        {"timestamp_ms": 30, "event": {"type": "text", "text": "h\u00e9 \u4e2d\n\t\\"}},
        {"timestamp_ms": 40, "event": {"type": "button", "button": "home"}},
        {"timestamp_ms": 50, "event": {"type": "wait", "ms": 500}}]})");
    ASSERT_TRUE(call("save_macro_file", with_dir({{"macroData", macro}})));
    // The é and the two quotes each become "_", while the space stays.
    const fs::path file = dir / "Caf_ _1_.json";
    ASSERT_TRUE(fs::exists(file));
    const std::string ours = slurp(file);
    EXPECT_NE(ours.back(), '\n');

    // Python reads our file and writes it again its own way: the bytes must agree.
    auto oracle = [](const fs::path& in) {
        // Python keeps the key order and the difference between 1 and 1.0, so equal bytes prove
        // both. ensure_ascii=False leaves é and the Chinese character as UTF-8. The path stands in
        // single quotes for the shell because the file name has spaces.
        std::string cmd = "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                          "encoding=\"utf-8\")), indent=2, ensure_ascii=False))' '" +
                          in.string() + "'";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        // If Python could not be started, the output stays empty and the comparison in the test
        // fails.
        for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        if (p) pclose(p);
        return out;
    };
    EXPECT_EQ(ours, oracle(file));

    ASSERT_TRUE(call("save_macro_file", with_dir({{"macroData", {{"name", "empty"}, {"events", Json::array()}}}})));
    // An empty list stays on one line, even with indentation.
    EXPECT_EQ(slurp(dir / "empty.json"), "{\n  \"name\": \"empty\",\n  \"events\": []\n}");
    EXPECT_EQ(slurp(dir / "empty.json"), oracle(dir / "empty.json"));

    ASSERT_TRUE(call("save_macros_order", with_dir({{"order", Json::array()}})));
    EXPECT_EQ(slurp(dir / "_order.json"), "[]");
    // The order is stored as given, with the repeated "b" kept.
    ASSERT_TRUE(call("save_macros_order", with_dir({{"order", {"b", "a", "b"}}})));
    EXPECT_EQ(slurp(dir / "_order.json"), "[\n  \"b\",\n  \"a\",\n  \"b\"\n]");

    // What is loaded is the record as stored.
    auto loaded = call("load_macro_file", with_dir({{"name", "Caf\xC3\xA9 \"1\""}}));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, macro);
}

// Both "?" and "!" become "_", so the second save replaces the first without an error. The listing
// shows the name stored inside the file, "a!b", not one derived from the file name.
TEST_F(MacroFiles, NamesThatShareAFileShareIt) {
    ASSERT_TRUE(save("a?b", 1));
    ASSERT_TRUE(save("a!b", 2));
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"a_b.json"});
    EXPECT_EQ(listing(), std::vector<std::string>{"a!b:2"});
}

TEST_F(MacroFiles, ListingFollowsTheOrderIndex) {
    EXPECT_TRUE(listing().empty());  // no folder yet
    fs::create_directories(dir);
    put(dir / "c.json", macro_text("c", 3));
    put(dir / "a.json", macro_text("a", 1));
    put(dir / "b.json", macro_text("b", 2));
    put(dir / "notes.txt", macro_text("notes", 1));
    put(dir / "x.JSON", macro_text("x", 1));
    put(dir / "_order.json", R"(["b", "a"])");
    // The index comes first, then the files it does not mention. Other extensions are left out,
    // with the case of .json mattering, and the index file is not listed as a macro.
    EXPECT_EQ(listing(), (std::vector<std::string>{"b:2", "a:1", "c:3"}));

    // Without a usable index the folder's own order stands.
    std::vector<std::string> folder_order;
    for (auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        // Six characters ending in .json picks just a, b and c: x.JSON has the right length but
        // the wrong ending, and _order.json is longer.
        if (n.size() == 6 && n.ends_with(".json")) folder_order.push_back(n.substr(0, 1));
    }
    auto plain = [&] {
        std::vector<std::string> out;
        for (auto& n : folder_order) out.push_back(n + ":" + (n == "a" ? "1" : n == "b" ? "2" : "3"));
        return out;
    }();
    // An object, a list of numbers and text that is no JSON are all treated as if there were no
    // index.
    for (const char* index : {"{}", "[1, 2]", "not json"}) {
        put(dir / "_order.json", index);
        EXPECT_EQ(listing(), plain) << index;
    }
    fs::remove(dir / "_order.json");
    EXPECT_EQ(listing(), plain);
}

TEST_F(MacroFiles, BrokenAndRenamedInsideFiles) {
    fs::create_directories(dir);
    put(dir / "broken.json", "{\"name\": \"broken\", \"events\": [");
    put(dir / "x.json", macro_text("y", 4));
    // The empty name maps to ".json", so this file belongs to it and is listed as ":1".
    put(dir / ".json", macro_text("", 1));
    auto l = listing();
    std::sort(l.begin(), l.end());
    // The broken file is passed over in the listing without failing it; only loading it by name
    // reports the parse error. The file x.json appears under the name it holds, "y".
    EXPECT_EQ(l, (std::vector<std::string>{":1", "y:4"}));

    auto broken = call("load_macro_file", with_dir({{"name", "broken"}}));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse macro: ")) << broken.error();
    // "y" is read from y.json, which does not exist.
    auto y = call("load_macro_file", with_dir({{"name", "y"}}));
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error(), "Failed to read macro: No such file or directory (os error 2)");
    // Two spaces are trimmed to the empty name and so reach ".json".
    auto spaces = call("load_macro_file", with_dir({{"name", "  "}}));
    ASSERT_TRUE(spaces) << spaces.error();
    EXPECT_EQ((*spaces)["name"], "");
}

TEST_F(MacroFiles, Renames) {
    ASSERT_TRUE(save("x", 1));
    ASSERT_TRUE(save("y", 2));
    ASSERT_TRUE(save("a b", 3));

    // Onto another macro's file: refused, both files as they were.
    const std::string y_before = slurp(dir / "y.json");
    // " y " is trimmed to y.json, which is taken. The error quotes the name as it was typed,
    // spaces included.
    auto taken = call("rename_macro_file", with_dir({{"oldName", "x"}, {"newName", " y "}}));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Macro ' y ' already exists");
    auto taken2 = call("rename_macro_file", with_dir({{"oldName", "x"}, {"newName", "y"}}));
    EXPECT_EQ(taken2.error(), "Macro 'y' already exists");
    EXPECT_EQ(slurp(dir / "y.json"), y_before);
    EXPECT_TRUE(fs::exists(dir / "x.json"));

    // Onto the same file: rewritten in place under the new name.
    ASSERT_TRUE(call("rename_macro_file", with_dir({{"oldName", "a b"}, {"newName", "a b "}})));
    EXPECT_TRUE(fs::exists(dir / "a b.json"));
    auto same = call("load_macro_file", with_dir({{"name", "a b"}}));
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["name"], "a b ");
    EXPECT_EQ((*same)["events"].size(), 3u);

    // To a free name: the old file goes.
    ASSERT_TRUE(call("rename_macro_file", with_dir({{"oldName", "x"}, {"newName", "z"}})));
    EXPECT_FALSE(fs::exists(dir / "x.json"));
    auto z = call("load_macro_file", with_dir({{"name", "z"}}));
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)["name"], "z");

    auto ghost = call("rename_macro_file", with_dir({{"oldName", "ghost"}, {"newName", "g"}}));
    EXPECT_EQ(ghost.error(), "Macro 'ghost' not found");
    // The full folder listing also shows that no rename left a temporary or old file behind.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"a b.json", "y.json", "z.json"}));
}

TEST_F(MacroFiles, DeleteAndBadArguments) {
    ASSERT_TRUE(save("gone", 1));
    auto r = call("delete_macro_file", with_dir({{"name", "gone"}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(fs::exists(dir / "gone.json"));
    EXPECT_TRUE(call("delete_macro_file", with_dir({{"name", "gone"}})));  // nothing there: no error

    // The arguments are decoded before anything is written, and the error names both the argument
    // and the field that is missing.
    auto bad = call("save_macro_file", with_dir({{"macroData", {{"name", "n"}}}}));
    EXPECT_EQ(bad.error(), "invalid args `macroData` for command `save_macro_file`: missing field `events`");
    // Saving an index of numbers is refused, although the listing puts up with such a file when it
    // finds one.
    auto order = call("save_macros_order", with_dir({{"order", Json::array({1})}}));
    EXPECT_FALSE(order);
    EXPECT_FALSE(fs::exists(dir / "_order.json"));
}

// A disk that fills up during a save: the answer is the OS's text, the old file is
// whole and no half-written file is left beside it. Runs in a child process with a
// private mount namespace holding a tiny tmpfs.
TEST(MacroFilesFullDisk, SaveLeavesTheOldFileWhole) {
    char tmpl[] = "/tmp/velmora-macros-full-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path mnt = tmpl;
    // The child reports through this pipe, because a test failure recorded in a forked process
    // would never reach the parent.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // Ends the child, so the lines after a call to it run only when the step worked. _exit
        // skips the exit handlers and stream buffers copied from the parent. Code 77 means the
        // system does not allow the setup, which the parent turns into a skipped test.
        auto report = [&](std::string text, int code) {
            (void)!write(pipefd[1], text.data(), text.size());
            _exit(code);
        };
        if (unshare(CLONE_NEWNS) != 0) report("no mount namespace", 77);
        // Mounts are made private before the tmpfs is mounted; otherwise the new mount could
        // spread to the parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report("no private mounts", 77);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) report("no tmpfs", 77);
        const fs::path d = mnt / "m";
        me::Macro small{"keep", {}};
        small.events.push_back({0, {me::MacroEvent::Text{"old"}}});
        if (auto r = macros::save_macro_file(d, small); !r) report("first save: " + r.error(), 1);
        const std::string before = slurp(d / "keep.json");
        me::Macro big{"keep", {}};
        // 4000 texts of 40 characters are at least 160,000 bytes, far more than the 64 KiB the
        // tmpfs holds, so the save has to run out of space.
        for (int i = 0; i < 4000; ++i) big.events.push_back({std::uint64_t(i), {me::MacroEvent::Text{std::string(40, 'x')}}});
        auto r = macros::save_macro_file(d, big);
        if (r) report("the big save succeeded", 1);
        std::string out = r.error() + "\n";
        out += slurp(d / "keep.json") == before ? "intact\n" : "changed\n";
        // The names are reported too, so that a leftover partial file would show up in the
        // comparison.
        for (auto& e : fs::directory_iterator(d)) out += "file " + e.path().filename().string() + "\n";
        report(out, 0);
    }
    // The parent has to close its own write end, or the read loop below would never see the end of
    // the data.
    close(pipefd[1]);
    std::string got;
    char buf[512];
    // The pipe is emptied before the child is waited for; in the other order a child blocked on a
    // full pipe and the waiting parent would hang.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(mnt);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << got;
    ASSERT_EQ(WEXITSTATUS(status), 0) << got;
    // Error 28 is ENOSPC. The one file listed must be the old one, unchanged.
    EXPECT_EQ(got, "No space left on device (os error 28)\nintact\nfile keep.json\n");
}

}  // namespace macro_files_test
