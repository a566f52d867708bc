/*
 * Sorts incoming message lists into chat threads kept in order of recent use. A call picks or
 * creates a thread, by title when one is given, moves it to the front and merges the messages into
 * it. The returned reference points into that front slot, so a later call can change what it
 * refers to.
 */
#include "velmora_copilot/conversations.hpp"

#include <algorithm>

namespace velmora_copilot {

const std::vector<Msg>& Conversations::absorb(std::optional<std::string> title, const std::vector<Msg>& messages) {
    constexpr std::size_t kThreads = 8;
    auto untitled = [](const Entry& e) { return !e.title.has_value(); };
    std::size_t chosen = 0;
    if (title) {
        auto same = std::find_if(threads_.begin(), threads_.end(), [&](const Entry& e) { return e.title == title; });
        if (same != threads_.end()) {
            chosen = static_cast<std::size_t>(same - threads_.begin());
        } else if (!threads_.empty() && untitled(threads_.front())) {
            threads_.front().title = std::move(title);
        } else {
            threads_.insert(threads_.begin(), Entry{{}, std::move(title)});
        }
    } else if (threads_.empty()) {
        threads_.push_back(Entry{});
    } else if (untitled(threads_.front()) || transcript::continues(threads_.front().messages, messages)) {
        chosen = 0;
    } else if (auto free = std::find_if(threads_.begin(), threads_.end(), untitled); free != threads_.end()) {
        chosen = static_cast<std::size_t>(free - threads_.begin());
    } else {
        threads_.push_back(Entry{});
        chosen = threads_.size() - 1;
    }
    // Moves the chosen thread to the front and keeps the others in order: with chosen = 2, A B C D
    // becomes C A B D.
    std::rotate(threads_.begin(), threads_.begin() + static_cast<std::ptrdiff_t>(chosen),
                threads_.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
    transcript::merge(threads_.front().messages, messages);
    // The thread used longest ago sits last, so it is the one dropped.
    if (threads_.size() > kThreads) threads_.resize(kThreads);
    return threads_.front().messages;
}

}  // namespace velmora_copilot
