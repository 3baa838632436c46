// The tool definition record: a tool that is not a row of the built-in table, as the Runtime's
// tool registry receives it: a host tool, a host stream tool, or a static tool an in-process
// plugin contributes.
//
// The record owns its texts and its parsed input schema, so a copy is a deep copy and shares
// nothing with its source. The plugin set resolver checks what it relies on (a name, an
// "object" schema, no engine-native required keys, the table-row flag clear) and replaces a
// plugin tool's name by its qualified name; the other fields are carried through for the
// registry. A plain value type: safe to copy between threads, not to mutate from two at once.
//
//   ToolDefinition def{.name = "lint", .description = "Lints a file"};
//   def.inputSchema.propertiesPresent = true;
//   auto copy = copyToolDefinition(def);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::skills::plugins {

// A tool's parsed input schema.
struct ToolInputSchema {
  // "object" for every tool a Runtime accepts.
  std::string type = "object";
  // The "properties" members in order, and whether the schema had the key at all.
  providers::SchemaObject properties{};
  bool propertiesPresent = false;
  // The "required" names, in order.
  std::vector<std::string> required{};
  providers::AdditionalProperties additionalProperties{};
};

// Bit 0 of ToolDefinition::flags: the entry stands for a row of the built-in table. Only the
// registry sets it, on the entries it makes from the table; a definition never carries it.
inline constexpr std::uint8_t kToolDefinitionTableRow = 0x01;

struct ToolDefinition {
  std::string name{};
  // May be empty.
  std::string description{};
  ToolInputSchema inputSchema{};
  // Required keys of the kind only entries made from the built-in table carry; empty in every
  // host and plugin definition.
  std::vector<std::string> nativeRequired{};
  // The host binding record the tool's handler is called with; not owned, may be null.
  const void* binding = nullptr;
  // 0 read, 1 write, 2 execute (host tools are given 2).
  std::uint8_t effect = 0;
  std::uint8_t toolClass = 0;
  std::uint8_t flags = 0;
};

// A deep copy (texts, schema members and lists), or OutOfMemory.
[[nodiscard]] std::expected<ToolDefinition, Error> copyToolDefinition(const ToolDefinition& definition);

}  // namespace engine::skills::plugins
