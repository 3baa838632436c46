// SecretBytes: an owned byte string for a secret (a code, a token, a client secret), zeroed
// whenever it is dropped, moved from or cleared, so no copy of ours outlives its use.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/oauth/wipe.h"

namespace app::oauth {

// An owned secret byte string, zeroed when it is dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  // The bytes themselves, for a callee that zeroes them once it has taken its copy.
  [[nodiscard]] std::span<char> bytes() noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

}  // namespace app::oauth
