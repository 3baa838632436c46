// Little-endian fields of the byte packets exchanged with compiled extensions: requests are
// written and answers read field by field at fixed offsets (the host is little-endian: x86-64,
// AArch64), through memcpy so no offset needs to be aligned.
#pragma once

#include <cstdint>
#include <cstring>

namespace ui {

inline void put16(std::uint8_t* at, std::uint16_t v) noexcept { std::memcpy(at, &v, 2); }
inline void put32(std::uint8_t* at, std::uint32_t v) noexcept { std::memcpy(at, &v, 4); }
inline void put64(std::uint8_t* at, std::uint64_t v) noexcept { std::memcpy(at, &v, 8); }
inline void putF(std::uint8_t* at, float v) noexcept { std::memcpy(at, &v, 4); }

[[nodiscard]] inline std::uint32_t get32(const std::uint8_t* at) noexcept {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
[[nodiscard]] inline float getF(const std::uint8_t* at) noexcept {
  float v;
  std::memcpy(&v, at, 4);
  return v;
}

}  // namespace ui
