// The pull's side file and its move into place never replace a file.

#include "velmora_core/local_files.hpp"

#include "fake_adb.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora_core::local_files::local_files_test {
namespace {

using velmora_testing::TempDir;

// The temporary stream is destroyed at the end of the statement, so the content is flushed and
// closed before the caller looks at the file.
void put(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(LocalFiles, SideFilesAreCreatedUnderAFreeName) {
    TempDir dir;
    auto first = create_part_file(dir / "a.jpg");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, dir / "a.jpg.part");
    // With a.jpg.part already made by the first call, this takes the next candidate too and pushes
    // the second call on to (2). The number goes before the original extension.
    put(dir / "a (1).jpg.part", "mine");
    auto second = create_part_file(dir / "a.jpg");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir / "a (2).jpg.part");
    EXPECT_EQ(read(dir / "a (1).jpg.part"), "mine");
    // is_empty throws for a path that does not exist, so this also shows that the file was really
    // created and not just named.
    EXPECT_TRUE(fs::is_empty(*second));

    // A missing parent directory is reported, not created.
    auto nowhere = create_part_file(dir / "missing" / "a.jpg");
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().find("No such file or directory"), std::string::npos) << nowhere.error();
}

TEST(LocalFiles, AFileThatAppearedMeanwhileIsKept) {
    TempDir dir;
    put(dir / "a.jpg.part", "pulled");
    put(dir / "a.jpg", "theirs");
    put(dir / "a (1).jpg", "theirs too");
    // Both the wanted name and its first alternative are taken, so the file must land on a (2).jpg
    // with the other two untouched.
    auto placed = place_without_replacing(dir / "a.jpg.part", dir.path(), "a.jpg", dir / "a.jpg");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, dir / "a (2).jpg");
    EXPECT_EQ(read(dir / "a (2).jpg"), "pulled");
    EXPECT_EQ(read(dir / "a.jpg"), "theirs");
    EXPECT_EQ(read(dir / "a (1).jpg"), "theirs too");
    EXPECT_FALSE(fs::exists(dir / "a.jpg.part"));

    put(dir / "b.part", "pulled");
    placed = place_without_replacing(dir / "b.part", dir.path(), "b", dir / "b");
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, dir / "b");
    EXPECT_EQ(read(dir / "b"), "pulled");
}

// An error other than a taken name ends the attempt, and the pulled data must still be there under
// its side name.
TEST(LocalFiles, AFailedMoveLeavesTheSideFile) {
    TempDir dir;
    put(dir / "c.part", "pulled");
    auto placed = place_without_replacing(dir / "c.part", dir.path(), "c", dir / "gone" / "c");
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().find("No such file or directory"), std::string::npos) << placed.error();
    EXPECT_EQ(read(dir / "c.part"), "pulled");
}

}  // namespace
}  // namespace velmora_core::local_files::local_files_test
