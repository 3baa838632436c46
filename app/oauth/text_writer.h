// A writer into a fixed buffer of the caller's: texts are appended whole or not at all, so a
// failed write leaves what was written before intact and the caller decides what to keep. No
// allocation, no growth: a full buffer is WriteFailed.
#pragma once

#include <cstddef>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"

namespace app::oauth {

class FixedWriter {
 public:
  explicit FixedWriter(std::span<char> buffer) noexcept : data_(buffer.data()), capacity_(buffer.size()) {}

  [[nodiscard]] std::expected<void, Error> write(std::string_view text) noexcept {
    if (text.size() > capacity_ - length_) return std::unexpected(Error::WriteFailed);
    if (!text.empty()) std::memcpy(data_ + length_, text.data(), text.size());
    length_ += text.size();
    return {};
  }
  [[nodiscard]] std::expected<void, Error> put(char c) noexcept { return write(std::string_view(&c, 1)); }

  [[nodiscard]] std::string_view text() const noexcept { return {data_, length_}; }
  [[nodiscard]] std::size_t length() const noexcept { return length_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Drops everything after the first n bytes.
  void truncate(std::size_t n) noexcept {
    if (n < length_) length_ = n;
  }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

}  // namespace app::oauth
