// Standard base64 ("A-Z a-z 0-9 + /") with "=" padding, both ways; and the URL-safe form of
// RFC 4648 section 5 ("-" and "_" in place of "+" and "/", no padding) for encoding, as PKCE
// verifiers, challenges and state tokens use it.
//
// Decoding accepts only that form: the length is a multiple of 4 and "=" stands only in the last
// one or two places of the last group; no line breaks, no spaces, no URL-safe alphabet. Unused
// bits of the last group are not checked. An empty text decodes to an empty string.
//
// encodeBase64Into writes into the caller's buffer and never allocates, for callers that lay out
// a whole request in one block (a Run's image parts); encodedBase64Length says how much room it
// needs. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::codec {

// 4 * ceil(n / 3): the padded length of n bytes encoded. Callers keep n below 2^62.
[[nodiscard]] constexpr std::uint64_t encodedBase64Length(std::uint64_t n) noexcept { return (n + 2) / 3 * 4; }

// Writes the padded text of the bytes to `out`, which holds encodedBase64Length(length) bytes.
void encodeBase64Into(const void* bytes, std::size_t length, char* out) noexcept;

[[nodiscard]] std::string encodeBase64(std::string_view bytes);

// The unpadded URL-safe length of n bytes: 4 per whole group of 3, plus 2 or 3 for a rest.
[[nodiscard]] constexpr std::uint64_t encodedBase64UrlLength(std::uint64_t n) noexcept {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Writes the unpadded URL-safe text of the bytes to `out`, which holds
// encodedBase64UrlLength(length) bytes (32 bytes give 43 characters).
void encodeBase64UrlInto(const void* bytes, std::size_t length, char* out) noexcept;

[[nodiscard]] std::string encodeBase64Url(std::string_view bytes);

// The bytes of a padded base64 text; none when the text is not one.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace platform::codec
