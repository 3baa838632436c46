/*
 * Copies one filled-in tool definition with copyToolDefinition, then changes the source and checks
 * that the copy still holds the first values. The nested schema is compared through a text
 * rendering made before the change, so its properties and flags are covered by one comparison.
 */
#include "engine/skills/plugins/tool_definition.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills::plugins {
namespace {

using ::testing::ElementsAre;

// Puts the schema into one comparable line. An absent additionalProperties gives ap:- whatever its
// value, so absent and an explicit false stay distinct.
std::string schemaText(const ToolInputSchema& schema) {
  std::string text = schema.type + "|";
  providers::writeJsonValue(providers::SchemaValue(schema.properties), text);
  text += schema.propertiesPresent ? "|present|" : "|absent|";
  for (const std::string& r : schema.required) text += r + ",";
  text += schema.additionalProperties.present ? (schema.additionalProperties.value ? "|ap:true" : "|ap:false") : "|ap:-";
  return text;
}

TEST(ToolDefinitionTest, CopyIsDeepAndComplete) {
  int binding = 0;
  ToolDefinition source{
      .name = "lint",
      .description = "Lints one file",
      .inputSchema = {.type = "object",
                      .properties = {{"path", providers::SchemaObject{{"type", "string"}}},
                                     {"fix", providers::SchemaObject{{"type", "boolean"}, {"default", false}}}},
                      .propertiesPresent = true,
                      .required = {"path"},
                      .additionalProperties = {.value = false, .present = true}},
      .nativeRequired = {"native"},
      .binding = &binding,
      .effect = 2,
      .toolClass = 1,
      .flags = 0x80,
  };
  // Has to be taken before the source changes; rendered later it would describe the changed
  // schema.
  const std::string sourceSchema = schemaText(source.inputSchema);

  auto copy = copyToolDefinition(source);
  // An assertion rather than an expectation, because the copy is dereferenced from here on.
  ASSERT_THAT(copy, IsOk());
  // Changing the source afterwards leaves the copy as it was.
  source.name.assign("changed");
  source.description.clear();
  source.inputSchema.properties.clear();
  source.inputSchema.required.push_back("fix");
  source.nativeRequired.clear();

  EXPECT_EQ(copy->name, "lint");
  EXPECT_EQ(copy->description, "Lints one file");
  EXPECT_EQ(schemaText(copy->inputSchema), sourceSchema);
  EXPECT_THAT(copy->inputSchema.required, ElementsAre("path"));
  EXPECT_THAT(copy->nativeRequired, ElementsAre("native"));
  // Compared by address: the copy carries the same pointer and does not duplicate what it points
  // to.
  EXPECT_EQ(copy->binding, &binding);
  EXPECT_EQ(copy->effect, 2);
  EXPECT_EQ(copy->toolClass, 1);
  EXPECT_EQ(copy->flags, 0x80);
}

}  // namespace
}  // namespace engine::skills::plugins
