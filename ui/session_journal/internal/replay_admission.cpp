/*
 * Decides whether a recorded effect result may be replayed, and loads the blob bytes it refers to.
 * effectShapeRefusals turns broken shape rules into a bit mask; a nonzero mask ends in
 * ReplayDamagedRecord and one line on standard error, explaining the lowest bit. A record with no
 * bits set yields an admission: regenerate the effect, resolve a blob under a byte bound, or
 * neither. The blob reference and bound of such an admission are what admitReplayBlob takes, and
 * reportUnresolvedBlob words a failure to resolve them. No state is kept between calls.
 */
#include "ui/session_journal/internal/replay_admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "ui/runtime/panic.h"
#include "ui/session_journal/internal/standard_error.h"

namespace ui {
namespace {

// Compared with the kind byte of a record. A kind not listed here gets no shape refusal, and
// admitEffectShape passes it with Success and no blob.
enum EffectKindCode : std::uint8_t {
  kFile = 4, kAudio = 8, kImage = 11, kChannel = 12, kVideo = 13, kVideoLoad = 14, kPty = 15, kPersist = 16, kDb = 17,
  kCredentials = 18,
};
// The values must stay equal to the positions of the same names in kExitReasons, or messages would
// print the wrong provenance.
enum ExitReason : std::uint8_t { kExited = 0, kRejected = 3 };

// A double holds every integer up to 2^53 exactly, so the checks refuse 9007199254740992 itself
// and anything above it.
constexpr std::uint64_t kTwoTo53 = 1ull << 53;
constexpr std::uint64_t kMaxChannelPost = 4'096;
constexpr std::uint64_t kMaxImageSide = 8'192;
constexpr std::uint64_t kMaxImagePixels = 2'097'152;
constexpr std::uint64_t kMaxSecretLength = 2'560;
// Byte limits for each kind's blob. The pty, file, persist and db limits are tested during the
// shape check as well as handed out by admissionOfKind; the image limit is only handed out, so an
// oversized image blob sets no refusal bit.
constexpr std::uint64_t kPtyBound = 65'536, kFileBound = 262'144, kImageBound = 8'388'608, kPersistBound = 16'777'216,
                        kDbBound = 262'144;

// These tables are indexed by the raw byte in the record, so the order of the names is part of the
// meaning; insert nothing in the middle.
constexpr std::string_view kExitReasons[] = {"exited", "signaled", "cancelled", "rejected", "spawn_failed"};
constexpr std::string_view kChannelKinds[] = {"data", "closed", "rejected"};
constexpr std::string_view kVideoKinds[] = {"loaded", "position", "completed", "failed", "rejected"};
constexpr std::string_view kPtyKinds[] = {"output", "exit", "write"};
constexpr std::string_view kPersistOutcomes[] = {"ok", "none", "corrupt", "version_unknown", "migrate_failed",
                                                 "io_failed", "rejected"};
constexpr std::string_view kImageOutcomes[] = {"loaded",    "rejected",      "not_found",      "io_failed",
                                               "connect_failed", "tls_failed", "protocol_failed", "timed_out",
                                               "http_status", "cancelled",  "too_large",      "unsupported",
                                               "decode_failed", "registry_full", "alloc_failed"};

template <std::size_t N>
std::string_view nameOf(const std::string_view (&names)[N], std::uint8_t v) noexcept {
  // A refused record may hold a byte past the end of its table, so the index is checked before the
  // message is built.
  return v < N ? names[v] : std::string_view("unknown");
}

bool allZero(const std::uint8_t* p, std::size_t n) noexcept {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The relational kind and outcome ride the low and high byte of the status field.
std::uint8_t dbKind(const EffectResult& r) noexcept { return static_cast<std::uint8_t>(r.status & 0xFF); }
// For example, status 0x0602 splits into kind 2 and outcome 6.
std::uint8_t dbOutcome(const EffectResult& r) noexcept { return static_cast<std::uint8_t>(r.status >> 8); }

// Only event 1, a stream chunk, may own a blob, and it must: the blob is 1 to 262144 bytes and the
// inline payload is empty. Other file events may carry inline payload but no blob.
bool fileRefused(const EffectResult& r) noexcept {
  if (r.kind != kFile) return false;
  const bool streamChunk = r.fileEvent == 1;
  if (r.fileBlob.length > kFileBound) return true;
  if (r.fileBlob.length != 0 && !streamChunk) return true;
  return streamChunk && (r.fileBlob.length == 0 || r.payload.size != 0);
}

// Kinds 2, 3 and 4 (completed, failed, rejected) end playback, so motion flags are refused on
// them. Completion also needs position equal to duration, while the other two need zero
// dimensions. Loaded and position events are not restricted here.
bool videoShapeRefused(const EffectResult& r) noexcept {
  const bool motion = r.videoPlaying || r.videoBuffering;
  if (r.videoKind == 2) return motion || r.videoPositionMs != r.videoDurationMs;
  if (r.videoKind == 3 || r.videoKind == 4) return motion || r.videoWidth != 0 || r.videoHeight != 0;
  return false;
}

// Checks run from the packed codes to provenance to sizes. Provenance .rejected requires outcome
// 6, but outcome 6 may also arrive with .exited.
bool dbRefused(const EffectResult& r) noexcept {
  const std::uint8_t kind = dbKind(r), outcome = dbOutcome(r);
  if (kind > 2 || outcome > 7) return true;
  if (r.exitReason != kExited && r.exitReason != kRejected) return true;
  if (r.exitReason == kRejected && outcome != 6) return true;
  if (r.dbBlob.length > kDbBound) return true;
  const bool inline_ = r.payload.size != 0, blob = r.dbBlob.length != 0;
  // Kind 0 needs its bytes in exactly one place. With 100 inline bytes and no blob the two flags
  // differ and the record passes; with both or neither they are equal and it is refused, so an
  // empty page is refused too.
  if (kind == 0) return inline_ == blob || r.payload.size > kDbBound;
  return inline_ || blob;
}

// Operation 1 with outcome 0 must carry a nonzero salt and digest and a length of at most 2560.
// Every other combination must leave all three fields zero, so leftover data in them refuses the
// record.
bool credentialsRefused(const EffectResult& r) noexcept {
  if (r.payload.size != 0 || r.exitReason != kExited) return true;
  const bool saltZero = allZero(r.credentialsSalt, sizeof r.credentialsSalt);
  const bool digestZero = allZero(r.credentialsDigest, sizeof r.credentialsDigest);
  if (r.credentialsOperation == 1 && r.credentialsOutcome == 0)
    return r.credentialsSecretLength > kMaxSecretLength || saltZero || digestZero;
  return r.credentialsSecretLength != 0 || !saltZero || !digestZero;
}

// The case numbers are the bit positions set in effectShapeRefusals; change both together. Bit 14
// has no case of its own and falls to default. Messages 2, 10 and 12 spell their byte limits as
// text, so a changed constant needs its message changed too.
std::string shapeText(std::uint32_t bit, const EffectResult& r) {
  const std::string_view damaged = ", so the journal is damaged or hand-edited; re-record the session";
  switch (bit) {
    case 0: return fmt::format(": file record for key {} has an invalid stream/stat payload shape", r.key);
    case 1:
      return fmt::format(": image record for id {} claims .loaded with a zero-length blob - a recorded .loaded always "
                         "carries its source bytes{}",
                         r.key, damaged);
    case 2:
      return fmt::format(": channel record for key {} claims .{} with {} payload bytes - a recorded post is bounded at "
                         "4096 bytes and only .data events carry bytes{}",
                         r.key, nameOf(kChannelKinds, r.channelKind), r.payload.size, damaged);
    case 3:
      return fmt::format(": channel record for key {} claims a .{} event stamped with .{} provenance - the recorder "
                         "stamps .rejected only on regenerating .rejected admission refusals and every other channel "
                         "record keeps .exited{}",
                         r.key, nameOf(kChannelKinds, r.channelKind), nameOf(kExitReasons, r.exitReason), damaged);
    case 4:
      return fmt::format(": image record for id {} claims .{} with dimensions {}x{} - a recorded .loaded always "
                         "carries nonzero decoded dimensions within the SDK's registered-image ceiling and every "
                         "other outcome records 0x0{}",
                         r.key, nameOf(kImageOutcomes, r.imageOutcome), r.imageWidth, r.imageHeight, damaged);
    case 5:
      return fmt::format(": video record for key {} carries a millisecond or dimension value at or past 2^53 - "
                         "recorded playback scalars ride the exact-integer window every delivery tier can carry{}",
                         r.key, damaged);
    case 6:
      return fmt::format(": audio record for key {} carries a millisecond value at or past 2^53 - recorded playback "
                         "scalars ride the exact-integer window every delivery tier can carry{}",
                         r.key, damaged);
    case 7:
      return fmt::format(": video record for key {} claims .{} with load token {} - the recorder stamps token 0 "
                         "exactly on loop-side rejections and a minted token on every delivery{}",
                         r.key, nameOf(kVideoKinds, r.videoKind), r.videoToken, damaged);
    case 8:
      return fmt::format(": video record for key {} claims .{} with motion or geometry the recorder never writes on "
                         "that kind - terminals deliver with playing and buffering false and no dimensions, and a "
                         "completion pins position to the duration{}",
                         r.key, nameOf(kVideoKinds, r.videoKind), damaged);
    case 9:
      return fmt::format(": video load record for key {} claims outcome .{} - the recorder stamps .loaded on a "
                         "resolved cascade and .failed on a refusal, nothing else{}",
                         r.key, nameOf(kVideoKinds, r.videoKind), damaged);
    case 10:
      return fmt::format(": pty record for key {} claims .{} with {} payload bytes and a {}-byte blob - a recorded "
                         "output batch rides the blob store bounded at 65536 bytes and an exit carries neither{}",
                         r.key, nameOf(kPtyKinds, r.ptyKind), r.payload.size, r.ptyBlob.length, damaged);
    case 11:
      return fmt::format(": pty record for key {} claims a .{} event stamped with .{} provenance - only .exit records "
                         "carry a non-.exited reason{}",
                         r.key, nameOf(kPtyKinds, r.ptyKind), nameOf(kExitReasons, r.exitReason), damaged);
    case 12:
      return fmt::format(": model-restore record claims .{} with {} inline bytes and a {}-byte blob - only .ok may "
                         "carry canonical snapshot bytes, always out of line and bounded at 16777216; re-record the "
                         "session",
                         nameOf(kPersistOutcomes, r.persistOutcome), r.payload.size, r.persistBlob.length);
    case 13:
      return fmt::format(": relational record for key {} has a kind, outcome, payload, blob, or provenance shape the "
                         "recorder never writes - the journal is damaged or hand-edited; re-record the session",
                         r.key);
    default:
      return fmt::format(": credential record for key {} has a payload or redaction shape the recorder never writes - "
                         "the journal is damaged or hand-edited; re-record the session",
                         r.key);
  }
}

}  // namespace

// Each rule owns one bit and all rules for the record's kind are evaluated, so several bits can be
// set at once. Zero means no rule was broken.
std::uint32_t effectShapeRefusals(const EffectResult& r) noexcept {
  std::uint32_t bits = 0;
  const auto set = [&bits](int bit, bool refused) {
    if (refused) bits |= 1u << bit;
  };
  set(0, fileRefused(r));
  if (r.kind == kImage) {
    const bool loaded = r.imageOutcome == 0;
    set(1, loaded && r.imageBlob.length == 0);
    // The side limits come first, so by the time the product is computed both factors are at most
    // 8192 and it cannot overflow. 8192x256 is exactly 2097152 pixels and passes; 8192x257 is
    // refused although both sides are in range.
    const bool badLoaded = r.imageWidth == 0 || r.imageHeight == 0 || r.imageWidth > kMaxImageSide ||
                           r.imageHeight > kMaxImageSide || r.imageWidth * r.imageHeight > kMaxImagePixels;
    set(4, loaded ? badLoaded : (r.imageWidth != 0 || r.imageHeight != 0));
  }
  // A payload of exactly 4096 bytes passes, on channel kind 0 only. Provenance .rejected demands
  // kind 2, but kind 2 may still carry .exited.
  if (r.kind == kChannel) {
    set(2, r.payload.size > kMaxChannelPost || (r.payload.size != 0 && r.channelKind != 0));
    set(3, (r.exitReason != kExited && r.exitReason != kRejected) || (r.exitReason == kRejected && r.channelKind != 2));
  }
  // Bit 7 ties token and kind both ways: a rejected event must have token 0, and any other kind
  // must have a nonzero one.
  if (r.kind == kVideo) {
    set(5, r.videoPositionMs >= kTwoTo53 || r.videoDurationMs >= kTwoTo53 || r.videoWidth >= kTwoTo53 ||
               r.videoHeight >= kTwoTo53);
    set(7, r.videoKind == 4 ? r.videoToken != 0 : r.videoToken == 0);
    set(8, videoShapeRefused(r));
  }
  if (r.kind == kAudio) set(6, r.audioPositionMs >= kTwoTo53 || r.audioDurationMs >= kTwoTo53);
  if (r.kind == kVideoLoad) set(9, r.videoKind != 0 && r.videoKind != 3);
  // Inline payload is refused for every pty kind. Output may have an empty blob, and only an exit
  // may carry a reason other than .exited.
  if (r.kind == kPty) {
    const bool exit = r.ptyKind == 1, write = r.ptyKind == 2;
    set(10, r.payload.size != 0 || r.ptyBlob.length > kPtyBound || ((exit || write) && r.ptyBlob.length != 0));
    set(11, !exit && r.exitReason != kExited);
  }
  if (r.kind == kPersist)
    set(12, r.payload.size != 0 || r.persistBlob.length > kPersistBound ||
                (r.persistBlob.length != 0 && r.persistOutcome != 0));
  if (r.kind == kDb) set(13, dbRefused(r));
  if (r.kind == kCredentials) set(14, credentialsRefused(r));
  return bits;
}

// Expects a record that already passed effectShapeRefusals, since it does not check shapes again.
// Rejections come before the switch because a regenerated effect has no blob to resolve.
EffectAdmission builtinEffectAdmission(const EffectResult& r) noexcept {
  // File records signal a rejection through their own flag instead of the exit reason, and a pty
  // counts only when the event is an exit.
  const bool rejected = r.exitReason == kRejected;
  if ((rejected && (r.kind == kChannel || r.kind == kImage || r.kind == kDb)) ||
      (r.kind == kFile && r.fileRejectedAdmission) || (r.kind == kPty && r.ptyKind == 1 && rejected))
    return {PlatformError::Success, true, nullptr, 0, 0};
  switch (r.kind) {
    case kPty: return admissionOfKind(r, 1);
    case kFile: return admissionOfKind(r, 2);
    case kImage: return admissionOfKind(r, 3);
    case kPersist: return admissionOfKind(r, 4);
    case kDb: return admissionOfKind(r, 5);
    default: return {PlatformError::Success, false, nullptr, 0, 0};
  }
}

// The returned blob pointer points into r, so the record must outlive the admission. It is set
// even when the blob length is zero; a null pointer means the kind has no blob at all.
EffectAdmission admissionOfKind(const EffectResult& r, std::uint8_t admissionKind) noexcept {
  switch (admissionKind) {
    case 1: return {PlatformError::Success, false, &r.ptyBlob, kPtyBound, 1};
    case 2: return {PlatformError::Success, false, &r.fileBlob, kFileBound, 2};
    case 3: return {PlatformError::Success, false, &r.imageBlob, kImageBound, 3};
    case 4: return {PlatformError::Success, false, &r.persistBlob, kPersistBound, 4};
    case 5: return {PlatformError::Success, false, &r.dbBlob, kDbBound, 5};
    default: return {PlatformError::Success, false, nullptr, 0, 0};
  }
}

EffectAdmission admitEffectByPlan(const EffectResult& r, std::uint64_t events, std::uint32_t refusals,
                                  bool regenerate, std::uint8_t admissionKind) noexcept {
  // Refusal wins over regenerate, so a damaged record is never regenerated. The nonzero test also
  // guards __builtin_ctz, which is undefined for zero.
  if (refusals != 0) {
    // A loaded image with no blob and 0x0 dimensions sets bits 1 and 4, giving 18; the lowest bit
    // is 1, so the missing bytes are reported and the dimensions are not.
    const std::uint32_t lowest = static_cast<std::uint32_t>(__builtin_ctz(refusals));
    writeStandardErrorLine(fmt::format("replay refused after event {}{}\n", events, shapeText(lowest, r)));
    return {PlatformError::ReplayDamagedRecord, false, nullptr, 0, 0};
  }
  if (regenerate) return {PlatformError::Success, true, nullptr, 0, 0};
  return admissionOfKind(r, admissionKind);
}

EffectAdmission admitEffectShape(const EffectResult& r, std::uint64_t events) noexcept {
  // The last two arguments are not used on this path, because a nonzero mask returns before either
  // is read.
  if (const std::uint32_t bits = effectShapeRefusals(r); bits != 0) return admitEffectByPlan(r, events, bits, false, 0);
  return builtinEffectAdmission(r);
}

// The caller may use the outputs only on Success: a failed read or length check leaves a buffer in
// bytes while length keeps its old value.
PlatformError admitReplayBlob(const BlobRef& ref, std::uint64_t bound, const ReplayBlobSource& source,
                              std::unique_ptr<std::uint8_t[]>* bytes, std::size_t* length, ExtensionHook plan) noexcept {
  // The flag alone is not enough; both pointers are dereferenced or called below.
  const bool present = source.present && source.directory != nullptr && source.read != nullptr;
  const std::uint8_t admitted =
      planReplayProgress(plan, {ReplayProgressMode::admitBlob, ref.length, bound, 0, 0, {}, {}, present ? std::uint8_t{1} : std::uint8_t{0}})
          .verdict;
  if (admitted == 1) return PlatformError::BlobMissing;
  if (admitted == 2) return PlatformError::BlobOverBudget;
  // Only verdicts 0, 1 and 2 have a meaning at this step, so any other value from the plan stops
  // the program instead of being taken as admission.
  if (admitted != 0) frameworkPanic("invalid replay blob admission");
  // The plan may admit a blob without its folder: there is nothing to read it from.
  if (!present) return PlatformError::BlobMissing;
  // The spare byte lets a read return more than the recorded length. For a 10-byte reference the
  // buffer holds 11, so a count of 11 can show that the stored blob is too long.
  const std::size_t capacity = static_cast<std::size_t>(ref.length) + 1;
  bytes->reset(new (std::nothrow) std::uint8_t[capacity]);
  if (*bytes == nullptr) return PlatformError::OutOfMemory;
  std::size_t read = 0;
  if (PlatformError e = source.read(*source.directory, ref.hash, bytes->get(), capacity, &read); failed(e)) return e;
  // The count actually read is compared through the plan with the recorded length, and length is
  // written only after that.
  if (planReplayProgress(plan, {ReplayProgressMode::checkBlobRead, read, ref.length}).verdict == 3)
    return PlatformError::BlobCorrupt;
  *length = read;
  return PlatformError::Success;
}

void reportUnresolvedBlob(const EffectResult& r, const BlobRef& ref, PlatformError error,
                          std::uint64_t events) noexcept {
  // Two hex digits per digest byte with no room for a terminator, hence the view below with an
  // explicit size.
  char hex[2 * kBlobHashBytes];
  hexEncodeBlobDigest(hex, ref.hash);
  const std::string_view hash(hex, sizeof hex);
  std::string what;
  bool fileStream = false;
  switch (r.kind) {
    case kDb: what = fmt::format(": relational page for key {} references blob", r.key); break;
    case kPersist: what = ": model restore references blob"; break;
    case kImage: what = fmt::format(": image record for id {} references blob", r.key); break;
    case kFile:
      what = fmt::format(": file stream for key {} references blob", r.key);
      fileStream = true;
      break;
    // Pty is the one blob-carrying kind without its own case, so a new kind with a blob needs a
    // case here or it will be reported as a pty record.
    default: what = fmt::format(": pty record for key {} references blob", r.key); break;
  }
  // The format string opens a parenthesis that the last argument closes; file streams get only
  // that, while the other kinds add the hint about the blobs/ directory.
  writeStandardErrorLine(fmt::format("replay refused after event {}{} {} ({} bytes) that could not be resolved ({}{}",
                                     events, what, hash, ref.length, platformErrorName(error),
                                     fileStream ? ")\n" : ") - replay needs the journal's blobs/ directory beside it\n"));
}

}  // namespace ui
