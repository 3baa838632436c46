// The stdio side of an McpSession: one JSON-RPC message per line, written to the server's input
// and cut out of its output.
//
// A write checks the request's deadline before every write call; on a non-blocking input it
// waits for room only until the deadline (writePipeWithDeadline). A read waits in slices of at
// most 100 ms while an abort flag or a deadline is set, so either ends a silent wait; without
// them it blocks until the server writes or closes its output. Bytes read past the end of a
// message stay in the session's pending buffer for the next read; the front of the buffer is
// moved down only when more than 4096 consumed bytes lie before the unconsumed ones.
//
// Only under the session lock (mcp_executor.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/mcp/mcp_session.h"
#include "engine/support/errors.h"
#include "engine/tools/capture/capture_spool.h"

namespace engine::mcp {

// One read takes at most this much from the pipe (into a spool).
inline constexpr std::size_t kMcpStdioReadBytes = 32768;
// ... and this much for the in-memory reader's first read of a message, which reads up to
// kMcpStdioLongReadBytes at a time while the message goes on.
inline constexpr std::size_t kMcpStdioMemoryReadBytes = 4096;
inline constexpr std::size_t kMcpStdioLongReadBytes = 65536;
// The in-memory reader refuses a line longer than this.
inline constexpr std::size_t kMcpStdioMaxMemoryLine = 67108864;

// Writes the message and one line feed. Timeout (the deadline passed before a write call, or a
// full non-blocking pipe until it) or WriteFailed (a write failed or took nothing).
[[nodiscard]] std::expected<void, Error> sendMcpStdioMessage(McpSession& session, std::string_view message);

// True once the output holds a byte, has been closed or cannot be polled; false after at most
// 100 ms without any.
[[nodiscard]] bool waitMcpPipeReadable(const McpSession& session) noexcept;

// Appends the next line (without its line feed) to the spool. A last line without a line feed
// counts once the output ends. Aborted; Timeout; ReadFailed; EndOfStream (the output ended with
// no byte of a message in this call); the spool's ArtifactTooLarge, ArtifactSpoolClosed,
// ArtifactWriteFailed.
[[nodiscard]] std::expected<void, Error> readMcpStdioMessage(McpSession& session, tools::ToolCaptureSpool& spool);

// The next line as a text. ResponseTooLarge for more than 64 MiB without a line feed; Timeout
// (a deadline the session holds); ReadFailed; EndOfStream.
[[nodiscard]] std::expected<std::string, Error> readMcpStdioMessageInMemory(McpSession& session);

}  // namespace engine::mcp
