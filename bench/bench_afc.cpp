// AFC throughput against the stand-in iPhone (testing/iphone) over its Unix socket:
// 256 MiB downloaded and uploaded in 1 MiB pieces, plain and with the service under
// TLS, reported as bytes per second. The stand-in is Python, so the figures bound
// our client from below; the codec and client must stay far from a USB 2 link's
// 40 MB/s. The file copies of the iPhone layer (`velmora_ios::files` download and
// upload, local file included) run the same 256 MiB and should stay within 0.9x of
// the bare loop; a 2000-entry listing through the file session within 1.1x of the
// bare attribute loop.
//
//   bench_afc --benchmark_counters_tabular=true
//
// Needs python3 and openssl (for the throw-away test PKI). The testing folder is
// found beside this source file unless VELMORA_TESTING_DIR names another. In the
// sanitizer build add ASAN_OPTIONS=detect_leaks=0: OpenSSL's per-thread error state
// on the runtime's threads is still held when the process ends.
#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/afc.hpp"

#include "velmora_ios/files.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

using namespace pellix;
using namespace pellix::services::afc;
using namespace velmora_base;
namespace fs = std::filesystem;

namespace {

// 268,435,456 bytes. `upload` counts in whole pieces, so this must be a multiple of the piece size
// for the file to come out at exactly this length: 256 writes of 1 MiB.
constexpr std::size_t kBytes = 256u << 20;
constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

// The environment variable wins. Otherwise two `parent_path` steps turn `bench/bench_afc.cpp` into
// the folder above `bench`, and `testing` is appended. `__FILE__` is the path the compiler was
// given, so a relative one resolves against the working directory.
fs::path testing_dir() {
    if (const char* env = std::getenv("VELMORA_TESTING_DIR")) return env;
    return fs::path(__FILE__).parent_path().parent_path() / "testing";
}

template <class T>
T run(Task<T> task) {
    // The lambda captures nothing and takes the task as a parameter, so the coroutine frame owns
    // it for as long as it runs. The optional is filled by `co_return`, which is why the line
    // below dereferences it without a test.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*block_on(wrapped(std::move(task))));
}

// The stand-in in a folder of its own, serving `root` over AFC.
class StandIn {
public:
    // Config first, then the process, then the wait for its ready line. A failed spawn returns
    // early and leaves `ready_` false, so callers must test `ok()` before using the object.
    StandIn(const fs::path& dir, const fs::path& pki, const fs::path& root, bool tls) {
        socket_ = (dir / "usbmuxd").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the child is started and reads it.
        std::ofstream(dir / "config.json")
            << "{\"devices\": [{\"udid\": \"" << kUdid << "\", \"device_id\": 7}], \"faults\": {\"pki\": \""
            << pki.string() << "\", \"afc_root\": \"" << root.string() << "\", \"lockdown_services\": "
            << "{\"com.apple.afc\": {\"ssl\": " << (tls ? "true" : "false") << "}}}}";
        Command cmd{.program = "/usr/bin/python3",
                    .args = {(testing_dir() / "iphone" / "iphone.py").string(), "--socket", socket_, "--config",
                             (dir / "config.json").string()}};
        cmd.in = Stdio::null;
        // `wait_ready` reads the child's ready line from this pipe.
        cmd.out = Stdio::pipe;
        auto child = spawn(runtime_executor(), cmd);
        if (!child) return;
        // Must precede `wait_ready`, which dereferences `child_`.
        child_.emplace(std::move(*child));
        ready_ = block_on(wait_ready());
    }
    ~StandIn() {
        if (!child_) return;
        child_->kill();
        block_on(child_->wait());
    }
    bool ok() const { return ready_; }
    velmora_ios::files::FilesOptions files_options() const {
        velmora_ios::files::FilesOptions o;
        o.discovery.address = usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{socket_});
        return o;
    }
    // The socket, the UDID and device id 7 repeat what the constructor put into `config.json`;
    // change them together.
    provider::UsbmuxdProvider provider() const {
        return provider::UsbmuxdProvider(usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{socket_}), 7, kUdid, 7, "velmora");
    }

private:
    Task<bool> wait_ready() {
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        // `redirect_error` stores a failure in `ec` where it would otherwise be thrown. A child
        // that dies before printing a line closes the pipe, the read ends with an error, and the
        // result is false.
        co_await boost::asio::async_read_until(*child_->stdout_pipe, buf, '\n',
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // The buffer may hold bytes past the newline; that does no harm because just the start of
        // the text is compared.
        std::string line(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
        co_return !ec && line.starts_with("READY ");
    }

    std::string socket_;
    std::optional<Child> child_;
    bool ready_ = false;
};

// Temporary folder and test PKI shared by every benchmark here. `ok` turns true at the very end of
// the constructor, so any earlier failure shows as false.
struct Setup {
    fs::path dir;
    fs::path pki;
    bool ok = false;
    Setup() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-afc-XXXXXX").string();
        // `mkdtemp` replaces the X characters in place, so `tmpl` holds the real name afterwards.
        // On failure `dir` stays empty, which the destructor checks.
        if (!::mkdtemp(tmpl.data())) return;
        dir = tmpl;
        pki = dir / "pki";
        fs::create_directories(dir / "root");
        Command make{.program = "/bin/sh", .args = {(testing_dir() / "iphone" / "make_pki.sh").string(), pki.string()}};
        auto st = block_on(run_status(make));
        // Both conditions count: the script could be started, and it exited with success.
        ok = st && st->success();
    }
    ~Setup() {
        std::error_code ec;
        // The error-code overload keeps a failed removal from throwing out of the destructor.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    // Built on the first call, before any timed loop, and destroyed at process exit. Later
    // benchmarks reuse the same PKI.
    static Setup s;
    return s;
}

std::vector<std::uint8_t> piece_of_data() {
    std::vector<std::uint8_t> data(kMaxPiece);
    // A fixed seed gives the same bytes in every run, so results stay comparable; the cast keeps
    // the low 8 bits of each number.
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
}

// Sends the same piece again and again until `kBytes` are written. True means that the open, every
// write and the close succeeded.
Task<bool> upload(AfcClient& client, const std::string& path, const std::vector<std::uint8_t>& piece) {
    auto fd = co_await client.open(path, AfcOpenMode::WriteOnly);
    if (!fd) co_return false;
    bool ok = true;
    // `ok` is tested first, so the loop stops at the first failed write even though `done` has
    // already moved on.
    for (std::size_t done = 0; ok && done < kBytes; done += piece.size()) ok = (co_await fd->write_all(piece)).has_value();
    // The file is closed after a failed write too, and a failed close fails the upload. Moving
    // `fd` gives the handle up, so it must not be used below.
    const bool closed = (co_await std::move(*fd).close()).has_value();
    co_return ok && closed;
}

Task<bool> download(AfcClient& client, const std::string& path) {
    auto fd = co_await client.open(path, AfcOpenMode::ReadOnly);
    if (!fd) co_return false;
    std::size_t left = kBytes;
    bool ok = true;
    while (ok && left > 0) {
        // The request is capped by what is left. Short reads are fine, since `left` drops by the
        // bytes received: a 600,000-byte answer to a 1 MiB request just adds another round.
        auto piece = co_await fd->read_n(std::min(kMaxPiece, left));
        // An empty piece means the file ended before `kBytes`. Treating it as a failure also keeps
        // the loop from spinning with `left` unchanged.
        ok = piece && !piece->empty();
        // The `min` keeps the unsigned `left` from wrapping if a piece were larger than requested.
        if (ok) left -= std::min(piece->size(), left);
    }
    const bool closed = (co_await std::move(*fd).close()).has_value();
    co_return ok && closed;
}

void BM_AfcTransfer(benchmark::State& state, bool tls, bool down) {
    auto& s = setup();
    if (!s.ok) {
        state.SkipWithError("no test PKI (openssl missing?)");
        return;
    }
    StandIn phone(s.dir, s.pki, s.dir / "root", tls);
    if (!phone.ok()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    auto provider = phone.provider();
    auto client = run(connect_service<AfcClient>(provider));
    if (!client) {
        state.SkipWithError("AFC connect failed");
        return;
    }
    const auto piece = piece_of_data();
    // A download needs a file of exactly `kBytes` in place; this upload is not timed.
    if (down && !run(upload(*client, "/big.bin", piece))) {
        state.SkipWithError("could not place the file");
        return;
    }
    for (auto _ : state) {
        const bool ok = down ? run(download(*client, "/big.bin")) : run(upload(*client, "/up.bin", piece));
        if (!ok) {
            state.SkipWithError("transfer failed");
            // `SkipWithError` does not leave the loop by itself. The break still lets the cleanup
            // at the end run.
            break;
        }
    }
    // Two iterations give 2 × 268,435,456 = 536,870,912 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    // `kIsRate` divides by the elapsed time, and 1e6 makes these decimal megabytes: 536.87 MB in 4
    // s shows as about 134.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBytes) / 1e6,
                                                benchmark::Counter::kIsRate);
    std::error_code ec;
    // Removed straight from the served folder. Either file may be missing, depending on the
    // direction, and `ec` absorbs that.
    fs::remove(s.dir / "root" / "big.bin", ec);
    fs::remove(s.dir / "root" / "up.bin", ec);
}


// The iPhone layer's copies: a fresh connection per copy, the local file written
// (download) or read (upload) in 1 MiB steps.
void BM_FilesCopy(benchmark::State& state, bool down) {
    auto& s = setup();
    if (!s.ok) {
        state.SkipWithError("no test PKI (openssl missing?)");
        return;
    }
    StandIn phone(s.dir, s.pki, s.dir / "root", false);
    if (!phone.ok()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    const auto piece = piece_of_data();
    const fs::path local = s.dir / "local.bin";
    {
        // The enclosing block closes the stream, so all bytes are on file before the copy below or
        // the upload reads them.
        std::ofstream f(local, std::ios::binary);
        for (std::size_t done = 0; done < kBytes; done += piece.size())
            f.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    if (down) fs::copy_file(local, s.dir / "root" / "big.bin", fs::copy_options::overwrite_existing);
    // The flag stays false for the whole run, and the pointer is to const, so it cannot be set
    // through it.
    auto never = std::make_shared<const std::atomic<bool>>(false);
    const velmora_ios::files::Progress quiet;
    for (auto _ : state) {
        bool ok = false;
        if (down) {
            // `Replace` is needed from the second iteration on, when `copy.bin` from the first is
            // still there.
            auto got = block_on(velmora_ios::files::download(kUdid, "/big.bin", s.dir / "copy.bin", quiet, never,
                                                             velmora_ios::files::AtDestination::Replace,
                                                             phone.files_options()));
            // Comparing the byte count makes a short copy fail the row, where it would otherwise
            // look fast.
            ok = got && got->bytes == kBytes;
        } else {
            auto sent = block_on(velmora_ios::files::upload(kUdid, local, "/up.bin", quiet, never, phone.files_options()));
            ok = sent && *sent == kBytes;
        }
        if (!ok) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBytes) / 1e6,
                                                benchmark::Counter::kIsRate);
    std::error_code ec;
    for (auto p : {s.dir / "root" / "big.bin", s.dir / "root" / "up.bin", s.dir / "copy.bin", local}) fs::remove(p, ec);
}

// A folder of 2000 files listed through the file session, against the same
// attribute requests made bare on one connection.
void BM_Listing(benchmark::State& state, bool session) {
    auto& s = setup();
    if (!s.ok) {
        state.SkipWithError("no test PKI (openssl missing?)");
        return;
    }
    const fs::path folder = s.dir / "root" / "many";
    fs::create_directories(folder);
    // Each temporary stream creates an empty file and closes it at once, so no descriptors pile
    // up.
    for (int i = 0; i < 2000; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
    StandIn phone(s.dir, s.pki, s.dir / "root", false);
    if (!phone.ok()) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    auto provider = phone.provider();
    auto client = run(connect_service<AfcClient>(provider));
    if (!client) {
        state.SkipWithError("AFC connect failed");
        return;
    }
    // The coroutine reaches `client` through this lambda's capture, so the lambda must outlive it;
    // it does, because `block_on` finishes inside the loop.
    auto bare = [&client]() -> Task<bool> {
        auto names = co_await client->list_dir("/many");
        if (!names) co_return false;
        for (const auto& n : *names) {
            // The dot entries are skipped, leaving one attribute request for each of the 2000
            // files, the same count the session row demands.
            if (n == "." || n == "..") continue;
            if (!co_await client->get_file_info("/many/" + n)) co_return false;
        }
        co_return true;
    };
    for (auto _ : state) {
        bool ok = false;
        if (session) {
            auto listed = block_on(velmora_ios::files::list_dir(kUdid, "/many", phone.files_options()));
            ok = listed && listed->entries.size() == 2000;
        } else {
            ok = block_on(bare());
        }
        if (!ok) {
            state.SkipWithError("listing failed");
            break;
        }
    }
    std::error_code ec;
    // Takes the folder away so the next row starts with an empty one.
    fs::remove_all(folder, ec);
}

}  // namespace

// The arguments are `tls`, then `down`. Wall time is used because the work runs on the runtime's
// threads and in the child process, which this thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_AfcTransfer, download_plain, false, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_AfcTransfer, upload_plain, false, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_AfcTransfer, download_tls, true, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_AfcTransfer, upload_tls, true, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_FilesCopy, download, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_FilesCopy, upload, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_Listing, bare_2000, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Listing, session_2000, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
