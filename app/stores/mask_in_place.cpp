/*
 * Both maskers rewrite the caller's buffer in place and use the byte search in find. The
 * same-length one works on offsets: it finds a hit, widens it to character edges, takes in
 * overlapping hits, fills the span and searches on from its end. The shrinking one walks character
 * by character with a read and a write offset, asking findUtf8Substring at each step whether a
 * mask starts there.
 */
#include "app/stores/mask_in_place.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "app/stores/budget.h"

namespace app {
namespace {

bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::uint64_t sequenceLength(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// memmem takes explicit lengths, so a NUL byte in the text does not end the search.
const char* find(const char* from, std::uint64_t size, std::string_view secret) noexcept {
  if (secret.size() > size) return nullptr;
  return static_cast<const char*>(::memmem(from, size, secret.data(), secret.size()));
}

}  // namespace

bool maskSecretSameLength(char* text, std::uint64_t length, std::string_view secret) noexcept {
  if (secret.empty() || secret.size() > length || text == nullptr) return false;
  const char* hit = find(text, length, secret);
  if (hit == nullptr) return false;
  while (hit != nullptr) {
    const auto m = static_cast<std::uint64_t>(hit - text);
    // With "x€y" and the secret \xAC, m is 3 and the walk back stops on the lead byte at 1.
    std::uint64_t start = m;
    while (start > 0 && isContinuation(text[start])) --start;
    std::uint64_t end = std::min<std::uint64_t>(length, m + secret.size());
    if (m + secret.size() < length) {
      while (end < length && isContinuation(text[end])) ++end;
    }
    // An occurrence that begins inside this span and runs past it (a secret whose end repeats
    // its beginning) is masked with it: once the span is '*' it could no longer be found, and
    // its tail would stay in the clear.
    for (std::uint64_t from = m + 1; from < end;) {
      // The window lets a hit begin at end - 1 at the latest. For "ababa" and "aba", end is 3 and
      // the window 5, so the hit at 2 moves end to 5.
      const std::uint64_t window = std::min<std::uint64_t>(length, end - 1 + secret.size());
      const char* next = window < from + secret.size() ? nullptr : find(text + from, window - from, secret);
      if (next == nullptr) break;
      const auto at = static_cast<std::uint64_t>(next - text);
      if (at + secret.size() > end) {
        end = at + secret.size();
        while (end < length && isContinuation(text[end])) ++end;
      }
      from = at + 1;
    }
    std::memset(text + start, '*', end - start);
    // The subtraction cannot wrap: the entry check refused a secret longer than the text.
    if (end > length - secret.size()) break;
    hit = find(text + end, length - end, secret);
  }
  return true;
}

bool maskSecretShrinking(char* text, std::uint64_t& length, std::string_view secret) noexcept {
  if (secret.empty() || length == 0 || text == nullptr) return false;
  // A text without the secret is left as it is: no character walk.
  if (find(text, length, secret) == nullptr) return false;
  const std::string_view whole(text, length);
  // w never passes r, since a mask is no longer than what it replaces; the bytes from r on are
  // still the original text.
  std::uint64_t r = 0;
  std::uint64_t w = 0;
  bool changed = false;
  while (r < length) {
    if (const auto end = findUtf8Substring(whole, r, secret)) {
      const std::uint64_t stars = std::min<std::uint64_t>(*end - r, 3);
      std::memset(text + w, '*', stars);
      w += stars;
      r = *end;
      changed = true;
      continue;
    }
    const std::uint64_t n =
        std::min<std::uint64_t>(sequenceLength(static_cast<unsigned char>(text[r])), length - r);
    // Once a mask has shortened the text, source and target may overlap, which memcpy does not
    // allow.
    std::memmove(text + w, text + r, n);
    w += n;
    r += n;
  }
  length = w;
  return changed;
}

}  // namespace app
