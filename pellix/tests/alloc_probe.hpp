// The largest single heap request made while a probe is recording, seen through
// AddressSanitizer's allocation hooks. A reader that sizes a buffer from a count on
// the wire shows up here even when the pages are never touched (so the resident size
// would not tell). Without AddressSanitizer the probe is unavailable and tests that
// need it skip that check.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace alloc_probe {

inline std::atomic<bool> recording{false};
inline std::atomic<std::size_t> largest{0};

inline void on_malloc(const volatile void*, std::size_t size) {
    if (!recording.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
inline void on_free(const volatile void*) {}

// Installs the hooks once per process (the sanitizer offers only a few slots).
inline bool available() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    return installed;
#else
    return false;
#endif
}

// Records the largest request made while it is alive.
class Scope {
public:
    Scope() {
        available();
        largest.store(0);
        recording.store(true);
    }
    ~Scope() { recording.store(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::size_t largest_request() const { return largest.load(); }
};

}  // namespace alloc_probe
