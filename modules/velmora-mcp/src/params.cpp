// Parameter types of the agent tools: field tables, the reader and the schemas.
//
// Every type is described once, as a table of fields; the reader and the schema are
// both driven by that table so what an agent is told and what it may send cannot
// drift apart. Reading goes through the shared JSON field reader, so the texts are
// the ones our JSON always used ("missing field `x`", "invalid type: string \"1\",
// expected f64").

#include "velmora_mcp/params.hpp"

#include "velmora_core/json.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora_mcp {
namespace {

using Json = nlohmann::ordered_json;

// The kind decides which JSON values a field takes, its type and format in the schema, and how it
// is held while reading. f64 and f32 are both held as double, and u64, u32 and u8 as
// std::uint64_t. A new kind needs a case in expected_text, read_value and field_schema, and a
// MemberKind for its member type.
enum class Kind { string, boolean, f64, f32, u64, u32, u8 };
// What happens when the agent leaves the field out: a required one is an error, a defaulted one
// takes its fallback text, and an optional one stays empty. This is separate from `nullable`,
// which covers a field that is sent with the value null.
enum class Presence { required, defaulted, optional };

// One row of a parameter table. The rows are filled by position, so the order of these members is
// the order of the values in every table below.
struct FieldRule {
    // Both the JSON key the agent sends and the name of the C++ member that receives it; build
    // matches the two by exact spelling.
    const char* name;
    Kind kind;
    bool nullable;         // "or null": null means not given
    Presence presence;
    // This is parsed as JSON, so a string default carries its own quotes (`"\"android\""`) and the
    // text "null" is a real default of null. The other presences leave it nullptr, and it is not
    // looked at for them.
    const char* fallback;  // JSON text of the default, for Presence::defaulted
    // Goes into the schema only. Ranges named in it, such as 0.0 to 1.0 or 1-100, are told to the
    // agent but not checked while reading, which looks at the kind alone.
    const char* description;
};

// ConnectParams
constexpr FieldRule kConnectParams[] = {
    {"serial", Kind::string, false, Presence::required, nullptr,
     "Device identifier from velmora_list_devices (adb serial for Android, UDID for iOS)"},
    {"platform", Kind::string, false, Presence::defaulted, "\"android\"",
     "Device platform: 'android' (default) or 'ios'."},
};
// ScreenshotParams
constexpr FieldRule kScreenshotParams[] = {
    {"max_dimension", Kind::u32, true, Presence::optional, nullptr,
     "Longest side of the returned image in pixels (default 1568, which is what vision models scale to anyway). Pass 0 to keep the capture's own resolution."},
    {"format", Kind::string, true, Presence::optional, nullptr,
     "'jpeg' (default) is small enough to look at without filling the context; 'png' is lossless - pass it when the pixels themselves matter (comparison, fine text)."},
    {"quality", Kind::u8, true, Presence::optional, nullptr,
     "JPEG quality, 1-100 (default 80). Ignored for png."},
};
// OcrParams
constexpr FieldRule kOcrParams[] = {
    {"path", Kind::string, true, Presence::optional, nullptr,
     "Path to an image file to read (PNG or JPEG), on the machine running the app. Omit it to capture the connected device's screen instead."},
    {"format", Kind::string, true, Presence::optional, nullptr,
     "'text' (default) returns the recognized lines joined by newlines; 'json' returns {width, height, lines: [{text, confidence, bbox: [x, y, w, h]}]} with the boxes in image pixels."},
    {"min_confidence", Kind::f32, true, Presence::optional, nullptr,
     "Drop lines recognized with less confidence than this (0-1, default 0.5)"},
};
// ButtonParams
constexpr FieldRule kButtonParams[] = {
    {"button", Kind::string, false, Presence::required, nullptr,
     "Button: home, back, recents, power, volume_up, volume_down"},
};
// TextParams
constexpr FieldRule kTextParams[] = {
    {"text", Kind::string, false, Presence::required, nullptr,
     "Text to type on the device"},
    {"enter", Kind::boolean, false, Presence::defaulted, "true",
     "Press Enter after typing (default true - in chat apps Enter sends the message, which is the ordinary task; pass false to only put the text in the field)"},
};
// UnicodeTextParams
constexpr FieldRule kUnicodeTextParams[] = {
    {"text", Kind::string, false, Presence::required, nullptr,
     "Text to type - any Unicode, including Chinese, emoji and newlines"},
    {"method", Kind::string, true, Presence::defaulted, "null",
     "How to deliver non-ASCII text on iOS. Left out, the app's own setting decides. 'clipboard' replaces the device clipboard and presses Cmd+V: it needs nothing installed but may show the system Allow-Paste alert, which someone has to tap. 'lectrix' types through the Lectrix keyboard app: no alerts and the clipboard is untouched, but that keyboard has to be active on the phone - when the phone's keyboard reads \"Lectrix\", the user has it installed, so use this. Ignored on Android, which types any text directly."},
    {"enter", Kind::boolean, false, Presence::defaulted, "true",
     "Press Enter after typing (default true - in chat apps Enter sends the message, which is the ordinary task; pass false to only put the text in the field)"},
};
// TapParams
constexpr FieldRule kTapParams[] = {
    {"x", Kind::f64, false, Presence::required, nullptr,
     "X position (0.0 to 1.0)"},
    {"y", Kind::f64, false, Presence::required, nullptr,
     "Y position (0.0 to 1.0)"},
};
// LongTapParams
constexpr FieldRule kLongTapParams[] = {
    {"x", Kind::f64, false, Presence::required, nullptr,
     "X position (0.0 to 1.0)"},
    {"y", Kind::f64, false, Presence::required, nullptr,
     "Y position (0.0 to 1.0)"},
    {"duration_ms", Kind::u64, true, Presence::optional, nullptr,
     "Press duration in milliseconds (default 800, clamped to 100-10000)"},
};
// TouchParams
constexpr FieldRule kTouchParams[] = {
    {"action", Kind::string, false, Presence::required, nullptr,
     "Touch action: down, up, move"},
    {"x", Kind::f64, false, Presence::required, nullptr,
     "X position (0.0 to 1.0)"},
    {"y", Kind::f64, false, Presence::required, nullptr,
     "Y position (0.0 to 1.0)"},
};
// ScrollParams
constexpr FieldRule kScrollParams[] = {
    {"x", Kind::f64, false, Presence::required, nullptr,
     "X position (0.0 to 1.0)"},
    {"y", Kind::f64, false, Presence::required, nullptr,
     "Y position (0.0 to 1.0)"},
    {"dx", Kind::f64, false, Presence::required, nullptr,
     "Horizontal scroll amount (-1.0 to 1.0)"},
    {"dy", Kind::f64, false, Presence::required, nullptr,
     "Vertical scroll amount (-1.0 to 1.0, negative = scroll down)"},
};
// WifiEnableParams
constexpr FieldRule kWifiEnableParams[] = {
    {"serial", Kind::string, false, Presence::required, nullptr,
     "Device serial number to enable WiFi debugging on"},
};
// AddressParams
constexpr FieldRule kAddressParams[] = {
    {"address", Kind::string, false, Presence::required, nullptr,
     "Device address in ip:port format (e.g. 192.168.1.100:5555)"},
};
// SerialParams
constexpr FieldRule kSerialParams[] = {
    {"serial", Kind::string, false, Presence::required, nullptr,
     "Device serial number"},
};
// ShellParams
constexpr FieldRule kShellParams[] = {
    {"command", Kind::string, false, Presence::required, nullptr,
     "Shell command to run on the device"},
};
// SwipeParams
constexpr FieldRule kSwipeParams[] = {
    {"from_x", Kind::f64, false, Presence::required, nullptr,
     "Start X position (0.0 to 1.0)"},
    {"from_y", Kind::f64, false, Presence::required, nullptr,
     "Start Y position (0.0 to 1.0)"},
    {"to_x", Kind::f64, false, Presence::required, nullptr,
     "End X position (0.0 to 1.0)"},
    {"to_y", Kind::f64, false, Presence::required, nullptr,
     "End Y position (0.0 to 1.0)"},
    {"duration_ms", Kind::u64, true, Presence::optional, nullptr,
     "Duration in milliseconds (default 300)"},
};
// OpenUrlParams
constexpr FieldRule kOpenUrlParams[] = {
    {"url", Kind::string, false, Presence::required, nullptr,
     "URL to open"},
    {"browser_package", Kind::string, true, Presence::defaulted, "null",
     "Browser app package (default com.android.chrome). Ignored when use_system_handler is true."},
    {"use_system_handler", Kind::boolean, false, Presence::defaulted, "false",
     "If true, use the system default URL handler (often the Google app for google.com). If false, opens in browser_package (Chrome by default)."},
};
// LaunchAppParams
constexpr FieldRule kLaunchAppParams[] = {
    {"package", Kind::string, false, Presence::required, nullptr,
     "App identifier: the package name on Android (com.android.chrome), the bundle id                        on iOS (com.tencent.xin)"},
};
// ListAppsParams
constexpr FieldRule kListAppsParams[] = {
    {"filter", Kind::string, true, Presence::optional, nullptr,
     "Case-insensitive substring matched against the app identifier and, on iOS, its display name (\"tencent\", \"微信\"). Omit to list everything, which is long."},
    {"kind", Kind::string, true, Presence::optional, nullptr,
     "\"user\" (default: the apps someone installed), \"system\" (the platform's own), or \"all\"."},
};
// ListFilesParams
constexpr FieldRule kListFilesParams[] = {
    {"path", Kind::string, true, Presence::optional, nullptr,
     "Where to look, as `platform:/path` (`android:/sdcard/DCIM`, `ios:/DCIM`) or a bare path for the connected phone. Omit to start at the phone's files (`/sdcard` on Android; on iOS the media area, `/var/mobile/Media`)."},
    {"filter", Kind::string, true, Presence::optional, nullptr,
     "Case-insensitive substring matched against entry names."},
};
// PullFileParams
constexpr FieldRule kPullFileParams[] = {
    {"path", Kind::string, false, Presence::required, nullptr,
     "The file to copy off the phone: `platform:/path`, or a bare path for the connected phone (`/sdcard/DCIM/123.mp4`). A folder cannot be pulled - list it and pull the files."},
    {"dest", Kind::string, false, Presence::required, nullptr,
     "Absolute local directory to save it into, on the machine running the app. The file keeps its name; a name already there becomes \"name (1).ext\" rather than overwriting it."},
};
// PushFileParams
constexpr FieldRule kPushFileParams[] = {
    {"host_path", Kind::string, false, Presence::required, nullptr,
     "The local file to send, as an absolute path on the machine running the app."},
    {"path", Kind::string, true, Presence::optional, nullptr,
     "Directory on the phone to put it in (`android:/sdcard/Download`, `ios:/`), or a bare path for the connected phone. Omit for the phone's files root. A name already there becomes \"name (1).ext\". On iOS the file lands in the media area, which the phone's own apps (Photos, Files, WeChat) cannot see - pushing there is only useful for getting the file back later."},
};
// FindOnScreenParams
constexpr FieldRule kFindOnScreenParams[] = {
    {"text", Kind::string, true, Presence::optional, nullptr,
     "Search by text content (case-insensitive substring match)"},
    {"content_desc", Kind::string, true, Presence::optional, nullptr,
     "Search by content description (case-insensitive substring match)"},
    {"resource_id", Kind::string, true, Presence::optional, nullptr,
     "Search by resource ID (case-insensitive substring match)"},
    {"class_name", Kind::string, true, Presence::optional, nullptr,
     "Search by class name, e.g. 'Button', 'EditText', 'TextView'"},
    {"clickable_only", Kind::boolean, true, Presence::optional, nullptr,
     "Only return clickable elements"},
};
// MacroNameParams
constexpr FieldRule kMacroNameParams[] = {
    {"name", Kind::string, false, Presence::required, nullptr,
     "Name of the macro"},
};
// MacroPlayParams
constexpr FieldRule kMacroPlayParams[] = {
    {"name", Kind::string, false, Presence::required, nullptr,
     "Name of the macro to play"},
    {"repeat", Kind::u32, true, Presence::optional, nullptr,
     "Number of times to repeat (default: 1)"},
};

using Value = std::variant<std::monostate, std::string, bool, double, std::uint64_t>;

}  // namespace

// The members of each type, by name. A member's value is the one read for the field
// of the same name, wherever the field stands in its table.
BOOST_DESCRIBE_STRUCT(ConnectParams, (), (serial, platform))
BOOST_DESCRIBE_STRUCT(ScreenshotParams, (), (max_dimension, format, quality))
BOOST_DESCRIBE_STRUCT(OcrParams, (), (path, format, min_confidence))
BOOST_DESCRIBE_STRUCT(ButtonParams, (), (button))
BOOST_DESCRIBE_STRUCT(TextParams, (), (text, enter))
BOOST_DESCRIBE_STRUCT(UnicodeTextParams, (), (text, method, enter))
BOOST_DESCRIBE_STRUCT(TapParams, (), (x, y))
BOOST_DESCRIBE_STRUCT(LongTapParams, (), (x, y, duration_ms))
BOOST_DESCRIBE_STRUCT(TouchParams, (), (action, x, y))
BOOST_DESCRIBE_STRUCT(ScrollParams, (), (x, y, dx, dy))
BOOST_DESCRIBE_STRUCT(WifiEnableParams, (), (serial))
BOOST_DESCRIBE_STRUCT(AddressParams, (), (address))
BOOST_DESCRIBE_STRUCT(SerialParams, (), (serial))
BOOST_DESCRIBE_STRUCT(ShellParams, (), (command))
BOOST_DESCRIBE_STRUCT(SwipeParams, (), (from_x, from_y, to_x, to_y, duration_ms))
BOOST_DESCRIBE_STRUCT(OpenUrlParams, (), (url, browser_package, use_system_handler))
BOOST_DESCRIBE_STRUCT(LaunchAppParams, (), (package))
BOOST_DESCRIBE_STRUCT(ListAppsParams, (), (filter, kind))
BOOST_DESCRIBE_STRUCT(ListFilesParams, (), (path, filter))
BOOST_DESCRIBE_STRUCT(PullFileParams, (), (path, dest))
BOOST_DESCRIBE_STRUCT(PushFileParams, (), (host_path, path))
BOOST_DESCRIBE_STRUCT(FindOnScreenParams, (), (text, content_desc, resource_id, class_name, clickable_only))
BOOST_DESCRIBE_STRUCT(MacroNameParams, (), (name))
BOOST_DESCRIBE_STRUCT(MacroPlayParams, (), (name, repeat))

namespace {

// Left undefined on purpose of the lookup: using a type that has no table stops the build instead
// of reading nothing.
template <class P>
struct FieldTable;

// The array is found by pasting `k` before the type's name, so the table for TapParams has to be
// called kTapParams. The same token, turned into text, becomes the schema title and the "struct
// TapParams" given to the JSON reader, so renaming a type changes both.
#define VELMORA_PARAM_FIELDS(Type)                                   \
    template <>                                                      \
    struct FieldTable<Type> {                                        \
        static constexpr std::string_view name = #Type;              \
        static constexpr std::span<const FieldRule> fields{k##Type}; \
    };

// These specializations have to stand before the first template that uses them for a given type,
// hence their place ahead of build, read_params and input_schema.
VELMORA_PARAM_FIELDS(ConnectParams)
VELMORA_PARAM_FIELDS(ScreenshotParams)
VELMORA_PARAM_FIELDS(OcrParams)
VELMORA_PARAM_FIELDS(ButtonParams)
VELMORA_PARAM_FIELDS(TextParams)
VELMORA_PARAM_FIELDS(UnicodeTextParams)
VELMORA_PARAM_FIELDS(TapParams)
VELMORA_PARAM_FIELDS(LongTapParams)
VELMORA_PARAM_FIELDS(TouchParams)
VELMORA_PARAM_FIELDS(ScrollParams)
VELMORA_PARAM_FIELDS(WifiEnableParams)
VELMORA_PARAM_FIELDS(AddressParams)
VELMORA_PARAM_FIELDS(SerialParams)
VELMORA_PARAM_FIELDS(ShellParams)
VELMORA_PARAM_FIELDS(SwipeParams)
VELMORA_PARAM_FIELDS(OpenUrlParams)
VELMORA_PARAM_FIELDS(LaunchAppParams)
VELMORA_PARAM_FIELDS(ListAppsParams)
VELMORA_PARAM_FIELDS(ListFilesParams)
VELMORA_PARAM_FIELDS(PullFileParams)
VELMORA_PARAM_FIELDS(PushFileParams)
VELMORA_PARAM_FIELDS(FindOnScreenParams)
VELMORA_PARAM_FIELDS(MacroNameParams)
VELMORA_PARAM_FIELDS(MacroPlayParams)

#undef VELMORA_PARAM_FIELDS

constexpr std::size_t field_index(std::span<const FieldRule> fields, std::string_view name) {
    // A linear search is enough, since build runs it at compile time. For "enter" in
    // kUnicodeTextParams it passes "text" and "method" and gives 2.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (std::string_view(fields[i].name) == name) return i;
    // One past the last index means not found; build turns that value into a compile error.
    return fields.size();
}

// The kind of field each member type is read from, and the type the value is held
// in while the fields are read.
template <class T>
struct MemberKind;
template <>
struct MemberKind<std::string> {
    // The kind must equal the one in the field's row, and Held must be the alternative that
    // read_value stores for that kind. If the two disagree, assign looks for the wrong alternative
    // of the variant.
    static constexpr Kind kind = Kind::string;
    using Held = std::string;
};
template <>
struct MemberKind<bool> {
    static constexpr Kind kind = Kind::boolean;
    using Held = bool;
};
template <>
struct MemberKind<double> {
    static constexpr Kind kind = Kind::f64;
    using Held = double;
};
template <>
struct MemberKind<float> {
    // Held is double although the member is float, because read_value stores an f32 field as
    // double; assign does the narrowing.
    static constexpr Kind kind = Kind::f32;
    using Held = double;
};
template <>
struct MemberKind<std::uint64_t> {
    static constexpr Kind kind = Kind::u64;
    using Held = std::uint64_t;
};
template <>
struct MemberKind<std::uint32_t> {
    // Held as std::uint64_t like every unsigned kind, which leaves Value with a single integer
    // alternative. Casting back loses nothing, since read_as has already read the number into a
    // std::uint32_t.
    static constexpr Kind kind = Kind::u32;
    using Held = std::uint64_t;
};
template <>
struct MemberKind<std::uint8_t> {
    // Widened and cast back in the same way as u32: a quality of 80 is read as std::uint8_t, held
    // as std::uint64_t 80 and stored as std::uint8_t 80.
    static constexpr Kind kind = Kind::u8;
    using Held = std::uint64_t;
};

// Looks through std::optional, so that one MemberKind per plain type serves both `T` and
// `std::optional<T>` members. This general form covers plain types, where Inner is the type
// itself.
template <class T>
struct Optional {
    using Inner = T;
    static constexpr bool is = false;
};
template <class T>
struct Optional<std::optional<T>> {
    using Inner = T;
    static constexpr bool is = true;
};

// A member of type T can take the field's value: the kinds agree, and a member that
// cannot be empty stands for a field that always has a value.
template <class T>
constexpr bool member_fits(const FieldRule& f) {
    using Inner = typename Optional<T>::Inner;
    // Widths count as well: a std::uint64_t member does not fit a u32 field, though both are held
    // in the same variant alternative. A member type with no MemberKind fails to compile here.
    if (MemberKind<Inner>::kind != f.kind) return false;
    // A nullable or optional field may end up with no value, so its member has to be a
    // std::optional. For example `max_dimension` is u32, nullable and optional, so
    // std::optional<std::uint32_t> fits and a plain std::uint32_t does not. A std::optional member
    // is accepted for a required field too.
    return Optional<T>::is || (!f.nullable && f.presence != Presence::optional);
}

// Moves one held value into its member, narrowing it to the member's type where the two differ.
template <class T>
void assign(T& member, const Value& v) {
    using Inner = typename Optional<T>::Inner;
    using Held = typename MemberKind<Inner>::Held;
    // The choice is made at compile time because the branches treat an empty value differently: a
    // std::optional member can show it, a plain one cannot.
    if constexpr (Optional<T>::is) {
        // An empty Value, from a null or from a field left out with no default, holds none of the
        // Held types, so get_if gives a null pointer and the member becomes std::nullopt.
        if (const auto* held = std::get_if<Held>(&v)) member = static_cast<Inner>(*held);
        else member = std::nullopt;
    } else {
        // std::get throws on an empty Value. That does not arise as long as member_fits has ruled
        // out fields that may be empty, required fields were found by the reader, and each
        // fallback reads as its field's kind.
        member = static_cast<T>(std::get<Held>(v));
    }
}

/// `P` from the values read for its table, each member from the field of its name.
/// A member without a field, a field without a member, or a member whose type does
/// not fit its field's kind does not compile.
template <class P>
P build(const std::vector<Value>& values) {
    using Members = boost::describe::describe_members<P, boost::describe::mod_public>;
    // Made constexpr so that the lookups and checks below can run while compiling; only the
    // assignments are left for run time.
    constexpr auto fields = FieldTable<P>::fields;
    // Equal counts, together with the check below that each member finds a field, make the match
    // one to one: member names differ, so they take different rows and no row is left over.
    static_assert(boost::mp11::mp_size<Members>::value == fields.size(), "every field is a member");
    P out{};
    // Each `member` is an empty descriptor object passed only for its type; the name and the
    // member pointer are static parts of D.
    boost::mp11::mp_for_each<Members>([&](auto member) {
        using D = decltype(member);
        // The index comes from the name, not from the position in the describe list, so reordering
        // a table or a struct cannot swap two values of the same kind, such as `x` and `y`.
        constexpr std::size_t i = field_index(fields, D::name);
        static_assert(i < fields.size(), "every member is a field");
        using T = std::remove_cvref_t<decltype(out.*D::pointer)>;
        // T has its reference stripped first, because `out.*pointer` yields an lvalue reference,
        // and neither Optional nor MemberKind is specialized for references.
        static_assert(member_fits<T>(fields[i]), "the member's type fits its field");
        // `values` is in table order, so index i is valid for it as well. In UnicodeTextParams,
        // `enter` takes values[2].
        assign(out.*D::pointer, values[i]);
    });
    return out;
}

namespace cj = velmora_core::json;

// The wording placed after "expected" in type errors. It names the field's width rather than the
// JSON type, so an f32 field asks for "f32" and not for a number.
std::string_view expected_text(Kind k) {
    switch (k) {
        case Kind::string: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::f64: return "f64";
        case Kind::f32: return "f32";
        case Kind::u64: return "u64";
        case Kind::u32: return "u32";
        case Kind::u8: return "u8";
    }
    // Not reached for the kinds listed above; it gives the function a result for any other enum
    // value.
    return "";
}

// Reads one JSON value as T and wraps it for the variant. The error text of the JSON reader is
// handed on unchanged.
template <class T>
std::expected<Value, std::string> read_as(const Json& j) {
    // Has the field's own width, so a number that gets through already fits a std::uint8_t or
    // std::uint32_t. The later cast back in assign relies on this; reading everything as
    // std::uint64_t would let 300 wrap to 44 in a u8 field.
    T out{};
    if (auto r = cj::read(j, out); !r) return std::unexpected(std::move(r.error()));
    // The narrow unsigned types are widened to the one integer type in Value; the others are
    // alternatives of it already and are moved in.
    if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint8_t>)
        return Value{static_cast<std::uint64_t>(out)};
    else
        return Value{std::move(out)};
}

// Turns the JSON for one field into a Value by the field's kind. It serves both what the agent
// sent and the fallback texts, so defaults go through the same checks.
std::expected<Value, std::string> read_value(const FieldRule& f, const Json& j) {
    // Has to come before the switch, where null would be read as a string, number or boolean. The
    // result holds std::monostate, the mark for "no value". A field that is not nullable goes on
    // to the reader with its null.
    if (j.is_null() && f.nullable) return Value{};
    switch (f.kind) {
        case Kind::string: return read_as<std::string>(j);
        case Kind::boolean: return read_as<bool>(j);
        case Kind::f64: return read_as<double>(j);
        case Kind::f32:
            // Any JSON number; the value is narrowed when the tool's type is built.
            if (!j.is_number()) return std::unexpected(cj::invalid_type(j, expected_text(f.kind)));
            // An integer converts too, so a `min_confidence` sent as 1 is held as 1.0.
            return Value{j.get<double>()};
        case Kind::u64: return read_as<std::uint64_t>(j);
        case Kind::u32: return read_as<std::uint32_t>(j);
        case Kind::u8: return read_as<std::uint8_t>(j);
    }
    return std::unexpected(cj::invalid_type(j, expected_text(f.kind)));
}

// Returns one Value for each row, in table order, or the first error met. Three passes do it: list
// the field names, let the shared reader hand over what was sent, then fill in the defaults.
std::expected<std::vector<Value>, std::string> read_fields(std::span<const FieldRule> fields, std::string_view type,
                                                           const Json* arguments) {
    // Absent or null arguments count as an empty object, so a tool whose fields may all be left
    // out can be called with none. The object is static so that `args` refers to it, or to the
    // caller's JSON, without a copy.
    static const Json empty = Json::object();
    const Json& args = arguments && !arguments->is_null() ? *arguments : empty;

    std::vector<cj::Field> names;
    names.reserve(fields.size());
    // Keeps the order of the table, since the index the reader passes to the callback is used on
    // `fields`, `values` and `given` alike. The flag for required fields matters: nothing later in
    // this function looks for one that is missing.
    for (const auto& f : fields) names.push_back({f.name, f.presence == Presence::required});

    // Every slot starts as std::monostate, which is already the right result for an optional field
    // that is not sent.
    std::vector<Value> values(fields.size());
    // Kept apart from `values` because an explicit null and a missing field both leave
    // std::monostate there; without it a null sent for a defaulted field would be taken as
    // missing.
    std::vector<bool> given(fields.size(), false);
    auto read = cj::read_struct(args, "struct " + std::string(type), names,
                                [&](std::size_t i, const Json& v) -> cj::Read<> {
                                    auto value = read_value(fields[i], v);
                                    // Returned to the shared reader, which ends up in `read` as
                                    // the error of the whole call.
                                    if (!value) return std::unexpected(std::move(value.error()));
                                    values[i] = std::move(*value);
                                    given[i] = true;
                                    return {};
                                });
    if (!read) return std::unexpected(std::move(read.error()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Skipping given fields keeps the agent's own choice: `enter` sent as false is not put
        // back to its default of true.
        if (given[i] || fields[i].presence != Presence::defaulted) continue;
        // For `enter` the text "true" becomes the boolean true; for `method` the text "null"
        // becomes an empty Value, which build turns into std::nullopt. A fallback has to be valid
        // JSON of its field's kind: parse throws on malformed text, and a value of the wrong kind
        // leaves the slot empty.
        if (auto v = read_value(fields[i], Json::parse(fields[i].fallback))) values[i] = std::move(*v);
    }
    return values;
}

// Describes one field for the agent. The JSON type is ordered, so the keys come out in the order
// they are set here.
Json field_schema(const FieldRule& f) {
    Json s = Json::object();
    // Called on the spot to give one name. The unsigned kinds share the default branch and become
    // "integer"; their widths are told apart by the format below.
    auto type_name = [&]() -> std::string {
        switch (f.kind) {
            case Kind::string: return "string";
            case Kind::boolean: return "boolean";
            case Kind::f64:
            case Kind::f32: return "number";
            default: return "integer";
        }
    }();
    // A nullable field lists both types, matching read_value, which accepts null for it. `quality`
    // gets ["integer", "null"] and `button` just "string".
    if (f.nullable)
        s["type"] = Json::array({type_name, "null"});
    else
        s["type"] = type_name;
    // Adds the width and, for unsigned kinds, the lower bound. Only u8 states an upper bound, so
    // `quality` shows 0 to 255 here while its narrower 1-100 stands in the description.
    switch (f.kind) {
        case Kind::f64: s["format"] = "double"; break;
        case Kind::f32: s["format"] = "float"; break;
        case Kind::u64: s["format"] = "uint64"; s["minimum"] = 0; break;
        case Kind::u32: s["format"] = "uint32"; s["minimum"] = 0; break;
        case Kind::u8: s["format"] = "uint8"; s["minimum"] = 0; s["maximum"] = 255; break;
        default: break;
    }
    s["description"] = f.description;
    // Parsed from the same text that read_fields uses, so the default the agent is shown is the
    // one applied. For `browser_package` this is a JSON null, not a missing key.
    if (f.presence == Presence::defaulted) s["default"] = Json::parse(f.fallback);
    return s;
}

// Builds the object schema for a whole parameter type, with its properties in table order.
Json build_schema(std::span<const FieldRule> fields, std::string_view type) {
    Json schema = Json::object();
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    schema["title"] = type;
    schema["type"] = "object";
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& f : fields) {
        props[f.name] = field_schema(f);
        // Only required fields are listed; defaulted and optional ones may be left out. TextParams
        // gives ["text"], as `enter` has a default.
        if (f.presence == Presence::required) required.push_back(f.name);
    }
    schema["properties"] = std::move(props);
    // The key is left out when nothing is required, as for ScreenshotParams, rather than written
    // as an empty array.
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

}  // namespace

// Reads a tool call's arguments into P: read_fields checks them and fills the defaults, then build
// places the values. A null pointer means the call had no arguments.
template <class P>
std::expected<P, std::string> read_params(const nlohmann::ordered_json* arguments) {
    auto values = read_fields(FieldTable<P>::fields, FieldTable<P>::name, arguments);
    // build may run only on a full, successful read, as it indexes `values` by table row and
    // expects a value for every member that is not a std::optional.
    if (!values) return std::unexpected(std::move(values.error()));
    return build<P>(*values);
}

template <class P>
const nlohmann::ordered_json& input_schema() {
    // Each P has its own static, built on the first call and kept until the program ends. C++
    // makes that first initialization safe between threads, and the returned reference stays valid
    // for later callers.
    static const Json schema = build_schema(FieldTable<P>::fields, FieldTable<P>::name);
    return schema;
}

template <class P>
std::string_view param_type_name() {
    // Views the string literal made by the table macro, so the result does not expire.
    return FieldTable<P>::name;
}

// The template bodies are in this source file, so other sources can link only to the types
// instantiated here.
#define VELMORA_INSTANTIATE(Type)                                                   \
    template std::expected<Type, std::string> read_params<Type>(const nlohmann::ordered_json*); \
    template const nlohmann::ordered_json& input_schema<Type>();                    \
    template std::string_view param_type_name<Type>();

// A new parameter type needs its rule array, its describe line, its table entry and an entry in
// this list. Forgetting this last one shows up as a link error where the type is used, not as a
// compile error here.
VELMORA_INSTANTIATE(ConnectParams)
VELMORA_INSTANTIATE(ScreenshotParams)
VELMORA_INSTANTIATE(OcrParams)
VELMORA_INSTANTIATE(ButtonParams)
VELMORA_INSTANTIATE(TextParams)
VELMORA_INSTANTIATE(UnicodeTextParams)
VELMORA_INSTANTIATE(TapParams)
VELMORA_INSTANTIATE(LongTapParams)
VELMORA_INSTANTIATE(TouchParams)
VELMORA_INSTANTIATE(ScrollParams)
VELMORA_INSTANTIATE(WifiEnableParams)
VELMORA_INSTANTIATE(AddressParams)
VELMORA_INSTANTIATE(SerialParams)
VELMORA_INSTANTIATE(ShellParams)
VELMORA_INSTANTIATE(SwipeParams)
VELMORA_INSTANTIATE(OpenUrlParams)
VELMORA_INSTANTIATE(LaunchAppParams)
VELMORA_INSTANTIATE(ListAppsParams)
VELMORA_INSTANTIATE(ListFilesParams)
VELMORA_INSTANTIATE(PullFileParams)
VELMORA_INSTANTIATE(PushFileParams)
VELMORA_INSTANTIATE(FindOnScreenParams)
VELMORA_INSTANTIATE(MacroNameParams)
VELMORA_INSTANTIATE(MacroPlayParams)

#undef VELMORA_INSTANTIATE

}  // namespace velmora_mcp
