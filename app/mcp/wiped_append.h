// appendWiped: appends to a string that holds secret bytes (an answer body, an event's data)
// without leaving a copy behind when it grows: the string moves into a larger buffer that it
// reserves itself, and the old buffer is overwritten with zeros before it is freed.
#pragma once

#include <string_view>

#include "app/mcp/mcp_transport.h"

namespace app::mcp {

// Throws what the string's allocator throws; the text is unchanged then.
template <class String>
void appendWiped(String& text, std::string_view bytes) {
  const std::size_t needed = text.size() + bytes.size();
  if (needed > text.capacity()) {
    String grown(text.get_allocator());
    std::size_t capacity = text.capacity() * 2;
    if (capacity < needed) capacity = needed;
    if (capacity < 64) capacity = 64;
    grown.reserve(capacity);
    grown.append(text.data(), text.size());
    wipeBytes(text.data(), text.size());
    text.swap(grown);
  }
  text.append(bytes.data(), bytes.size());
}

}  // namespace app::mcp
