// Shared pieces of the tests that drive installed tools through the executor: a fixture with a
// fresh working folder and a context rooted in it, one call run to completion, and readers for
// the tool definitions a tool list sends (a row's definition text, an object's keys in order, an
// array's strings).
//
// A call that does not complete (an executor error, a pending request, a withdrawn call) fails
// the calling test and gives an empty CompletedCall, so the checks that follow fail as well
// instead of reading a value that is not there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/providers/tool_schema.h"
#include "engine/tools/core/executor.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"
#include "platform/json/value.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::tool_testing {

// Runs one call through the executor and gives its completed result.
inline CompletedCall runToCompletion(const ToolContext& context, std::string_view name,
                                     std::string_view input, std::string_view callId = "toolu_1",
                                     std::string_view requestId = "req_00000001") {
  auto result = executeTool(context, name, input, callId, requestId);
  EXPECT_TRUE(result.has_value()) << name;
  if (!result || !std::holds_alternative<CompletedCall>(*result)) {
    ADD_FAILURE() << name << ": not a completed call";
    return {};
  }
  return std::move(std::get<CompletedCall>(*result));
}

// The member names of a JSON object in their order; none for anything else.
inline std::vector<std::string_view> keysOf(const platform::json::Value& object) {
  std::vector<std::string_view> keys;
  if (const auto* members = object.asObject()) {
    for (const auto& member : *members) keys.push_back(member.key);
  }
  return keys;
}

// The items of a JSON array of strings ("?" for an item that is not a string); none for a
// missing value or anything but an array.
inline std::vector<std::string_view> stringsOf(const platform::json::Value* array) {
  std::vector<std::string_view> items;
  if (array == nullptr || array->asArray() == nullptr) return items;
  for (const auto& item : *array->asArray()) items.push_back(item.asString().value_or("?"));
  return items;
}

// A built-in row's definition as a tool list sends it, with the description the model sees.
inline std::string definitionText(std::string_view name) {
  const ToolRecord* row = findBuiltinTool(name);
  EXPECT_NE(row, nullptr) << name;
  if (row == nullptr) return {};
  auto description = row->description(ToolSetOptions{});
  EXPECT_TRUE(description.has_value()) << name;
  std::string text;
  providers::writeToolDefinitions(row->definition(description.value_or("")), text);
  return text;
}

// A fresh working folder per test and a context rooted in it with a 64 KiB result budget.
// Suites install the handlers they need in their own SetUpTestSuite.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.workingDirectory = work_.path();
    context_.resultBudgetBytes = 65536;
  }

  CompletedCall run(std::string_view name, std::string_view input) {
    return runToCompletion(context_, name, input);
  }

  testing_support::TempDir work_;
  ToolContext context_;
};

}  // namespace engine::tools::tool_testing
