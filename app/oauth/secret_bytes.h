// SecretBytes: an owned byte string for a secret (a code, a token, a client secret), zeroed
// whenever it is dropped, moved from or cleared, so no copy of ours outlives its use.
//
// Its bytes live in the memory resource it is made with (the default resource when none is
// given), which must outlive it. A move construction takes the source's bytes and resource
// over. A move assignment between resources that compare equal takes the bytes over; between
// unequal ones it copies them into the target's resource (std::bad_alloc when that refuses,
// the source left as it was) and then zeroes and gives back the source's.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/oauth/wipe.h"

namespace app::oauth {

// An owned secret byte string, zeroed when it is dropped.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::pmr::memory_resource* memory) noexcept : bytes_(memory) {}
  explicit SecretBytes(std::string_view bytes, std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : bytes_(bytes.begin(), bytes.end(), memory) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) {
    if (this == &other) return *this;
    clear();
    if (*memory() == *other.memory()) {
      bytes_ = std::move(other.bytes_);
    } else {
      // Copied, not stolen: the source's block is its own resource's, and is zeroed below.
      bytes_.assign(other.bytes_.begin(), other.bytes_.end());
    }
    other.clear();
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
  // The resource the bytes live in.
  [[nodiscard]] std::pmr::memory_resource* memory() const noexcept { return bytes_.get_allocator().resource(); }

 private:
  std::pmr::vector<char> bytes_;
};

}  // namespace app::oauth
