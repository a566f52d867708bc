/*
 * Caps how many connections are open at once, and when full makes room by closing the one that has
 * waited longest. admit records a connection's close callback and returns a Slot; the Slot reports
 * when it starts waiting or serving, and its destructor removes the entry. One mutex guards the
 * entries and counters, while the close callbacks run after it is released.
 */
#include "velmora_base/connection_limit.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace velmora_base {

struct ConnectionLimit::State {
    explicit State(std::size_t m) : max(m) {}
    struct Entry {
        std::function<void()> close;
        std::uint64_t waiting_since = 0;  // 0: being served
        bool closing = false;
    };
    const std::size_t max;
    mutable std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    std::size_t closing = 0;  // entries told to close that have not gone yet
    std::uint64_t next_id = 1;
    std::uint64_t tick = 0;  // orders the waits; the smallest waited longest
};

ConnectionLimit::ConnectionLimit(std::size_t max) : state_(std::make_shared<State>(max)) {}

ConnectionLimit::Slot::~Slot() {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(id_);
    if (it == state_->entries.end()) return;
    // The count drops together with the entry, so closing never exceeds the number of entries and
    // the subtraction in admit cannot wrap.
    if (it->second.closing) --state_->closing;
    state_->entries.erase(it);
}

void ConnectionLimit::Slot::waiting() {
    std::lock_guard lock(state_->mutex);
    // A connection that already waits keeps the time it began to.
    if (auto it = state_->entries.find(id_); it != state_->entries.end() && it->second.waiting_since == 0)
        it->second.waiting_since = ++state_->tick;
}

void ConnectionLimit::Slot::serving() {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->entries.find(id_); it != state_->entries.end()) it->second.waiting_since = 0;
}

std::unique_ptr<ConnectionLimit::Slot> ConnectionLimit::admit(std::function<void()> close) {
    std::function<void()> make_room;
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        // Connections already told to close are on their way out: they do not count.
        if (state_->entries.size() - state_->closing >= state_->max) {
            // With max 2 and both entries waiting since ticks 3 and 5, the one from tick 3 is
            // closed. If all are being served there is nothing to evict and the newcomer is
            // refused.
            State::Entry* oldest = nullptr;
            for (auto& [eid, e] : state_->entries)
                if (!e.closing && e.waiting_since != 0 && (!oldest || e.waiting_since < oldest->waiting_since))
                    oldest = &e;
            if (!oldest) return nullptr;
            oldest->closing = true;
            ++state_->closing;
            make_room = std::move(oldest->close);
        }
        id = state_->next_id++;
        state_->entries.emplace(id, State::Entry{std::move(close), ++state_->tick, false});
    }
    // Runs unlocked because a callback that destroys its Slot would take the same non-recursive
    // mutex again.
    if (make_room) make_room();
    return std::unique_ptr<Slot>(new Slot(state_, id));
}

void ConnectionLimit::close_all() {
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, e] : state_->entries) {
            if (e.closing) continue;
            e.closing = true;
            ++state_->closing;
            closers.push_back(std::move(e.close));
        }
    }
    for (auto& c : closers)
        if (c) c();
}

std::size_t ConnectionLimit::open() const {
    std::lock_guard lock(state_->mutex);
    // Entries told to close still count here until their Slot goes, so the result can exceed max
    // for a while.
    return state_->entries.size();
}

}  // namespace velmora_base
