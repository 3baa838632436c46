// The frame half of the process-wide media-surface slots: a producer thread (the host's media
// playback) leaves each newest frame of its surface here, and the UI thread copies it into a
// texture channel of the runtime that owns the surface. Every field is guarded by the slot's
// one-byte frame lock (taken by exchange with acquire order, released by a release store); the
// wake registration of the slot is a separate record with its own lock (runtime_state.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ui {

inline constexpr std::size_t kMediaFrameSlots = 4;

struct MediaFrameSlot {
  std::atomic<std::uint8_t> frameLock;
  std::uint64_t owner;  // the media token of the runtime the surface belongs to
  std::uint64_t surfaceId;
  const std::uint8_t* pixels;  // RGBA rows, borrowed from the producer until it publishes again
  std::uint64_t width, height;
  std::uint64_t byteLength;
  std::uint64_t frameSerial;  // grows with every new frame
  std::uint64_t frameWord;    // the producer's; cleared when a frame is dropped
  std::uint8_t valid;         // bit 0: the slot holds a live surface
  std::uint8_t framePending;  // bit 0: a frame not yet consumed
};

[[nodiscard]] MediaFrameSlot& mediaFrameSlot(std::size_t index) noexcept;
void lockMediaFrameSlot(MediaFrameSlot& slot) noexcept;
void unlockMediaFrameSlot(MediaFrameSlot& slot) noexcept;

// Producer side: a new frame of the slot's surface (the slot becomes valid and pending).
void publishMediaFrame(std::size_t index, std::uint64_t owner, std::uint64_t surfaceId, const std::uint8_t* pixels,
                       std::uint64_t width, std::uint64_t height, std::uint64_t byteLength, std::uint64_t serial,
                       std::uint64_t word) noexcept;
// Producer side: the surface ends; its channel may be taken over.
void endMediaSurface(std::size_t index) noexcept;

}  // namespace ui
