// The Cryptex developer image: the cryptexd client and the install over the tunnel.
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/progress.hpp"
#include "velmora_ios/tunnel/services.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/services/core_device_proxy.hpp"
#include "pellix/tss.hpp"
#include "pellix/xpc.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include <cstdio>

namespace velmora_ios::cryptex {

namespace plist = pellix::plist;
namespace proxy = pellix::services::core_device_proxy;
using pellix::XPCObject;
using pellix::XpcDictionary;
using pellix::services::rsd::RsdHandshake;
using tunnel::Adapter;
using tunnel::XpcClient;

namespace {

// Installs the Cryptex developer image on a device through a software tunnel, talking to cryptexd
// over RemoteXPC. connect_rsd builds the tunnel and performs the RSD handshake; install then opens
// four cryptexd connections in turn, for the chip identity, the nonce, the install itself and the
// check of the installed list. The order matters: the identity and nonce go into the TSS request,
// and the ticket from its reply is uploaded with the image. Each step stops at the first failure
// and returns text saying where it happened.
constexpr std::string_view kService = "com.apple.security.cryptexd.remote";

std::string err(const pellix::PellixError& e) { return e.debug(); }

/// One RemoteXPC connection to cryptexd, used for one routine.
class Cryptexd {
public:
    // The constructor is private and is reached only after do_handshake succeeds, so a Cryptexd in
    // hand is ready for a request. Both arguments are references held across suspensions and must
    // outlive the awaited call.
    static Task<std::expected<Cryptexd, std::string>> connect(Adapter& adapter, const RsdHandshake& rsd) {
        auto stream = co_await tunnel::open_rsd_stream(adapter, rsd, kService);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        auto client = co_await XpcClient::create(std::move(*stream));
        if (!client) co_return std::unexpected("cryptexd handshake: " + err(client.error()));
        if (auto h = co_await client->do_handshake(); !h)
            co_return std::unexpected("cryptexd do_handshake: " + err(h.error()));
        co_return Cryptexd(std::move(*client));
    }

    Task<std::expected<void, std::string>> send(std::string routine, XpcDictionary argv) {
        XpcDictionary request;
        // The routine name is copied, not moved, because the error text below still needs it.
        request.insert("routine", XPCObject(routine));
        request.insert("argv", XPCObject(std::move(argv)));
        auto sent = co_await client_.send_object(std::move(request), true);
        if (!sent) co_return std::unexpected("cryptexd " + routine + ": send: " + err(sent.error()));
        co_return std::expected<void, std::string>{};
    }

    // Sends one request and waits for one reply. Failure can come from four layers, checked in
    // order: the send, the time limit, the receive, and an error that cryptexd itself reports,
    // which unwrap_reply finds. The limit covers the wait for the reply but not the send.
    Task<std::expected<plist::Dictionary, std::string>> invoke(std::string routine, XpcDictionary argv,
                                                              std::chrono::milliseconds limit) {
        auto sent = co_await send(routine, std::move(argv));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        auto reply = co_await velmora_base::with_timeout(client_.recv(), limit);
        if (!reply)
            co_return std::unexpected("cryptexd " + routine + ": no reply within " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                      "s");
        if (!*reply) co_return std::unexpected("cryptexd " + routine + ": receive: " + err(reply->error()));
        co_return unwrap_reply(routine, std::move(**reply));
    }

    // Lets install send file transfers between the request and its reply, which invoke has no room
    // for.
    XpcClient& client() { return client_; }

private:
    explicit Cryptexd(XpcClient client) : client_(std::move(client)) {}
    XpcClient client_;
};

// Keeps the tunnel and its service directory together. install works with references into this
// struct, so it must stay alive until the last connection is finished.
struct Rsd {
    Adapter adapter;
    RsdHandshake rsd;
};

Task<std::expected<Rsd, std::string>> connect_rsd(const pellix::provider::PellixProvider& provider) {
    auto connected = co_await tunnel::connect_tunnel_proxy(provider);
    if (!connected) co_return std::unexpected("CoreDeviceProxy: " + err(connected.error()));
    // Taken as a copy before the next line moves the proxy away; the addresses and port are needed
    // afterwards.
    const proxy::TunnelInfo info = connected->proxy.info();
    auto stack = std::move(connected->proxy).create_software_tunnel(connected->executor);
    if (!stack) co_return std::unexpected("software tunnel: " + err(stack.error()));
    // The names change sides here: the tunnel's client is this host and its server is the device.
    Adapter adapter{.stack = std::move(*stack),
                    .host_address = info.client_address,
                    .device_address = info.server_address,
                    .rsd_port = info.server_rsd_port};
    auto rsd_stream = co_await proxy::connect_port(adapter.stack, info.server_rsd_port);
    if (!rsd_stream) co_return std::unexpected("RSD connect: " + err(rsd_stream.error()));
    auto rsd = co_await RsdHandshake::create(std::move(*rsd_stream));
    if (!rsd) co_return std::unexpected("RSD handshake: " + err(rsd.error()));
    co_return Rsd{std::move(adapter), std::move(*rsd)};
}

}  // namespace

// The provider and assets are references used across many suspensions, so the caller must keep
// both alive and unchanged until the task completes. Success means that cryptexd accepted the
// install and that the image then appeared in its list.
Task<std::expected<void, std::string>> install(const pellix::provider::PellixProvider& provider,
                                               const CryptexAssets& assets, CryptexLimits limits) {
    auto tunnel_rsd = co_await connect_rsd(provider);
    if (!tunnel_rsd) co_return std::unexpected(std::move(tunnel_rsd.error()));
    Adapter& adapter = tunnel_rsd->adapter;
    const RsdHandshake& rsd = tunnel_rsd->rsd;

    // Declared outside the block so that the identity survives while the connection that fetched
    // it is destroyed at the closing brace. The nonce below follows the same pattern.
    plist::Dictionary chip;
    {
        auto c1 = co_await Cryptexd::connect(adapter, rsd);
        if (!c1) co_return std::unexpected(std::move(c1.error()));
        XpcDictionary none;
        auto r = co_await c1->invoke("read-personalization-id", std::move(none), limits.reply);
        if (!r) co_return std::unexpected(std::move(r.error()));
        chip = std::move(*r);
    }
    // The nonce domain comes from the manifest and is used twice: to ask for the nonce and again
    // in the install properties. Both must name the same domain, because the ticket is requested
    // for that nonce.
    auto domain = manifest_u64(assets.identity, "Cryptex1,NonceDomain");
    if (!domain) co_return std::unexpected(std::move(domain.error()));
    Bytes nonce_blob;
    {
        auto c2 = co_await Cryptexd::connect(adapter, rsd);
        if (!c2) co_return std::unexpected(std::move(c2.error()));
        XpcDictionary args;
        args.insert("nonce-domain-handle", XPCObject(static_cast<std::uint64_t>(*domain)));
        auto r = co_await c2->invoke("get-nonce", std::move(args), limits.reply);
        if (!r) co_return std::unexpected(std::move(r.error()));
        const auto* n = r->get("nonce");
        // A missing nonce and one that is not data are reported alike.
        if (!n || !n->as_data()) co_return std::unexpected(std::string("cryptexd get-nonce returned no nonce"));
        nonce_blob = *n->as_data();
    }
    auto nonce = nonce_from_blob(nonce_blob);
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));
    std::fprintf(stderr, "[ddi-cryptex] chip instance ok, nonce domain %llu, nonce %zuB\n",
                 static_cast<unsigned long long>(*domain), nonce->size());

    pellix::tss::TSSRequest request;
    // Ties the ticket to this image, this chip and this nonce, so all three must be known before
    // the request is sent.
    if (auto tags = request.add_cryptex1_tags(assets.identity, chip, *nonce); !tags)
        co_return std::unexpected("Cryptex1 TSS request: " + err(tags.error()));
    auto tss_reply = co_await request.send();
    if (!tss_reply) co_return std::unexpected("Cryptex1 TSS: " + err(tss_reply.error()));
    auto ticket = tss_ticket(*tss_reply);
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));

    // These four manifest values are read before connection 3 opens, so a manifest lacking one
    // fails before any part of the install is sent.
    auto use_product_class = manifest_bool(assets.identity, "Cryptex1,UseProductClass");
    if (!use_product_class) co_return std::unexpected(std::move(use_product_class.error()));
    auto sub_type = manifest_u64(assets.identity, "Cryptex1,SubType");
    if (!sub_type) co_return std::unexpected(std::move(sub_type.error()));
    auto version = manifest_string(assets.identity, "Cryptex1,Version");
    if (!version) co_return std::unexpected(std::move(version.error()));
    auto preauth = manifest_string(assets.identity, "Cryptex1,PreauthorizationVersion");
    if (!preauth) co_return std::unexpected(std::move(preauth.error()));

    XpcDictionary properties;
    properties.insert("Cryptex1,UseProductClass", XPCObject(*use_product_class));
    properties.insert("MountedCryptex", XPCObject(false));
    properties.insert("Cryptex1,SubType", XPCObject(static_cast<std::uint64_t>(*sub_type)));
    properties.insert("Cryptex1,NonceDomain", XPCObject(static_cast<std::uint64_t>(*domain)));
    properties.insert("Cryptex1,Version", XPCObject(*version));
    properties.insert("Cryptex1,PreauthorizationVersion", XPCObject(*preauth));

    // Describes a payload without carrying it: the request holds an id and the byte count under
    // "s", and the bytes follow later under the same id.
    auto transfer = [](std::uint64_t id, std::size_t size) {
        XpcDictionary data;
        data.insert("s", XPCObject(static_cast<std::uint64_t>(size)));
        return XPCObject(XPCObject::FileTransfer(id, XPCObject(std::move(data))));
    };
    XpcDictionary argv;
    argv.insert("auth", XPCObject(std::uint64_t{0}));
    argv.insert("client-version", XPCObject(std::uint64_t{3}));
    argv.insert("cryptex1-properties", XPCObject(std::move(properties)));
    // This value is signed while its neighbours are unsigned. XPC has separate types for the two,
    // so keep the casts as they are when editing.
    argv.insert("image-type-index", XPCObject(std::int64_t{10}));
    argv.insert("nonce-persistence", XPCObject(std::uint64_t{1}));
    argv.insert("persistence", XPCObject(std::uint64_t{2}));
    // The ids 1 to 5 must pair with the payloads table below. If they drift apart, the bytes of
    // one file arrive under the name of another. Each size is taken from the same buffer that is
    // sent later, so the two agree.
    argv.insert("image", transfer(1, assets.image.size()));
    argv.insert("trustcache", transfer(2, assets.trust_cache.size()));
    argv.insert("im4m", transfer(3, ticket->size()));
    argv.insert("info", transfer(4, assets.info.size()));
    argv.insert("volumehash", transfer(5, assets.root_hash.size()));

    // Reported once, before the upload; the transfer loop below sends no progress of its own.
    developer_image::report(developer_image::ImageProgress::mounting(0, 0));

    // Not wrapped in a block like the first two connections, because the request, the five
    // transfers and the reply share it.
    auto c3 = co_await Cryptexd::connect(adapter, rsd);
    if (!c3) co_return std::unexpected(std::move(c3.error()));
    {
        XpcDictionary request_dict;
        request_dict.insert("routine", XPCObject("install"));
        request_dict.insert("argv", XPCObject(std::move(argv)));
        auto sent = co_await c3->client().send_object(std::move(request_dict), true);
        if (!sent) co_return std::unexpected("cryptexd install: send: " + err(sent.error()));
    }
    // Holds plain pointers into assets and the local ticket, so neither may be moved or altered
    // before the loop ends. The request goes out first, then the payloads in id order.
    const std::pair<std::uint64_t, const Bytes*> payloads[] = {
        {1, &assets.image}, {2, &assets.trust_cache}, {3, &*ticket}, {4, &assets.info}, {5, &assets.root_hash}};
    for (const auto& [id, bytes] : payloads) {
        // The payloads stay in `assets` for the whole install: lent, not copied.
        const std::span<const std::uint8_t> payload(*bytes);
        auto sent = co_await c3->client().send_file_transfer(id, payload);
        if (!sent)
            co_return std::unexpected("cryptexd install: transfer " + std::to_string(id) + ": " + err(sent.error()));
    }
    {
        // Waits under its own limit, separate from the one for short routines. The clock starts
        // after the last transfer, so upload time does not count against it.
        auto reply = co_await velmora_base::with_timeout(c3->client().recv(), limits.install_reply);
        if (!reply)
            co_return std::unexpected(
                "cryptexd did not answer the install within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.install_reply).count()) +
                "s - it most likely rejected the request without replying");
        if (!*reply) co_return std::unexpected("cryptexd install: receive: " + err(reply->error()));
        // Only the absence of an error matters here; the returned dictionary is not used.
        auto unwrapped = unwrap_reply("install", std::move(**reply));
        if (!unwrapped) co_return std::unexpected(std::move(unwrapped.error()));
    }
    // Connection 3 stays open while the list is read.
    auto c4 = co_await Cryptexd::connect(adapter, rsd);
    if (!c4) co_return std::unexpected(std::move(c4.error()));
    XpcDictionary none;
    // An accepted install is not taken as proof: a fresh connection asks for the installed list,
    // and a list without the image turns the result into an error.
    auto installed = co_await c4->invoke("copy-installed", std::move(none), limits.reply);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    if (!installed_has_ddi(*installed))
        co_return std::unexpected("cryptexd accepted the install but does not list " + std::string(kDdiAssetName));
    std::fprintf(stderr, "[ddi-cryptex] installed %s (build %s)\n", std::string(kDdiAssetName).c_str(),
                 assets.build.c_str());
    co_return std::expected<void, std::string>{};
}

}  // namespace velmora_ios::cryptex
