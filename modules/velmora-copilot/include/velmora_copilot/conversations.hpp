#pragma once
// The conversation memory: successive readings of one chat joined into a growing
// transcript, up to 8 chats kept apart (newest first). No lock of its own: the shell's
// copilot state that holds it is guarded by a mutex.

#include "velmora_copilot/transcript.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmora_copilot {

class Conversations {
public:
    struct Entry {
        std::vector<Msg> messages;  // reading order, at most 60
        std::optional<std::string> title;
    };

    /// Files the reading under its chat (by title, else by continuation), makes that
    /// thread the newest, merges the messages in and returns the thread's messages.
    const std::vector<Msg>& absorb(std::optional<std::string> title, const std::vector<Msg>& messages);

    /// Forgets every thread.
    void clear() { threads_.clear(); }

    /// The threads, newest first.
    const std::vector<Entry>& threads() const { return threads_; }

private:
    std::vector<Entry> threads_;
};

}  // namespace velmora_copilot
