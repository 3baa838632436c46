/*
 * Moves pending media frames from the shared slots into the runtime's texture buffers, in one pass
 * over the slots per call. For a pending frame of this runtime the pass picks a channel, skips a
 * frame the channel already has, copies the pixels and, at the end, asks views to redraw. The slot
 * stays locked from the ownership test until its frame is copied, skipped or dropped; warnings and
 * GPU releases come after the unlock. When the registry hook is set it takes the channel, upload
 * and view decisions, and the built-in rules take them otherwise, with the same copying code
 * behind both.
 */
#include "ui/frame/commands/media_textures.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/log.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/media_surfaces.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::frame {

namespace {

// The format must take exactly two 64-bit values, the surface id first. The parameter types widen
// a plain literal such as 4 before it reaches the variable arguments.
void warn(const char* format, std::uint64_t surfaceId, std::uint64_t value) noexcept {
  char line[192];
  const int n = std::snprintf(line, sizeof line, format, surfaceId, value);
  if (n > 0) writeStandardErrorText({line, static_cast<std::size_t>(n)});
}

// The caller must hold the slot's lock. This is for frames that are given up: a copied or already
// current frame clears only framePending and keeps its frameWord.
void dropFrame(MediaFrameSlot& s) noexcept {
  s.framePending = 0;
  s.frameWord = 0;
}

// Scans the slots one lock at a time while the caller keeps lockedSlot. The answer is a snapshot,
// since another slot can change as soon as it is unlocked.
bool isLiveSurface(std::uint64_t owner, std::uint64_t surfaceId, std::size_t lockedSlot) noexcept {
  for (std::size_t k = 0; k < kMediaFrameSlots; ++k) {
    MediaFrameSlot& s = mediaFrameSlot(k);
    // The slot being processed is already held by this thread.
    if (k != lockedSlot) lockMediaFrameSlot(s);
    // A waiting frame is not required, so a surface with nothing new to show still keeps its
    // channel.
    const bool live = (s.valid & 1) != 0 && s.owner == owner && s.surfaceId == surfaceId;
    if (k != lockedSlot) unlockMediaFrameSlot(s);
    if (live) return true;
  }
  return false;
}

namespace ir = image_registry;

struct RegistryAnswer {
  std::uint32_t selection, outcome, continuation;
};

// One question to the image registry hook, with every answer rule checked.
RegistryAnswer askRegistry(ExtensionHook hook, std::uint8_t kind, std::uint8_t* request, std::size_t entries) noexcept {
  // The entry count is checked against the capacity of its kind, 32 for views and 4 otherwise,
  // before the request's length is worked out from it.
  const std::uint32_t capacity = kind == ir::kViewSelection ? 32 : 4;
  if (entries > capacity) frameworkPanic("image registry observation capacity");
  // Only bytes 0 to 11 and 20 to 23 are written here. The caller's own fields stay as they are,
  // which lets one buffer serve several rounds.
  put16(request, ir::kOperation);
  request[2] = kind;
  request[3] = 64;
  put32(request + 4, static_cast<std::uint32_t>(entries));
  put32(request + 8, capacity);
  put32(request + 20, static_cast<std::uint32_t>(kMediaTextureBytes));
  std::uint8_t answer[ir::kAnswerSize];
  const auto n = static_cast<std::uint32_t>(entries);
  callCompiledHook(hook, request, ir::kHeader + ir::kEntrySize * entries, answer,
                   exactAnswer("invalid compiled image registry shape"),
                   [kind, n](CompiledAnswerView a) -> std::string_view {
                     // The checks run in order and the first broken rule gives its message; the
                     // empty view at the end means that all of them held.
                     if (a.u32(0) != 1 || a.u32(4) != kind) return "invalid compiled image registry shape";
                     if (!a.zero(24, 32)) return "invalid compiled image registry padding";
                     const std::uint32_t outcome = a.u32(12 + 4), selection = a.u32(12),
                                         continuation = a.u32(20);
                     const bool allowed = kind == ir::kViewSelection ? (outcome == 0 || outcome == ir::kRefresh)
                                          : kind == ir::kUpload    ? (outcome == 0 || outcome == ir::kCurrent)
                                                                   : (outcome == ir::kUse || outcome == ir::kNewChannel ||
                                                                      outcome == ir::kAskLiveness ||
                                                                      outcome == ir::kTakeOver);
                     if (a.u32(8) != 0 || !allowed) return "invalid compiled image registry admission";
                     // A new channel is the one after the last in use, which exists only below 4.
                     const bool fresh = kind == ir::kChannelAdmission && outcome == ir::kNewChannel;
                     // With two channels in use, a new channel must be number 2, while use or
                     // take-over may select 0 or 1. With four in use no new channel passes. An
                     // upload question has n = 0, so its answer must select nothing.
                     if (selection != ir::kNone &&
                         !(fresh ? selection == n && n < kMaxMediaChannels : selection < kMaxMediaChannels && selection < n))
                       return "invalid compiled image registry selection";
                     // The test above lets kNone through, so a new channel without a number is
                     // caught here.
                     if (fresh && selection != n) return "invalid compiled image registry selection";
                     if (continuation != ir::kNone &&
                         !(kind == ir::kChannelAdmission && outcome == ir::kAskLiveness && continuation < n))
                       return "invalid compiled image registry continuation";
                     if (outcome == ir::kAskLiveness && continuation == ir::kNone)
                       return "invalid compiled image registry continuation";
                     // A use outcome without a selection is allowed, because that is how the hook
                     // says that no channel is free.
                     if ((outcome == ir::kRefresh || outcome == ir::kTakeOver) && selection == ir::kNone)
                       return "missing compiled image registry selection";
                     return {};
                   });
  return {get32(answer + 12), get32(answer + 16), get32(answer + 20)};
}

// The channel for a surface as the hook decides it; liveness questions go back to the runtime.
template <class IsLive>
MediaChannelChoice chooseChannelThroughHook(ExtensionHook hook, const MediaChannel* channels, std::uint64_t count,
                                            std::uint64_t surfaceId, IsLive isLive) noexcept {
  // Zeroed, so in the first round the liveness word is 0, which is neither kLive (3) nor kNotLive
  // (1).
  std::uint8_t request[ir::kHeader + ir::kEntrySize * kMaxMediaChannels] = {};
  put64(request + 24, surfaceId);
  for (std::uint64_t c = 0; c < count; ++c) {
    put64(request + ir::kHeader + ir::kEntrySize * c, channels[c].surfaceId);
    put64(request + ir::kHeader + ir::kEntrySize * c + 8, channels[c].frameSerial);
  }
  // One liveness question per channel at most: a program that keeps asking is broken.
  for (std::uint64_t round = 0; round <= count; ++round) {
    const RegistryAnswer a = askRegistry(hook, ir::kChannelAdmission, request, count);
    switch (a.outcome) {
      case ir::kUse:
        if (a.selection == ir::kNone) return {kNoMediaChannel, false, false, 0};
        return {a.selection, false, false, 0};
      case ir::kNewChannel: return {a.selection, true, false, 0};
      // The old surface id is taken now, because the caller overwrites the channel record before
      // it releases the image.
      case ir::kTakeOver: return {a.selection, false, true, channels[a.selection].surfaceId};
      default:
        // Only kAskLiveness gets here, as askRegistry admits just four outcomes for this kind. It
        // has also checked that the continuation is below count, so it can index the channels. The
        // reply goes into the same request for the next round.
        put32(request + 12, a.continuation);
        put32(request + 16, isLive(channels[a.continuation].surfaceId) ? ir::kLive : ir::kNotLive);
        break;
    }
  }
  frameworkPanic("invalid compiled image registry continuation");
}

bool frameIsCurrentThroughHook(ExtensionHook hook, std::uint64_t channelSerial, std::uint64_t slotSerial) noexcept {
  std::uint8_t request[ir::kHeader] = {};
  put64(request + 56, channelSerial);
  put64(request + 64, slotSerial);
  return askRegistry(hook, ir::kUpload, request, 0).outcome == ir::kCurrent;
}

bool refreshViewThroughHook(ExtensionHook hook, const ViewRecord& view) noexcept {
  std::uint8_t request[ir::kHeader + ir::kEntrySize] = {};
  // Bit 0 says that the view has an id and bit 1 that its kind is 17, so a view with both sends 3
  // and one of another kind sends 1.
  put32(request + ir::kHeader + 16, (view.id != 0 ? 1u : 0u) | ((view.kind & 31) == 17 ? 2u : 0u));
  return askRegistry(hook, ir::kViewSelection, request, 1).outcome == ir::kRefresh;
}

// The caller must have checked that canvasPools is not null.
void invalidateCanvasViews(RuntimeState& state) noexcept {
  const PlatformInterface& p = state.options.platform;
  const ExtensionHook hook = state.hooks.imageRegistry;
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = state.views[v];
    if (view.id == 0) continue;
    // With a hook its answer replaces the test for kind 17; views without an id are skipped either
    // way.
    if (hook != nullptr ? !refreshViewThroughHook(hook, view) : (view.kind & 31) != 17) continue;
    // An image keeps its id from frame to frame, so new pixels do not show in what a scene names,
    // and the retained scene has to be marked invalid here.
    for (CanvasRenderState& slot : state.canvasPools->views)
      if (slot.viewId == view.id) slot.retainedSceneValid = 0;
    if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = view.frame;
    requestRuntimeFrame(state, 3);
    if (view.labelLength >= 1 && view.labelLength <= 64) {
      // A platform without this slot counts as success, so frameRequested is set then too. It
      // stays as it was when the platform reports an error.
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
    // Taken before the slot is read, so that a wake raised later, for a frame this pass may not
    // see, is left for the next pass.
    takeMediaSurfaceWake(k, token);
    MediaFrameSlot& s = mediaFrameSlot(k);
    lockMediaFrameSlot(s);
    if ((s.valid & 1) == 0 || s.owner != token || (s.framePending & 1) == 0) {
      unlockMediaFrameSlot(s);
      continue;
    }
    const std::uint64_t surface = s.surfaceId;
    const ExtensionHook hook = state.hooks.imageRegistry;
    auto live = [&](std::uint64_t id) { return isLiveSurface(token, id, k); };
    const MediaChannelChoice choice =
        hook != nullptr ? chooseChannelThroughHook(hook, pools.mediaChannels, pools.mediaChannelCount, surface, live)
                        : chooseMediaChannel(pools.mediaChannels, pools.mediaChannelCount, surface, live);
    if (choice.channel == kNoMediaChannel) {
      // Left pending, the frame would be tried again and the warning repeated on every later pass.
      dropFrame(s);
      unlockMediaFrameSlot(s);
      warn("[durezi-zad] media-surface texture registry full: dropping frames for surface %" PRIu64
           " (max_media_surface_channels = %" PRIu64 ")\n",
           surface, 4);
      continue;
    }
    MediaChannel& channel = pools.mediaChannels[choice.channel];
    // A fresh choice is numbered with the old count, so the count grows only after the choice is
    // made. The new record starts with serial 0 and no size, and stays that way if the frame is
    // refused below.
    if (choice.fresh) ++pools.mediaChannelCount;
    if (choice.fresh || choice.displaced) channel = MediaChannel{surface, 0, 0, 0, 0};
    // Kept as a callback so that the refused, failed and copied exits can each run it once the
    // slot is unlocked.
    auto releaseDisplaced = [&] {
      const PlatformInterface& p = state.options.platform;
      if (choice.displaced && p.slots.releaseGpuSurfaceImage != nullptr)
        (void)p.slots.releaseGpuSurfaceImage(p.context, choice.displacedSurface | kMediaImageBit);
    };
    // A reset channel has serial 0, which could equal the slot's serial by chance, so a fresh or
    // displaced channel never counts as current under the built-in rule.
    const bool current = hook != nullptr ? frameIsCurrentThroughHook(hook, channel.frameSerial, s.frameSerial)
                                         : channel.frameSerial == s.frameSerial && !choice.fresh && !choice.displaced;
    if (current) {
      s.framePending = 0;
      unlockMediaFrameSlot(s);
      continue;
    }
    if (s.byteLength > kMediaTextureBytes) {
      // Refused rather than copied past the texture buffer.
      const std::uint64_t length = s.byteLength;
      // The length for the warning was read above, while the lock still kept the slot from
      // changing.
      dropFrame(s);
      unlockMediaFrameSlot(s);
      warn("[durezi-zad] media-surface texture frame too large: dropping frames for surface %" PRIu64 " (%" PRIu64
           " bytes, at most 8388608)\n",
           surface, length);
      releaseDisplaced();
      continue;
    }
    OwnedBuffer& texture = state.mediaStaging[choice.channel];
    // The buffer is allocated on first use at full size and stays with the channel, so later
    // frames and later surfaces reuse it and need only the length check above.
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
    // An empty frame copies nothing but is still recorded below.
    if (s.byteLength != 0 && s.pixels != nullptr) std::memcpy(texture.address, s.pixels, s.byteLength);
    // Written while the slot is still locked, so the size and serial belong to the pixels just
    // copied.
    channel = MediaChannel{surface, s.width, s.height, s.byteLength, s.frameSerial};
    s.framePending = 0;
    unlockMediaFrameSlot(s);
    releaseDisplaced();
    uploaded = true;
  }
  // Done once after the loop, so several frames in one pass cause a single round of redraw
  // requests.
  if (uploaded) invalidateCanvasViews(state);
}

}  // namespace ui::frame
