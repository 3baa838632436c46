#include "engine/tools/code_search/install.h"

#include <gtest/gtest.h>

#include "engine/tools/code_search/code_map.h"
#include "engine/tools/code_search/find_symbol.h"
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

}  // namespace
}  // namespace engine::tools
