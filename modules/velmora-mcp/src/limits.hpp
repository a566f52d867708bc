#pragma once
// How much the agent server holds for one request or one tool call. Each bound sits
// far above what real use reaches; past it, the step refuses or cuts with a clear text
// instead of letting one caller fill the application's memory.

#include <chrono>
#include <cstddef>

namespace velmora_mcp::limits {

/// Body of one POST to the endpoint.
inline constexpr std::size_t kRequestBody = 8u * 1024 * 1024;
/// Bytes kept of each output stream of one `velmora_shell` command.
inline constexpr std::size_t kShellOutput = 16u * 1024 * 1024;
/// Largest image file `velmora_ocr` reads.
inline constexpr std::size_t kOcrFile = 64u * 1024 * 1024;

/// On stop: how long open connections may take to finish their answers before they
/// are closed, how long cancelled tool calls may take to end, and how long releasing
/// the agent's own sessions (the phone's server, the adb child) may take.
inline constexpr std::chrono::seconds kStopConnectionsWait{5};
inline constexpr std::chrono::seconds kStopToolsWait{10};
inline constexpr std::chrono::seconds kStopReleaseWait{30};

/// How long a refused connection (past the connection limit, or with a request that
/// is no HTTP or too large) may take to read its answer, and then to close.
inline constexpr std::chrono::seconds kTurnAwayTime{1};
/// The pause before accepting again after the system refused an accept (no
/// descriptors or buffers left), so a full table does not spin the loop.
inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

}  // namespace velmora_mcp::limits
