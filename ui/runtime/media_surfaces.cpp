/*
 * Keeps the newest frame of each media slot in a fixed array, where publishing overwrites the
 * frame before it and ending a surface clears only its two flags.
 */
#include "ui/runtime/media_surfaces.h"

namespace ui {

namespace {
MediaFrameSlot gFrames[kMediaFrameSlots];
}  // namespace

// An index past the end wraps instead of failing: 5 names slot 1.
MediaFrameSlot& mediaFrameSlot(std::size_t index) noexcept { return gFrames[index % kMediaFrameSlots]; }

// Spins until the holder lets go. The lock is not recursive, so a thread that takes it twice
// hangs.
void lockMediaFrameSlot(MediaFrameSlot& slot) noexcept {
  while (slot.frameLock.exchange(1, std::memory_order_acquire) != 0) __builtin_ia32_pause();
}

void unlockMediaFrameSlot(MediaFrameSlot& slot) noexcept { slot.frameLock.store(0, std::memory_order_release); }

void publishMediaFrame(std::size_t index, std::uint64_t owner, std::uint64_t surfaceId, const std::uint8_t* pixels,
                       std::uint64_t width, std::uint64_t height, std::uint64_t byteLength, std::uint64_t serial,
                       std::uint64_t word) noexcept {
  MediaFrameSlot& s = mediaFrameSlot(index);
  lockMediaFrameSlot(s);
  s.owner = owner;
  s.surfaceId = surfaceId;
  s.pixels = pixels;
  s.width = width;
  s.height = height;
  s.byteLength = byteLength;
  s.frameSerial = serial;
  s.frameWord = word;
  s.valid = 1;
  s.framePending = 1;
  unlockMediaFrameSlot(s);
}

void endMediaSurface(std::size_t index) noexcept {
  MediaFrameSlot& s = mediaFrameSlot(index);
  lockMediaFrameSlot(s);
  s.valid = 0;
  s.framePending = 0;
  unlockMediaFrameSlot(s);
}

}  // namespace ui
