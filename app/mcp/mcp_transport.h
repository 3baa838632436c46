// What the MCP transports (stdio, streamable HTTP) have in common: their failure codes, the
// caller's cancellation check, the wiped reply buffer, the table of five operations that a
// connector drives, and the fixed-text stop for broken invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/state_allocator.h"
#include "app/oauth/secret_bytes.h"

namespace app::mcp {

// Transport failure codes; the connector maps them onto DuvadAvaz's statuses.
enum class McpTransportCode : std::uint8_t {
  timedOut = 0,
  networkFailure = 1,
  authenticationRefused = 2,
  serverFailure = 3,
  processUnavailable = 4,
  cancelled = 5,
  unusable = 7,
};

// The caller's cancellation callback; without one an operation is never cancelled.
struct McpCancelCheck {
  void* context = nullptr;
  std::uint32_t (*check)(void* context) = nullptr;

  [[nodiscard]] bool signalled() const noexcept { return check != nullptr && check(context) != 0; }
};

// Bytes that may hold a credential, one block of the allocator they were copied into: overwritten
// with zeros before the block goes back to it. The buffer keeps a copy of the allocator (not the
// memory resource of a transport's context), so it may outlive the context it was made for.
class McpWipedBuffer {
 public:
  McpWipedBuffer() = default;
  // A copy of bytes in a block of allocator, whose context must outlive the buffer; empty when
  // the allocator refuses (size() then differs from the bytes' size) or the bytes are.
  static McpWipedBuffer copyOf(std::string_view bytes, const StateAllocator& allocator) noexcept;
  McpWipedBuffer(McpWipedBuffer&& other) noexcept
      : bytes_(other.bytes_), size_(other.size_), allocator_(other.allocator_) {
    other.bytes_ = nullptr;
    other.size_ = 0;
  }
  McpWipedBuffer& operator=(McpWipedBuffer&& other) noexcept;
  McpWipedBuffer(const McpWipedBuffer&) = delete;
  McpWipedBuffer& operator=(const McpWipedBuffer&) = delete;
  ~McpWipedBuffer() { reset(); }

  [[nodiscard]] std::string_view view() const noexcept { return {bytes_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The allocator the bytes are a block of (none while the buffer is empty).
  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }
  // Gives the bytes up: the caller gives them back with freeWiped(bytes, size, allocator()).
  [[nodiscard]] char* release() noexcept;
  void reset() noexcept;

 private:
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  StateAllocator allocator_{};
};

// Overwrites size bytes with zeros (not optimised away) and gives the block of McpWipedBuffer
// back to the allocator it was copied into.
void freeWiped(char* bytes, std::size_t size, const StateAllocator& allocator) noexcept;
void wipeBytes(void* bytes, std::size_t size) noexcept;

// A request's answer: the body, and the HTTP status (0 over stdio).
struct McpTransportReply {
  McpWipedBuffer body;
  std::int32_t httpStatus = 0;
};

// The five operations of a transport, in the order a connector owner keeps them. The context is
// the transport's own (one per server); a connection is what open returned.
struct McpTransportOperations {
  std::expected<void*, McpTransportCode> (*open)(void* context, std::uint32_t mode, std::uint32_t protocol,
                                                 std::uint32_t value) = nullptr;
  std::expected<McpTransportReply, McpTransportCode> (*request)(void* connection, std::string_view message,
                                                                std::uint32_t timeoutMs,
                                                                const McpCancelCheck* cancel) = nullptr;
  std::expected<void, McpTransportCode> (*notify)(void* connection, std::string_view message, std::uint32_t timeoutMs,
                                                  const McpCancelCheck* cancel) = nullptr;
  void (*close)(void* connection) = nullptr;
  void (*destroy)(void* context) = nullptr;
};

// Why a server's connection last failed, as far as its transport saw it: the page names it beside
// the server. The words of `reason` are the snapshot's ("exited", "timed_out", ...).
enum class McpFailureReason : std::uint8_t {
  none = 0,
  exited = 1,         // the child ended (exitStatus holds its status: the code, or 128 + signal)
  timedOut = 2,       // no answer within timeoutMs
  notStarted = 3,     // the command could not be started
  outputClosed = 4,   // the child closed its output but went on running
  lineTooLong = 5,    // an answer longer than the transport takes
  httpStatus = 6,     // the HTTP server answered with a status that is not 2xx (httpStatus holds it)
  connecting = 7,     // the apply went on without its first answer: the server is still starting
};

struct McpFailureReport {
  McpFailureReason reason = McpFailureReason::none;
  std::int32_t exitStatus = -1;  // -1: none
  std::uint32_t timeoutMs = 0;
  // The end of the child's standard error, the server's secrets masked: in the memory
  // readMcpFailure was given.
  std::pmr::string errorTail;
  std::uint16_t httpStatus = 0;  // httpStatus: the status of the answer
};

// Shared by a server's transport (which writes it) and the catalog's view of that server (which
// reads it); one lock guards it. The error tail is the last kMcpErrorTailBytes of standard error.
// The tail and the secrets live in the memory the note is made with (the default one when none is
// given), which must outlive the note; the tail is appended from the transport's threads, so that
// memory must be safe from any thread. The unmasked tail may hold a credential the child printed:
// its room is taken whole once and zeroed before it goes back.
inline constexpr std::size_t kMcpErrorTailBytes = 1024;
struct McpServerFailureNote {
  McpServerFailureNote() = default;
  explicit McpServerFailureNote(std::pmr::memory_resource* memory) noexcept : errorTail(memory), secrets(memory) {}
  McpServerFailureNote(const McpServerFailureNote&) = delete;
  McpServerFailureNote& operator=(const McpServerFailureNote&) = delete;
  ~McpServerFailureNote() { wipeBytes(errorTail.data(), errorTail.capacity()); }

  std::mutex lock;
  McpFailureReport last;        // the last failure (reason none while no exchange failed)
  std::pmr::string errorTail;   // the child's standard error so far (its last bytes), unmasked
  std::pmr::vector<oauth::SecretBytes> secrets;  // the server's credential values, masked in the tail
};

// The note's last failure with its error tail masked, or a report with reason none. The tail is
// masked in the note's memory and the masked tail made in memory (the default one when none is
// given), which must outlive the report; a tail either refuses is left empty.
[[nodiscard]] McpFailureReport readMcpFailure(const std::shared_ptr<McpServerFailureNote>& note) noexcept;
[[nodiscard]] McpFailureReport readMcpFailure(const std::shared_ptr<McpServerFailureNote>& note,
                                              std::pmr::memory_resource* memory) noexcept;

// Keeps the last kMcpErrorTailBytes of text appended to tail, whole UTF-8 characters.
void appendMcpErrorTail(std::pmr::string& tail, std::string_view text) noexcept;
void appendMcpErrorTail(std::string& tail, std::string_view text) noexcept;

// The tail as the page may show it: the last lines, each secret replaced by "***", control
// characters (but line feeds) replaced by spaces, invalid UTF-8 dropped, surrounding blanks cut.
// Made in memory, the copies it masks in zeroed before they go back; empty when memory refuses.
[[nodiscard]] std::pmr::string maskedMcpErrorTail(std::string_view tail, std::span<const std::string_view> secrets,
                                                  std::pmr::memory_resource* memory) noexcept;
// The same in the default memory.
[[nodiscard]] std::string maskedMcpErrorTail(std::string_view tail, const std::vector<std::string_view>& secrets) noexcept;

// A server's transport as the runtime configuration hands it to the adapter.
struct McpConnectorOwner {
  void* context = nullptr;
  McpTransportOperations operations;
};

// Ends the process after writing text and a line feed to standard error: for broken invariants of
// the transports and connectors, never for anything a server or DuvadAvaz sends.
[[noreturn]] void mcpFatal(std::string_view text) noexcept;

}  // namespace app::mcp
