// Quick JSON field lookup and the small helpers beside it.
#include "engine/providers/json_field.h"

#include <mutex>

namespace engine::providers {

std::optional<std::string_view> findJsonField(std::string_view text, std::string_view key) noexcept {
  // The needle is `"key":`; look for the key and check the bytes around it, so no needle is
  // built on the heap.
  std::size_t at = 0;
  for (;; ++at) {
    at = text.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at >= 1 && text[at - 1] == '"' && text.substr(at + key.size(), 2) == "\":") break;
  }
  std::size_t i = at + key.size() + 2;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size()) return std::nullopt;

  if (text[i] == '"') {
    const std::size_t start = ++i;
    for (; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;  // the escaped byte never closes the string
        continue;
      }
      if (text[i] == '"') return text.substr(start, i - start);
    }
    return std::nullopt;
  }

  const std::size_t start = i;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}') break;
    ++i;
  }
  if (i == start) return std::nullopt;
  return text.substr(start, i - start);
}

void appendToolNameCapped(ToolNameList& list, std::string_view name) {
  if (list.listed >= kToolNameListCap) {
    ++list.omitted;
    return;
  }
  const std::size_t needed = list.text.size() + (list.listed == 0 ? 0 : 2) + name.size();
  if (needed > list.text.capacity()) list.text.reserve(needed + needed / 2 + 128);
  if (list.listed != 0) list.text += ", ";
  list.text += name;
  ++list.listed;
}

bool isKeySafeText(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void appendTranscriptMessageLocked(Transcript& transcript, TranscriptMessage message) {
  const std::unique_lock guard(transcript.lock);
  transcript.messages.push_back(std::move(message));
  ++transcript.generation;
}

}  // namespace engine::providers
