// The admission of effect-result records during replay: the shape rules per effect kind (with
// their refusal texts), which results the replayed runtime regenerates by itself, which blob a
// result needs and under which bound, and the reading of that blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/session_journal/effect_record.h"
#include "ui/session_journal/replay_plan.h"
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
// The regeneration and blob rules alone (the shape already admitted), and the blob of an
// admission kind (0: none).
EffectAdmission builtinEffectAdmission(const EffectResult& r) noexcept;
EffectAdmission admissionOfKind(const EffectResult& r, std::uint8_t admissionKind) noexcept;
// A plan's answer applied: the lowest refusal bit's text printed (ReplayDamagedRecord), else
// regenerated, else the admission kind's blob.
EffectAdmission admitEffectByPlan(const EffectResult& r, std::uint64_t events, std::uint32_t refusals,
                                  bool regenerate, std::uint8_t admissionKind) noexcept;

// Reads the blob into a buffer of its length + 1: BlobMissing without a blob folder,
// BlobOverBudget past the bound, the loader's error, BlobCorrupt for a wrong length. With a
// compiled-plan hook the admission and the length check are its answers ("invalid replay blob
// admission" for a verdict the admission cannot give).
PlatformError admitReplayBlob(const BlobRef& ref, std::uint64_t bound, const ReplayBlobSource& source,
                              std::unique_ptr<std::uint8_t[]>* bytes, std::size_t* length,
                              ExtensionHook plan = nullptr) noexcept;

void reportUnresolvedBlob(const EffectResult& r, const BlobRef& ref, PlatformError error, std::uint64_t events) noexcept;

}  // namespace ui
