// PushNotification: the model asks for a desktop notification. The engine has no notification
// channel, so the tool checks the message and answers with a fixed result that reports nothing
// as sent; the message is read and dropped. Its length and single line are not enforced.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

// Whether the engine can send notifications; false in this system.
inline constexpr bool kNotificationsSent = false;

// The row's handler (text form): {"sent":false,"message":"(notification dispatched)"}.
// MissingMessage, EmptyMessage (its raw value is empty), the unescaper's errors, OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> pushNotificationTool(ToolContext& context,
                                                                     std::string_view input);

}  // namespace engine::tools
