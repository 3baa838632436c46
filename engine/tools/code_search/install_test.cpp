/*
 * Checks what a caller sees in the built-in table for the code-search tools: which function serves
 * a row, what its description builder returns, and the exact definition text written from it. The
 * first two tests run the installation themselves before they look up rows, so neither depends on
 * the other having run first. The third compares names, short descriptions and schemas with
 * literal JSON and makes no installation call.
 */
#include "engine/tools/code_search/install.h"

#include <gtest/gtest.h>

#include "engine/tools/code_search/code_map.h"
#include "engine/tools/code_search/find_symbol.h"
#include "engine/tools/code_search/glob_tool.h"
#include "engine/tools/code_search/grep_tool.h"
#include "engine/providers/tool_schema.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

// Handlers are compared as function pointers, so a wrapper with the same behaviour would fail
// here. The calling form is checked as well, because a row must be marked Outcome to match the
// outcome member that the installation fills.
TEST(CodeSearchInstall, PutsBothHandlersAndTheCodeMapDescriptionInTheirRows) {
  installCodeSearchToolHandlers();
  const ToolRecord* findSymbol = findBuiltinTool("FindSymbol");
  const ToolRecord* codeMap = findBuiltinTool("CodeMap");
  // ASSERT rather than EXPECT: a missing row has to end the test here, since the lines below
  // dereference both pointers.
  ASSERT_NE(findSymbol, nullptr);
  ASSERT_NE(codeMap, nullptr);
  EXPECT_EQ(builtinHandler(*findSymbol).outcome, &findSymbolTool);
  EXPECT_EQ(builtinHandler(*codeMap).outcome, &codeMapTool);
  EXPECT_EQ(findSymbol->form, CallingForm::Outcome);
  EXPECT_EQ(codeMap->form, CallingForm::Outcome);
  // The row's description is compared by its text, with the same empty options on both sides, so
  // the test holds no copy of the wording and survives an edit to it.
  auto description = codeMap->description({});
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(*description, *describeCodeMapTool({}));
}

// Goes further than the CodeMap check above: the options must also reach the builder through the
// row, which takes a description that changes with them.
TEST(CodeSearchInstall, PutsGrepAndGlobWithTheirDescriptionsInTheirRows) {
  installCodeSearchToolHandlers();
  ToolSetOptions options;
  // These names make the two descriptions differ from those built with default options. The
  // EXPECT_NE at the end of the loop needs that difference.
  options.offeredToolNames = {"Grep", "Glob", "Agent"};
  const struct {
    std::string_view tool;
    OutcomeToolHandler handler;
    DescriptionBuilder builder;
  } rows[] = {{"Grep", &grepTool, &describeGrepTool}, {"Glob", &globTool, &describeGlobTool}};
  // The tool name is streamed into each check because both rows share the same lines, and a
  // failure would otherwise not say which one broke.
  for (const auto& r : rows) {
    const ToolRecord* row = findBuiltinTool(r.tool);
    ASSERT_NE(row, nullptr) << r.tool;
    EXPECT_EQ(builtinHandler(*row).outcome, r.handler) << r.tool;
    EXPECT_EQ(row->form, CallingForm::Outcome) << r.tool;
    auto description = row->description(options);
    ASSERT_TRUE(description.has_value()) << r.tool;
    EXPECT_EQ(*description, *r.builder(options)) << r.tool;
    // Gives the comparison above its force: if the text were the same with and without options, a
    // row that dropped its options would still pass.
    EXPECT_NE(*description, *r.builder(ToolSetOptions{})) << r.tool;
  }
}

// The model sees these definitions: their short descriptions and schemas are fixed texts.
TEST(CodeSearchInstall, TheRowsOfferTheSchemasTheToolsRead) {
  // Both views point at string literals, which last for the whole program, so the table can hold
  // them without copying.
  struct Case {
    std::string_view tool;
    std::string_view definition;
  };
  // The raw strings need the ~ delimiter because the texts contain a closing parenthesis followed
  // by a quote, as in "(defaults to cwd)", which would end a plain raw string early. Each literal
  // is one unbroken line, since a line break inside it would become part of the expected text.
  const Case cases[] = {
      {"FindSymbol",
       R"~({"name":"FindSymbol","description":"Find where a symbol is DEFINED across the codebase (SOURCE CODE only). Unlike Grep (which returns all occurrences), this returns only definitions, with file:line and signature. Use this to jump to a function/type/class definition by name when you don't know which file it lives in. Requires an installed language server (kls, pyright, typescript-language-server, gopls, rust-analyzer, clangd); an empty result is qualified when one is unavailable, so `[]` alone means not defined.","input_schema":{"type":"object","properties":{"name":{"type":"string","description":"The symbol name to find the definition of"},"kind":{"type":"string","description":"Optional kind filter","enum":["function","method","struct","enum","union","type","constant","variable","class","interface"]},"path":{"type":"string","description":"Optional directory/glob to scope the search (defaults to cwd)"}},"required":["name"]}})~"},
      {"CodeMap",
       R"~({"name":"CodeMap","description":"Produce a structural outline of source code: functions, types, classes, constants with line numbers and signatures. Operates on SOURCE CODE only (not plain-text, config, JSON, or docs). Pass a file path for one file, or a glob (e.g. src/**/*) to map many files. Far cheaper than reading whole files when you only need to find where things are defined. Requires an installed language server (kls, pyright, typescript-language-server, gopls, rust-analyzer, clangd); when one is unavailable the output says so instead of appearing empty.","input_schema":{"type":"object","properties":{"path":{"type":"string","description":"A file path OR a glob pattern (e.g. src/**/*)"}},"required":["path"]}})~"},
      {"Grep",
       R"~({"name":"Grep","description":"Search for patterns in files, or inside a recovered tool-result artifact, using ripgrep","input_schema":{"type":"object","properties":{"pattern":{"type":"string","description":"The regular expression pattern to search for in file contents"},"path":{"type":"string","description":"File or directory to search in (defaults to cwd)"},"artifact_id":{"type":"string","description":"Search a recovered tool-result artifact instead of a path. Use the sha256 artifact_id from a truncated result to find the part you need in one call, rather than paging it with ReadArtifact. Mutually exclusive with path; output_mode must be content or count"},"glob":{"type":"string","description":"Glob pattern to filter files (e.g. *.kiln)"},"output_mode":{"type":"string","description":"Output mode","enum":["content","files_with_matches","count"]},"-i":{"type":"boolean","description":"Case insensitive search"},"-n":{"type":"boolean","description":"Show line numbers (content mode)"}},"required":["pattern"]}})~"},
      {"Glob",
       R"~({"name":"Glob","description":"Find files matching a glob pattern","input_schema":{"type":"object","properties":{"pattern":{"type":"string","description":"The glob pattern to match files against (e.g. **/*.kiln)"},"path":{"type":"string","description":"The directory to search in (defaults to cwd)"}},"required":["pattern"]}})~"},
  };
  for (const Case& c : cases) {
    const ToolRecord* row = findBuiltinTool(c.tool);
    ASSERT_NE(row, nullptr) << c.tool;
    providers::ToolDefinition definition = row->definition();
    // The row's short description replaces whatever the definition carried, so the expected text
    // does not depend on a description builder or on the options it would be given.
    definition.description = row->shortDescription;
    std::string text;
    providers::writeToolDefinitions(definition, text);
    // A plain string comparison: key order, spacing and escaping count as much as the wording, so
    // a reordered schema property fails too.
    EXPECT_EQ(text, c.definition) << c.tool;
  }
}

}  // namespace
}  // namespace engine::tools
