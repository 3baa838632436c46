// Admission of a tool's input schema: only schemas the engine can enforce without a general
// JSON Schema engine pass, that is an object schema with plain properties, a list of required
// names and an optional additionalProperties switch, without references.
//
// validateToolInputSchema takes an MCP tools/list entry and, in this order:
//   1. the input schema text must be 1..maxTextBytes bytes            refusal {none, OverLimit}
//   2. checkJsonLimits on it: Malformed / LimitReached                {none, Malformed / OverLimit}
//   3. parse it (any failure but lack of memory)                      {none, Malformed}
//   4. checkSchemaRoot(tree, strict)
//   5. an output schema, when sent: steps 1-3 and checkSchemaRoot(tree, not strict), then dropped
//   6. read "required", "properties", "additionalProperties" (kept only when a JSON boolean)
//   7. every string and key anywhere in "properties" checkJsonStringsBounded {properties, Malformed}
//   8. every required name a bounded text                             {required, Malformed}
// Refusals are results: the caller decides what one means. The only error is OutOfMemory
// (which includes the stack of the limit check). No text is parsed before it passed the check.
//
// checkSchemaRoot(value, strict):
//   not an object                                                  {none, Malformed}
//   "$schema" present and not a string                             {$schema, Malformed}
//   strict: "type" missing / not the string "object"               {type, Malformed / Unsupported}
//   "properties" present and not an object                         {properties, Malformed}
//   strict: "$ref" / "$dynamicRef" key at any depth of a property  {$ref / $dynamicRef, Unsupported}
//   "required" present and not an array                            {required, Malformed}
//   not strict: a required element that is not a string            {required, Malformed}
//   strict with "properties": in order, a non-string or repeated
//     element {required, Malformed}, one that names no property     {required, Unsupported}
//   strict without "properties": a string first element            {required, Unsupported},
//     any other first element                                      {required, Malformed}
//
// A bounded text is at most the given bytes, well-formed UTF-8, and holds no byte below 0x20
// but tab, line feed and carriage return (bytes from 0x7F up pass). The tree walks keep their
// stack on the heap, so a deep value costs memory, not the thread's stack; the functions that
// are not noexcept throw std::bad_alloc only. All are pure and safe on any thread; a
// ValidatedToolSchema is a value owned by its holder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/mcp/json_limits.h"
#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::mcp {

struct SchemaLimits {
  JsonLimits json;
  // The longest schema text, the longest string or key anywhere inside "properties", and the
  // longest required name.
  std::uint64_t maxTextBytes = 0;
};

// The keyword a refusal names.
enum class SchemaKeyword : std::uint8_t { None, Schema, Type, Properties, Required, Ref, DynamicRef };

// "$schema", "type", "properties", "required", "$ref", "$dynamicRef"; "" for None.
[[nodiscard]] std::string_view schemaKeywordText(SchemaKeyword keyword) noexcept;

enum class SchemaRefusalCode : std::uint8_t {
  Malformed = 0,    // a value of the wrong JSON kind, a bad string, a text that is not JSON
  OverLimit = 1,    // a text or count past the limits
  Unsupported = 2,  // a schema this engine will not enforce
};

struct SchemaRefusal {
  SchemaKeyword keyword = SchemaKeyword::None;
  SchemaRefusalCode code = SchemaRefusalCode::Malformed;

  friend bool operator==(const SchemaRefusal&, const SchemaRefusal&) = default;
};

// One tools/list entry as the MCP catalog holds it.
struct ToolListEntry {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view inputSchema;
  std::optional<std::string_view> outputSchema;  // absent when the server sent none
};

struct AdditionalProperties {
  bool present = false;  // the schema gives it as a JSON boolean
  bool value = false;

  friend bool operator==(const AdditionalProperties&, const AdditionalProperties&) = default;
};

// A schema that passed validateToolInputSchema. Move-only: `properties` points into `tree`,
// whose nodes stay where they are when the schema moves.
struct ValidatedToolSchema {
  ValidatedToolSchema() = default;
  ValidatedToolSchema(ValidatedToolSchema&&) noexcept = default;
  ValidatedToolSchema& operator=(ValidatedToolSchema&&) noexcept = default;
  ValidatedToolSchema(const ValidatedToolSchema&) = delete;
  ValidatedToolSchema& operator=(const ValidatedToolSchema&) = delete;

  std::unique_ptr<platform::json::Value> tree;  // the parsed input schema
  std::string modelFacingName;                   // as the caller gave it
  std::string description;                       // description, else title, else the tool name
  std::string type = "object";
  const platform::json::Value* properties = nullptr;  // inside tree; null when absent
  bool propertiesPresent = false;
  std::vector<std::string> required;  // in document order
  AdditionalProperties additionalProperties;
};

using SchemaValidation = std::variant<ValidatedToolSchema, SchemaRefusal>;

// The steps at the top of this file. Errors: OutOfMemory only.
[[nodiscard]] std::expected<SchemaValidation, Error> validateToolInputSchema(std::string_view modelFacingName,
                                                                             const ToolListEntry& descriptor,
                                                                             const SchemaLimits& limits) noexcept;

// Frees what the schema holds and leaves it empty.
void deinitValidatedToolSchema(ValidatedToolSchema& schema) noexcept;

[[nodiscard]] std::optional<SchemaRefusal> checkSchemaRoot(const platform::json::Value& value, bool strict);

// The first reference keyword inside `value`: each object is searched for "$ref", then for
// "$dynamicRef", then through its values in order; array elements in order. None when there is
// no reference.
[[nodiscard]] SchemaKeyword findSchemaReference(const platform::json::Value& value);

// Every string of `value`, and every key of every object in it, is a bounded text of at most
// maxBytes; numbers, booleans and null pass.
[[nodiscard]] bool checkJsonStringsBounded(const platform::json::Value& value, std::uint64_t maxBytes);

// ResourceLimit for a text longer than maxBytes; InvalidValue for invalid UTF-8 or a control
// byte other than tab, line feed and carriage return.
[[nodiscard]] std::expected<void, Error> validateBoundedText(std::string_view text, std::uint64_t maxBytes) noexcept;
// The same, and InvalidValue for the empty text.
[[nodiscard]] std::expected<void, Error> validateRequiredBoundedText(std::string_view text,
                                                                     std::uint64_t maxBytes) noexcept;

}  // namespace engine::mcp
