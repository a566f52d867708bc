#pragma once
// iPhone screenshots: one attempt per phone at a time, routed by iOS version.
//
// `take_screenshot` joins the attempt that runs for the phone or leads a new one:
// it reads the iOS version once per phone (lockdown), then takes the classic
// screenshotr path (iOS 16 and older) or the modern one (the live tunnel within
// 10 s, else a persistent Instruments channel run by one actor per phone), prepares
// the developer image once when a developer service is missing and tries again.
// Every wait is bounded; the Instruments channel is watched for wedged and stalled
// captures and a phone whose screenshot encoder wedged is left alone for a while.
//
// Errors are texts ready to show, device-library errors inside them in their
// display form. Diagnostics are "[ios-screenshot] ..." lines on standard error.
// Everything here may be called from any runtime; the per-phone state is shared by
// the whole process.

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora_ios::screenshot {

using velmora_base::Task;
using Png = std::vector<std::uint8_t>;
/// The failure of a capture is its text; the one that comes from preparing the
/// developer image keeps that preparation's kind (`developer_mode_off`).
using PngResult = std::expected<Png, velmora_base::FailureText>;

/// The outside steps and limits of the pipeline (velmora_ios/screenshot/seams.hpp).
struct Seams;

/// A PNG of the phone's screen as the capture path delivered it, or one error text
/// holding every cause (of kind `developer_mode_off` when the repair failed for that,
/// `service_missing` when a developer service was still missing). A call made while
/// an attempt runs for the same phone shares that attempt's outcome; each caller gets
/// its own copy.
Task<PngResult> take_screenshot(std::string udid);
Task<PngResult> take_screenshot(std::string udid, const Seams& seams);

}  // namespace velmora_ios::screenshot
