#include "platform/json/internal/fast_reader.h"

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace platform::json::internal {
namespace {

// Buffers from this size on get their own mapping with transparent huge pages requested.
constexpr std::size_t kHugePageBytes = std::size_t{4} << 20;

class HeapMemory final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block, bytes);
    } else {
      ::operator delete(block, bytes, std::align_val_t(alignment));
    }
  }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

std::pmr::memory_resource* heapMemory() noexcept {
  static HeapMemory heap;
  return &heap;
}

bool RawBuffer::reserve(std::size_t bytes, std::size_t expectedFill) {
  if (bytes <= capacity_) return true;
  release();
  if (memory_ != nullptr) {
    try {
      data_ = static_cast<char*>(memory_->allocate(bytes, alignof(std::max_align_t)));
    } catch (const std::bad_alloc&) {
      return false;
    }
  } else if (expectedFill >= kHugePageBytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the first fill is just slower
    data_ = static_cast<char*>(p);
    mapped_ = true;
  } else {
    data_ = new (std::nothrow) char[bytes];  // not zero-filled: callers write before they read
    if (data_ == nullptr) return false;
  }
  capacity_ = bytes;
  return true;
}

void RawBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (memory_ != nullptr) {
    memory_->deallocate(data_, capacity_, alignof(std::max_align_t));
  } else if (mapped_) {
    munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

bool PaddedCopy::assign(std::string_view text) {
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (!buffer_.reserve(need, need)) {
    // The buffer gave its old room back: no text is held any more.
    size_ = 0;
    return false;
  }
  // An empty text may have no storage at all (a null pointer), which memcpy must not be given.
  if (!text.empty()) std::memcpy(buffer_.data(), text.data(), text.size());
  std::memset(buffer_.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  size_ = text.size();
  return true;
}

std::optional<ParseError> checkSize(std::string_view text, const Limits& limits) noexcept {
  if (text.size() > limits.maxBytes) return ParseError{ParseErrorCode::TooLarge, limits.maxBytes};
  if (text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return ParseError{ParseErrorCode::TooLarge, simdjson::SIMDJSON_MAXSIZE_BYTES};
  }
  return std::nullopt;
}

}  // namespace platform::json::internal
