/*
 * Translates journal records between their structs and named fields. The write functions append
 * fields to a list in a fixed order and stop at the first failure; the read functions look the
 * same names up in a decoded span program, so a name changed on one side must change on the other.
 * Readers return nothing and leave a bad span as a refusal in the shared reader, which the caller
 * has to check afterwards. Encoding and decoding go through the codec hook, and the effect decoder
 * joins that call with the effect reader and turns a refusal into an error.
 */
#include "ui/session_journal/record_spans.h"

#include <cstring>

#include "ui/runtime/build_constants.h"
#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/internal/span_fields.h"

namespace ui {
namespace {

// Appends the fields in order and stops at the first failure.
template <typename... Steps>
PlatformError appendAll(Steps&&... steps) noexcept {
  // The fold below runs the steps from left to right and calls none after a failure, so a step may
  // rely on what an earlier one set up. The first error is the one returned; the fields added
  // before it stay in the list.
  PlatformError e = PlatformError::Success;
  ((failed(e) ? void() : void(e = steps())), ...);
  return e;
}

// A fixed-width little-endian integer of an effect field: 2 or 4 bytes exactly.
std::uint32_t narrowInteger(SpanFields& in, std::string_view name, std::size_t width) noexcept {
  // Both an absent field and one without a span under its exact name read as 0 without a refusal.
  // Only a span of the wrong width is refused, for example 3 bytes where 4 are expected, and the
  // value is then 0 as well.
  if (!in.has(name)) return 0;
  const auto span = findJournalSpan(in.r.program, name);
  if (!span) return 0;
  if (span->size() != width) return in.r.refuse("invalid journal integer span"), 0;
  return width == 2 ? loadLittle16(span->data()) : loadLittle32(span->data());
}

// An enumeration byte in [0, count); fallback when absent, 0 when present only as a group.
std::uint8_t effectEnum(SpanFields& in, std::string_view name, std::uint8_t count, std::uint8_t fallback = 0) noexcept {
  return in.enumeration(name, count, fallback);
}

// An absent hash leaves the one in out as it was, so the caller must have cleared it;
// readEffectSpans does so for the whole result. The length is read whether or not a hash is there.
void blob(SpanFields& in, std::string_view hashName, std::string_view lengthName, BlobRef& out) noexcept {
  if (in.has(hashName)) in.r.bytes(hashName, out.hash);
  out.length = in.u64(lengthName);
}

// Leaves the buffer unchanged when the field is absent, so it too relies on the caller's clearing.
void fixedBytes(SpanFields& in, std::string_view name, std::span<std::uint8_t> out) noexcept {
  if (in.has(name)) in.r.bytes(name, out);
}

}  // namespace

PlatformError writeHeaderFields(JournalFieldList& l, const JournalHeaderFields& h) noexcept {
  return appendAll([&] { return l.addU64("protocol_fingerprint", h.protocolFingerprint); },
                   [&] { return l.add("platform_name", h.platformName.data, h.platformName.size); },
                   [&] { return l.add("app_name", h.appName.data, h.appName.size); },
                   [&] { return l.addU64("recorded_at_wall_ms", h.recordedAtWallMs); },
                   [&] { return l.addFloat("window_width", h.windowWidth); },
                   [&] { return l.addFloat("window_height", h.windowHeight); },
                   [&] { return l.addEnum("window_chrome_source", h.windowChromeSource); });
}

// The three values have the same type, so the compiler cannot catch a swapped pair;
// readCheckpointSpans returns them in this order.
PlatformError writeCheckpointFields(JournalFieldList& l, std::uint64_t eventOrdinal, std::uint64_t frameIndex,
                                    std::uint64_t fingerprint) noexcept {
  return appendAll([&] { return l.addU64("event_ordinal", eventOrdinal); },
                   [&] { return l.addU64("frame_index", frameIndex); },
                   [&] { return l.addU64("fingerprint", fingerprint); });
}

PlatformError writeScreenshotFields(JournalFieldList& l, const JournalScreenshotFields& s) noexcept {
  return appendAll([&] { return l.addU64("event_ordinal", s.eventOrdinal); },
                   [&] { return l.add("view_label", s.viewLabel.data, s.viewLabel.size); },
                   [&] { return l.addFloat("scale", s.scale); }, [&] { return l.addU64("png_hash", s.pngHash); },
                   [&] { return l.addU64("png_len", s.pngLength); });
}

// The position in the array gives each count its meaning: events, effects, checkpoints,
// screenshots, window chrome. readEndSpans fills the same order, and the array reference makes any
// size but 5 fail to compile.
PlatformError writeEndFields(JournalFieldList& l, const std::uint64_t (&c)[5]) noexcept {
  return appendAll([&] { return l.addU64("event_count", c[0]); }, [&] { return l.addU64("effect_count", c[1]); },
                   [&] { return l.addU64("checkpoint_count", c[2]); },
                   [&] { return l.addU64("screenshot_count", c[3]); },
                   [&] { return l.addU64("window_chrome_count", c[4]); });
}

PlatformError writeWindowChromeFields(JournalFieldList& l, const ReplayChromeRecord& c) noexcept {
  // Each dotted name has its own buffer, declared outside the steps, so the name built in one step
  // is still intact in the next and no later name overwrites it.
  char insets[kJournalFieldNameBytes], buttons[kJournalFieldNameBytes], form[kJournalFieldNameBytes],
      tabs[kJournalFieldNameBytes];
  std::string_view insetsName, buttonsName, formName, tabsName;
  return appendAll([&] { return l.addU64("window_id", c.windowId); },
                   [&] { return journalFieldName(insetsName, insets, "chrome", "insets"); },
                   [&] { return writeInsetsFields(l, insetsName, c.insets); },
                   [&] { return journalFieldName(buttonsName, buttons, "chrome", "buttons"); },
                   [&] { return writeRectFields(l, buttonsName, c.buttons); },
                   [&] { return journalFieldName(formName, form, "chrome", "form_factor"); },
                   [&] { return l.addEnum(formName, c.formFactor); },
                   [&] { return journalFieldName(tabsName, tabs, "chrome", "tabs_projected"); },
                   [&] { return l.addBool(tabsName, c.tabsProjected); });
}

void readHeaderSpans(JournalSpanReader& r, JournalHeaderFields* h) noexcept {
  SpanFields in{r};
  // An absent fingerprint reads as this build's own, so a record without one does not look like a
  // mismatch.
  h->protocolFingerprint = in.u64("protocol_fingerprint", kAutomationProtocolFingerprint);
  h->platformName = in.text("platform_name");
  h->appName = in.text("app_name");
  h->recordedAtWallMs = in.u64("recorded_at_wall_ms");
  h->windowWidth = in.f32("window_width");
  h->windowHeight = in.f32("window_height");
  // Accepts 0 and 1; the count is one past the highest value.
  h->windowChromeSource = in.enumeration("window_chrome_source", 2);
}

void readCheckpointSpans(JournalSpanReader& r, std::uint64_t (&fields)[3]) noexcept {
  SpanFields in{r};
  fields[0] = in.u64("event_ordinal");
  fields[1] = in.u64("frame_index");
  fields[2] = in.u64("fingerprint");
}

void readScreenshotSpans(JournalSpanReader& r, JournalScreenshotFields* s) noexcept {
  SpanFields in{r};
  s->eventOrdinal = in.u64("event_ordinal");
  s->viewLabel = in.text("view_label");
  // An absent scale reads as 1, not 0.
  s->scale = in.f32("scale", 1.0f);
  s->pngHash = in.u64("png_hash");
  s->pngLength = in.u64("png_len");
}

void readEndSpans(JournalSpanReader& r, std::uint64_t (&c)[5]) noexcept {
  SpanFields in{r};
  c[0] = in.u64("event_count");
  c[1] = in.u64("effect_count");
  c[2] = in.u64("checkpoint_count");
  c[3] = in.u64("screenshot_count");
  c[4] = in.u64("window_chrome_count");
}

void readWindowChromeSpans(JournalSpanReader& r, ReplayChromeRecord* c) noexcept {
  SpanFields in{r};
  c->windowId = in.u64("window_id");
  in.insets("chrome.insets", c->insets);
  // The rectangle is read as a struct but the record keeps four floats, in the order x, y, width,
  // height.
  const Rect buttons = in.rect("chrome.buttons", {0.0f, 0.0f, 0.0f, 0.0f});
  c->buttons[0] = buttons.x, c->buttons[1] = buttons.y, c->buttons[2] = buttons.width, c->buttons[3] = buttons.height;
  // Three forms, 0 to 2, are accepted.
  c->formFactor = in.enumeration("chrome.form_factor", 3);
  c->tabsProjected = in.flag("chrome.tabs_projected");
}

// Fills the whole result even after a refusal, so its contents count only once the reader's
// refusal has been found empty.
void readEffectSpans(JournalSpanReader& r, EffectResult* e) noexcept {
  SpanFields in{r};
  // Must come before any field is read: hashes and fixed byte fields that are absent are never
  // written below and keep these zeros. Clearing the raw bytes also means the struct must stay
  // trivial, without members such as std::string.
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  // The kind reads as 1 (line) when absent and when present only through dotted members.
  e->kind = 1;
  // Checked by hand because kinds run from 1 to 20, while the enumeration helper accepts values
  // from 0. A byte of 0 or 21 is refused and the kind stays 1.
  if (const auto kind = findJournalSpan(r.program, "kind")) {
    if (kind->size() != 1 || (*kind)[0] < 1 || (*kind)[0] > 20) r.refuse("invalid journal enum span");
    else e->kind = (*kind)[0];
  }
  e->key = in.u64("key");
  e->payload = in.text("payload");
  e->stderrTail = in.text("stderr_tail");
  e->truncated = in.flag("truncated");
  e->dropped = narrowInteger(in, "dropped", 4);
  e->code = narrowInteger(in, "code", 4);
  e->exitReason = effectEnum(in, "exit_reason", 5);
  e->outputTruncated = in.flag("output_truncated");
  e->stderrTruncated = in.flag("stderr_truncated");
  // The width of 2 limits the value to 65535, so the cast loses nothing.
  e->status = static_cast<std::uint16_t>(narrowInteger(in, "status", 2));
  e->fetchOutcome = effectEnum(in, "fetch_outcome", 7);
  e->fileOp = effectEnum(in, "file_op", 9);
  e->fileEvent = effectEnum(in, "file_event", 3);
  e->fileOutcome = effectEnum(in, "file_outcome", 9);
  e->fileTotal = in.u64("file_total");
  e->fileMtimeMs = in.u64("file_mtime_ms");
  e->fileExists = in.flag("file_exists");
  e->fileRejectedAdmission = in.flag("file_rejected_admission");
  // The last argument is the value for an absent field. Here it is 1, so absence differs from a
  // stored 0; the audio, video, persist and credentials kinds below that pass 1 work the same way.
  e->clipboardOp = effectEnum(in, "clipboard_op", 2, 1);
  e->clipboardOutcome = effectEnum(in, "clipboard_outcome", 4);
  e->timerTimestampNs = in.u64("timer_timestamp_ns");
  e->timerOutcome = effectEnum(in, "timer_outcome", 2);
  e->clockWallMs = in.u64("clock_wall_ms");
  e->audioKind = effectEnum(in, "audio_kind", 6, 1);
  e->audioPositionMs = in.u64("audio_position_ms");
  e->audioDurationMs = in.u64("audio_duration_ms");
  e->audioPlaying = in.flag("audio_playing");
  e->audioBuffering = in.flag("audio_buffering");
  blob(in, "file_blob_hash", "file_blob_len", e->fileBlob);
  fixedBytes(in, "audio_bands", e->audioBands);
  e->imageOutcome = effectEnum(in, "image_outcome", 15);
  e->imageWidth = in.u64("image_width");
  e->imageHeight = in.u64("image_height");
  blob(in, "image_blob_hash", "image_blob_len", e->imageBlob);
  e->channelKind = effectEnum(in, "channel_kind", 3);
  e->channelDroppedTotal = narrowInteger(in, "channel_dropped_total", 4);
  e->videoKind = effectEnum(in, "video_kind", 5, 1);
  e->videoPositionMs = in.u64("video_position_ms");
  e->videoDurationMs = in.u64("video_duration_ms");
  e->videoPlaying = in.flag("video_playing");
  e->videoBuffering = in.flag("video_buffering");
  e->videoWidth = in.u64("video_width");
  e->videoHeight = in.u64("video_height");
  e->videoToken = in.u64("video_token");
  e->videoSource = effectEnum(in, "video_source", 2);
  e->videoHandled = in.flag("video_handled");
  e->ptyKind = effectEnum(in, "pty_kind", 3);
  e->ptySignal = narrowInteger(in, "pty_signal", 4);
  e->ptyDroppedWrites = narrowInteger(in, "pty_dropped_writes", 4);
  blob(in, "pty_blob_hash", "pty_blob_len", e->ptyBlob);
  // The tails are read whatever the kind.
  e->persistOutcome = effectEnum(in, "persist_outcome", 7, 1);
  // These lengths and hashes are read for other kinds too, so a tail field that is present but
  // malformed refuses the record whatever its kind.
  blob(in, "persist_blob_hash", "persist_blob_len", e->persistBlob);
  blob(in, "db_blob_hash", "db_blob_len", e->dbBlob);
  e->credentialsOperation = effectEnum(in, "credentials_operation", 3, 1);
  e->credentialsOutcome = effectEnum(in, "credentials_outcome", 7);
  e->credentialsSecretLength = in.u64("credentials_secret_len");
  fixedBytes(in, "credentials_salt", e->credentialsSalt);
  fixedBytes(in, "credentials_digest", e->credentialsDigest);
}

// Returns false when the codec call fails or its record is not accepted, and then neither out nor
// length has been written. The caller must not use the length in that case.
bool encodeNamedRecord(ExtensionHook codec, SessionRecordKind kind, const JournalFieldList& list,
                       std::uint8_t (&out)[kJournalFixedRecordLimit], std::size_t* length) noexcept {
  JournalCodecCall call;
  call.codec = codec;
  call.kind = kind;
  call.direction = JournalCodecDirection::encode;
  call.fields = &list;
  // The same limit bounds the codec call, the acceptance check and the size of out. Keep the three
  // equal, since the copy below has no check of its own.
  call.limit = kJournalFixedRecordLimit;
  const JournalCodecView view = callJournalCodec(call);
  if (failed(view.error) || !acceptEncodedJournalRecord(view, kJournalFixedRecordLimit)) return false;
  const std::span<const std::uint8_t> bytes = view.encoded();
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes. An
  // empty record still succeeds with length 0.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *length = bytes.size();
  return true;
}

// Reduces the codec's outcome to three results. The view is written in every case, but only after
// Success should its program be read.
PlatformError decodeNamedRecord(ExtensionHook codec, SessionRecordKind kind, const std::uint8_t* payload,
                                std::size_t length, JournalCodecView* view) noexcept {
  JournalCodecCall call;
  call.codec = codec;
  call.kind = kind;
  call.direction = JournalCodecDirection::decode;
  call.borrowed = std::span<const std::uint8_t>(payload, length);
  call.limit = 0;
  *view = callJournalCodec(call);
  // A failed call and status 1 both become JournalCorrupt, so the call's own error is not passed
  // on. Status 2 is kept apart as a record over budget.
  if (failed(view->error) || view->status == 1) return PlatformError::JournalCorrupt;
  if (view->status == 2) return PlatformError::JournalRecordOverBudget;
  return PlatformError::Success;
}

// JournalCorrupt can come from two places, and refusal tells them apart: it is empty when the
// codec could not decode the record, and holds the message when a decoded span was refused. In the
// first case out is untouched; in the second it has already been overwritten.
PlatformError decodeNamedJournalEffect(ExtensionHook codec, const std::uint8_t* payload, std::size_t length,
                                       EffectResult* out, std::string_view* refusal) noexcept {
  *refusal = {};
  JournalCodecView view;
  if (const PlatformError e = decodeNamedRecord(codec, SessionRecordKind::effectResult, payload, length, &view);
      failed(e))
    return e;
  const JournalSpanProgram program = view.program();
  // The reader starts with an empty refusal, which is what the check after reading relies on.
  JournalSpanReader reader{program, {}};
  readEffectSpans(reader, out);
  if (reader.refusal.empty()) return PlatformError::Success;
  *refusal = reader.refusal;
  return PlatformError::JournalCorrupt;
}

}  // namespace ui
