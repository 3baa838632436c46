#include "engine/support/capped_utf8.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "engine/support/text.h"

namespace engine::support {
namespace {

// Appends under the cap; false when the text did not all fit or the buffer could not grow.
bool appendUnderCap(std::string& out, std::size_t cap, std::string_view text) {
  const std::size_t room = cap - std::min(cap, out.size());
  const std::size_t take = std::min(room, text.size());
  try {
    out.append(text.data(), take);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return take == text.size();
}

}  // namespace

void appendCappedUtf8(std::string& out, std::size_t cap, bool& truncated, Utf8Carry& carry,
                      std::string_view text) {
  if (truncated) return;
  if (carry.count > 0) {
    const std::string_view held(carry.bytes.data(), carry.count);
    carry.count = 0;
    if (!appendUnderCap(out, cap, held)) {
      truncated = true;
      return;
    }
  }
  if (!appendUnderCap(out, cap, text)) truncated = true;
  if (const std::optional<std::size_t> tail = incompleteUtf8Tail(out)) {
    const std::size_t count = out.size() - *tail;
    if (truncated) {
      // The cap cut this character: its rest is dropped, so its start would never complete.
      out.resize(*tail);
    } else if (count <= carry.bytes.size()) {
      std::memcpy(carry.bytes.data(), out.data() + *tail, count);
      carry.count = static_cast<std::uint8_t>(count);
      out.resize(*tail);
    }
  }
}

void flushCappedUtf8(std::string& out, std::size_t cap, bool& truncated, Utf8Carry& carry) {
  if (carry.count == 0) return;
  const std::string_view held(carry.bytes.data(), carry.count);
  carry.count = 0;
  if (truncated || !appendUnderCap(out, cap, held)) truncated = true;
}

}  // namespace engine::support
