/*
 * Brackets a widget's drawing with display list commands: fade, then offset, then local transform,
 * then the body, then the undoing commands in reverse. Transforms are undone by appending an
 * inverse rather than by a pop, so the order matters. One entry point works out from the values
 * which wrappers are needed; the other takes flags and a ready inverse from a plan.
 */
#include "ui/paint/widget_wrappers.h"

#include <cmath>

namespace ui::paint {

namespace {

PlatformError append(DisplayListBuffer& list, RenderCommandKind kind, const RenderTransform* t, float opacity) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(kind);
  if (t != nullptr) c.transform = *t;
  if (kind == RenderCommandKind::PushOpacity) c.opacity.opacity = opacity;
  return copyDisplayListCommand(list, c);
}

// The comparison is exact, so a transform that is only nearly the identity is still wrapped and
// needs an inverse.
bool isIdentity(const RenderTransform& t) noexcept {
  return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.e == 0 && t.f == 0;
}

}  // namespace

std::optional<RenderTransform> invertAffineTransform(const RenderTransform& t) noexcept {
  const double det = double(t.a) * t.d - double(t.b) * t.c;
  // The negated comparison also refuses a NaN determinant. A uniform scale of 0.0005 gives 2.5e-7
  // and has no inverse here.
  if (!(std::fabs(det) > 1e-6) || !std::isfinite(det)) return std::nullopt;
  const double a = t.d / det, b = -t.b / det, c = -t.c / det, d = t.a / det;
  // The translation is carried back through the inverted matrix. For scale 2 and e = 10 the
  // determinant is 4, a becomes 0.5 and e becomes -5, so x = 3 maps to 16 and back to 3.
  const double e = -(a * t.e + c * t.f), f = -(b * t.e + d * t.f);
  return RenderTransform{float(a), float(b), float(c), float(d), float(e), float(f)};
}

PlatformError drawInsideWrappers(DisplayListBuffer& list, float opacity, RenderPoint offset, const RenderTransform& local,
                                 PlatformError (*body)(void*, DisplayListBuffer&), void* context) noexcept {
  // NaN is handled first because fmax ignores a NaN operand: it would yield 0 and the widget would
  // vanish.
  const float alpha = std::isnan(opacity) ? 1.0f : std::fmin(std::fmax(opacity, 0.0f), 1.0f);
  // This comes before the inversion, so a fully transparent widget succeeds even when its local
  // transform has no inverse.
  if (!(alpha > 0)) return PlatformError::Success;
  const bool transformed = !isIdentity(local);
  std::optional<RenderTransform> inverse;
  if (transformed) {
    // The inverse is found before the first append, so a refused transform leaves the list as it
    // was.
    inverse = invertAffineTransform(local);
    if (!inverse) return PlatformError::InvalidTransform;
  }
  const bool faded = alpha < 1, moved = offset.x != 0 || offset.y != 0;
  const RenderTransform there{1, 0, 0, 1, offset.x, offset.y}, back{1, 0, 0, 1, -offset.x, -offset.y};
  if (faded)
    if (PlatformError e = append(list, RenderCommandKind::PushOpacity, nullptr, alpha); e != PlatformError::Success) return e;
  if (moved)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &there, 0); e != PlatformError::Success) return e;
  if (transformed)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &local, 0); e != PlatformError::Success) return e;
  if (PlatformError e = body(context, list); e != PlatformError::Success) return e;
  if (transformed)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &*inverse, 0); e != PlatformError::Success) return e;
  if (moved)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &back, 0); e != PlatformError::Success) return e;
  if (faded) return append(list, RenderCommandKind::PopOpacity, nullptr, 0);
  return PlatformError::Success;
}

PlatformError drawInsidePlannedWrappers(DisplayListBuffer& list, const PlannedWrappers& w,
                                        PlatformError (*body)(void*, DisplayListBuffer&), void* context) noexcept {
  // Unlike drawInsideWrappers, an alpha of 0 does not end the call: the body still runs, and the
  // fade is pushed only if the opacity flag is set.
  const float alpha = std::isnan(w.alpha) ? 1.0f : std::fmin(std::fmax(w.alpha, 0.0f), 1.0f);
  const RenderTransform there{1, 0, 0, 1, w.offset.x, w.offset.y}, back{1, 0, 0, 1, -w.offset.x, -w.offset.y};
  if (w.opacity)
    if (PlatformError e = append(list, RenderCommandKind::PushOpacity, nullptr, alpha); e != PlatformError::Success) return e;
  if (w.motion)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &there, 0); e != PlatformError::Success) return e;
  if (w.transform)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &w.local, 0); e != PlatformError::Success) return e;
  if (PlatformError e = body(context, list); e != PlatformError::Success) return e;
  // The plan's inverse is appended as given, so it must undo local; otherwise later commands in
  // the list stay transformed.
  if (w.transform)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &w.inverse, 0); e != PlatformError::Success) return e;
  if (w.motion)
    if (PlatformError e = append(list, RenderCommandKind::Transform, &back, 0); e != PlatformError::Success) return e;
  if (w.opacity) return append(list, RenderCommandKind::PopOpacity, nullptr, 0);
  return PlatformError::Success;
}

}  // namespace ui::paint
