// Shapes, images, shadows and backdrop blur of a drawing surface's frame, as cairo paths and
// patterns. Line styles: a rounded outline uses butt caps with mitred joins (limit 10); lines and
// stroked paths use round caps and joins when the command asks for round caps, else butt caps
// with round joins. Gradients are linear patterns that pad beyond their ends; cairo interpolates
// the stops on their encoded values.
#include <algorithm>
#include <cmath>

#include "ui/host_gtk/internal/gpu_drawing.h"

namespace ui::host_gtk {
namespace {

constexpr double kCircle = 0.5522848;
constexpr double kBlurOffsets[5] = {-1, -0.5, 0, 0.5, 1};
constexpr double kBlurWeights[5] = {1, 4, 6, 4, 1};
constexpr double kBlurRadiusLimit = 64;
constexpr int kIntermediateLimit = 8192;

// Saves the context on entry and restores it on every way out.
struct Saved {
  explicit Saved(cairo_t* c) : cr(c) { cairo_save(cr); }
  ~Saved() { cairo_restore(cr); }
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;
  cairo_t* cr;
};

bool overlaps(const GpuRect& a, const GpuRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

GpuRect intersect(const GpuRect& a, const GpuRect& b) {
  const float l = std::max(a.x, b.x), t = std::max(a.y, b.y);
  const float r = std::min(a.x + a.width, b.x + b.width), bo = std::min(a.y + a.height, b.y + b.height);
  return {l, t, std::max(r - l, 0.0f), std::max(bo - t, 0.0f)};
}

// The rounded-rectangle figure (clockwise from the top-left corner's end), radii clamped to half
// the shorter side.
void roundedPath(cairo_t* cr, const GpuRect& rect, const float (&radii)[4]) {
  const GpuRect n = normalised(rect);
  const double L = n.x, T = n.y, R = n.x + n.width, B = n.y + n.height;
  const double limit = std::min(std::fabs(n.width), std::fabs(n.height)) / 2;
  double r[4];
  for (int i = 0; i < 4; ++i) r[i] = std::clamp(static_cast<double>(radii[i]), 0.0, limit);
  const double tl = r[0], tr = r[1], br = r[2], bl = r[3];
  cairo_new_sub_path(cr);
  cairo_move_to(cr, L + tl, T);
  cairo_line_to(cr, R - tr, T);
  if (tr > 0) cairo_curve_to(cr, R - tr + tr * kCircle, T, R, T + tr - tr * kCircle, R, T + tr);
  cairo_line_to(cr, R, B - br);
  if (br > 0) cairo_curve_to(cr, R, B - br + br * kCircle, R - br + br * kCircle, B, R - br, B);
  cairo_line_to(cr, L + bl, B);
  if (bl > 0) cairo_curve_to(cr, L + bl - bl * kCircle, B, L, B - bl + bl * kCircle, L, B - bl);
  cairo_line_to(cr, L, T + tl);
  if (tl > 0) cairo_curve_to(cr, L, T + tl - tl * kCircle, L + tl - tl * kCircle, T, L + tl, T);
  cairo_close_path(cr);
}

void setColor(cairo_t* cr, const GpuColor& c, double alphaScale) {
  cairo_set_source_rgba(cr, clamp01(c.r), clamp01(c.g), clamp01(c.b), clamp01(c.a * alphaScale));
}

bool setBrush(cairo_t* cr, const GpuBrush& brush, double opacity) {
  if (brush.kind == 1) {
    setColor(cr, brush.color, opacity);
    return true;
  }
  if (brush.stops.empty()) return false;
  cairo_pattern_t* p = cairo_pattern_create_linear(brush.start.x, brush.start.y, brush.end.x, brush.end.y);
  for (const GpuGradientStop& s : brush.stops)
    cairo_pattern_add_color_stop_rgba(p, clamp01(s.position), clamp01(s.color.r), clamp01(s.color.g),
                                      clamp01(s.color.b), clamp01(s.color.a * opacity));
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, p);
  const bool ok = cairo_pattern_status(p) == CAIRO_STATUS_SUCCESS;
  cairo_pattern_destroy(p);
  return ok;
}

// Builds the path of a shape 5 geometry; false for a segment with no figure open.
bool pathFigure(cairo_t* cr, const GpuGeometry& g) {
  bool open = false;
  cairo_new_path(cr);
  for (const GpuPathSegment& s : g.segments) {
    const GpuPoint* p = s.points;
    switch (s.verb) {
      case 0:
        cairo_move_to(cr, p[0].x, p[0].y);
        open = true;
        break;
      case 1:
        if (!open) return false;
        cairo_line_to(cr, p[0].x, p[0].y);
        break;
      case 2: {
        if (!open) return false;
        double x0, y0;
        cairo_get_current_point(cr, &x0, &y0);
        cairo_curve_to(cr, x0 + 2.0 / 3 * (p[0].x - x0), y0 + 2.0 / 3 * (p[0].y - y0),
                       p[1].x + 2.0 / 3 * (p[0].x - p[1].x), p[1].y + 2.0 / 3 * (p[0].y - p[1].y), p[1].x, p[1].y);
        break;
      }
      case 3:
        if (!open) return false;
        cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
        break;
      default:
        if (!open) return false;
        cairo_close_path(cr);
        open = false;
    }
  }
  return true;
}

bool drawShape(DrawContext& ctx, const GpuCommand& c) {
  cairo_t* cr = ctx.cr;
  const GpuGeometry& g = c.geometry;
  const bool outline = c.kind == 4 || c.kind == 5 || c.kind == 6 || c.kind == 7 || c.kind == 9;
  const double width = std::max(static_cast<double>(g.shape == 4 ? g.lineWidth : c.strokeWidth), 0.0);
  if (outline && width == 0) return true;
  if (!setBrush(cr, c.brush, clamp01(c.opacity))) return false;
  cairo_new_path(cr);
  switch (g.shape) {
    case 1: {
      const GpuRect n = normalised(g.rect);
      cairo_rectangle(cr, n.x, n.y, n.width, n.height);
      break;
    }
    case 2:
    case 3:
      roundedPath(cr, g.rect, g.radii);
      break;
    case 4:
      cairo_move_to(cr, g.start.x, g.start.y);
      cairo_line_to(cr, g.end.x, g.end.y);
      break;
    default:
      if (!pathFigure(cr, g)) return false;
  }
  if (!outline) {
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    return true;
  }
  cairo_set_line_width(cr, width);
  if (g.shape == 3) {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
  } else {
    cairo_set_line_cap(cr, c.roundCaps == 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  }
  cairo_stroke(cr);
  return true;
}

// The cached cairo surface over an image record, made once per upload serial.
cairo_surface_t* bitmapFor(DrawContext& ctx, std::uint64_t id, const std::shared_ptr<const GpuImageRecord>& record) {
  GpuBitmapEntry& e = ctx.bitmaps[id];
  if (e.surface != nullptr && e.serial == record->serial) return e.surface;
  if (e.surface != nullptr) cairo_surface_destroy(e.surface);
  // The record is immutable and outlives the entry, which holds it; cairo only reads it.
  auto* data = const_cast<unsigned char*>(record->pixels.data());
  e.surface = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(record->width),
                                                  static_cast<int>(record->height),
                                                  static_cast<int>(record->width) * 4);
  e.serial = record->serial;
  e.record = record;
  if (cairo_surface_status(e.surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(e.surface);
    ctx.bitmaps.erase(id);
    return nullptr;
  }
  return e.surface;
}

bool drawImage(DrawContext& ctx, const GpuCommand& c) {
  const GpuImageSection& im = c.image;
  auto binding = ctx.bindings.find(im.imageId);
  if (binding == ctx.bindings.end() || binding->second == nullptr) return true;
  const auto& record = binding->second;
  cairo_surface_t* bitmap = bitmapFor(ctx, im.imageId, record);
  if (bitmap == nullptr) return false;
  const GpuRect whole{0, 0, static_cast<float>(record->width), static_cast<float>(record->height)};
  const GpuRect src = intersect(im.hasSource ? normalised(im.source) : whole, whole);
  const GpuRect dst = normalised(im.destination);
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return false;

  const double s = static_cast<double>(src.width) / src.height, d = static_cast<double>(dst.width) / dst.height;
  double w = dst.width, h = dst.height;
  if (im.fit == 1) {
    if (d > s) w = h * s;
    else h = w / s;
  } else if (im.fit == 2) {
    if (d > s) h = w / s;
    else w = h * s;
  }
  const double left = im.fit == 0 ? dst.x : dst.x + (dst.width - w) / 2;
  const double top = im.fit == 0 ? dst.y : dst.y + (dst.height - h) / 2;

  cairo_t* cr = ctx.cr;
  Saved saved(cr);
  const float largest = std::max({im.radii[0], im.radii[1], im.radii[2], im.radii[3]});
  if (largest > 0) {
    cairo_new_path(cr);
    roundedPath(cr, dst, im.radii);
    cairo_clip(cr);  // antialiased, as a rounded mask is
  } else if (im.fit == 2) {
    rectClip(cr, dst);
  }
  cairo_translate(cr, left, top);
  cairo_scale(cr, w / src.width, h / src.height);
  cairo_translate(cr, -src.x, -src.y);
  cairo_set_source_surface(cr, bitmap, 0, 0);
  cairo_pattern_t* p = cairo_get_source(cr);
  cairo_pattern_set_filter(p, im.smooth == 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_new_path(cr);
  cairo_rectangle(cr, src.x, src.y, src.width, src.height);
  cairo_clip(cr);
  cairo_paint_with_alpha(cr, clamp01(static_cast<double>(c.opacity) * im.opacity));
  return true;
}

// Steps from the outermost, faintest ring to the innermost, densest one; the step alphas add up
// to the colour's alpha.
bool drawShadow(DrawContext& ctx, const GpuCommand& c) {
  const GpuEffect& e = c.effect;
  const double blur = std::max(static_cast<double>(e.blur), 0.0);
  const int n = blur > 0.25 ? 12 : 1;
  const double sum = n * (n + 1) / 2.0;
  const GpuRect r = normalised(e.rect);
  for (int k = 1; k <= n; ++k) {
    const double grow = e.spread + blur * (1.0 - static_cast<double>(k) / n);
    const double w = std::fabs(e.rect.width) + 2 * grow, h = std::fabs(e.rect.height) + 2 * grow;
    if (w <= 0 || h <= 0) continue;
    const GpuRect step{static_cast<float>(r.x + e.dx - grow), static_cast<float>(r.y + e.dy - grow),
                       static_cast<float>(w), static_cast<float>(h)};
    float radii[4];
    for (int i = 0; i < 4; ++i) radii[i] = static_cast<float>(std::max(e.radii[i] + grow, 0.0));
    cairo_new_path(ctx.cr);
    roundedPath(ctx.cr, step, radii);
    cairo_set_source_rgba(ctx.cr, clamp01(e.color.r), clamp01(e.color.g), clamp01(e.color.b),
                          clamp01(k / sum * e.color.a * c.opacity));
    cairo_set_fill_rule(ctx.cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(ctx.cr);
  }
  return true;
}

// Everything drawn so far, averaged over a 5 x 5 grid of offsets into an intermediate, then
// painted back into the region.
bool drawBackdropBlur(DrawContext& ctx, const GpuCommand& c, const GpuRect* area) {
  const float* m = c.transform;
  GpuRect region = normalised(c.effect.rect);
  if (c.has(kSectionTransform)) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int i = 0; i < 4; ++i) {
      const double x = region.x + ((i & 1) != 0 ? region.width : 0), y = region.y + ((i & 2) != 0 ? region.height : 0);
      const double tx = m[0] * x + m[2] * y + m[4], ty = m[1] * x + m[3] * y + m[5];
      x0 = std::min(x0, tx), y0 = std::min(y0, ty), x1 = std::max(x1, tx), y1 = std::max(y1, ty);
    }
    region = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0), static_cast<float>(y1 - y0)};
  }
  region = intersect(region, {0, 0, static_cast<float>(ctx.width), static_cast<float>(ctx.height)});
  if (c.has(kSectionClip)) region = intersect(region, normalised(c.clip));
  if (area != nullptr) region = intersect(region, *area);
  if (region.width <= 0 || region.height <= 0 || c.effect.radius <= 0 || c.opacity <= 0) return true;

  const int iw = static_cast<int>(std::ceil(ctx.scale * region.width));
  const int ih = static_cast<int>(std::ceil(ctx.scale * region.height));
  if (iw < 1 || ih < 1 || iw > kIntermediateLimit || ih > kIntermediateLimit) return false;

  cairo_surface_flush(ctx.target);
  const int pw = cairo_image_surface_get_width(ctx.target), ph = cairo_image_surface_get_height(ctx.target);
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_surface_set_device_scale(scratch, ctx.scale, ctx.scale);
  {
    cairo_t* sc = cairo_create(scratch);
    cairo_set_source_surface(sc, ctx.target, 0, 0);
    cairo_set_operator(sc, CAIRO_OPERATOR_SOURCE);
    cairo_paint(sc);
    cairo_destroy(sc);
  }
  cairo_surface_t* blurred = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  cairo_surface_set_device_scale(blurred, ctx.scale, ctx.scale);
  cairo_t* ic = cairo_create(blurred);
  cairo_pattern_t* brush = cairo_pattern_create_for_surface(scratch);
  cairo_pattern_set_extend(brush, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(brush, CAIRO_FILTER_BILINEAR);
  const double k = std::max(std::sqrt(static_cast<double>(std::max(m[0] * m[0] + m[1] * m[1], m[2] * m[2] + m[3] * m[3]))), 0.0001);
  const double r = std::clamp(c.effect.radius * k, 0.0, kBlurRadiusLimit);
  double sum = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      const double w = kBlurWeights[i] * kBlurWeights[j];
      sum += w;
      cairo_matrix_t shift;
      cairo_matrix_init_translate(&shift, region.x + r * kBlurOffsets[j], region.y + r * kBlurOffsets[i]);
      cairo_pattern_set_matrix(brush, &shift);
      cairo_set_source(ic, brush);
      cairo_paint_with_alpha(ic, w / sum);
    }
  }
  const bool ok = cairo_status(ic) == CAIRO_STATUS_SUCCESS;
  cairo_pattern_destroy(brush);
  cairo_destroy(ic);
  if (ok) {
    Saved saved(ctx.cr);
    cairo_identity_matrix(ctx.cr);
    rectClip(ctx.cr, region);
    cairo_set_source_surface(ctx.cr, blurred, region.x, region.y);
    cairo_paint_with_alpha(ctx.cr, clamp01(c.opacity));
  }
  cairo_surface_destroy(blurred);
  cairo_surface_destroy(scratch);
  return ok;
}

bool drawOne(DrawContext& ctx, const GpuCommand& c, const GpuRect* area) {
  cairo_t* cr = ctx.cr;
  Saved saved(cr);
  cairo_identity_matrix(cr);
  if (area != nullptr) rectClip(cr, *area);
  if (c.has(kSectionClip)) rectClip(cr, normalised(c.clip));
  if (c.has(kSectionTransform)) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, c.transform[0], c.transform[1], c.transform[2], c.transform[3], c.transform[4],
                      c.transform[5]);
    cairo_matrix_t inverse = m;
    // A singular matrix collapses the command to nothing; cairo would refuse it and stay broken.
    if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return true;
    cairo_set_matrix(cr, &m);
  }
  bool ok;
  if (c.kind <= 9) ok = drawShape(ctx, c);
  else if (c.kind == 10) ok = drawImage(ctx, c);
  else if (c.kind == 11) ok = drawTextCommand(ctx, c);
  else ok = drawShadow(ctx, c);
  return ok && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

}  // namespace

GpuRect normalised(const GpuRect& r) noexcept {
  GpuRect n = r;
  if (n.width < 0) n.x += n.width, n.width = -n.width;
  if (n.height < 0) n.y += n.height, n.height = -n.height;
  return n;
}

void rectClip(cairo_t* cr, const GpuRect& r) {
  const cairo_antialias_t was = cairo_get_antialias(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_clip(cr);
  cairo_set_antialias(cr, was);
}

double clamp01(double v) noexcept { return std::clamp(v, 0.0, 1.0); }

bool drawCommandList(DrawContext& ctx, const std::vector<const GpuCommand*>& list, const GpuRect* area) {
  for (const GpuCommand* c : list) {
    if (c->kind == 13) {
      if (!drawBackdropBlur(ctx, *c, area)) return false;
      continue;
    }
    if (area != nullptr && !overlaps(normalised(c->bounds), *area)) continue;
    if (!drawOne(ctx, *c, area)) return false;
  }
  return true;
}

}  // namespace ui::host_gtk
