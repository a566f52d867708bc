// The agent's own iPhone connect over the real bridge, receiver and keyboard-app
// adapters: a stand-in dongle on a socat pseudo-terminal (UART_HID_PORT), the
// receiver executable's stand-in script, and the stand-in receiver library whose
// Connected event sets up the keyboard-app client.

#include "ios_default_fakes.hpp"
#include "ios_links.hpp"

#include "../../../pellix/tests/peer_process.hpp"

#include "velmora_ios/uxplay.hpp"
#include "velmora_mcp/server.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ios_links_test {

using namespace velmora_mcp;
using namespace velmora_mcp_testing;
using namespace std::chrono_literals;
using velmora_base::Task;
namespace asio = boost::asio;
namespace fs = std::filesystem;

#define CALL(expr) ([&] { return expr; }())

namespace {

constexpr const char* kUdid = "00008110-000A";
constexpr const char* kPhoneIp = "192.168.1.20";

fs::path temp_dir(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return ::mkdtemp(t.data()) ? fs::path(t) : fs::path();
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The bridge's first cipher runs on a blocking-pool thread. Were OpenSSL set up
// there, its set-up would leave that thread's error state behind at exit (its own
// clean-up runs before the pool's threads end): set it up on the main thread first.
struct OpensslSetUp : ::testing::Environment {
    void SetUp() override { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }
};
const auto* const openssl_ready = ::testing::AddGlobalTestEnvironment(new OpensslSetUp);

// One iPhone on the network at kPhoneIp; the other ways in are the real ones.
class LinkedServices final : public DefaultDevices {
public:
    Task<std::vector<IosDevice>> list_devices() override {
        IosDevice d;
        d.udid = kUdid;
        d.network_ip = kPhoneIp;
        d.paired = d.available = true;
        co_return std::vector<IosDevice>{d};
    }
    Task<std::expected<void, std::string>> provider_for(std::string) override { co_return std::expected<void, std::string>{}; }
};

IosServices linked_services() {
    auto services = lend(std::make_shared<LinkedServices>());
    services.links = device_ios_services({}, velmora_ios::hid::LinkKeys::builtin()).links;
    return services;
}

// The resource folder of this test process, set once as the shell does.
const fs::path& resources() {
    static struct Dir {
        fs::path root = temp_dir("velmora-mcp-res");
        Dir() {
            fs::create_directories(root / "resources");
            velmora_ios::uxplay::set_resource_dir(root);
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } dir;
    return dir.root;
}

void install(const fs::path& from, const std::string& name) {
    const fs::path to = resources() / "resources" / name, tmp = to.string() + ".new";
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::rename(tmp, to);
}

// A stand-in dongle behind DIR/cu.usbmodemTEST.
class Dongle {
public:
    Dongle() : dir_(temp_dir("velmora-mcp-hid")) {
        port_ = dir_ / "cu.usbmodemTEST";
        velmora_base::Command socat{.program = "socat",
                                    .args = {"pty,raw,echo=0,link=" + port_.string(),
                                             "pty,raw,echo=0,link=" + (dir_ / "peer").string()}};
        socat_ = std::make_unique<PeerProcess>(socat, "");
        for (auto end = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < end && !(fs::exists(port_) && fs::exists(dir_ / "peer"));)
            std::this_thread::sleep_for(10ms);
        velmora_base::Command py{.program = "/usr/bin/python3",
                                 .args = {std::string(VELMORA_TESTING_DIR) + "/bridge/dongle.py", "--port",
                                          (dir_ / "peer").string(), "--log", (dir_ / "dongle.jsonl").string()}};
        dongle_ = std::make_unique<PeerProcess>(py);
    }
    ~Dongle() {
        dongle_.reset();
        socat_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return dongle_->ok(); }
    std::string port() const { return port_.string(); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(dir_ / "dongle.jsonl"));
        for (std::string l; std::getline(in, l);)
            if (auto j = nlohmann::json::parse(l); j["event"] == "frame") out.push_back(j["text"]);
        return out;
    }

private:
    fs::path dir_, port_;
    std::unique_ptr<PeerProcess> socat_, dongle_;
};

class AgentIphone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("UART_HID_PORT")) saved_ = v;
        fs::remove(resources() / "resources" / "uxplay.dylib");
        fs::remove(resources() / "resources" / "uxplay");
    }
    void TearDown() override {
        if (saved_) ::setenv("UART_HID_PORT", saved_->c_str(), 1);
        else ::unsetenv("UART_HID_PORT");
        ::unsetenv("VELMORA_UXPLAY_SCRIPT");
    }
    std::optional<std::string> saved_;
};

TEST_F(AgentIphone, BridgeOnThePortAndTheReceiverExecutable) {
    Dongle dongle;
    ASSERT_TRUE(dongle.ok());
    ::setenv("UART_HID_PORT", dongle.port().c_str(), 1);
    install(fs::path(VELMORA_TESTING_DIR) / "airplay" / "uxplay", "uxplay");
    std::string connected, tapped, disconnected;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared,
                                           linked_services());
        connected = (co_await CALL(mcp->velmora_connect_device({kUdid, "ios"}))).text;
        tapped = (co_await CALL(mcp->velmora_tap({0.5, 0.25}))).text;
        disconnected = (co_await mcp->velmora_disconnect_device()).text;
    }());
    EXPECT_EQ(connected,
              std::string("Connected to iOS device ") + kUdid +
                  " (controllable via the BLE-HID bridge). Ask the user to start AirPlay mirroring from the iPhone "
                  "Control Center to \"Velmora\". Make sure the iPhone is paired with the bridge over Bluetooth.");
    EXPECT_TRUE(tapped.starts_with("Tapped at (0.50, 0.25)")) << tapped;
    // The agent connects with the real 800 ms AUTH limit: on a loaded machine the
    // stand-in may answer the first AUTH late, and the handshake asks again.
    auto texts = dongle.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.back(), "TAP 960,480");
    texts.pop_back();
    EXPECT_LE(texts.size(), 4u);
    for (const auto& t : texts) EXPECT_EQ(t, "AUTH");
    EXPECT_EQ(disconnected, std::string("Disconnected from iOS device ") + kUdid);
}

TEST_F(AgentIphone, ReceiverLibrarySetsUpTheKeyboardAppForThePhoneOnly) {
    ::setenv("UART_HID_PORT", "/nonexistent/cu.usbmodemX", 1);  // no bridge, and nothing probed
    install(VELMORA_UXPLAY_STANDIN, "uxplay.dylib");
    const fs::path dir = temp_dir("velmora-mcp-uxplay");
    struct Case {
        std::string connected;  // the script's Connected line
        bool client;
    } cases[] = {
        {std::string("connected iPhone ::ffff:") + kPhoneIp + " model", true},
        {"connected iPhone 192.168.1.99 model", false},
        {std::string("connected iPhone model ") + kPhoneIp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connected);
        std::ofstream(dir / "script") << c.connected << "\nlog 1 done\n";
        ::setenv("VELMORA_UXPLAY_SCRIPT", (dir / "script").c_str(), 1);
        auto slot = std::make_shared<KeyboardSlot>();
        std::string connected;
        bool client = false;
        velmora_base::block_on([&]() -> Task<void> {
            auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
            auto mcp = VelmoraMcp::with_shared(std::nullopt, slot, {}, shared, linked_services());
            connected = (co_await CALL(mcp->velmora_connect_device({kUdid, "ios"}))).text;
            // The watcher thread sees the events on its own; give it time to act.
            auto wait = [slot, expect = c.client] {
                for (auto end = std::chrono::steady_clock::now() + (expect ? 20s : 1s);
                     std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
                    std::lock_guard lock(slot->mutex);
                    if (slot->client) return true;
                }
                return false;
            };
            client = co_await velmora_base::spawn_blocking(std::move(wait));
            (void)co_await mcp->velmora_disconnect_device();
        }());
        EXPECT_NE(connected.find("(view-only)"), std::string::npos) << connected;
        EXPECT_EQ(client, c.client);
    }
    fs::remove_all(dir);
}

}  // namespace

}  // namespace ios_links_test
