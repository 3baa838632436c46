// Clearing a small record on the input path without a string instruction.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace ui::input {

// Every byte of v zero, padding included, by plain 16-byte stores written out one by one: GCC
// makes a `T v{}` of more than a few words into `rep stos`, which starts slowly, and the input
// path clears several such records per event.
template <class T>
void clearEveryByte(T& v) noexcept {
  static_assert(std::is_trivially_default_constructible_v<T> && sizeof(T) % 8 == 0);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&v);
  using Block = unsigned char __attribute__((vector_size(16)));
  const Block zero{};
  [&]<std::size_t... k>(std::index_sequence<k...>) {
    (std::memcpy(bytes + 16 * k, &zero, 16), ...);
  }(std::make_index_sequence<sizeof(T) / 16>{});
  if constexpr (sizeof(T) % 16 != 0) std::memcpy(bytes + sizeof(T) - 8, &zero, 8);
}

}  // namespace ui::input
