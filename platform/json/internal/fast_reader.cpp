#include "platform/json/internal/fast_reader.h"

#include <sys/mman.h>

#include <new>

namespace platform::json::internal {
namespace {

// Texts from this size on are copied into their own mapping with transparent huge pages
// requested: first touches of fresh 4 KiB pages dominate the cost of copying a large text.
constexpr std::size_t kHugePageCopyBytes = std::size_t{4} << 20;

}  // namespace

bool PaddedCopy::assign(std::string_view text) {
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (need > capacity_) {
    release();
    if (need >= kHugePageCopyBytes) {
      void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      madvise(p, need, MADV_HUGEPAGE);  // a hint: without huge pages the copy is just slower
      data_ = static_cast<char*>(p);
      mapped_ = true;
    } else {
      data_ = new (std::nothrow) char[need];  // not zero-filled: every byte is written below
      if (data_ == nullptr) return false;
    }
    capacity_ = need;
  }
  std::memcpy(data_, text.data(), text.size());
  std::memset(data_ + text.size(), 0, simdjson::SIMDJSON_PADDING);
  size_ = text.size();
  return true;
}

void PaddedCopy::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

std::optional<ParseError> checkSize(std::string_view text, const Limits& limits) noexcept {
  if (text.size() > limits.maxBytes) return ParseError{ParseErrorCode::TooLarge, limits.maxBytes};
  if (text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return ParseError{ParseErrorCode::TooLarge, simdjson::SIMDJSON_MAXSIZE_BYTES};
  }
  return std::nullopt;
}

}  // namespace platform::json::internal
