// Media-surface textures: each new frame a producer left in a media-surface slot of this runtime
// is copied, on the UI thread, into one of the runtime's four texture channels, where canvas
// frames find it as the image surface id | 2^63. A channel keeps its surface until another
// surface needs one and the first is no longer live; its GPU copy is then released. When a frame
// was copied, every canvas view is asked for a new frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

inline constexpr std::uint64_t kNoMediaChannel = ~0ULL;

struct MediaChannelChoice {
  std::uint64_t channel;  // kNoMediaChannel: every channel holds a live surface
  bool fresh;             // a new channel at the end
  bool displaced;         // the channel's old surface is released
  std::uint64_t displacedSurface;
};

// The channel for a surface: the one that holds it, else a new one while fewer than four are in
// use, else the first whose surface is not live.
template <class IsLive>
MediaChannelChoice chooseMediaChannel(const MediaChannel* channels, std::uint64_t count, std::uint64_t surfaceId,
                                      IsLive isLive) noexcept {
  for (std::uint64_t c = 0; c < count; ++c)
    if (channels[c].surfaceId == surfaceId) return {c, false, false, 0};
  if (count < kMaxMediaChannels) return {count, true, false, 0};
  for (std::uint64_t c = 0; c < count; ++c)
    if (!isLive(channels[c].surfaceId)) return {c, false, true, channels[c].surfaceId};
  return {kNoMediaChannel, false, false, 0};
}

// The image registry hook (CompiledHookTable.imageRegistry) takes the channel, upload and view
// decisions when set: a 96-byte request (u16 338, u8 kind, u8 64, u32 entries at 4, u32 capacity
// at 8, u32 the channel asked about last round at 12, u32 its liveness at 16 (3 live, 1 not),
// u32 8,388,608 at 20, the surface id at 24, the channel's and the slot's frame serials at 56 and
// 64) and 32-byte entries; a 32-byte answer {u32 1, u32 kind, u32 0, u32 selection, u32 outcome,
// u32 continuation, 8 zero bytes}.
namespace image_registry {
inline constexpr std::uint16_t kOperation = 338;
inline constexpr std::uint8_t kViewSelection = 4, kChannelAdmission = 5, kUpload = 6;
inline constexpr std::size_t kHeader = 96, kEntrySize = 32, kAnswerSize = 32;
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Outcomes: kind 4 refresh; kind 5 use, new channel, ask liveness, take over; kind 6 current.
inline constexpr std::uint32_t kRefresh = 4, kUse = 1, kNewChannel = 8, kAskLiveness = 16, kTakeOver = 32,
                               kCurrent = 64;
inline constexpr std::uint32_t kLive = 3, kNotLive = 1;
}  // namespace image_registry

// Copies pending frames of the runtime's surfaces (its media token is state.mediaRegistrationKey;
// 0: none) into texture channels. A frame longer than a texture buffer is refused and dropped.
void uploadMediaSurfaceTextures(RuntimeState& state) noexcept;

}  // namespace ui::frame
