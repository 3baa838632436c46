// The effect class of a tool by name, for the permission decision when a call's source reports
// no category of its own: read for Read, Grep and Glob; write for the file-writing tools and
// KgRemember; execute for Bash and WebFetch; read for every other name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace engine::tools {

// Two bits: 0 read, 1 write, 2 execute.
enum class ToolCategory : std::uint8_t { Read = 0, Write = 1, Execute = 2 };

[[nodiscard]] ToolCategory classifyBuiltinToolEffect(std::string_view toolName) noexcept;

// The category a tool's source reports for a call; none lets classifyBuiltinToolEffect decide.
using ToolCategoryCallback = std::function<std::optional<ToolCategory>(std::string_view toolName)>;

// The callback's answer when it is installed and answers, else classifyBuiltinToolEffect.
[[nodiscard]] ToolCategory toolCategoryOf(const ToolCategoryCallback& callback,
                                          std::string_view toolName);

}  // namespace engine::tools
