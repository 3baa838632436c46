// The reader of the small JSON documents the snapshot shows from stored tool texts (a Bash
// call's input and result, a Read's input, a failed call's error envelope, ...).
//
// One object is read against a list of wanted members: names match exactly, members not in the
// list are skipped whatever their values, a wanted member given twice or a required one missing
// fails the read, and so does anything but white space after the object. Strings are decoded
// into a caller's scratch area (running out of it fails the read); unsigned and signed numbers
// are accepted in any JSON form whose value is integral (10.0 and 1e1 are 10) and in range.
// Nothing is allocated. A failed read is no error for the snapshot: the caller writes null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace app::snapshot {

inline constexpr std::size_t kStoredTextMaxBytes = 131'072;

struct ScratchArea {
  char* data;
  std::size_t capacity;
  std::size_t used = 0;
  std::size_t highWater = 0;  // the most bytes ever written: what must be wiped
};

enum class StoredType : std::uint8_t {
  String,          // a string
  StringOrNull,    // a string, or null (absent)
  Unsigned,        // 0 .. 2^64-1
  UnsignedOrNull,  // the same, or null (absent)
  Signed32,        // -2^31 .. 2^31-1
  Bool,            // true or false
  Object,          // any object; its text is kept for a nested read
};

struct StoredField {
  std::string_view name;
  StoredType type;
  bool required = false;
};

struct StoredValue {
  bool present = false;  // given and not null
  std::string_view text;  // a string's decoded text, or an object's source text
  std::uint64_t unsignedValue = 0;
  std::int32_t signedValue = 0;
  bool boolValue = false;
};

// Reads `text` as one object of `fields` into `values` (same length). False when it is not one,
// and, with onlyListed, also when it has a member the list does not name.
[[nodiscard]] bool readStoredObject(std::string_view text, std::span<const StoredField> fields,
                                    std::span<StoredValue> values, ScratchArea& scratch,
                                    bool onlyListed = false) noexcept;

}  // namespace app::snapshot
