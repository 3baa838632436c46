// Messages of the recorder and of replay: each written whole to standard error under one
// process-wide lock, so lines of other writers never interleave with it.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace ui {

void writeStandardErrorLine(std::string_view text) noexcept;

// The pieces joined into one line in a buffer on the stack, then written as one: the recorder's
// messages must not allocate, since recording may never end the application, not even when
// memory has run out. A line past the buffer's 8 KiB is cut there.
void writeStandardErrorPieces(std::initializer_list<std::string_view> pieces) noexcept;

// A message built piece by piece in a buffer on the stack (8 KiB; a longer one is cut there) and
// written as one: for messages whose pieces are not known up front.
class StandardErrorMessage {
 public:
  StandardErrorMessage& operator<<(std::string_view piece) noexcept;
  void write() const noexcept;

 private:
  char text_[8192];
  std::size_t length_ = 0;
};

// An unsigned number in decimal, for the pieces above.
class DecimalText {
 public:
  explicit DecimalText(std::uint64_t value) noexcept
      : length_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr - digits_)) {}
  std::string_view view() const noexcept { return {digits_, length_}; }
  operator std::string_view() const noexcept { return view(); }

 private:
  char digits_[20];
  std::size_t length_;
};

// An unsigned number in lowercase hexadecimal, without prefix, padded with "0" to at least
// minDigits digits (1: no leading zeros).
class HexText {
 public:
  explicit HexText(std::uint64_t value, int minDigits = 1) noexcept {
    constexpr char kDigits[] = "0123456789abcdef";
    char reversed[16];
    int n = 0;
    do {
      reversed[n++] = kDigits[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n < minDigits && n < 16) reversed[n++] = '0';
    for (int i = 0; i < n; ++i) digits_[i] = reversed[n - 1 - i];
    length_ = static_cast<std::size_t>(n);
  }
  std::string_view view() const noexcept { return {digits_, length_}; }
  operator std::string_view() const noexcept { return view(); }

 private:
  char digits_[16];
  std::size_t length_;
};

}  // namespace ui
