/*
 * Decodes one effect-result payload in a single forward pass: kind, key, two texts, the common
 * part, then the tail that the kind calls for. The layout is positional, so the order of the reads
 * is the format, and moving one read shifts the fields after it. The helpers do not stop at a bad
 * value; the reader remembers the failure and decodeJournalEffect asks for it once at the end.
 */
#include "ui/session_journal/effect_record.h"

#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

// Indexed by kind, with an empty entry at 0 because kinds start at 1: kind 11 gives "image".
constexpr std::string_view kKindNames[21] = {
    "",      "line",    "exit",     "response", "file",  "clipboard", "timer",   "clock",
    "audio", "host",    "env",      "image",    "channel", "video",   "video_load", "pty",
    "persist", "db",    "credentials", "window_execution", "channel_source"};

// When too few bytes are left for the hash, bytes() gives null and the hash stays zero; the record
// is then rejected by the final complete() check.
BlobRef readBlob(LittleReader& in) noexcept {
  BlobRef ref{};
  if (const std::uint8_t* hash = in.bytes(kBlobHashBytes)) std::memcpy(ref.hash, hash, kBlobHashBytes);
  ref.length = in.u64();
  return ref;
}

void readArray(LittleReader& in, std::uint8_t* out, std::size_t n) noexcept {
  if (const std::uint8_t* p = in.bytes(n)) std::memcpy(out, p, n);
}

void readCommon(LittleReader& in, EffectResult& r) noexcept {
  r.truncated = in.flag();
  r.dropped = in.u32();
  r.code = in.u32();
  r.exitReason = in.byteAtMost(4);
  r.outputTruncated = in.flag();
  r.stderrTruncated = in.flag();
  r.status = in.u16();
  r.fetchOutcome = in.byteAtMost(6);
  r.fileOp = in.byteAtMost(8);
  r.fileEvent = in.byteAtMost(2);
  r.fileOutcome = in.byteAtMost(8);
  r.fileTotal = in.u64();
  r.fileMtimeMs = in.u64();
  r.fileExists = in.flag();
  r.fileRejectedAdmission = in.flag();
  r.clipboardOp = in.byteAtMost(1);
  r.clipboardOutcome = in.byteAtMost(3);
  r.timerTimestampNs = in.u64();
  r.timerOutcome = in.byteAtMost(1);
  r.clockWallMs = in.u64();
  r.audioKind = in.byteAtMost(5);
  r.audioPositionMs = in.u64();
  r.audioDurationMs = in.u64();
  r.audioPlaying = in.flag();
  r.audioBuffering = in.flag();
  r.fileBlob = readBlob(in);
  readArray(in, r.audioBands, sizeof r.audioBands);
  r.imageOutcome = in.byteAtMost(14);
  r.imageWidth = in.u64();
  r.imageHeight = in.u64();
  r.imageBlob = readBlob(in);
  r.channelKind = in.byteAtMost(2);
  r.channelDroppedTotal = in.u32();
  r.videoKind = in.byteAtMost(4);
  r.videoPositionMs = in.u64();
  r.videoDurationMs = in.u64();
  r.videoPlaying = in.flag();
  r.videoBuffering = in.flag();
  r.videoWidth = in.u64();
  r.videoHeight = in.u64();
  r.videoToken = in.u64();
  r.videoSource = in.byteAtMost(1);
  r.videoHandled = in.flag();
  r.ptyKind = in.byteAtMost(2);
  r.ptySignal = in.u32();
  r.ptyDroppedWrites = in.u32();
  r.ptyBlob = readBlob(in);
}

void readTail(LittleReader& in, EffectResult& r) noexcept {
  // The defaults go in before the switch, so a kind 16 record replaces persistOutcome but still
  // ends with credentialsOperation 1.
  r.persistOutcome = 1;
  r.credentialsOperation = 1;
  switch (r.kind) {
    case 16:
      r.persistOutcome = in.byteAtMost(6);
      r.persistBlob = readBlob(in);
      return;
    case 17: r.dbBlob = readBlob(in); return;
    case 18:
      r.credentialsOperation = in.byteAtMost(2);
      r.credentialsOutcome = in.byteAtMost(6);
      r.credentialsSecretLength = in.u64();
      readArray(in, r.credentialsSalt, sizeof r.credentialsSalt);
      readArray(in, r.credentialsDigest, sizeof r.credentialsDigest);
      return;
    default: return;
  }
}

}  // namespace

std::string_view effectKindName(std::uint8_t kind) noexcept {
  return kind >= 1 && kind <= 20 ? kKindNames[kind] : std::string_view("unknown");
}

PlatformError decodeJournalEffect(const std::uint8_t* payload, std::size_t length, EffectResult* out) noexcept {
  EffectResult r{};
  LittleReader in(payload, length);
  r.kind = in.u8();
  // Checked before anything else is read, since the kind decides which tail follows.
  if (r.kind < 1 || r.kind > 20) return PlatformError::JournalCorrupt;
  r.key = in.u64();
  r.payload = in.text();
  r.stderrTail = in.text();
  readCommon(in, r);
  readTail(in, r);
  // Catches both a failed read and bytes left over. The result is copied out only after this, so a
  // rejected record leaves the caller's EffectResult untouched.
  if (!in.complete()) return PlatformError::JournalCorrupt;
  *out = r;
  return PlatformError::Success;
}

}  // namespace ui
