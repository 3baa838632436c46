// Typed reading of the formal audit's JSON documents: an object whose members are exactly a
// fixed list (each present once, no others, in any order), and unsigned 64-bit integers.
// Every refusal is InvalidJson; callers that name their failures otherwise map it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::tools::formal {

// The members of `value` in the order of `names`. Refused: not an object, a member not in the
// list, a listed member missing or given twice.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<const platform::json::Value*, N>, Error> readExactMembers(
    const platform::json::Value& value, const std::array<std::string_view, N>& names) {
  const auto* members = value.asObject();
  if (members == nullptr || members->size() != N) return std::unexpected(Error::InvalidJson);
  std::array<const platform::json::Value*, N> out{};
  for (const auto& member : *members) {
    std::size_t i = 0;
    while (i < N && names[i] != member.key) ++i;
    if (i == N || out[i] != nullptr) return std::unexpected(Error::InvalidJson);
    out[i] = &member.value;
  }
  return out;
}

// An unsigned 64-bit integer; a number with a fraction or an exponent counts when its value is
// a whole number that fits.
[[nodiscard]] inline std::optional<std::uint64_t> readU64(const platform::json::Value* value) {
  const auto* number = value->asNumber();
  if (number == nullptr) return std::nullopt;
  if (auto exact = number->asUint64()) return exact;
  if (number->text().find_first_of(".eE") == std::string_view::npos) return std::nullopt;
  double d = number->asDouble();
  if (!(d >= 0) || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

}  // namespace engine::tools::formal
