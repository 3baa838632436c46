#include "app/stores/secret_masking.h"

#include <algorithm>
#include <cstring>

#include "app/stores/budget.h"

namespace app {

namespace {

bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the character whose lead byte is c (a stray byte counts as one).
std::uint64_t sequenceLength(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

const char* search(const char* text, std::uint64_t from, std::uint64_t length, std::string_view secret) noexcept {
  if (from >= length || length - from < secret.size()) return nullptr;
  return static_cast<const char*>(::memmem(text + from, length - from, secret.data(), secret.size()));
}

bool takesPartInMasking(std::uint8_t kind) noexcept {
  return (static_cast<std::uint8_t>(kind - 1) & 2) == 0;
}

}  // namespace

bool maskSecretShrinking(StateBuffer& text, std::string_view secret) noexcept {
  if (secret.empty() || text.data == nullptr || text.length == 0) return false;
  const std::string_view view(text.data, text.length);
  std::uint64_t r = 0, w = 0;
  bool changed = false;
  while (r < text.length) {
    if (const auto end = findUtf8Substring(view, r, secret)) {
      const std::uint64_t n = std::min<std::uint64_t>(*end - r, 3);
      std::memset(text.data + w, '*', n);
      w += n;
      r = *end;
      changed = true;
      continue;
    }
    // The whole character at r moves down; w never passes r, so this stays inside the text.
    const std::uint64_t n = std::min(sequenceLength(text.data[r]), text.length - r);
    std::memmove(text.data + w, text.data + r, n);
    w += n;
    r += n;
  }
  text.length = w;
  return changed;
}

bool maskSecretInPlace(char* text, std::uint64_t length, std::string_view secret) noexcept {
  if (secret.empty() || text == nullptr || secret.size() > length) return false;
  const char* hit = search(text, 0, length, secret);
  if (hit == nullptr) return false;
  while (hit != nullptr) {
    const auto m = static_cast<std::uint64_t>(hit - text);
    std::uint64_t start = m;
    while (start > 0 && continuation(text[start])) --start;
    std::uint64_t end = std::min<std::uint64_t>(length, m + secret.size());
    if (m + secret.size() < length)
      while (end < length && continuation(text[end])) ++end;
    std::memset(text + start, '*', end - start);
    if (end > length - secret.size()) break;
    hit = search(text, end, length, secret);
  }
  return true;
}

bool maskTaskCredentials(const TaskSlot* tasks, std::size_t count, char* text, std::uint64_t length) noexcept {
  bool masked = false;
  for (std::size_t i = 0; i < count; ++i) {
    const TaskSlot& task = tasks[i];
    if (task.present == 0 || !takesPartInMasking(task.bindingState)) continue;
    const std::string_view credential = task.bindingSecret.view();
    if (credential.empty() || credential.size() > length) continue;
    masked = maskSecretInPlace(text, length, credential) || masked;
  }
  return masked;
}

bool maskKnownSecrets(const Workbench& state, char* text, std::uint64_t length) noexcept {
  const KnownSecretRecord& k = state.knownSecrets;
  bool masked = false;
  if (k.primary != nullptr && k.primaryLength != 0)
    masked = maskSecretInPlace(text, length, {k.primary, std::min(k.primaryLength, k.primaryCapacity)});
  return maskTaskCredentials(state.tasks, kTaskRows, text, length) || masked;
}

}  // namespace app
