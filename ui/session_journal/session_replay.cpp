/*
 * Replays a recorded journal against a live runtime and checks that it ends up in the same states.
 * Replay::run takes the frames in file order: events are dispatched, effect results go to the
 * application's replay hook, and checkpoints and screenshots are compared with values computed
 * afresh. Window chrome records wait in state.replay for the event that follows them. Each record
 * is read through the compact layout, or through the codec's span program when the descriptor has
 * a plan hook. The first failure ends the run; a mismatch is noted in the outcome, which
 * reportReplayOutcome turns into the verdict.
 */
#include "ui/session_journal/session_replay.h"


#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/hash/wyhash.h"
#include "ui/snapshot/session_fingerprint.h"
#include "ui/bridge/bridge_router.h"
#include "ui/runtime/build_constants.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/png_writer.h"
#include "ui/session_journal/event_record.h"
#include "ui/session_journal/event_spans.h"
#include "ui/session_journal/record_spans.h"
#include "ui/session_journal/replay_plan.h"
#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/internal/replay_admission.h"
#include "ui/session_journal/internal/standard_error.h"
#include "ui/session_journal/journal_file.h"

namespace ui {
namespace {

// The built-in search for a screenshot's view accepts this kind alone. With a plan, the kind is
// handed over with each candidate and the plan decides.
constexpr std::uint8_t kCanvasViewKind = 17;

// Both decoding routes fill this, so checkHeader does not depend on the layout. In the compact
// record the fields follow in this order: 8 + 4 + 4 + 8 + 4 + 4 + 1 = 33 bytes plus the two names.
struct SessionHeader {
  std::uint64_t protocol;
  Text platform, app;
  std::uint64_t wallMs;
  float width, height;
  std::uint8_t chromeSource;
};

// The reads are not checked one by one; complete() judges them together at the end. When this
// returns false, h may be partly filled and must not be used.
bool decodeHeader(const std::uint8_t* p, std::size_t n, SessionHeader* h) noexcept {
  LittleReader in(p, n);
  h->protocol = in.u64();
  h->platform = in.text();
  h->app = in.text();
  h->wallMs = in.u64();
  h->width = in.f32();
  h->height = in.f32();
  h->chromeSource = in.byteAtMost(1);
  return in.complete();
}

// The protocol is compared first and regardless of the options; the platform is compared when
// samePlatformRequired is 1. A journal that fails both is reported for its protocol alone.
PlatformError checkHeader(const SessionHeader& h, const ReplayOptions& options) noexcept {
  if (h.protocol != kAutomationProtocolFingerprint) {
    writeStandardErrorPieces({"replay refused: the journal was recorded by a build whose automation protocol differs "
                              "from this build's (journal 0x",
                              HexText(h.protocol, 16), ", this build 0x", HexText(kAutomationProtocolFingerprint, 16),
                              ") - re-record with this build\n"});
    return PlatformError::ReplayProtocolMismatch;
  }
  if (options.samePlatformRequired == 1 && !isReplayablePlatform(h.platform)) {
    writeStandardErrorPieces({"replay refused: the journal was recorded on \"", h.platform.view(),
                              "\" but this host is \"linux\" - v1 replay is same-platform only (font metrics and "
                              "scale behavior differ across platforms)\n"});
    return PlatformError::ReplayPlatformMismatch;
  }
  return PlatformError::Success;
}

// Mirrors on the null platform the close of a window that the recording saw: the first of the
// runtime's first 16 windows that is open and has the id (or the plan's choice among them).
PlatformError mirrorWindowClose(RuntimeState& state, std::uint64_t windowId, ExtensionHook plan) noexcept {
  const auto* router = static_cast<const bridge::BridgeRouter*>(state.bridge);
  bool found = false;
  if (router != nullptr && router->shell != nullptr) {
    // At most 16 windows are looked at, which is also the size of the candidate array below.
    const std::size_t n = std::min<std::size_t>(router->shell->windowCount, 16);
    if (plan != nullptr) {
      ReplayCandidate candidates[16];
      for (std::size_t i = 0; i < n; ++i)
        candidates[i] = {router->shell->windows[i].id, Text(), router->shell->windows[i].open, 0};
      const ReplayProgress chosen = planReplayProgress(
          plan, {ReplayProgressMode::selectWindow, windowId, 0, 0, 0, {}, std::span<const ReplayCandidate>(candidates, n)});
      if (chosen.index) windowId = router->shell->windows[*chosen.index].id;
      found = chosen.index.has_value();
    }
    for (std::size_t i = 0; i < n && !found && plan == nullptr; ++i)
      found = router->shell->windows[i].open && router->shell->windows[i].id == windowId;
  }
  // No matching open window means there is nothing to mirror, so replay goes on. The missing
  // closeWindow slot is therefore an error only when a window really has to be closed.
  if (!found) return PlatformError::Success;
  const PlatformInterface& platform = state.options.platform;
  if (platform.slots.closeWindow == nullptr) return PlatformError::UnsupportedService;
  const PlatformError e = platform.slots.closeWindow(platform.context, windowId);
  // A window the platform no longer has is already in the wanted state, so that answer counts as
  // success.
  return e == PlatformError::WindowNotFound ? PlatformError::Success : e;
}

// Counts each comparison, equal or not, and keeps details of the first kMaxStoredReplayMismatches
// differences. mismatchTotal serves as the next free slot and goes on rising when the slots are
// full, so the total stays exact. With a plan, the plan decides both numbers and whether the
// values differ.
void compare(ReplayOutcome& o, std::uint64_t& counter, std::uint64_t ordinal, std::uint64_t frameIndex,
             std::uint64_t recorded, std::uint64_t replayed, bool screenshot, ExtensionHook plan) noexcept {
  if (plan != nullptr) {
    const ReplayProgress p =
        planReplayProgress(plan, {ReplayProgressMode::compare, counter, o.mismatchTotal, recorded, replayed});
    counter = p.nextCounter;
    if (p.mismatch && o.mismatchTotal < kMaxStoredReplayMismatches)
      o.mismatches[o.mismatchTotal] = {ordinal, frameIndex, recorded, replayed, static_cast<std::uint8_t>(screenshot)};
    // Assigned after the entry is stored, because the old total is the index of its slot.
    o.mismatchTotal = p.nextTotal;
    return;
  }
  ++counter;
  if (recorded == replayed) return;
  if (o.mismatchTotal < kMaxStoredReplayMismatches)
    o.mismatches[o.mismatchTotal] = {ordinal, frameIndex, recorded, replayed, static_cast<std::uint8_t>(screenshot)};
  ++o.mismatchTotal;
}

// A counter's next value: one more, or the plan's.
void advance(std::uint64_t& counter, ExtensionHook plan) noexcept {
  if (plan == nullptr) {
    ++counter;
    return;
  }
  counter = planReplayProgress(plan, {ReplayProgressMode::advance, counter}).nextCounter;
}

// The live canvas view with that label (or the plan's choice among the views); the view count
// when there is none.
std::size_t screenshotView(const RuntimeState& state, Text label, ExtensionHook plan) noexcept {
  // Where two canvas views share a label, the first one wins. Returning viewCount, which is one
  // past the last valid index, tells the caller that no view matched.
  if (plan == nullptr) {
    for (std::size_t i = 0; i < state.viewCount; ++i)
      if (state.views[i].kind == kCanvasViewKind && state.views[i].labelText() == label.view()) return i;
    return state.viewCount;
  }
  // Fixed room for every view slot: the selection allocates nothing.
  ReplayCandidate candidates[kMaxRuntimeViews];
  const std::size_t count = std::min<std::size_t>(state.viewCount, kMaxRuntimeViews);
  for (std::size_t i = 0; i < count; ++i) {
    const ViewRecord& v = state.views[i];
    candidates[i] = {v.id, Text(v.label, v.labelLength), true, v.kind};
  }
  const ReplayProgress chosen = planReplayProgress(
      plan, {ReplayProgressMode::selectScreenshotView, 0, 0, 0, 0, label, std::span<const ReplayCandidate>(candidates, count)});
  return chosen.second ? *chosen.second : state.viewCount;
}

// A convenience beside the comparison: every way out is silent, and a failed write changes neither
// the hash nor the outcome.
void dumpScreenshot(const ReplayOptions& options, Text label, Text png) noexcept {
  if (options.dumpDirectory.empty() || options.io.operations == nullptr) return;
  char name[1024];
  constexpr std::string_view kPrefix = "replay-screenshot-";
  // The name has to fit in 1,024 bytes: the prefix takes 18 and ".png" 4, which leaves up to 1,002
  // for the label. A longer label gets no dump.
  if (kPrefix.size() + label.size + 4 > sizeof name) return;
  std::size_t at = kPrefix.copy(name, kPrefix.size());
  for (std::size_t i = 0; i < label.size; ++i) {
    const char c = label.data[i];
    // Other bytes become '-', a slash included, so a label cannot add directories to the path:
    // "main/left pane" gives "replay-screenshot-main-left-pane.png". Labels that differ only in
    // replaced bytes, such as "a/b" and "a b", share one file name.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    name[at++] = keep ? c : '-';
  }
  std::memcpy(name + at, ".png", 4);
  at += 4;
  char pathBuffer[1024];
  Text path;
  if (failed(joinPath(pathBuffer, sizeof pathBuffer, options.dumpDirectory, Text(name, at), &path))) return;
  (void)options.io.operations->writeFileWhole(options.io.context, path, png);
}

// The PNG hash of the live canvas view with that label, rendered again; 0 when there is none or
// any step fails.
std::uint64_t replayedScreenshotHash(RuntimeState& state, Text label, float scale, const ReplayOptions& options,
                                     ExtensionHook plan) noexcept {
  const std::size_t index = screenshotView(state, label, plan);
  const LayerServices& ls = state.layerServices;
  // index equals viewCount when no view matched, so this check has to come before
  // state.views[index] is read.
  if (index == state.viewCount || ls.measureFramePixels == nullptr || ls.renderFrameToPixels == nullptr) return 0;
  std::size_t bytes = 0;
  // The chosen view is measured and drawn by its own label (the plan may choose another view).
  const Text viewLabel(state.views[index].label, state.views[index].labelLength);
  if (failed(ls.measureFramePixels(ls.context, &state, index, viewLabel, scale, &bytes)) || bytes == 0) return 0;
  // Both buffers have the measured size. The nothrow form matters because this function is
  // noexcept: an exception from new would end the process, while a null pointer simply becomes
  // hash 0.
  std::unique_ptr<std::uint8_t[]> pixels(new (std::nothrow) std::uint8_t[bytes]);
  std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[bytes]);
  if (pixels == nullptr || scratch == nullptr) return 0;
  std::uint32_t width = 0, height = 0;
  if (failed(ls.renderFrameToPixels(ls.context, &state, index, pixels.get(), scratch.get(), bytes, &width, &height)))
    return 0;
  // The dimensions come from the renderer and are bounded before the PNG's length is computed from
  // them.
  if (width < 1 || height < 1 || width > kMaxPngDimension || height > kMaxPngDimension) return 0;
  // The PNG goes into one buffer of its exact size; memory that cannot be had makes the replayed
  // hash 0, a mismatch like any other, and the replay goes on.
  const std::uint64_t pngBytes = pngFileLength(width, height);
  std::unique_ptr<char[]> png(new (std::nothrow) char[pngBytes]);
  if (png == nullptr) return 0;
  ByteWriter out{png.get(), static_cast<std::size_t>(pngBytes)};
  if (failed(writePng(out, width, height, pixels.get(), bytes))) return 0;
  // Dumped under the label from the journal, even if the plan chose a view with another label.
  dumpScreenshot(options, label, out.buffered());
  // The hash covers the encoded PNG file, not the pixels, so a change in how the PNG is encoded
  // shows as a mismatch even if the picture is the same.
  return platform::hash::wyhash(out.buffered().view());
}

// One pass over one journal. The outcome, state, descriptor and options are held by reference and
// the journal by pointer, so they have to outlive the object.
class Replay {
 public:
  Replay(ReplayOutcome& outcome, RuntimeState& state, const HostDescriptor& descriptor, const std::uint8_t* journal,
         std::size_t length, const ReplayOptions& options) noexcept
      : o_(outcome),
        state_(state),
        descriptor_(descriptor),
        codec_(descriptor.replayPlan),
        journal_(journal),
        options_(options) {
    reader_.total = length;
    reader_.bytes = journal;
    reader_.formatConstant = kJournalFormatConstant;
    reader_.recordLimit = kMaxSessionRecordBytes;
  }

  PlatformError run() noexcept {
    JournalStageResult step = stageJournalFrame(JournalStageMode::readPreamble, reader_);
    if (step.status != JournalReadStatus::ok) return journalStatusError(step.status);
    // The stage call reports the new position without this class relying on it to move the reader;
    // without this line the first frame would be read from the preamble's own bytes.
    reader_.position = step.newPosition;
    for (;;) {
      // Noted before the read, which moves the reader on to the next frame. The payload begins
      // behind the frame head: for the first frame, at 16, that is byte 21.
      const std::uint64_t at = reader_.position;
      const JournalFrame frame = readJournalFrame(reader_);
      // Reaching the end of the journal is the one way to a successful run, and the replay hook is
      // then asked for its final word.
      if (frame.status == JournalReadStatus::cleanEnd) return finish();
      if (frame.status != JournalReadStatus::ok) return journalStatusError(frame.status);
      const std::uint8_t* payload = journal_ + at + kJournalFrameHeadBytes;
      if (PlatformError e = record(static_cast<SessionRecordKind>(frame.kind), payload, frame.payloadLength); failed(e))
        return e;
    }
  }

 private:
  PlatformError record(SessionRecordKind kind, const std::uint8_t* p, std::size_t n) noexcept {
    switch (kind) {
      case SessionRecordKind::sessionHeader: return header(p, n);
      case SessionRecordKind::event: return event(p, n);
      case SessionRecordKind::effectResult: return effect(p, n);
      case SessionRecordKind::checkpoint: return checkpoint(p, n);
      case SessionRecordKind::screenshot: return screenshot(p, n);
      case SessionRecordKind::end: return end(p, n);
      case SessionRecordKind::windowChrome: return chrome(p, n);
    }
    // Each enumerator returns above, so this is reached only with a kind value outside the
    // enumeration.
    frameworkPanicInvalidKind();
  }

  [[noreturn]] static void frameworkPanicInvalidKind() noexcept;

  // A record through the codec: its span program read by the reader function; the failed
  // check's text is printed and the record refused.
  template <typename Read>
  PlatformError named(SessionRecordKind kind, const std::uint8_t* p, std::size_t n, Read&& read) noexcept {
    JournalCodecView view;
    if (const PlatformError e = decodeNamedRecord(codec_, kind, p, n, &view); failed(e)) return e;
    const JournalSpanProgram program = view.program();
    JournalSpanReader reader{program, {}};
    read(reader);
    return refuse(reader.refusal);
  }

  // An empty refusal means that the checks passed, so callers can return this result directly. The
  // text also goes into the outcome, where replaySession keeps it after a failure.
  PlatformError refuse(std::string_view refusal) noexcept {
    if (refusal.empty()) return PlatformError::Success;
    o_.refusal = refusal;
    writeStandardErrorPieces({"replay refused after event ", DecimalText(o_.events), ": ", refusal, "\n"});
    return PlatformError::JournalCorrupt;
  }

  PlatformError header(const std::uint8_t* p, std::size_t n) noexcept {
    SessionHeader h{};
    if (codec_ != nullptr) {
      JournalHeaderFields f{};
      if (const PlatformError e = named(SessionRecordKind::sessionHeader, p, n,
                                        [&](JournalSpanReader& r) { readHeaderSpans(r, &f); });
          failed(e))
        return e;
      h = {f.protocolFingerprint, f.platformName, f.appName, f.recordedAtWallMs, f.windowWidth, f.windowHeight,
           f.windowChromeSource};
    } else if (!decodeHeader(p, n, &h)) {
      return PlatformError::JournalCorrupt;
    }
    // Recorded in the reader's state as soon as the header decodes, together with the fingerprint
    // and the chrome source. The fingerprint has to be stored before checkHeader, since a refused
    // journal still reports it.
    reader_.headerSeen = true;
    o_.protocolFingerprint = h.protocol;
    state_.replay.chromeSource = h.chromeSource;
    return checkHeader(h, options_);
  }

  PlatformError event(const std::uint8_t* p, std::size_t n) noexcept {
    if (codec_ != nullptr) {
      std::string_view refusal;
      // A refusal text means that a named check failed, and it is printed. Without one the
      // decoder's own error is passed on unchanged.
      if (PlatformError e = decodeNamedJournalEvent(event_, codec_, p, n, paths_, &refusal); failed(e))
        return refusal.empty() ? e : refuse(refusal);
    } else {
      // The flag is taken and lowered before decoding, so it is true only right after a record
      // that left the payload area zero. Of two fieldless events in a row, the second is decoded
      // with cleared set; a timer record, longer than one byte, leaves it false for its successor.
      const bool cleared = eventCleared_;
      eventCleared_ = false;
      if (PlatformError e = decodeJournalEventInto(event_, p, n, paths_, cleared); failed(e)) return e;
      eventCleared_ = n == 1;  // a kind without fields leaves the payload area zero
    }
    // The hook hears of the start once, just before the first event is dispatched. Its answer is
    // not used.
    if (!startSent_ && descriptor_.replayFn != nullptr) {
      const ReplayFeed start{ReplayFeed::Notice::start, nullptr, nullptr, 0};
      (void)descriptor_.replayFn(descriptor_.context, &start);
    }
    startSent_ = true;
    const PlatformEvent& e = event_;
    // The window is closed on the platform before the runtime handles the event that reports it
    // closed, the order in which the recording saw it.
    if (e.eventKind() == PlatformEventKind::window_frame_changed && !e.payload.windowFrame.open)
      if (PlatformError closed = mirrorWindowClose(state_, e.payload.windowFrame.id, codec_); failed(closed))
        return closed;
    if (PlatformError dispatched = dispatchPlatformEvent(state_, descriptor_, e); failed(dispatched)) return dispatched;
    // The event must use up exactly the chrome records queued before it. With two queued and one
    // consumed, the replayed run asked for less than the recorded one did, and replay stops.
    if (state_.replay.consumed != state_.replay.queued || state_.replay.chromeMismatch != 0)
      return PlatformError::ReplayChromeDivergence;
    // Makes the queue empty for the next event's records. Without it the slots would run out over
    // a longer journal.
    state_.replay.queued = state_.replay.consumed = 0;
    // Counted after success, so "after event N" in the messages names the last event that was
    // replayed completely.
    advance(o_.events, codec_);
    return PlatformError::Success;
  }

  PlatformError chrome(const std::uint8_t* p, std::size_t n) noexcept {
    ReplayChromeRecord r{};
    if (codec_ != nullptr) {
      if (const PlatformError e = named(SessionRecordKind::windowChrome, p, n,
                                        [&](JournalSpanReader& reader) { readWindowChromeSpans(reader, &r); });
          failed(e))
        return e;
    } else {
      LittleReader in(p, n);
      r.windowId = in.u64();
      for (float& v : r.insets) v = in.f32();
      for (float& v : r.buttons) v = in.f32();
      r.formFactor = in.byteAtMost(2);
      r.tabsProjected = in.flag();
      if (!in.complete()) return PlatformError::JournalCorrupt;
    }
    ReplayRunState& rs = state_.replay;
    // With chrome source 1 the journal must not carry such records at all. The capacity check
    // keeps the write below inside the queue when many records come without an event between them.
    if (rs.chromeSource == 1 || rs.queued >= kReplayChromeQueueCapacity) return PlatformError::ReplayDamagedRecord;
    rs.queue[rs.queued++] = r;
    return PlatformError::Success;
  }

  PlatformError checkpoint(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t fields[3] = {};
    if (codec_ != nullptr) {
      if (const PlatformError e = named(SessionRecordKind::checkpoint, p, n,
                                        [&](JournalSpanReader& r) { readCheckpointSpans(r, fields); });
          failed(e))
        return e;
    } else {
      LittleReader in(p, n);
      for (std::uint64_t& v : fields) v = in.u64();
      if (!in.complete()) return PlatformError::JournalCorrupt;
    }
    const std::uint64_t ordinal = fields[0], frameIndex = fields[1], fingerprint = fields[2];
    // The record has been decoded by now, so a malformed one is refused even when verification is
    // off. What is skipped is the fingerprint, the comparison and the count.
    if (options_.verify == 0) return PlatformError::Success;
    // The fingerprint is taken from the runtime as the preceding records left it, which is why
    // checkpoints have to be handled at their place in the file.
    compare(o_, o_.checkpoints, ordinal, frameIndex, fingerprint, sessionFingerprint(state_), false, codec_);
    return PlatformError::Success;
  }

  PlatformError screenshot(const std::uint8_t* p, std::size_t n) noexcept {
    JournalScreenshotFields s{};
    if (codec_ != nullptr) {
      if (const PlatformError e = named(SessionRecordKind::screenshot, p, n,
                                        [&](JournalSpanReader& r) { readScreenshotSpans(r, &s); });
          failed(e))
        return e;
    } else {
      LittleReader in(p, n);
      s.eventOrdinal = in.u64();
      s.viewLabel = in.text();
      s.scale = in.f32();
      s.pngHash = in.u64();
      s.pngLength = in.u64();  // not compared
      if (!in.complete()) return PlatformError::JournalCorrupt;
    }
    const std::uint64_t ordinal = s.eventOrdinal, hash = s.pngHash;
    const Text label = s.viewLabel;
    const float scale = s.scale;
    if (options_.verify == 0) return PlatformError::Success;
    // Without verification nothing is rendered or dumped either. The record carries no frame
    // index, so a mismatch shows frame 0.
    compare(o_, o_.screenshots, ordinal, 0, hash, replayedScreenshotHash(state_, label, scale, options_, codec_), true,
            codec_);
    return PlatformError::Success;
  }

  PlatformError end(const std::uint8_t* p, std::size_t n) noexcept {
    if (codec_ != nullptr) {
      if (const PlatformError e = named(SessionRecordKind::end, p, n,
                                        [&](JournalSpanReader& r) { readEndSpans(r, reader_.announced); });
          failed(e))
        return e;
    } else {
      LittleReader in(p, n);
      for (std::uint64_t& count : reader_.announced) count = in.u64();
      if (!in.complete()) return PlatformError::JournalCorrupt;
    }
    // The reader's state now holds the announced counts and the end mark for checkCounts. Success
    // does not finish the run: run() reads on until the reader reports a clean end.
    reader_.endSeen = true;
    // Chrome records still queued here had no event after them to use them.
    if (state_.replay.queued > 0) return PlatformError::ReplayChromeDivergence;
    const JournalStageResult counts = stageJournalFrame(JournalStageMode::checkCounts, reader_);
    return journalStatusError(counts.status);
  }

  PlatformError effect(const std::uint8_t* p, std::size_t n) noexcept {
    EffectResult r;
    if (codec_ != nullptr) {
      std::string_view refusal;
      if (PlatformError e = decodeNamedJournalEffect(codec_, p, n, &r, &refusal); failed(e))
        return refusal.empty() ? e : refuse(refusal);
    } else if (PlatformError e = decodeJournalEffect(p, n, &r); failed(e)) {
      return e;
    }
    EffectAdmission admission;
    if (codec_ != nullptr) {
      const EffectPlan plan = planEffectReplay(codec_, r);
      admission = admitEffectByPlan(r, o_.events, plan.refusals, plan.regenerate, plan.admissionKind);
    } else {
      admission = admitEffectShape(r, o_.events);
    }
    if (failed(admission.error)) return admission.error;
    // The replayed application produces this result itself, so feeding it as well would deliver it
    // twice. It is counted, and neither its blob nor the replay hook is needed.
    if (admission.regenerate) {
      advance(o_.effectsRegenerated, codec_);
      return PlatformError::Success;
    }
    // Owned by this call and freed when it returns, so the hook has the bytes only while it runs.
    // A result without a blob, or with one of length 0, is fed a null pointer and length 0.
    std::unique_ptr<std::uint8_t[]> blob;
    std::size_t blobLength = 0;
    if (admission.blob != nullptr && admission.blob->length != 0) {
      const PlatformError read =
          admitReplayBlob(*admission.blob, admission.bound, options_.blobs, &blob, &blobLength, codec_);
      // Whatever the reason the blob could not be read, it is printed with the effect and the run
      // ends with the one error ReplayMissingBlob.
      if (failed(read)) {
        reportUnresolvedBlob(r, *admission.blob, read, o_.events);
        return PlatformError::ReplayMissingBlob;
      }
    }
    if (descriptor_.replayFn == nullptr) return reportMissingReplayHook();
    const ReplayFeed feed{ReplayFeed::Notice::result, &r, blob.get(), blobLength};
    const PlatformError fed = descriptor_.replayFn(descriptor_.context, &feed);
    // EffectNotFound means the replayed run has no request waiting for this result, so it has
    // diverged. ReplayUnsupported is treated like a missing hook, other errors pass unchanged, and
    // only an accepted result is counted.
    switch (fed) {
      case PlatformError::Success: advance(o_.effectsFed, codec_); return PlatformError::Success;
      case PlatformError::EffectNotFound:
        writeStandardErrorPieces({"replay diverged after event ", DecimalText(o_.events), ": journaled ",
                                  effectKindName(r.kind), " result for effect key ", DecimalText(r.key),
                                  " has no matching pending request - the replayed updates issued different effects "
                                  "than the recording (nondeterminism outside the effect boundary?)\n"});
        return PlatformError::ReplayEffectDivergence;
      case PlatformError::ReplayUnsupported: return reportMissingReplayHook();
      default: return fed;
    }
  }

  static PlatformError reportMissingReplayHook() noexcept {
    writeStandardErrorLine(
        "replay refused: the journal carries effect results but this app registered no replay hook (App.replay_fn - "
        "UiApp wires it automatically)\n");
    return PlatformError::ReplayUnsupportedApp;
  }

  // Tells the hook that no more results will come, and lets it report that something is still
  // open. An application without a hook has nothing to report here.
  PlatformError finish() noexcept {
    if (descriptor_.replayFn != nullptr) {
      const ReplayFeed finishNotice{ReplayFeed::Notice::finish, nullptr, nullptr, 0};
      const PlatformError e = descriptor_.replayFn(descriptor_.context, &finishNotice);
      // The hook's answer is reduced to 0 for success, 1 for ReplayUnsupported and 2 for any other
      // error. planReplayProgress, also called when there is no plan hook, turns that into a
      // verdict: 0 accepts, 4 is a divergence, and anything else is a panic.
      const std::uint8_t flag = e == PlatformError::Success ? 0 : (e == PlatformError::ReplayUnsupported ? 1 : 2);
      const std::uint8_t verdict = planReplayProgress(codec_, {ReplayProgressMode::finish, 0, 0, 0, 0, {}, {}, flag}).verdict;
      if (verdict != 0 && verdict != 4) frameworkPanic("invalid compiled replay progress plan");
      if (verdict == 4) {
        writeStandardErrorPieces({"replay diverged at the journal's end: ", platformErrorName(e),
                                  " - the replayed updates issued different effects than the recording "
                                  "(nondeterminism outside the effect boundary?)\n"});
        return PlatformError::ReplayEffectDivergence;
      }
    }
    return PlatformError::Success;
  }

  ReplayOutcome& o_;
  RuntimeState& state_;
  const HostDescriptor& descriptor_;
  ExtensionHook codec_;  // the compiled-plan hook, which answers the codec's requests; null: compact layouts
  const std::uint8_t* journal_;
  const ReplayOptions& options_;
  // Carried through the whole run: the preamble stage, the frame reader and the count check at the
  // end all work on this one state.
  JournalStageState reader_{};
  Text paths_[kMaxDroppedPaths];
  // One event is reused for the whole journal and has no initialiser here. That is why
  // eventCleared_ starts false: the first decode may not assume a zero payload area.
  PlatformEvent event_;
  bool eventCleared_ = false;
  bool startSent_ = false;
};

void Replay::frameworkPanicInvalidKind() noexcept { frameworkPanic("invalid compiled journal record kind"); }

// Runs before and after a replay, so a run that ended early leaves neither the active flag nor
// waiting chrome records behind. The old queue entries can stay, since only those below `queued`
// count.
void clearReplayState(RuntimeState& state) noexcept {
  state.replay.active = 0;
  state.replay.chromeSource = 0;
  state.replay.chromeMismatch = 0;
  state.replay.queued = state.replay.consumed = 0;
}

}  // namespace

// The comparison is exact and case-sensitive: "Linux" and an empty name are refused.
bool isReplayablePlatform(Text platformName) noexcept {
  return platformName.view() == "linux" || platformName.view() == "null";
}

void replaySession(ReplayOutcome& outcome, RuntimeState& state, const HostDescriptor& descriptor,
                   const std::uint8_t* journal, std::size_t length, const ReplayOptions& options) noexcept {
  outcome = ReplayOutcome{};
  clearReplayState(state);
  // Set after the clearing, which would put it back to 0.
  state.replay.active = 1;
  Replay replay(outcome, state, descriptor, journal, length, options);
  const PlatformError e = replay.run();
  clearReplayState(state);
  if (failed(e)) {
    // After a failure the counts and mismatches gathered so far are dropped, because they describe
    // part of a run. The fingerprint and the refusal text are copied first, since the reset wipes
    // them too.
    const ReplayOutcome kept = outcome;
    outcome = ReplayOutcome{};
    outcome.protocolFingerprint = kept.protocolFingerprint;
    outcome.refusal = kept.refusal;
  }
  // Set last for the same reason: the reset above would erase it.
  outcome.error = e;
}

PlatformError reportReplayOutcome(const ReplayOutcome& o, Text journalPath) noexcept {
  if (failed(o.error)) {
    // An error without a refusal text prints nothing here and is returned all the same.
    const std::string_view text = journalRefusalText(o.error);
    if (!text.empty())
      writeStandardErrorPieces({"session replay refused ", journalPath.view(), ": ", text, "\n"});
    return o.error;
  }
  writeStandardErrorPieces({"session replay: ", DecimalText(o.events), " events, ", DecimalText(o.effectsFed),
                            " effect results fed (", DecimalText(o.effectsRegenerated), " regenerated), ",
                            DecimalText(o.checkpoints), " fingerprint checkpoints, ", DecimalText(o.screenshots),
                            " screenshot marks\n"});
  if (o.mismatchTotal == 0) {
    writeStandardErrorLine("session replay verified: deterministic\n");
    return PlatformError::Success;
  }
  // The verdict is one message (at most 16 lines of about 120 bytes), built without allocating.
  StandardErrorMessage lines;
  // mismatchTotal can exceed the number of stored entries, so the loop stops at the smaller of the
  // two. The closing line still gives the full total, fingerprints and screenshots together.
  const std::uint64_t stored = std::min<std::uint64_t>(o.mismatchTotal, kMaxStoredReplayMismatches);
  for (std::uint64_t i = 0; i < stored; ++i) {
    const ReplayMismatch& m = o.mismatches[i];
    lines << "session replay mismatch: " << (m.isScreenshot != 0 ? "screenshot" : "fingerprint") << " after event "
          << DecimalText(m.eventOrdinal) << " (frame " << DecimalText(m.frameIndex) << "): recorded "
          << HexText(m.recorded) << " vs replayed " << HexText(m.replayed) << "\n";
  }
  lines << "session replay FAILED verification: " << DecimalText(o.mismatchTotal) << " mismatching checkpoint(s)\n";
  lines.write();
  return PlatformError::SessionReplayMismatch;
}

}  // namespace ui
