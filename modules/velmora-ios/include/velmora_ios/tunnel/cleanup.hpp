#pragma once
// The record of iPhones whose screen stream a tunnel may have left running, kept on
// disk so the duty of stopping it survives a crash.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_ios::tunnel {

/// The UDIDs whose media stream may still run on the device, kept in the file
/// "pending-media-cleanup" of a state folder so the duty survives a crash. Every
/// operation may be called from any thread; none reports an error (an unwritable
/// file leaves only the in-memory set).
class CleanupRecord {
public:
    static constexpr std::string_view kFileName = "pending-media-cleanup";

    /// Adds the UDIDs of the folder's file to the set; the first folder given is the
    /// one written to.
    void set_state_dir(const std::filesystem::path& dir);
    void set_dirty(std::string_view udid);
    void clear_dirty(std::string_view udid);
    bool needs_cleanup(std::string_view udid) const;
    /// Rewrites the file from the set (through a temporary file renamed over it), or
    /// deletes it when the set is empty; nothing without a state folder.
    void persist_dirty();
    std::vector<std::string> dirty() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> set_;
    std::optional<std::filesystem::path> dir_;
};

/// The process-wide record the tunnel actors and the console use.
CleanupRecord& cleanup_record();

/// `cleanup_record()`'s operations.
void set_state_dir(const std::filesystem::path& dir);
void set_dirty(std::string_view udid);
void clear_dirty(std::string_view udid);
bool needs_cleanup(std::string_view udid);

}  // namespace velmora_ios::tunnel
