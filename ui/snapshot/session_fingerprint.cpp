/*
 * Hashes accessibility text as it is written: a ByteWriter hands its bytes to drainIntoHash, which
 * feeds the Wyhash state passed as context, and sessionFingerprint first captures the snapshot to
 * be written.
 */
#include "ui/snapshot/session_fingerprint.h"

#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/snapshot/accessibility_text.h"

namespace ui {
namespace {

PlatformError drainIntoHash(void* context, const char* bytes, std::size_t length) noexcept {
  platform::hash::wyhashUpdate(*static_cast<platform::hash::WyhashState*>(context), std::string_view(bytes, length));
  return PlatformError::Success;
}

}  // namespace

std::uint64_t accessibilityFingerprint(const RuntimeSnapshot& snapshot, char* buffer, std::size_t capacity) noexcept {
  platform::hash::WyhashState hash(0);
  ByteWriter out{buffer, capacity, 0, &hash, &drainIntoHash};
  if (writeAccessibilitySnapshot(snapshot, out) != PlatformError::Success) return 0;
  // Text still held in the buffer reaches the hash only here, so the flush must come before
  // wyhashFinal.
  if (out.flush() != PlatformError::Success) return 0;
  return platform::hash::wyhashFinal(hash);
}

std::uint64_t sessionFingerprint(RuntimeState& state) noexcept {
  RuntimeSnapshot snapshot;
  captureRuntimeSnapshot(snapshot, state, Text("session"));
  char buffer[kFingerprintBufferBytes];
  return accessibilityFingerprint(snapshot, buffer, sizeof buffer);
}

}  // namespace ui
