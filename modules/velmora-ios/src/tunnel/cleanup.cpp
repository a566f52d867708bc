// The record of media streams that may still run on a device: written before a
// stream is stopped, erased once the stop is confirmed, kept across restarts.

#include "velmora_ios/tunnel/cleanup.hpp"

#include "velmora_base/text.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora_ios::tunnel {

namespace fs = std::filesystem;

void CleanupRecord::set_state_dir(const fs::path& dir) {
    std::ifstream in(dir / std::string(kFileName), std::ios::binary);
    std::lock_guard lock(mutex_);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        std::string_view rest(all);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view piece = velmora_base::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (piece.empty()) continue;
            if (std::find(set_.begin(), set_.end(), piece) == set_.end()) set_.emplace_back(piece);
        }
    }
    if (!dir_) dir_ = dir;
}

void CleanupRecord::set_dirty(std::string_view udid) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(set_.begin(), set_.end(), udid) == set_.end()) set_.emplace_back(udid);
    }
    persist_dirty();
}

void CleanupRecord::clear_dirty(std::string_view udid) {
    {
        std::lock_guard lock(mutex_);
        std::erase(set_, udid);
    }
    persist_dirty();
}

bool CleanupRecord::needs_cleanup(std::string_view udid) const {
    std::lock_guard lock(mutex_);
    return std::find(set_.begin(), set_.end(), udid) != set_.end();
}

std::vector<std::string> CleanupRecord::dirty() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void CleanupRecord::persist_dirty() {
    std::lock_guard lock(mutex_);
    if (!dir_) return;
    const fs::path path = *dir_ / std::string(kFileName);
    std::error_code ec;
    if (set_.empty()) {
        fs::remove(path, ec);
        return;
    }
    std::string text;
    for (const auto& udid : set_) text += udid + "\n";
    // The record exists to survive a crash: a crash in the middle of a write must
    // leave the old record or the new one, never a cut one.
    const fs::path temporary = *dir_ / (std::string(kFileName) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            fs::remove(temporary, ec);
            return;
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) fs::remove(temporary, ec);
}

CleanupRecord& cleanup_record() {
    static CleanupRecord* r = new CleanupRecord();  // used by actors until the process ends
    return *r;
}

void set_state_dir(const fs::path& dir) { cleanup_record().set_state_dir(dir); }
void set_dirty(std::string_view udid) { cleanup_record().set_dirty(udid); }
void clear_dirty(std::string_view udid) { cleanup_record().clear_dirty(udid); }
bool needs_cleanup(std::string_view udid) { return cleanup_record().needs_cleanup(udid); }

}  // namespace velmora_ios::tunnel
