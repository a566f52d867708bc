#pragma once
// The one progress sink of the developer-image tests: the sink is set once per
// process, so every test file records through this same recorder.

#include "velmora_ios/developer_image/progress.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace developer_image_test {

struct Recorder {
    std::mutex mutex;
    std::vector<velmora_ios::developer_image::ImageProgress> values;

    std::vector<velmora_ios::developer_image::ImageProgress> take() {
        std::lock_guard lock(mutex);
        return std::exchange(values, {});
    }
};

inline Recorder& recorder() {
    static Recorder r;
    static bool installed = velmora_ios::developer_image::set_progress_sink(
        [](velmora_ios::developer_image::ImageProgress p) {
            std::lock_guard lock(r.mutex);
            r.values.push_back(std::move(p));
        });
    (void)installed;
    return r;
}

}  // namespace developer_image_test
