// redactSecretInText: the copy that masks a known secret in a UTF-8 text, used for every Run
// diagnostic and every text a Run publishes. Each occurrence is replaced by at most three '*'
// and the mask runs to the end of the character the secret ends in, so no character is split.
// Writes into the caller's buffer; no state, no allocation, safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace app {

struct RedactedCopy {
  std::uint64_t written = 0;
  bool truncated = false;  // not all of the text was copied
  bool redacted = false;   // a secret was replaced
};

[[nodiscard]] RedactedCopy redactSecretInText(char* out, std::uint64_t capacity, std::string_view text,
                                              std::string_view secret) noexcept;

}  // namespace app
