// What the Instruments path remembers per phone across calls: the live session,
// the recycle time after a channel closed, and the end of a wedge cooldown. Three
// maps, each behind its own lock taken for one lookup or change; times come from
// the caller, so the rules are tested on a made-up clock.

#include "screenshot_internal.hpp"

#include <unordered_map>

namespace velmora_ios::screenshot {

namespace {

template <class V>
struct Locked {
    std::mutex mutex;
    std::unordered_map<std::string, V> map;
};

Locked<std::shared_ptr<DvtSession>>& dvt_sessions() {
    static Locked<std::shared_ptr<DvtSession>> m;
    return m;
}

Locked<Clock::time_point>& dvt_close_at() {
    static Locked<Clock::time_point> m;
    return m;
}

Locked<Clock::time_point>& wedged_until() {
    static Locked<Clock::time_point> m;
    return m;
}

}  // namespace

std::shared_ptr<DvtSession> current_dvt_session(std::string_view udid) {
    auto& s = dvt_sessions();
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(udid));
    return it == s.map.end() ? nullptr : it->second;
}

void register_dvt_session(std::string_view udid, std::shared_ptr<DvtSession> session) {
    std::shared_ptr<DvtSession> old;  // released after the lock, since releasing ends an actor
    auto& s = dvt_sessions();
    std::lock_guard lock(s.mutex);
    auto& slot = s.map[std::string(udid)];
    old = std::exchange(slot, std::move(session));
}

void drop_dvt_session(std::string_view udid, const std::shared_ptr<DvtSession>& session) {
    std::shared_ptr<DvtSession> old;
    auto& s = dvt_sessions();
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(udid));
    if (it == s.map.end() || it->second != session) return;
    old = std::move(it->second);
    s.map.erase(it);
}

void record_channel_close(std::string_view udid, Clock::duration gap, Clock::time_point now) {
    const Clock::time_point at = now + gap;
    auto& s = dvt_close_at();
    std::lock_guard lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::string(udid), at);
    // A short gap never cuts a longer one that still runs.
    if (!inserted && at > it->second) it->second = at;
}

void record_wedge(std::string_view udid, Clock::duration cooldown, Clock::time_point now) {
    auto& s = wedged_until();
    std::lock_guard lock(s.mutex);
    s.map[std::string(udid)] = now + cooldown;
}

std::optional<Clock::duration> wedge_cooldown_left(std::string_view udid, Clock::time_point now) {
    auto& s = wedged_until();
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(udid));
    if (it == s.map.end() || it->second < now) return std::nullopt;
    return it->second - now;
}

std::optional<Clock::time_point> recycle_time(std::string_view udid) {
    auto& s = dvt_close_at();
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(udid));
    if (it == s.map.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmora_ios::screenshot
