// McpWipedRoom: a fixed room of bytes for what may hold a credential or a server's answer (an
// answer being read, the child's environment block), taken whole as one block of a state
// allocator when it is made. It never grows, so no block it leaves behind holds a copy, and the
// bytes it holds are zeroed before its block goes back.
//
// Only the bytes written are ever touched: a large room taken from malloc is a mapping whose
// pages stay untouched until written, so taking one costs little more than its bookkeeping, and
// wiping what it held costs what was written, not the room.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <string_view>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_transport.h"

namespace app::mcp {

class McpWipedRoom {
 public:
  // A room of capacity bytes (more than 0) from allocator, which must outlive it; false from
  // ok() when the allocator refuses it.
  McpWipedRoom(const StateAllocator& allocator, std::size_t capacity) noexcept
      : allocator_(allocator), bytes_(static_cast<char*>(allocator.allocate(capacity, 0))),
        capacity_(bytes_ != nullptr ? capacity : 0) {}
  McpWipedRoom(const McpWipedRoom&) = delete;
  McpWipedRoom& operator=(const McpWipedRoom&) = delete;
  ~McpWipedRoom() {
    clear();
    allocator_.free(bytes_, capacity_, 0);
  }

  [[nodiscard]] bool ok() const noexcept { return bytes_ != nullptr; }
  [[nodiscard]] char* data() noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_, size_}; }

  // Appends bytes; false (and nothing appended) when they do not fit.
  [[nodiscard]] bool append(std::string_view bytes) noexcept {
    if (bytes.size() > capacity_ - size_) return false;
    if (!bytes.empty()) std::memcpy(bytes_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }
  [[nodiscard]] bool push(char c) noexcept { return append(std::string_view(&c, 1)); }
  // Zeroes what the room holds and empties it; the bytes past size() were never written or are
  // zero already.
  void clear() noexcept {
    wipeBytes(bytes_, size_);
    size_ = 0;
  }

 private:
  StateAllocator allocator_;
  char* bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// A memory over another one that zeroes every block before it goes back, for state a library
// keeps in the memory it is given without zeroing it (an HTTP request's body pieces and header
// lines, which may hold a credential or a server's answer). It compares equal only to itself.
class McpWipingMemory final : public std::pmr::memory_resource {
 public:
  // Over upstream, which must outlive it.
  explicit McpWipingMemory(std::pmr::memory_resource& upstream) noexcept : upstream_(upstream) {}
  McpWipingMemory(const McpWipingMemory&) = delete;
  McpWipingMemory& operator=(const McpWipingMemory&) = delete;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override { return upstream_.allocate(bytes, alignment); }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    wipeBytes(block, bytes);
    upstream_.deallocate(block, bytes, alignment);
  }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource& upstream_;
};

}  // namespace app::mcp
