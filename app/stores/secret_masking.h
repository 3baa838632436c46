// Masking of secrets in text already held, by the two rules every stored text is masked with.
//
// - The shrinking rule (maskSecretShrinking): each occurrence, widened to whole UTF-8
//   characters, becomes at most three '*' and the text gets shorter. The budgeted copy of
//   budget.h applies the same rule while it copies (both use findUtf8Substring).
// - The same-length rule (maskSecretInPlace, also named maskSecretText): each occurrence,
//   widened to whole characters, is overwritten with '*' byte for byte; the length stays.
//
// Neither rule checks that the text is valid UTF-8: over bytes that are not, a mask is only
// widened differently, never skipped, and no part of a character is left beside a mask.
// maskTaskCredentials and maskKnownSecrets apply the same-length rule to the credentials the
// tasks carry and to the application's own secret. Nothing allocates or fails; the caller
// holds the text exclusively (the UI thread, for stored texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/stores/workbench.h"

namespace app {

// The shrinking rule over a growable text: rewrites its bytes and length (never its
// capacity). True when at least one occurrence was masked.
bool maskSecretShrinking(StateBuffer& text, std::string_view secret) noexcept;

// The same-length rule: false (nothing changed) when the secret is empty, longer than the
// text, or absent.
bool maskSecretInPlace(char* text, std::uint64_t length, std::string_view secret) noexcept;
inline bool maskSecretText(char* text, std::uint64_t length, std::string_view secret) noexcept {
  return maskSecretInPlace(text, length, secret);
}

// The same-length rule for the credential of every present task whose credential takes part
// in masking: its kind byte (the binding state) k has bit 1 of (k - 1) clear, so kinds 1 and 2
// take part and 0, 3 and 4 do not. A credential that is empty or longer than the text is
// skipped.
bool maskTaskCredentials(const TaskSlot* tasks, std::size_t count, char* text, std::uint64_t length) noexcept;

// The application's secret (the known-secret record's primary text), then the task
// credentials; true when either masked anything.
bool maskKnownSecrets(const Workbench& state, char* text, std::uint64_t length) noexcept;

}  // namespace app
