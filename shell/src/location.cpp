// The simulated position: Android through an adb test provider named "gps",
// checked back through "dumpsys location"; map links for the location page.
#include "app_lib/location.hpp"

#include "app_lib/session_commands.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/geo.hpp"

#include "velmora_ios/location.hpp"

#include "velmora_base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace app_lib::location {
namespace vb = velmora_base;
namespace adb = velmora_core::adb;

namespace {

// Lowest API level on which android_set sends provider commands and location_status reports
// support. android_clear does not look at it, so a clear is tried on whatever phone is connected.
constexpr std::uint32_t MIN_API = 31;
constexpr const char* STILL_ACTIVE =
    "the phone still reports a simulated position - remove the test provider by hand (adb shell cmd location "
    "providers remove-test-provider gps)";

// A text as a double-quoted literal with backslash escapes. Not the shared
// quoted_literal: these texts have always shown NUL as \0 (not \u{0}) and kept C1.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned, so the bytes of UTF-8 text (0x80 and up) are not negative; as signed
    // values they would pass the "below 0x20" test and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The whole text must be a number, with one leading "+" allowed: "34" and "+34" give 34, while "",
// "-1", "34x" and a value beyond 32 bits give nothing.
std::optional<std::uint32_t> parse_api(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Holds copies of the ids, so callers can use them after the slot locks are released.
// live_sessions fills at most one of the two; both empty means no device is connected.
struct Live {
    std::optional<std::string> serial;
    std::optional<std::string> udid;
};

// Android first; the iPhone slot is looked at only without an Android session.
Task<Live> live_sessions(AppState& state) {
    Live live;
    {
        // The inner scope releases this lock before the iPhone slot is locked, so the two session
        // locks are never held together here.
        auto guard = co_await state.scrcpy_session->mutex.lock();
        if (state.scrcpy_session->value) live.serial = state.scrcpy_session->value->serial;
    }
    if (live.serial) co_return live;
    {
        auto guard = co_await state.ios_session->mutex.lock();
        if (state.ios_session->value) live.udid = state.ios_session->value->udid;
    }
    co_return live;
}

// The same look at the Android slot without the iPhone fallback: location_clear works from the
// kept location session and does not need to know which iPhone is connected.
Task<std::optional<std::string>> android_serial(AppState& state) {
    auto guard = co_await state.scrcpy_session->mutex.lock();
    if (state.scrcpy_session->value) co_return state.scrcpy_session->value->serial;
    co_return std::nullopt;
}

// Checks only that both values are there and are numbers, reporting "lat" first when both are
// wrong. The range is left to position_error, which callers reach afterwards.
std::expected<std::pair<double, double>, std::string> position_args(const Json& args, std::string_view command) {
    auto lat = arg<double>(args, "lat", command);
    if (!lat) return std::unexpected(lat.error());
    auto lon = arg<double>(args, "lon", command);
    if (!lon) return std::unexpected(lon.error());
    return std::pair{*lat, *lon};
}

// A new location session for `udid` (preparing the developer image once when a
// developer service is missing).
Task<std::expected<std::shared_ptr<velmora_ios::LocationSession>, std::string>> start_ios(std::string udid) {
    const auto services = location_options().ios;
    auto started = co_await velmora_ios::location::start_ready(std::move(udid), services);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return std::make_shared<velmora_ios::LocationSession>(std::move(*started));
}

// The kept session when it is this phone's and still connected; otherwise a new one
// replaces the kept pair. A failed start leaves the slot as it was. Call with the
// slot's lock held.
Task<std::expected<void, std::string>> ready_ios(AsyncSlot<IosLocation>& slot, std::string udid) {
    // All three tests matter: an empty slot has nothing to reuse, another phone's session would
    // move the wrong device, and a lost one can no longer carry a request.
    if (slot.value && slot.value->udid == udid && !slot.value->session->lost())
        co_return std::expected<void, std::string>{};
    auto started = co_await start_ios(udid);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // `udid` is this function's own copy, so it stays valid even when the caller took it from the
    // very value being replaced here. The new pair starts as not active; location_set raises the
    // flag once a position has been accepted.
    slot.value = IosLocation{std::move(udid), std::move(*started), false};
    co_return std::expected<void, std::string>{};
}

}  // namespace

// One mutable instance for the process, built at the first call. There is no lock around it, so
// changes belong before the commands start running.
LocationOptions& location_options() {
    static LocationOptions o;
    return o;
}

LocationStatus LocationStatus::none(std::string reason) { return {"none", false, false, std::move(reason)}; }

Json to_json(const LocationStatus& s) {
    Json j;
    j["platform"] = s.platform;
    j["supported"] = s.supported;
    j["active"] = s.active;
    // The key is present in either case, as null when there is no reason, so a reader of the
    // status finds the same four keys each time.
    j["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
    return j;
}

std::string shortest(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Without an exponent the largest double needs 309 digits and the smallest ones a little over
    // 320 characters, so 400 is enough.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, end);
}

std::string six_decimals(double v) {
    // glibc rounds %.6f from the exact binary value, ties to even.
    char buf[400];
    // Six decimals of a degree are about 0.11 m of latitude. 2.2945 becomes "2.294500"; a failed
    // format gives an empty text.
    int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// An empty result means the position is usable. The limits themselves are allowed, so 90, 180
// passes, while 91, 0 gives "91, 0 is not a position". NaN and infinities are refused too.
std::optional<std::string> position_error(double lat, double lon) {
    if (std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180) return std::nullopt;
    return shortest(lat) + ", " + shortest(lon) + " is not a position";
}

// The mark has to open a line once leading blanks are skipped: "  gps provider [mock]:" counts,
// "last gps provider [mock]" does not. Searching the whole text instead would also hit mentions in
// the middle of a line.
bool lists_mock_provider(std::string_view dumpsys) {
    constexpr std::string_view MARK = "gps provider [mock]";
    while (!dumpsys.empty()) {
        auto nl = dumpsys.find('\n');
        std::string_view line = dumpsys.substr(0, nl);
        // The last line may lack a newline; emptying the view then ends the loop after that line
        // has been tested.
        dumpsys = nl == std::string_view::npos ? std::string_view{} : dumpsys.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\v' ||
                                 line.front() == '\f' || line.front() == '\r'))
            line.remove_prefix(1);
        if (line.starts_with(MARK)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Android

Task<std::expected<std::uint32_t, std::string>> android_sdk(std::string serial) {
    auto out = co_await adb::shell_output(std::move(serial), "getprop ro.build.version.sdk");
    if (!out) co_return std::unexpected(std::move(out.error()));
    auto text = vb::trim(*out);
    auto api = parse_api(text);
    // Quoting keeps an empty or odd answer visible: a blank property is shown as ("").
    if (!api) co_return std::unexpected("the device did not report its API level (" + quoted(text) + ")");
    co_return *api;
}

Task<std::expected<void, std::string>> android_allow_mock(std::string serial) {
    // 2000 is the uid of Android's shell user, under which adb shell commands normally run, so the
    // grant goes to the one who issues the provider commands below.
    auto r = co_await adb::shell_output(std::move(serial), "appops set --uid 2000 android:mock_location allow");
    if (!r) co_return std::unexpected("could not grant the mock-location permission: " + r.error());
    co_return std::expected<void, std::string>{};
}

// The order is fixed: check the level, grant the permission, add the provider, enable it, then
// place the position. Each step relies on the ones before it. An error returns at once and leaves
// the earlier steps in place; android_clear is what takes them back.
Task<std::expected<void, std::string>> android_set(std::string serial, double lat, double lon) {
    auto api = co_await android_sdk(serial);
    if (!api) co_return std::unexpected(std::move(api.error()));
    if (*api < MIN_API)
        co_return std::unexpected("Android 12 (API 31) or newer is needed to set a position over adb; this device reports API " +
                                  std::to_string(*api));
    auto allowed = co_await android_allow_mock(serial);
    if (!allowed) co_return allowed;
    // Adding fails when the provider is already there; enabling tells.
    (void)co_await adb::shell_output(serial, "cmd location providers add-test-provider gps");
    auto enabled = co_await adb::shell_output(serial, "cmd location providers set-test-provider-enabled gps true");
    if (!enabled) co_return std::unexpected("could not enable the test provider: " + enabled.error());
    // Latitude comes first, joined by a comma without a space so the shell sees one argument:
    // 48.8583701 and 2.2945 end in "--location 48.858370,2.294500".
    const std::string command =
        "cmd location providers set-test-provider-location gps --location " + six_decimals(lat) + "," + six_decimals(lon);
    auto placed = co_await adb::shell_output(serial, command);
    if (!placed) co_return std::unexpected("could not set the position: " + placed.error());
    co_return std::expected<void, std::string>{};
}

Task<bool> android_active(std::string serial) {
    auto out = co_await adb::shell_output(std::move(serial), "dumpsys location");
    // A phone that cannot be asked counts as not simulating, so the status page still gets an
    // answer.
    if (!out) co_return false;
    co_return lists_mock_provider(*out);
}

// The results of the first three commands are dropped, since disabling or removing can fail merely
// because no provider is there. Clearing a phone that has no simulated position therefore still
// succeeds, as long as its list can be read.
Task<std::expected<void, std::string>> android_clear(std::string serial) {
    (void)co_await android_allow_mock(serial);
    (void)co_await adb::shell_output(serial, "cmd location providers set-test-provider-enabled gps false");
    (void)co_await adb::shell_output(serial, "cmd location providers remove-test-provider gps");
    // The phone's own list is the truth. Unlike the status, a clear whose check
    // cannot run is no success: the phone (or adb) did not answer at all.
    auto out = co_await adb::shell_output(serial, "dumpsys location");
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (lists_mock_provider(*out)) co_return std::unexpected(std::string(STILL_ACTIVE));
    co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------------------
// Commands

Task<CommandResult> location_set(const Json& args, CommandEnv env) {
    auto pos = position_args(args, "location_set");
    if (!pos) co_return std::unexpected(pos.error());
    auto [lat, lon] = *pos;
    // Tested before any session is looked up, so a bad position gets the same answer with or
    // without a phone.
    if (auto bad = position_error(lat, lon)) co_return std::unexpected(*bad);
    auto live = co_await live_sessions(env.app->state());
    if (live.serial) {
        auto r = co_await android_set(*live.serial, lat, lon);
        if (!r) co_return std::unexpected(r.error());
        co_return Json(nullptr);
    }
    if (!live.udid) co_return std::unexpected(std::string("No device connected"));
    // Held for the whole request, so iPhone location commands run one after another.
    auto& slot = *env.app->state().ios_location;
    auto guard = co_await slot.mutex.lock();
    auto ready = co_await ready_ios(slot, *live.udid);
    if (!ready) co_return std::unexpected(ready.error());
    // A shared owner of its own keeps the session alive across the wait below, independent of the
    // slot's value.
    auto session = slot.value->session;
    auto r = co_await session->set(lat, lon);
    if (!r) co_return std::unexpected(r.error());
    // Raised only after the phone accepted the position. A failed set leaves the flag as it was,
    // so an earlier position on the same session still shows as active.
    slot.value->active = true;
    co_return Json(nullptr);
}

Task<CommandResult> location_clear(const Json&, CommandEnv env) {
    auto& state = env.app->state();
    auto serial = co_await android_serial(state);
    if (serial) {
        auto r = co_await android_clear(*serial);
        if (!r) co_return std::unexpected(r.error());
        co_return Json(nullptr);
    }
    // Without an Android phone the kept iPhone session is cleared, whichever iPhone
    // is connected; only a set fills that slot.
    auto& slot = *state.ios_location;
    auto guard = co_await slot.mutex.lock();
    // Nothing was set from here, so there is nothing to take back and the clear succeeds.
    if (!slot.value) co_return Json(nullptr);
    // A session whose connection is gone is started anew for its phone first.
    auto ready = co_await ready_ios(slot, slot.value->udid);
    if (!ready) co_return std::unexpected(ready.error());
    auto session = slot.value->session;
    auto r = co_await session->clear();
    if (!r) co_return std::unexpected(r.error());
    // The session stays in the slot, only marked inactive, so the next set for this phone can
    // reuse it without a new start.
    slot.value->active = false;
    co_return Json(nullptr);
}

Task<CommandResult> location_status(const Json&, CommandEnv env) {
    auto live = co_await live_sessions(env.app->state());
    if (live.serial) {
        // An unreadable API level fails the whole command, unlike an unreadable provider list,
        // which android_active turns into "not active".
        auto api = co_await android_sdk(*live.serial);
        if (!api) co_return std::unexpected(api.error());
        if (*api < MIN_API)
            co_return to_json(LocationStatus{"android", false, false,
                                             "Android 12 (API 31) or newer is needed; this device reports API " +
                                                 std::to_string(*api)});
        bool active = co_await android_active(*live.serial);
        co_return to_json(LocationStatus{"android", true, active, std::nullopt});
    }
    if (live.udid) {
        // No device call: what this console last did on the phone's kept session.
        bool active = false;
        {
            auto& slot = *env.app->state().ios_location;
            auto guard = co_await slot.mutex.lock();
            // A position kept for another iPhone does not count for the connected one.
            // location_set holds this lock during its device call, so a status asked meanwhile
            // waits and sees the outcome.
            active = slot.value && slot.value->udid == *live.udid && slot.value->active;
        }
        co_return to_json(LocationStatus{"ios", true, active, std::nullopt});
    }
    co_return to_json(LocationStatus::none("No device connected"));
}

// The position is checked before the provider, whose name must match exactly, in lower case.
std::expected<std::string, std::string> map_link(double lat, double lon, std::string_view provider) {
    if (auto bad = position_error(lat, lon)) return std::unexpected(*bad);
    const auto& hosts = session_options().maps;
    if (provider == "tencent") {
        // Tencent's map reads coordinates as GCJ-02, the shifted Chinese datum, so the WGS-84
        // input is converted; unconverted, the marker could sit hundreds of metres off within
        // China. The Google link gets the input as it is.
        auto [glat, glon] = velmora_core::geo::wgs84_to_gcj02(lat, lon);
        return "https://" + hosts.tencent + "/uri/v1/marker?marker=coord:" + six_decimals(glat) + "," + six_decimals(glon) +
               ";title:here";
    }
    if (provider == "google")
        return "https://" + hosts.google + "/maps/search/?api=1&query=" + six_decimals(lat) + "," + six_decimals(lon);
    return std::unexpected("unknown map provider " + quoted(provider));
}

Task<CommandResult> open_map_link(const Json& args, CommandEnv env) {
    auto pos = position_args(args, "open_map_link");
    if (!pos) co_return std::unexpected(pos.error());
    auto provider = arg<std::string>(args, "provider", "open_map_link");
    if (!provider) co_return std::unexpected(provider.error());
    auto url = map_link(pos->first, pos->second, *provider);
    if (!url) co_return std::unexpected(url.error());
    // Without a display the link goes back to the caller as {"url": ...}; with one it is opened
    // here and the result is null.
    if (!env.app->has_display()) co_return Json{{"url", *url}};
    auto opened = env.app->open_url(*url);
    if (!opened) co_return std::unexpected(opened.error());
    co_return Json(nullptr);
}

// The handlers pass these same names on when reading their arguments, so a renamed command has to
// be changed in both places.
void register_location_commands(Router& router) {
    router.add_async("location_set", location_set);
    router.add_async("location_clear", location_clear);
    router.add_async("location_status", location_status);
    router.add_async("open_map_link", open_map_link);
}

}  // namespace app_lib::location
