// "orvane.tasks.run": {"taskId","expectedBindingEpoch","input"} starts a Run of the task and
// answers at once, {"accepted":true,"taskId":"<id>","runId":"<id>","reason":null}, or refuses
// with a reason word and "runId":null; the Run goes on on a worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/commands/command_support.h"

namespace app::commands {

// The reply into the buffer: InvalidTaskRunResult for task id 0, an accepted reply without a
// run id (or with 0, or with a reason), or a refused one with a run id or without a reason;
// NoSpaceLeft when it does not fit.
[[nodiscard]] BridgeMethodReply writeTaskRunReply(char* buffer, std::size_t capacity, bool accepted,
                                                  std::uint64_t taskId, std::optional<std::uint64_t> runId,
                                                  std::string_view reason) noexcept;

// The run command's reason word for a start error, or none for an error that is the handler's.
[[nodiscard]] std::optional<std::string_view> runRefusalWord(std::uint16_t error) noexcept;

}  // namespace app::commands
