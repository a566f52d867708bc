/*
 * Checks the JSON text of image progress events and which progress reports the thinner lets
 * through. A report's fate depends on the count kept from the reports before it, so every thinner
 * test starts from a new ImageProgressThinner, and the order of its calls is part of the
 * expectation. Stages other than downloading are expected to pass even when repeated.
 */
#include "app_lib/image_progress.hpp"

#include <gtest/gtest.h>

namespace image_progress_test {

using namespace app_lib;

namespace {

bool sent(ImageProgressThinner& t, std::uint64_t got, std::optional<std::uint64_t> total) {
    return t.filter(ImageProgress::downloading(got, total)).has_value();
}

}  // namespace

TEST(ImageProgressEvent, JsonForms) {
    struct Case {
        ImageProgressEvent event;
        const char* json;
    };
    ImageProgressEvent failed{.stage = "failed", .error = "developer mode is off on the device", .code = "developer-mode-off"};
    Case cases[] = {
        {ImageProgressEvent::from(ImageProgress::checking()), R"({"stage":"checking"})"},
        {ImageProgressEvent::from(ImageProgress::downloading(1048576, 52428800)),
         R"({"stage":"downloading","got":1048576,"total":52428800})"},
        {ImageProgressEvent::from(ImageProgress::downloading(7, std::nullopt)), R"({"stage":"downloading","got":7})"},
        {ImageProgressEvent::from(ImageProgress::mounting(3, 9)), R"({"stage":"mounting","got":3,"total":9})"},
        {ImageProgressEvent::from(ImageProgress::done("21A342", true)), R"({"stage":"done","build":"21A342"})"},
        {failed, R"({"stage":"failed","error":"developer mode is off on the device","code":"developer-mode-off"})"},
    };
    // The dumped text is compared, so key order counts, and absent fields have to be left out
    // rather than written as null. The flag given to done() leaves no trace in the JSON.
    for (auto& c : cases) EXPECT_EQ(c.event.to_json().dump(), c.json);
}

TEST(ImageProgressThinner, SmallDownloadSendsEveryChange) {
    ImageProgressThinner t;
    for (std::uint64_t got = 1; got <= 50; ++got) EXPECT_TRUE(sent(t, got, 50)) << got;
}

TEST(ImageProgressThinner, OneReportPerHundredthAgainstTheLastCount) {
    ImageProgressThinner t;
    ASSERT_TRUE(sent(t, 1'000'000, 1'000'000));  // an earlier download that ended
    // A hundredth is 10'000 here, and reports differ by the hundredth they fall in, not by
    // distance: 5'000 and 9'999 share hundredth 0, while 10'000 opens hundredth 1 although it is
    // just 5'000 further on.
    EXPECT_TRUE(sent(t, 5'000, 1'000'000));
    EXPECT_FALSE(sent(t, 9'999, 1'000'000));
    EXPECT_TRUE(sent(t, 10'000, 1'000'000));
    EXPECT_TRUE(sent(t, 999'999, 1'000'000));
    EXPECT_TRUE(sent(t, 1'000'000, 1'000'000));
}

TEST(ImageProgressThinner, WithoutTotalBlocksOf256KiB) {
    ImageProgressThinner t;
    EXPECT_TRUE(sent(t, 0, std::nullopt));  // zero equals the missing total
    EXPECT_FALSE(sent(t, 100'000, std::nullopt));
    EXPECT_TRUE(sent(t, 262'144, std::nullopt));
    EXPECT_FALSE(sent(t, 500'000, std::nullopt));
    EXPECT_TRUE(sent(t, 524'288, std::nullopt));
}

TEST(ImageProgressThinner, FirstSmallReportOfTheProcessIsDropped) {
    ImageProgressThinner t;
    // Nothing was sent before, yet 5 still lies in hundredth 0, as a starting count of zero would.
    EXPECT_FALSE(sent(t, 5, 1'000'000));
}

TEST(ImageProgressThinner, OtherStagesAlwaysPass) {
    ImageProgressThinner t;
    EXPECT_TRUE(t.filter(ImageProgress::checking()));
    EXPECT_TRUE(t.filter(ImageProgress::mounting(1, 2)));
    EXPECT_TRUE(t.filter(ImageProgress::mounting(1, 2)));
    auto done = t.filter(ImageProgress::done("B", false));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->got);
    EXPECT_FALSE(done->total);
    EXPECT_FALSE(done->seconds);
}

}  // namespace image_progress_test
