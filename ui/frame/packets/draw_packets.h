// Draw packets: the GPU-side description of each visible drawing command of a frame. A
// GpuPayload is a self-contained, normalised copy of what one render plan entry draws; a
// DrawPacket names it across frames (object id: the element id, or a hash of its plan position
// and content) and says whether it still draws the same pixels (content identity). The damage
// stage compares this frame's packets with the last committed frame's.
//
// Gathering writes into the calling thread's packet scratch (kept for the thread's life) and
// allocates nothing per frame.
#pragma once

#include <cstdint>

#include "ui/runtime/frame_plan_records.h"

namespace ui::frame {


enum class GpuPayloadKind : std::uint8_t {
  SolidRect = 0, GradientRect, SolidRoundedRect, GradientRoundedRect, SolidStrokeRect, GradientStrokeRect,
  SolidLine, GradientLine, PathFill, PathStroke, Image, Text, Shadow, Blur, None
};
enum class GpuPipeline : std::uint8_t { Solid = 0, Gradient, Image, Text, Path, Shadow, Blur };

struct GpuPayload {
  std::uint64_t planIndex;
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  // Geometry (kind 0 none, 1 rect, 2 rounded rect, 3 stroked rect, 4 line, 5 path).
  RenderRect rect;
  CornerRadii radii;
  float geometryStrokeWidth;
  RenderPoint lineStart, lineEnd;
  const PathElement* pathElements;
  std::uint64_t pathCount;
  std::uint8_t geometryKind;
  Paint paint;
  std::uint8_t paintKind;  // 0 none, 1 colour, 2 linear gradient
  // Image block.
  std::uint64_t imageId;
  RenderRect imageSource;
  std::uint8_t hasImageSource;
  RenderRect imageDestination;
  float imageOpacity;
  CornerRadii imageRadii;
  std::uint8_t imageFit, imageSmoothing, hasImage;
  // Text block.
  TextSource text;  // a copy of the command's source (its text and glyphs stay the command's)
  RenderColor textColor;
  std::uint8_t hasText;
  RenderRect deviceBounds;  // as planned, not normalised
  float strokeWidth;
  float effect[16];
  std::uint8_t effectKind;  // 0 none, 1 shadow, 2 blur
  CommandExtent clip;
  float opacity;
  RenderTransform transform;
  GpuPayloadKind kind;
  GpuPipeline pipeline;
  std::uint8_t drawable, roundCap, usesPath, usesImage, usesSampling, usesEffect, usesText, usesTextLayout;
};

// Fills every field; a command the GPU path cannot express gives kind None.
void buildGpuPayload(GpuPayload& payload, const RenderPlanEntry& entry, std::uint64_t planIndex) noexcept;

[[nodiscard]] std::uint64_t packetContentIdentity(const GpuPayload& payload) noexcept;
[[nodiscard]] std::uint64_t packetObjectId(const GpuPayload& payload, std::uint64_t contentIdentity) noexcept;

struct DrawPacketList {
  const DrawPacket* packets;  // null: the frame has no packet list (count 0 with a list is an empty one)
  const GpuPayload* payloads;
  std::uint64_t count;
};

// The packets of the plan entries that touch the viewport (else the fallback viewport), in plan
// order. No list when neither viewport has an area, a visible entry cannot be expressed, more
// than 2048 entries are visible, two packets share an object id or the thread cannot get the
// pages the list is kept in.
[[nodiscard]] DrawPacketList gatherDrawPackets(const RenderPlanEntry* plan, std::uint64_t count, float viewportWidth,
                                               float viewportHeight, const CommandExtent& fallbackViewport) noexcept;

// Whether the calling thread has mapped the scratch its packet lists are kept in.
[[nodiscard]] bool drawPacketScratchMappedForTesting() noexcept;

}  // namespace ui::frame
