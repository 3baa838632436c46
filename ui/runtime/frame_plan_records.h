// The lists a canvas frame compile writes beside its render plan: what each plan stage lists for
// the GPU side (path meshes, images, layers, render resources, visual effects) and the retained
// copies and cache actions that keep the GPU side's resources in step from frame to frame.
//
// A view keeps the retained list of each family from its last committed frame; the next compile
// reconciles its new list against it into upload, retain and evict actions.
#pragma once

#include <cstdint>

#include "ui/runtime/render_records.h"

namespace ui {

inline constexpr std::uint64_t kMaxFramePlanItems = 2048;     // per plan list and retained list
inline constexpr std::uint64_t kMaxFrameCacheActions = 4096;  // per family
inline constexpr std::uint64_t kMaxRetainedPipelines = 8;
inline constexpr std::uint64_t kMaxPipelineActions = 16;

enum class CacheActionKind : std::uint8_t { Upload = 0, Retain = 1, Evict = 2 };

// One image of the frame's image table: a registered image or a media-surface texture.
struct ImageTableEntry {
  std::uint64_t id;  // bit 63 set for a media-surface texture
  std::uint64_t width, height;
  std::uint64_t contentHash;  // 0: the key hashes the pixels
  std::uint64_t byteLength;
  std::uint64_t texture;  // a media surface's texture; 0 for a registered image
  const std::uint8_t* pixels;
  std::uint8_t media;
};

struct PathGeometryEntry {
  std::uint64_t planIndex;
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t elementCount, subpathCount, lineCount, quadraticCount, cubicCount;
  std::uint64_t segmentCount, vertexCount, indexCount;
  std::uint64_t key;
  RenderRect bounds;  // device bounds of the plan entry
  float strokeWidth;  // device width of a stroke, 0 for a fill
  std::uint8_t stroke;
};

struct ImagePlanEntry {
  std::uint64_t imageId;
  std::uint64_t planIndex;  // of its first draw
  std::uint64_t elementId;
  std::uint8_t hasElementId;  // kept only while every draw of the image names the same element
  std::uint64_t useCount;
  std::uint64_t width, height;
  const std::uint8_t* pixels;  // null when the image table has no such image
  std::uint64_t pixelBytes;    // the byte length of pixels; 0 without them
  std::uint64_t key;
  RenderRect bounds;  // union of the draws' device bounds
};

struct LayerEntry {
  std::uint64_t firstPlanIndex;
  std::uint64_t entryCount;
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t key;
  RenderRect bounds;
  float opacity;
  CommandExtent clip;
  RenderTransform transform;
};

// tag: 0 linear gradient, 1 image, 2 text, 3 shadow, 4 blur.
struct RenderResourceEntry {
  std::uint64_t commandIndex;
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t firstDetail;   // image id
  std::uint64_t secondDetail;  // text face
  std::uint64_t stopCount, glyphCount, textLength;
  std::uint64_t key;
  CommandExtent extent;  // in the command's own coordinates
  std::uint8_t tag;
};

struct VisualEffectEntry {
  std::uint64_t commandIndex;
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t key;
  CommandExtent extent;  // always present
  CornerRadii radii;
  float offsetX, offsetY;
  float blur;
  float spread;
  std::uint8_t blurFlag;  // 1 for a blur, 0 for a shadow
};

// The fields that decide whether two items of a family are the same GPU resource. The anchor is
// where an item without element id comes from (its plan or command position), so such an item is
// only the same resource at the same place; with an element id it is 0.
struct PipelineKey {
  std::uint8_t kind;
  friend bool operator==(const PipelineKey&, const PipelineKey&) = default;
};
struct PathGeometryKey {
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t anchor;
  std::uint64_t key;
  std::uint8_t stroke;
  friend bool operator==(const PathGeometryKey&, const PathGeometryKey&) = default;
};
struct ImageKey {
  std::uint64_t imageId;
  std::uint64_t key;
  friend bool operator==(const ImageKey&, const ImageKey&) = default;
};
struct LayerKey {
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t anchor;
  std::uint64_t key;
  friend bool operator==(const LayerKey&, const LayerKey&) = default;
};
struct RenderResourceKey {
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t anchor;
  std::uint64_t firstDetail;
  std::uint64_t secondDetail;
  std::uint64_t key;
  std::uint8_t tag;
  friend bool operator==(const RenderResourceKey&, const RenderResourceKey&) = default;
};
struct VisualEffectKey {
  std::uint64_t elementId;
  std::uint8_t hasElementId;
  std::uint64_t anchor;
  std::uint64_t key;
  std::uint8_t blur;
  friend bool operator==(const VisualEffectKey&, const VisualEffectKey&) = default;
};

template <class Key>
struct RetainedEntry {
  Key key;
  std::uint64_t frameNumber;  // of the frame that last used it
};

template <class Key>
struct CacheAction {
  Key key;
  std::uint64_t currentIndex;  // position in this frame's list
  std::uint8_t hasCurrentIndex;
  std::uint64_t previousIndex;  // position in the previous retained list
  std::uint8_t hasPreviousIndex;
  CacheActionKind action;
};

// A view's retained lists of the six resource families, as its last committed frame left them.
struct RetainedResourceLists {
  RetainedEntry<PipelineKey> pipelines[kMaxRetainedPipelines];
  std::uint64_t pipelineCount;
  RetainedEntry<PathGeometryKey> paths[kMaxFramePlanItems];
  std::uint64_t pathCount;
  RetainedEntry<ImageKey> images[kMaxFramePlanItems];
  std::uint64_t imageCount;
  RetainedEntry<LayerKey> layers[kMaxFramePlanItems];
  std::uint64_t layerCount;
  RetainedEntry<RenderResourceKey> resources[kMaxFramePlanItems];
  std::uint64_t resourceCount;
  RetainedEntry<VisualEffectKey> effects[kMaxFramePlanItems];
  std::uint64_t effectCount;
};

}  // namespace ui

namespace ui {

inline constexpr std::uint64_t kMaxGlyphAtlasEntries = 8192;
inline constexpr std::uint64_t kMaxGlyphActions = 16384;
inline constexpr std::uint64_t kMaxTextLayoutPlans = 2048;  // canvas_limits.max_canvas_text_layouts_per_view
inline constexpr std::uint64_t kMaxTextLayoutLines = 8192;  // canvas_limits.max_canvas_text_layout_lines_per_view

// One glyph image: face, glyph (or the code point of unshaped text), size and quarter-pixel bins.
struct GlyphKey {
  std::uint64_t faceId;
  std::uint32_t glyph;
  float fontSize;  // compared as a float: 0.0 and -0.0 are one size
  std::uint8_t xBin, yBin;
  friend bool operator==(const GlyphKey& a, const GlyphKey& b) noexcept {
    return a.faceId == b.faceId && a.glyph == b.glyph && a.fontSize == b.fontSize && a.xBin == b.xBin && a.yBin == b.yBin;
  }
};

struct GlyphAtlasEntry {
  GlyphKey key;
  std::uint64_t commandIndex;  // of the draw_text that first needed it
  std::uint64_t position;      // glyph ordinal in its run, or character ordinal in its text
};

struct RetainedGlyph {
  GlyphKey key;
  std::uint64_t lastUsed;  // frame serial
};

// The identity of a laid-out text: its source's face, lengths, content identity and effective
// layout options.
struct TextLayoutCacheKey {
  std::uint64_t face, textLength, glyphCount, identity;
  float size, originX, originY, maxWidth, lineHeight;
  std::uint8_t wrap, align, overflow;
  friend bool operator==(const TextLayoutCacheKey& a, const TextLayoutCacheKey& b) noexcept {
    return a.face == b.face && a.textLength == b.textLength && a.glyphCount == b.glyphCount &&
           a.identity == b.identity && a.size == b.size && a.originX == b.originX && a.originY == b.originY &&
           a.maxWidth == b.maxWidth && a.lineHeight == b.lineHeight && (a.wrap & 3) == (b.wrap & 3) &&
           (a.align & 3) == (b.align & 3) && (a.overflow & 1) == (b.overflow & 1);
  }
};

struct RetainedTextLayout {
  TextLayoutCacheKey key;
  std::uint64_t lineCount;
  std::uint64_t lastUsed;
  CommandExtent bounds;
};

template <class Key>
struct TimedCacheAction {
  Key key;
  std::uint64_t currentIndex;
  std::uint8_t hasCurrentIndex;
  std::uint64_t previousIndex;
  std::uint8_t hasPreviousIndex;
  CacheActionKind action;
};

}  // namespace ui

namespace ui {

// One gathered draw packet: what names it across frames and whether it still draws the same.
struct DrawPacket {
  std::uint64_t objectId;
  std::uint64_t contentIdentity;
  std::uint32_t planIndex;
  RenderRect bounds;  // the plan entry's device bounds as planned
};

// A run of consecutive plan entries drawn with one pipeline and one opacity and clip. kind: 0
// state commands, 0/1 solid or gradient rect-like, 2 image, 3 text, 4 path, 5 shadow, 6 blur.
struct RenderBatch {
  std::uint64_t first;
  std::uint64_t count;
  float opacity;
  CommandExtent clip;
  RenderRect bounds;
  std::uint8_t kind;
};

// An identified object of the last compiled scene.
struct RetainedSceneObject {
  std::uint64_t objectId;
  std::uint8_t present;
  CommandExtent bounds;
};

enum class SceneChangeKind : std::uint8_t { Added = 0, Removed = 1, Changed = 2 };

struct SceneChange {
  std::uint64_t objectId;
  std::uint64_t previousIndex;
  std::uint8_t hasPreviousIndex;
  std::uint64_t currentIndex;
  std::uint8_t hasCurrentIndex;
  CommandExtent bounds;
  SceneChangeKind kind;
};

inline constexpr std::uint64_t kMaxSceneChanges = 4097;
inline constexpr std::uint64_t kMaxDrawPackets = 2048;
inline constexpr std::uint64_t kMaxDamageRects = 8;

struct DamageRegion {
  std::uint64_t count;
  CommandExtent unionRect;
  RenderRect rects[kMaxDamageRects];
  std::uint8_t valid;
};

}  // namespace ui
