// The connectors handed to DuvadAvaz: one per configured MCP server, each a transport (stdio or
// streamable HTTP) behind the engine's McpConnectorV1 table, with the server's binding record and
// its McpServerEntryV1.
//
// Every connector operation checks its arguments and records, refuses any message or response
// that contains one of the server's credential values (nothing is sent then), and maps transport
// failures onto the engine's statuses:
//   send_request            the raw answer with its HTTP status (0 over stdio), owned by the
//                           engine until release_response wipes and frees it;
//   send_streaming_request  401/403 give 3, other statuses outside 2xx give 4, the body goes to
//                           the sink (its 0 and 1 give 0 and 6, anything else 8);
//   open_connection         a refusal by the transport or a bad argument gives 6, which the
//                           engine reads as that server's fatal failure.
// Broken invariants (a release of an unretained connector, a close without an open connection)
// end the process with a fixed text; nothing that a server or the engine sends does.
#pragma once

#include <atomic>
#include <chrono>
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

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_registry_document.h"
#include "app/mcp/mcp_transport.h"
#include "app/oauth/secret_bytes.h"
#include "engine/core/duvadavaz_abi.h"

namespace app::mcp {

inline constexpr std::size_t kMcpAdapterMaxServers = 64;
inline constexpr std::size_t kMcpAdapterMaxTools = 1024;
inline constexpr std::size_t kMcpConnectorMaxSecrets = 128;
inline constexpr std::size_t kMcpConnectorMaxSecretBytes = 16384;
inline constexpr std::uint64_t kMcpConnectorMaxResponse = 8388608;

// One ready server as the runtime configuration hands it over. The texts and lists are views:
// buildMcpAdapter copies what it keeps into the adapter's memory, so an entry needs to live only
// for that call, and the builder views the summary's own texts (the id, namespace and tools of the
// server record, the resolved secrets) and lists made in its scratch memory instead of copying
// each one once more. The owner's transport context is made with the allocator the adapter is
// built with, so the answers it copies are blocks the connector hands DuvadAvaz as they are (an
// answer in other memory would be copied once more).
struct McpServerRuntimeEntry {
  std::string_view serverId;
  McpConnectorOwner owner;
  std::span<const std::string_view> secretValues;
  std::string_view nameSpace;
  std::string_view clientName = "Orvane";
  std::string_view clientVersion = "0.2.4";
  std::span<const std::string_view> allowedTools;
  std::uint32_t timeoutMs = 0;
  std::uint8_t isHttp = 0;
  std::uint8_t negotiation = 0;  // 0 automatic, 1 modern only, 2 compatible only
  Digest descriptorDigest{};
  std::shared_ptr<McpServerFailureNote> note;  // the transport's failure note (none: not kept)
};

// A server's binding record: copies of its id, namespace and allowed tool names in the memory
// the record is made with (the adapter's, for the adapter's own records), the server binding
// identity of the id, and the server's failure note. A record is allocator-aware: a std::pmr list
// over another memory copies records into that memory whole, texts and tool names too, by
// uses-allocator construction (std::pmr::vector<McpBindingRecord> list(memory); list = bindings),
// while a plain copy (into a std::vector, say) makes its texts in the default memory.
struct McpBindingRecord {
  using allocator_type = std::pmr::polymorphic_allocator<>;

  McpBindingRecord() noexcept = default;
  explicit McpBindingRecord(const allocator_type& memory) noexcept
      : serverId(memory), nameSpace(memory), allowedTools(memory) {}
  McpBindingRecord(const McpBindingRecord& other, const allocator_type& memory)
      : serverId(other.serverId, memory),
        nameSpace(other.nameSpace, memory),
        allowedTools(other.allowedTools, memory),
        bindingIdentity(other.bindingIdentity),
        note(other.note) {}
  McpBindingRecord(McpBindingRecord&& other, const allocator_type& memory)
      : serverId(std::move(other.serverId), memory),
        nameSpace(std::move(other.nameSpace), memory),
        allowedTools(std::move(other.allowedTools), memory),
        bindingIdentity(other.bindingIdentity),
        note(std::move(other.note)) {}
  McpBindingRecord(const McpBindingRecord&) = default;
  McpBindingRecord(McpBindingRecord&&) noexcept = default;
  McpBindingRecord& operator=(const McpBindingRecord&) = default;
  McpBindingRecord& operator=(McpBindingRecord&&) = default;

  [[nodiscard]] allocator_type get_allocator() const noexcept { return serverId.get_allocator(); }

  std::pmr::string serverId;
  std::pmr::string nameSpace;
  std::pmr::vector<std::pmr::string> allowedTools;
  Digest bindingIdentity{};
  std::shared_ptr<McpServerFailureNote> note;
};

// How long the first contact of a new configuration's servers goes on without any answer before
// the servers still waiting for theirs are left to a later build.
inline constexpr std::uint32_t kMcpFirstContactQuietMs = 3000;

// The first contact of an adapter's servers, while the configuration it belongs to is applied.
// A server that has not answered yet is given up as still connecting once another server of the
// adapter has answered, no server has answered anything for quietMs since (counted from the start
// of the apply, or the last answer), and no request of a server that has answered is under way:
// one that hangs, or is slow to start, is then its own problem and no longer holds the apply, and
// with it the others, for its time-out. While no server has answered, none is given up: there is
// nothing to apply without them, and a machine under load may start them all slowly. A quiet time
// of 0 (a refresh an apply waits for, whose catalog the apply replaces) gives up at once, answer or
// not. Outside an apply (refreshes, tool calls, connection tests) nothing is given up.
struct McpContactRound {
  std::mutex lock;
  bool armed = false;
  std::uint32_t quietMs = kMcpFirstContactQuietMs;
  std::chrono::steady_clock::time_point lastAnswer;  // or the start of the apply
  std::uint64_t underWay = 0;  // requests of servers that have answered, under way
  bool anyAnswer = false;      // a server of the adapter has answered
};

// A connector and its texts and secrets live in the adapter's memory; its connection handles and
// the response buffers it hands DuvadAvaz are blocks of the same allocator, taken and given back on
// DuvadAvaz's threads (a buffer is the transport's copy of the answer, made in that allocator, which
// releaseBuffer zeroes and gives back).
struct McpConnector {
  McpConnector(const StateAllocator& from, std::pmr::memory_resource* memory) noexcept
      : allocator(from), secretValues(memory), nameSpace(memory), clientName(memory), clientVersion(memory) {}
  McpConnector(const McpConnector&) = delete;
  McpConnector& operator=(const McpConnector&) = delete;

  StateAllocator allocator;  // the adapter's
  McpConnectorOwner owner;
  std::pmr::vector<oauth::SecretBytes> secretValues;
  std::pmr::string nameSpace;
  std::pmr::string clientName;
  std::pmr::string clientVersion;
  std::uint64_t maxResponseBytes = kMcpConnectorMaxResponse;
  std::atomic<std::uint64_t> openConnections{0};
  std::atomic<std::uint64_t> retainCount{1};
  McpContactRound* round = nullptr;  // the adapter's
  std::atomic<bool> answered{false};  // a request of this server has been answered
  std::shared_ptr<McpServerFailureNote> note;  // where a server given up is noted as connecting
};

// The adapter, its lists, connectors and contact round are blocks of the allocator it was built
// with, which it keeps (allocator, and memory, a memory over it that every list and text of the
// adapter is made in): releaseMcpAdapter gives each back to it, on whatever thread it runs, so
// that allocator must be safe from any thread and outlive the adapter. The binding records, with
// their texts and tool names, are made in the same memory.
struct McpAdapter {
  McpAdapter(const StateAllocator& from, McpListMemory* made) noexcept
      : allocator(from),
        memory(made),
        owners(made->resource()),
        connectors(made->resource()),
        serverEntries(made->resource()),
        bindings(made->resource()) {}
  McpAdapter(const McpAdapter&) = delete;
  McpAdapter& operator=(const McpAdapter&) = delete;

  StateAllocator allocator;
  McpListAllocator<std::byte> memory;  // first made, last gone: the lists below are made in it
  std::pmr::vector<McpConnectorOwner> owners;
  std::pmr::vector<StateRecord<McpConnector>> connectors;
  std::pmr::vector<McpServerEntryV1> serverEntries;
  std::pmr::vector<McpBindingRecord> bindings;
  StateRecord<McpContactRound> round;  // none: nothing is ever given up
};

// Starts (armed) or ends the first contact of the adapter's servers (McpContactRound), with the
// quiet time it gives up after (0: at once, for a refresh an apply waits for).
void setMcpFirstContact(McpAdapter& adapter, bool armed, std::uint32_t quietMs = kMcpFirstContactQuietMs) noexcept;

// The adapter of the entries, made in allocator's memory, or InvalidConfig (a bound or check
// broken) or OutOfMemory (a block refused; nothing is left allocated then). On success the adapter
// owns the entries' connector owners; on failure the caller still does.
[[nodiscard]] std::expected<McpAdapter*, Error> buildMcpAdapter(std::span<const McpServerRuntimeEntry> entries,
                                                                const StateAllocator& allocator) noexcept;

// True when every connector has no open connection and only the adapter's own reference.
[[nodiscard]] bool mcpAdapterIdle(const McpAdapter& adapter) noexcept;

// Frees an adapter nobody uses: wipes the connectors' secrets, destroys the transports (last to
// first) and gives every block of it back to its allocator. An open connection or a connector
// still retained by DuvadAvaz ends the process ("MCP Runtime released an adapter with live
// connections", "... still retained by DuvadAvaz"). Null does nothing.
void releaseMcpAdapter(McpAdapter* adapter) noexcept;

}  // namespace app::mcp
