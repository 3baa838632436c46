/*
 * Accepts a payload only when it is a brace pair around JSON white space, checking the length,
 * then both ends, then the bytes between.
 */
#include "app/base/empty_arguments.h"

namespace app {
namespace {

constexpr bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<void, Error> parseEmptyArguments(std::string_view payload) noexcept {
  const auto malformed = std::unexpected(Error::InvalidBridgePayload);
  // The lower bound keeps front() and back() on two different bytes, so a lone "{" is refused.
  if (payload.size() > kEmptyArgumentsLimit || payload.size() < 2) return malformed;
  if (payload.front() != '{' || payload.back() != '}') return malformed;
  for (std::size_t i = 1; i + 1 < payload.size(); ++i)
    if (!isJsonSpace(payload[i])) return malformed;
  return {};
}

}  // namespace app
