// The session fingerprint: one 64-bit Wyhash (seed 0) of the accessibility text of a snapshot
// captured under the label "session". Journal checkpoints store it and replay recomputes it, so
// two runs agree exactly when their accessibility texts agree byte for byte. 0 stands for a
// fingerprint that could not be computed (the text writer failed).
//
// The text streams through a 512-byte stack buffer into the hash: no allocation, no copy of the
// text. UI thread only (it reads the live runtime state).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/snapshot/runtime_snapshot.h"

namespace ui {

inline constexpr std::size_t kFingerprintBufferBytes = 512;

std::uint64_t sessionFingerprint(RuntimeState& state) noexcept;

// The hash of the snapshot's accessibility text, streamed through the caller's buffer (any
// size from 1 byte); 0 when writing failed.
std::uint64_t accessibilityFingerprint(const RuntimeSnapshot& snapshot, char* buffer, std::size_t capacity) noexcept;

}  // namespace ui
