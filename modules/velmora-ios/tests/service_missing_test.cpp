// Which device-library errors say that a developer service is missing.

#include "velmora_ios/service_missing.hpp"

#include <gtest/gtest.h>

namespace service_missing_test {

using pellix::PellixError;
using Kind = PellixError::Kind;

TEST(ServiceMissing, TheDeviceLibrarysKindsDecide) {
    struct Case {
        const char* what;
        PellixError error;
        bool invalid_service;
        bool missing;
    };
    // The first two rows show that the name counts alone or with a description after it, as in
    // "InvalidService (no such service)", while a longer name, another case or the same word
    // inside an http error does not. The reset connection is the row where the two answers part:
    // it counts as missing without being an invalid service.
    const Case cases[] = {
        {"a refused service start", PellixError::unknown_error_type("InvalidService"), true, true},
        {"a refused start with its description", PellixError::unknown_error_type("InvalidService (no such service)"),
         true, true},
        {"another device error name", PellixError::unknown_error_type("InvalidServiceX"), false, false},
        {"the name in other case", PellixError::unknown_error_type("invalidservice"), false, false},
        {"the name inside another text", PellixError::http("InvalidService"), false, false},
        {"a broken connection", PellixError(pellix::IoError{pellix::IoErrorKind::ConnectionReset, "reset"}), false,
         true},
        {"a time-out", PellixError(Kind::Timeout), false, false},
        {"a locked phone", PellixError(Kind::DeviceLocked), false, false},
        {"developer mode off", PellixError(Kind::DeveloperModeNotEnabled), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora_ios::is_invalid_service(c.error), c.invalid_service) << c.what;
        EXPECT_EQ(velmora_ios::is_service_missing(c.error), c.missing) << c.what;
        // The caller's message comes through unchanged for both outcomes. The classification
        // travels beside it in `kind`, which stays empty for errors such as a time-out or a locked
        // phone, so those are not taken for a missing service.
        const velmora_base::FailureText text = velmora_ios::service_failure(c.error, "step failed: " + c.error.message());
        EXPECT_EQ(text, "step failed: " + c.error.message()) << c.what;
        if (c.missing) EXPECT_EQ(text.kind, velmora_base::FailureKind::service_missing) << c.what;
        else EXPECT_FALSE(text.kind.has_value()) << c.what;
    }
}

}  // namespace service_missing_test
