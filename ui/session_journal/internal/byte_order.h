// Little-endian loads and stores of the journal's fixed layouts, and a bounds-checked reader
// and writer over a byte range. Every read checks that the field lies inside the range first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/runtime/platform_types.h"

namespace ui {

// On a little-endian host each is one unaligned move; the byte loops stay for any other host.
inline constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

inline std::uint16_t loadLittle16(const std::uint8_t* p) noexcept {
  if constexpr (kLittleEndianHost) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLittle32(const std::uint8_t* p) noexcept {
  if constexpr (kLittleEndianHost) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t loadLittle64(const std::uint8_t* p) noexcept {
  if constexpr (kLittleEndianHost) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  return std::uint64_t{loadLittle32(p)} | (std::uint64_t{loadLittle32(p + 4)} << 32);
}
inline void storeLittle16(std::uint8_t* p, std::uint16_t v) noexcept {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 2);
    return;
  }
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLittle32(std::uint8_t* p, std::uint32_t v) noexcept {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 4);
    return;
  }
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void storeLittle64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 8);
    return;
  }
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends fields into a fixed area; the first field that does not fit marks it failed and
// nothing is written past the end.
class LittleWriter {
 public:
  LittleWriter(std::uint8_t* at, std::size_t capacity) noexcept : at_(at), capacity_(capacity) {}
  bool room(std::size_t n) noexcept {
    if (failed_ || n > capacity_ - length_) failed_ = true;
    return !failed_;
  }
  void u8(std::uint8_t v) noexcept {
    if (room(1)) at_[length_++] = v;
  }
  void flag(bool v) noexcept { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) noexcept {
    if (room(2)) storeLittle16(at_ + length_, v), length_ += 2;
  }
  void u32(std::uint32_t v) noexcept {
    if (room(4)) storeLittle32(at_ + length_, v), length_ += 4;
  }
  void u64(std::uint64_t v) noexcept {
    if (room(8)) storeLittle64(at_ + length_, v), length_ += 8;
  }
  void f32(float v) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
  void bytes(const void* data, std::size_t n) noexcept {
    if (n != 0 && room(n)) std::memcpy(at_ + length_, data, n), length_ += n;
  }
  // A u32 length, then the bytes; a text of 4 GiB or more does not fit.
  void text(Text t) noexcept {
    if (t.size > 0xFFFF'FFFFu) {
      failed_ = true;
      return;
    }
    u32(static_cast<std::uint32_t>(t.size));
    bytes(t.data, t.size);
  }
  bool failed() const noexcept { return failed_; }
  std::size_t length() const noexcept { return length_; }

 private:
  std::uint8_t* at_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool failed_ = false;
};

// Reads fields from a range; a read past the end, or a value that fails its check, marks it
// failed and reads as zero.
class LittleReader {
 public:
  LittleReader(const std::uint8_t* at, std::size_t length) noexcept : at_(at), length_(length) {}
  bool take(std::size_t n) noexcept {
    if (failed_ || n > length_ - position_) failed_ = true;
    return !failed_;
  }
  std::uint8_t u8() noexcept { return take(1) ? at_[position_++] : 0; }
  // A byte that must be at most max.
  std::uint8_t byteAtMost(std::uint8_t max) noexcept {
    const std::uint8_t v = u8();
    if (v > max) failed_ = true;
    return v;
  }
  bool flag() noexcept { return byteAtMost(1) == 1; }
  std::uint16_t u16() noexcept {
    if (!take(2)) return 0;
    position_ += 2;
    return loadLittle16(at_ + position_ - 2);
  }
  std::uint32_t u32() noexcept {
    if (!take(4)) return 0;
    position_ += 4;
    return loadLittle32(at_ + position_ - 4);
  }
  std::uint64_t u64() noexcept {
    if (!take(8)) return 0;
    position_ += 8;
    return loadLittle64(at_ + position_ - 8);
  }
  float f32() noexcept {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  const std::uint8_t* bytes(std::size_t n) noexcept {
    if (!take(n)) return nullptr;
    position_ += n;
    return at_ + position_ - n;
  }
  // A u32 length, then that many bytes, as a view into the range.
  Text text() noexcept {
    const std::uint32_t n = u32();
    const std::uint8_t* p = bytes(n);
    return p == nullptr ? Text("", 0) : Text(reinterpret_cast<const char*>(p), n);
  }
  void fail() noexcept { failed_ = true; }
  bool failed() const noexcept { return failed_; }
  bool atEnd() const noexcept { return position_ == length_; }
  // True when every read succeeded and the range is used up exactly.
  bool complete() const noexcept { return !failed_ && atEnd(); }

 private:
  const std::uint8_t* at_;
  std::size_t length_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

}  // namespace ui
