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

}  // namespace app::mcp
