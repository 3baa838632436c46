#include "ui/frame/commands/media_textures.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ui/runtime/log.h"
#include "ui/runtime/media_surfaces.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::frame {

namespace {

void warn(const char* format, std::uint64_t surfaceId, std::uint64_t value) noexcept {
  char line[192];
  const int n = std::snprintf(line, sizeof line, format, surfaceId, value);
  if (n > 0) writeStandardErrorText({line, static_cast<std::size_t>(n)});
}

void dropFrame(MediaFrameSlot& s) noexcept {
  s.framePending = 0;
  s.frameWord = 0;
}

bool isLiveSurface(std::uint64_t owner, std::uint64_t surfaceId, std::size_t lockedSlot) noexcept {
  for (std::size_t k = 0; k < kMediaFrameSlots; ++k) {
    MediaFrameSlot& s = mediaFrameSlot(k);
    // The slot being processed is already held by this thread.
    if (k != lockedSlot) lockMediaFrameSlot(s);
    const bool live = (s.valid & 1) != 0 && s.owner == owner && s.surfaceId == surfaceId;
    if (k != lockedSlot) unlockMediaFrameSlot(s);
    if (live) return true;
  }
  return false;
}

void invalidateCanvasViews(RuntimeState& state) noexcept {
  const PlatformInterface& p = state.options.platform;
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = state.views[v];
    if (view.id == 0 || (view.kind & 31) != 17) continue;
    for (CanvasRenderState& slot : state.canvasPools->views)
      if (slot.viewId == view.id) slot.retainedSceneValid = 0;
    if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = view.frame;
    requestRuntimeFrame(state, 3);
    if (view.labelLength >= 1 && view.labelLength <= 64) {
      const PlatformError e = p.slots.invalidateView != nullptr
                                  ? p.slots.invalidateView(p.context, view.windowId, Text(view.labelText()))
                                  : PlatformError::Success;
      if (e == PlatformError::Success) view.gpu.frameRequested = true;
    }
  }
}

}  // namespace

void uploadMediaSurfaceTextures(RuntimeState& state) noexcept {
  const std::uint64_t token = state.mediaRegistrationKey;
  if (token == 0 || state.canvasPools == nullptr) return;
  CanvasRenderPools& pools = *state.canvasPools;
  bool uploaded = false;
  for (std::size_t k = 0; k < kMediaFrameSlots; ++k) {
    MediaSurfaceSlot& wake = mediaSurfaceSlot(k);
    (void)wake;  // the wake registration is kept by the runtime's media registration
    MediaFrameSlot& s = mediaFrameSlot(k);
    lockMediaFrameSlot(s);
    if ((s.valid & 1) == 0 || s.owner != token || (s.framePending & 1) == 0) {
      unlockMediaFrameSlot(s);
      continue;
    }
    const std::uint64_t surface = s.surfaceId;
    const MediaChannelChoice choice = chooseMediaChannel(
        pools.mediaChannels, pools.mediaChannelCount, surface,
        [&](std::uint64_t id) { return isLiveSurface(token, id, k); });
    if (choice.channel == kNoMediaChannel) {
      dropFrame(s);
      unlockMediaFrameSlot(s);
      warn("[durezi-zad] media-surface texture registry full: dropping frames for surface %" PRIu64
           " (max_media_surface_channels = %" PRIu64 ")\n",
           surface, 4);
      continue;
    }
    MediaChannel& channel = pools.mediaChannels[choice.channel];
    if (choice.fresh) ++pools.mediaChannelCount;
    if (choice.fresh || choice.displaced) channel = MediaChannel{surface, 0, 0, 0, 0};
    auto releaseDisplaced = [&] {
      const PlatformInterface& p = state.options.platform;
      if (choice.displaced && p.slots.releaseGpuSurfaceImage != nullptr)
        (void)p.slots.releaseGpuSurfaceImage(p.context, choice.displacedSurface | kMediaImageBit);
    };
    if (channel.frameSerial == s.frameSerial && !choice.fresh && !choice.displaced) {
      s.framePending = 0;
      unlockMediaFrameSlot(s);
      continue;
    }
    if (s.byteLength > kMediaTextureBytes) {
      // Refused rather than copied past the texture buffer.
      const std::uint64_t length = s.byteLength;
      dropFrame(s);
      unlockMediaFrameSlot(s);
      warn("[durezi-zad] media-surface texture frame too large: dropping frames for surface %" PRIu64 " (%" PRIu64
           " bytes, at most 8388608)\n",
           surface, length);
      releaseDisplaced();
      continue;
    }
    OwnedBuffer& texture = state.mediaStaging[choice.channel];
    if (texture.address == nullptr) {
      const Allocator& a = state.allocator;
      void* p = a.operations != nullptr && a.operations->allocate != nullptr
                    ? a.operations->allocate(a.context, kMediaTextureBytes, 64,
                                             reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))
                    : nullptr;
      if (p == nullptr) {
        dropFrame(s);
        unlockMediaFrameSlot(s);
        warn("[durezi-zad] media-surface texture buffer allocation failed: dropping frames for surface %" PRIu64
             " (%" PRIu64 " bytes requested)\n",
             surface, kMediaTextureBytes);
        releaseDisplaced();
        continue;
      }
      texture = OwnedBuffer{p, kMediaTextureBytes};
    }
    if (s.byteLength != 0 && s.pixels != nullptr) std::memcpy(texture.address, s.pixels, s.byteLength);
    channel = MediaChannel{surface, s.width, s.height, s.byteLength, s.frameSerial};
    s.framePending = 0;
    unlockMediaFrameSlot(s);
    releaseDisplaced();
    uploaded = true;
  }
  if (uploaded) invalidateCanvasViews(state);
}

}  // namespace ui::frame
