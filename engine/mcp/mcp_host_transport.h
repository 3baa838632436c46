// The host's side of every MCP connection: the server entries a host declares, checked and
// copied into engine-owned definitions, and the connector table through which the engine opens
// connections and exchanges JSON-RPC texts with each server. The engine starts no server and
// opens no socket for the catalog: every byte goes through these callbacks, on the calling thread.
//
// Reference counts (the host sees them through retain/release of its context):
//   - a HostTransport (one per declared server) calls retain once when made and release once when
//     its last reference goes; every McpServerDefinition holds one reference;
//   - a HostConnection (one per open connection) holds a retain of its own, and closing it calls
//     close_connection and then release.
// Counts are atomic: definitions and connections may be used and dropped on several threads.
//
//   auto defs = parseMcpServerDeclarations(entries, count, 64, runningTotal);  // host checks
//   auto copies = copyMcpServerEntries(*defs, maxServers, maxNamespaceBytes);  // name rules
//   auto opened = connectHostTransport(*copies->front().transport, kMcpSessionPurpose, 1);
//   auto reply = exchangeHostRequest(*opened->connection, request, timeoutMs);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/support/errors.h"

namespace engine::mcp {

using Digest32 = std::array<std::uint8_t, 32>;

// A server's message and JSON limits, in the order the engine keeps them.
struct McpLimits {
  std::uint64_t maxResponseBytes = 8388608;
  std::uint64_t maxTools = 1024;
  std::uint64_t maxToolNameBytes = 256;
  std::uint64_t maxTextBytes = 65536;
  std::uint64_t maxSchemaBytes = 1048576;
  std::uint64_t maxCursorBytes = 16384;
  std::uint64_t maxSupportedVersions = 16;
  std::uint32_t maxJsonValues = 131072;
  std::uint16_t maxJsonDepth = 64;

  friend bool operator==(const McpLimits&, const McpLimits&) = default;
};

[[nodiscard]] inline bool mcpLimitsEqual(const McpLimits& a, const McpLimits& b) noexcept { return a == b; }

// The engine's copy of one server's callback table, shared by its definitions.
struct HostTransport {
  McpConnectorV1 table{};
  std::uint64_t maxResponseBytes = 0;
  std::uint32_t requestTimeoutMs = 0;
  std::uint8_t transport = 0;  // 0 stdio, 1 streamable HTTP
  std::atomic<std::uint32_t> references{1};
};

// ResourceLimit when the count is full.
[[nodiscard]] std::expected<void, Error> retainHostTransport(HostTransport& transport) noexcept;
// The last release calls the host's release and frees the record.
void releaseHostTransport(HostTransport* transport) noexcept;

// One reference on a HostTransport, given back when the holder goes.
class HostTransportRef {
 public:
  HostTransportRef() = default;
  explicit HostTransportRef(HostTransport* adopted) noexcept : transport_(adopted) {}
  HostTransportRef(HostTransportRef&& o) noexcept : transport_(o.transport_) { o.transport_ = nullptr; }
  HostTransportRef& operator=(HostTransportRef&& o) noexcept;
  HostTransportRef(const HostTransportRef&) = delete;
  HostTransportRef& operator=(const HostTransportRef&) = delete;
  ~HostTransportRef() { releaseHostTransport(transport_); }

  // Another reference on the same record; ResourceLimit when its count is full.
  [[nodiscard]] std::expected<HostTransportRef, Error> share() const noexcept;
  [[nodiscard]] HostTransport* get() const noexcept { return transport_; }

 private:
  HostTransport* transport_ = nullptr;
};

// The engine's validated copy of one McpServerEntryV1.
struct McpServerDefinition {
  std::string nameSpace;
  std::string clientName;
  std::string clientVersion;
  HostTransportRef transport;
  McpLimits limits;
  std::uint32_t requestTimeoutMs = 0;
  Digest32 bindingIdentity{};
  Digest32 connectionFingerprint{};
  std::uint8_t transportKind = 0;  // 0 stdio, 1 streamable HTTP
  std::uint8_t negotiation = 0;    // 0 automatic, 1 modern only, 2 compatible only, 3 "2025-06-18" only
};

using McpServerDefinitions = std::vector<McpServerDefinition>;

inline constexpr std::uint64_t kMcpEntryTextMaxBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMcpEntryTextTotalMaxBytes = std::uint64_t{16} << 20;

// The host's entries read in order: ResourceLimit past 64 or maxServers entries, a text past
// 1 MiB or a running total past 16 MiB, or a limit out of range; InvalidArgument for a record or
// table of the wrong size, a reserved word, a missing callback, a zero fingerprint, a transport,
// negotiation or time-out out of range, a text with a length and no bytes, an empty client name
// or version, a bad limits header; InvalidUtf8; Overflow for a JSON depth or value limit too wide
// for the engine's fields. Each transport made so far is released on a failure.
[[nodiscard]] std::expected<McpServerDefinitions, Error> parseMcpServerDeclarations(const McpServerEntryV1* entries,
                                                                                   std::uint64_t count,
                                                                                   std::uint64_t maxServers,
                                                                                   std::uint64_t& runningTotal) noexcept;

// The copies a manager keeps: InvalidConfig for more than maxServers definitions, a zero binding
// identity, a namespace that is empty, longer than min(maxNamespaceBytes, 24), not starting with
// an ASCII letter, holding a byte other than letters, digits and "_" or holding "__", a zero
// time-out, more than 1,024 tools, a zero limit, schema bytes above response bytes, or an
// identity or namespace given before; ResourceLimit when a transport's count is full.
[[nodiscard]] std::expected<McpServerDefinitions, Error> copyMcpServerEntries(const McpServerDefinitions& definitions,
                                                                             std::uint64_t maxServers,
                                                                             std::uint64_t maxNamespaceBytes) noexcept;

// Equal in every field the host gave (the connection fingerprint standing for the connector).
// A copy of one definition holding another reference on its transport. ResourceLimit when the
// transport's count is full; OutOfMemory.
[[nodiscard]] std::expected<McpServerDefinition, Error> shareMcpServerDefinition(
    const McpServerDefinition& definition) noexcept;

[[nodiscard]] bool mcpServerDefinitionsEqual(const McpServerDefinition& a, const McpServerDefinition& b) noexcept;

// ---- Connections ----

inline constexpr std::uint8_t kMcpProbePurpose = 0;
inline constexpr std::uint8_t kMcpSessionPurpose = 1;

// An open connection: one retain on the host context, closed and released when destroyed.
class HostConnection {
 public:
  HostConnection(HostTransport& transport, std::uint64_t handle) noexcept : transport_(&transport), handle_(handle) {}
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection();

  [[nodiscard]] HostTransport& transport() const noexcept { return *transport_; }
  [[nodiscard]] std::uint64_t handle() const noexcept { return handle_; }

 private:
  HostTransport* transport_;
  std::uint64_t handle_;
};

// A connection, or the host's failure class 1-5 with no connection.
struct HostConnectResult {
  std::unique_ptr<HostConnection> connection;
  std::uint8_t failureKind = 0;
};

// InvalidConnector without an open callback; HostConnectorFatal for a status above 5;
// InvalidConnectorResponse for success without a handle or a failure with one (closed first).
[[nodiscard]] std::expected<HostConnectResult, Error> connectHostTransport(HostTransport& transport,
                                                                          std::uint8_t purpose,
                                                                          std::uint8_t versionIndex) noexcept;

struct McpSendResult {
  std::string body;
  std::int32_t status = 0;       // the HTTP status on streamable HTTP; 0 on stdio
  std::uint8_t failureKind = 0;  // 0 delivered, 1-8 the host's failure class
};

// One request and its answer, the host's body copied and handed back. InvalidConnectorResponse
// for a response record that is not as preset, a status out of place for the transport or a body
// past the response limit; HostConnectorFatal for a host status above 8; OutOfMemory.
[[nodiscard]] std::expected<McpSendResult, Error> exchangeHostRequest(HostConnection& connection,
                                                                     std::string_view request,
                                                                     std::uint32_t requestTimeoutMs) noexcept;

// HostNotifyFailed when the host reports a failure.
[[nodiscard]] std::expected<void, Error> sendHostMessage(HostConnection& connection, std::string_view message,
                                                         std::uint32_t requestTimeoutMs) noexcept;

}  // namespace engine::mcp
