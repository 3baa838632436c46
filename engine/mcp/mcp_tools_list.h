// A server's whole tool list: tools/list followed page by page over the open session, every page
// and every descriptor checked against the server's limits, each tool's schemas fingerprinted.
// All or nothing: one bad page or descriptor rejects the listing with ProtocolFailure.
//
// The schema fingerprint names a tool's contract independently of how the server wrote it:
// SHA-256 over "duvadavaz-r6-mcp-schema" and a zero byte, the typed encoding of inputSchema, then
// "output" and a zero byte and the encoding of outputSchema, or "no-output" and a zero byte. The
// typed encoding ignores member order, whitespace and escapes; an integer literal that fits i64 is
// 'i', a longer one 'q' with its text, any other number 'd' (so 1 and 1.0 differ).
//
// Runs on the thread of the catalog build; the sends block it and are not cancelled from outside.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/mcp/mcp_handshake.h"
#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::mcp {

struct McpToolRecord {
  std::string name;
  Digest32 serverIdentity{};
  Digest32 schemaFingerprint{};
  std::string title;
  std::string description;
  std::string inputSchema;
  std::string outputSchema;  // empty when absent
  std::string annotations;
  std::string icons;
  std::string meta;
  std::string execution;
  std::string descriptor;
  std::uint8_t taskSupport = 0;  // 0 "forbidden", 1 "optional", 2 "required"
  bool hasOutputSchema = false;
};

// 232 and the lengths of the record's texts.
[[nodiscard]] std::uint64_t mcpToolRecordFootprint(const McpToolRecord& record) noexcept;

struct McpToolListing {
  std::vector<McpToolRecord> tools;
  std::optional<McpCacheHints> hints;
  std::string meta;
  std::uint8_t versionIndex = 0;
};

// ResourceLimit (ids, cursors, page and tool bounds, the byte budget), ProtocolFailure (any page
// rejection), TransportFailure (the class in the slot), OutOfMemory. Throws std::bad_alloc only.
[[nodiscard]] std::expected<McpToolListing, Error> listMcpTools(McpServerSlot& slot, std::uint8_t versionIndex);

// One descriptor: InvalidValue, ResourceLimit; the record with taskSupport "forbidden" otherwise.
[[nodiscard]] std::expected<McpToolRecord, Error> checkMcpToolDescriptor(const platform::json::Value& descriptor,
                                                                         std::uint8_t versionIndex,
                                                                         const Digest32& serverIdentity,
                                                                         const McpLimits& limits);

// 0 InvalidValue ResourceLimit as the schema rules say; `output` relaxes "type" unless strict.
[[nodiscard]] std::expected<void, Error> checkToolSchema(const platform::json::Value& schema, bool output, bool strict,
                                                         const McpLimits& limits);

// The fingerprint above; ResourceLimit past the depth or value limits.
[[nodiscard]] std::expected<Digest32, Error> mcpSchemaFingerprint(const platform::json::Value& inputSchema,
                                                                  const platform::json::Value* outputSchema,
                                                                  const McpLimits& limits);

// taskSupport of a descriptor: absent "execution" or "taskSupport" is "forbidden"; InvalidValue
// for anything but the three names.
[[nodiscard]] std::expected<std::uint8_t, Error> readTaskSupport(const platform::json::Value& descriptor);

}  // namespace engine::mcp
