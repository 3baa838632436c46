// Masking a secret inside a text that the state already holds, without reallocating it.
//
// Both rules widen each occurrence to whole UTF-8 characters, so no part of a multi-byte
// character is left beside the mask; neither checks that the text is valid UTF-8 (a byte that
// does not lead a sequence counts as a character of one byte).
// - maskSecretSameLength overwrites every widened occurrence with '*', one for each byte: the
//   text keeps its length. Used for stored texts whose length others rely on.
// - maskSecretShrinking replaces every widened occurrence by at most three '*' (one per byte
//   of a one- or two-byte occurrence) and writes the new, shorter length; the capacity stays.
// Occurrences are found left to right; one that begins inside a mask and runs past it (a
// secret whose end repeats its beginning) is masked with it. An empty secret masks nothing. No
// allocation, no state: any thread may call these on a text it owns.
#pragma once

#include <cstdint>
#include <string_view>

namespace app {

// True when at least one occurrence was masked. A text shorter than the secret is untouched.
bool maskSecretSameLength(char* text, std::uint64_t length, std::string_view secret) noexcept;

// True when at least one occurrence was masked; `length` is rewritten.
bool maskSecretShrinking(char* text, std::uint64_t& length, std::string_view secret) noexcept;

}  // namespace app
