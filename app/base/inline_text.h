// InlineText<N>: a text of at most N bytes held in the record's own bytes, for ids that an
// answer carries wherever its caller keeps it, without memory of its own. Read as a string_view.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace app {

template <std::size_t N>
struct InlineText {
  static constexpr std::size_t kCapacity = N;
  InlineText() noexcept = default;
  [[nodiscard]] static constexpr bool fits(std::string_view text) noexcept { return text.size() <= kCapacity; }
  // Holds text when it fits (true); one that does not leaves the text empty (false), so that no
  // id is ever cut to a shorter one.
  bool assign(std::string_view text) noexcept {
    length = fits(text) ? text.size() : 0;
    std::copy_n(text.data(), length, bytes);
    return length == text.size();
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, length}; }
  operator std::string_view() const noexcept { return view(); }
  [[nodiscard]] bool empty() const noexcept { return length == 0; }
  void clear() noexcept { length = 0; }
  friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.view() == b; }

  char bytes[kCapacity] = {};
  std::size_t length = 0;
};

}  // namespace app
