// A host execution policy for tests: it hides the tools it lists from the model and allows every
// call it is asked about.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tools/core/tool_contract.h"

namespace engine::tools::tool_testing {

class HidingPolicy final : public ExecutionPolicy {
 public:
  explicit HidingPolicy(std::vector<std::string> hidden) : hidden_(std::move(hidden)) {}
  bool allowsToolName(std::string_view name) override {
    return std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end();
  }
  bool allowsToolCall(std::string_view, std::string_view) override { return true; }

 private:
  std::vector<std::string> hidden_;
};

}  // namespace engine::tools::tool_testing
