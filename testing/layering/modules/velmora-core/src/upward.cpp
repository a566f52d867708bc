// A core file that reaches up into the agent server: the layering check must refuse it.
#include "velmora_core/adb.hpp"
#include "velmora_mcp/server.hpp"
