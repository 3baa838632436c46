#include "app/mcp/mcp_transport.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>

#include "app/mcp/wiped_room.h"

namespace app::mcp {

void wipeBytes(void* bytes, std::size_t size) noexcept {
  if (bytes == nullptr || size == 0) return;
  std::memset(bytes, 0, size);
  // Keeps the stores above from being dropped as dead.
  asm volatile("" : : "r"(bytes) : "memory");
}

namespace {
// The alignment of a reply block, the same when it is given back.
constexpr std::size_t kBufferAlignment = 1;
}  // namespace

void freeWiped(char* bytes, std::size_t size, const StateAllocator& allocator) noexcept {
  if (bytes == nullptr) return;
  wipeBytes(bytes, size);
  allocator.free(bytes, size, kBufferAlignment);
}

McpWipedBuffer McpWipedBuffer::copyOf(std::string_view bytes, const StateAllocator& allocator) noexcept {
  McpWipedBuffer out;
  if (bytes.empty()) return out;
  out.bytes_ = static_cast<char*>(allocator.allocate(bytes.size(), kBufferAlignment));
  if (out.bytes_ == nullptr) return out;
  std::memcpy(out.bytes_, bytes.data(), bytes.size());
  out.size_ = bytes.size();
  out.allocator_ = allocator;
  return out;
}

McpWipedBuffer& McpWipedBuffer::operator=(McpWipedBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    bytes_ = other.bytes_;
    size_ = other.size_;
    allocator_ = other.allocator_;
    other.bytes_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

char* McpWipedBuffer::release() noexcept {
  char* bytes = bytes_;
  bytes_ = nullptr;
  size_ = 0;
  return bytes;
}

void McpWipedBuffer::reset() noexcept {
  freeWiped(bytes_, size_, allocator_);
  bytes_ = nullptr;
  size_ = 0;
}

void mcpFatal(std::string_view text) noexcept {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace app::mcp

namespace app::mcp {
namespace {

// The length of the well-formed UTF-8 character at the start of text, or 0.
std::size_t utf8Length(std::string_view text) noexcept {
  const auto b = static_cast<unsigned char>(text[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > text.size() || (n == 2 && b < 0xC2)) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  if (n == 3) {
    const auto c = static_cast<unsigned char>(text[1]);
    if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c >= 0xA0)) return 0;
  }
  if (n == 4) {
    const auto c = static_cast<unsigned char>(text[1]);
    if ((b == 0xF0 && c < 0x90) || b > 0xF4 || (b == 0xF4 && c >= 0x90)) return 0;
  }
  return n;
}

}  // namespace

namespace {
std::pmr::string maskErrorTail(std::string_view tail, std::span<const std::string_view> secrets,
                               std::pmr::memory_resource* scratch, std::pmr::memory_resource* memory) noexcept;
}  // namespace

McpFailureReport readMcpFailure(const std::shared_ptr<McpServerFailureNote>& note) noexcept {
  return readMcpFailure(note, std::pmr::get_default_resource());
}

McpFailureReport readMcpFailure(const std::shared_ptr<McpServerFailureNote>& note,
                                std::pmr::memory_resource* memory) noexcept {
  if (!note) return {};
  try {
    std::lock_guard guard(note->lock);
    const McpFailureReport& last = note->last;
    if (last.reason == McpFailureReason::none) return {};
    McpFailureReport report{last.reason, last.exitStatus, last.timeoutMs, std::pmr::string(memory), last.httpStatus};
    std::pmr::memory_resource* const scratch = note->errorTail.get_allocator().resource();
    try {
      std::pmr::vector<std::string_view> secrets(scratch);
      secrets.reserve(note->secrets.size());
      for (const oauth::SecretBytes& secret : note->secrets) secrets.push_back(secret.view());
      // The masked tail is made in the memory asked, as the report's is: moved in, not copied.
      report.errorTail = maskErrorTail(note->errorTail, secrets, scratch, memory);
    } catch (const std::bad_alloc&) {
      // Short of memory for the list of secrets: the failure without the tail, which cannot be
      // masked without it.
    }
    return report;
  } catch (...) {
    return {};
  }
}

namespace {

// Either kind of string: a note's tail lives in the note's memory, a caller's may be its own.
template <class Text>
void appendErrorTail(Text& tail, std::string_view text) noexcept {
  try {
    // The tail's room is taken whole at once, so that it never moves: a block it left would go
    // back holding what the child printed. The old room, if any, is zeroed before it goes.
    if (tail.capacity() < kMcpErrorTailBytes) {
      Text whole(tail.get_allocator());
      whole.reserve(kMcpErrorTailBytes);
      whole.assign(tail);
      wipeBytes(tail.data(), tail.capacity());
      tail.swap(whole);
    }
    if (text.size() >= kMcpErrorTailBytes) {
      tail.assign(text.substr(text.size() - kMcpErrorTailBytes));
    } else {
      if (tail.size() + text.size() > kMcpErrorTailBytes) tail.erase(0, tail.size() + text.size() - kMcpErrorTailBytes);
      tail.append(text);
    }
  } catch (...) {
    return;
  }
  // Start at a whole character: drop continuation bytes cut off in front.
  std::size_t cut = 0;
  while (cut < tail.size() && cut < 3 && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

}  // namespace

void appendMcpErrorTail(std::pmr::string& tail, std::string_view text) noexcept { appendErrorTail(tail, text); }
void appendMcpErrorTail(std::string& tail, std::string_view text) noexcept { appendErrorTail(tail, text); }

namespace {

// The masked tail in memory; the copies it is masked in, in scratch, zeroed before they go back.
std::pmr::string maskErrorTail(std::string_view tail, std::span<const std::string_view> secrets,
                               std::pmr::memory_resource* scratch, std::pmr::memory_resource* memory) noexcept {
  try {
    // The unmasked copies hold what the child printed: every block they give back is zeroed
    // whole, the bytes a "***" shorter than its secret leaves past the text's end and the block a
    // "***" longer than a short secret outgrows among them; what they hold at the end is zeroed
    // on every road out, a refusal's too, a text kept inside its string included.
    McpWipingMemory wiping(*scratch);
    std::pmr::string masked(tail, &wiping);
    std::pmr::string out(&wiping);
    struct Wipe {
      std::pmr::string& masked;
      std::pmr::string& out;
      ~Wipe() {
        wipeBytes(masked.data(), masked.capacity());
        wipeBytes(out.data(), out.capacity());
      }
    } wipe{masked, out};
    for (std::string_view secret : secrets) {
      if (secret.empty()) continue;
      // The tail may begin inside a secret: a cut-off end of one (four bytes or more) goes too.
      for (std::size_t k = std::min(secret.size() - 1, masked.size()); k >= 4; --k) {
        if (masked.compare(0, k, secret.substr(secret.size() - k)) == 0) {
          masked.replace(0, k, "***");
          break;
        }
      }
      for (std::size_t at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + 3)) {
        masked.replace(at, secret.size(), "***");
      }
    }
    out.reserve(masked.size());
    std::string_view rest = masked;
    while (!rest.empty()) {
      const auto b = static_cast<unsigned char>(rest[0]);
      const std::size_t n = utf8Length(rest);
      if (n == 0) {
        rest.remove_prefix(1);
        continue;
      }
      if (b == '\n') {
        out.push_back('\n');
      } else if (b == '\r') {
      } else if (b < 0x20 || b == 0x7F) {
        out.push_back(' ');
      } else {
        out.append(rest.substr(0, n));
      }
      rest.remove_prefix(n);
    }
    const std::size_t first = out.find_first_not_of(" \n");
    if (first == std::string::npos) return std::pmr::string(memory);
    const std::size_t last = out.find_last_not_of(" \n");
    return std::pmr::string(std::string_view(out).substr(first, last - first + 1), memory);
  } catch (...) {
    return std::pmr::string(memory);
  }
}

}  // namespace

std::pmr::string maskedMcpErrorTail(std::string_view tail, std::span<const std::string_view> secrets,
                                    std::pmr::memory_resource* memory) noexcept {
  return maskErrorTail(tail, secrets, memory, memory);
}

std::string maskedMcpErrorTail(std::string_view tail, const std::vector<std::string_view>& secrets) noexcept {
  try {
    return std::string(maskErrorTail(tail, secrets, std::pmr::new_delete_resource(), std::pmr::new_delete_resource()));
  } catch (...) {
    return {};
  }
}

}  // namespace app::mcp
