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

}  // namespace ui
