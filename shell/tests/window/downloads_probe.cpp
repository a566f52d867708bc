// The native window's downloads, in a real WebKitGTK window under a virtual display:
// a page hands the window a recording over the console's 48 MiB save threshold as a
// blob: download (exactly as the console's `download` does) and a small data: one.
// Both must land in the save folder under free names, never dropped.
//
//     velmora_window_downloads WORK_DIR SCREENSHOT
//
// Exit 0 when every check held; the failures otherwise, one per line.
#include "platform/downloads.hpp"
#include "platform/window_backend.hpp"

#include <boost/asio.hpp>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace app_lib::platform;

namespace {

// Must equal the length of the page's Uint8Array, since the poll and the final check compare exact
// sizes. 49 MiB is 51,380,224 bytes, one MiB over the threshold, so change both numbers together.
constexpr std::uintmax_t kRecordingSize = 49u * 1024 * 1024;

// The console's `download` (mirror/media.ts), word for word, fed a recording-sized
// blob and a data: address.
constexpr const char* kPage = R"(<!doctype html><html><body><h1>downloads</h1><script>
function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
const bytes = new Uint8Array(49 * 1024 * 1024);
for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 0xff;
download(new Blob([bytes], { type: "video/webm" }), "recording-20260105-090307.webm");
// The console starts one download at a time: a second click at once would replace
// the first navigation before the window has decided on it.
setTimeout(() => {
  const a = document.createElement("a");
  a.href = "data:text/plain;base64,aGVsbG8=";
  a.download = "../note.txt";
  document.body.appendChild(a);
  a.click();
  a.remove();
  document.querySelector("h1").textContent = "downloads started";
}, 3000);
</script></body></html>)";

// Serves the page to every request on 127.0.0.1 until the process ends.
class PageServer {
public:
    // Port 0 lets the system pick a free port, which origin() reads back. The acceptor is already
    // listening before the thread starts, so a connection made right after construction waits in
    // the queue rather than being refused.
    PageServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto socket = acceptor_.accept(ec);
                if (ec) return;
                std::string request;
                char buf[4096];
                // Reads up to the blank line that ends the request headers. The path is not looked
                // at. A read error leaves only this inner loop, so a reply is still attempted and
                // the server goes on to the next connection.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    auto n = socket.read_some(asio::buffer(buf), ec);
                    if (ec) break;
                    request.append(buf, n);
                }
                std::string body = kPage;
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                asio::write(socket, asio::buffer(reply), ec);
            }
        });
    }
    ~PageServer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.detach();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    // Declared before acceptor_, which is built from it: members are constructed in declaration
    // order.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// A missing or unreadable file counts as 0 bytes, so the poll can ask before a download has
// created its file.
std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Captures the whole display through the root window. If no picture can be taken it returns
// quietly, so a missing screenshot does not fail the probe. The pixbuf belongs to the caller and
// is released here; the root window is not.
void screenshot(const fs::path& to) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return;
    gdk_pixbuf_save(shot, to.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORK_DIR SCREENSHOT\n", argv[0]);
        return 2;
    }
    const fs::path work = argv[1];
    // Deletes everything under WORK_DIR. Files left by an earlier run would take the expected
    // names or make the poll succeed before anything was downloaded.
    fs::remove_all(work);
    fs::create_directories(work / "home");
    // Set before the save folder is looked up and before the backend exists, so whatever reads
    // HOME from here on gets the work folder instead of the user's own.
    setenv("HOME", (work / "home").c_str(), 1);
    const fs::path folder = download_folder();
    fs::create_directories(folder);
    // A file of the recording's name is already there: the download takes a free name.
    std::ofstream(folder / "recording-20260105-090307.webm") << "an older recording";

    PageServer server;
    auto backend = make_gtk_backend(server.origin(), (work / "data").string(), BackendEvents{});
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    const app_lib::WindowSpec spec{"main", "Velmora downloads", "index.html", 800, 600, 400, 300};
    if (auto r = (*backend)->open_window(spec, server.origin() + "/", true); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }

    // The plain name is taken by the older file, so the free name gets " (1)" before the
    // extension.
    const fs::path recording = folder / "recording-20260105-090307 (1).webm";
    // The page asks for "../note.txt"; only the last part of that name may survive.
    const fs::path note = folder / "note.txt";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool done = false;
    // g_timeout_add takes a plain C callback, so the lambda cannot capture and gets its state
    // through this struct. It lives in main's frame, which stays in place while run() is looping.
    struct Poll {
        WindowBackend* backend;
        fs::path recording, note, shot;
        std::chrono::steady_clock::time_point give_up;
        bool* done;
    } poll{backend->get(), recording, note, argv[2], give_up, &done};
    g_timeout_add(
        200,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Poll*>(data);
            // Exact sizes keep a half-written file from counting as complete. The note is 5 bytes:
            // eight base64 characters give 6 bytes, less one for the single "=".
            const bool complete = size_of(p->recording) == kRecordingSize && size_of(p->note) == 5;
            if (complete || std::chrono::steady_clock::now() > p->give_up) {
                *p->done = complete;
                // Taken before quit(), while the window is still up, and also on a timeout, so a
                // failed run leaves a picture too.
                screenshot(p->shot);
                p->backend->quit();
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &poll);
    (*backend)->run();

    std::vector<std::string> failures;
    if (!done) failures.push_back("the downloads did not complete in time");
    // Sizes are measured again after the loop so that a failure can report what was found; 0 bytes
    // may also mean the file is missing.
    if (size_of(recording) != kRecordingSize)
        failures.push_back("recording: " + std::to_string(size_of(recording)) + " bytes at " + recording.string());
    if (size_of(folder / "recording-20260105-090307.webm") != std::string("an older recording").size())
        failures.push_back("the older recording was overwritten");
    if (size_of(note) != 5) failures.push_back("note.txt: " + std::to_string(size_of(note)) + " bytes");
    // This is where "../note.txt" would land if the page's name were joined to the folder as it
    // stands.
    if (fs::exists(folder.parent_path() / "note.txt")) failures.push_back("a download left the save folder");
    for (const auto& f : failures) std::printf("FAIL: %s\n", f.c_str());
    return failures.empty() ? 0 : 1;
}
