// The reading rules shared by every reader of the history's payloads. The task record, the
// large one, is read in one pass (history_record_reader.h) with the integer rule below; the
// small records use the rest of this file.
//
// A payload is parsed whole with platform/json's Document first, so a syntax fault anywhere is
// reported before any type fault: a duplicate key is DuplicateField, an early end
// UnexpectedEndOfInput, a number beyond the double range Overflow, trailing bytes and every
// other syntax fault SyntaxError. The root must be an object (UnexpectedToken otherwise).
//
// Then each record reads its members with readHistoryObject: keys in any order, compared byte
// for byte; a key the record does not know is UnknownField in strict mode and skipped whole in
// lenient mode; a missing key without a default is MissingField. Values:
// - unsigned integers are JSON numbers or strings holding one. A number with a fraction or an
//   exponent, or "-0", is a real that must be whole (InvalidNumber) and within the field
//   (Overflow); other digits are base-10 (InvalidCharacter when they are not digits, Overflow
//   past the field, a minus sign included);
// - texts are strings or arrays of byte values 0..255, copied into the caller's arena, so an
//   image never points into the Document;
// - null only where a record allows it; booleans, arrays and objects must be what they say
//   (UnexpectedToken otherwise).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/workbench.h"
#include "platform/json/document.h"

namespace app {

class JsonScanner;

enum class ReadMode : std::uint8_t {
  Strict,   // a key the record does not know refuses it
  Lenient,  // such a key and its value are skipped
};

// The error of a refused parse, by the rules above.
[[nodiscard]] Error historyParseError(const platform::json::ParseError& error) noexcept;

// Parses one payload into `document` and answers its root object.
[[nodiscard]] std::expected<platform::json::Node, Error> parseHistoryPayload(platform::json::Document& document,
                                                                             std::string_view payload) noexcept;

// An unsigned integer no larger than `max` (UINT64_MAX, UINT32_MAX, 255).
[[nodiscard]] std::expected<std::uint64_t, Error> readHistoryUnsigned(platform::json::Node value,
                                                                      std::uint64_t max) noexcept;
// The same rules over the text of a value: a number token's text (`numberToken`), or the
// contents of a string.
[[nodiscard]] std::expected<std::uint64_t, Error> readHistoryUnsignedText(std::string_view text, bool numberToken,
                                                                          std::uint64_t max) noexcept;
// The same rules over the next value of a scanner: a number token, or a string.
[[nodiscard]] std::expected<std::uint64_t, Error> readScannedHistoryUnsigned(JsonScanner& scanner, std::uint64_t max);
[[nodiscard]] std::expected<std::uint8_t, Error> readHistoryBool(platform::json::Node value) noexcept;
// A text copied into the arena (OutOfMemory when it refuses). Never absent.
[[nodiscard]] std::expected<ByteText, Error> readHistoryText(HistoryArena& arena, platform::json::Node value) noexcept;

// The member loop of one record object. `keys` are the record's keys; bit i of `required` says
// key i has no default. `onField(index, value)` reads one known member and answers its error.
// UnexpectedToken when `object` is not an object.
template <typename OnField>
[[nodiscard]] std::expected<void, Error> readHistoryObject(platform::json::Node object,
                                                           std::span<const std::string_view> keys,
                                                           std::uint64_t required, ReadMode mode,
                                                           OnField&& onField) noexcept {
  if (!object.isObject()) return std::unexpected(Error::UnexpectedToken);
  std::uint64_t seen = 0;
  // Records are written in key order, so the search starts after the key matched last: one
  // comparison per member for a record as written, the same result for any order.
  std::size_t next = 0;
  for (const platform::json::NodeMember member : object.members()) {
    std::size_t index = keys.size();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::size_t i = next + k < keys.size() ? next + k : next + k - keys.size();
      if (keys[i].size() == member.key.size() && keys[i] == member.key) {
        index = i;
        next = i + 1;
        break;
      }
    }
    if (index == keys.size()) {
      if (mode == ReadMode::Strict) return std::unexpected(Error::UnknownField);
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return std::unexpected(Error::DuplicateField);
    seen |= bit;
    std::expected<void, Error> r = onField(index, member.value);
    if (!r) return r;
  }
  if ((seen & required) != required) return std::unexpected(Error::MissingField);
  return {};
}

}  // namespace app
