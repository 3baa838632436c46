/*
 * Answers replay's decisions from built-in rules or from a hook that reads a packed request and
 * writes a fixed-size answer. With a null hook both entry points return the built-in result at
 * once. Otherwise they pack the fields, let callCompiledHook apply a size rule and a field
 * checker, and unpack the checked bytes into the same result struct. The progress side sends only
 * the question, while the effect side also sends the built-in plan. Nothing is kept between calls:
 * counters arrive in the request and leave in the result.
 */
#include "ui/session_journal/replay_plan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/session_journal/internal/replay_admission.h"

namespace ui {
namespace {

// Compared after masking with 31, so the higher bits of a view kind play no part.
constexpr std::uint8_t kCanvasViewKind = 17;
// Stands for "no view" in the answer's u32, because index 0 is a real choice.
constexpr std::uint32_t kNoSecond = 0xFFFF'FFFFu;

// Fills just the fields its mode decides; the others keep their defaults, so a caller must read
// only what it asked for.
ReplayProgress builtinProgress(const ReplayProgressRequest& q) noexcept {
  ReplayProgress p;
  switch (q.mode) {
    case ReplayProgressMode::advance: p.nextCounter = q.a + 1; break;
    // Here a is the running count, b the mismatch total, and c and d the compared values: 3, 5, 9,
    // 10 gives counter 4 and total 6, while 3, 5, 9, 9 gives 4 and 5.
    case ReplayProgressMode::compare:
      p.nextCounter = q.a + 1;
      p.mismatch = q.c != q.d;
      p.nextTotal = p.mismatch ? q.b + 1 : q.b;
      break;
    // A zero flag wins over the size test: lengths 10 and 9 give 2 with the flag set but 1 without
    // it. A length equal to the limit is admitted.
    case ReplayProgressMode::admitBlob: p.verdict = q.flag == 0 ? 1 : (q.a > q.b ? 2 : 0); break;
    case ReplayProgressMode::checkBlobRead: p.verdict = q.a != q.b ? 3 : 0; break;
    case ReplayProgressMode::finish: p.verdict = q.flag == 2 ? 4 : 0; break;
    case ReplayProgressMode::selectWindow:
      // The test on p.index asks whether an index is held, not whether it is nonzero, so a match
      // at 0 also stops the loop and the first live duplicate wins.
      for (std::size_t i = 0; i < q.candidates.size() && !p.index; ++i)
        if (q.candidates[i].live && q.candidates[i].id == q.a) p.index = i;
      break;
    case ReplayProgressMode::selectScreenshotView:
      for (std::size_t i = 0; i < q.candidates.size() && !p.second; ++i) {
        const ReplayCandidate& c = q.candidates[i];
        // All three must hold: a live view, the canvas kind and an equal label. The first such
        // view is taken.
        if (c.live && (c.viewKind & 31) == kCanvasViewKind && c.label.view() == q.label.view()) p.second = i;
      }
      break;
  }
  return p;
}

// Returns the text to stop with, or an empty view when the answer is acceptable. The mode is not
// considered, so an answer to a question without candidates must still carry both "none" values:
// index 0 of 0 candidates is refused.
std::string_view checkProgress(CompiledAnswerView a, std::size_t candidates) noexcept {
  const std::uint8_t index = a.u8(kProgressAnswerAtIndex);
  if (a.u8(kProgressAnswerAtVerdict) >= 5 || a.u8(kProgressAnswerAtMismatch) >= 2 ||
      (index > 15 && index != 255) || !a.zero(3, 4) || !a.zero(24, kReplayProgressAnswerBytes))
    return "invalid compiled replay progress plan";
  const std::uint32_t second = a.u32(kProgressAnswerAtSecond);
  // The fixed limits were tested above, so with 2 candidates an index of 16 gets the first text
  // and an index of 2 gets this one.
  if ((index != 255 && index >= candidates) || (second != kNoSecond && second >= candidates))
    return "invalid compiled replay selection";
  return "";
}

// Cuts a label at 64 bytes and returns the length written, which therefore fits the request's u8
// length. Bytes past it keep the zeros already there.
std::size_t copyLabel(std::uint8_t* at, Text label) noexcept {
  const std::size_t n = std::min(label.size, kReplayLabelBytes);
  // memcpy must not be given a null pointer even for zero bytes, and an empty label may have one.
  if (n != 0) std::memcpy(at, label.data, n);
  return n;
}

}  // namespace

ReplayProgress planReplayProgress(ExtensionHook hook, const ReplayProgressRequest& q) noexcept {
  if (hook == nullptr) return builtinProgress(q);
  // Two candidates make 104 + 2 x 80 = 264 bytes.
  const std::size_t length = kReplayProgressHeadBytes + kReplayCandidateBytes * q.candidates.size();
  std::vector<std::uint8_t> request;
  try {
    // Zero filling covers the reserved bytes and label tails, which are not written later. The
    // function is noexcept, so a failed allocation is caught here and stops with its own text.
    request.assign(length, 0);
  } catch (...) {
    frameworkPanic("out of memory asking the replay progress plan");
  }
  std::uint8_t* r = request.data();
  r[0] = kReplayProgressOperation;
  r[kProgressAtMode] = static_cast<std::uint8_t>(q.mode);
  r[kProgressAtFlag] = q.flag;
  put32(r + kProgressAtCount, static_cast<std::uint32_t>(q.candidates.size()));
  put64(r + kProgressAtA, q.a);
  put64(r + kProgressAtA + 8, q.b);
  put64(r + kProgressAtA + 16, q.c);
  put64(r + kProgressAtA + 24, q.d);
  // Other modes leave the label and its length zero even if the caller set one.
  if (q.mode == ReplayProgressMode::selectScreenshotView)
    r[kProgressAtLabelLength] = static_cast<std::uint8_t>(copyLabel(r + kProgressAtLabel, q.label));
  for (std::size_t i = 0; i < q.candidates.size(); ++i) {
    std::uint8_t* c = r + kProgressAtCandidates + kReplayCandidateBytes * i;
    c[0] = q.candidates[i].live ? 1 : 0;
    c[1] = q.candidates[i].viewKind & 31;
    c[2] = static_cast<std::uint8_t>(copyLabel(c + 16, q.candidates[i].label));
    put64(c + 8, q.candidates[i].id);
  }
  std::uint8_t answer[kReplayProgressAnswerBytes];
  const std::size_t count = q.candidates.size();
  // The count is captured because the checker sees only the answer bytes, and the range of both
  // indexes depends on it. Decoding below relies on these checks having passed.
  callCompiledHook(hook, r, length, answer, exactAnswer("invalid compiled replay progress plan"),
                   [count](CompiledAnswerView a) { return checkProgress(a, count); });
  const CompiledAnswerView a{answer, sizeof answer};
  ReplayProgress p;
  p.verdict = a.u8(kProgressAnswerAtVerdict);
  p.mismatch = a.u8(kProgressAnswerAtMismatch) == 1;
  // The sentinel becomes an empty optional, so callers never meet 255 as an index.
  if (a.u8(kProgressAnswerAtIndex) != 255) p.index = a.u8(kProgressAnswerAtIndex);
  if (a.u32(kProgressAnswerAtSecond) != kNoSecond) p.second = a.u32(kProgressAnswerAtSecond);
  p.nextCounter = a.u64(kProgressAnswerAtCounter);
  p.nextTotal = a.u64(kProgressAnswerAtTotal);
  return p;
}

EffectPlan builtinEffectPlan(const EffectResult& r) noexcept {
  const EffectAdmission built = builtinEffectAdmission(r);
  return {effectShapeRefusals(r), built.regenerate, built.admissionKind};
}

EffectPlan planEffectReplay(ExtensionHook hook, const EffectResult& e) noexcept {
  // Computed even when a hook is set, since the request carries it for the hook to keep or change.
  const EffectPlan builtin = builtinEffectPlan(e);
  if (hook == nullptr) return builtin;
  std::uint8_t q[kEffectPlanRequestBytes] = {};
  put16(q, kEffectPlanOperation);
  // The order must follow the u8 offsets from kEffectAtKind to kEffectAtVideoBuffering: 14 bytes
  // land at 2 to 15 in one copy. Adding or moving an entry shifts the ones after it.
  const std::uint8_t bytes[] = {e.kind,        e.exitReason,  e.channelKind, e.videoKind,
                                e.ptyKind,     e.persistOutcome, e.imageOutcome, e.fileEvent,
                                e.fileOp,      e.fileOutcome, e.fileExists ? std::uint8_t{1} : std::uint8_t{0},
                                e.fileRejectedAdmission ? std::uint8_t{1} : std::uint8_t{0},
                                e.videoPlaying ? std::uint8_t{1} : std::uint8_t{0},
                                e.videoBuffering ? std::uint8_t{1} : std::uint8_t{0}};
  std::memcpy(q + kEffectAtKind, bytes, sizeof bytes);
  put64(q + kEffectAtKey, e.key);
  put64(q + kEffectAtPayloadLength, e.payload.size);
  put64(q + kEffectAtStderrLength, e.stderrTail.size);
  const std::uint64_t blobs[5] = {e.fileBlob.length, e.imageBlob.length, e.ptyBlob.length, e.persistBlob.length,
                                  e.dbBlob.length};
  for (std::size_t i = 0; i < 5; ++i) put64(q + kEffectAtBlobLengths + 8 * i, blobs[i]);
  put64(q + kEffectAtImageSize, e.imageWidth);
  put64(q + kEffectAtImageSize + 8, e.imageHeight);
  const std::uint64_t video[5] = {e.videoPositionMs, e.videoDurationMs, e.videoWidth, e.videoHeight, e.videoToken};
  for (std::size_t i = 0; i < 5; ++i) put64(q + kEffectAtVideoScalars + 8 * i, video[i]);
  put64(q + kEffectAtAudioScalars, e.audioPositionMs);
  put64(q + kEffectAtAudioScalars + 8, e.audioDurationMs);
  put64(q + kEffectAtSecretLength, e.credentialsSecretLength);
  // The hook learns only whether a salt or digest has a nonzero byte, not its contents; the secret
  // is likewise sent as a length.
  const auto anySet = [](const std::uint8_t* p, std::size_t n) {
    return std::any_of(p, p + n, [](std::uint8_t b) { return b != 0; });
  };
  q[kEffectAtCredentials] = e.credentialsOperation;
  q[kEffectAtCredentials + 1] = e.credentialsOutcome;
  q[kEffectAtCredentials + 2] = anySet(e.credentialsSalt, sizeof e.credentialsSalt) ? 1 : 0;
  q[kEffectAtCredentials + 3] = anySet(e.credentialsDigest, sizeof e.credentialsDigest) ? 1 : 0;
  put32(q + kEffectAtCode, e.code);
  put32(q + kEffectAtCode + 4, e.ptySignal);
  put32(q + kEffectAtCode + 8, e.ptyDroppedWrites);
  put64(q + kEffectAtFileTotals, e.fileTotal);
  put64(q + kEffectAtFileTotals + 8, e.fileMtimeMs);
  put32(q + kEffectAtBuiltin, builtin.refusals);
  q[kEffectAtBuiltin + 4] = builtin.regenerate ? 1 : 0;
  q[kEffectAtBuiltin + 5] = builtin.admissionKind;
  std::uint8_t answer[kEffectPlanAnswerBytes];
  callCompiledHook(hook, q, sizeof q, answer, exactAnswer("invalid compiled replay plan size"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // Bit 15 of the refusals is unused, so 0x7FFF is the largest accepted value.
                     // The size rule has already fixed the answer at 8 bytes.
                     if (a.u16(0) > 0x7FFF || a.u8(2) > 1 || a.u8(3) > 5 || !a.zero(4, kEffectPlanAnswerBytes))
                       return "invalid compiled replay plan";
                     return "";
                   });
  const CompiledAnswerView a{answer, sizeof answer};
  return {a.u16(0), a.u8(2) == 1, a.u8(3)};
}

}  // namespace ui
