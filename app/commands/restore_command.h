// "orvane.tasks.restore" {"taskId","expectedBindingEpoch"}: a new Task Session for a task whose
// engine session is gone, restored from its last checkpoint on a worker. Answers
// {"accepted":true,"taskId":"1","attemptId":"<id>","reason":null} at once, or a refusal with a
// reason word and "attemptId":null; the page follows the attempt through the snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kRestoreMethod = "orvane.tasks.restore";

// InvalidTaskRestoreResult for task id 0, an accepted reply without a (nonzero) attempt id or
// with a reason, or a refused one with an attempt id or without a reason.
[[nodiscard]] BridgeMethodReply writeTaskRestoreReply(char* buffer, std::size_t capacity, bool accepted,
                                                      std::uint64_t taskId, std::optional<std::uint64_t> attemptId,
                                                      std::string_view reason) noexcept;
[[nodiscard]] std::optional<std::string_view> restoreRefusalWord(std::uint16_t error) noexcept;

BridgeMethodReply restoreTask(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity);

}  // namespace app::commands
