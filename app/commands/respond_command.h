// "orvane.tasks.respondUi": the user's answer to a Run's pending permission request,
// {"taskId","runId","requestId","kind":"permission","permission":"allow_once"|"allow_session"|
// "deny_once"|"deny_session"} -> {"taskId":"1","runId":"1","requestId":"1","answered":true}.
//
// The answer is recorded in the task's UI history and persisted before it reaches the engine:
// prepareUiAnswer checks it against the pending request and records the row, sendUiAnswer writes
// the answer document into the Task Session and wakes the waiting engine call, abandonUiAnswer
// undoes the row. The automatic reviewer answers through the same three. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/commands/command_support.h"
#include "app/tasks/documents/host_request.h"

namespace app::commands {

inline constexpr std::string_view kRespondUiMethod = "orvane.tasks.respondUi";
inline constexpr std::size_t kRespondUiPayloadLimit = 262'144;

// 0 allow_once, 1 allow_session, 2 deny_once, 3 deny_session (the UI history state codes).
enum class PermissionAnswer : std::uint8_t { allow_once = 0, allow_session = 1, deny_once = 2, deny_session = 3 };
[[nodiscard]] std::optional<PermissionAnswer> permissionAnswerFromWord(std::string_view word) noexcept;
[[nodiscard]] std::string_view permissionAnswerWord(PermissionAnswer answer) noexcept;

struct PreparedUiAnswer {
  TaskSlot* task = nullptr;
  RunSlot* run = nullptr;
  TaskSessionSlot* session = nullptr;
  std::uint64_t runId = 0;
  std::uint64_t requestId = 0;
  std::uint8_t ringIndex = 0;
  UiHistoryEntry savedRow;
  std::uint8_t savedRingHead = 0;
  std::uint8_t savedRingCount = 0;
  std::uint64_t savedPendingRequestId = 0;
  std::uint64_t savedPendingRequestOrder = 0;
  std::uint64_t savedRunRowOrder = 0;
  std::uint64_t savedRecentOrder = 0;
  std::uint64_t savedNextRecentOrder = 0;
  PermissionAnswer decision = PermissionAnswer::allow_once;
  bool rowAdded = false;
  bool prepared = false;
  std::uint16_t error = 0;
};

[[nodiscard]] PreparedUiAnswer prepareUiAnswer(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t runId,
                                               std::uint64_t requestId, PermissionAnswer decision) noexcept;
// Always releases the session reference; on an error the recording is undone.
[[nodiscard]] std::uint16_t sendUiAnswer(TaskRuntime& runtime, PreparedUiAnswer& prepared) noexcept;
void abandonUiAnswer(TaskRuntime& runtime, PreparedUiAnswer& prepared) noexcept;

// The answer document the engine takes: {"permission":…,"request_id":…,"policy_generation":N,
// "rule_id":<the candidate's rule id for a session decision, else null>}.
[[nodiscard]] std::expected<std::size_t, Error> writeAnswerDocument(char* buffer, std::size_t capacity,
                                                                    PermissionAnswer decision,
                                                                    const PermissionRequestFields& request) noexcept;

BridgeMethodReply respondToUiRequest(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity);

}  // namespace app::commands
