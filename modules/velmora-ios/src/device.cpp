/*
 * Turns the phones usbmuxd knows into device descriptions, and opens providers for single phones.
 * A listing takes the raw records, reduces them to one per udid, then for each phone either reuses
 * a recent cache entry or probes it over lockdown. The probe runs its steps one after another,
 * each under a time limit, and collects readings that are assembled into the result with defaults
 * for what is missing. The cache mutex is held for a lookup or an insert, never across a probe.
 * Looking up a provider bypasses the cache and asks usbmuxd directly.
 */
#include "velmora_ios/device.hpp"

#include "pellix/services/lockdown.hpp"

#include "velmora_base/timeout.hpp"

#include <algorithm>
#include <tuple>

namespace velmora_ios::device {

namespace usbmuxd = pellix::usbmuxd;
using pellix::services::lockdown::LockdownClient;

// The ordered type keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const IosDevice& d) {
    nlohmann::ordered_json j;
    j["udid"] = d.udid;
    j["name"] = d.name;
    j["model"] = d.model;
    j["product_type"] = d.product_type;
    j["ios_version"] = d.ios_version;
    j["connection_type"] = d.connection_type;
    // Without an address the key is left out altogether, not written as null.
    if (d.network_ip) j["network_ip"] = *d.network_ip;
    j["paired"] = d.paired;
    j["available"] = d.available;
    return j;
}

// Gives the connection's label and, for a network connection only, its address.
std::pair<std::string, std::optional<std::string>> connection_info(const usbmuxd::Connection& c) {
    switch (c.kind) {
        case usbmuxd::Connection::Kind::Usb:
            return {"usb", std::nullopt};
        case usbmuxd::Connection::Kind::Network:
            return {"network", c.address.to_string()};
        case usbmuxd::Connection::Kind::Unknown:
            break;
    }
    return {"unknown", std::nullopt};
}

namespace {

// Lower is better; reduce_records uses it to choose between two records of the same phone.
int rank(const usbmuxd::Connection& c) {
    switch (c.kind) {
        case usbmuxd::Connection::Kind::Usb:
            return 0;
        case usbmuxd::Connection::Kind::Network:
            return 1;
        case usbmuxd::Connection::Kind::Unknown:
            break;
    }
    return 2;
}

}  // namespace

// Keeps one record per udid, in order of first appearance. Network A, USB B, USB A gives USB A,
// then B: the better record takes the place of the earlier one. On equal rank the first stays.
std::vector<usbmuxd::UsbmuxdDevice> reduce_records(std::vector<usbmuxd::UsbmuxdDevice> records) {
    std::vector<usbmuxd::UsbmuxdDevice> kept;
    for (auto& r : records) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.udid == r.udid; });
        if (it == kept.end()) {
            kept.push_back(std::move(r));
        } else if (rank(r.connection_type) < rank(it->connection_type)) {
            *it = std::move(r);
        }
    }
    return kept;
}

IosDevice assemble_device(const usbmuxd::UsbmuxdDevice& record, const ProbeReadings& r) {
    IosDevice d;
    d.udid = record.udid;
    std::tie(d.connection_type, d.network_ip) = connection_info(record.connection_type);
    d.paired = r.paired;
    d.available = r.lockdown;
    d.name = r.device_name.value_or("iPhone");
    if (!r.lockdown) return d;  // model, product type and version stay ""
    d.product_type = r.product_type.value_or("");
    d.ios_version = r.product_version.value_or("");
    // Falls back to the product type, which may itself be "" if that reading is missing too.
    d.model = r.model_number.value_or(d.product_type);
    return d;
}

// The cast drops fractions, so an entry 1.9 seconds old counts as 1 and is still fresh, while one
// of 2 seconds is not. An entry stamped later than now is fresh too.
bool is_fresh(std::chrono::steady_clock::time_point fetched_at, std::chrono::steady_clock::time_point now) {
    if (now < fetched_at) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at).count() <= 1;
}

DeviceCache& cache() {
    // Never deleted on purpose: a plain static object would be destroyed at exit, when a task on
    // another thread could still hold a reference to it.
    static DeviceCache* c = new DeviceCache();  // lives until the process ends
    return *c;
}

Task<std::expected<std::vector<usbmuxd::UsbmuxdDevice>, std::string>> usbmuxd_devices(DiscoveryOptions options) {
    auto conn = co_await options.address.connect(0);
    if (!conn) co_return std::unexpected("usbmuxd connect failed: " + conn.error().message());
    auto devices = co_await conn->get_devices();
    if (!devices) co_return std::unexpected("usbmuxd list failed: " + devices.error().message());
    co_return std::move(*devices);
}

namespace {

// The probe's steps as values that exist even when a step never finished, so each
// can be raced against the step limit.
Task<std::optional<LockdownClient>> open_lockdown(const pellix::provider::PellixProvider* provider) {
    // The provider comes by pointer and must outlive the task; probe_device keeps it in its own
    // frame.
    auto c = co_await LockdownClient::connect(*provider);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
}

// Any failure to fetch the record reads as not paired.
Task<bool> has_pair_record(const pellix::provider::PellixProvider* provider) {
    co_return (co_await provider->get_pairing_file()).has_value();
}

// Keeps silence apart from an answer without usable text: the first ends the probe's use of the
// connection, the second only leaves one field empty.
struct ValueRead {
    bool answered = false;  // false: the device did not answer within the limit
    std::optional<std::string> text;
};

Task<std::optional<std::string>> read_text(LockdownClient* client, std::string key) {
    auto v = co_await client->get_value(std::move(key), std::nullopt);
    if (!v || !v->as_string()) co_return std::nullopt;
    co_return *v->as_string();
}

Task<ValueRead> read_value(LockdownClient* client, std::string key, std::chrono::milliseconds limit) {
    // Two optionals are nested here: the outer one is empty when the limit passed, the inner one
    // when the phone answered with an error or with something that is not text.
    auto v = co_await velmora_base::with_timeout(read_text(client, std::move(key)), limit);
    if (!v) co_return ValueRead{};
    co_return ValueRead{true, std::move(*v)};
}

}  // namespace

// Has no error result: a phone that fails every step still yields a device, marked unpaired and
// unavailable. With one pairing check, one connect and four reads, it can take up to about six
// step limits.
Task<IosDevice> probe_device(usbmuxd::UsbmuxdDevice record, DiscoveryOptions options) {
    const auto provider = record.to_provider(options.address, kLabel);
    ProbeReadings r;
    r.paired = (co_await velmora_base::with_timeout(has_pair_record(&provider), options.step_limit)).value_or(false);
    auto opened = co_await velmora_base::with_timeout(open_lockdown(&provider), options.step_limit);
    // A connect that timed out and one that failed both become an empty client.
    std::optional<LockdownClient> lockdown = opened ? std::move(*opened) : std::nullopt;
    if (lockdown) {
        // Stays true even if a later read goes unanswered and drops the connection, so the phone
        // is still listed as available.
        r.lockdown = true;
        // fields and keys are matched by index; a change to one needs the same change in the
        // other, and in the loop's count.
        std::optional<std::string>* fields[] = {&r.device_name, &r.product_type, &r.product_version, &r.model_number};
        const char* keys[] = {"DeviceName", "ProductType", "ProductVersion", "ModelNumber"};
        for (std::size_t i = 0; i < 4 && lockdown; ++i) {
            auto read = co_await read_value(&*lockdown, keys[i], options.step_limit);
            // A late answer would be read as the next value's, so a silent device
            // loses its connection and the remaining fields keep their defaults.
            if (!read.answered) lockdown.reset();
            *fields[i] = std::move(read.text);
        }
    }
    co_return assemble_device(record, r);
}

Task<std::expected<std::vector<IosDevice>, std::string>> list_devices(DiscoveryOptions options) {
    auto records = co_await usbmuxd_devices(options);
    if (!records) co_return std::unexpected(std::move(records.error()));
    // A caller can pass its own cache; otherwise the one shared by the process is used.
    DeviceCache& c = options.device_cache ? *options.device_cache : cache();
    std::vector<IosDevice> out;
    for (auto& record : reduce_records(std::move(*records))) {
        std::optional<IosDevice> cached;
        {
            // The entry is copied out under the lock, so nothing refers into the map once the lock
            // is gone.
            auto lock = co_await c.mutex.lock();
            auto it = c.entries.find(record.udid);
            if (it != c.entries.end() && is_fresh(it->second.fetched_at, options.now())) cached = it->second.ios_device;
        }
        if (cached) {
            // The cable may have been pulled or plugged in since the probe, so the connection
            // comes from the new record and not from the cache.
            std::tie(cached->connection_type, cached->network_ip) = connection_info(record.connection_type);
            out.push_back(std::move(*cached));
            continue;
        }
        IosDevice probed = co_await probe_device(record, options);
        {
            auto lock = co_await c.mutex.lock();
            // Stamped after the probe, so a slow probe does not use up the entry's fresh time.
            // Devices that did not answer are cached as well.
            c.entries.insert_or_assign(probed.udid, CacheEntry{probed, options.now()});
        }
        out.push_back(std::move(probed));
    }
    co_return out;
}

Task<std::expected<std::unique_ptr<pellix::provider::PellixProvider>, std::string>> provider_for(
    std::string udid, DiscoveryOptions options) {
    // This connection serves only the lookup; the provider returned gets the address and makes its
    // own.
    auto conn = co_await options.address.connect(0);
    if (!conn) co_return std::unexpected("usbmuxd connect failed: " + conn.error().message());
    auto found = co_await conn->get_device(udid);
    if (!found) co_return std::unexpected("device " + udid + " not found: " + found.error().message());
    co_return std::make_unique<pellix::provider::UsbmuxdProvider>(found->to_provider(options.address, kLabel));
}

}  // namespace velmora_ios::device
