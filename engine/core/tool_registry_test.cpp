/*
 * Checks how buildToolDescriptions chooses the text for each entry in a list. A built-in entry
 * gets the text its table row builds from the offered names, while a host entry keeps its stored
 * description. The tests assemble the lists by hand, without a registry, and compare results by
 * position with the builders called directly. One test installs the code search handlers first;
 * the other creates and destroys a Runtime.
 */
#include "engine/core/tool_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_table.h"
#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/tools/agents/agent_definitions.h"
#include "engine/tools/code_search/glob_tool.h"
#include "engine/tools/code_search/grep_tool.h"
#include "engine/tools/code_search/install.h"

namespace engine::core {
namespace {

// An unknown name fails the test through EXPECT_NE but does not stop it, so the null check below
// keeps the description from reading through a null row.
ToolRegistryEntry builtinEntry(std::string_view name) {
  const tools::ToolRecord* row = tools::findBuiltinTool(name);
  EXPECT_NE(row, nullptr) << name;
  return ToolRegistryEntry{.name = std::string(name),
                           .description = row != nullptr ? std::string(row->shortDescription) : "",
                           .row = row,
                           .kind = ToolEntryKind::Builtin,
                           .tableRow = true};
}

TEST(BuildToolDescriptions, BuiltinRowsSeeTheOfferedNamesAndOtherEntriesKeepTheirOwn) {
  tools::installCodeSearchToolHandlers();
  const ToolRegistryEntry grep = builtinEntry("Grep");
  const ToolRegistryEntry glob = builtinEntry("Glob");
  const ToolRegistryEntry read = builtinEntry("Read");
  ToolRegistryEntry agent{.name = "Agent", .description = "A host's agent tool.", .kind = ToolEntryKind::HostBuffered};

  tools::ToolSetOptions offered;
  offered.offeredToolNames = {"Grep", "Glob", "Read", "Agent"};
  const std::vector<const ToolRegistryEntry*> withAgent = {&grep, &glob, &read, &agent};
  auto described = buildToolDescriptions(withAgent);
  ASSERT_TRUE(described.has_value());
  ASSERT_EQ(described->size(), 4u);
  EXPECT_EQ((*described)[0], *tools::describeGrepTool(offered));
  EXPECT_EQ((*described)[1], *tools::describeGlobTool(offered));
  EXPECT_EQ((*described)[2], *read.row->description(offered));
  EXPECT_EQ((*described)[3], "A host's agent tool.");

  // Grep and Glob are still offered here, yet their texts must equal those for default options: of
  // the names in these lists, only Agent may change them.
  const std::vector<const ToolRegistryEntry*> withoutAgent = {&grep, &glob};
  auto plain = buildToolDescriptions(withoutAgent);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], *tools::describeGrepTool(tools::ToolSetOptions{}));
  EXPECT_NE((*plain)[0], (*described)[0]);
  EXPECT_EQ((*plain)[1], *tools::describeGlobTool(tools::ToolSetOptions{}));
}

TEST(BuildToolDescriptions, ARuntimeInstallsTheTaskRowsTextAndAHostToolOfThatNameKeepsItsOwn) {
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  ASSERT_NE(abi, nullptr);
  RuntimeConfigV1 config{};
  config.struct_size = RUNTIME_CONFIG_V1_SIZE;
  Runtime* runtime = nullptr;
  AbiBuffer error{};
  ASSERT_EQ(abi->runtime->createRuntime(&config, nullptr, &runtime, &error), 0u) << takeText(error);
  ASSERT_EQ(abi->runtime->destroyRuntime(runtime, &error), 0u) << takeText(error);

  // The Runtime is already destroyed, so the Task text it installed has to outlast it.
  const ToolRegistryEntry task = builtinEntry("Task");
  const ToolRegistryEntry read = builtinEntry("Read");
  const ToolRegistryEntry hostTask{.name = "Task", .description = "The host's own Task.", .kind = ToolEntryKind::HostBuffered};
  const std::vector<const ToolRegistryEntry*> builtin = {&read, &task};
  auto described = buildToolDescriptions(builtin);
  ASSERT_TRUE(described.has_value());
  ASSERT_EQ(described->size(), 2u);
  EXPECT_EQ((*described)[0], *read.row->description(tools::ToolSetOptions{}));
  EXPECT_EQ((*described)[1], *tools::agents::describeTaskTool(tools::ToolSetOptions{}));
  // Both sides of the comparison above come from the same builder, so the fixed length is what
  // catches a change in the text itself.
  EXPECT_EQ((*described)[1].size(), 816u);

  // The host entry shares its name with a table row, which shows that the choice follows the entry
  // and not the name.
  const std::vector<const ToolRegistryEntry*> hosted = {&read, &hostTask};
  described = buildToolDescriptions(hosted);
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ((*described)[1], "The host's own Task.");
}

}  // namespace
}  // namespace engine::core
