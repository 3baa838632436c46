// The "input" object of "orvane.tasks.run" and "orvane.tasks.queueInput":
//   {"kind":"text","text":…}
//   {"kind":"skill","skillId":…,"catalogRevision":…,"selectionRevision":"<id>","argumentValues":[…≤64]}
//   {"kind":"multimodal","text":…,"attachmentTokens":[1 to 8 tokens of 48 characters 0-9a-f]}
// Any other shape is InvalidBridgePayload; a selection revision that is not a canonical decimal
// id is InvalidBridgeId. The texts point into the payload's document.
#pragma once

#include <expected>

#include "app/base/errors.h"
#include "app/commands/run_start.h"
#include "platform/json/document.h"

namespace app::commands {

inline constexpr std::size_t kMaxSkillArgumentValues = 64;
inline constexpr std::size_t kMaxAttachmentTokens = 8;
inline constexpr std::size_t kAttachmentTokenLength = 48;

[[nodiscard]] std::expected<RequestedRunInput, Error> parseRunInputObject(platform::json::Node input);

}  // namespace app::commands
