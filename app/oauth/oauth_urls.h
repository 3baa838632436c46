// The syntactic tests every URL and identifier of the OAuth clients passes. They answer false
// (or none) and have no side effect.
//
// - isValidOAuthUrl: an absolute https URL ("https://" in any case) of 1 to 4,096 bytes of
//   UTF-8, without '#', '\', blanks, control bytes or DEL, whose authority is non-empty and holds
//   no '%' or '@', that the URI parser takes with a host and without user information or
//   fragment. A query is allowed.
// - isValidIssuerUrl: the same without any query, even a lone '?'.
// - isLoopbackRedirectUri: "http://127.0.0.1:<port>/auth/callback" exactly (port 1-65535),
//   without '#', '%', '?', '@' or '\'.
// - isPrintableText: 1 to 4,096 bytes of UTF-8 without bytes below 0x20 (tab too) or DEL.
// - isJsonMediaType: "application/json" in any case, blanks around it and parameters after ';'
//   allowed; structured "+json" types are not.
// - splitUrlOrigin: an OAuth URL's origin (scheme and authority) and path, the query dropped.
//
// The URI parser needs memory: a refused allocation makes a test answer false, and its check
// form (checkOAuthUrl, checkLoopbackRedirectUri) OutOfMemory, for callers that must not take a
// shortage for a refused URL. What the checks make themselves (a copy of the URL, the parsed
// URL's texts) is on the checking thread's stack, about 33 KiB; only the parser's own work
// takes memory of the process.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"

namespace app::oauth {

inline constexpr std::size_t kMaxOAuthUrlBytes = 4'096;

[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;
[[nodiscard]] bool hasValidScheme(std::string_view url) noexcept;
[[nodiscard]] bool isValidOAuthUrl(std::string_view url) noexcept;
[[nodiscard]] std::expected<bool, Error> checkOAuthUrl(std::string_view url) noexcept;
[[nodiscard]] bool isValidIssuerUrl(std::string_view url) noexcept;
[[nodiscard]] bool isLoopbackRedirectUri(std::string_view uri) noexcept;
[[nodiscard]] std::expected<bool, Error> checkLoopbackRedirectUri(std::string_view uri) noexcept;
[[nodiscard]] bool isPrintableText(std::string_view text) noexcept;
[[nodiscard]] bool isJsonMediaType(std::optional<std::string_view> value) noexcept;

struct UrlOrigin {
  std::string_view origin;
  std::string_view path;  // empty when the URL has none (or a query comes first)
};
[[nodiscard]] std::optional<UrlOrigin> splitUrlOrigin(std::string_view url) noexcept;

}  // namespace app::oauth
