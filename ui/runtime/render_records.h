// The records of a canvas view's render command list: the ordered drawing instructions the paint
// walk writes and the frame compiler and software renderer read. A list is a flat array drawn in
// order, earlier commands underneath later ones. Five kinds change drawing state (clip, opacity,
// transform); the ten others draw.
//
// All geometry is f32 in the view's logical units. A rectangle with a negative width or height is
// allowed; every reader normalises it. Colours are straight alpha with sRGB-encoded r, g, b.
//
// Slices a command holds (path elements, gradient stops, text bytes, glyphs, the measurer) are
// borrowed: whoever filled the list keeps them alive and unchanged until it is rebuilt. Nothing
// that reads a list writes through them or frees them.
#pragma once

#include <cstdint>

#include "ui/runtime/text_records.h"

namespace ui {

inline constexpr std::uint64_t kMaxRenderCommands = 2048;
inline constexpr std::uint64_t kMaxRenderPathElements = 2048;
inline constexpr std::uint64_t kMaxRenderGradientStops = 64;
inline constexpr std::uint64_t kMaxRenderTextBytes = 32768;
inline constexpr std::uint64_t kMaxRenderGlyphs = 8192;

enum class RenderCommandKind : std::uint8_t {
  PushClip = 0,
  PopClip = 1,
  PushOpacity = 2,
  PopOpacity = 3,
  Transform = 4,
  FillRect = 5,
  StrokeRect = 6,
  FillRoundedRect = 7,
  DrawLine = 8,
  FillPath = 9,
  StrokePath = 10,
  DrawImage = 11,
  DrawText = 12,
  Shadow = 13,
  Blur = 14,
};

struct RenderPoint {
  float x, y;
};

struct RenderRect {
  float x, y, width, height;
};

// Top-left, top-right, bottom-right, bottom-left.
struct CornerRadii {
  float topLeft, topRight, bottomRight, bottomLeft;
};

struct RenderColor {
  float r, g, b, a;
};

// A point (x, y) maps to (a·x + c·y + e, b·x + d·y + f).
struct RenderTransform {
  float a, b, c, d, e, f;
};

struct GradientStop {
  float offset, r, g, b, a;
};

// tag bit 0: 0 solid colour, 1 linear gradient with start and end in the command's local space.
struct Paint {
  std::uint8_t tag;
  union {
    RenderColor color;
    struct {
      const GradientStop* stops;
      std::uint64_t stopCount;
      RenderPoint start;
      RenderPoint end;
    } gradient;
  };
};

enum class PathVerb : std::uint8_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CubicTo = 3, Close = 4 };

// verb low 3 bits: move_to and line_to use point 0; quad_to control 0, end 1; cubic_to controls 0
// and 1, end 2; 4 to 7 close.
struct PathElement {
  RenderPoint points[3];
  std::uint8_t verb;
};

struct RenderPath {
  const PathElement* elements;
  std::uint64_t count;
};

// Element id 0 means the command names nothing across frames.
struct ClipCommand {
  std::uint64_t elementId;
  RenderRect rect;
  CornerRadii radii;
};
struct OpacityCommand {
  float opacity;
};
struct FillRectCommand {
  std::uint64_t elementId;
  RenderRect rect;
  Paint paint;
};
struct StrokeRectCommand {
  std::uint64_t elementId;
  RenderRect rect;
  CornerRadii radii;
  float strokeWidth;
  Paint paint;
};
struct FillRoundedRectCommand {
  std::uint64_t elementId;
  RenderRect rect;
  CornerRadii radii;
  Paint paint;
};
struct DrawLineCommand {
  std::uint64_t elementId;
  RenderPoint start;
  RenderPoint end;
  float strokeWidth;
  Paint paint;
};
struct FillPathCommand {
  std::uint64_t elementId;
  RenderPath path;
  Paint paint;
};
struct StrokePathCommand {
  std::uint64_t elementId;
  RenderPath path;
  float strokeWidth;
  Paint paint;
  std::uint8_t roundCap;  // bit 0: round ends, otherwise butt
};
struct DrawImageCommand {
  std::uint64_t elementId;
  std::uint64_t imageId;
  RenderRect source;
  std::uint8_t hasSource;
  std::uint8_t fit;        // low 2 bits: 0 stretch, 1 contain, 2 cover, 3 as 1
  std::uint8_t smoothing;  // bit 0: bilinear, otherwise nearest
  RenderRect destination;
  float opacity;
  CornerRadii radii;
};
struct DrawTextCommand {
  TextSource source;  // source.id is the element id
  RenderColor color;
};
struct ShadowCommand {
  std::uint64_t elementId;
  RenderRect rect;
  CornerRadii radii;
  float dx, dy;
  float blur;
  float spread;
  RenderColor color;
};
struct BlurCommand {
  std::uint64_t elementId;
  RenderRect rect;
  float radius;
};

// Readers switch on the low four bits of kind.
struct RenderCommand {
  std::uint8_t kind;
  union {
    ClipCommand clip;
    OpacityCommand opacity;
    RenderTransform transform;
    FillRectCommand fillRect;
    StrokeRectCommand strokeRect;
    FillRoundedRectCommand fillRoundedRect;
    DrawLineCommand line;
    FillPathCommand fillPath;
    StrokePathCommand strokePath;
    DrawImageCommand image;
    DrawTextCommand text;
    ShadowCommand shadow;
    BlurCommand blur;
  };
};

}  // namespace ui
