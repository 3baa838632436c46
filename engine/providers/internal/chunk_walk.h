// The one walk of a Gemini stream chunk: every key the parser reads, found while the chunk's
// top-level members are read, so that no lookup scans the chunk again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/providers/internal/key_scan.h"

namespace engine::providers::internal {

// What one walk of a chunk finds: the first `"finishReason":` and `"text":`, every
// `"functionCall":` in order, whether `"functionCall"` occurs at all, and the top-level
// "usageMetadata" member (jsonObjectMember's answer).
struct ChunkKeys {
  std::size_t finishReason = std::string_view::npos;
  std::size_t text = std::string_view::npos;
  bool anyFunctionCall = false;
  std::vector<std::size_t> calls;
  std::optional<std::string_view> usageMetadata;
};

// The walk: jsonObjectMember's reading of the top-level members, step for step, over the
// structural cursor, with every double quote it steps over handed to the key check; past the
// point where that reading ends, the remaining quotes are handed over alone. Each quote is
// checked once, in order, so every key's first position is the one its own search finds.
class ChunkWalk {
 public:
  explicit ChunkWalk(std::string_view t) : t_(t), cursor_(t) {}

  ChunkKeys run() {
    std::size_t stop = t_.size();
    keys_.usageMetadata = member("usageMetadata", stop);
    for (std::size_t p = cursor_.next(stop); p != std::string_view::npos; p = cursor_.next(p + 1)) {
      if (t_[p] == '"') quote(p);
    }
    return std::move(keys_);
  }

 private:
  [[gnu::always_inline]] void quote(std::size_t p) {
    if (visited_ != std::string_view::npos && p <= visited_) return;
    visited_ = p;
    const bool colonNext = p + 1 < t_.size() && t_[p + 1] == ':';
    switch (t_[p - (p > 0 ? 1 : 0)]) {
      case 'l':
        if (keyEndsAt(t_, p, "functionCall")) {
          keys_.anyFunctionCall = true;
          if (colonNext) keys_.calls.push_back(p - 13);
        }
        break;
      case 'n':
        if (colonNext && keys_.finishReason == std::string_view::npos &&
            keyEndsAt(t_, p, "finishReason")) {
          keys_.finishReason = p - 13;
        }
        break;
      case 't':
        if (colonNext && keys_.text == std::string_view::npos &&
            keyEndsAt(t_, p, "text")) {
          keys_.text = p - 5;
        }
        break;
      default: break;
    }
  }

  // afterString, checking each quote it passes.
  std::size_t afterString(std::size_t i) {
    quote(i);
    std::size_t from = i + 1;
    for (;;) {
      const std::size_t at = cursor_.next(from);
      if (at == std::string_view::npos) return at;
      from = at + 1;
      if (t_[at] != '"') continue;
      quote(at);
      std::size_t run = at;
      while (run > i + 1 && t_[run - 1] == '\\') --run;
      if ((at - run) % 2 == 0) return at + 1;
    }
  }

  // afterBrackets: the bytes between the cursor's stops are neither brackets nor quotes.
  std::size_t afterBrackets(std::size_t i) {
    std::size_t depth = 0;
    for (i = cursor_.next(i); i != std::string_view::npos; i = cursor_.next(i)) {
      const char c = t_[i];
      if (c == '"') {
        i = afterString(i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }

  // jsonValueEnd; `consumed` tells the caller how far the reading went when it fails.
  std::optional<std::size_t> valueEnd(std::size_t position, std::size_t& consumed) {
    if (position >= t_.size()) return std::nullopt;
    const char c = t_[position];
    std::size_t end = std::string_view::npos;
    if (c == '"') {
      end = afterString(position);
    } else if (c == '{' || c == '[') {
      end = afterBrackets(position);
    } else if (isKeyScanSpace(c) || c == ',' || c == ':' || c == ']' || c == '}') {
      return std::nullopt;
    } else {
      end = position;
      while (end < t_.size() && !isKeyScanSpace(t_[end]) && t_[end] != ',' && t_[end] != ']' &&
             t_[end] != '}') {
        if (t_[end] == '"') quote(end);
        ++end;
      }
    }
    if (end == std::string_view::npos) {
      consumed = t_.size();
      return std::nullopt;
    }
    return end;
  }

  // jsonObjectMember over the whole chunk; `stop` is set to where its reading ended.
  std::optional<std::string_view> member(std::string_view key, std::size_t& stop) {
    std::size_t i = 0;
    auto skipSpace = [&] {
      while (i < t_.size() && isKeyScanSpace(t_[i])) ++i;
    };
    auto fail = [&](std::size_t at) -> std::optional<std::string_view> {
      stop = at;
      return std::nullopt;
    };
    skipSpace();
    if (i >= t_.size() || t_[i] != '{') return fail(i);
    ++i;
    for (;;) {
      skipSpace();
      if (i >= t_.size() || t_[i] != '"') return fail(i);
      const std::size_t keyEnd = afterString(i);
      if (keyEnd == std::string_view::npos) return fail(t_.size());
      const std::string_view name = t_.substr(i + 1, keyEnd - i - 2);
      i = keyEnd;
      skipSpace();
      if (i >= t_.size() || t_[i] != ':') return fail(i);
      ++i;
      skipSpace();
      std::size_t consumed = i;
      const auto end = valueEnd(i, consumed);
      if (!end) return fail(consumed);
      if (name == key) {
        stop = *end;
        return t_.substr(i, *end - i);
      }
      i = *end;
      skipSpace();
      if (i >= t_.size() || t_[i] != ',') return fail(i);
      ++i;
    }
  }

  std::string_view t_;
  StructuralCursor cursor_;
  ChunkKeys keys_;
  std::size_t visited_ = std::string_view::npos;
};

}  // namespace engine::providers::internal
