/*
 * Turns the host's C record of hook commands into a HookConfig that owns its strings.
 * copySessionHooks walks the groups in order, finds each event's list with listFor and passes each
 * text through checkedText before copying it. The first fault ends the walk with its error, and
 * the partly filled configuration is dropped, so a caller gets either the whole copy or none.
 */
#include "engine/core/session_hooks.h"

#include <new>
#include <string>
#include <string_view>

#include "engine/support/text.h"

namespace engine::core {
namespace {

// Borrows the host's bytes, so the view is good only as long as they are.
std::string_view viewOf(const AbiText& text) noexcept {
  return {reinterpret_cast<const char*>(text.bytes), static_cast<std::size_t>(text.length)};
}

// InvalidArgument, ResourceLimit or InvalidUtf8 for a text that may not stand; 0 otherwise.
std::expected<std::string_view, Error> checkedText(const AbiText& text, std::uint64_t maxBytes) noexcept {
  // A null pointer with length 0 passes as an empty text. The length limit comes before the UTF-8
  // check, so an oversized text is refused without being read.
  if (text.length != 0 && text.bytes == nullptr) return std::unexpected(Error::InvalidArgument);
  if (text.length > maxBytes) return std::unexpected(Error::ResourceLimit);
  const std::string_view view = viewOf(text);
  if (!support::isValidUtf8(view)) return std::unexpected(Error::InvalidUtf8);
  return view;
}

// The pointer leads into config and lives as long as it does; null means an unknown event.
std::vector<tools::HookGroup>* listFor(tools::HookConfig& config, std::uint32_t event) noexcept {
  switch (event) {
    case SESSION_HOOK_PRE_TOOL_USE: return &config.preToolUse;
    case SESSION_HOOK_POST_TOOL_USE: return &config.postToolUse;
    case SESSION_HOOK_STOP: return &config.stop;
    case SESSION_HOOK_PRE_COMPACT: return &config.preCompact;
    case SESSION_HOOK_POST_COMPACT: return &config.postCompact;
    default: return nullptr;
  }
}

}  // namespace

std::expected<tools::HookConfig, Error> copySessionHooks(const SessionHooksV1& hooks) noexcept {
  // The shape is checked before the limits, so a null array with a huge count is InvalidArgument,
  // not ResourceLimit.
  if (hooks.struct_size != SESSION_HOOKS_V1_SIZE || hooks.reserved0 != 0 || hooks.reserved1[0] != 0 ||
      hooks.reserved1[1] != 0 || (hooks.group_count != 0 && hooks.groups == nullptr)) {
    return std::unexpected(Error::InvalidArgument);
  }
  if (hooks.group_count > kSessionHookGroupsMax) return std::unexpected(Error::ResourceLimit);
  // The function is noexcept, so an allocation failure that left this block would end the process.
  try {
    tools::HookConfig config;
    for (std::uint64_t g = 0; g < hooks.group_count; ++g) {
      const SessionHookGroupV1& in = hooks.groups[g];
      std::vector<tools::HookGroup>* list = listFor(config, in.event);
      if (in.struct_size != SESSION_HOOK_GROUP_V1_SIZE || list == nullptr ||
          (in.command_count != 0 && in.commands == nullptr)) {
        return std::unexpected(Error::InvalidArgument);
      }
      if (in.command_count > kSessionHookCommandsMax) return std::unexpected(Error::ResourceLimit);
      auto matcher = checkedText(in.matcher, kSessionHookMatcherMaxBytes);
      if (!matcher) return std::unexpected(matcher.error());
      tools::HookGroup group;
      group.matcher = std::string(*matcher);
      for (std::uint64_t c = 0; c < in.command_count; ++c) {
        auto command = checkedText(in.commands[c], kSessionHookCommandMaxBytes);
        if (!command) return std::unexpected(command.error());
        if (command->empty()) return std::unexpected(Error::InvalidArgument);
        group.commands.emplace_back(*command);
        // Each command gets exactly one time-out, which keeps the two lists matched by index.
        // Without an array it is 0; 700,000 becomes 600,000.
        const std::uint32_t timeout = in.timeouts_ms != nullptr ? in.timeouts_ms[c] : 0;
        group.timeouts.push_back(timeout > kSessionHookTimeoutMaxMs ? kSessionHookTimeoutMaxMs : timeout);
      }
      list->push_back(std::move(group));
    }
    return config;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Counts groups, not commands: a group copied with no commands still makes the configuration
// non-empty.
bool hookConfigEmpty(const tools::HookConfig& hooks) noexcept {
  return hooks.preToolUse.empty() && hooks.postToolUse.empty() && hooks.stop.empty() && hooks.preCompact.empty() &&
         hooks.postCompact.empty();
}

}  // namespace engine::core
