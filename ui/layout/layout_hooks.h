// The layout dispatcher's compiled hooks: the admission of a widget (whether it is laid out and
// by which program) through the context's layout-program hook, and the caption frame through its
// surface-frame hook. Every call goes through callCompiledHook; a broken answer ends the process
// with its fixed text. The byte layouts are fixed here; layout_hooks_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/layout/layout_program.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace layout_admission {
inline constexpr std::uint16_t kOperation = 296;
inline constexpr std::size_t kRequest = 32;
inline constexpr std::size_t kKindAt = 2;      // u8 widget kind
inline constexpr std::size_t kFlagsAt = 3;     // u8 bit 0 virtualized, bit 1 spanCount non-zero
inline constexpr std::size_t kDepthAt = 8;     // u64
inline constexpr std::size_t kCountAt = 16;    // u64 nodes written so far
inline constexpr std::size_t kCapacityAt = 24;  // u64
inline constexpr std::size_t kResult = 4;      // u8 decision, u8 capability, two zero bytes
inline constexpr std::uint8_t kAdmit = 0, kRefuseDepth = 1, kRefuseFull = 2;
}  // namespace layout_admission

namespace caption_frame {
inline constexpr std::size_t kRequest = 36;  // the bytes 3, 2, 1, 1, the frame, the caption rectangle
inline constexpr std::size_t kFrameAt = 4;
inline constexpr std::size_t kCaptionAt = 20;
inline constexpr std::size_t kResult = 17;   // u8 status 1, then x, y, width, height
}  // namespace caption_frame

struct LayoutAdmission {
  PlatformError status;  // Success, WidgetDepthExceeded or WidgetLayoutListFull
  LayoutCapability capability;
};

[[nodiscard]] inline ExtensionHook layoutHookFunction(LayoutHook hook) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(hook));
}

// The hook's admission of a widget at depth with count of capacity nodes written.
[[nodiscard]] LayoutAdmission admitCompiledLayout(ExtensionHook hook, const WidgetNode& widget, std::uint64_t depth,
                                                  std::uint64_t count, std::uint64_t capacity) noexcept;

// The frame the hook keeps clear of the (normalised) caption rectangle.
[[nodiscard]] WidgetRect compiledCaptionFrame(ExtensionHook hook, WidgetRect frame, WidgetRect caption) noexcept;

}  // namespace ui::layout
