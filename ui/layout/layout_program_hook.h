// The layout-program exchange (operation 297): with the context's layout-program hook set, the
// stack, modal (overlay children), anchor, split and span programs hand the placement of a
// widget's children to the hook. The request lists every child (and for spans every text run);
// the hook answers with placements (a child index, a mode and a rectangle per placed child), or
// with a continuation asking the runtime for a split fraction or the bounds of a text run, which
// the runtime writes into the request's header before it asks again.
//
// Every call goes through callCompiledHook; a broken answer ends the process with its fixed text.
// The byte layouts are fixed here; layout_hooks_test pins every offset. Packets up to
// kLocalPacket bytes live on the stack, larger ones come from the page allocator and are released
// when the program ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/layout/internal/packet_buffer.h"
#include "ui/layout/paragraph.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace layout_program {
inline constexpr std::uint16_t kOperation = 297;
inline constexpr std::size_t kLocalPacket = 4096;
inline constexpr std::uint32_t kContinuationLimit = 65536;  // continuations before the program fails
// Request header (64 bytes).
inline constexpr std::size_t kHeader = 64;
inline constexpr std::size_t kKindAt = 2;        // u8 program kind
inline constexpr std::size_t kFloatFlagsAt = 3;  // u8 bits 0-1: min(-0, +0) is -0; bits 2-3: max(-0, +0) is -0
inline constexpr std::size_t kChildCountAt = 4;  // u32
inline constexpr std::size_t kSpanCountAt = 8;   // u32
inline constexpr std::size_t kRectAt = 16;       // the program rectangle (content, surface, target, text)
inline constexpr std::size_t kValueAt = 32;      // f32 split: the stored position; span: the line height
inline constexpr std::size_t kSecondValueAt = 36;  // f32 split: the spacing
inline constexpr std::size_t kSecondRectAt = 40;   // anchor: the bounds; continuations: the answer
inline constexpr std::size_t kAnsweredAt = 56;     // u32 0, or the continuation kind answered
inline constexpr std::size_t kPresentAt = 60;      // u32 span bounds: 1 when the run has bounds
// Child entry (64 bytes each, after the header).
inline constexpr std::size_t kChildEntry = 64;
inline constexpr std::size_t kChildKindAt = 0;   // u32
inline constexpr std::size_t kChildFlagsAt = 4;  // u32 bit 0 anchored, bit 1 a stretching kind-12 child (stack)
inline constexpr std::size_t kChildFrameAt = 8;  // the declared frame
inline constexpr std::size_t kChildLimitsAt = 24;  // minWidth, minHeight, maxWidth, maxHeight
// Span entry (24 bytes each, after the child entries).
inline constexpr std::size_t kSpanEntry = 24;
inline constexpr std::size_t kSpanChildAt = 0;   // u64 child reference
inline constexpr std::size_t kSpanLengthAt = 8;  // u64 text length
inline constexpr std::size_t kSpanItemsAt = 16;  // u32 line items of the run in the laid-out paragraph
inline constexpr std::size_t kSpanScaleAt = 20;  // f32
// Result (32 + 32 per child).
inline constexpr std::size_t kResultHeader = 32;
inline constexpr std::size_t kVersionAt = 0;     // u32 1
inline constexpr std::size_t kResultKindAt = 4;  // u32 0 placements, 1 span bounds, 2 split fraction
inline constexpr std::size_t kPlacementCountAt = 8;  // u32
// Continuations (exactly 32 bytes).
inline constexpr std::size_t kRunAt = 8;         // span bounds: u32 run index
inline constexpr std::size_t kStoredAt = 8;      // split: f32 stored position, extent, first and second minimum
// Placement (32 bytes each).
inline constexpr std::size_t kPlacement = 32;
inline constexpr std::size_t kPlacedChildAt = 0, kModeAt = 4, kPlacedValueAt = 8, kPlacedReservedAt = 12;
inline constexpr std::size_t kPlacedRectAt = 16;
inline constexpr std::uint32_t kPlacements = 0, kSpanBounds = 1, kSplitFraction = 2;
inline constexpr std::uint32_t kModeAnchor = 4;  // mode bit 0: the value replaces the child's value
}  // namespace layout_program

enum class LayoutProgramKind : std::uint8_t { stack = 0, modal = 1, anchor = 2, split = 3, span = 4 };

struct LayoutProgramInputs {
  LayoutProgramKind kind;
  WidgetRect rect;
  float value = 0.0f;
  float secondValue = 0.0f;
  WidgetRect secondRect{};
  const WidgetNode* children = nullptr;
  std::uint64_t childCount = 0;
  const TextRun* spans = nullptr;
  std::uint64_t spanCount = 0;
  const LineItem* items = nullptr;  // span programs: the laid-out paragraph's line items
  std::uint64_t itemCount = 0;
  bool fills = false;  // the stack's fill theme: kind-12 children may stretch
};

// What a continuation asks of the runtime.
class LayoutProgramServices {
 public:
  struct Bounds {
    WidgetRect rect;
    bool present;
  };
  virtual Bounds spanBounds(std::uint32_t run) noexcept = 0;
  virtual float splitFraction(float stored, float extent, float firstMinimum, float secondMinimum) noexcept = 0;

 protected:
  ~LayoutProgramServices() = default;
};

struct LayoutPlacement {
  std::uint32_t child;
  std::uint32_t mode;  // 1 to 4
  std::uint32_t value;  // the f32 bits of the child's new value (modes 1 and 3)
  WidgetRect rect;
};

// The float semantics flags of layout-program requests, probed once.
[[nodiscard]] std::uint8_t layoutProgramFloatFlags() noexcept;

// One program: built by the constructor, run to its placements by run, released by the
// destructor on every path.
class LayoutProgram {
 public:
  LayoutProgram(ExtensionHook hook, const LayoutProgramInputs& inputs) noexcept;
  LayoutProgram(const LayoutProgram&) = delete;
  LayoutProgram& operator=(const LayoutProgram&) = delete;

  void run(LayoutProgramServices& services) noexcept;
  [[nodiscard]] std::uint32_t placementCount() const noexcept;
  [[nodiscard]] LayoutPlacement placement(std::uint32_t k) const noexcept;

 private:
  using Buffer = internal::PacketBuffer<layout_program::kLocalPacket>;
  ExtensionHook hook_;
  LayoutProgramKind kind_;
  std::uint64_t children_;
  std::uint64_t spans_;
  Buffer request_;
  Buffer result_;
};

}  // namespace ui::layout
