/*
 * Looks up a checker failure word by number, giving an empty view past the list.
 */
#include "engine/journal/gate_records.h"

#include <iterator>

namespace engine::journal {

std::string_view checkerFailureName(std::uint8_t number) noexcept {
  if (number >= std::size(gate_words::kCheckerFailure)) return {};
  return gate_words::kCheckerFailure[number];
}

}  // namespace engine::journal
