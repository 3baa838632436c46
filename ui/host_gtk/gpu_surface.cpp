/*
 * Draws command packets into an off-screen cairo image, which present() later paints to a window
 * and readPixel() samples. renderPackets decodes a packet, resolves it to a list of command
 * pointers, checks it, prepares the image, applies image bindings and draws; the kept command set
 * changes only after drawing has succeeded. Mode 2 redraws everything and may start a baseline,
 * mode 3 changes the commands kept under that baseline, and mode 1 draws onto the existing image.
 * A partial frame therefore depends on both the pixels and the exact size left by an earlier one.
 */
#include "ui/host_gtk/gpu_surface.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ui/host_gtk/internal/gpu_drawing.h"

namespace ui::host_gtk {
namespace {

// Applies to each side in device pixels; at the limit an image takes 8192 * 8192 * 4 bytes, or 256
// MiB.
constexpr std::uint32_t kPixelLimit = 8192;

// The monotonic clock is not moved by changes to the wall time, so differences between readings
// are usable as durations.
std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Rectangles that don't meet give a width or height of 0, never a negative one, so callers can
// test for <= 0.
GpuRect intersectRect(const GpuRect& a, const GpuRect& b) {
  const float l = std::max(a.x, b.x), t = std::max(a.y, b.y);
  const float r = std::min(a.x + a.width, b.x + b.width), bo = std::min(a.y + a.height, b.y + b.height);
  return {l, t, std::max(r - l, 0.0f), std::max(bo - t, 0.0f)};
}

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

}  // namespace

GpuSurface::GpuSurface(std::shared_ptr<GpuRenderer> renderer) : renderer_(std::move(renderer)) {}

GpuSurface::~GpuSurface() { releaseDevice(); }

// Frees the cairo surfaces, which are owned through raw pointers, and clears `ready_`, so a
// partial frame is refused until a full one has drawn. Bindings and kept commands survive.
void GpuSurface::releaseDevice() {
  for (auto& [id, entry] : bitmaps_)
    if (entry.surface != nullptr) cairo_surface_destroy(entry.surface);
  bitmaps_.clear();
  if (scratch_ != nullptr) cairo_surface_destroy(scratch_), scratch_ = nullptr;
  if (frame_ != nullptr) cairo_surface_destroy(frame_), frame_ = nullptr;
  ready_ = false;
}

void GpuSurface::clearRetained() {
  retained_.clear();
  retainedOrder_.clear();
  baselineId_ = 0;
  retainedValid_ = false;
}

// Used when cairo fails. Without pixels and without a baseline, neither a partial frame nor a
// delta is accepted, so the next frame has to be a full one.
void GpuSurface::dropCaches() {
  releaseDevice();
  clearRetained();
}

bool GpuSurface::prepareTargets(std::uint32_t pw, std::uint32_t ph, double width, double height, double scale) {
  // The logical size is compared as well as the pixel size: widths 100.2 and 100.4 both give 101
  // pixels at scale 1, yet present() divides by `width_`.
  if (frame_ != nullptr && (pw != pixelWidth_ || ph != pixelHeight_ || width != width_ || height != height_ ||
                            scale != scale_)) {
    releaseDevice();
  }
  pixelWidth_ = pw, pixelHeight_ = ph, width_ = width, height_ = height, scale_ = scale;
  if (frame_ == nullptr) {
    frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pw), static_cast<int>(ph));
    // Cairo reports failure through an error surface and not through null, so the status has to be
    // checked and the surface still destroyed.
    if (cairo_surface_status(frame_) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(frame_);
      frame_ = nullptr;
      return false;
    }
    // Lets commands draw in logical units while the image holds device pixels.
    cairo_surface_set_device_scale(frame_, scale, scale);
  }
  return true;
}

bool GpuSurface::applyBindings(const GpuPacket& packet) {
  // Changes are made to a copy, so a packet refused halfway leaves the current bindings untouched.
  auto copy = bindings_;
  for (const GpuImageBinding& b : packet.bindings) {
    if (b.operation > 2) return false;
    // Removals run in a pass of their own before any binding, so an image that is both removed and
    // bound in one packet ends up bound, whatever the order of the entries.
    if (b.operation == 2) copy.erase(b.imageId);
  }
  for (const GpuImageBinding& b : packet.bindings) {
    if (b.operation == 2) continue;
    if (b.factIndex == kGpuNoFact || b.factIndex >= packet.facts.size()) return false;
    const GpuImageFact& fact = packet.facts[b.factIndex];
    if (fact.imageId == 0 || fact.imageId != b.imageId) return false;
    // An image the renderer doesn't hold is no error: its binding is dropped and the frame goes
    // on. If it is held, its size must match the packet's fact, or the packet describes a
    // different picture.
    if (auto record = renderer_->image(b.imageId)) {
      if (fact.width == 0 || fact.height == 0 || fact.width != record->width || fact.height != record->height)
        return false;
      copy[b.imageId] = std::move(record);
    } else {
      copy.erase(b.imageId);
    }
  }
  bindings_ = std::move(copy);
  // Cached surfaces of images that are no longer bound are destroyed here, since erasing the map
  // entry alone would leak them.
  for (auto it = bitmaps_.begin(); it != bitmaps_.end();) {
    if (bindings_.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.surface != nullptr) cairo_surface_destroy(it->second.surface);
    it = bitmaps_.erase(it);
  }
  return true;
}

bool GpuSurface::drawFrame(const GpuPacket& packet, const std::vector<const GpuCommand*>& list, bool fullRedraw,
                           const GpuColor& clear) {
  cairo_t* cr = cairo_create(frame_);
  DrawContext ctx{cr, frame_, width_, height_, scale_, *renderer_, bindings_, bitmaps_};
  bool ok = true;
  if (fullRedraw) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, clamp01(clear.r), clamp01(clear.g), clamp01(clear.b), 1);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    ok = drawCommandList(ctx, list, nullptr);
  } else if (packet.hasDamageBounds()) {
    const GpuRect bounds = normalised(packet.damageBounds);
    const GpuRect view{0, 0, static_cast<float>(width_), static_cast<float>(height_)};
    std::vector<GpuRect> areas = packet.damage;
    // Bounds without a list count as a single damaged area.
    if (areas.empty()) areas.push_back(packet.damageBounds);
    for (const GpuRect& a : areas) {
      // Areas are cut to the damage bounds and the view; one that vanishes is skipped.
      const GpuRect area = intersectRect(intersectRect(normalised(a), bounds), view);
      if (area.width <= 0 || area.height <= 0) continue;
      // The clip confines the clear to this area. It is undone before the commands draw, and
      // drawCommandList receives the area instead.
      cairo_save(cr);
      rectClip(cr, area);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, clamp01(clear.r), clamp01(clear.g), clamp01(clear.b), 1);
      cairo_paint(cr);
      cairo_restore(cr);
      if (!drawCommandList(ctx, list, &area)) {
        ok = false;
        break;
      }
    }
  } else {
    // Partial frame without damage bounds: the commands are added on top of the existing pixels
    // with no clear.
    ok = drawCommandList(ctx, list, nullptr);
  }
  // A cairo context keeps its first error, so one check covers all calls since its creation. It
  // must be read before the context is destroyed.
  const bool healthy = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  // Cairo requires a flush before image data is read directly, as readPixel does.
  cairo_surface_flush(frame_);
  if (!ok) return false;
  if (!healthy) {
    dropCaches();
    return false;
  }
  ready_ = true;
  return true;
}

bool GpuSurface::renderPackets(const GpuFrameDescriptor& d, GpuFrameResult* result) {
  if (result != nullptr) *result = GpuFrameResult{};
  // Unchanged content with a usable frame succeeds without looking at the packet, and the result
  // stays at its defaults. If the frame was released, the call goes on and needs a packet.
  if (d.contentChanged == 0 && isReady()) return true;
  // Sizes are tested as !(x > 0) so that NaN is refused too.
  if (d.packetFlag != 1 || d.reserved != 0 || d.packet == nullptr || d.packetLength == 0 || !(d.width > 0) ||
      !(d.height > 0))
    return false;
  const std::int64_t started = nowNs();
  std::optional<GpuPacket> read = readGpuSurfacePacket({d.packet, static_cast<std::size_t>(d.packetLength)});
  if (!read) return false;
  const GpuPacket& packet = *read;
  const std::int64_t decoded = nowNs();
  const double scale = d.scale > 0 ? d.scale : 1.0;
  // Rounds up so that a fractional edge still gets a pixel: 100.5 at scale 1.5 is 150.75, giving
  // 151. The range check has to come before the casts, because converting NaN or an out-of-range
  // double to an integer is undefined.
  const double pw = std::ceil(d.width * scale), ph = std::ceil(d.height * scale);
  if (!(pw >= 1 && pw <= kPixelLimit && ph >= 1 && ph <= kPixelLimit)) return false;
  const auto pixelWidth = static_cast<std::uint32_t>(pw), pixelHeight = static_cast<std::uint32_t>(ph);

  // A failed delta leaves the kept set unusable until the next full frame with a baseline.
  const auto failDelta = [&] {
    if (packet.mode == 3) retainedValid_ = false;
    return false;
  };
  // A delta draws the kept commands in place: its removals and changes are staged here and
  // applied to the kept set only once the frame has drawn.
  std::vector<const GpuCommand*> list;
  std::vector<std::uint64_t> removed;
  std::unordered_map<std::uint64_t, const GpuCommand*> changed;
  if (packet.mode == 3) {
    if (!retainedValid_ || packet.baselineId == 0 || packet.baselineId != baselineId_) return failDelta();
    removed = packet.removed;
    // Sorted for the duplicate check and the binary searches. A repeated id would be subtracted
    // twice from the size below.
    std::sort(removed.begin(), removed.end());
    if (std::adjacent_find(removed.begin(), removed.end()) != removed.end()) return failDelta();
    for (std::uint64_t id : removed)
      if (!retained_.contains(id)) return failDelta();
    const auto isRemoved = [&](std::uint64_t id) { return std::binary_search(removed.begin(), removed.end(), id); };
    changed.reserve(packet.commands.size());
    for (const GpuCommand& c : packet.commands) changed.insert_or_assign(c.id, &c);  // the last one counts
    // Predicts the size of the new set: with 1, 2, 3 kept, 2 removed and 4 sent, 3 - 1 + 1 = 3,
    // which the order 4, 1, 3 matches. An id both removed and sent was subtracted, so it is
    // counted again.
    std::size_t size = retained_.size() - removed.size();
    for (const auto& [id, c] : changed)
      if (!retained_.contains(id) || isRemoved(id)) ++size;
    if (size > kGpuMaxCommands || size != packet.order.size()) return failDelta();
    // Works on a copy because packet.order is the drawing order. Equal size, no duplicates and
    // every id found below together prove that the order names the new set exactly.
    std::vector<std::uint64_t> order = packet.order;
    std::sort(order.begin(), order.end());
    if (std::adjacent_find(order.begin(), order.end()) != order.end()) return failDelta();
    list.reserve(packet.order.size());
    for (std::uint64_t id : packet.order) {
      // Sent commands are looked up first, so an id that was also removed is drawn with its new
      // content.
      if (const auto c = changed.find(id); c != changed.end()) {
        list.push_back(c->second);
        continue;
      }
      const auto kept = retained_.find(id);
      if (kept == retained_.end() || isRemoved(id)) return failDelta();
      list.push_back(&kept->second);
    }
  } else {
    for (const GpuCommand& c : packet.commands) list.push_back(&c);
  }
  // Compares the number of commands to draw, which for a delta includes the kept ones. Zero turns
  // the check off.
  if (d.expectedCommandCount != 0 && d.expectedCommandCount != list.size()) return failDelta();
  for (const GpuCommand* c : list) {
    // Kinds 0 to 9 need a shape and a brush, 10 needs an image id, and 12 and 13 need effect kinds
    // 1 and 2. Kind 11 has no extra condition here.
    const bool ok = c->kind <= 13 && (c->kind > 9 || (c->has(kSectionGeometry) && c->has(kSectionBrush))) &&
                    (c->kind != 10 || c->image.imageId != 0) && (c->kind != 12 || c->effect.kind == 1) &&
                    (c->kind != 13 || c->effect.kind == 2);
    if (!ok) return false;
  }
  // A delta without damage bounds doesn't say which pixels changed, so everything is drawn again.
  const bool fullRedraw = packet.mode == 2 || (packet.mode == 3 && !packet.hasDamageBounds());
  // A partial frame relies on the pixels already there, so any difference in size or scale makes
  // them useless. This must run before prepareTargets, which would discard the old image and
  // overwrite the sizes compared here.
  if (!fullRedraw && !(isReady() && pixelWidth == pixelWidth_ && pixelHeight == pixelHeight_ && d.width == width_ &&
                       d.height == height_ && scale == scale_))
    return failDelta();
  if (!prepareTargets(pixelWidth, pixelHeight, d.width, d.height, scale)) {
    dropCaches();
    return false;
  }
  // Has to precede drawing, which looks images up in `bindings_`.
  if (!applyBindings(packet)) return failDelta();
  const GpuColor clear{d.clear[0] / 255.0f, d.clear[1] / 255.0f, d.clear[2] / 255.0f, 1};
  if (!drawFrame(packet, list, fullRedraw, clear)) return failDelta();

  // The kept command set.
  samples_.clear();
  // Copied before the kept set changes: for a delta the list points into `retained_`, and the
  // erase below would leave those pointers dangling.
  for (const GpuCommand* c : list) samples_.push_back({c->bounds, c->brush.color, c->opacity, c->kind, c->brush.kind});
  if (packet.mode == 3) {
    // Removals go first so that an id both removed and sent stays in the set. The baseline id is
    // unchanged, so the next delta names the same one.
    for (std::uint64_t id : removed) retained_.erase(id);
    for (const GpuCommand& c : packet.commands) retained_.insert_or_assign(c.id, c);
    retainedOrder_ = packet.order;
  } else {
    // A frame in mode 1, or in mode 2 with baseline id 0, leaves no kept set, so later deltas are
    // refused.
    clearRetained();
    if (packet.mode == 2 && packet.baselineId != 0) {
      bool unique = true;
      for (const GpuCommand& c : packet.commands) {
        // With a repeated id, a delta couldn't tell which command it meant. The frame still counts
        // as drawn, but no baseline is kept.
        if (!retained_.emplace(c.id, c).second) unique = false;
        retainedOrder_.push_back(c.id);
      }
      if (unique) baselineId_ = packet.baselineId, retainedValid_ = true;
      else clearRetained();
    }
  }
  clear_ = clear;

  if (result != nullptr) {
    result->presented = 1;
    result->decodeNs = decoded - started;
    result->drawNs = nowNs() - decoded;
    result->hasContent = !list.empty() || d.clear[0] != 0 || d.clear[1] != 0 || d.clear[2] != 0 ? 1 : 0;
    // Computed from `samples_` and `clear_`, which is why both are updated before this point.
    result->centreColor = sampleColor(d.width / 2, d.height / 2);
    if (!fullRedraw && packet.hasDamageBounds()) {
      const GpuRect bounds = intersectRect(normalised(packet.damageBounds),
                                           {0, 0, static_cast<float>(d.width), static_cast<float>(d.height)});
      std::vector<GpuRect> areas = packet.damage;
      if (areas.empty()) areas.push_back(bounds);
      for (const GpuRect& a : areas) {
        if (result->rectangleCount == 8) break;
        const GpuRect r = intersectRect(a, bounds);
        if (r.width <= 0 || r.height <= 0) continue;
        // Rounds outwards so that partly covered pixels are included: x 1.5 and width 2 at scale
        // 1.5 span 2.25 to 5.25, reported as 2 to 6. The four values are edges in device pixels,
        // not a position and a size.
        const double left = std::max(std::floor(r.x * scale), 0.0), top = std::max(std::floor(r.y * scale), 0.0);
        const double right = std::min(std::ceil((r.x + r.width) * scale), pw);
        const double bottom = std::min(std::ceil((r.y + r.height) * scale), ph);
        if (!(left < right && top < bottom)) continue;
        std::int32_t* out = result->rectangles[result->rectangleCount++];
        out[0] = static_cast<std::int32_t>(left), out[1] = static_cast<std::int32_t>(top);
        out[2] = static_cast<std::int32_t>(right), out[3] = static_cast<std::int32_t>(bottom);
      }
    }
  }
  return true;
}

bool GpuSurface::present(cairo_t* cr, const GpuRect* rects, std::size_t count, double clientWidth,
                         double clientHeight) {
  // Having no frame yet is not an error; nothing is painted.
  if (!isReady()) return true;
  if (rects == nullptr && count != 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (rects[i].width == 0 || rects[i].height == 0) continue;
    cairo_save(cr);
    // The clip is set before scaling because the rectangles are in client coordinates. The scale
    // then stretches the frame if the window has changed size since: a frame 100 wide in a client
    // 200 wide is drawn at factor 2.
    rectClip(cr, normalised(rects[i]));
    cairo_scale(cr, clientWidth / width_, clientHeight / height_);
    cairo_set_source_surface(cr, frame_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

bool GpuSurface::readPixel(std::uint32_t* out, double x, double y) const {
  if (out == nullptr || !isReady() || !std::isfinite(x) || !std::isfinite(y) || !(scale_ > 0)) return false;
  // Rounding down, unlike a plain cast, turns -0.3 into -1, so points just outside the left or top
  // edge are refused instead of reading pixel 0.
  const double px = std::floor(x * scale_), py = std::floor(y * scale_);
  if (px < 0 || py < 0 || px >= pixelWidth_ || py >= pixelHeight_) return false;
  const unsigned char* data = cairo_image_surface_get_data(frame_);
  const int stride = cairo_image_surface_get_stride(frame_);
  // Rows are `stride` bytes apart, which may exceed the width times 4. Bytes lie as B, G, R, A,
  // and the result is 0xFFRRGGBB with the stored alpha ignored.
  const unsigned char* p = data + static_cast<std::ptrdiff_t>(py) * stride + static_cast<std::ptrdiff_t>(px) * 4;
  *out = 0xFF000000u | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
  return true;
}

// Estimates the colour at a point from the last frame's commands without touching pixels. Later
// commands blend over earlier ones, starting from the clear colour.
std::uint32_t GpuSurface::sampleColor(double x, double y) const {
  double r = clear_.r, g = clear_.g, b = clear_.b, a = clear_.a;
  for (const Sample& c : samples_) {
    const GpuRect n = normalised(c.bounds);
    // Right and bottom edges are exclusive, so a point shared by two adjoining rectangles belongs
    // to one of them.
    if (!(x >= n.x && y >= n.y && x < n.x + n.width && y < n.y + n.height)) continue;
    // Only kinds 0, 2 and 8 with a solid brush count, and they are treated as filling their whole
    // bounds; images, text and gradients are left out.
    if (!(c.opacity > 0) || !(c.kind == 0 || c.kind == 2 || c.kind == 8) || c.brushKind != 1) continue;
    const double k = std::clamp(static_cast<double>(c.opacity) * c.color.a, 0.0, 1.0);
    // Source-over blending with unpremultiplied colour: red at opacity 0.5 over opaque black gives
    // red 0.5 and alpha 1 * 0.5 + 0.5 = 1.
    r = c.color.r * k + r * (1 - k);
    g = c.color.g * k + g * (1 - k);
    b = c.color.b * k + b * (1 - k);
    a = a * (1 - k) + k;
  }
  return static_cast<std::uint32_t>(channel(a)) << 24 | static_cast<std::uint32_t>(channel(r)) << 16 |
         static_cast<std::uint32_t>(channel(g)) << 8 | channel(b);
}

}  // namespace ui::host_gtk
