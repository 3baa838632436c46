// Reading the Bearer challenge of a 401 answer (RFC 6750 section 3) and its scope list.
//
// scanBearerChallenge finds the Bearer challenge among the challenges of one WWW-Authenticate
// value; parseBearerChallenge reads its resource_metadata (RFC 9728) and scope parameters;
// parseScopeParameter splits a scope value into sorted, distinct scope tokens. A scope token is
// 1 to 256 bytes of 0x21-0x7E without '"' and '\' (RFC 6749); a list holds at most 128.
// Pure functions; the views point into the caller's text, the parsed scopes live in the memory
// resource the caller gives.
#pragma once

#include <cstddef>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"

namespace app::oauth {

inline constexpr std::size_t kMaxScopeTokenBytes = 256;
inline constexpr std::size_t kMaxScopes = 128;
inline constexpr std::size_t kMaxChallengeBytes = 16'384;

struct BearerChallenge {
  std::optional<std::string_view> resource_metadata;
  std::optional<std::string_view> scope;
};

[[nodiscard]] bool isScopeToken(std::string_view text) noexcept;

// The text from "Bearer" (any case) to the end of its challenge, trailing blanks removed, or
// none when the value holds no Bearer challenge.
[[nodiscard]] std::optional<std::string_view> scanBearerChallenge(std::string_view value) noexcept;

// InvalidChallenge for anything but "Bearer" followed by quoted auth-params without escapes,
// each of scope and resource_metadata at most once.
[[nodiscard]] std::expected<BearerChallenge, Error> parseBearerChallenge(std::string_view text) noexcept;

// The scope tokens of a scope value split at single spaces, sorted by bytes, the list and its
// texts in `memory`; InvalidChallenge for an empty piece, a piece that is no scope token, more
// than 128 pieces or a repeat; OutOfMemory when `memory` refuses a block (nothing is left in it).
[[nodiscard]] std::expected<std::pmr::vector<std::pmr::string>, Error> parseScopeParameter(
    std::string_view value, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace app::oauth
