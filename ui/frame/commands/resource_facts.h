// Resource facts: a flat, pointer-free copy of everything one render command draws, packed
// little-endian with no padding (u32 counts, flags and enumerations, u64 ids and faces, f32 raw
// bits for coordinates, sizes and colours). An extension that plans layers or render resources
// reads them instead of following the command's borrowed slices. The element id is not part of
// the facts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/render_records.h"

namespace ui::frame {

// A growable byte buffer; grows to the needed length plus half of it plus 128 bytes. The owner
// frees data with std::free.
struct FactBuffer {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

void appendRectFacts(FactBuffer& buffer, const RenderRect& rect) noexcept;
void appendPathFacts(FactBuffer& buffer, const PathElement* elements, std::uint64_t count) noexcept;
void appendPaintFacts(FactBuffer& buffer, const Paint& paint) noexcept;
void appendResourceFacts(FactBuffer& buffer, const RenderCommand& command) noexcept;

}  // namespace ui::frame
