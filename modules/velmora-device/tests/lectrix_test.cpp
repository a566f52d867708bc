// The keyboard-app steps: what each failure is, by its kind.

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace lectrix_test {

using namespace device_fakes;
using namespace std::chrono_literals;
using velmora_base::block_on;
using Kind = velmora_device::LectrixFailure::Kind;

// Walks one keyboard slot through its states in order: no client, a refused dial, a dial that
// throws, and an open connection. A refusal keeps the client's own text, while an exception is
// turned into a value with a prefix.
TEST(Lectrix, FailuresCarryTheirKind) {
    auto slot = std::make_shared<velmora_device::KeyboardSlot>();
    auto r = block_on(velmora_device::dial_lectrix(slot));
    EXPECT_EQ(r.error().kind, Kind::not_configured);
    EXPECT_EQ(r.error().text, "Lectrix is not configured");
    EXPECT_EQ(block_on(velmora_device::send_lectrix(slot, "a", false, 1ms)).error().kind, Kind::not_configured);

    auto journal = std::make_shared<Journal>();
    auto client = std::make_unique<FakeLectrix>(journal);
    // Taken before the move; the object itself stays in place, so the reference remains usable
    // while the slot owns it.
    auto& fake = *client;
    slot->client = std::move(client);
    fake.dial_error = "PIN refused";
    r = block_on(velmora_device::dial_lectrix(slot));
    EXPECT_EQ(r.error().kind, Kind::refused);
    EXPECT_EQ(r.error().text, "PIN refused");

    fake.dial_error.reset();
    fake.throw_on_dial = true;
    r = block_on(velmora_device::dial_lectrix(slot));
    EXPECT_EQ(r.error().kind, Kind::task_failed);
    EXPECT_EQ(r.error().text, "Lectrix task failed: worker gone");

    // A connected client is not dialled again.
    fake.open = true;
    journal->clear();
    EXPECT_TRUE(block_on(velmora_device::dial_lectrix(slot)));
    EXPECT_TRUE(journal->all().empty());
}

TEST(Lectrix, EnterWaitsItsPauseAfterTheText) {
    auto slot = std::make_shared<velmora_device::KeyboardSlot>();
    auto journal = std::make_shared<Journal>();
    slot->client = std::make_unique<FakeLectrix>(journal);
    // Read before the call, on a clock that cannot jump back, so the elapsed time must include the
    // whole pause.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(block_on(velmora_device::send_lectrix(slot, "hi", true, 50ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // No dial appears although the client is not open: sending leaves connecting to the caller.
    EXPECT_EQ(journal->all(), (std::vector<std::string>{"lectrix text hi", "lectrix enter"}));
    // An empty text sends only the Enter.
    journal->clear();
    EXPECT_TRUE(block_on(velmora_device::send_lectrix(slot, "", true, 1ms)));
    EXPECT_EQ(journal->all(), (std::vector<std::string>{"lectrix enter"}));
}

}  // namespace lectrix_test
