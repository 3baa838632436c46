/*
 * Folds the fields of render commands into 64-bit FNV keys that change with the content drawn.
 * Some functions continue a running state passed in, while others start from a seed of their own
 * and give a standalone key, which callers fold in as eight bytes. hashRenderPlanEntry joins the
 * two kinds into one hash per plan entry and chains it onto the hash of the entries before it. The
 * order of the fields is part of each key, so moving a call changes the keys even if the same
 * fields go in.
 */
#include "ui/frame/commands/content_hash.h"

#include <cmath>

namespace ui::frame {

namespace {

// Indexed by the low four bits of a command's kind, so the order must match RenderCommandKind.
// Slot 15 repeats push_clip to agree with the default branch of hashRenderPlanEntry. The text
// itself is hashed, so renaming an entry changes its keys.
constexpr std::string_view kKindNames[16] = {
    "push_clip",  "pop_clip",  "push_opacity", "pop_opacity", "transform", "fill_rect",
    "stroke_rect", "fill_rounded_rect", "draw_line", "fill_path", "stroke_path", "draw_image",
    "draw_text",  "shadow",    "blur",         "push_clip"};

// Nested calls run from the inside out: x goes in first, then y. The other helpers read the same
// way.
std::uint64_t hashPoint(std::uint64_t h, const RenderPoint& p) noexcept { return fnvF32(fnvF32(h, p.x), p.y); }

std::uint64_t hashColor(std::uint64_t h, const RenderColor& c) noexcept {
  return fnvF32(fnvF32(fnvF32(fnvF32(h, c.r), c.g), c.b), c.a);
}

// Id 0 stands for no element and adds a single 0 byte; any other id adds a 1 byte and its eight
// bytes.
std::uint64_t hashElementId(std::uint64_t h, std::uint64_t id) noexcept { return fnvOptionalU64(h, id != 0, id); }

// max(v, 0) where a NaN becomes 0; -0.0 stays as it is.
float nonNegative(float v) noexcept { return std::isnan(v) ? 0.0f : (v < 0 ? 0.0f : v); }

}  // namespace

std::uint64_t hashRect(std::uint64_t h, const RenderRect& r) noexcept {
  return fnvF32(fnvF32(fnvF32(fnvF32(h, r.x), r.y), r.width), r.height);
}

std::uint64_t hashRadii(std::uint64_t h, const CornerRadii& r) noexcept {
  return fnvF32(fnvF32(fnvF32(fnvF32(h, r.topLeft), r.topRight), r.bottomRight), r.bottomLeft);
}

std::uint64_t hashPathElements(std::uint64_t h, const PathElement* elements, std::uint64_t count) noexcept {
  // The count goes in ahead of the elements, which marks where the path ends and the next fields
  // begin. With a count of 0, elements is not read.
  h = fnvU64(fnvText(h, "path"), count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const PathElement& e = elements[i];
    h = fnvU64(h, e.verb & 7u);
    // The points go in whatever the verb is, so a leftover value in a point still changes the key.
    for (const RenderPoint& p : e.points) h = hashPoint(h, p);
  }
  return h;
}

std::uint64_t hashTransform(std::uint64_t h, const RenderTransform& t) noexcept {
  return fnvF32(fnvF32(fnvF32(fnvF32(fnvF32(fnvF32(h, t.a), t.b), t.c), t.d), t.e), t.f);
}

std::uint64_t hashOptionalRect(std::uint64_t h, const CommandExtent& r) noexcept {
  // An absent rectangle adds one byte and its coordinates are ignored, so stale numbers in it do
  // not matter. A present one adds 1 + 16 bytes.
  if (r.present == 0) return fnvByte(h, 0);
  return hashRect(fnvByte(h, 1), RenderRect{r.x, r.y, r.width, r.height});
}

std::uint64_t hashLinearGradient(const Paint& paint) noexcept {
  std::uint64_t h = hashPoint(hashPoint(kLinearGradientHashSeed, paint.gradient.start), paint.gradient.end);
  h = fnvU64(h, paint.gradient.stopCount);
  // Stops are hashed in list order without sorting, so two lists with the same stops in a
  // different order get different keys. stops must hold stopCount readable entries.
  for (std::uint64_t i = 0; i < paint.gradient.stopCount; ++i) {
    const GradientStop& s = paint.gradient.stops[i];
    h = fnvF32(fnvF32(fnvF32(fnvF32(fnvF32(h, s.offset), s.r), s.g), s.b), s.a);
  }
  return h;
}

std::uint64_t hashPaint(std::uint64_t h, const Paint& paint) noexcept {
  // The low bit of the tag decides, so a tag of 2 reads as a colour. The form not chosen stays out
  // of the key.
  if ((paint.tag & 1) == 0) return hashColor(fnvText(h, "color"), paint.color);
  return fnvU64(fnvText(h, "linear_gradient"), hashLinearGradient(paint));
}

std::uint64_t hashTextRun(const TextSource& s) noexcept {
  std::uint64_t h = fnvU64(kTextRunHashSeed, s.face);
  h = fnvF32(fnvF32(fnvF32(h, s.size), s.originX), s.originY);
  if (s.textLength != 0) h = fnvBytes(h, s.text, s.textLength);
  h = fnvU64(h, s.glyphCount);
  for (std::uint64_t i = 0; i < s.glyphCount; ++i) {
    const PositionedGlyph& g = s.glyphs[i];
    h = fnvU32(h, g.glyphIndex);
    // A glyph face of 0 means the run's face. In a run with face 7, a glyph with face 0 and one
    // with face 7 hash alike.
    h = fnvU64(h, g.face != 0 ? g.face : s.face);
    h = fnvF32(fnvF32(fnvF32(h, g.offsetX), g.offsetY), g.advance);
    h = fnvU64(fnvU64(h, g.byteStart), g.byteLength);
  }
  if (s.hasLayout == 0) return fnvByte(h, 0);
  h = fnvByte(h, 1);
  // Negative and NaN limits hash as 0, so a maxWidth of -5 gives the same key as one of 0.
  h = fnvF32(fnvF32(h, nonNegative(s.layout.maxWidth)), nonNegative(s.layout.lineHeight));
  h = fnvU64(fnvU64(h, s.layout.wrap & 3u), s.layout.align & 3u);
  // Added only when the bit is set; without it the key is the same as if the field did not exist.
  if ((s.layout.overflow & 1) != 0) h = fnvU64(fnvText(h, "text_overflow"), 1);
  return h;
}

// The element id is left out, so equal shadows on two elements share this key. hashRenderPlanEntry
// adds the id itself.
std::uint64_t hashShadow(const ShadowCommand& s) noexcept {
  std::uint64_t h = hashRadii(hashRect(kShadowHashSeed, s.rect), s.radii);
  h = fnvF32(fnvF32(fnvF32(fnvF32(h, s.dx), s.dy), s.blur), s.spread);
  return hashColor(h, s.color);
}

// Destination, opacity and radii are not included, so one image drawn in two places has the same
// part key. hashRenderPlanEntry adds them for the entry.
std::uint64_t hashImagePart(const DrawImageCommand& image) noexcept {
  std::uint64_t h = fnvU64(kImagePartHashSeed, image.imageId);
  h = hashOptionalRect(h, CommandExtent{image.source.x, image.source.y, image.source.width, image.source.height,
                                        static_cast<std::uint8_t>(image.hasSource != 0 ? 1 : 0)});
  return fnvU64(fnvU64(h, image.fit & 3u), image.smoothing & 1u);
}

std::uint64_t hashBlurPart(const BlurCommand& blur) noexcept {
  return fnvF32(hashRect(kBlurPartHashSeed, blur.rect), blur.radius);
}

std::uint64_t hashRenderPlanEntry(std::uint64_t running, const RenderPlanEntry& entry) noexcept {
  std::uint64_t h = fnvOptionalU64(kPlanEntryHashSeed, entry.hasElementId != 0, entry.elementId);
  h = hashRect(h, RenderRect{entry.extent.x, entry.extent.y, entry.extent.width, entry.extent.height});
  h = hashRect(h, RenderRect{entry.deviceBounds.x, entry.deviceBounds.y, entry.deviceBounds.width,
                             entry.deviceBounds.height});
  const RenderCommand& c = entry.command;
  // Masking keeps the index within the 16 names: a kind of 21 reads as 5, fill_rect. The switch
  // uses the same mask, so name and fields agree.
  h = fnvText(h, kKindNames[c.kind & 15]);
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::PopClip:
    case RenderCommandKind::PushOpacity:
    case RenderCommandKind::PopOpacity:
    // These four kinds add just their name. Their payload is not hashed, so a caller that must
    // notice a new opacity or transform value has to compare it separately.
    case RenderCommandKind::Transform: break;
    case RenderCommandKind::FillRect: h = hashPaint(hashRect(hashElementId(h, c.fillRect.elementId), c.fillRect.rect), c.fillRect.paint); break;
    case RenderCommandKind::StrokeRect:
      h = hashRadii(hashRect(hashElementId(h, c.strokeRect.elementId), c.strokeRect.rect), c.strokeRect.radii);
      // The word sets the stroke width apart from the radii hashed before it.
      h = hashPaint(fnvF32(fnvText(h, "stroke"), c.strokeRect.strokeWidth), c.strokeRect.paint);
      break;
    case RenderCommandKind::FillRoundedRect:
      h = hashRadii(hashRect(hashElementId(h, c.fillRoundedRect.elementId), c.fillRoundedRect.rect), c.fillRoundedRect.radii);
      h = hashPaint(h, c.fillRoundedRect.paint);
      break;
    case RenderCommandKind::DrawLine:
      h = hashPoint(hashPoint(hashElementId(h, c.line.elementId), c.line.start), c.line.end);
      h = hashPaint(fnvF32(fnvText(h, "stroke"), c.line.strokeWidth), c.line.paint);
      break;
    case RenderCommandKind::FillPath:
      h = hashPathElements(hashElementId(h, c.fillPath.elementId), c.fillPath.path.elements, c.fillPath.path.count);
      h = hashPaint(h, c.fillPath.paint);
      break;
    case RenderCommandKind::StrokePath:
      h = hashPathElements(hashElementId(h, c.strokePath.elementId), c.strokePath.path.elements, c.strokePath.path.count);
      h = hashPaint(fnvF32(fnvText(h, "stroke"), c.strokePath.strokeWidth), c.strokePath.paint);
      h = fnvU64(h, c.strokePath.roundCap & 1u);
      break;
    case RenderCommandKind::DrawImage:
      h = fnvU64(hashElementId(h, c.image.elementId), hashImagePart(c.image));
      h = hashRadii(fnvF32(hashRect(h, c.image.destination), c.image.opacity), c.image.radii);
      break;
    case RenderCommandKind::DrawText:
      // The colour comes after the run's own key, which thus stays the same when a text is merely
      // recoloured.
      h = hashColor(fnvU64(hashElementId(h, c.text.source.id), hashTextRun(c.text.source)), c.text.color);
      break;
    case RenderCommandKind::Shadow: h = fnvU64(hashElementId(h, c.shadow.elementId), hashShadow(c.shadow)); break;
    case RenderCommandKind::Blur: h = fnvU64(hashElementId(h, c.blur.elementId), hashBlurPart(c.blur)); break;
    default:  // push_clip, and kind 15 read as one
      // Kinds 0 and 15 both end up here under the same name, so equal clips hash alike for either.
      h = hashRadii(hashRect(hashElementId(h, c.clip.elementId), c.clip.rect), c.clip.radii);
      break;
  }
  // The entry's hash is finished before it meets running. Its own part does not depend on its
  // position, but the total does, so swapping two different entries changes the result.
  return fnvU64(running, h);
}

}  // namespace ui::frame
