// Tool schemas and tool definitions: the tools a model request offers, and the one JSON Schema
// text that every wire family sends for a tool's input.
//
// - ToolSchema / ToolProperty are the in-memory form of a tool's input schema. They are literal
//   types (views and spans), so the built-in tool table holds them as constant data; a tool
//   added at run time carries its "properties" as a parsed JSON object instead (SchemaValue,
//   made from the parsed document by schemaValueFromJson), which is written back verbatim.
// - writeToolSchema produces the same schema text for every family: no keyword is dropped,
//   changed or added per family. The family's body writer puts its own wrapper around it.
// - writeToolDefinitions writes one tool in the messages-API form.
// - All writers append compact JSON (no white space); every name, key, description and string
//   value is quoted and escaped by appendJsonString. They keep no state and take no lock.
//
// Lifetimes: every text, list and value is borrowed; the owner of a definition list keeps it
// alive and unchanged while a body is written.
//
//   ToolDefinition def{.name = "Write", .description = "...", .inputSchema = kWriteSchema};
//   writeToolDefinitions(def, body);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.h"

namespace engine::providers {

// A JSON value as a parsed document holds it. Numbers come in three forms: an exact integer, a
// float (written in plain decimal with the fewest digits that read back the same value), and a
// number kept as its source text (copied byte for byte).
struct SchemaValue;
using SchemaArray = std::vector<SchemaValue>;
using SchemaObject = std::vector<std::pair<std::string, SchemaValue>>;  // members in order

struct SchemaNumberText {
  std::string text{};
  friend bool operator==(const SchemaNumberText&, const SchemaNumberText&) = default;
};

struct SchemaValue {
  std::variant<std::nullptr_t, bool, std::int64_t, double, SchemaNumberText, std::string,
               SchemaArray, SchemaObject>
      value = nullptr;

  SchemaValue() = default;
  SchemaValue(std::nullptr_t) {}
  SchemaValue(bool b) : value(b) {}
  SchemaValue(std::int64_t i) : value(i) {}
  SchemaValue(int i) : value(std::int64_t{i}) {}
  SchemaValue(double d) : value(d) {}
  SchemaValue(SchemaNumberText n) : value(std::move(n)) {}
  SchemaValue(std::string s) : value(std::move(s)) {}
  SchemaValue(const char* s) : value(std::string(s)) {}
  SchemaValue(SchemaArray a) : value(std::move(a)) {}
  SchemaValue(SchemaObject o) : value(std::move(o)) {}
};

// The schema form of a parsed JSON value: integer literals that fit 64 bits become integers,
// every other number keeps its source text (so it is written back byte for byte), a number
// without text (a non-finite double) becomes null.
[[nodiscard]] SchemaValue schemaValueFromJson(const platform::json::Value& value);

// One property of an input schema (recursive through its item and member lists).
struct ToolProperty {
  std::string_view name{};
  std::string_view type{};
  // Written only when not empty.
  std::string_view description{};
  // "type" of the elements of an array property.
  std::optional<std::string_view> itemsType{};
  std::optional<std::span<const std::string_view>> enumValues{};
  // Properties and required names of object elements of an array property.
  std::optional<std::span<const ToolProperty>> itemsProperties{};
  std::optional<std::span<const std::string_view>> itemsRequired{};
  // Members and required members of an object property.
  std::optional<std::span<const ToolProperty>> properties{};
  std::optional<std::span<const std::string_view>> required{};
};

struct AdditionalProperties {
  bool value = false;
  bool present = false;
};

// A tool's input schema.
struct ToolSchema {
  // "object" for every built-in tool.
  std::string_view type = "object";
  // The properties of a tool whose schema came from outside (an object's members, in order);
  // used only when staticProperties is absent.
  const SchemaObject* dynamicProperties = nullptr;
  // The properties of a built-in tool.
  std::optional<std::span<const ToolProperty>> staticProperties{};
  // Required property names; a present empty list is written as "required":[].
  std::optional<std::span<const std::string_view>> required{};
  AdditionalProperties additionalProperties{};
};

// One tool offered to a model request, in the order the model is to see them.
struct ToolDefinition {
  std::string_view name{};
  // May be empty.
  std::string_view description{};
  ToolSchema inputSchema{};
  // When present the tool is a server-side tool of the messages API, sent by type and name
  // without a schema (the WebSearch request's own tool is "web_search_20250305").
  std::optional<std::string_view> serverToolType{};
  // The argument a capability route requires (may be empty), the route's flag, and whether
  // this tool is the route's required-first tool.
  std::string_view routeArgKey{};
  std::string_view routeArgValue{};
  bool routeFlag = false;
  bool routeRequired = false;
  // The tool's schema is not loaded yet (the model fetches it with ToolSearch); the body
  // writers send the definition all the same.
  bool deferred = false;
};

// Appends one schema object: type, properties, required (when present), additionalProperties
// (when present). Used unchanged by every wire family.
void writeToolSchema(const ToolSchema& schema, std::string& buffer);

// Appends one tool definition in the messages-API form; the caller writes the brackets and
// the commas between definitions.
void writeToolDefinitions(const ToolDefinition& definition, std::string& buffer);

// The steps of writeToolSchema. writeToolProperty appends `"name":{...}`; writeRequiredList
// appends `,"required":[...]` only for a present, non-empty list.
void writeToolProperty(const ToolProperty& property, std::string& buffer);
void writeRequiredList(std::optional<std::span<const std::string_view>> names, std::string& buffer);
void writeJsonValue(const SchemaValue& value, std::string& buffer);

// Appends the raw text "[image (" + media type + ") was read successfully but omitted: this
// model does not support image input]" (not escaped: the caller quotes it where it needs to).
void appendImageOmittedNotice(std::string_view mediaType, std::string& buffer);

}  // namespace engine::providers
