// A canvas view's input-method composition around its text inputs: the composition context of a
// view (which widget composes, which holds focus, the runtime's composition owner), the
// composition decision of the view's composition program (none exists in this system, so it
// never answers there), bringing a view's composition state back in line after the view, its window or
// its focus changed, the view's text-input query, and a canvas view's surface resize. UI thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

void locateFocusedTextInput(CompositionContext& out, RuntimeState& state, std::size_t viewIndex) noexcept;

// The view program's answer to the composition step; without a program no answer (all zero).
[[nodiscard]] CompositionAnswer applyInputComposition(const void* viewProgram, std::uint8_t step,
                                                      const GpuSurfaceInputPayload* event,
                                                      const CompositionContext& context) noexcept;

// Clears the view's composition state and releases the runtime's composition owner when it is
// this view's (window and label equal byte for byte).
void syncInputComposition(RuntimeState& state, std::size_t viewIndex) noexcept;

// The view's answer about one input event; no view (window and label), or no view program, gives
// no answer.
[[nodiscard]] CompositionAnswer queryViewTextInput(RuntimeState& state, std::uint8_t operation,
                                                   const GpuSurfaceInputPayload& event, std::uint64_t word,
                                                   const std::uint8_t flags[5]) noexcept;

// Stores a canvas view's new surface frame, size and scale, marks what has to be redone (a new
// surface size or scale clears the cached-surface flag; a change requests a frame and adds the
// frame to the dirty list, at most 8 rectangles), then forwards "gpu_surface_resized" whether or
// not the view exists; answers the emission's error.
[[nodiscard]] PlatformError applyGpuSurfaceResize(RuntimeState& state, const HostDescriptor& descriptor,
                                                  const GpuSurfaceResizedPayload& payload) noexcept;

}  // namespace ui::widgets
