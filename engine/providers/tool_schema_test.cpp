/*
 * Checks the JSON text that the tool definition and schema writers append to a string, comparing
 * it byte for byte with literal texts. Three small helpers each hand a writer an empty string and
 * return what it appended, so a case is one call and one expected text. The tables at namespace
 * scope are constexpr arrays that the schemas view through spans. The later cases cover single
 * values: how numbers, containers and control characters are spelled, and what survives a trip
 * from parsed JSON into a SchemaValue and back to text.
 */
#include "engine/providers/tool_schema.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace engine::providers {
namespace {

std::string definitionText(const ToolDefinition& d) {
  std::string out;
  writeToolDefinitions(d, out);
  return out;
}

std::string schemaText(const ToolSchema& s) {
  std::string out;
  writeToolSchema(s, out);
  return out;
}

std::string valueText(const SchemaValue& v) {
  std::string out;
  writeJsonValue(v, out);
  return out;
}

// kWriteSchema is constexpr and only views this array, which works because the array has static
// storage. A schema built over a local array must not outlive it.
constexpr std::array<ToolProperty, 2> kWriteProperties = {{
    {.name = "file_path", .type = "string",
     .description = "The absolute path to the file to write"},
    {.name = "content", .type = "string", .description = "The content to write to the file"},
}};
constexpr std::array<std::string_view, 2> kWriteRequired = {"file_path", "content"};
constexpr ToolSchema kWriteSchema{.staticProperties = kWriteProperties, .required = kWriteRequired};

TEST(ToolDefinitions, WriteToolByteExact) {
  const ToolDefinition write{.name = "Write",
                             .description = "Write a file to the local filesystem.",
                             .inputSchema = kWriteSchema};
  // The key order is part of the contract: name, description, input_schema, and inside the schema
  // type, properties, required. No space is written between tokens, so a reordered key or an added
  // blank fails here.
  EXPECT_EQ(definitionText(write),
            R"({"name":"Write","description":"Write a file to the local filesystem.",)"
            R"("input_schema":{"type":"object","properties":{"file_path":{"type":"string",)"
            R"("description":"The absolute path to the file to write"},"content":{"type":)"
            R"("string","description":"The content to write to the file"}},)"
            R"("required":["file_path","content"]}})");
}

TEST(ToolDefinitions, ParameterlessToolAndEmptyDescription) {
  // Empty but given spans. The list of required names is present with no entries, so it is written
  // as [] rather than left out.
  constexpr std::span<const ToolProperty> kNone{};
  constexpr std::span<const std::string_view> kNoNames{};
  // No description is set, yet an ordinary tool still writes the key with an empty string. The
  // server tool in the next test leaves an empty description out.
  const ToolDefinition cronList{.name = "CronList",
                                .inputSchema = {.staticProperties = kNone, .required = kNoNames}};
  EXPECT_EQ(definitionText(cronList),
            R"({"name":"CronList","description":"","input_schema":)"
            R"({"type":"object","properties":{},"required":[]}})");
}

TEST(ToolDefinitions, ServerToolIsSentByTypeAndName) {
  // A serverToolType changes the whole form: type comes first, then the name, and no input_schema
  // is written.
  ToolDefinition search{.name = "web_search", .serverToolType = "web_search_20250305"};
  EXPECT_EQ(definitionText(search), R"({"type":"web_search_20250305","name":"web_search"})");
  // Once it has text, the description follows the name, with its inner quotes escaped.
  search.description = "Search \"the\" web";
  EXPECT_EQ(definitionText(search),
            R"({"type":"web_search_20250305","name":"web_search","description":"Search \"the\" web"})");
}

TEST(ToolSchema, PropertiesRequiredAndAdditionalProperties) {
  struct Case {
    std::string_view name;
    ToolSchema schema;
    std::string_view want;
  };
  constexpr std::span<const std::string_view> kNoNames{};
  // The table separates absent from empty. properties is written in every row, required only when
  // a list is given, even an empty one. In additionalProperties the first value is the one
  // written; the second is true in both rows where the key appears, and the default pair writes
  // nothing.
  const Case cases[] = {
      {"nothing at all", {}, R"({"type":"object","properties":{}})"},
      {"present empty required", {.required = kNoNames},
       R"({"type":"object","properties":{},"required":[]})"},
      {"additionalProperties false", {.additionalProperties = {false, true}},
       R"({"type":"object","properties":{},"additionalProperties":false})"},
      {"additionalProperties true", {.required = kWriteRequired, .additionalProperties = {true, true}},
       R"({"type":"object","properties":{},"required":["file_path","content"],)"
       R"("additionalProperties":true})"},
      {"other type", {.type = "array"}, R"({"type":"array","properties":{}})"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schemaText(c.schema), c.want);
  }
}

// WebSearch-like and nested properties: items by type, object elements with and without
// required names, members of an object property, enums.
constexpr std::array<std::string_view, 2> kModes = {"fast", "deep"};
// Shared by edits, loose and options below. The field "new" has no description, and its expected
// text has no description key, unlike an ordinary tool without one.
constexpr std::array<ToolProperty, 2> kEditFields = {{
    {.name = "old", .type = "string", .description = "Text to replace"},
    {.name = "new", .type = "string"},
}};
constexpr std::array<std::string_view, 1> kOldRequired = {"old"};
// For the elements of an array, an empty list drops the required key, as the "loose" row shows. At
// the top of a schema a given empty list is written as [].
constexpr std::array<std::string_view, 0> kNoRequired = {};
// Each row turns on a different part of the writer. allowed_domains sets nothing about its
// elements and gets no items key; tags gets items from itemsType alone; edits and loose get an
// items object built from itemsProperties.
constexpr std::array<ToolProperty, 7> kNestedProperties = {{
    {.name = "query", .type = "string", .description = "The query"},
    {.name = "allowed_domains", .type = "array"},
    {.name = "tags", .type = "array", .itemsType = "string"},
    {.name = "edits", .type = "array", .itemsProperties = kEditFields, .itemsRequired = kOldRequired},
    {.name = "loose", .type = "array", .itemsProperties = kEditFields, .itemsRequired = kNoRequired},
    {.name = "options", .type = "object", .properties = kEditFields, .required = kOldRequired},
    {.name = "mode", .type = "string", .description = "How", .enumValues = kModes},
}};

TEST(ToolSchema, NestedPropertiesByteExact) {
  const ToolSchema schema{.staticProperties = kNestedProperties};
  EXPECT_EQ(schemaText(schema),
            R"({"type":"object","properties":{)"
            R"("query":{"type":"string","description":"The query"},)"
            R"("allowed_domains":{"type":"array"},)"
            R"("tags":{"type":"array","items":{"type":"string"}},)"
            R"("edits":{"type":"array","items":{"type":"object","properties":{)"
            R"("old":{"type":"string","description":"Text to replace"},"new":{"type":"string"}},)"
            R"("required":["old"]}},)"
            R"("loose":{"type":"array","items":{"type":"object","properties":{)"
            R"("old":{"type":"string","description":"Text to replace"},"new":{"type":"string"}}}},)"
            R"("options":{"type":"object","properties":{)"
            R"("old":{"type":"string","description":"Text to replace"},"new":{"type":"string"}},)"
            R"("required":["old"]},)"
            R"("mode":{"type":"string","description":"How","enum":["fast","deep"]}}})");
}

TEST(ToolSchema, EmptyEnumAndEscapedTexts) {
  // An enum list that is given but empty is written as [], while the properties above that set no
  // list have no enum key.
  constexpr std::array<std::string_view, 0> kNoValues = {};
  const std::array<ToolProperty, 1> props = {{
      {.name = "a\"b", .type = "string", .description = "line\nbreak\\", .enumValues = kNoValues},
  }};
  EXPECT_EQ(schemaText({.staticProperties = props}),
            R"({"type":"object","properties":{"a\"b":{"type":"string",)"
            R"("description":"line\nbreak\\","enum":[]}}})");
}

TEST(ToolSchema, DynamicPropertiesAreWrittenBackVerbatim) {
  // zeta stands before alpha to show that insertion order is kept, not sorted. SchemaNumberText
  // carries its digits as text, so 1.0e3 comes back as spelled, where a double would be written as
  // 1000.
  const SchemaObject properties = {
      {"zeta", SchemaObject{{"type", "string"}, {"default", "x\"y"}}},
      {"alpha", SchemaObject{{"type", "number"}, {"minimum", 1.5}, {"maximum", std::int64_t{-42}}}},
      {"list", SchemaArray{nullptr, true, false, SchemaNumberText{"1.0e3"}}},
  };
  EXPECT_EQ(schemaText({.dynamicProperties = &properties}),
            R"({"type":"object","properties":{)"
            R"("zeta":{"type":"string","default":"x\"y"},)"
            R"("alpha":{"type":"number","minimum":1.5,"maximum":-42},)"
            R"("list":[null,true,false,1.0e3]}})");
  // Static properties win over dynamic ones.
  EXPECT_EQ(schemaText({.dynamicProperties = &properties,
                        .staticProperties = std::span<const ToolProperty>{}}),
            R"({"type":"object","properties":{}})");
}

TEST(JsonValue, FloatsInPlainDecimal) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Whole values lose their fraction, and 1e21 and 1e-7 get all their zeros instead of an
  // exponent. 0.1 must come out as the short form, not as the long decimal expansion of its binary
  // value.
  const Case cases[] = {
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(valueText(c.value), c.want);
  }
  // JSON has no spelling for these; null keeps the body valid.
  EXPECT_EQ(valueText(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(valueText(std::numeric_limits<double>::quiet_NaN()), "null");
  // The largest double is written out in full.
  EXPECT_EQ(valueText(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(JsonValue, IntegersAndNestedContainers) {
  // The smallest int64 has no positive counterpart in the same type, so a writer that negated it
  // before printing the digits would overflow.
  EXPECT_EQ(valueText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(valueText(std::int64_t{0}), "0");
  EXPECT_EQ(valueText(SchemaArray{}), "[]");
  EXPECT_EQ(valueText(SchemaObject{}), "{}");
  EXPECT_EQ(valueText(SchemaObject{{"b", SchemaArray{SchemaObject{{"a", 1}}}}, {"a", "\x01"}}),
            R"({"b":[{"a":1}],"a":"\u0001"})");
}

TEST(JsonValue, FromAParsedDocumentKeepsOrderFloatsAndBigIntegers) {
  // The numbers sit at the edges: 9007199254740993 is 2^53 + 1, which a double would round to
  // ...992, and 18446744073709551615 is 2^64 - 1, beyond int64.
  const auto parsed = platform::json::parse(
      R"({"z":{"type":"integer","maximum":9007199254740993},"a":{"enum":[1.0,2e3,-7,"q\"",null,true]},)"
      R"("big":18446744073709551615,"f":[1.5,1E21,1e-7,0.10,-2.50e1]})");
  // ASSERT ends the test here, because the next line dereferences the result.
  ASSERT_TRUE(parsed.has_value());
  const SchemaValue value = schemaValueFromJson(*parsed);
  const auto* object = std::get_if<SchemaObject>(&value.value);
  ASSERT_NE(object, nullptr);
  // Fractions and exponents are normalised on this path: 1.0 becomes 1, 2e3 becomes 2000, 0.10
  // becomes 0.1 and -2.50e1 becomes -25. Both big integers keep every digit.
  EXPECT_EQ(schemaText({.dynamicProperties = object}),
            R"({"type":"object","properties":{"z":{"type":"integer","maximum":9007199254740993},)"
            R"("a":{"enum":[1,2000,-7,"q\"",null,true]},"big":18446744073709551615,)"
            R"("f":[1.5,1000000000000000000000,0.0000001,0.1,-25]}})");
  // Entry 0 is "z" and its entry 1 is "maximum". The text alone could not tell how the number is
  // held, so this checks that it is an int64.
  const auto* exact = std::get_if<std::int64_t>(
      &std::get<SchemaObject>((*object)[0].second.value)[1].second.value);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(*exact, 9007199254740993);
}

TEST(ImageOmittedNotice, RawText) {
  // The string starts non-empty to show that the notice is appended, with no separator, and does
  // not replace what was there.
  std::string out = "x";
  appendImageOmittedNotice("image/png", out);
  EXPECT_EQ(out,
            "x[image (image/png) was read successfully but omitted: this model does not support "
            "image input]");
}

}  // namespace
}  // namespace engine::providers
