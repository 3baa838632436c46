/*
 * Validates UTF-8 through simdjson and has the library pick its implementation during static
 * initialisation, ahead of the first real text.
 */
#include "platform/json/utf8.h"

#include <simdjson.h>

#include "platform/json/internal/simd_choice.h"

namespace platform::json {
namespace internal {

void chooseSimdImplementation() noexcept {
  // A function-local static runs this once, even if several threads call in together.
  static const bool chosen = simdjson::get_active_implementation() != nullptr && simdjson::validate_utf8("", 0);
  (void)chosen;
}

namespace {
[[maybe_unused]] const bool kChosenWhenLoaded = (chooseSimdImplementation(), true);
}  // namespace

}  // namespace internal

bool isValidUtf8(std::string_view text) noexcept { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace platform::json
