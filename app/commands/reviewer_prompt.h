// The reviewer model's system prompt, as sent byte for byte with every approval review.
#pragma once

#include <string_view>

namespace app {

extern const std::string_view kReviewerSystemPrompt;

}  // namespace app
