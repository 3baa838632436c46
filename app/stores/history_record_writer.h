// The writers of the task record and everything inside it: every key of each record, in the
// record's fixed order, exactly once; absent values as null; through a HistoryJsonWriter, so
// nothing is allocated. Each returns the writer's first error (NoSpaceLeft when the buffer ran
// out); what was written so far is the caller's to discard.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_records.h"

namespace app {

// The record's tokens: what the record writers hand the JSON writer, in order, each as a tag
// byte and its value in fixed-width or length-prefixed form. The JSON a writer produces is a
// function of this sequence alone, and the form is read back unambiguously, so two records with
// equal tokens encode to equal bytes. The frame cache (history_frames.h) keys a task's encoded
// record by them.
namespace history_tokens {
inline constexpr char kBeginObject = 'o', kEndObject = 'O', kBeginArray = 'a', kEndArray = 'A', kKey = 'k',
                      kU64 = 'u', kTrue = 'T', kFalse = 'F', kNull = 'n', kText = 't';
}  // namespace history_tokens

// The writer calls in token form, shared by the recorder and the matcher: each call becomes its
// tag byte and value through the derived class's tag, sized and u64.
template <class Self>
class HistoryTokenCalls {
 public:
  void beginObject() noexcept { self().tag(history_tokens::kBeginObject); }
  void endObject() noexcept { self().tag(history_tokens::kEndObject); }
  void beginArray() noexcept { self().tag(history_tokens::kBeginArray); }
  void endArray() noexcept { self().tag(history_tokens::kEndArray); }
  void key(std::string_view name) noexcept { self().sized(history_tokens::kKey, name); }
  void boolean(bool value) noexcept { self().tag(value ? history_tokens::kTrue : history_tokens::kFalse); }
  void null() noexcept { self().tag(history_tokens::kNull); }
  void optionalU64(const OptionalU64& value) noexcept {
    if (value.present != 0) self().u64(value.value);
    else null();
  }
  void text(const ByteText& value) noexcept {
    if (!value.present()) null();
    else self().sized(history_tokens::kText, value.view());
  }

 private:
  Self& self() noexcept { return static_cast<Self&>(*this); }
};

// Appends the tokens to a string; failed() once an append ran out of memory.
class HistoryTokenRecorder : public HistoryTokenCalls<HistoryTokenRecorder> {
 public:
  explicit HistoryTokenRecorder(std::string& out) noexcept : out_(out) {}
  void u64(std::uint64_t value) noexcept {
    char bytes[9];
    bytes[0] = history_tokens::kU64;
    std::memcpy(bytes + 1, &value, 8);
    append(bytes, sizeof bytes);
  }
  [[nodiscard]] bool failed() const noexcept { return failed_; }

 private:
  friend class HistoryTokenCalls<HistoryTokenRecorder>;
  void tag(char t) noexcept { append(&t, 1); }
  void sized(char t, std::string_view bytes) noexcept {
    char head[9];
    head[0] = t;
    const std::uint64_t n = bytes.size();
    std::memcpy(head + 1, &n, 8);
    append(head, sizeof head);
    append(bytes.data(), bytes.size());
  }
  void append(const char* bytes, std::size_t n) noexcept {
    if (failed_ || n == 0) return;
    try {
      out_.append(bytes, n);
    } catch (...) {
      failed_ = true;
    }
  }
  std::string& out_;
  bool failed_ = false;
};

// Whether n bytes at a and b are equal. Up to 32 bytes (keys and most field values) are compared
// by overlapping word loads, without a call; longer spans by memcmp.
[[nodiscard]] inline bool historyTokenBytesEqual(const char* a, const char* b, std::size_t n) noexcept {
  const auto w8 = [](const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto w4 = [](const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n > 32) return std::memcmp(a, b, n) == 0;
  if (n > 16) {
    return ((w8(a) ^ w8(b)) | (w8(a + 8) ^ w8(b + 8)) | (w8(a + n - 16) ^ w8(b + n - 16)) |
            (w8(a + n - 8) ^ w8(b + n - 8))) == 0;
  }
  if (n >= 8) return ((w8(a) ^ w8(b)) | (w8(a + n - 8) ^ w8(b + n - 8))) == 0;
  if (n >= 4) return ((w4(a) ^ w4(b)) | (w4(a + n - 4) ^ w4(b + n - 4))) == 0;
  // 1 to 3 bytes: the first, the middle and the last cover them all.
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Walks recorded tokens alongside a record's writer calls; matched() when every call found its
// token and all of them were used.
class HistoryTokenMatcher : public HistoryTokenCalls<HistoryTokenMatcher> {
 public:
  explicit HistoryTokenMatcher(std::string_view tokens) noexcept
      : at_(tokens.data()), end_(tokens.data() + tokens.size()) {}
  void u64(std::uint64_t value) noexcept {
    if (left() < 9 || *at_ != history_tokens::kU64 || word(at_ + 1) != value) return stop();
    at_ += 9;
  }
  [[nodiscard]] bool failed() const noexcept { return false; }
  [[nodiscard]] bool matched() const noexcept { return !differs_ && at_ == end_; }

 private:
  friend class HistoryTokenCalls<HistoryTokenMatcher>;
  // Each step compares in place (the tag byte, the eight-byte length or value, the text's
  // bytes). The first difference, or a token the recorded ones run out before, stops the walk:
  // no tokens are left to compare from then on, so every later step stops at its first check.
  void tag(char t) noexcept {
    if (at_ == end_ || *at_ != t) return stop();
    ++at_;
  }
  void sized(char t, std::string_view bytes) noexcept {
    const std::size_t n = bytes.size();
    if (left() < 9 || *at_ != t || word(at_ + 1) != n) return stop();
    if (left() - 9 < n || !historyTokenBytesEqual(at_ + 9, bytes.data(), n)) return stop();
    at_ += 9 + n;
  }
  [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - at_); }
  static std::uint64_t word(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  void stop() noexcept {
    differs_ = true;
    at_ = end_;
  }
  const char* at_;
  const char* end_;
  bool differs_ = false;
};

// One task record object: the 22 keys, the runs, compacts and UI history inside.
[[nodiscard]] std::expected<void, Error> writeTaskRecordJson(HistoryJsonWriter& writer, const TaskImage& task) noexcept;
// One run record object (29 keys) with its input, tool rows and file changes.
[[nodiscard]] std::expected<void, Error> writeRunRecordJson(HistoryJsonWriter& writer, const RunRecord& run) noexcept;
[[nodiscard]] std::expected<void, Error> writeTokenUsageJson(HistoryJsonWriter& writer, const TokenUsage& usage) noexcept;
[[nodiscard]] std::expected<void, Error> writeLineColumnJson(HistoryJsonWriter& writer, std::uint32_t line,
                                                             std::uint32_t column) noexcept;

// The task record's tokens appended to `out` (false: out of memory), and whether a task record's
// tokens are exactly `tokens`.
[[nodiscard]] bool recordTaskTokens(const TaskImage& task, std::string& out) noexcept;
[[nodiscard]] bool taskMatchesTokens(const TaskImage& task, std::string_view tokens) noexcept;

}  // namespace app
