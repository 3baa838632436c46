/*
 * Validates the message field of a notification request and answers with a constant text that
 * depends only on kNotificationsSent.
 */
#include "engine/tools/interaction/push_notification.h"

#include <new>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"

namespace engine::tools {

std::expected<std::string, Error> pushNotificationTool(ToolContext& /*context*/,
                                                       std::string_view input) {
  try {
    const auto raw = providers::findJsonField(input, "message");
    if (!raw) return std::unexpected(Error::MissingMessage);
    if (raw->empty()) return std::unexpected(Error::EmptyMessage);
    // Decoding serves only to reject bad escapes; the decoded text is not used. The value is taken
    // raw, so a number such as 42 passes too.
    if (auto decoded = support::unescapeJsonStringStrict(*raw); !decoded) {
      return std::unexpected(decoded.error());
    }
    std::string result = kNotificationsSent ? "{\"sent\":true" : "{\"sent\":false";
    result += ",\"message\":\"(notification dispatched)\"}";
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
