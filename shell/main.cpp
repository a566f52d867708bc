#include "app_lib/lib.hpp"

#include "velmora_base/process.hpp"

int main(int argc, char** argv) {
    // Before anything opens a descriptor: the agent server, the console link and the
    // devices all hold them, and the usual soft limit is soon met.
    velmora_base::raise_open_file_limit();
    return app_lib::app_main(argc, argv);
}
