/*
 * Turns one widget's fields into display list commands: clips, rounded fills, images, icon paths
 * or a text glyph. Each recipe checks for input that draws nothing, works out its rectangles, then
 * appends in paint order, handing the first append error straight back. drawImage and
 * drawMediaFrame share appendImage, and a clip push is followed by its pop once the image is in.
 * When the context has a control extension hook, drawImage leaves the choice of steps to a leaf
 * program. drawIcon tries vector icons first and asks iconGlyphSize for a size only when it falls
 * back to text.
 */
#include "ui/widgets/image_recipes.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/text/text_measure.h"
#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/icons.h"
#include "ui/runtime/panic.h"

namespace ui::widgets {
namespace {

using paint::appendCommand;
using paint::appendFillRoundedRect;
using paint::appendPopClip;
using paint::appendPushClip;
using paint::commandIdentity;

// Tells a media surface's image id from the plain handle: handle 9 goes out as 9 with bit 63 set.
constexpr std::uint64_t kMediaSurfaceBit = 1ULL << 63;

RenderRect rectOf(const WidgetRect& r) noexcept { return {r.x, r.y, r.width, r.height}; }

// The origin has to move before the size changes sign: x 10 with width -80 becomes x -70 with
// width 80. A NaN size fails the comparison and passes through.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

CornerRadii allRadii(float r) noexcept { return {r, r, r, r}; }

PlatformError appendImage(paint::DisplayListBuffer& list, std::uint64_t id, std::uint64_t handle,
                          const WidgetRect& source, RenderRect destination, float scalar, float radius,
                          std::uint8_t fit, std::uint8_t flag) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawImage);
  c.image.elementId = id;
  c.image.imageId = handle;
  c.image.source = rectOf(source);
  // A source with a zero or negative side counts as no source, which is how drawMediaFrame cancels
  // one by passing an empty rectangle.
  c.image.hasSource = source.width > 0 && source.height > 0 ? 1 : 0;
  c.image.fit = static_cast<std::uint8_t>(fit & 3u);
  c.image.smoothing = static_cast<std::uint8_t>(flag & 1u);
  c.image.destination = destination;
  c.image.opacity = scalar;
  c.image.radii = allRadii(radius);
  return appendCommand(list, c);
}

// The control extension's leaf program draws the image: clip pushes and the image command
// placed by its leaf geometry, and clip pops.
PlatformError drawImageByProgram(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                 const PaintContext& context) noexcept {
  namespace g = paint::leaf_geometry_wire;
  const WidgetNode& n = *item.widget;
  // The program sees the fit mode as its variant, and in its state bits the image flag the
  // built-in recipe would draw with (bit 0) and whether the node has an image (bit 1).
  const auto fitMode = static_cast<std::uint8_t>(n.fitMode & 3u);
  const bool flag = n.imageOptions[0] == 0 && (n.imageFlag & 1u) != 0;
  const auto state = static_cast<std::uint8_t>((flag ? 1 : 0) | (n.imageHandle != 0 ? 2 : 0));
  // The program runs even for handle 0 or an empty frame; the built-in early returns do not apply
  // here, so leaving such an image out is the program's decision.
  const paint::ControlProgram program =
      paint::runLeafDrawingProgram(context, paint::leaf_wire::kImageKind, fitMode, item, state, n.imageScalar);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    // The step's value is used as the command identity for a clip or an image; a pop carries none.
    const paint::ControlStep& step = program.steps[i];
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 2: {
        const paint::LeafGeometry clip = paint::queryLeafGeometry(context, g::kClipGeometry, item.frame, {}, {}, 0, false);
        e = appendPushClip(list, step.value, clip.rects[0], {});
        break;
      }
      case 3: {
        const paint::LeafGeometry at =
            paint::queryLeafGeometry(context, g::kImageGeometry, item.frame, {}, {}, fitMode, flag);
        // The fit comes back as a float. It is made finite and clamped to 0..3 before the cast,
        // because converting a NaN or out-of-range float to an integer is undefined; 7.0 becomes 3
        // and NaN becomes 0.
        const float fit = std::isfinite(at.pair[0]) ? std::clamp(at.pair[0], 0.0f, 3.0f) : 0.0f;
        e = appendImage(list, step.value, n.imageHandle, n.imageSource, at.rects[0], n.imageScalar, 0,
                        static_cast<std::uint8_t>(fit), at.flag ? 1 : 0);
        break;
      }
      case 4: e = appendPopClip(list); break;
      default: frameworkPanic("unsupported image drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError drawImage(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                        const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  // This comes before the handle and size checks, so a hooked context passes those cases on to the
  // program.
  if (context.controlExtensionHook != nullptr) return drawImageByProgram(list, item, context);
  const WidgetNode& n = *item.widget;
  const RenderRect frame = rectOf(n.layoutFrame);
  // Comparing with exactly 0 lets negative sizes through to the command.
  if (n.imageHandle == 0 || frame.width == 0 || frame.height == 0) return PlatformError::Success;
  const std::uint8_t fit = static_cast<std::uint8_t>(n.fitMode & 3u);
  if (fit == 2)
    if (PlatformError e = appendPushClip(list, commandIdentity(item.drawingId, 2), frame, {});
        e != PlatformError::Success)
      return e;
  // A nonzero first option byte overrides the flag: imageFlag 1 with option 1 is sent as 0.
  // drawImageByProgram derives its flag by the same rule, and the two must stay in step.
  const std::uint8_t flag = n.imageOptions[0] == 0 ? static_cast<std::uint8_t>(n.imageFlag & 1u) : 0;
  if (PlatformError e = appendImage(list, commandIdentity(item.drawingId, 1), n.imageHandle, n.imageSource, frame,
                                    n.imageScalar, 0, fit, flag);
      e != PlatformError::Success)
    return e;
  return fit == 2 ? appendPopClip(list) : PlatformError::Success;
}

RenderColor mediaPlaceholderColor(std::uint64_t handle) noexcept {
  char bytes[8];
  // Writing the bytes by shifts gives a handle the same colour whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(handle >> (8 * i));
  const std::uint64_t h = platform::hash::wyhash(std::string_view(bytes, 8), 0);
  // Keeping six bits and setting bit 6 limits a channel to 64..127, about 0.25 to 0.5: hash byte
  // 0x00 gives 64 and 0xFF gives 127.
  auto channel = [h](int k) { return static_cast<float>(((h >> (8 * k)) & 63u) | 64u) / 255.0f; };
  return {channel(0), channel(1), channel(2), 1};
}

PlatformError drawMediaFrame(paint::DisplayListBuffer& list, const paint::PaintItem& item) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  if (n.imageHandle == 0) return PlatformError::Success;
  const RenderRect frame = normalised(rectOf(n.layoutFrame));
  // The negated comparisons also turn away NaN sizes, which a test for <= 0 would let through.
  if (!(frame.width > 0) || !(frame.height > 0)) return PlatformError::Success;
  const float declared = n.cornerRadiusOverridePresent != 0 ? n.cornerRadiusOverride : 0.0f;
  // The radius is held between 0 and half the shorter side: 60 declared on a 200 x 100 frame gives
  // 50, and a negative radius gives 0.
  const float r = std::max(std::min(declared, std::min(frame.width, frame.height) * 0.5f), 0.0f);

  RenderRect content = frame;
  WidgetRect source = n.imageSource;
  std::uint8_t fit = static_cast<std::uint8_t>(n.fitMode & 3u);
  // Fits the content inside the frame by shrinking one side only. A 100 x 100 intrinsic size in a
  // 200 x 100 frame has ratio 1 against 2, so the width becomes 100 and x moves in by 50. Without
  // a positive intrinsic size the content stays the whole frame and fit 1 goes out unchanged.
  if (fit == 1 && n.intrinsicSizePresent != 0 && n.intrinsicWidth > 0 && n.intrinsicHeight > 0) {
    const float ratio = n.intrinsicWidth / n.intrinsicHeight;
    if (frame.width / frame.height > ratio) content.width = frame.height * ratio;
    else content.height = frame.width / ratio;
    content.x = frame.x + (frame.width - content.width) / 2;
    content.y = frame.y + (frame.height - content.height) / 2;
    // The content rectangle already has the right aspect, so the command goes out without a source
    // and with fit 0.
    source = {};
    fit = 0;
  }
  const float dx = frame.width - content.width, dy = frame.height - content.height;
  const RenderColor placeholder = mediaPlaceholderColor(n.imageHandle);
  float contentRadius = r;
  // The tolerance keeps float rounding in the ratio from producing a hairline letterbox; the frame
  // then gets a single placeholder fill.
  if (dx > 0.001f || dy > 0.001f) {
    // Only one side was shrunk, so h is the width of one bar. The content corners lose that much
    // radius: a 110 x 100 frame around 100 x 100 content has bars of 5, and radius 12 becomes 7.
    const float h = dy > 0.001f ? dy / 2 : dx / 2;
    contentRadius = std::max(r - h, 0.0f);
    if (PlatformError e =
            appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), frame, allRadii(r), {0, 0, 0, 1});
        e != PlatformError::Success)
      return e;
    // Tag 4 is used only with the letterbox, since tag 1 then belongs to the black fill. Tags must
    // differ within a widget because changes are matched by identity.
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 4), content,
                                                allRadii(contentRadius), placeholder);
        e != PlatformError::Success)
      return e;
  } else if (PlatformError e =
                 appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), frame, allRadii(r), placeholder);
             e != PlatformError::Success) {
    return e;
  }
  // Reading the node's mode matches the local fit here, as that changes only from 1 to 0.
  const bool clip = (n.fitMode & 3u) == 2;
  if (clip)
    if (PlatformError e = appendPushClip(list, commandIdentity(item.drawingId, 3), frame, {});
        e != PlatformError::Success)
      return e;
  if (PlatformError e = appendImage(list, commandIdentity(item.drawingId, 2), n.imageHandle | kMediaSurfaceBit, source,
                                    content, n.imageScalar, contentRadius, fit, n.imageFlag);
      e != PlatformError::Success)
    return e;
  return clip ? appendPopClip(list) : PlatformError::Success;
}

namespace {

// Indexed by the density's low two bits. The last entry sets no minimum, so the height share alone
// caps the glyph.
constexpr float kDensityGlyphSize[4] = {10.5f, 12.0f, 13.5f, 0.0f};
// Indexed by the size class, like the shares below. Classes 6 and 7 have zeros in both tables, so
// without a query owner a framed glyph of these classes gets size 0.
constexpr float kClassFactor[8] = {1, 0.875f, 1.125f, 1, 1, 1, 0, 0};
constexpr float kClassHeightShare[8] = {0.48f, 0.44f, 0.52f, 0.48f, 0.48f, 0.48f, 0, 0};

std::string_view textOf(const char* p, std::uint64_t n) noexcept {
  return p == nullptr ? std::string_view{} : std::string_view(p, static_cast<std::size_t>(n));
}

// The bare prefix "app:" is too short to count; it goes through the ordinary icon lookup.
bool isAppName(std::string_view name) noexcept { return name.size() >= 5 && name.starts_with("app:"); }

}  // namespace

float iconGlyphSize(const WidgetNode& node, const PaintContext& context, float frameHeight) noexcept {
  namespace cm = paint::control_metric;
  // With a control query owner the minimum, the preferred size and the frameless size are its
  // widget metric answers; the minimum is asked as the base length the owner scales.
  const bool owned = paint::hasControlQueryOwner(context);
  const std::uint8_t cls = static_cast<std::uint8_t>(node.sizeClass & 7u);
  if (frameHeight > 0) {
    const float m = owned ? paint::controlMetric(cm::kGlyphMinimumSize, node, context, cm::kGlyphMinimumBase)
                          : kDensityGlyphSize[context.density & 3u] * kClassFactor[cls];
    // The cap is never below the minimum m, so a low frame cannot push the glyph under it. For
    // class 0 with m 12, height 40 gives 19.2, while height 20 gives 12 rather than 9.6.
    const float upper = std::max(m, frameHeight * kClassHeightShare[cls]);
    float preferred = context.iconTextSize;
    if (cls == 1) preferred = std::max(preferred - 1, 8.0f);
    else if (cls == 2) preferred += 1;
    preferred = paint::controlMetric(cm::kGlyphPreferredSize, node, context, preferred);
    // A preferred 14 stays 14 at height 40, a preferred 30 is cut to 19.2, and a preferred 8 is
    // raised to 12.
    return std::min(upper, std::max(m, preferred));
  }
  // Without a positive height there is nothing to cap against, so the size starts from the second
  // icon size and the class steps come from the context.
  float size = context.secondIconTextSize;
  if (cls == 1) size = std::max(size - context.smallClassStep, 8.0f);
  else if (cls == 2) size = std::max(size + context.largeClassStep, 8.0f);
  return paint::controlMetric(cm::kGlyphSize, node, context, size);
}

PlatformError drawIcon(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                       const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  const RenderRect frame = rectOf(n.layoutFrame);
  const PaintColor& t = context.foregroundColor;
  const RenderColor color = paint::queryAppearanceColor(item, context, {t.r, t.g, t.b, t.a});
  const std::string_view name = textOf(n.iconName, n.iconNameLength);
  // A name settles the matter: even an unknown one draws the placeholder, and the label is not
  // consulted.
  if (!name.empty()) {
    const paint::VectorDrawing* d = isAppName(name) ? nullptr : paint::lookupIcon(name);
    return paint::emitControlPrimitive(list, item.drawingId, 1, frame, color,
                                       d != nullptr ? *d : paint::placeholderIcon());
  }
  const std::string_view text = textOf(n.label, n.labelLength);
  if (text.empty()) return PlatformError::Success;
  // Text with the app prefix skips the lookup and is drawn as text, whereas a name with that
  // prefix gets the placeholder.
  if (!isAppName(text))
    if (const paint::VectorDrawing* d = paint::lookupIcon(text))
      return paint::emitControlPrimitive(list, item.drawingId, 1, frame, color, *d);

  const float size = iconGlyphSize(n, context, frame.height);
  const std::uint64_t face = context.textStyles[0];
  // The negative start means "not measured", so a missing measurer and a negative, NaN or infinite
  // answer all end in the estimate below.
  float width = -1;
  if (context.textMeasurer != nullptr && context.textMeasurer->measureWidth != nullptr)
    width = context.textMeasurer->measureWidth(context.textMeasurer->context, face, text.data(), text.size(), size);
  if (!(width >= 0) || !std::isfinite(width))
    width = frame::estimateTextRun(context.textMeasurer == nullptr ? 1 : face, text.data(), text.size(), size);
  // Text wider than the frame starts at its left edge instead of left of it. Vertically a line of
  // 1.25 x size is centred: size 14 in height 40 gives 14 + 22.5 / 2 = 25.25, and in a frame lower
  // than the line the offset stays at size.
  const RenderPoint origin = paint::snapPointToDevicePixels(
      {frame.x + std::max(0.0f, (std::max(frame.width, 0.0f) - width) / 2),
       frame.y + std::max(size, size + (frame.height - 1.25f * size) / 2)},
      context);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  c.text.source.id = commandIdentity(item.drawingId, 1);
  c.text.source.face = face;
  c.text.source.text = text.data();
  c.text.source.textLength = text.size();
  c.text.source.measurer = context.textMeasurer;
  c.text.source.size = size;
  c.text.source.originX = origin.x;
  c.text.source.originY = origin.y;
  c.text.color = color;
  return appendCommand(list, c);
}

}  // namespace ui::widgets
