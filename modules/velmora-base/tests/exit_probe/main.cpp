// A process that starts the runtime before its first log line and returns from main
// while a runtime thread is about to log. The runtime's threads are joined only when
// its pool is destroyed at exit; the log line must still find the logging registry.

#include "velmora_base/runtime.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> exiting{false};

// Destroyed first at exit: made after everything else below.
struct ExitMarker {
    ~ExitMarker() { exiting = true; }
};

}  // namespace

int main() {
    velmora_base::runtime();
    spdlog::info("exit probe started");
    static ExitMarker marker;
    std::atomic<bool> started{false};
    boost::asio::post(velmora_base::runtime(), [&started] {
        started = true;
        while (!exiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Give the main thread time to run the static destructors that follow the marker.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        spdlog::info("a runtime thread logs while the process exits");
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
