// The tool-schema and tool-definition writers.
#include "engine/providers/tool_schema.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/support/json_escape.h"

namespace engine::providers {

namespace {

using support::appendJsonString;

void writeStringList(std::span<const std::string_view> names, std::string& buffer) {
  bool first = true;
  for (std::string_view name : names) {
    if (!first) buffer += ',';
    first = false;
    appendJsonString(buffer, name);
  }
}

void writePropertyList(std::span<const ToolProperty> properties, std::string& buffer) {
  bool first = true;
  for (const ToolProperty& p : properties) {
    if (!first) buffer += ',';
    first = false;
    writeToolProperty(p, buffer);
  }
}

// Plain decimal with the fewest digits that read back as the same double: no exponent, and no
// fraction for a whole value. JSON has no spelling for NaN or the infinities, so they become
// null rather than a text that would break the body.
void writeDouble(double value, std::string& buffer) {
  if (!std::isfinite(value)) {
    buffer += "null";
    return;
  }
  // The longest fixed form of a double (the smallest subnormal) is 2 + 323 + 1 bytes.
  std::array<char, 400> scratch{};
  const auto result =
      std::to_chars(scratch.data(), scratch.data() + scratch.size(), value, std::chars_format::fixed);
  buffer.append(scratch.data(), result.ptr);
}

struct ValueWriter {
  std::string& buffer;

  void operator()(std::nullptr_t) const { buffer += "null"; }
  void operator()(bool b) const { buffer += b ? "true" : "false"; }
  void operator()(std::int64_t i) const {
    const fmt::format_int digits(i);
    buffer.append(digits.data(), digits.size());
  }
  void operator()(double d) const { writeDouble(d, buffer); }
  void operator()(const SchemaNumberText& n) const { buffer += n.text; }
  void operator()(const std::string& s) const { appendJsonString(buffer, s); }
  void operator()(const SchemaArray& a) const {
    buffer += '[';
    bool first = true;
    for (const SchemaValue& v : a) {
      if (!first) buffer += ',';
      first = false;
      writeJsonValue(v, buffer);
    }
    buffer += ']';
  }
  void operator()(const SchemaObject& o) const {
    buffer += '{';
    writeMembers(o);
    buffer += '}';
  }
  void writeMembers(const SchemaObject& o) const {
    bool first = true;
    for (const auto& [key, v] : o) {
      if (!first) buffer += ',';
      first = false;
      appendJsonString(buffer, key);
      buffer += ':';
      writeJsonValue(v, buffer);
    }
  }
};

}  // namespace

SchemaValue schemaValueFromJson(const platform::json::Value& value) {
  switch (value.kind()) {
    case platform::json::Kind::Null:
      return nullptr;
    case platform::json::Kind::Bool:
      return *value.asBool();
    case platform::json::Kind::Number: {
      if (const auto exact = value.asInt64()) return *exact;
      const platform::json::Number* number = value.asNumber();
      const std::string_view text = number->text();
      if (text.empty()) return nullptr;
      // A fraction or an exponent makes the value a float, written back in its plain shortest
      // form; only an integer literal beyond 64 bits has no float that keeps it, so it travels
      // as its source text.
      const bool integerLiteral = text.find_first_of(".eE") == std::string_view::npos;
      if (!integerLiteral && std::isfinite(number->asDouble())) return number->asDouble();
      return SchemaNumberText{std::string(text)};
    }
    case platform::json::Kind::String:
      return std::string(*value.asString());
    case platform::json::Kind::Array: {
      SchemaArray out;
      out.reserve(value.size());
      for (const platform::json::Value& element : *value.asArray()) {
        out.push_back(schemaValueFromJson(element));
      }
      return out;
    }
    case platform::json::Kind::Object: {
      SchemaObject out;
      out.reserve(value.size());
      for (const platform::json::Member& member : *value.asObject()) {
        out.emplace_back(member.key, schemaValueFromJson(member.value));
      }
      return out;
    }
  }
  return nullptr;
}

void writeJsonValue(const SchemaValue& value, std::string& buffer) {
  std::visit(ValueWriter{buffer}, value.value);
}

void writeRequiredList(std::optional<std::span<const std::string_view>> names, std::string& buffer) {
  if (!names || names->empty()) return;
  buffer += R"(,"required":[)";
  writeStringList(*names, buffer);
  buffer += ']';
}

void writeToolProperty(const ToolProperty& property, std::string& buffer) {
  appendJsonString(buffer, property.name);
  buffer += R"(:{"type":)";
  appendJsonString(buffer, property.type);
  if (!property.description.empty()) {
    buffer += R"(,"description":)";
    appendJsonString(buffer, property.description);
  }
  if (property.itemsProperties) {
    buffer += R"(,"items":{"type":"object","properties":{)";
    writePropertyList(*property.itemsProperties, buffer);
    buffer += '}';
    writeRequiredList(property.itemsRequired, buffer);
    buffer += '}';
  } else if (property.itemsType) {
    buffer += R"(,"items":{"type":)";
    appendJsonString(buffer, *property.itemsType);
    buffer += '}';
  }
  if (property.properties) {
    buffer += R"(,"properties":{)";
    writePropertyList(*property.properties, buffer);
    buffer += '}';
    writeRequiredList(property.required, buffer);
  }
  if (property.enumValues) {
    buffer += R"(,"enum":[)";
    writeStringList(*property.enumValues, buffer);
    buffer += ']';
  }
  buffer += '}';
}

void writeToolSchema(const ToolSchema& schema, std::string& buffer) {
  buffer += R"({"type":)";
  appendJsonString(buffer, schema.type);
  buffer += R"(,"properties":{)";
  if (schema.staticProperties) {
    writePropertyList(*schema.staticProperties, buffer);
  } else if (schema.dynamicProperties != nullptr) {
    ValueWriter{buffer}.writeMembers(*schema.dynamicProperties);
  }
  buffer += '}';
  if (schema.required) {
    buffer += R"(,"required":[)";
    writeStringList(*schema.required, buffer);
    buffer += ']';
  }
  if (schema.additionalProperties.present) {
    buffer += schema.additionalProperties.value ? R"(,"additionalProperties":true)"
                                                : R"(,"additionalProperties":false)";
  }
  buffer += '}';
}

void writeToolDefinitions(const ToolDefinition& definition, std::string& buffer) {
  if (definition.serverToolType) {
    buffer += R"({"type":)";
    appendJsonString(buffer, *definition.serverToolType);
    buffer += R"(,"name":)";
    appendJsonString(buffer, definition.name);
    if (!definition.description.empty()) {
      buffer += R"(,"description":)";
      appendJsonString(buffer, definition.description);
    }
    buffer += '}';
    return;
  }
  buffer += R"({"name":)";
  appendJsonString(buffer, definition.name);
  buffer += R"(,"description":)";
  appendJsonString(buffer, definition.description);
  buffer += R"(,"input_schema":)";
  writeToolSchema(definition.inputSchema, buffer);
  buffer += '}';
}

void appendImageOmittedNotice(std::string_view mediaType, std::string& buffer) {
  buffer += "[image (";
  buffer += mediaType;
  buffer += ") was read successfully but omitted: this model does not support image input]";
}

}  // namespace engine::providers
