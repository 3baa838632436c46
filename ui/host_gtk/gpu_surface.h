// One drawing surface's frame replay: each frame arrives as a draw packet (gpu_packet.h) with a
// small descriptor, and the surface draws its commands on cairo into an off-screen ARGB32 image
// surface of the view's pixel size, whose device scale makes every command's coordinates
// device-independent pixels. Between frames it keeps what later frames need: the command set a
// retained-delta packet applies to, its bindings to the renderer's images with one cairo
// surface per image serial, and a copy of the last frame's commands for colour sampling.
//
// A frame that is not a full redraw paints over the kept picture, so it needs a ready surface of
// the same sizes. A failed frame keeps what it drew before failing; a failed delta also makes the
// kept command set invalid until the next full frame with a baseline.
//
// Needs no display: the window's draw handler calls present with its own cairo context.
// UI thread only.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ui/host_gtk/gpu_packet.h"
#include "ui/host_gtk/gpu_renderer.h"

namespace ui::host_gtk {

struct GpuFrameDescriptor {
  double width = 0, height = 0;  // DIPs, above 0
  double scale = 1;              // pixels per DIP; 0 or below is 1
  std::uint8_t clear[3] = {0, 0, 0};
  std::uint8_t unread = 0;
  std::uint8_t contentChanged = 1;
  std::uint64_t expectedCommandCount = 0;  // 0: any
  std::uint64_t reserved = 0;              // must be 0
  std::uint8_t packetFlag = 1;             // must be 1
  const std::uint8_t* packet = nullptr;
  std::uint64_t packetLength = 0;
};

struct GpuFrameResult {
  std::uint8_t presented = 0;
  std::uint8_t hasContent = 0;
  std::uint32_t centreColor = 0;  // 0xAARRGGBB
  std::int64_t decodeNs = 0, drawNs = 0;
  std::uint64_t rectangleCount = 0;
  std::int32_t rectangles[8][4] = {};  // left, top, right, bottom in pixels
};

struct GpuBitmapEntry {
  std::uint64_t serial = 0;
  std::shared_ptr<const GpuImageRecord> record;  // keeps the pixels the cairo surface reads
  cairo_surface_t* surface = nullptr;
};

class GpuSurface {
 public:
  explicit GpuSurface(std::shared_ptr<GpuRenderer> renderer);
  ~GpuSurface();
  GpuSurface(const GpuSurface&) = delete;
  GpuSurface& operator=(const GpuSurface&) = delete;

  // True also for an unchanged frame skipped on a ready surface.
  bool renderPackets(const GpuFrameDescriptor& descriptor, GpuFrameResult* result);
  // Paints the frame into `cr` (user space in DIPs), SOURCE, clipped to each rectangle (DIPs),
  // stretched over the client size. A surface that is not ready paints nothing and answers true.
  bool present(cairo_t* cr, const GpuRect* rects, std::size_t count, double clientWidth, double clientHeight);
  void dropCaches();
  [[nodiscard]] bool isReady() const noexcept { return frame_ != nullptr && ready_; }
  // The frame's pixel at a point in DIPs as 0xFFRRGGBB.
  bool readPixel(std::uint32_t* out, double x, double y) const;
  // An estimate from the last frame's solid fills alone: 0xAARRGGBB.
  [[nodiscard]] std::uint32_t sampleColor(double x, double y) const;

  // The off-screen picture (B, G, R, A premultiplied rows of pixelWidth x 4 bytes), or null.
  [[nodiscard]] cairo_surface_t* frameSurface() const noexcept { return frame_; }
  [[nodiscard]] std::uint32_t pixelWidth() const noexcept { return pixelWidth_; }
  [[nodiscard]] std::uint32_t pixelHeight() const noexcept { return pixelHeight_; }

 private:
  bool prepareTargets(std::uint32_t pixelWidth, std::uint32_t pixelHeight, double width, double height, double scale);
  void releaseDevice();
  void clearRetained();
  bool applyBindings(const GpuPacket& packet);
  bool drawFrame(const GpuPacket& packet, const std::vector<const GpuCommand*>& list, bool fullRedraw,
                 const GpuColor& clear);

  std::shared_ptr<GpuRenderer> renderer_;
  cairo_surface_t* frame_ = nullptr;
  cairo_surface_t* scratch_ = nullptr;  // the backdrop blur's copy of the scene
  std::map<std::uint64_t, GpuBitmapEntry> bitmaps_;
  std::map<std::uint64_t, std::shared_ptr<const GpuImageRecord>> bindings_;
  std::map<std::uint64_t, GpuCommand> retained_;
  std::vector<std::uint64_t> retainedOrder_;
  std::uint64_t baselineId_ = 0;
  bool retainedValid_ = false;
  // What sampleColor reads of each command of the last frame, in drawing order.
  struct Sample {
    GpuRect bounds;
    GpuColor color;
    float opacity;
    std::uint8_t kind, brushKind;
  };
  std::vector<Sample> samples_;
  GpuColor clear_{0, 0, 0, 1};
  double width_ = 0, height_ = 0, scale_ = 1;
  std::uint32_t pixelWidth_ = 0, pixelHeight_ = 0;
  bool ready_ = false;
};

}  // namespace ui::host_gtk
