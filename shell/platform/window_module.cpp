// Loads the window module on the first window and makes its backend. The module is
// taken only from the resources folder beside the executable, by its full path:
// never from a search path, the working folder or the environment.
#include "desktop.hpp"
#include "downloads.hpp"
#include "window_backend.hpp"

#include "app_lib/identity.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace app_lib::platform {

namespace {

std::expected<const WindowModule*, std::string> load_window_module() {
    const auto dir = executable_dir();
    if (!dir) return std::unexpected(std::string("cannot find the window module: the program's folder is unknown"));
    const std::string path = (*dir / "resources" / WINDOW_MODULE_FILE).string();
    // Never unloaded: GTK and WebKit cannot be torn down once started.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected("cannot load the window module " + path + ": " + (why ? why : "unknown error"));
    }
    using Entry = const WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, WINDOW_MODULE_ENTRY));
    const WindowModule* module = entry ? entry() : nullptr;
    if (!module) return std::unexpected("the window module " + path + " has no entry " + WINDOW_MODULE_ENTRY);
    // The interface number first: a module of another interface may lay out the rest
    // of the record otherwise, so its version is read only once the number matches.
    if (module->abi != WINDOW_MODULE_ABI)
        return std::unexpected("the window module " + path + " has interface " + std::to_string(module->abi) +
                               ", not " + std::to_string(WINDOW_MODULE_ABI));
    if (module->version != VERSION)
        return std::unexpected("the window module " + path + " is of version " + std::string(module->version) +
                               ", not " + std::string(VERSION));
    return module;
}

}  // namespace

std::expected<std::unique_ptr<WindowBackend>, std::string> make_gtk_backend(const std::string& origin,
                                                                            std::string data_dir,
                                                                            BackendEvents events) {
    static std::once_flag once;
    static std::expected<const WindowModule*, std::string> module = std::unexpected(std::string());
    std::call_once(once, [] { module = load_window_module(); });
    if (!module) return std::unexpected(module.error());
    return (*module)->make(origin, std::move(data_dir), std::move(events), [] { return download_folder(); });
}

}  // namespace app_lib::platform
