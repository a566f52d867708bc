// Every target starts with the device library's log off: a warning line per
// rejected input would cost more than the parsing itself.
#include <spdlog/spdlog.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}
