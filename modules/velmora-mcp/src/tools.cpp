// The tool table of an MCP session and the tool bodies of this build.
//
// Every one of the 32 tools is announced with its exact name, description and input
// schema. Tools whose device work is not in this build still look the session up
// first, so an agent without a device hears "No device connected" as usual, and then
// says plainly that the tool is not available; none of them pretends to have acted.

#include "velmora_mcp/server.hpp"

#include <exception>

namespace velmora_mcp {

using Json = nlohmann::ordered_json;
using ToolTable = std::map<std::string, VelmoraMcp::Tool, std::less<>>;

namespace {

// Built on first use and kept for the life of the program. Tool definitions store its address, so
// returning a temporary or a per-session copy would leave them pointing at a dead object.
const Json& empty_input_schema() {
    static const Json schema = Json{{"type", "object"}, {"properties", Json::object()}};
    return schema;
}

// Gives a method that takes a parameter struct the common handler signature. The method is a
// template argument, not a captured value, so each instantiation is an ordinary function whose
// address can go straight into the table.
template <class P, Task<ToolOutcome> (VelmoraMcp::*Method)(P)>
Task<std::expected<ToolOutcome, RpcError>> call_with(VelmoraMcp& self, const Json* arguments) {
    // The pointer is null when the call had no arguments at all, so read_params has to deal with
    // that case as well as with malformed values.
    auto params = read_params<P>(arguments);
    // Bad arguments end the call before the tool body runs. They travel as an RpcError, which
    // call_tool returns as a JSON-RPC error, not as tool text with isError.
    if (!params)
        co_return std::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: " + params.error()});
    // The parameters are moved into the method, whose own frame then holds them while it is
    // suspended. Even an outcome made by protocol_error counts as a value of the expected here;
    // call_tool unpacks it later by its kind.
    co_return co_await (self.*Method)(std::move(*params));
}

// Tools without parameters ignore whatever arguments came along.
template <Task<ToolOutcome> (VelmoraMcp::*Method)()>
Task<std::expected<ToolOutcome, RpcError>> call_without(VelmoraMcp& self, const Json*) {
    // With nothing to parse, this wrapper has no invalid-params path: a call with stray arguments
    // runs just like one without.
    co_return co_await (self.*Method)();
}

// The name serves both as the table key and as the announced name, so a lookup and the listing
// cannot disagree. The schema is kept as a bare pointer and must outlive every table that refers
// to it.
void add(ToolTable& t, const char* name, const char* description, const Json* schema, VelmoraMcp::Handler handler) {
    // A name added twice silently replaces the earlier entry, so a copied line whose name was not
    // changed shows up as a tool missing from the listing, not as an error.
    t.insert_or_assign(name, VelmoraMcp::Tool{ToolDefinition{name, description, schema}, std::move(handler)});
}

// Registration order is the table's; tools/list sorts by name.
void register_tools(ToolTable& t) {
    // Tools without parameters pair empty_input_schema with call_without. Giving such a tool a
    // real schema would announce fields that the wrapper then drops.
    add(t, "velmora_list_devices",
        "List connected devices (Android via adb, iOS via usbmuxd). Each line is prefixed with the platform to pass to velmora_connect_device.",
        &empty_input_schema(), &call_without<&VelmoraMcp::velmora_list_devices>);
    // The parameter struct is named twice. The compiler ties the one in call_with to the method's
    // signature, but nothing ties the one in input_schema to either, so a mismatch there would
    // build and announce a schema the parser does not follow.
    add(t, "velmora_connect_device",
        "Connect to a device. Android (default) starts scrcpy for full control; iOS starts a view-only AirPlay receiver (screenshots work, input tools do not).",
        &input_schema<ConnectParams>(), &call_with<ConnectParams, &VelmoraMcp::velmora_connect_device>);
    add(t, "velmora_disconnect_device",
        "Disconnect from the current device (Android or iOS)",
        &empty_input_schema(), &call_without<&VelmoraMcp::velmora_disconnect_device>);
    // For the capture size named in the text, the announced default works out to a factor of 1568
    // / 2556, about 0.613, and so an image of roughly 723x1568.
    add(t, "velmora_take_screenshot",
        "Take a screenshot of the connected device (Android or iOS). The capture is a full-resolution PNG (e.g. 1179x2556), which is far more than a model needs to look at, so by default it comes back scaled to 1568px on its longest side and encoded as JPEG. Pass format=\"png\" for a lossless image, max_dimension=0 for the capture's own resolution, or quality to change the JPEG's.",
        &input_schema<ScreenshotParams>(), &call_with<ScreenshotParams, &VelmoraMcp::velmora_take_screenshot>);
    // To turn a box into a tap, take its centre and divide by the image size: the box 500, 1000,
    // 80, 40 in a 1080x2000 image has its centre at 540, 1020, which gives 0.5 and 0.51.
    add(t, "velmora_ocr",
        "Read text off the device screen with offline OCR (PaddleOCR, no network). Pass a local image path, or omit it to capture the connected device's screen first. Returns the recognized lines as plain text; format=\"json\" returns {width, height, lines:[{text, confidence, bbox:[x,y,w,h]}]} instead, with the boxes in image pixels (divide by width/height for the normalized coordinates velmora_tap takes).",
        &input_schema<OcrParams>(), &call_with<OcrParams, &VelmoraMcp::velmora_ocr>);
    add(t, "velmora_press_button",
        "Press a device button (home, back, recents, power, volume_up, volume_down)",
        &input_schema<ButtonParams>(), &call_with<ButtonParams, &VelmoraMcp::velmora_press_button>);
    add(t, "velmora_send_text",
        "Type text on the connected device",
        &input_schema<TextParams>(), &call_with<TextParams, &VelmoraMcp::velmora_send_text>);
    // Descriptions point the agent to other tools by name, as this one does to velmora_send_text.
    // They are plain strings the compiler does not check, so renaming a tool means searching all
    // of them and kInstructions too.
    add(t, "velmora_unicode_text",
        "Type text on iOS with an explicit delivery method. 'clipboard' (default) puts the text on the device pasteboard and presses Cmd+V; 'lectrix' types it through the Lectrix keyboard app, which must be installed and active. Only non-ASCII text needs a method - ASCII is typed either way. Reports the route actually used, including when the requested one was unavailable and a fallback ran. Use velmora_send_text when the app's configured default is fine, and for Android.",
        &input_schema<UnicodeTextParams>(), &call_with<UnicodeTextParams, &VelmoraMcp::velmora_unicode_text>);
    add(t, "velmora_tap",
        "Tap at normalized coordinates (0.0-1.0) - one down+up in a single step. Use this for ordinary taps; use send_touch only for drags and long-presses.",
        &input_schema<TapParams>(), &call_with<TapParams, &VelmoraMcp::velmora_tap>);
    // The default and the range are promised to the agent in this text, so a change to either in
    // the tool body has to be repeated here. As announced, 50 ms counts as 100 and 20000 ms as
    // 10000.
    add(t, "velmora_longtap",
        "Long-press at normalized coordinates (0.0-1.0): touch down, hold, then up. duration_ms sets the hold time (default 800, clamped to 100-10000).",
        &input_schema<LongTapParams>(), &call_with<LongTapParams, &VelmoraMcp::velmora_longtap>);
    add(t, "velmora_send_touch",
        "Send a touch event (down/up/move) at normalized coordinates (0.0-1.0)",
        &input_schema<TouchParams>(), &call_with<TouchParams, &VelmoraMcp::velmora_send_touch>);
    add(t, "velmora_send_scroll",
        "Send a scroll event at normalized coordinates",
        &input_schema<ScrollParams>(), &call_with<ScrollParams, &VelmoraMcp::velmora_send_scroll>);
    add(t, "velmora_wifi_enable",
        "Enable WiFi debugging on a USB-connected device and connect wirelessly",
        &input_schema<WifiEnableParams>(), &call_with<WifiEnableParams, &VelmoraMcp::velmora_wifi_enable>);
    // AddressParams also serves velmora_wifi_disconnect, so a field added for one of them appears
    // in the schema of both.
    add(t, "velmora_wifi_connect",
        "Connect to a device over WiFi by IP address",
        &input_schema<AddressParams>(), &call_with<AddressParams, &VelmoraMcp::velmora_wifi_connect>);
    add(t, "velmora_wifi_disconnect",
        "Disconnect a WiFi-connected device",
        &input_schema<AddressParams>(), &call_with<AddressParams, &VelmoraMcp::velmora_wifi_disconnect>);
    add(t, "velmora_get_device_ip",
        "Get the WiFi IP address of a USB-connected device",
        &input_schema<SerialParams>(), &call_with<SerialParams, &VelmoraMcp::velmora_get_device_ip>);
    add(t, "velmora_shell",
        "Run an adb shell command on the connected device and return its output",
        &input_schema<ShellParams>(), &call_with<ShellParams, &VelmoraMcp::velmora_shell>);
    add(t, "velmora_swipe",
        "Perform a swipe gesture from one point to another at normalized coordinates (0.0-1.0)",
        &input_schema<SwipeParams>(), &call_with<SwipeParams, &VelmoraMcp::velmora_swipe>);
    // The text spells out a field name, use_system_handler, that must match the one in the
    // OpenUrlParams schema; an agent following the text would otherwise send a field the schema
    // does not list.
    add(t, "velmora_open_url",
        "Open a URL on the device. By default targets Chrome (com.android.chrome) so links open in a real browser; set use_system_handler true for the previous default-handler behavior.",
        &input_schema<OpenUrlParams>(), &call_with<OpenUrlParams, &VelmoraMcp::velmora_open_url>);
    add(t, "velmora_launch_app",
        "Launch an app by its identifier: the package name on Android (com.android.chrome), the bundle id on iOS (com.tencent.xin). On iOS the app comes to the foreground the same way tapping its icon does; it needs the device's developer image, which the app prepares on its own (and which needs Developer Mode - a device without it says so by name).",
        &input_schema<LaunchAppParams>(), &call_with<LaunchAppParams, &VelmoraMcp::velmora_launch_app>);
    // The runs of spaces are part of the string and reach the client as they stand. Reflowing them
    // would change the announced description, which is meant to be exact.
    add(t, "velmora_list_apps",
        "List the apps installed on the connected device, with the identifiers                        velmora_launch_app takes. Android answers with package names (`pm list                        packages`); iOS answers with bundle id, display name and version (lockdown's                        installation proxy - no developer image or Developer Mode needed). Filter it: a                        full list is hundreds of lines.",
        &input_schema<ListAppsParams>(), &call_with<ListAppsParams, &VelmoraMcp::velmora_list_apps>);
    add(t, "velmora_list_files",
        "List the files in a directory on the phone. Android browses the whole of adb's world (`/sdcard`, `/`); iOS browses the media area - the camera roll under `/DCIM`, `Downloads` and the folders apps share - which is all AFC reaches (no app containers, no Developer Mode needed). Pass a location (`android:/sdcard/DCIM`, or a bare `/sdcard/DCIM` for the connected phone) or omit it for the phone's files root. Use this before velmora_pull_file or to find somewhere to velmora_push_file.",
        &input_schema<ListFilesParams>(), &call_with<ListFilesParams, &VelmoraMcp::velmora_list_files>);
    add(t, "velmora_pull_file",
        "Copy a file off the phone onto this computer. Give the file's location (`android:/sdcard/DCIM/123.mp4`, or a bare path for the connected phone) and an absolute local directory to save it into; it keeps its name, and a name already there is numbered rather than overwritten. Folders are not copied - list and pull the files.",
        &input_schema<PullFileParams>(), &call_with<PullFileParams, &VelmoraMcp::velmora_pull_file>);
    add(t, "velmora_push_file",
        "Send a file from this computer to the phone. `host_path` is an absolute path on this machine; `path` is the directory on the phone to put it in (a location, or a bare path for the connected phone; omitted = the phone's files root). A name already there is numbered rather than overwritten. On iOS the media area is reachable (`/`, `/DCIM`, `/Downloads`); app containers are not.",
        &input_schema<PushFileParams>(), &call_with<PushFileParams, &VelmoraMcp::velmora_push_file>);
    add(t, "velmora_get_ui_tree",
        "Get the UI accessibility tree of the current screen. Returns a hierarchical text representation of all UI elements with their properties and normalized coordinates (0.0-1.0). Use this to understand the screen layout before interacting. Coordinates can be used directly with velmora_send_touch.",
        &empty_input_schema(), &call_without<&VelmoraMcp::velmora_get_ui_tree>);
    add(t, "velmora_find_on_screen",
        "Search for UI elements on screen by text, content description, resource ID, or class name. Returns matching elements with normalized coordinates ready to use with velmora_send_touch. Much more reliable than screenshot-based element discovery.",
        &input_schema<FindOnScreenParams>(), &call_with<FindOnScreenParams, &VelmoraMcp::velmora_find_on_screen>);
    // MacroNameParams is shared with velmora_macro_delete, while playback has a struct of its own,
    // so options for replaying can grow without touching these two schemas.
    add(t, "velmora_macro_record",
        "Start recording a macro. All subsequent actions (touch, text, scroll, button presses) will be recorded with timing until you call velmora_macro_stop.",
        &input_schema<MacroNameParams>(), &call_with<MacroNameParams, &VelmoraMcp::velmora_macro_record>);
    // Takes no name, because the one given to velmora_macro_record applies. The recording
    // therefore has to be remembered between two separate calls, and with_shared gives sessions of
    // one Shared the same recorder slot.
    add(t, "velmora_macro_stop",
        "Stop recording and save the current macro",
        &empty_input_schema(), &call_without<&VelmoraMcp::velmora_macro_stop>);
    add(t, "velmora_macro_play",
        "Play a recorded macro by name. Replays all recorded actions with original timing.",
        &input_schema<MacroPlayParams>(), &call_with<MacroPlayParams, &VelmoraMcp::velmora_macro_play>);
    add(t, "velmora_macro_list",
        "List all recorded macros",
        &empty_input_schema(), &call_without<&VelmoraMcp::velmora_macro_list>);
    add(t, "velmora_rotate_device",
        "Rotate the device screen orientation",
        &empty_input_schema(), &call_without<&VelmoraMcp::velmora_rotate_device>);
    add(t, "velmora_macro_delete",
        "Delete a recorded macro",
        &input_schema<MacroNameParams>(), &call_with<MacroNameParams, &VelmoraMcp::velmora_macro_delete>);
}

// Sent to the client in the reply to initialize, before any tool is listed or called. The view
// refers to a string literal, so it stays valid however long a caller keeps it.
constexpr std::string_view kInstructions =
    "Android and iOS device control server. Use velmora_list_devices to find devices (lines are prefixed 'android:' or 'ios:'), velmora_connect_device to establish a session (set platform: 'ios' for iOS devices), then control devices with velmora_press_button, velmora_send_text, velmora_send_touch, velmora_send_scroll, and velmora_take_screenshot. On iOS, non-ASCII text (e.g. Chinese) is delivered either through the device clipboard or through the Lectrix keyboard, whichever the app is configured for; velmora_unicode_text picks one explicitly. Use velmora_get_ui_tree and velmora_find_on_screen for reliable UI element discovery on Android, and velmora_ocr to read text off the screen as text (offline OCR; on iOS it is the only way to read the screen without spending image tokens). Use velmora_macro_record/velmora_macro_stop/velmora_macro_play for automation recording and playback.";

// The tool name is put into the message, so velmora_tap would give "Error: velmora_tap is not
// available in this build". That keeps it distinct from the missing-device message, which has no
// such prefix.
std::string unavailable(std::string_view tool) {
    return "Error: " + std::string(tool) + " is not available in this build";
}

}  // namespace

// The constant is private to this source file; this member is how get_info, defined elsewhere,
// reaches it.
std::string_view VelmoraMcp::instructions() { return kInstructions; }

// Builds one MCP session on top of the common state. The shared argument must not be null. Only
// its members are copied, so the session keeps the slots alive but not the Shared object itself.
std::shared_ptr<VelmoraMcp> VelmoraMcp::with_shared(std::optional<std::string> scrcpy_server,
                                                    SharedKeyboardSlot keyboard_client, HostHooks hooks,
                                                    std::shared_ptr<Shared> shared,
                                                    IosServices ios) {
    auto mcp = std::make_shared<VelmoraMcp>();
    // The table belongs to the session, unlike the slots below, so changing one session's tools
    // would not affect another's.
    register_tools(mcp->tool_router);
    mcp->scrcpy_server = std::move(scrcpy_server);
    // This copies the pointer, not the slot: the session locks the same mutex as follow_once and
    // sees each device the console loop adopts or clears. A slot of its own would stay empty
    // whatever the console connected.
    mcp->android_session = shared->android_session;
    mcp->ios_session = shared->ios_session;
    // The same flag follow_once reads, so setting it through one session stops the following for
    // all sessions on this Shared.
    mcp->detached = shared->detached;
    mcp->saved_macros = shared->saved_macros;
    mcp->recorder = shared->recorder;
    mcp->keyboard_client = std::move(keyboard_client);
    mcp->hooks = std::move(hooks);
    mcp->ios = with_unavailable(std::move(ios));
    return mcp;
}

// The body for tools that cannot act: both paths return a failure, so the agent is never told that
// something was done. The tool name is only a view and must stay valid while the coroutine waits
// for the locks; a string literal does.
Task<ToolOutcome> VelmoraMcp::needs_session(std::string_view tool) {
    // Waits for the slot locks like any real tool would. When a device is found, the result also
    // holds that slot's guard, which is released when this coroutine ends.
    auto current = co_await current_session(*android_session, *ios_session);
    // This test comes first so that a missing device is reported as such, and the agent learns of
    // the unavailable tool only once a device is there.
    if (std::holds_alternative<NoSession>(current)) co_return ToolOutcome::failure("No device connected");
    co_return ToolOutcome::failure(unavailable(tool));
}

}  // namespace velmora_mcp
