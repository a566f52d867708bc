#pragma once
// Which iPhones can be reached right now, and how to reach one of them.
//
// `list_devices` asks usbmuxd for its records, keeps one per device and reads four
// lockdown values per device unless a reading younger than 2 s is cached;
// `provider_for` finds one device by UDID and hands out a connection provider for
// it. Both open their own usbmuxd connections; the only shared state is the
// device-information cache. Errors are texts ready to show.

#include "pellix/provider.hpp"
#include "pellix/usbmuxd.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora_ios::device {

using velmora_base::Task;

/// The label every connection to a device carries (lockdown's "Label").
inline constexpr std::string_view kLabel = "velmora";

/// One iPhone as the system lists it. The field order is the JSON key order.
struct IosDevice {
    std::string udid;
    std::string name;          // "DeviceName", "iPhone" when unreadable
    std::string model;         // "ModelNumber", else product_type; "" without lockdown
    std::string product_type;  // "ProductType", "" when unreadable
    std::string ios_version;   // "ProductVersion", "" when unreadable
    std::string connection_type;  // "usb", "network" or "unknown"
    std::optional<std::string> network_ip;  // only for "network"
    bool paired = false;     // usbmuxd returned a usable pair record
    bool available = false;  // a lockdown connection could be opened

    bool operator==(const IosDevice&) const = default;
};

/// The JSON object of a device: snake_case keys in field order, "network_ip" left
/// out (not null) when absent.
nlohmann::ordered_json to_json(const IosDevice& d);

/// ("usb", none), ("network", the address as text) or ("unknown", none).
std::pair<std::string, std::optional<std::string>> connection_info(const pellix::usbmuxd::Connection& c);

/// One record per UDID in the daemon's order: a later record of a kept UDID takes
/// the kept position only when its attachment ranks before the kept one's (USB,
/// then network, then unknown). Pure.
std::vector<pellix::usbmuxd::UsbmuxdDevice> reduce_records(std::vector<pellix::usbmuxd::UsbmuxdDevice> records);

/// What one probe could read; a value that was not a text is absent.
struct ProbeReadings {
    bool paired = false;
    bool lockdown = false;  // the lockdown connection opened
    std::optional<std::string> device_name;
    std::optional<std::string> product_type;
    std::optional<std::string> product_version;
    std::optional<std::string> model_number;
};

/// The device of a record and its readings, every missing value taking its
/// default. Pure.
IosDevice assemble_device(const pellix::usbmuxd::UsbmuxdDevice& record, const ProbeReadings& readings);

/// One cached probe.
struct CacheEntry {
    IosDevice ios_device;
    std::chrono::steady_clock::time_point fetched_at;
};

/// True while an entry may be reused: its age counted in whole seconds is at most
/// 1 (1.9 s is fresh, 2.0 s is not). Pure.
bool is_fresh(std::chrono::steady_clock::time_point fetched_at, std::chrono::steady_clock::time_point now);

/// Probe results by UDID. The lock is held for one lookup or one insert, never
/// while talking to a device.
struct DeviceCache {
    velmora_base::AsyncMutex mutex;
    std::map<std::string, CacheEntry, std::less<>> entries;
};

/// The process-wide cache, created on first use and never cleared.
DeviceCache& cache();

/// How discovery reaches usbmuxd and what it waits for; the defaults are the real
/// values (tests point it at a stand-in daemon and drive the clock).
struct DiscoveryOptions {
    pellix::usbmuxd::UsbmuxdAddr address = pellix::usbmuxd::UsbmuxdAddr::default_addr();
    /// Limit of each device step of a probe (pair record, lockdown connect, each
    /// value): a phone that never answers must not hold the whole list.
    std::chrono::milliseconds step_limit{3000};
    /// The clock of the cache.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    /// The cache to use; null means the process-wide one.
    DeviceCache* device_cache = nullptr;
};

/// The daemon's device records: "usbmuxd connect failed: {}" or
/// "usbmuxd list failed: {}" with the library's message.
Task<std::expected<std::vector<pellix::usbmuxd::UsbmuxdDevice>, std::string>> usbmuxd_devices(
    DiscoveryOptions options = {});

/// One device's entry; never fails (every failure becomes a default). Probes one
/// step after another, each within `step_limit`.
Task<IosDevice> probe_device(pellix::usbmuxd::UsbmuxdDevice record, DiscoveryOptions options = {});

/// The reachable iPhones in usbmuxd's order, one entry each; probes run one after
/// another, never in parallel. Fails only when usbmuxd cannot be asked.
Task<std::expected<std::vector<IosDevice>, std::string>> list_devices(DiscoveryOptions options = {});

/// A provider for the first record with this UDID in the daemon's order, labelled
/// "velmora"; "usbmuxd connect failed: {}" or "device {} not found: {}".
Task<std::expected<std::unique_ptr<pellix::provider::PellixProvider>, std::string>> provider_for(
    std::string udid, DiscoveryOptions options = {});

}  // namespace velmora_ios::device
