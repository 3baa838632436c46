// "orvane.tasks.refreshSkillCatalog" {"taskId","expectedBindingEpoch"}: binds the task's session
// again to its workspace's current skill catalog, answering {"accepted":true,"taskId":"1",
// "reason":null} or a refusal with a reason word. writeCommandReply is the accept-or-refuse
// reply that the workspace refresh writes too, with its own id key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kRefreshSkillCatalogMethod = "orvane.tasks.refreshSkillCatalog";

// InvalidCatalogRefreshResult for id 0, an accepted reply with a reason or a refused one
// without; NoSpaceLeft when it does not fit.
[[nodiscard]] BridgeMethodReply writeCommandReply(char* buffer, std::size_t capacity, bool accepted,
                                                  std::string_view idKey, std::uint64_t id,
                                                  std::string_view reason) noexcept;

// The refresh's reason word for a rebind result, or none for one that is the method's error.
[[nodiscard]] std::optional<std::string_view> rebindRefusalWord(std::uint16_t error) noexcept;

BridgeMethodReply refreshTaskSkillCatalog(TaskCommandContext& context, const BridgeMethodRequest& request,
                                          char* buffer, std::size_t capacity);

}  // namespace app::commands
