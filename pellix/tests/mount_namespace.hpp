#pragma once
// Running one test of this binary again inside a private mount namespace with a
// temporary folder bound over /run, so code that keeps the default daemon address
// "/var/run/usbmuxd" meets a stand-in there. Needs root; the outer test skips
// otherwise. The inner test runs only when started this way (it checks
// `inside_private_run()`).

#include "iphone_fixture.hpp"

#include "velmora_base/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace iphone_test {

inline constexpr const char* kInsideMarker = "VELMORA_TEST_INSIDE_MOUNT_NAMESPACE";

/// True in a test started by `run_in_private_run`.
inline bool inside_private_run() { return std::getenv(kInsideMarker) != nullptr; }

struct InsideOutcome {
    bool skipped = false;  // no root, or no mount namespaces here
    std::string why;
    bool passed = false;
    std::string output;
};

/// Runs the test(s) `filter` of this binary inside the namespace; `run_dir` is the
/// folder bound over /run.
inline InsideOutcome run_in_private_run(const std::string& filter, const fs::path& run_dir) {
    InsideOutcome o;
    if (::geteuid() != 0) {
        o.skipped = true;
        o.why = "needs root for a private mount namespace";
        return o;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        o.why = "cannot find this test binary";
        return o;
    }
    self[n] = 0;
    velmora_base::Command cmd{
        .program = "unshare",
        .args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /run || exit 77; exec \"$1\" --gtest_filter=\"$2\"", run_dir.string(), self,
                 filter}};
    cmd.in = velmora_base::Stdio::null;
    cmd.env[kInsideMarker] = "1";
    auto out = run(velmora_base::run_output(cmd));
    if (!out) {
        o.why = out.error();
        return o;
    }
    o.output = out->out + out->err;
    if (out->status.code == 77 || out->err.find("Operation not permitted") != std::string::npos) {
        o.skipped = true;
        o.why = "mount namespaces are not available here";
        return o;
    }
    o.passed = out->status.success() && out->out.find("[  PASSED  ]") != std::string::npos &&
               out->out.find("[  FAILED  ]") == std::string::npos && out->out.find("[  SKIPPED ]") == std::string::npos;
    return o;
}

}  // namespace iphone_test
