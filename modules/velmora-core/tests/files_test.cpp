/*
 * Checks the file helpers that need no phone: locations, stat lines, sorting, display formats,
 * shell quoting, free names and the listing script. Most cases compare a function's result with a
 * literal. The listing is tested in two halves and then joined: parse_stat_line handles one line,
 * read_listing turns a whole output into sorted entries and warnings, and the real script is
 * finally run by the local sh and fed through read_listing. Tests that touch the disk work in a
 * temporary folder, and the time tests change the process-wide TZ, which is restored afterwards.
 */
#include "velmora_core/files.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace files_test {

using namespace velmora_core::files;
using velmora_core::json::write_compact;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-files-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // Passing an error_code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void touch(const fs::path& p, std::string_view content = "") {
    std::ofstream(p) << content;
}

// Sets TZ for one test and puts the old value back.
struct ScopedTz {
    // Empty means TZ was not set at all, which is different from set to an empty text; the
    // destructor needs this to choose between setting and unsetting.
    std::optional<std::string> old;
    explicit ScopedTz(const char* tz) {
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv that follows.
        if (const char* v = std::getenv("TZ")) old = v;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old)
            ::setenv("TZ", old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

// Only the name and kind matter to the sorting tests, so size and time stay at fixed values.
FsEntry entry(std::string name, std::string kind) { return FsEntry{name, "android:/x/" + name, kind, 0, {}}; }

std::vector<std::string> names(const std::vector<FsEntry>& es) {
    std::vector<std::string> out;
    for (auto& e : es) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(Locations, Parse) {
    struct Case {
        const char* text;
        const char* def;
        const char* platform;
        const char* path;
    };
    // In the first case the outer blanks go, the prefix matches in any letter case, and the "."
    // and empty segments drop out, which leaves /sdcard/DCIM. The default platform counts only
    // when there is no prefix. "/x:y" starts with a slash, so its colon is part of the path.
    // Trimming covers Unicode blanks such as U+3000 too.
    const Case ok[] = {
        {"  Android:/sdcard/./DCIM//  ", "ios", "android", "/sdcard/DCIM"},
        {"/sdcard", "ios", "ios", "/sdcard"},
        {"android:", "ios", "android", "/"},
        {"/x:y", "android", "android", "/x:y"},
        {"IOS:/DCIM", "android", "ios", "/DCIM"},
        {"\u3000ios:/a/b.c/b..c\u2003", "android", "ios", "/a/b.c/b..c"},
        {"/", "other", "other", "/"},
    };
    for (const auto& c : ok) {
        auto r = parse_location(c.text, c.def);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->platform, c.platform) << c.text;
        EXPECT_EQ(r->path, c.path) << c.text;
    }
    EXPECT_EQ(parse_location("", "android").error(), "a location is required");
    EXPECT_EQ(parse_location(" \t\u00a0 ", "android").error(), "a location is required");
    EXPECT_EQ(parse_location("sdcard", "android").error(),
              "\"sdcard\" is not a phone path: locations are absolute, like /sdcard or android:/sdcard");
    // A ".." segment is refused, not resolved to /data. An unknown prefix like "ftp:" is not split
    // off, so that text fails for lacking a leading slash.
    EXPECT_EQ(parse_location("android:/sdcard/../data", "ios").error(),
              "\"/sdcard/../data\" is not a phone path: `..` is not allowed");
    EXPECT_EQ(parse_location("ftp:/x", "ios").error(),
              "\"ftp:/x\" is not a phone path: locations are absolute, like /sdcard or android:/sdcard");
    // The message shows the trimmed text with its quote escaped, so the line feed is gone and `"`
    // appears as `\"`.
    EXPECT_EQ(normalize_path("a\"b\n").error(),
              "\"a\\\"b\" is not a phone path: locations are absolute, like /sdcard or android:/sdcard");
    // Blank text means the root here, whereas parse_location reports it as an error.
    EXPECT_EQ(normalize_path("  ").value(), "/");
}

TEST(Locations, PlatformOfAndDefaults) {
    EXPECT_EQ(platform_of(" Android:/x"), "android");
    EXPECT_EQ(platform_of("ios:"), "ios");
    EXPECT_EQ(platform_of("/sdcard"), std::nullopt);
    EXPECT_EQ(platform_of(":/x"), std::nullopt);
    EXPECT_EQ(platform_of("web:/x"), std::nullopt);
    EXPECT_EQ(default_path("ios"), "/");
    EXPECT_EQ(default_path("android"), "/sdcard");
    // default_path and roots compare letter case exactly, so "IOS" gets the Android answer.
    // platform_of returns lower case, which makes its result suitable to pass on.
    EXPECT_EQ(default_path("IOS"), "/sdcard");
    EXPECT_EQ(format_location("ios", "/DCIM"), "ios:/DCIM");
    EXPECT_EQ(roots("Android").size(), 2u);
    EXPECT_EQ(roots("IOS").size(), 2u);
    ASSERT_EQ(roots("ios").size(), 1u);
    EXPECT_EQ(roots("ios")[0], (FsRoot{"media", "Media", "ios:/"}));
}

TEST(Locations, Parent) {
    // /sdcard is a root of its own, so it has no parent even though "/" lies above it in the path.
    EXPECT_EQ(parent_location("android", "/sdcard"), std::nullopt);
    EXPECT_EQ(parent_location("ios", "/"), std::nullopt);
    EXPECT_EQ(parent_location("android", "/"), std::nullopt);
    EXPECT_EQ(parent_location("android", "/data"), "android:/");
    EXPECT_EQ(parent_location("android", "/sdcard/DCIM"), "android:/sdcard");
    EXPECT_EQ(parent_location("ios", "/DCIM/100APPLE"), "ios:/DCIM");
}

TEST(Locations, Crumbs) {
    // The first crumb is the root that holds the path and is the only one with a kind; each later
    // crumb adds one segment to the location.
    EXPECT_EQ(crumbs("android", "/sdcard/DCIM/Camera"),
              (std::vector<FsCrumb>{{"Internal storage", "android:/sdcard", "sdcard"},
                                    {"DCIM", "android:/sdcard/DCIM", std::nullopt},
                                    {"Camera", "android:/sdcard/DCIM/Camera", std::nullopt}}));
    EXPECT_EQ(crumbs("android", "/data/local"),
              (std::vector<FsCrumb>{{"System", "android:/", "system"},
                                    {"data", "android:/data", std::nullopt},
                                    {"local", "android:/data/local", std::nullopt}}));
    EXPECT_EQ(crumbs("ios", "/DCIM"),
              (std::vector<FsCrumb>{{"Media", "ios:/", "media"}, {"DCIM", "ios:/DCIM", std::nullopt}}));
    EXPECT_EQ(crumbs("android", "/sdcard"), (std::vector<FsCrumb>{{"Internal storage", "android:/sdcard", "sdcard"}}));
    // The root has to match a whole segment. "/sdcardX" only shares its first letters with
    // /sdcard, so the trail starts at System and has three crumbs: System, sdcardX, a.
    auto x = crumbs("android", "/sdcardX/a");
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0].label, "System");
    EXPECT_EQ(x[1].location, "android:/sdcardX");
}

TEST(Listing, BuildAndJson) {
    FsDirectory dir;
    dir.entries = {FsEntry{"DCIM", "android:/sdcard/DCIM", "dir", 4096, 1700000000},
                   FsEntry{"a.txt", "android:/sdcard/a.txt", "file", 5, std::nullopt}};
    dir.warnings = {"w"};
    dir.truncated = 3;
    auto l = build_listing("android", "emulator-5554", "/sdcard", std::move(dir));
    // Comparing the full text fixes the key order as well as the values. A missing parent, time or
    // crumb is written as null; the parent is null here because /sdcard is a root.
    EXPECT_EQ(write_compact(to_json(l)),
              R"({"platform":"android","device":"emulator-5554","location":"android:/sdcard","path":"/sdcard",)"
              R"("parent":null,"crumbs":[{"label":"Internal storage","location":"android:/sdcard","kind":"sdcard"}],)"
              R"("roots":[{"kind":"sdcard","label":"Internal storage","location":"android:/sdcard"},)"
              R"({"kind":"system","label":"System","location":"android:/"}],)"
              R"("entries":[{"name":"DCIM","location":"android:/sdcard/DCIM","kind":"dir","size":4096,)"
              R"("modified":1700000000},{"name":"a.txt","location":"android:/sdcard/a.txt","kind":"file","size":5,)"
              R"("modified":null}],"truncated":3,"warnings":["w"]})");
    auto sub = build_listing("ios", "00008030-001", "/DCIM", {});
    EXPECT_EQ(sub.parent, "ios:/");
    EXPECT_EQ(sub.location, "ios:/DCIM");
}

TEST(StatLine, Parse) {
    // The fields are type, size, time and path, split by '|'. The line ending is removed,
    // including the carriage return, and the name is the last segment of the path.
    auto e = parse_stat_line("directory|4096|1700000000|/sdcard/DCIM\r\n", "android");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (FsEntry{"DCIM", "android:/sdcard/DCIM", "dir", 4096, 1700000000}));
    // A time of 0 counts as unknown, so `modified` stays empty and does not become 1970.
    e = parse_stat_line("?|0|0|/sdcard/x", "android");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (FsEntry{"x", "android:/sdcard/x", "other", 0, std::nullopt}));
    // Only the first three bars separate fields, so the name keeps its own bar and becomes "b|c".
    // The unreadable size turns into 0 and the negative time into no time; neither rejects the
    // line.
    e = parse_stat_line("regular file|abc|-5|/a/b|c", "android");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (FsEntry{"b|c", "android:/a/b|c", "file", 0, std::nullopt}));
    e = parse_stat_line("regular empty file|+7|+9|rel", "ios");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (FsEntry{"rel", "ios:rel", "file", 7, 9}));
    // This size is 2^64, one more than 64 bits can hold, and is reported as 0. The doubled slash
    // stays in the location, and parse_location reduces it when the location is used.
    e = parse_stat_line("symbolic link|18446744073709551616|x|//system", "android");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (FsEntry{"system", "android://system", "link", 0, std::nullopt}));
    EXPECT_EQ(parse_location(e->location, "ios")->path, "/system");
    EXPECT_FALSE(parse_stat_line("", "android"));
    EXPECT_FALSE(parse_stat_line("\n\n", "android"));
    EXPECT_FALSE(parse_stat_line("directory|1|2", "android"));
    // A path that ends in a slash leaves no name, so there is no entry. The lines above fail for
    // having too few fields.
    EXPECT_FALSE(parse_stat_line("directory|1|2|/sdcard/", "android"));
    EXPECT_EQ(parse_stat_line("fifo|0|5|/p", "android")->kind, "other");
}

TEST(StatLine, KindOf) {
    EXPECT_EQ(kind_of("directory"), "dir");
    EXPECT_EQ(kind_of("regular file"), "file");
    EXPECT_EQ(kind_of("regular empty file"), "file");
    EXPECT_EQ(kind_of("symbolic link"), "link");
    EXPECT_EQ(kind_of("S_IFDIR"), "dir");
    EXPECT_EQ(kind_of("S_IFREG"), "file");
    EXPECT_EQ(kind_of("S_IFLNK"), "link");
    EXPECT_EQ(kind_of("Directory"), "other");
    EXPECT_EQ(kind_of("socket"), "other");
}

TEST(SortEntries, FoldersFirstThenLowerCaseThenExact) {
    std::vector<FsEntry> es = {entry("b.txt", "file"), entry("A", "file"), entry("a", "file"), entry("Zdir", "dir")};
    sort_entries(es);
    // "A" and "a" are equal in lower case, so the exact text decides and 'A' (0x41) comes before
    // 'a' (0x61). Zdir leads only because it is a folder.
    EXPECT_EQ(names(es), (std::vector<std::string>{"Zdir", "A", "a", "b.txt"}));

    // Full Unicode lower-casing: É sorts with é, both after every ASCII letter.
    es = {entry("\u00e9t\u00e9", "file"), entry("\u00c9T\u00c9", "file"), entry("zebra", "file"),
          entry("Eagle", "file"), entry("\u00c9cole", "dir"), entry("apple", "dir"), entry("\u03a3igma", "file")};
    sort_entries(es);
    EXPECT_EQ(names(es), (std::vector<std::string>{"apple", "\u00c9cole", "Eagle", "zebra", "\u00c9T\u00c9",
                                                   "\u00e9t\u00e9", "\u03a3igma"}));
}

TEST(HumanSize, Table) {
    EXPECT_EQ(human_size(0), "0 B");
    EXPECT_EQ(human_size(1023), "1023 B");
    EXPECT_EQ(human_size(1024), "1.0 KB");
    EXPECT_EQ(human_size(1280), "1.2 KB");  // exactly 1.25: the even digit
    EXPECT_EQ(human_size(1331), "1.3 KB");
    EXPECT_EQ(human_size(1536), "1.5 KB");
    // 1048575 / 1024 is 1023.999, which rounds to 1024.0. The unit is chosen before rounding, so
    // it stays KB.
    EXPECT_EQ(human_size(1048575), "1024.0 KB");
    EXPECT_EQ(human_size(1048576), "1.0 MB");
    EXPECT_EQ(human_size(1073741824), "1.0 GB");
    // GB is the largest unit, so bigger values just grow in number: 2^40 bytes are 1024.0 GB.
    EXPECT_EQ(human_size(1099511627776ull), "1024.0 GB");
    EXPECT_EQ(human_size(UINT64_MAX), "17179869184.0 GB");
}

TEST(FormatTime, LocalZone) {
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(format_time(0), "1970-01-01 00:00");
        EXPECT_EQ(format_time(1700000000), "2023-11-14 22:13");
        // One second before the epoch falls into the previous minute, 23:59, and is not rounded
        // towards 00:00.
        EXPECT_EQ(format_time(-1), "1969-12-31 23:59");
        EXPECT_EQ(format_time(-62135596800), "0001-01-01 00:00");
        // A time too far out to be shown as a date is printed as the plain number of seconds.
        EXPECT_EQ(format_time(INT64_MAX), "9223372036854775807");
        EXPECT_EQ(format_time(INT64_MIN), "-9223372036854775808");
    }
    {
        // In a TZ value the sign is reversed: -5:30 means ahead of UTC, so 22:13 becomes 03:43 on
        // the next day. EST5 below lies behind, so midnight becomes 19:00 on the day before.
        ScopedTz tz("IST-5:30");
        EXPECT_EQ(format_time(1700000000), "2023-11-15 03:43");
    }
    {
        ScopedTz tz("EST5");
        EXPECT_EQ(format_time(0), "1969-12-31 19:00");
    }
}

TEST(ShellQuote, Table) {
    EXPECT_EQ(shell_quote(""), "''");
    // Nothing can be escaped inside single quotes, so each quote closes the text, adds an escaped
    // quote and opens it again. That makes four characters from one: 3 others + 4 + 2 outer quotes
    // = 9.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("it's").size(), 9u);
    EXPECT_EQ(shell_quote("/sdcard/a b"), "'/sdcard/a b'");
    EXPECT_EQ(shell_quote("$(rm -rf /);`x`"), "'$(rm -rf /);`x`'");
}

TEST(ShellQuote, SurvivesARealShell) {
    for (std::string s : {std::string("plain"), std::string("it's"), std::string("''"), std::string("$HOME `id` \\ \"q\""),
                          std::string("new\nline"), std::string("caf\u00e9 *")}) {
        // `printf %s` prints its argument unchanged and adds no line feed, so the output can be
        // compared byte for byte with the input.
        auto out = velmora_base::block_on(
            velmora_base::run_output(velmora_base::Command{"sh", {"-c", "printf %s " + shell_quote(s)}}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->out, s);
    }
}

TEST(SanitizeHostName, Table) {
    // ':' and '?' each become '_', then dots and blanks are cut from the end until another
    // character is reached. A name made only of those, like \"..\", ends up empty and becomes
    // "unnamed"; a leading blank stays.
    EXPECT_EQ(sanitize_host_name("a:b?.txt. . "), "a_b_.txt");
    EXPECT_EQ(sanitize_host_name(".."), "unnamed");
    EXPECT_EQ(sanitize_host_name(""), "unnamed");
    EXPECT_EQ(sanitize_host_name(" .lead"), " .lead");
    // The explicit length of 13 keeps the final zero byte in the string, where it would otherwise
    // end the text. Control characters below 0x20 are replaced, but 0x7f is kept.
    EXPECT_EQ(sanitize_host_name(std::string("x\x01\x1f\x7f\"*/<>\\|y\0", 13)), "x__\x7f_______y_");
    EXPECT_EQ(sanitize_host_name("caf\u00e9 \u65e5\u672c"), "caf\u00e9 \u65e5\u672c");
}

TEST(UniqueLocalPath, Numbering) {
    TempDir dir;
    // The call only picks a free name and creates nothing, so the test has to create each file
    // itself before the next number is due.
    EXPECT_EQ(unique_local_path(dir.path, "a.tar.gz").value(), dir.path / "a.tar.gz");
    touch(dir.path / "a.tar.gz");
    EXPECT_EQ(unique_local_path(dir.path, "a.tar.gz").value(), dir.path / "a.tar (1).gz");
    touch(dir.path / "a.tar (1).gz");
    EXPECT_EQ(unique_local_path(dir.path, "a.tar.gz").value(), dir.path / "a.tar (2).gz");
    touch(dir.path / "README");
    EXPECT_EQ(unique_local_path(dir.path, "README").value(), dir.path / "README (1)");
    touch(dir.path / ".bashrc");
    EXPECT_EQ(unique_local_path(dir.path, ".bashrc").value(), dir.path / ".bashrc (1)");
    // The name is cleaned before it is joined, so its slash becomes '_' and does not lead into a
    // subfolder.
    EXPECT_EQ(unique_local_path(dir.path, "x/y:z").value(), dir.path / "x_y_z");
    fs::create_directory(dir.path / "folder");
    EXPECT_EQ(unique_local_path(dir.path, "folder").value(), dir.path / "folder (1)");
    // A link that points nowhere still occupies its name.
    fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
    EXPECT_EQ(unique_local_path(dir.path, "dangling").value(), dir.path / "dangling (1)");
}

TEST(UniqueLocalPath, Exhaustion) {
    TempDir dir;
    touch(dir.path / "f.txt");
    // Together with f.txt this takes all 1000 names that are tried, the plain one and the numbers
    // 1 to 999, so the next request has to fail.
    for (int n = 1; n <= 999; ++n) touch(dir.path / ("f (" + std::to_string(n) + ").txt"));
    auto r = unique_local_path(dir.path, "f.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "f.txt already exists 1000 times over in " + dir.path.string());
}

TEST(ReadListing, LimitCountsTheRest) {
    std::string out;
    // The numbers count down, so the input is not in order and the check below shows that the
    // result was sorted.
    for (int i = 0; i < 2500; ++i) out += "regular file|1|5|/d/f" + std::to_string(10000 - i) + "\n";
    auto dir = read_listing(out, "/d");
    EXPECT_EQ(dir.entries.size(), 2000u);
    EXPECT_EQ(dir.truncated, 500u);
    EXPECT_TRUE(std::is_sorted(dir.entries.begin(), dir.entries.end(),
                               [](auto& a, auto& b) { return a.name < b.name; }));
    EXPECT_TRUE(dir.warnings.empty());
}

TEST(ReadListing, LineFeedInANameNeverInventsAPath) {
    // "name" and the empty line are not valid stat lines, so each shows that the line before it
    // was cut inside a name; that entry is removed and reported. The item under /elsewhere is left
    // out because it is not in /d. A '?' line keeps its entry but adds a warning.
    auto dir = read_listing("regular file|3|5|/d/a\n"
                            "regular file|4|5|/d/evil\n"     // first part of "evil\nname"
                            "name\n"                         // its rest
                            "directory|4096|5|/d/sub\n"
                            "regular file|1|5|/d/trail\n"    // "trail\n" ends the name with a line feed
                            "\n"
                            "regular file|1|5|/elsewhere/x\n"
                            "?|0|0|/d/unreadable\n",
                            "/d");
    EXPECT_EQ(names(dir.entries), (std::vector<std::string>{"sub", "a", "unreadable"}));
    EXPECT_EQ(dir.warnings, (std::vector<std::string>{"skipped an item whose name holds a line break: evil",
                                                      "skipped an item whose name holds a line break: trail",
                                                      "could not read the properties of unreadable"}));
}

TEST(ListingScript, RunsForRealOverAFolder) {
    TempDir dir;
    const auto root = dir.path / "phone";
    fs::create_directories(root / "DCIM" / "Camera");
    fs::create_directory(root / "Music");
    touch(root / "b.txt", "hello");
    touch(root / "empty");
    touch(root / "with blank.jpg", "xy");
    touch(root / "it's \"quoted\"", "1");
    touch(root / "caf\u00e9 \u65e5\u672c.txt", "abc");
    // A bar is also the field separator, so this name comes back whole only because the path is
    // the last field.
    touch(root / "pipe|name", "p");
    touch(root / ".hidden", "h");
    touch(root / "..twodots", "t");
    touch(root / "line\nbreak", "x");
    fs::create_symlink(root / "b.txt", root / "link-to-b");
    fs::create_symlink(root / "nowhere", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    auto out = velmora_base::block_on(
        velmora_base::run_output(velmora_base::Command{"sh", {"-c", listing_script(root.string())}}));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.success()) << out->err;
    auto listing = read_listing(out->out, root.string());
    // The dangling link and "..twodots" are left out silently, while the name with a line break is
    // left out with a warning.
    EXPECT_EQ(names(listing.entries),
              (std::vector<std::string>{"DCIM", "Music", ".hidden", "b.txt", "caf\u00e9 \u65e5\u672c.txt", "empty",
                                        "fifo", "it's \"quoted\"", "link-to-b", "pipe|name", "with blank.jpg"}));
    for (const auto& e : listing.entries) EXPECT_EQ(e.location, "android:" + (root / e.name).string());
    // Returns a copy of the entry; the name has to be in the listing, as the comparison above
    // expects.
    auto find = [&](std::string_view name) {
        return *std::find_if(listing.entries.begin(), listing.entries.end(), [&](auto& e) { return e.name == name; });
    };
    EXPECT_EQ(find("DCIM").kind, "dir");
    EXPECT_EQ(find("b.txt").kind, "file");
    EXPECT_EQ(find("b.txt").size, 5u);
    EXPECT_TRUE(find("b.txt").modified.has_value());
    EXPECT_EQ(find("empty").kind, "file");
    EXPECT_EQ(find("link-to-b").kind, "file");  // links are followed
    EXPECT_EQ(find("link-to-b").size, 5u);
    EXPECT_EQ(find("fifo").kind, "other");
    EXPECT_EQ(listing.truncated, 0u);
    EXPECT_EQ(listing.warnings, (std::vector<std::string>{"could not read the properties of fifo",
                                                          "skipped an item whose name holds a line break: line"}));
}

TEST(ListingScript, MissingFolderExitsWithThree) {
    TempDir dir;
    auto out = velmora_base::block_on(velmora_base::run_output(
        velmora_base::Command{"sh", {"-c", listing_script((dir.path / "absent").string())}}));
    ASSERT_TRUE(out);
    // Code 3 is the script's own sign for a missing folder, so changing it also affects the phone
    // tests that look for "exit status: 3".
    EXPECT_EQ(out->status.code, 3);
}

}  // namespace files_test
