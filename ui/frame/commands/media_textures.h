// Media-surface textures: each new frame a producer left in a media-surface slot of this runtime
// is copied, on the UI thread, into one of the runtime's four texture channels, where canvas
// frames find it as the image surface id | 2^63. A channel keeps its surface until another
// surface needs one and the first is no longer live; its GPU copy is then released. When a frame
// was copied, every canvas view is asked for a new frame.
#pragma once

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

// Copies pending frames of the runtime's surfaces (its media token is state.mediaRegistrationKey;
// 0: none) into texture channels. A frame longer than a texture buffer is refused and dropped.
void uploadMediaSurfaceTextures(RuntimeState& state) noexcept;

}  // namespace ui::frame
