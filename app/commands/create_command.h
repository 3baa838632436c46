// "orvane.tasks.create": a new task in a workspace the user chose or in a fresh automatic one,
// with its Task Session, persisted; answers
//   {"accepted":true,"taskId":"1","bindingEpoch":"1","mcpAuthority":{…},"reason":null}
// or refuses with a reason word and every other member null. The approval mode of a created
// task becomes the default for the next one.
#pragma once

#include <cstdint>
#include <optional>

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kCreateMethod = "orvane.tasks.create";

// InvalidTaskCreateResult for an inconsistent combination (see the reply shapes above);
// mcpAuthority 0 selected, 1 none, 2 and 3 unavailable.
[[nodiscard]] BridgeMethodReply writeTaskCreateReply(char* buffer, std::size_t capacity, bool accepted,
                                                     std::optional<std::uint64_t> taskId,
                                                     std::optional<std::uint64_t> bindingEpoch,
                                                     std::optional<std::uint8_t> mcpAuthority,
                                                     std::string_view reason) noexcept;

// The create command's reason word for an error, or none for one that is the handler's.
[[nodiscard]] std::optional<std::string_view> createRefusalWord(std::uint16_t error) noexcept;

BridgeMethodReply createTask(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity);

}  // namespace app::commands
