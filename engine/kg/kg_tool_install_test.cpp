/*
 * Checks that installing the memory tools puts the expected handler functions into their rows of
 * the built-in table.
 */
#include "engine/kg/kg_tool_install.h"

#include <gtest/gtest.h>

#include "engine/kg/kg_context.h"
#include "engine/kg/kg_recall.h"
#include "engine/kg/kg_remember.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

TEST(KgToolInstall, TheMemoryToolRowsRunTheirHandlers) {
  installKgToolHandlers();
  struct Case {
    std::string_view name;
    TextToolHandler want;
  };
  for (const Case& c : {Case{"KgRecall", &runKgRecall}, Case{"KgContext", &kgContextToolHandler},
                      Case{"KgRemember", &runKgRemember}}) {
    SCOPED_TRACE(c.name);
    const ToolRecord* row = findBuiltinTool(c.name);
    // A missing row must stop the test here, since the next line dereferences it. Handlers are
    // compared by function address and are not run.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(builtinHandler(*row).text, c.want);
  }
}

}  // namespace
}  // namespace engine::tools
