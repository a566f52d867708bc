// The conversation memory through one scripted run of readings.
#include "velmora_copilot/conversations.hpp"

#include <gtest/gtest.h>

namespace velmora_copilot::conversations_test {
namespace {

Msg m(std::string t) { return {Side::other, std::move(t)}; }
using Msgs = std::vector<Msg>;

std::vector<std::optional<std::string>> titles(const Conversations& c) {
    std::vector<std::optional<std::string>> out;
    for (const auto& e : c.threads()) out.push_back(e.title);
    return out;
}

TEST(Conversations, ScriptedReadings) {
    Conversations c;
    EXPECT_EQ(c.absorb("Family", {m("A"), m("B")}), (Msgs{m("A"), m("B")}));
    // An untitled reading that the newest thread continues joins it.
    EXPECT_EQ(c.absorb(std::nullopt, {m("B"), m("C")}), (Msgs{m("A"), m("B"), m("C")}));
    EXPECT_EQ(c.absorb("Work", {m("X")}), (Msgs{m("X")}));
    EXPECT_EQ(c.threads().size(), 2u);
    EXPECT_EQ(c.absorb("Family", {m("C"), m("D")}), (Msgs{m("A"), m("B"), m("C"), m("D")}));
    EXPECT_EQ(titles(c), (std::vector<std::optional<std::string>>{"Family", "Work"}));
    // Not continued and no untitled thread: a new one, and it is the newest.
    EXPECT_EQ(c.absorb(std::nullopt, {m("Y")}), (Msgs{m("Y")}));
    EXPECT_EQ(titles(c), (std::vector<std::optional<std::string>>{std::nullopt, "Family", "Work"}));
    // An untitled reading with no messages while a titled thread is newest goes to the
    // first untitled thread.
    c.absorb("Work", {m("X")});
    EXPECT_EQ(c.absorb(std::nullopt, {}), (Msgs{m("Y")}));
    EXPECT_EQ(titles(c), (std::vector<std::optional<std::string>>{std::nullopt, "Work", "Family"}));

    c.clear();
    EXPECT_TRUE(c.threads().empty());
    c.absorb(std::nullopt, {m("Z")});
    EXPECT_EQ(c.threads().size(), 1u);
}

TEST(Conversations, UntitledThreadTakesTheFirstTitle) {
    Conversations c;
    c.absorb(std::nullopt, {m("P"), m("Q")});
    EXPECT_EQ(c.absorb("Club", {m("P"), m("Q"), m("R")}), (Msgs{m("P"), m("Q"), m("R")}));
    EXPECT_EQ(titles(c), (std::vector<std::optional<std::string>>{"Club"}));
}

TEST(Conversations, TitlesAreExactAndEightAreKept) {
    Conversations c;
    c.absorb("Team", {m("a")});
    c.absorb("Team ", {m("b")});
    c.absorb("team", {m("c")});
    EXPECT_EQ(c.threads().size(), 3u);

    Conversations nine;
    for (int i = 0; i < 9; ++i) nine.absorb("t" + std::to_string(i), {m(std::to_string(i))});
    ASSERT_EQ(nine.threads().size(), 8u);
    EXPECT_EQ(nine.threads().front().title, "t8");
    EXPECT_EQ(nine.threads().back().title, "t1");
}

TEST(Conversations, NoUntitledThreadAddsOneAsTheOldestThenMovesItFirst) {
    Conversations c;
    c.absorb("A", {m("1")});
    c.absorb("B", {m("2")});
    EXPECT_EQ(c.absorb(std::nullopt, {m("9")}), (Msgs{m("9")}));
    EXPECT_EQ(titles(c), (std::vector<std::optional<std::string>>{std::nullopt, "B", "A"}));
}

}  // namespace
}  // namespace velmora_copilot::conversations_test
