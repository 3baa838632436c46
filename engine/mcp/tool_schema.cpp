/*
 * Turns a tool's schema text into a ValidatedToolSchema, or says which keyword refused it and why.
 * The text is first held to its length and JSON limits, then parsed, then checked at the root;
 * only after that are the required names, properties and description taken out. An input schema
 * gets the strict rules, an output schema the relaxed ones, and its tree is not kept. A refusal is
 * a normal result, while Error is left for running out of memory, which travels as std::bad_alloc
 * up to validateToolInputSchema. The text and tree helpers at the end can be used without a whole
 * validation.
 */
#include "engine/mcp/tool_schema.h"

#include <new>
#include <unordered_set>

#include "engine/support/text.h"
#include "platform/json/parse.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;

// SchemaKeyword::None puts the refusal on the schema as a whole and not on one member.
constexpr SchemaRefusal refusal(SchemaKeyword keyword, SchemaRefusalCode code) noexcept {
  return SchemaRefusal{keyword, code};
}

// Well-formed UTF-8 without control bytes other than tab, line feed and carriage return.
bool isCleanText(std::string_view text) noexcept {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
    // without the cast any non-ASCII text would be refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
  }
  return support::isValidUtf8(text);
}

// The bound is in bytes, not characters, and is inclusive. Size is tested first, so an overlong
// text is not scanned. Empty text passes.
bool isBoundedText(std::string_view text, std::uint64_t maxBytes) noexcept {
  return text.size() <= maxBytes && isCleanText(text);
}

// The schema text's admission before any parse: its length, then the limit check.
std::expected<std::optional<SchemaRefusal>, Error> checkSchemaText(std::string_view text,
                                                                   const SchemaLimits& limits) noexcept {
  // Empty text is refused here too, with the same OverLimit as text that is too long.
  if (text.empty() || text.size() > limits.maxTextBytes) {
    return refusal(SchemaKeyword::None, SchemaRefusalCode::OverLimit);
  }
  switch (checkJsonLimits(text, limits.json)) {
    case JsonLimitsResult::Ok:
      return std::nullopt;
    case JsonLimitsResult::Malformed:
      return refusal(SchemaKeyword::None, SchemaRefusalCode::Malformed);
    case JsonLimitsResult::LimitReached:
      return refusal(SchemaKeyword::None, SchemaRefusalCode::OverLimit);
    case JsonLimitsResult::OutOfMemory:
      // Leaves the switch for the return below it: memory is the one outcome reported as an Error
      // and not as a refusal.
      break;
  }
  return std::unexpected(Error::OutOfMemory);
}

// On failure the optional in the error always holds a refusal, which lets validate dereference it
// unchecked. Lack of memory is thrown and not returned. Call it after checkSchemaText, which has
// already bounded the text.
std::expected<json::Value, std::optional<SchemaRefusal>> parseSchemaText(std::string_view text,
                                                                         const SchemaLimits& limits) {
  auto tree = json::parse(text, json::Limits{.maxBytes = text.size(), .maxDepth = limits.json.maxDepth});
  if (tree) return std::move(*tree);
  if (tree.error().code == json::ParseErrorCode::OutOfMemory) throw std::bad_alloc();
  return std::unexpected(refusal(SchemaKeyword::None, SchemaRefusalCode::Malformed));
}

// Relaxed, an array of strings is enough. Strict, each name must also be unique and a key of
// properties, and the first bad entry decides: with only "a" declared, ["a","a"] is Malformed and
// ["a","b"] is Unsupported. properties must be null or an object.
std::optional<SchemaRefusal> checkRequired(const json::Value& required, const json::Value* properties,
                                           bool strict) {
  const json::Value::Array* names = required.asArray();
  if (names == nullptr) return refusal(SchemaKeyword::Required, SchemaRefusalCode::Malformed);
  // An empty list asks for nothing, so it passes even under the strict rules with no properties.
  if (names->empty()) return std::nullopt;
  if (!strict) {
    for (const json::Value& name : *names) {
      if (!name.isString()) return refusal(SchemaKeyword::Required, SchemaRefusalCode::Malformed);
    }
    return std::nullopt;
  }
  // With no properties no name can be declared, so the first entry settles it: ["a"] is
  // Unsupported, [1] is Malformed.
  if (properties == nullptr) {
    return refusal(SchemaKeyword::Required,
                   names->front().isString() ? SchemaRefusalCode::Unsupported : SchemaRefusalCode::Malformed);
  }
  // Both sets hold views into the tree's own strings, which the tree keeps alive for the length of
  // this call.
  std::unordered_set<std::string_view> keys;
  for (const json::Member& m : *properties->asObject()) keys.insert(m.key);
  std::unordered_set<std::string_view> seen;
  for (const json::Value& name : *names) {
    const auto text = name.asString();
    if (!text || !seen.insert(*text).second) return refusal(SchemaKeyword::Required, SchemaRefusalCode::Malformed);
    if (!keys.contains(*text)) return refusal(SchemaKeyword::Required, SchemaRefusalCode::Unsupported);
  }
  return std::nullopt;
}

// Output schemas are checked for shape only, and then dropped.
std::expected<std::optional<SchemaRefusal>, Error> checkOutputSchema(std::string_view text,
                                                                     const SchemaLimits& limits) {
  auto admitted = checkSchemaText(text, limits);
  // Passes on both ways of stopping: an Error, or a refusal held in the value.
  if (!admitted || *admitted) return admitted;
  auto tree = parseSchemaText(text, limits);
  // The error of the parse is an optional refusal, so it is returned here as a value and the
  // caller sees a refused schema, not an Error.
  if (!tree) return tree.error();
  return checkSchemaRoot(*tree, false);
}

// The first failing step decides the result, so an input schema's refusal comes before any of the
// output schema. The steps after the root check dereference without testing and rely on what the
// strict check has proved.
std::expected<SchemaValidation, Error> validate(std::string_view modelFacingName, const ToolListEntry& descriptor,
                                                const SchemaLimits& limits) {
  if (auto admitted = checkSchemaText(descriptor.inputSchema, limits); !admitted) {
    return std::unexpected(admitted.error());
  } else if (*admitted) {
    return **admitted;
  }
  auto tree = parseSchemaText(descriptor.inputSchema, limits);
  if (!tree) return *tree.error();
  if (auto refused = checkSchemaRoot(*tree, true)) return *refused;
  if (descriptor.outputSchema) {
    auto output = checkOutputSchema(*descriptor.outputSchema, limits);
    if (!output) return std::unexpected(output.error());
    if (*output) return **output;
  }

  ValidatedToolSchema schema;
  // The tree goes to the heap before any pointer into it is taken. schema.properties then stays
  // valid when the schema is moved, since moving the unique_ptr leaves the value where it is.
  schema.tree = std::make_unique<json::Value>(std::move(*tree));
  const json::Value& root = *schema.tree;
  if (const json::Value* required = root.find("required")) {
    for (const json::Value& name : *required->asArray()) schema.required.emplace_back(*name.asString());
  }
  schema.properties = root.find("properties");
  schema.propertiesPresent = schema.properties != nullptr;
  // Only the boolean form is recorded. An object such as {"type":"string"} is not refused and
  // leaves the field at its default.
  if (const json::Value* additional = root.find("additionalProperties"); additional && additional->isBool()) {
    schema.additionalProperties = AdditionalProperties{true, *additional->asBool()};
  }
  // Goes through each key and string below properties. One that is too long is reported as
  // Malformed as well, not as OverLimit.
  if (schema.properties && !checkJsonStringsBounded(*schema.properties, limits.maxTextBytes)) {
    return refusal(SchemaKeyword::Properties, SchemaRefusalCode::Malformed);
  }
  for (const std::string& name : schema.required) {
    if (!isBoundedText(name, limits.maxTextBytes)) return refusal(SchemaKeyword::Required, SchemaRefusalCode::Malformed);
  }
  schema.modelFacingName = modelFacingName;
  // The first that is not empty wins: an empty description with the title "Search" gives "Search",
  // and with both empty the tool's name is used.
  const std::string_view description = !descriptor.description.empty() ? descriptor.description
                                       : !descriptor.title.empty()      ? descriptor.title
                                                                        : descriptor.name;
  schema.description = description;
  return schema;
}

}  // namespace

std::string_view schemaKeywordText(SchemaKeyword keyword) noexcept {
  switch (keyword) {
    case SchemaKeyword::None:
      return "";
    case SchemaKeyword::Schema:
      return "$schema";
    case SchemaKeyword::Type:
      return "type";
    case SchemaKeyword::Properties:
      return "properties";
    case SchemaKeyword::Required:
      return "required";
    case SchemaKeyword::Ref:
      return "$ref";
    case SchemaKeyword::DynamicRef:
      return "$dynamicRef";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::expected<SchemaValidation, Error> validateToolInputSchema(std::string_view modelFacingName,
                                                               const ToolListEntry& descriptor,
                                                               const SchemaLimits& limits) noexcept {
  // The function is noexcept, so an exception other than bad_alloc leaving validate would end the
  // program.
  try {
    return validate(modelFacingName, descriptor, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Assigning a fresh value frees the tree and resets the properties pointer with it, so none is
// left pointing into freed memory. Calling it again does no harm.
void deinitValidatedToolSchema(ValidatedToolSchema& schema) noexcept { schema = ValidatedToolSchema{}; }

// Reports the first fault in a fixed order: root, $schema, type, properties, required. Strict adds
// the need for type "object", the search for references, and the stricter reading of required.
std::optional<SchemaRefusal> checkSchemaRoot(const json::Value& value, bool strict) {
  if (!value.isObject()) return refusal(SchemaKeyword::None, SchemaRefusalCode::Malformed);
  if (const json::Value* s = value.find("$schema"); s && !s->isString()) {
    return refusal(SchemaKeyword::Schema, SchemaRefusalCode::Malformed);
  }
  if (strict) {
    const json::Value* type = value.find("type");
    if (type == nullptr) return refusal(SchemaKeyword::Type, SchemaRefusalCode::Malformed);
    // A type that is no string gives an empty optional and compares unequal, so ["object","null"]
    // is Unsupported just like "array". Only a missing type is Malformed.
    if (type->asString() != std::optional<std::string_view>("object")) {
      return refusal(SchemaKeyword::Type, SchemaRefusalCode::Unsupported);
    }
  }
  const json::Value* properties = value.find("properties");
  if (properties) {
    if (!properties->isObject()) return refusal(SchemaKeyword::Properties, SchemaRefusalCode::Malformed);
    if (strict) {
      // The search starts at each property's value, so a top-level property that is merely named
      // "$ref" is not taken for a reference.
      for (const json::Member& m : *properties->asObject()) {
        const SchemaKeyword found = findSchemaReference(m.value);
        if (found != SchemaKeyword::None) return refusal(found, SchemaRefusalCode::Unsupported);
      }
    }
  }
  // Has to follow the properties check, since checkRequired reads properties as an object without
  // testing it.
  if (const json::Value* required = value.find("required")) return checkRequired(*required, properties, strict);
  return std::nullopt;
}

// Returns the first reference met. A member with one of the two names counts whatever its value,
// and within one object $ref goes before $dynamicRef. The explicit stack keeps deep nesting off
// the call stack.
SchemaKeyword findSchemaReference(const json::Value& value) {
  // Depth-first in document order, children pushed in reverse so the first is taken first.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (const json::Value::Object* members = v->asObject()) {
      if (v->find("$ref")) return SchemaKeyword::Ref;
      if (v->find("$dynamicRef")) return SchemaKeyword::DynamicRef;
      for (auto it = members->rbegin(); it != members->rend(); ++it) pending.push_back(&it->value);
    } else if (const json::Value::Array* items = v->asArray()) {
      for (auto it = items->rbegin(); it != items->rend(); ++it) pending.push_back(&*it);
    }
  }
  return SchemaKeyword::None;
}

// Each key and string is measured by itself, not their sum; numbers, booleans and null pass.
// Children are pushed without reversing because the answer is the same whichever bad text is met
// first.
bool checkJsonStringsBounded(const json::Value& value, std::uint64_t maxBytes) {
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (const auto s = v->asString()) {
      if (!isBoundedText(*s, maxBytes)) return false;
    } else if (const json::Value::Object* members = v->asObject()) {
      for (const json::Member& m : *members) {
        if (!isBoundedText(m.key, maxBytes)) return false;
        pending.push_back(&m.value);
      }
    } else if (const json::Value::Array* items = v->asArray()) {
      for (const json::Value& item : *items) pending.push_back(&item);
    }
  }
  return true;
}

// Length is tested first, so text that is both too long and malformed gives ResourceLimit. Empty
// text is accepted.
std::expected<void, Error> validateBoundedText(std::string_view text, std::uint64_t maxBytes) noexcept {
  if (text.size() > maxBytes) return std::unexpected(Error::ResourceLimit);
  if (!isCleanText(text)) return std::unexpected(Error::InvalidValue);
  return {};
}

std::expected<void, Error> validateRequiredBoundedText(std::string_view text, std::uint64_t maxBytes) noexcept {
  // Empty text is a wrong value and not a limit, so it is refused even when maxBytes is 0.
  if (text.empty()) return std::unexpected(Error::InvalidValue);
  return validateBoundedText(text, maxBytes);
}

}  // namespace engine::mcp
