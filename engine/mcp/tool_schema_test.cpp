/*
 * Drives schema admission through small tables of JSON texts and expected outcomes. validateText
 * wraps an input schema and an optional output schema in a tools/list entry and runs the full
 * validation under kLimits; refusalOf then reduces the result to an optional refusal that a row
 * can compare. A test first asserts that the call itself returned a result, and only then looks at
 * whether the schema was admitted. The reference search, the keyword texts and the bounded-text
 * checks are called directly, so their rules show without the earlier admission steps. The tests
 * share only constants and stateless helpers, so their order does not matter.
 */
#include "engine/mcp/tool_schema.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using K = SchemaKeyword;
using C = SchemaRefusalCode;

// The table rows are sized against these numbers: twenty nested arrays exceed maxDepth 16 in a
// text far shorter than 256 bytes, so that row is refused by the JSON limits and not by the
// length. Changing a limit means checking the rows that sit near it.
constexpr SchemaLimits kLimits{
    .json = {.maxMembers = 64, .maxTokens = 4096, .maxValues = 4096, .maxDepth = 16},
    .maxTextBytes = 256,
};

// An admitted schema gives nullopt, which is also how a Case row spells acceptance, so one
// equality covers both outcomes.
std::optional<SchemaRefusal> refusalOf(const SchemaValidation& v) {
  if (const auto* r = std::get_if<SchemaRefusal>(&v)) return *r;
  return std::nullopt;
}

// The default nullopt means the server sent no output schema. That differs from an empty output
// text, which counts as sent and is refused with OverLimit.
std::expected<SchemaValidation, Error> validateText(std::string_view input,
                                                    std::optional<std::string_view> output = std::nullopt,
                                                    const SchemaLimits& limits = kLimits) {
  // The entry only borrows its texts, so input and output must outlive the validation call, as
  // they do here.
  const ToolListEntry entry{.name = "tool", .title = "", .description = "", .inputSchema = input,
                            .outputSchema = output};
  return validateToolInputSchema("mcp__srv__tool", entry, limits);
}

struct Case {
  const char* name;
  std::string input;
  // Absent and empty are separate inputs: {} skips the output checks, while std::string("") runs
  // them and fails on length.
  std::optional<std::string> output;
  std::optional<SchemaRefusal> want;  // none: accepted
};

TEST(ValidateToolInputSchema, AdmitsOrRefusesAsTheTableSays) {
  // The reference sits below an object and an array, so finding it takes a walk through both
  // kinds. The same text serves as an output schema further down, where the non-strict root check
  // admits it.
  const std::string refInProperty = R"({"type":"object","properties":{"a":{"items":[{"$ref":"#/x"}]}}})";
  // The whole text is 32 + 257 + 6 = 295 bytes, past the 256 allowed, so it is refused as {None,
  // OverLimit} before its keys are looked at. Text and keys share one limit, hence no {Properties,
  // Malformed} here.
  const std::string longKey = "{\"type\":\"object\",\"properties\":{\"" + std::string(257, 'k') + "\":{}}}";
  // At 32 + 200 + 6 = 238 bytes both the text and its key stay within 256.
  const std::string nearlyLongKey = "{\"type\":\"object\",\"properties\":{\"" + std::string(200, 'k') + "\":{}}}";
  const Case cases[] = {
      {"type object alone", R"({"type":"object"})", {}, {}},
      {"the empty text", "", {}, SchemaRefusal{K::None, C::OverLimit}},
      {"a text past max_text_bytes", std::string(257, ' ') + "{}", {}, SchemaRefusal{K::None, C::OverLimit}},
      {"not JSON", R"({"type":)", {}, SchemaRefusal{K::None, C::Malformed}},
      {"past a JSON limit", "{\"type\":\"object\",\"properties\":{\"a\":" + std::string(20, '[') +
                                std::string(20, ']') + "}}",
       {}, SchemaRefusal{K::None, C::OverLimit}},
      {"a duplicate key, refused by the parser", R"({"type":"object","type":"object"})", {},
       SchemaRefusal{K::None, C::Malformed}},
      {"not an object", "[]", {}, SchemaRefusal{K::None, C::Malformed}},
      {"$schema not a string", R"({"$schema":1,"type":"object"})", {}, SchemaRefusal{K::Schema, C::Malformed}},
      {"an empty object", "{}", {}, SchemaRefusal{K::Type, C::Malformed}},
      {"type array", R"({"type":"array"})", {}, SchemaRefusal{K::Type, C::Unsupported}},
      {"type not a string", R"({"type":["object"]})", {}, SchemaRefusal{K::Type, C::Unsupported}},
      {"properties not an object", R"({"type":"object","properties":[]})", {},
       SchemaRefusal{K::Properties, C::Malformed}},
      {"a $ref inside a property", refInProperty, {}, SchemaRefusal{K::Ref, C::Unsupported}},
      {"a $dynamicRef inside a property", R"({"type":"object","properties":{"a":{"$dynamicRef":"#x"}}})", {},
       SchemaRefusal{K::DynamicRef, C::Unsupported}},
      {"$ref found before $dynamicRef in one object",
       R"({"type":"object","properties":{"a":{"$dynamicRef":"#x","$ref":"#y"}}})", {},
       SchemaRefusal{K::Ref, C::Unsupported}},
      {"a $ref at the root is no property's", R"({"type":"object","$ref":"#x"})", {}, {}},
      {"required not an array", R"({"type":"object","properties":{"a":{}},"required":"a"})", {},
       SchemaRefusal{K::Required, C::Malformed}},
      {"required names a missing property", R"({"type":"object","properties":{"a":{}},"required":["b"]})", {},
       SchemaRefusal{K::Required, C::Unsupported}},
      {"required names one property twice", R"({"type":"object","properties":{"a":{}},"required":["a","a"]})",
       {}, SchemaRefusal{K::Required, C::Malformed}},
      {"required holds a number", R"({"type":"object","properties":{"a":{}},"required":[1]})", {},
       SchemaRefusal{K::Required, C::Malformed}},
      {"required without properties", R"({"type":"object","required":["a"]})", {},
       SchemaRefusal{K::Required, C::Unsupported}},
      {"required without properties, a number first", R"({"type":"object","required":[1]})", {},
       SchemaRefusal{K::Required, C::Malformed}},
      {"an empty required without properties", R"({"type":"object","required":[]})", {}, {}},
      {"a property key past max_text_bytes", longKey, {}, SchemaRefusal{K::None, C::OverLimit}},
      {"a property string with a control escape", R"({"type":"object","properties":{"a":{"d":"x\u0001"}}})",
       {}, SchemaRefusal{K::Properties, C::Malformed}},
      {"a property string with a tab escape", R"({"type":"object","properties":{"a":{"d":"x\ty"}}})", {}, {}},
      {"a property key within the limit", nearlyLongKey, {}, {}},
      {"a required name with a control escape",
       R"({"type":"object","properties":{"a\u0002":{}},"required":["a\u0002"]})", {},
       SchemaRefusal{K::Properties, C::Malformed}},
      // Output schemas: the same admission, the root check not strict, then dropped.
      {"an output schema with a $ref", R"({"type":"object"})", refInProperty, {}},
      {"an output schema without type", R"({"type":"object"})", std::string("{}"), {}},
      {"an empty output schema", R"({"type":"object"})", std::string(""), SchemaRefusal{K::None, C::OverLimit}},
      {"an output schema not JSON", R"({"type":"object"})", std::string("{"), SchemaRefusal{K::None, C::Malformed}},
      {"an output schema not an object", R"({"type":"object"})", std::string("1"),
       SchemaRefusal{K::None, C::Malformed}},
      {"an output schema's required holds a number", R"({"type":"object"})", std::string(R"({"required":[1]})"),
       SchemaRefusal{K::Required, C::Malformed}},
      {"an output schema's required without properties", R"({"type":"object"})",
       std::string(R"({"required":["a"]})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> output;
    // Tests presence, not emptiness, so the empty output schema still reaches the validator. The
    // view points into the row, which outlives the call.
    if (c.output) output = *c.output;
    const auto got = validateText(c.input, output);
    // Must stop the test on an error, because the next line dereferences the expected.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(refusalOf(*got), c.want);
  }
}

TEST(ValidateToolInputSchema, KeepsRequiredNamesPropertiesAndTheSwitch) {
  auto got = validateText(
      R"({"type":"object","properties":{"b":{"type":"string"},"a":{}},"required":["b","a"],"additionalProperties":false})");
  ASSERT_THAT(got, IsOk());
  auto* schema = std::get_if<ValidatedToolSchema>(&*got);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->modelFacingName, "mcp__srv__tool");
  EXPECT_EQ(schema->type, "object");
  // Document order, not sorted: "b" comes first in the text.
  EXPECT_THAT(schema->required, testing::ElementsAre("b", "a"));
  ASSERT_TRUE(schema->propertiesPresent);
  ASSERT_NE(schema->properties, nullptr);
  EXPECT_EQ(schema->properties->size(), 2u);
  // Compares addresses: properties must be the node inside tree, not an equal copy.
  EXPECT_EQ(schema->properties, schema->tree->find("properties"));
  // An explicit false is {true, false}, distinct from the {false, false} of a missing keyword.
  EXPECT_EQ(schema->additionalProperties, (AdditionalProperties{true, false}));

  // The view stays valid when the schema moves.
  ValidatedToolSchema moved = std::move(*schema);
  // Reads through the pointer after the move. Moving hands over ownership of the tree without
  // relocating its nodes, while the raw pointer is simply copied; the moved-from schema is
  // therefore not used again.
  EXPECT_EQ(moved.properties->find("b")->find("type")->asString(), std::optional<std::string_view>("string"));
  // Both members have to be cleared, since properties would otherwise point into a freed tree.
  deinitValidatedToolSchema(moved);
  EXPECT_EQ(moved.tree, nullptr);
  EXPECT_EQ(moved.properties, nullptr);
}

TEST(ValidateToolInputSchema, RecordsAdditionalPropertiesOnlyAsABoolean) {
  // A string or an object here does not cause a refusal; it is recorded exactly like an absent
  // keyword.
  const struct {
    const char* text;
    AdditionalProperties want;
  } cases[] = {
      {R"({"type":"object","additionalProperties":"no"})", {false, false}},
      {R"({"type":"object","additionalProperties":{}})", {false, false}},
      {R"({"type":"object","additionalProperties":true})", {true, true}},
      {R"({"type":"object"})", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = validateText(c.text);
    ASSERT_THAT(got, IsOk());
    const auto* schema = std::get_if<ValidatedToolSchema>(&*got);
    ASSERT_NE(schema, nullptr);
    EXPECT_FALSE(schema->propertiesPresent);
    EXPECT_EQ(schema->additionalProperties, c.want);
  }
}

TEST(ValidateToolInputSchema, TakesTheDescriptionThenTheTitleThenTheName) {
  // An empty string counts as missing, so the choice falls through to the next source.
  const struct {
    const char* title;
    const char* description;
    const char* want;
  } cases[] = {{"T", "D", "D"}, {"T", "", "T"}, {"", "", "tool"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const ToolListEntry entry{.name = "tool", .title = c.title, .description = c.description,
                              .inputSchema = R"({"type":"object"})", .outputSchema = std::nullopt};
    // The model-facing name "m" differs from the entry name "tool", so the last row shows which of
    // them is the fallback.
    const auto got = validateToolInputSchema("m", entry, kLimits);
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(std::holds_alternative<ValidatedToolSchema>(*got));
    EXPECT_EQ(std::get<ValidatedToolSchema>(*got).description, c.want);
  }
}

TEST(FindSchemaReference, SearchesObjectsBeforeTheirValuesInDocumentOrder) {
  // In the first row the root has no reference key, so its values are searched in order and "a"
  // wins although "$ref" follows in "b". In the second the root's own "$dynamicRef" beats the
  // "$ref" nested earlier in the text. The third finishes the inner array before the next element
  // and ignores that the value is a number. In the last, "$ref" is an array string, not a key.
  const struct {
    const char* text;
    SchemaKeyword want;
  } cases[] = {
      {R"({"a":{"$dynamicRef":"x"},"b":{"$ref":"y"}})", K::DynamicRef},
      {R"({"a":{"$ref":"x"},"$dynamicRef":"y"})", K::DynamicRef},
      {R"([[{"$ref":1}],{"$dynamicRef":2}])", K::Ref},
      {R"({"a":["$ref",{"b":null}]})", K::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = platform::json::parse(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(findSchemaReference(*value), c.want);
  }
}

// Covers each enumerator, so a new keyword needs a line here too.
TEST(SchemaKeywordText, NamesEachKeyword) {
  EXPECT_EQ(schemaKeywordText(K::None), "");
  EXPECT_EQ(schemaKeywordText(K::Schema), "$schema");
  EXPECT_EQ(schemaKeywordText(K::Type), "type");
  EXPECT_EQ(schemaKeywordText(K::Properties), "properties");
  EXPECT_EQ(schemaKeywordText(K::Required), "required");
  EXPECT_EQ(schemaKeywordText(K::Ref), "$ref");
  EXPECT_EQ(schemaKeywordText(K::DynamicRef), "$dynamicRef");
}

TEST(ValidateBoundedText, RefusesLongTextsBadUtf8AndControlBytes) {
  // The limit is 8 bytes, inclusive. Nine \x01 bytes break both rules and give ResourceLimit,
  // which fixes the length check as the first one. \xC3\xA9 is a complete two-byte sequence, while
  // \xC3 alone is cut short. Only the empty text separates the two validators.
  const struct {
    const char* name;
    std::string text;
    std::optional<Error> want;
    std::optional<Error> wantRequired;
  } cases[] = {
      {"empty", "", {}, Error::InvalidValue},
      {"at the limit", std::string(8, 'a'), {}, {}},
      {"one past", std::string(9, 'a'), Error::ResourceLimit, Error::ResourceLimit},
      {"tab, line feed, carriage return", "a\t\n\r", {}, {}},
      {"a control byte", "a\x1f", Error::InvalidValue, Error::InvalidValue},
      {"DEL and above pass", "\x7f\xC3\xA9", {}, {}},
      {"invalid UTF-8", "\xC3", Error::InvalidValue, Error::InvalidValue},
      {"too long before bad bytes", "\x01\x01\x01\x01\x01\x01\x01\x01\x01", Error::ResourceLimit,
       Error::ResourceLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No expected error means the text must pass; the same rule applies to wantRequired below.
    if (c.want) {
      EXPECT_THAT(validateBoundedText(c.text, 8), ErrorIs(*c.want));
    } else {
      EXPECT_THAT(validateBoundedText(c.text, 8), IsOk());
    }
    if (c.wantRequired) {
      EXPECT_THAT(validateRequiredBoundedText(c.text, 8), ErrorIs(*c.wantRequired));
    } else {
      EXPECT_THAT(validateRequiredBoundedText(c.text, 8), IsOk());
    }
  }
}

}  // namespace
}  // namespace engine::mcp
