// UTF-8 validity by the rules JSON text follows: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no cut sequence. Vectorised (the parser's validator); for texts of
// any length, best on long ones.
#pragma once

#include <string_view>

namespace platform::json {

[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

}  // namespace platform::json
