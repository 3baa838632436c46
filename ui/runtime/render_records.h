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

#include <cstddef>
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

// A rectangle with a presence byte; absent is all zero.
struct CommandExtent {
  float x, y, width, height;
  std::uint8_t present;
};

// One visible drawing command of a frame: the command with the clip, opacity and transform in
// force where it is drawn, its local extent and its device bounds. Render planning writes them;
// every later stage of a compile reads them by their position in the plan.
struct RenderPlanEntry {
  RenderCommand command;  // a full copy
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  float opacity;  // product of the enclosing push_opacity values, each clamped to [0, 1]
  CommandExtent clip;  // the clip in force, in device space
  RenderTransform transform;
  CommandExtent extent;  // local, exactly as renderCommandExtent answered
  CommandExtent deviceBounds;
};

}  // namespace ui

namespace ui {

// One animated element of a canvas view, sampled at every compile. An element id of 0 marks an
// empty slot; a channel takes part only when both its from and to values are present.
struct CanvasMotion {
  std::uint64_t elementId;
  std::uint64_t startTimeNs;
  std::uint32_t durationMs;
  float springMass, springStiffness, springDamping;
  float opacityFrom;
  std::uint8_t hasOpacityFrom;
  float opacityTo;
  std::uint8_t hasOpacityTo;
  RenderTransform matrixFrom;
  std::uint8_t hasMatrixFrom;
  RenderTransform matrixTo;
  std::uint8_t hasMatrixTo;
  float rotationFromDegrees;
  std::uint8_t hasRotationFrom;
  float rotationToDegrees;
  std::uint8_t hasRotationTo;
  RenderPoint pivot;
  std::uint8_t easing;  // low 2 bits: 0 linear, 1 smoothstep, 2 ease-out cubic, 3 spring
  std::uint8_t repeat;  // low 2 bits: 0 once, 1 alternate, 2 and 3 repeat
};

// A change applied to every plan entry of one element without repainting it. Absent channels hold
// zeros.
struct RenderOverride {
  std::uint64_t elementId;
  float opacity;
  std::uint8_t hasOpacity;
  RenderTransform transform;
  std::uint8_t hasTransform;
};

// An element the paint walk animates out: its last rectangle is damage while it departs.
struct DepartingElement {
  std::uint64_t elementId;
  RenderRect rect;
  std::uint8_t present;
};

inline constexpr std::uint64_t kMaxCanvasMotions = 2048;
inline constexpr std::uint64_t kMaxRenderOverrides = 2048;
inline constexpr std::uint64_t kMaxDepartingElements = 72;

}  // namespace ui
