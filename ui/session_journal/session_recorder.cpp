/*
 * Records a UI session as a journal: a preamble, a session header, then framed records for events,
 * window chrome, checkpoints and screenshots, closed by an end record. An event is handled in two
 * steps: staging encodes it into the buffer of its nesting level, and the matching commit writes
 * it, so stage and commit calls must pair up like brackets. When the recorder has a hook, a
 * RecordingPlan decides the steps; otherwise the same decisions come from the recorder's own
 * flags, depth and size limits. The other records are composed in the shared buffer r.record, so
 * each must be written before the next is composed. A failure sets r.stopped, after which the
 * paths without a hook write nothing more.
 */
#include "ui/session_journal/session_recorder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/crypto/sha256.h"
#include "ui/snapshot/session_fingerprint.h"
#include "ui/runtime/build_constants.h"
#include "ui/runtime/panic.h"
#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/internal/standard_error.h"
#include "ui/session_journal/event_spans.h"
#include "ui/session_journal/journal_stage_hook.h"
#include "ui/session_journal/record_spans.h"
#include "ui/session_journal/recording_plan.h"

namespace ui {
namespace {

constexpr std::string_view kRecordOverBudget = "a record exceeded max_session_record_bytes";
constexpr std::string_view kJournalOverBudget = "the journal exceeded max_session_journal_bytes - recording stopped";

// Gate for the paths without a hook: recording must have been armed, must not have failed and must
// not have reached its end record. The sealed flag matters because it is set before the end record
// goes out, so no later event or checkpoint can follow that record.
bool writable(const SessionRecorder& r) noexcept { return r.active && !r.stopped && !r.sealed; }

// One write of the journal file; a writer error stops recording with the error's name.
bool writeBytes(SessionRecorder& r, const std::uint8_t* bytes, std::size_t length) noexcept {
  // Callers chain several writes, so once one has failed the rest must not append bytes after the
  // gap.
  if (r.stopped) return false;
  const PlatformError e = r.write(r.writerContext, bytes, length);
  if (failed(e)) {
    failRecording(r, platformErrorName(e));
    return false;
  }
  return true;
}

// A written record's count grows by 1 unless recording is now stopped; with a plan, the hook's
// value or nothing.
void countRecord(SessionRecorder& r, JournalCount count) noexcept {
  // Without a hook the count rises only after a write that left the recorder running, so the
  // totals in the end record match the records written. With a hook, plan.value replaces the count
  // outright instead of being added to it: a count of 4 and a plan value of 5 give 5, not 9.
  if (r.hook == nullptr) {
    if (!r.stopped) ++r.counts[count];
    return;
  }
  const RecordingPlan plan = planRecordingStep(r, RecordingStep::count, 0, count, r.counts[count]);
  if (plan.action == 1) r.counts[count] = plan.value;
  else if (plan.action != 0) frameworkPanic("invalid compiled recording count action");
}

// Writes a composed record and counts it.
void writeCounted(SessionRecorder& r, SessionRecordKind kind, const std::uint8_t* payload, std::size_t length,
                  JournalCount count) noexcept {
  writeJournalRecord(r, kind, payload, length);
  countRecord(r, count);
}

// Whether a planned step (checkpoint due, checkpoint, screenshot, end) is taken; without a plan,
// when the recorder is writable.
bool stepTaken(const SessionRecorder& r, RecordingStep step, std::uint64_t a0 = 0, std::uint64_t a1 = 0) noexcept {
  // Without a hook the step and its arguments have no influence, so any extra condition, such as a
  // checkpoint being due, has to be tested by the caller beforehand.
  if (r.hook == nullptr) return writable(r);
  return planRecordingStep(r, step, 0, a0, a1).action == 1;
}

// The recorder's suppression and depth as a plan answers them.
void takeNesting(SessionRecorder& r, const RecordingPlan& plan) noexcept {
  // The boolean is needed beside the depth because 0 is a real level: an outermost event can be
  // the one that suppresses. When nothing suppresses, the sentinel is turned into false and 0, the
  // same state that commitJournalEvent leaves behind.
  r.depth = plan.depth;
  r.suppress = plan.suppressingDepth != kNoSuppressingDepth;
  r.suppressingDepth = r.suppress ? plan.suppressingDepth : 0;
}

// A fixed-budget record through the codec: composed in the record buffer; false (recording
// stopped with the record's over-budget text) when it does not fit.
bool encodeThroughCodec(SessionRecorder& r, SessionRecordKind kind, const JournalFieldList& list,
                        std::string_view overBudget, std::size_t* length) noexcept {
  // Callers discard the result of filling their field list, so a list that failed is caught here,
  // before encoding. The length may be used only when this returns true.
  if (list.failed() || !encodeNamedRecord(r.hook, kind, list, r.record, length)) {
    failRecording(r, overBudget);
    return false;
  }
  return true;
}

// Composes in r.record, while the event being committed sits in its level's own area, so writing
// chrome records in the middle of a commit does not disturb the event's bytes.
void writeWindowChrome(SessionRecorder& r, const WindowChromeEntry& entry) noexcept {
  if (r.hook != nullptr) {
    const ReplayChromeRecord chrome{entry.windowId, {entry.insets[0], entry.insets[1], entry.insets[2], entry.insets[3]},
                                    {entry.buttons[0], entry.buttons[1], entry.buttons[2], entry.buttons[3]},
                                    entry.formFactor, entry.tabsProjected};
    JournalFieldList list;
    (void)writeWindowChromeFields(list, chrome);
    std::size_t length = 0;
    if (encodeThroughCodec(r, SessionRecordKind::windowChrome, list, "window chrome record over budget", &length))
      writeCounted(r, SessionRecordKind::windowChrome, r.record, length, kCountWindowChrome);
    return;
  }
  // The order of these calls is the layout of the record: window id, four insets, four button
  // values, form factor, then the projection flag. Reordering them changes the journal format.
  LittleWriter out(r.record, sizeof r.record);
  out.u64(entry.windowId);
  for (float v : entry.insets) out.f32(v);
  for (float v : entry.buttons) out.f32(v);
  out.u8(entry.formFactor);
  out.flag(entry.tabsProjected);
  writeCounted(r, SessionRecordKind::windowChrome, r.record, out.length(), kCountWindowChrome);
}

// Names the event kinds that suppress recording of whatever is staged while they are still open.
// The opening event itself is recorded; the events nested inside it get a level marked skip.
bool opensSuppression(PlatformEventKind kind) noexcept {
  return kind == PlatformEventKind::widget_accessibility_action || kind == PlatformEventKind::widget_context_menu_action;
}

// The integer division drops the remainder, so 1,999,999 ns gives 1 ms.
std::uint64_t wallClockMs() noexcept { return wallClockNs() / 1'000'000; }

// The LayerServices entries: the recorder is the state's journalRecorder.
SessionRecorder& recorderOf(void* recorder) noexcept { return *static_cast<SessionRecorder*>(recorder); }
// These adapters fit the journal functions to the untyped service table. They ignore their first
// argument and cast the recorder without a check, so the pointer must really be a SessionRecorder,
// and the event must not be null because it is dereferenced here.
void stageEntry(void*, void* recorder, const PlatformEvent* event) { stageJournalEvent(recorderOf(recorder), *event); }
void commitEntry(void*, void* recorder) { commitJournalEvent(recorderOf(recorder)); }
bool dueEntry(void*, void* recorder, std::uint64_t frame) { return isCheckpointDue(recorderOf(recorder), frame); }
std::uint64_t fingerprintEntry(void*, RuntimeState* state) { return sessionFingerprint(*state); }
void checkpointEntry(void*, void* recorder, std::uint64_t frame, std::uint64_t fingerprint) {
  writeJournalCheckpoint(recorderOf(recorder), frame, fingerprint);
}
void endEntry(void*, void* recorder) { writeJournalEndRecord(recorderOf(recorder)); }

}  // namespace

// The file-backed writer that startSessionRecording installs; context must be a JournalFileWriter.
// It writes at the offset it keeps itself, so the file position is tracked in w.offset.
PlatformError writeJournalBytes(void* context, const std::uint8_t* bytes, std::size_t length) noexcept {
  auto& w = *static_cast<JournalFileWriter*>(context);
  // An empty payload is a valid write and needs no file call.
  if (length == 0) return PlatformError::Success;
  const PlatformError e = writeAllAt(w.io, w.fd, Text(reinterpret_cast<const char*>(bytes), length), w.offset);
  if (failed(e)) return e;
  // The offset moves only after the whole write succeeded, so it counts the bytes of completed
  // writes.
  w.offset += length;
  return PlatformError::Success;
}

// Closes the file before the delete, because both the descriptor and the io table live inside the
// recorder. A recorder made for testing has descriptor -1 and so closes nothing.
void SessionRecorderDeleter::operator()(SessionRecorder* recorder) const noexcept {
  if (recorder == nullptr) return;
  if (recorder->file.fd >= 0 && recorder->file.io.operations != nullptr)
    recorder->file.io.operations->close(recorder->file.io.context, recorder->file.fd);
  delete recorder;
}

// Ends recording for good: nothing here clears r.stopped again. Without a hook only the first
// reason is reported, because later calls return early. The file stays open until the recorder is
// deleted.
void failRecording(SessionRecorder& r, std::string_view reason) noexcept {
  if (r.hook != nullptr) {
    const RecordingPlan plan = planRecordingStep(r, RecordingStep::stop);
    if (plan.action == 0) return;
    if (plan.action != 1) frameworkPanic("invalid compiled recording failure action");
  } else if (r.stopped) {
    return;
  }
  r.stopped = true;
  writeStandardErrorPieces({"session recording failed and stopped: ", reason,
                            " (the partial journal has no end record; replay will refuse it)\n"});
}

namespace {

// The size limits of a record about to be written, and its frame head; false (recording
// stopped) when it does not fit.
[[gnu::always_inline]] inline bool admitRecord(SessionRecorder& r, SessionRecordKind kind, std::size_t length,
                                               std::uint8_t (&head)[kJournalFrameHeadBytes]) noexcept {
  // The payload length is checked on its own first, which also keeps the sum in the next test
  // small. The frame head does not count towards the record limit.
  if (length > kMaxSessionRecordBytes) {
    failRecording(r, kRecordOverBudget);
    return false;
  }
  // The journal limit does include the head, and reaching it exactly is allowed. With a limit of
  // 1000 and a 5-byte head, for example, a journal at 900 bytes takes a payload of 95 (900 + 5 +
  // 95 = 1000) but stops at 96.
  if (r.journalBytes + kJournalFrameHeadBytes + length > kMaxSessionJournalBytes) {
    failRecording(r, kJournalOverBudget);
    return false;
  }
  // The length already passed the same record limit, so a refusal here means the two checks
  // disagree, which is treated as a broken program and not as a failed recording.
  if (admitJournalFrame(static_cast<std::uint8_t>(kind), length, kMaxSessionRecordBytes, head) != JournalReadStatus::ok)
    frameworkPanic("admitted journal frame exceeded its budget");
  return true;
}

// One write of the journal file as the plan says (step 10); a writer error stops recording.
bool writePlanned(SessionRecorder& r, std::uint64_t part, const std::uint8_t* bytes, std::size_t length) noexcept {
  // The part number tells the plan what is being written: 0 for a head or the preamble, 1 for a
  // payload. A step the plan declines returns true with nothing written, so true does not prove
  // that bytes reached the file.
  if (planRecordingStep(r, RecordingStep::fileWrite, 0, part, length, r.journalBytes).action != 1) return true;
  const PlatformError e = r.write(r.writerContext, bytes, length);
  if (failed(e)) {
    failRecording(r, platformErrorName(e));
    return false;
  }
  return true;
}

// A record write decided by the plan: the record step (9), the frame head from the journal
// stage hook (mode 1), then the head, the payload and the byte count, each a planned step.
void writePlannedRecord(SessionRecorder& r, SessionRecordKind kind, const std::uint8_t* payload,
                        std::size_t length) noexcept {
  // One plan carries both the verdict on the size limits and, in plan.value, the byte count the
  // journal will have afterwards. That value is held back until the head and payload steps are
  // through.
  const RecordingPlan plan = planRecordingStep(r, RecordingStep::recordWrite, 0, r.journalBytes, length,
                                               kMaxSessionRecordBytes, kMaxSessionJournalBytes);
  switch (plan.action) {
    case 0: return;
    case 1: break;
    case 6: return failRecording(r, kRecordOverBudget);
    case 7: return failRecording(r, kJournalOverBudget);
    default: frameworkPanic("invalid compiled record write action");
  }
  // The position includes the frame head while the total does not: a payload of 100 bytes gives
  // total 100 and position 105.
  JournalStageState admit{};
  admit.total = length;
  admit.position = length + kJournalFrameHeadBytes;
  admit.recordLimit = kMaxSessionRecordBytes;
  admit.kindToWrite = static_cast<std::uint8_t>(kind);
  const JournalStageResult head = stageJournalFrame(r.hook, JournalStageMode::admitFrame, admit);
  if (head.status != JournalReadStatus::ok) frameworkPanic("admitted journal frame exceeded its budget");
  if (!writePlanned(r, 0, head.frameHead, kJournalFrameHeadBytes)) return;
  if (!writePlanned(r, 1, payload, length)) return;
  // Part 2 is the bookkeeping step: it writes nothing and only asks whether the new byte count may
  // be taken over. An earlier failed write has already returned, leaving the count as it was.
  if (planRecordingStep(r, RecordingStep::fileWrite, 0, 2, length, r.journalBytes).action == 1)
    r.journalBytes = plan.value;
}

// Step 0: the recorder becomes active when it is neither active nor stopped (with a plan, when
// the hook says so).
void arm(SessionRecorder& r) noexcept {
  if (r.hook != nullptr) {
    if (planRecordingStep(r, RecordingStep::start).action == 1) r.active = true;
    return;
  }
  // A stopped recorder is never armed again, so a failure cannot be undone by another start.
  if (!r.active && !r.stopped) r.active = true;
}

// The event record of a staging level: the head goes into the 5 bytes before the payload and
// both go out in one write. A failed write leaves a partial frame, as two writes would.
void writeStagedEvent(SessionRecorder& r, StagingLevel& level) noexcept {
  // A bridge message carries what the page sent (a typed provider key among it): the known
  // secrets go before the bytes reach the file.
  if (r.secretMask.mask != nullptr && level.length != 0)
    r.secretMask.mask(r.secretMask.context, level.area + kJournalFrameHeadBytes, level.length);
  if (r.hook != nullptr) {
    writePlannedRecord(r, SessionRecordKind::event, level.area + kJournalFrameHeadBytes, level.length);
    countRecord(r, kCountEvents);
    return;
  }
  // The event payload was encoded behind a gap of kJournalFrameHeadBytes, so copying the head into
  // that gap makes the frame contiguous. A 20-byte payload goes out as one write of 25 bytes, and
  // journalBytes grows by 25.
  std::uint8_t head[kJournalFrameHeadBytes];
  if (!admitRecord(r, SessionRecordKind::event, level.length, head)) return;
  std::memcpy(level.area, head, sizeof head);
  if (!writeBytes(r, level.area, kJournalFrameHeadBytes + level.length)) return;
  r.journalBytes += kJournalFrameHeadBytes + level.length;
  ++r.counts[kCountEvents];
}

}  // namespace

// Writes one frame from a payload the caller has composed. It tests only r.stopped, not r.sealed,
// which is what lets the end record through after sealing. It does not touch the counts;
// writeCounted adds that for the kinds that are counted.
void writeJournalRecord(SessionRecorder& r, SessionRecordKind kind, const std::uint8_t* payload,
                        std::size_t length) noexcept {
  if (r.hook != nullptr) return writePlannedRecord(r, kind, payload, length);
  if (r.stopped) return;
  std::uint8_t head[kJournalFrameHeadBytes];
  if (!admitRecord(r, kind, length, head)) return;
  // Head and payload are separate writes, and the byte count moves only when both succeeded. A
  // failure of the second leaves a head without its full payload in the file, with recording
  // stopped.
  if (!writeBytes(r, head, kJournalFrameHeadBytes)) return;
  if (!writeBytes(r, payload, length)) return;
  r.journalBytes += kJournalFrameHeadBytes + length;
}

// The header goes through writeJournalRecord directly, so it adds to the journal's bytes but to
// none of the counts reported at the end.
void writeSessionHeader(SessionRecorder& r, Text platformName, Text appName, std::uint64_t wallMs, float windowWidth,
                        float windowHeight) noexcept {
  if (r.hook != nullptr) {
    JournalFieldList list;
    (void)writeHeaderFields(list, {kAutomationProtocolFingerprint, platformName, appName, wallMs, windowWidth,
                                   windowHeight, 0});
    std::size_t length = 0;
    if (encodeThroughCodec(r, SessionRecordKind::sessionHeader, list, "session header does not fit its record budget",
                           &length))
      writeJournalRecord(r, SessionRecordKind::sessionHeader, r.record, length);
    return;
  }
  LittleWriter out(r.record, sizeof r.record);
  out.u64(kAutomationProtocolFingerprint);
  out.text(platformName);
  out.text(appName);
  out.u64(wallMs);
  out.f32(windowWidth);
  out.f32(windowHeight);
  out.u8(0);  // window_chrome_source
  // The two texts vary in length, so overflow of r.record is possible and is tested once after all
  // fields, before anything is written.
  if (out.failed()) return failRecording(r, "session header does not fit its record budget");
  writeJournalRecord(r, SessionRecordKind::sessionHeader, r.record, out.length());
}

// Hashes the name's bytes followed by the fingerprint and the start time with SHA-256 and keeps
// the first kSessionIdentityBytes bytes. Equal inputs give the same identity; the time is what
// normally tells two runs of one app apart.
std::array<std::uint8_t, kSessionIdentityBytes> computeSessionIdentity(Text displayName, std::uint64_t fingerprint,
                                                                      std::uint64_t wallMs) noexcept {
  // Two 64-bit numbers of 8 bytes each fill these 16 bytes exactly.
  std::uint8_t numbers[16];
  LittleWriter out(numbers, sizeof numbers);
  out.u64(fingerprint);
  out.u64(wallMs);
  platform::crypto::Sha256State hash;
  const std::string_view name = displayName.view();
  hash.update({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  hash.update({numbers, out.length()});
  const platform::crypto::Sha256Digest digest = hash.digest();
  std::array<std::uint8_t, kSessionIdentityBytes> identity{};
  std::copy_n(digest.begin(), identity.size(), identity.begin());
  return identity;
}

// Builds an armed recorder around a caller's write function. No file, blob directory, preamble or
// header is involved, so the first bytes the writer sees come from the first record. Returns null
// when allocation fails.
SessionRecorderPtr makeSessionRecorderForTesting(void* writerContext,
                                                 PlatformError (*write)(void*, const std::uint8_t*, std::size_t),
                                                 ExtensionHook hook) {
  SessionRecorderPtr r(new (std::nothrow) SessionRecorder{});
  if (r == nullptr) return r;
  r->hook = hook;
  r->file.fd = -1;
  r->writerContext = writerContext;
  r->write = write;
  arm(*r);
  return r;
}

// Opens the journal, builds the recorder, then writes the preamble and the header in that order.
// Null means that the file could not be created or memory ran out. A failed first write still
// returns a recorder, but a stopped one, so a non-null result alone does not mean that recording
// is running.
SessionRecorderPtr startSessionRecording(const SessionRecordingStart& start) noexcept {
  const IoInterface io = start.io;
  int fd = -1;
  if (const PlatformError e = io.operations->open(io.context, start.journalPath, kIoWrite | kIoCreate | kIoTruncate, &fd);
      failed(e)) {
    writeStandardErrorPieces(
        {"session recording disabled: cannot create ", start.journalPath.view(), ": ", platformErrorName(e), "\n"});
    return nullptr;
  }
  SessionRecorderPtr r(new (std::nothrow) SessionRecorder{});
  if (r == nullptr) {
    // No recorder exists yet to own the descriptor, so it has to be closed by hand. From the
    // assignment of r->file onwards the deleter does it.
    io.operations->close(io.context, fd);
    return nullptr;
  }
  r->hook = start.descriptor != nullptr ? start.descriptor->hooks.recordingPlan : nullptr;
  r->file = {io, fd, 0};
  r->secretMask = start.secretMask;
  // The writer context points into the recorder itself, so the recorder must stay at its heap
  // address for as long as it writes.
  r->writerContext = &r->file;
  r->write = writeJournalBytes;
  r->ownedBlobs = openBlobDirectory(io, start.journalPath,
                                    start.descriptor != nullptr ? start.descriptor->hooks.blobPlan : nullptr);
  r->blobs = r->ownedBlobs.get();
  // The clock is read once, so the identity and the header carry the same start time.
  const std::uint64_t wallMs = wallClockMs();
  r->sessionIdentity = computeSessionIdentity(start.appName, kAutomationProtocolFingerprint, wallMs);
  arm(*r);
  JournalStageState preambleState{};
  preambleState.formatConstant = kJournalFormatConstant;
  const JournalStageResult preamble = stageJournalFrame(r->hook, JournalStageMode::writePreamble, preambleState);
  if (preamble.status != JournalReadStatus::ok) frameworkPanic("invalid compiled journal preamble");
  // With a hook, writePlanned can return true without writing, so the stopped flag is tested as
  // well before the header follows.
  const bool written = r->hook != nullptr ? writePlanned(*r, 0, preamble.preamble, kJournalPreambleBytes) && !r->stopped
                                          : writeBytes(*r, preamble.preamble, kJournalPreambleBytes);
  if (written)
    writeSessionHeader(*r, start.platformName, start.appName, wallMs, start.windowWidth, start.windowHeight);
  writeStandardErrorPieces({"session recording to ", start.journalPath.view(), "\n"});
  return r;
}

// Must run before the recorder is deleted, since the deleter writes no end record. A null recorder
// is accepted, so callers need not know whether recording was on.
void finishSessionRecording(SessionRecorder* r, bool runSucceeded) noexcept {
  // A run that ended with an error leaves its journal without an end record, unsealed.
  if (r == nullptr || !runSucceeded) return;
  writeJournalEndRecord(*r);
  // Writing the end record can itself fail; the failure has then been reported already, and the
  // summary must not claim a sealed journal.
  if (r->stopped) return;
  writeStandardErrorPieces({"session journal sealed: ", DecimalText(r->counts[kCountEvents]), " events, ",
                            DecimalText(r->counts[kCountEffects]), " effect results, ",
                            DecimalText(r->counts[kCountCheckpoints]), " checkpoints, ",
                            DecimalText(r->counts[kCountScreenshots]), " screenshots, ",
                            DecimalText(r->journalBytes), " bytes\n"});
}

namespace {

// Staging as the plan decides: encode, stop, skip or nothing, then the plan's nesting.
void stagePlanned(SessionRecorder& r, const PlatformEvent& event) noexcept {
  // The plan is told whether the kind opens suppression and answers with the nesting to use
  // afterwards. The actions are 0 for nothing, 1 for encode, 2 for nested too deeply and 8 for a
  // level that is skipped.
  const bool opens = opensSuppression(event.eventKind());
  const RecordingPlan plan =
      planRecordingStep(r, RecordingStep::stage, opens ? 1 : 0, static_cast<std::uint64_t>(event.eventKind()));
  if (plan.action == 0) return;
  if (plan.action == 2)
    return failRecording(r, "dispatch nesting exceeded max_session_event_depth - this is a runtime bug, not a session shape");
  if ((plan.action != 1 && plan.action != 8) || r.depth >= kMaxSessionEventDepth)
    frameworkPanic("invalid compiled event staging action");
  // The level must be picked before takeNesting, which replaces r.depth with the depth after
  // staging.
  StagingLevel& level = r.levels[r.depth];
  if (plan.action == 8) {
    level.skip = true;
    level.length = 0;
    return takeNesting(r, plan);
  }
  const EncodedJournalEvent encoded = encodeJournalEvent(event, r.hook, level.area + kJournalFrameHeadBytes,
                                                         sizeof level.area - kJournalFrameHeadBytes);
  if (failed(encoded.error)) return failRecording(r, "a platform event exceeded max_session_event_bytes");
  level.length = encoded.length;
  level.skip = false;
  level.chromeCount = plan.chromeCount;
  takeNesting(r, plan);
}

// Commit as the plan decides: the nesting first, then the level the new depth names is written.
void commitPlanned(SessionRecorder& r) noexcept {
  // Unlike staging, the level here is the one named by plan.depth, after the pop. The nesting is
  // taken over even when nothing is written (actions 0 and 8), so a skipped level still closes.
  const RecordingPlan plan = planRecordingStep(r, RecordingStep::commit);
  takeNesting(r, plan);
  if (plan.action == 0 || plan.action == 8) return;
  if (plan.action != 1 || plan.depth >= kMaxSessionEventDepth) frameworkPanic("invalid compiled event commit action");
  StagingLevel& level = r.levels[plan.depth];
  for (std::uint64_t i = 0; i < level.chromeCount; ++i) writeWindowChrome(r, level.chrome[i]);
  level.chromeCount = 0;
  writeStagedEvent(r, level);
}

}  // namespace

// Opens a nesting level for an event and encodes it now, leaving the write to commitJournalEvent.
// Encoding failure and excess depth stop recording without raising the depth; the commits that
// follow are then ignored, because the recorder is no longer writable.
void stageJournalEvent(SessionRecorder& r, const PlatformEvent& event) noexcept {
  if (r.hook != nullptr) return stagePlanned(r, event);
  if (!writable(r)) return;
  // Valid levels run from 0 to kMaxSessionEventDepth - 1, so this test must come before the level
  // is indexed.
  if (r.depth >= kMaxSessionEventDepth)
    return failRecording(r, "dispatch nesting exceeded max_session_event_depth - this is a runtime bug, not a session shape");
  StagingLevel& level = r.levels[r.depth];
  if (!r.suppress) {
    const EncodedJournalEvent encoded = encodeJournalEvent(event, r.hook, level.area + kJournalFrameHeadBytes,
                                                           sizeof level.area - kJournalFrameHeadBytes);
    if (failed(encoded.error)) return failRecording(r, "a platform event exceeded max_session_event_bytes");
    level.length = encoded.length;
    level.skip = false;
    level.chromeCount = 0;
    if (opensSuppression(event.eventKind())) {
      // Remembers the level that opened suppression, taken before the depth is raised, so that
      // only the commit of this same event ends it.
      r.suppressingDepth = r.depth;
      r.suppress = true;
    }
  } else {
    // A suppressed event still takes a level, because its commit will come and must have something
    // to pop.
    level.skip = true;
    level.length = 0;
  }
  ++r.depth;
}

// Closes the innermost level. Suppose an accessibility action is staged at level 0 and causes an
// event at level 1: the first commit pops level 1, finds skip and writes nothing; the second pops
// level 0, ends suppression and writes the action. Without suppression a nested event is written
// before the one around it, since it commits first.
void commitJournalEvent(SessionRecorder& r) noexcept {
  if (r.hook != nullptr) return commitPlanned(r);
  if (!writable(r) || r.depth == 0) return;
  const std::uint64_t at = --r.depth;
  StagingLevel& level = r.levels[at];
  if (level.skip) return;
  if (r.suppress && r.suppressingDepth == at) {
    r.suppress = false;
    r.suppressingDepth = 0;
  }
  // Chrome records go out ahead of their event, and the loop ends as soon as one of them stops
  // recording.
  for (std::uint64_t i = 0; i < level.chromeCount && !r.stopped; ++i) writeWindowChrome(r, level.chrome[i]);
  level.chromeCount = 0;
  // The head goes into the 5 bytes before the payload; a failed write leaves a partial frame
  // either way, which a reader reports as cut off.
  writeStagedEvent(r, level);
}

bool isCheckpointDue(const SessionRecorder& r, std::uint64_t frameIndex) noexcept {
  if (r.hook != nullptr) return stepTaken(r, RecordingStep::checkpointDue, frameIndex, r.lastCheckpointFrame);
  // A checkpoint is due only between events, with no level open, and at most once per frame: after
  // a checkpoint at frame 7, frame 7 is refused and frame 8 accepted.
  return writable(r) && r.depth == 0 && frameIndex != r.lastCheckpointFrame;
}

void writeJournalCheckpoint(SessionRecorder& r, std::uint64_t frameIndex, std::uint64_t fingerprint) noexcept {
  if (!stepTaken(r, RecordingStep::checkpoint, frameIndex, fingerprint)) return;
  // Set before the write, so a frame is not offered again even if its record fails.
  r.lastCheckpointFrame = frameIndex;
  if (r.hook != nullptr) {
    JournalFieldList list;
    (void)writeCheckpointFields(list, r.counts[kCountEvents], frameIndex, fingerprint);
    std::size_t length = 0;
    if (encodeThroughCodec(r, SessionRecordKind::checkpoint, list, "checkpoint record over budget", &length))
      writeCounted(r, SessionRecordKind::checkpoint, r.record, length, kCountCheckpoints);
    return;
  }
  LittleWriter out(r.record, sizeof r.record);
  // The number of events counted so far ties the checkpoint to its place in the event sequence,
  // whatever other records lie between.
  out.u64(r.counts[kCountEvents]);
  out.u64(frameIndex);
  out.u64(fingerprint);
  writeCounted(r, SessionRecordKind::checkpoint, r.record, out.length(), kCountCheckpoints);
}

// Stores the hash, length and scale of the image along with its label and the current event count;
// the PNG bytes are not part of this record.
void writeJournalScreenshot(SessionRecorder& r, Text viewLabel, std::uint64_t pngHash, std::uint64_t pngLength,
                            float scale) noexcept {
  if (!stepTaken(r, RecordingStep::screenshot, viewLabel.size, pngLength)) return;
  if (r.hook != nullptr) {
    JournalFieldList list;
    (void)writeScreenshotFields(list, {r.counts[kCountEvents], viewLabel, scale, pngHash, pngLength});
    std::size_t length = 0;
    if (encodeThroughCodec(r, SessionRecordKind::screenshot, list, "screenshot record over budget", &length))
      writeCounted(r, SessionRecordKind::screenshot, r.record, length, kCountScreenshots);
    return;
  }
  LittleWriter out(r.record, sizeof r.record);
  out.u64(r.counts[kCountEvents]);
  out.text(viewLabel);
  out.f32(scale);
  out.u64(pngHash);
  out.u64(pngLength);
  // The label has no fixed length, so this record can outgrow r.record, and is dropped whole in
  // that case.
  if (out.failed()) return failRecording(r, "screenshot record over budget");
  writeCounted(r, SessionRecordKind::screenshot, r.record, out.length(), kCountScreenshots);
}

void writeJournalEndRecord(SessionRecorder& r) noexcept {
  if (!stepTaken(r, RecordingStep::end)) return;
  // Sealing comes before the write, so without a hook a second call does nothing and no other
  // record can follow, even if this write fails.
  r.sealed = true;
  if (r.hook != nullptr) {
    JournalFieldList list;
    (void)writeEndFields(list, r.counts);
    std::size_t length = 0;
    if (encodeThroughCodec(r, SessionRecordKind::end, list, "end record over budget", &length))
      writeJournalRecord(r, SessionRecordKind::end, r.record, length);
    return;
  }
  LittleWriter out(r.record, sizeof r.record);
  // The counts are written in array order, which makes the order of JournalCount part of the
  // journal format. The end record is not included in them.
  for (std::uint64_t count : r.counts) out.u64(count);
  writeJournalRecord(r, SessionRecordKind::end, r.record, out.length());
}

// Connects the journal to the layer's service table. Both checkpoint queries share one function,
// and so do both fingerprint queries, so a change to either entry function affects two services.
void fillJournalLayerServices(LayerServices& services) noexcept {
  services.stageJournalEvent = stageEntry;
  services.commitJournalEvent = commitEntry;
  services.planRecordingCheckpoint = dueEntry;
  services.isCheckpointDue = dueEntry;
  services.accessibilityFingerprint = fingerprintEntry;
  services.sessionFingerprint = fingerprintEntry;
  services.writeJournalCheckpoint = checkpointEntry;
  services.writeJournalEndRecord = endEntry;
}

}  // namespace ui
