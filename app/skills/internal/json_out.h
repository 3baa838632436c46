// Compact JSON into a fixed caller buffer, for the skill store documents: raw fragments,
// decimal u64, and strings with the standard escapes (\" \\ \b \f \n \r \t, \u00xx for the other
// control bytes). The first write that does not fit fails the writer; later writes do nothing.
// Never allocates.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace app::skills::internal {

class JsonOut {
 public:
  JsonOut(char* buffer, std::size_t capacity) noexcept : buf_(buffer), cap_(capacity) {}

  void raw(std::string_view s) noexcept {
    if (failed_ || s.size() > cap_ - len_) {
      failed_ = true;
      return;
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }

  void u64(std::uint64_t v) noexcept {
    char digits[20];
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    raw(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }

  void string(std::string_view s) noexcept {
    raw("\"");
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      raw(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          raw(std::string_view(esc, 6));
        }
      }
    }
    raw(s.substr(run));
    raw("\"");
  }

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::string_view text() const noexcept { return {buf_, len_}; }

 private:
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool failed_ = false;
};

}  // namespace app::skills::internal
