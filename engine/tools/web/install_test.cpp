#include "engine/tools/web/install.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/providers/tool_schema.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

TEST(WebInstall, WebFetchGetsItsOutcomeHandlerAndKeepsItsSchema) {
  installWebToolHandlers();
  const ToolRecord* row = findBuiltinTool("WebFetch");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->form, CallingForm::Outcome);
  const ToolHandler handler = builtinHandler(*row);
  EXPECT_NE(handler.outcome, nullptr);
  EXPECT_EQ(handler.text, nullptr);
  EXPECT_EQ(row->shortDescription,
            "Fetch a URL and return its text content (HTML stripped). Use for reading web pages, "
            "API docs, articles.");
  std::string schema;
  providers::writeToolSchema(row->schema, schema);
  EXPECT_EQ(schema,
            R"~({"type":"object","properties":{"url":{"type":"string","description":"The URL to )~"
            R"~(fetch content from"},"prompt":{"type":"string","description":"Optional note about )~"
            R"~(what you're looking for (currently NOT applied server-side — the full page text is )~"
            R"~(returned for you to analyze directly)."}},"required":["url"]})~");
}

}  // namespace
}  // namespace engine::tools
