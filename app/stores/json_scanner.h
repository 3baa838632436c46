// A one-pass reader of one JSON text for the strict record readers: the caller walks the text
// value by value (objects by key, arrays by element) and nothing is built in between. A string
// without escapes is a view into the text, which must outlive what was read; one with escapes is
// decoded into the caller's arena. A string or number value (keys are not values) longer than the
// largest value length, as written, is FieldTooLarge.
//
// Errors: malformed JSON (a bad escape, an unescaped control byte, invalid UTF-8 in a string, a
// bad number or literal, a member name that is not a string, a missing separator, a trailing
// comma, text after the value, nesting past the depth limit, 64 levels unless the caller chose up
// to 256) is SyntaxError; an early end UnexpectedEndOfInput; a value of a kind the caller did not
// ask for UnexpectedToken; no memory OutOfMemory. UI thread (one scanner, one caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/workbench.h"

namespace app {

enum class JsonToken : std::uint8_t { ObjectStart, ArrayStart, String, Number, True, False, Null };

class JsonScanner {
 public:
  static constexpr std::size_t kDepthCapacity = 256;

  JsonScanner(std::string_view text, HistoryArena& arena, std::size_t maxValueBytes) noexcept
      : text_(text), arena_(&arena), maxValueBytes_(maxValueBytes) {}
  // With `keepKeys`, a key with escapes is decoded into the arena, so every key read stays valid
  // as long as the text and the arena (for a reader that compares keys with earlier ones).
  JsonScanner(std::string_view text, HistoryArena& arena, std::size_t maxValueBytes, std::size_t maxDepth,
              bool keepKeys) noexcept
      : text_(text),
        arena_(&arena),
        maxValueBytes_(maxValueBytes),
        maxDepth_(maxDepth < kDepthCapacity ? maxDepth : kDepthCapacity),
        keepKeys_(keepKeys) {}

  // The kind of the next value, not consumed.
  [[nodiscard]] std::expected<JsonToken, Error> peek() noexcept;
  // '{' (UnexpectedToken for another value), then each key in turn: true with the key (escapes
  // decoded; without keepKeys such a key of at most 64 bytes as written is valid until the next
  // one, a longer one is decoded into the arena), false at '}'.
  [[nodiscard]] std::expected<void, Error> beginObject() noexcept;
  [[nodiscard]] std::expected<bool, Error> nextKey(std::string_view& key) noexcept;
  // From now on, a value other than a string (an object, an array, a number or a literal) where
  // a member name belongs is UnexpectedToken instead of SyntaxError: for the readers whose
  // records call that a stray token in an object.
  void refuseValuesInPlaceOfKeys() noexcept { valueInPlaceOfKey_ = Error::UnexpectedToken; }
  // '[' (UnexpectedToken for another value), then true before each element, false at ']'.
  [[nodiscard]] std::expected<void, Error> beginArray() noexcept;
  [[nodiscard]] std::expected<bool, Error> nextElement() noexcept;
  // One value of the kind (UnexpectedToken for another kind).
  [[nodiscard]] std::expected<ByteText, Error> readString() noexcept;
  [[nodiscard]] std::expected<std::string_view, Error> readNumber() noexcept;
  [[nodiscard]] std::expected<bool, Error> readBool() noexcept;
  [[nodiscard]] std::expected<void, Error> readNull() noexcept;
  // Any one value, read and dropped.
  [[nodiscard]] std::expected<void, Error> skipValue() noexcept;
  // The error for the value at the position when it is not of the kind the caller asked for:
  // SyntaxError, or UnexpectedEndOfInput when the text ends inside it, when its first token is
  // no JSON at all ("tru", "01", a string cut short), else UnexpectedToken. Nothing is consumed.
  [[nodiscard]] Error valueOfAnotherKind() noexcept;
  // Only whitespace after the value read.
  [[nodiscard]] std::expected<void, Error> finish() noexcept;

 private:
  void skipSpace() noexcept;
  std::expected<void, Error> separator(char close) noexcept;
  // The string at pos_ (its opening quote): its bytes as they stand and whether it holds escapes;
  // a value (not a key) longer than the largest value length is FieldTooLarge.
  std::expected<std::string_view, Error> scanString(bool& escaped, bool isValue) noexcept;
  // Decodes a scanned string's escapes into `out` (room for raw.size() bytes); the length.
  std::expected<std::size_t, Error> decode(std::string_view raw, char* out) noexcept;

  std::string_view text_;
  HistoryArena* arena_;
  std::size_t maxValueBytes_;
  std::size_t maxDepth_ = 64;
  bool keepKeys_ = false;
  Error valueInPlaceOfKey_ = Error::SyntaxError;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool first_[kDepthCapacity] = {};
  char keyBuffer_[64] = {};
};

}  // namespace app
