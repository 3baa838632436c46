#include "engine/tools/code_search/install.h"

#include <gtest/gtest.h>

#include "engine/tools/code_search/code_map.h"
#include "engine/tools/code_search/find_symbol.h"
#include "engine/providers/tool_schema.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

TEST(CodeSearchInstall, PutsBothHandlersAndTheCodeMapDescriptionInTheirRows) {
  installCodeSearchToolHandlers();
  const ToolRecord* findSymbol = findBuiltinTool("FindSymbol");
  const ToolRecord* codeMap = findBuiltinTool("CodeMap");
  ASSERT_NE(findSymbol, nullptr);
  ASSERT_NE(codeMap, nullptr);
  EXPECT_EQ(builtinHandler(*findSymbol).outcome, &findSymbolTool);
  EXPECT_EQ(builtinHandler(*codeMap).outcome, &codeMapTool);
  EXPECT_EQ(findSymbol->form, CallingForm::Outcome);
  EXPECT_EQ(codeMap->form, CallingForm::Outcome);
  auto description = codeMap->description({});
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(*description, *describeCodeMapTool({}));
}

// The model sees these definitions: their short descriptions and schemas are fixed texts.
TEST(CodeSearchInstall, TheRowsOfferTheSchemasTheToolsRead) {
  struct Case {
    std::string_view tool;
    std::string_view definition;
  };
  const Case cases[] = {
      {"FindSymbol",
       R"~({"name":"FindSymbol","description":"Find where a symbol is DEFINED across the codebase (SOURCE CODE only). Unlike Grep (which returns all occurrences), this returns only definitions, with file:line and signature. Use this to jump to a function/type/class definition by name when you don't know which file it lives in. Requires an installed language server (kls, pyright, typescript-language-server, gopls, rust-analyzer, clangd); an empty result is qualified when one is unavailable, so `[]` alone means not defined.","input_schema":{"type":"object","properties":{"name":{"type":"string","description":"The symbol name to find the definition of"},"kind":{"type":"string","description":"Optional kind filter","enum":["function","method","struct","enum","union","type","constant","variable","class","interface"]},"path":{"type":"string","description":"Optional directory/glob to scope the search (defaults to cwd)"}},"required":["name"]}})~"},
      {"CodeMap",
       R"~({"name":"CodeMap","description":"Produce a structural outline of source code: functions, types, classes, constants with line numbers and signatures. Operates on SOURCE CODE only (not plain-text, config, JSON, or docs). Pass a file path for one file, or a glob (e.g. src/**/*) to map many files. Far cheaper than reading whole files when you only need to find where things are defined. Requires an installed language server (kls, pyright, typescript-language-server, gopls, rust-analyzer, clangd); when one is unavailable the output says so instead of appearing empty.","input_schema":{"type":"object","properties":{"path":{"type":"string","description":"A file path OR a glob pattern (e.g. src/**/*)"}},"required":["path"]}})~"},
  };
  for (const Case& c : cases) {
    const ToolRecord* row = findBuiltinTool(c.tool);
    ASSERT_NE(row, nullptr) << c.tool;
    providers::ToolDefinition definition = row->definition();
    definition.description = row->shortDescription;
    std::string text;
    providers::writeToolDefinitions(definition, text);
    EXPECT_EQ(text, c.definition) << c.tool;
  }
}

}  // namespace
}  // namespace engine::tools
