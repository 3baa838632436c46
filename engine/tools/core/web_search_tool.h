// The WebSearch row's handler: fills the provider layer's WebSearchContext from the call's
// ToolContext and runs the search (engine/providers/web_search.h does the work).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

[[nodiscard]] std::expected<std::string, Error> webSearchTool(ToolContext& context,
                                                              std::string_view input);

}  // namespace engine::tools
