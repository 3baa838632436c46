#include "platform/json/utf8.h"

#include <simdjson.h>

namespace platform::json {

bool isValidUtf8(std::string_view text) noexcept { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace platform::json
