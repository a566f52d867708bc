#pragma once
// Progress of a developer-image preparation. Reports go to one process-wide sink,
// set once by the shell.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velmora_ios::developer_image {

/// One progress report of a developer-image preparation. It names no device.
struct ImageProgress {
    enum class Stage { checking, downloading, mounting, done };
    Stage stage = Stage::checking;
    std::uint64_t got = 0;               // downloading, mounting
    std::optional<std::uint64_t> total;  // downloading (when announced), mounting (always)
    std::string build;                   // done: the image's label
    bool downloaded = false;             // done: fetched from the mirrors in this preparation

    static ImageProgress checking() { return {}; }
    static ImageProgress downloading(std::uint64_t got, std::optional<std::uint64_t> total) {
        return {Stage::downloading, got, total, {}, false};
    }
    static ImageProgress mounting(std::uint64_t got, std::uint64_t total) {
        return {Stage::mounting, got, total, {}, false};
    }
    static ImageProgress done(std::string build, bool downloaded) {
        return {Stage::done, 0, std::nullopt, std::move(build), downloaded};
    }
    bool operator==(const ImageProgress&) const = default;
};

/// The sink: called on the reporting thread, possibly from several threads at once;
/// it must not block.
using ProgressSink = std::function<void(ImageProgress)>;

/// Installs the process's sink. Only the first call counts; a later sink is dropped
/// at once. Returns true when this call installed it.
bool set_progress_sink(ProgressSink sink);

/// Hands one value to the sink, synchronously and without a lock; dropped while no
/// sink is installed.
void report(ImageProgress progress);

}  // namespace velmora_ios::developer_image
