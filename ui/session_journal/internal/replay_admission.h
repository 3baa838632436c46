// The admission of effect-result records during replay: the shape rules per effect kind (with
// their refusal texts), which results the replayed runtime regenerates by itself, which blob a
// result needs and under which bound, and the reading of that blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/session_journal/effect_record.h"
#include "ui/session_journal/session_replay.h"

namespace ui {

struct EffectAdmission {
  PlatformError error;  // ReplayDamagedRecord after its text was printed
  bool regenerate;      // an admission refusal the replayed runtime produces again: not fed
  const BlobRef* blob;  // the blob the result needs, or null
  std::uint64_t bound;
  std::uint8_t admissionKind;  // 1 pty, 2 file, 3 image, 4 persist, 5 db
};

// The refusal bits of a record, lowest first (bit 0 file ... bit 14 credentials).
std::uint32_t effectShapeRefusals(const EffectResult& r) noexcept;
EffectAdmission admitEffectShape(const EffectResult& r, std::uint64_t events) noexcept;

// Reads the blob into a buffer of its length + 1: BlobMissing without a blob folder,
// BlobOverBudget past the bound, the loader's error, BlobCorrupt for a wrong length.
PlatformError admitReplayBlob(const BlobRef& ref, std::uint64_t bound, const ReplayBlobSource& source,
                              std::unique_ptr<std::uint8_t[]>* bytes, std::size_t* length) noexcept;

void reportUnresolvedBlob(const EffectResult& r, const BlobRef& ref, PlatformError error, std::uint64_t events) noexcept;

}  // namespace ui
