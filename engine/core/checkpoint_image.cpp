/*
 * Turns a session's content into one hashed byte stream and rebuilds it from such a stream,
 * holding the whole image in memory in neither direction. Writing runs layoutCheckpointImage
 * first, so that the header can carry exact lengths, then pushes header, sections and messages
 * through one ImageWriter and closes with the digest. Reading mirrors that order: checkHeader
 * settles the lengths, BodyReader pulls sections and messages through the shared ImageReader, and
 * the policy records are decoded only once the digest and the end of the source have been checked.
 * Writer and reader describe the same layout separately, so a change to one needs the matching
 * change in the other. The public functions at the end wrap this work and turn failed allocations
 * into error values.
 */
#include "engine/core/checkpoint_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/internal/little_endian.h"
#include "engine/support/text.h"

namespace engine::core {
namespace {

using providers::BlockKind;
using providers::ContentBlock;
using providers::TranscriptMessage;

constexpr std::uint8_t kRoleUser = 1;
constexpr std::uint8_t kRoleAssistant = 2;
constexpr std::uint8_t kLaterBlockKind = 7;  // three texts and a u32, read but refused
constexpr std::size_t kStagingBytes = 4096;
// The 192-byte header is below this size, so it shares the staging buffer with the small fields
// that follow it.
constexpr std::size_t kStagedWriteBytes = 256;  // writes up to this size go through the staging buffer

using internal::getU32;
using internal::getU64;
using internal::putU32;
using internal::putU64;

// Returns false on overflow, and sum then holds the wrapped value. Callers must stop at that point
// or work on a copy, as emit and read do with their end position.
bool addTo(std::uint64_t& sum, std::uint64_t n) noexcept { return !__builtin_add_overflow(sum, n, &sum); }

// An empty view passes, because all_of is true for an empty range. The length of 24 therefore has
// to be established separately, and both callers do so.
bool isLowerHex(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The texts of a block in their stored order.
int blockTexts(const ContentBlock& b, std::array<std::string_view, 3>& out) noexcept {
  // The views borrow from the block and are all set whatever its kind. Only as many as the
  // returned count are part of the image, so callers must not go past that count.
  out = {b.first, b.second, b.third};
  switch (b.kind) {
    case BlockKind::Text:
    case BlockKind::Thinking:
      return 1;
    case BlockKind::ToolUse:
      return 3;
    case BlockKind::ToolResult:
    case BlockKind::Image:
    case BlockKind::ReasoningItem:
      return 2;
  }
  // The switch has no default, so a newly added kind reaches this abort until it is given a text
  // count. The numeric switch in BodyReader::message needs the same count.
  std::abort();  // a block kind the transcript does not have
}

// The shift by one keeps 0 from being a stored kind. The enum's numeric values are part of the
// format: the reader subtracts 1 and picks text counts by number, so reordering the enum would
// change what existing images mean.
std::uint8_t blockKindByte(BlockKind k) noexcept { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(k) + 1); }

// Encoding is checked before length, so a text that is both malformed and too long reports
// Corrupt, not ResourceLimit.
std::expected<void, Error> checkText(std::string_view text, std::uint64_t limit) noexcept {
  if (!support::isValidUtf8(text)) return std::unexpected(Error::Corrupt);
  if (text.size() > limit) return std::unexpected(Error::ResourceLimit);
  return {};
}

// Needs content that layoutCheckpointImage has accepted, together with the layout it returned. The
// offsets must match those in checkHeader one for one.
void fillHeader(std::uint8_t* h, const CheckpointContent& c, const CheckpointLayout& l) noexcept {
  // The fields at 88 (8 bytes) and 164 (4 bytes) are not set below and stay zero from here.
  // checkHeader refuses an image in which either is non-zero.
  std::memset(h, 0, kCheckpointHeaderBytes);
  std::memcpy(h, kCheckpointMagic.data(), kCheckpointMagic.size());
  // A prompt record changes two header fields together: with one the revision is 9 and the section
  // count 7, without one they are 8 and 6. checkHeader insists that both agree with the record's
  // length.
  const bool prompt = l.promptRecordBytes != 0;
  putU32(h + 16, kCheckpointFormatVersion);
  putU32(h + 20, prompt ? kCheckpointRevisionWithPrompt : kCheckpointRevision);
  putU32(h + 24, l.summaryPresent);
  putU32(h + 28, prompt ? 7 : 6);
  putU64(h + 32, c.checkpointGeneration);
  putU64(h + 40, c.lastRunId);
  putU64(h + 48, c.lastCompactId);
  putU64(h + 56, c.settledById);
  putU64(h + 64, l.imageBytes);
  putU64(h + 72, l.transcriptBytes);
  putU64(h + 80, l.messageCount);
  putU64(h + 96, l.modelBytes);
  putU64(h + 104, l.summaryBytes);
  putU64(h + 112, l.skillRecordBytes);
  putU64(h + 120, l.permissionRecordBytes);
  putU64(h + 128, l.mcpRecordBytes);
  // Copies 24 bytes without looking at the length, relying on the layout having refused an id of
  // any other size. They fill 136 to 159, right up to settledBy at 160.
  std::memcpy(h + 136, c.sessionId.data(), 24);
  putU32(h + 160, c.settledBy);
  putU64(h + 168, c.policyGeneration);
  putU64(h + 176, c.catalogGeneration);
  putU64(h + 184, l.promptRecordBytes);
}

// Streams the image to the sink. Small fields gather in a staging buffer so that a message does
// not cost one sink call per length word; texts go from their owner straight to the sink. Every
// piece handed to the sink is at most `chunk` bytes and is hashed unless it is the trailer.
class ImageWriter {
 public:
  // The chunk must be at least 1. With 0 the staging limit would be 0 too and the loop in put
  // would never advance, which is why writeCheckpointImage refuses it beforehand.
  ImageWriter(const CheckpointSink& sink, std::uint64_t chunk, std::uint64_t limit) noexcept
      : sink_(sink), chunk_(chunk), limit_(limit), stageLimit_(std::min<std::uint64_t>(kStagingBytes, chunk)) {}

  std::expected<void, Error> put(const std::uint8_t* bytes, std::size_t n) noexcept {
    if (n <= kStagedWriteBytes) {
      // A small write may be split across a full buffer. With a chunk of 100, the 192-byte header
      // stages 100 bytes, flushes them, and leaves 92 staged. The flush waits until more bytes
      // arrive, so a buffer that is exactly full stays until the next write or finish.
      while (n > 0) {
        if (staged_ == stageLimit_) {
          if (auto r = flush(); !r) return r;
        }
        std::size_t take = std::min<std::size_t>(n, stageLimit_ - staged_);
        std::memcpy(stage_.data() + staged_, bytes, take);
        staged_ += take;
        bytes += take;
        n -= take;
      }
      return {};
    }
    // Staged bytes come earlier in the image, so they have to leave before the large text does;
    // otherwise both the stream and the digest would be out of order.
    if (auto r = flush(); !r) return r;
    return emit(bytes, n, true);
  }

  std::expected<void, Error> put(std::string_view s) noexcept {
    return put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  std::expected<void, Error> putByte(std::uint8_t b) noexcept { return put(&b, 1); }

  std::expected<void, Error> putU32Field(std::uint32_t v) noexcept {
    std::uint8_t b[4];
    putU32(b, v);
    return put(b, 4);
  }

  std::expected<void, Error> putU64Field(std::uint64_t v) noexcept {
    std::uint8_t b[8];
    putU64(b, v);
    return put(b, 8);
  }

  std::expected<void, Error> flush() noexcept {
    if (staged_ == 0) return {};
    std::size_t n = staged_;
    // The buffer is emptied before the sink is called, so after a failed flush its bytes are gone.
    // A writer that has returned an error cannot be resumed.
    staged_ = 0;
    return emit(stage_.data(), n, true);
  }

  // Flushes, then writes the trailer digest unhashed.
  std::expected<platform::crypto::Sha256Digest, Error> finish() noexcept {
    if (auto r = flush(); !r) return std::unexpected(r.error());
    // The digest is taken after the flush, so that it covers the last staged bytes, and before the
    // trailer is emitted. The same value is returned to the caller.
    platform::crypto::Sha256Digest digest = hash_.digest();
    if (auto r = emit(digest.data(), digest.size(), false); !r) return std::unexpected(r.error());
    return digest;
  }

  std::uint64_t written() const noexcept { return written_; }
  std::uint64_t calls() const noexcept { return calls_; }

 private:
  std::expected<void, Error> emit(const std::uint8_t* bytes, std::size_t n, bool hashed) noexcept {
    // Cuts the bytes into pieces of at most one chunk: 600 bytes with a chunk of 256 go out as
    // 256, 256 and 88. A length of 0 makes no sink call.
    while (n > 0) {
      std::uint64_t piece = std::min<std::uint64_t>(n, chunk_);
      std::uint64_t end = written_;
      // The end position is worked out and checked before the sink sees the piece, so the sink is
      // never offered bytes beyond the limit.
      if (!addTo(end, piece) || end > limit_) return std::unexpected(Error::ResourceLimit);
      if (calls_ == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
      if (hashed) hash_.update(std::span<const std::uint8_t>(bytes, piece));
      // A refused call is counted as well, while written_ moves only after the sink has accepted
      // the piece.
      ++calls_;
      if (sink_.write(sink_.userData, bytes, piece) != 0) return std::unexpected(Error::SinkFailed);
      written_ = end;
      bytes += piece;
      n -= piece;
    }
    return {};
  }

  // Held by reference, so the sink must outlive the writer.
  const CheckpointSink& sink_;
  std::uint64_t chunk_;
  std::uint64_t limit_;  // the image's size, or the limits' total when smaller
  // Being no larger than the chunk, it lets a flush go out as a single sink call.
  std::size_t stageLimit_;
  std::array<std::uint8_t, kStagingBytes> stage_{};
  std::size_t staged_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t calls_ = 0;
  platform::crypto::Sha256 hash_;
};

// Pulls exact byte counts from the source, hashing what it reads and keeping the position
// within the limits.
class ImageReader {
 public:
  ImageReader(const CheckpointSource& source, std::uint64_t limit) noexcept : source_(source), limit_(limit) {}

  std::expected<void, Error> read(std::uint8_t* into, std::uint64_t n) noexcept {
    std::uint64_t end = position_;
    // The whole request is checked against the limit before the source is asked for its first
    // byte.
    if (!addTo(end, n) || end > limit_) return std::unexpected(Error::ResourceLimit);
    std::uint64_t got = 0;
    while (got < n) {
      std::uint64_t placed = 0;
      std::uint64_t want = n - got;
      // The reported count is checked before it is used, since a value above want would carry the
      // hash and the write position past the requested range.
      if (source_.read(source_.userData, into + got, want, &placed) != 0 || placed > want) {
        return std::unexpected(Error::SourceFailed);
      }
      if (placed == 0) return std::unexpected(Error::Corrupt);  // the source ended inside the image
      hash_.update(std::span<const std::uint8_t>(into + got, placed));
      got += placed;
    }
    // The position moves only once all n bytes have arrived, whereas the hash advances with each
    // partial delivery. After an error the two no longer agree and the reader must be abandoned.
    position_ = end;
    return {};
  }

  // Reads the trailer unhashed and compares it with the digest of everything read so far.
  std::expected<void, Error> checkTrailer() noexcept {
    // Has to come before the read: read feeds the trailer bytes to the hash as well, and the
    // stored digest covers only what precedes it.
    platform::crypto::Sha256Digest want = hash_.digest();
    std::array<std::uint8_t, kCheckpointTrailerBytes> got{};
    if (auto r = read(got.data(), got.size()); !r) return r;
    if (got != want) return std::unexpected(Error::Corrupt);
    return {};
  }

  // Asks for one byte past the image: the source must be at its end.
  std::expected<void, Error> checkEnd() noexcept {
    std::uint8_t extra = 0;
    std::uint64_t placed = 0;
    // Goes to the source directly instead of through read, so the probe does not count towards the
    // position or the limit. An image that exactly fills the limit can still be checked for its
    // end.
    if (source_.read(source_.userData, &extra, 1, &placed) != 0 || placed > 1) {
      return std::unexpected(Error::SourceFailed);
    }
    if (placed != 0) return std::unexpected(Error::Corrupt);
    return {};
  }

  std::uint64_t position() const noexcept { return position_; }

 private:
  const CheckpointSource& source_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  platform::crypto::Sha256 hash_;
};

std::expected<CheckpointWriteResult, Error> writeImage(const CheckpointContent& content,
                                                       const CheckpointLimits& limits,
                                                       const CheckpointSink& sink) {
  // All content checks happen here, before the first sink call, so refused content leaves the sink
  // untouched.
  auto layout = layoutCheckpointImage(content, limits);
  if (!layout) return std::unexpected(layout.error());
  std::array<std::uint8_t, kCheckpointHeaderBytes> header{};
  fillHeader(header.data(), content, *layout);

  // The limit is the computed image size, so if the messages came out longer than the layout said,
  // the writer would stop with ResourceLimit instead of overrunning the length in the header.
  ImageWriter w(sink, limits.chunkBytes, std::min(layout->imageBytes, limits.totalBytes));
  if (auto r = w.put(header.data(), header.size()); !r) return std::unexpected(r.error());
  if (auto r = w.put(content.modelName); !r) return std::unexpected(r.error());
  if (auto r = w.put(content.summary); !r) return std::unexpected(r.error());
  // This order is the stored order, and decodeImage reads the records in the same sequence. An
  // empty record adds no bytes; only its zero length in the header shows that it is absent.
  for (auto record : {content.skillRecord, content.permissionRecord, content.mcpRecord, content.promptRecord}) {
    if (auto r = w.put(record.data(), record.size()); !r) return std::unexpected(r.error());
  }
  for (const TranscriptMessage& m : content.messages) {
    if (auto r = w.putByte(m.assistant ? kRoleAssistant : kRoleUser); !r) return std::unexpected(r.error());
    // The cast cannot lose bits, because the layout refuses a message with more than UINT32_MAX
    // blocks.
    if (auto r = w.putU32Field(static_cast<std::uint32_t>(m.blocks.size())); !r) return std::unexpected(r.error());
    for (const ContentBlock& b : m.blocks) {
      std::array<std::string_view, 3> texts;
      int count = blockTexts(b, texts);
      if (auto r = w.putByte(blockKindByte(b.kind)); !r) return std::unexpected(r.error());
      for (int i = 0; i < count; ++i) {
        if (auto r = w.putU64Field(texts[i].size()); !r) return std::unexpected(r.error());
        if (auto r = w.put(texts[i]); !r) return std::unexpected(r.error());
      }
      if (b.kind == BlockKind::ToolResult) {
        if (auto r = w.putByte(b.isError ? 1 : 0); !r) return std::unexpected(r.error());
      }
    }
  }
  auto digest = w.finish();
  if (!digest) return std::unexpected(digest.error());
  // Catches the opposite case from the writer's limit: fewer bytes than the header promised. By
  // then the sink has already received the stream, so the returned error is what tells the host to
  // discard it.
  if (w.written() != layout->imageBytes) return std::unexpected(Error::Corrupt);
  return CheckpointWriteResult{.imageBytes = w.written(), .writeCalls = w.calls(), .imageDigest = *digest};
}

// Expects all 192 header bytes at h. Once it succeeds, the lengths are within the limits and add
// up to the image size, which decodeImage relies on for its arithmetic.
std::expected<CheckpointHeader, Error> checkHeader(const std::uint8_t* h, const CheckpointLimits& limits) {
  if (std::memcmp(h, kCheckpointMagic.data(), kCheckpointMagic.size()) != 0) return std::unexpected(Error::Corrupt);
  CheckpointHeader v;
  v.formatVersion = getU32(h + 16);
  v.revision = getU32(h + 20);
  v.summaryPresent = getU32(h + 24);
  v.sectionCount = getU32(h + 28);
  v.checkpointGeneration = getU64(h + 32);
  v.lastRunId = getU64(h + 40);
  v.lastCompactId = getU64(h + 48);
  v.settledById = getU64(h + 56);
  v.imageBytes = getU64(h + 64);
  v.transcriptBytes = getU64(h + 72);
  v.messageCount = getU64(h + 80);
  v.modelBytes = getU64(h + 96);
  v.summaryBytes = getU64(h + 104);
  v.skillRecordBytes = getU64(h + 112);
  v.permissionRecordBytes = getU64(h + 120);
  v.mcpRecordBytes = getU64(h + 128);
  v.settledBy = getU32(h + 160);
  v.policyGeneration = getU64(h + 168);
  v.catalogGeneration = getU64(h + 176);
  v.promptRecordBytes = getU64(h + 184);

  // Version and revision are judged before the remaining fields, so an image in another format is
  // reported as such and not as Corrupt.
  if (v.formatVersion != kCheckpointFormatVersion) return std::unexpected(Error::UnsupportedSchema);
  if (v.revision != kCheckpointRevision && v.revision != kCheckpointRevisionWithPrompt) {
    return std::unexpected(Error::IncompatibleAbi);
  }
  const bool prompt = v.revision == kCheckpointRevisionWithPrompt;
  if (v.summaryPresent > 1) return std::unexpected(Error::Corrupt);
  if (v.sectionCount != (prompt ? 7u : 6u) || getU32(h + 164) != 0 || prompt != (v.promptRecordBytes != 0)) {
    return std::unexpected(Error::Corrupt);
  }
  std::uint64_t items = v.messageCount;
  if (!addTo(items, v.summaryPresent)) return std::unexpected(Error::ResourceLimit);
  // The minimum of 224 bytes also keeps decodeImage from wrapping below zero when it subtracts the
  // 32-byte trailer from the image size.
  if (v.imageBytes < kCheckpointOverheadBytes || getU64(h + 88) != 0 || v.modelBytes == 0 ||
      (v.summaryPresent == 0 && v.summaryBytes != 0)) {
    return std::unexpected(Error::Corrupt);
  }
  if (v.imageBytes > limits.totalBytes || v.imageBytes > kCheckpointMaxImageBytes ||
      v.transcriptBytes > limits.transcriptBytes || items > limits.maxItems || v.modelBytes > limits.textBytes ||
      v.summaryBytes > limits.textBytes) {
    return std::unexpected(Error::ResourceLimit);
  }
  for (std::uint64_t record : {v.skillRecordBytes, v.permissionRecordBytes, v.mcpRecordBytes, v.promptRecordBytes}) {
    if (record > limits.transcriptBytes) return std::unexpected(Error::ResourceLimit);
  }
  // The parts must fill the image exactly. A 5-byte model name, a 100-byte permission record and a
  // 19-byte transcript, with nothing else, require imageBytes to be 224 + 5 + 100 + 19 = 348; any
  // other value is Corrupt.
  std::uint64_t sum = kCheckpointOverheadBytes;
  for (std::uint64_t part : {v.modelBytes, v.summaryBytes, v.skillRecordBytes, v.permissionRecordBytes,
                             v.mcpRecordBytes, v.promptRecordBytes, v.transcriptBytes}) {
    if (!addTo(sum, part)) return std::unexpected(Error::ResourceLimit);
  }
  if (sum != v.imageBytes) return std::unexpected(Error::Corrupt);
  std::string_view sessionId(reinterpret_cast<const char*>(h + 136), 24);
  if (!isLowerHex(sessionId)) return std::unexpected(Error::Corrupt);
  if (v.settledBy > kSettledByPayloadStop || v.checkpointGeneration == 0) return std::unexpected(Error::Corrupt);
  if (auto r = checkSettleAnchor(v.settledBy, v.settledById, v.lastRunId, v.lastCompactId); !r) {
    return std::unexpected(r.error());
  }
  return v;
}

// Reads the image's body after the header; `end` is where the trailer begins.
class BodyReader {
 public:
  // The reader is shared with decodeImage, so both see the same position as the body is consumed.
  BodyReader(ImageReader& reader, std::uint64_t end, const CheckpointLimits& limits) noexcept
      : r_(reader), end_(end), limits_(limits) {}

  // Reads n bytes that must end before the trailer.
  std::expected<void, Error> bounded(std::uint8_t* into, std::uint64_t n) noexcept {
    // A field that would run into the trailer is Corrupt here, even when the bytes exist, because
    // it contradicts the lengths already accepted from the header.
    std::uint64_t stop = r_.position();
    if (!addTo(stop, n) || stop > end_) return std::unexpected(Error::Corrupt);
    return r_.read(into, n);
  }

  std::expected<std::string, Error> section(std::uint64_t n) {
    std::uint64_t stop = r_.position();
    // Checked before the string is created, so a forged length cannot ask for more memory than the
    // rest of the image would take. A length of 0 gives an empty string without calling the
    // source.
    if (!addTo(stop, n) || stop > end_) return std::unexpected(Error::Corrupt);
    std::string s(n, '\0');
    if (auto r = r_.read(reinterpret_cast<std::uint8_t*>(s.data()), n); !r) return std::unexpected(r.error());
    return s;
  }

  std::expected<std::vector<std::uint8_t>, Error> record(std::uint64_t n) {
    std::uint64_t stop = r_.position();
    if (!addTo(stop, n) || stop > end_) return std::unexpected(Error::Corrupt);
    std::vector<std::uint8_t> v(n);
    if (auto r = r_.read(v.data(), n); !r) return std::unexpected(r.error());
    return v;
  }

  std::expected<std::uint8_t, Error> byte() noexcept {
    std::uint8_t b = 0;
    if (auto r = bounded(&b, 1); !r) return std::unexpected(r.error());
    return b;
  }

  std::expected<std::uint32_t, Error> u32() noexcept {
    std::uint8_t b[4];
    if (auto r = bounded(b, 4); !r) return std::unexpected(r.error());
    return getU32(b);
  }

  // One block text: its length (checked against the text limit before anything is allocated),
  // then its bytes straight into the string.
  std::expected<std::string, Error> text() {
    std::uint8_t b[8];
    if (auto r = bounded(b, 8); !r) return std::unexpected(r.error());
    std::uint64_t n = getU64(b);
    if (n > limits_.textBytes) return std::unexpected(Error::ResourceLimit);
    auto s = section(n);
    // A failed section skips this test and is returned below with its own error.
    if (s && !support::isValidUtf8(*s)) return std::unexpected(Error::Corrupt);
    return s;
  }

  // Sets sawLaterKind when it meets a kind 7 block and never clears it, so one flag can serve
  // every message of the image.
  std::expected<TranscriptMessage, Error> message(bool& sawLaterKind) {
    auto role = byte();
    if (!role) return std::unexpected(role.error());
    if (*role != kRoleUser && *role != kRoleAssistant) return std::unexpected(Error::Corrupt);
    auto count = u32();
    if (!count) return std::unexpected(count.error());
    if (*count > limits_.maxBlocks) return std::unexpected(Error::ResourceLimit);
    TranscriptMessage m;
    m.assistant = *role == kRoleAssistant;
    // A block takes at least 9 bytes (kind and one length): the count alone reserves no more
    // than the rest of the image could fill.
    m.blocks.reserve(std::min<std::uint64_t>(*count, (end_ - r_.position()) / 9));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto kind = byte();
      if (!kind) return std::unexpected(kind.error());
      if (*kind == 0 || *kind > kLaterBlockKind) return std::unexpected(Error::Corrupt);
      int texts = 0;
      // These are stored kinds, one above the enum: 1 and 4 hold one text, 2 and 7 three, and 3, 5
      // and 6 two. The counts must stay equal to those of blockTexts.
      switch (*kind) {
        case 1: case 4: texts = 1; break;
        case 2: case 7: texts = 3; break;
        default: texts = 2; break;
      }
      ContentBlock b;
      // Text t goes to field t, the order in which blockTexts lists them. Fields beyond the count
      // keep their initial value.
      std::string* fields[3] = {&b.first, &b.second, &b.third};
      for (int t = 0; t < texts; ++t) {
        auto s = text();
        if (!s) return std::unexpected(s.error());
        *fields[t] = std::move(*s);
      }
      if (*kind == 3) {
        auto flag = byte();
        if (!flag) return std::unexpected(flag.error());
        // Only 0 and 1 are accepted, the two values writeImage produces for this flag.
        if (*flag > 1) return std::unexpected(Error::Corrupt);
        b.isError = *flag == 1;
      }
      // The block's u32 is read so that the next block starts at the right byte, then the block is
      // dropped. The message comes out short, which does no harm because decodeImage refuses the
      // whole image once the flag is set.
      if (*kind == kLaterBlockKind) {
        if (auto extra = u32(); !extra) return std::unexpected(extra.error());
        sawLaterKind = true;
        continue;
      }
      // Only kinds 1 to 6 get this far, so the cast yields one of the kinds that blockTexts knows.
      b.kind = static_cast<BlockKind>(*kind - 1);
      m.blocks.push_back(std::move(b));
    }
    return m;
  }

 private:
  ImageReader& r_;
  std::uint64_t end_;
  const CheckpointLimits& limits_;
};

std::expected<std::vector<DecodedPromptEntry>, Error> decodePromptEntries(std::span<const std::uint8_t> r) {
  constexpr std::size_t kHead = 16;
  constexpr std::size_t kEntryFixed = 24;
  // Compares eight bytes: the seven visible characters and the literal's terminating zero.
  if (r.size() < kHead || std::memcmp(r.data(), "R18PRMT", 8) != 0) return std::unexpected(Error::Corrupt);
  const std::uint32_t count = getU32(r.data() + 8);
  // Dividing instead of multiplying avoids overflow and bounds the count before memory is reserved
  // for it. If 50 bytes follow the head, 50 / 24 allows at most 2 entries, so a count of 3 is
  // refused.
  if (count == 0 || getU32(r.data() + 12) != 0 || (r.size() - kHead) / kEntryFixed < count) {
    return std::unexpected(Error::Corrupt);
  }
  std::vector<DecodedPromptEntry> entries;
  entries.reserve(count);
  std::size_t at = kHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Repeated for each entry, since the ids and texts of earlier ones use up room that the first
    // check counted as available. The offset never passes the record's size, so the subtraction
    // cannot wrap.
    if (r.size() - at < kEntryFixed) return std::unexpected(Error::Corrupt);
    const std::uint8_t* e = r.data() + at;
    if (e[0] < 1 || e[0] > 3 || e[1] > 1) return std::unexpected(Error::Corrupt);
    for (int z = 2; z < 8; ++z) {
      if (e[z] != 0) return std::unexpected(Error::Corrupt);
    }
    const std::uint64_t idBytes = getU32(e + 16);
    const std::uint64_t textBytes = getU32(e + 20);
    at += kEntryFixed;
    // Each length is compared with what remains, after the room for the id is known to exist, so
    // neither subtraction can wrap.
    if (r.size() - at < idBytes || r.size() - at - idBytes < textBytes) return std::unexpected(Error::Corrupt);
    DecodedPromptEntry entry;
    entry.operation = e[0];
    entry.interpolate = e[1];
    entry.order = getU64(e + 8);
    entry.id.assign(reinterpret_cast<const char*>(r.data() + at), idBytes);
    entry.text.assign(reinterpret_cast<const char*>(r.data() + at + idBytes), textBytes);
    at += idBytes + textBytes;
    entries.push_back(std::move(entry));
  }
  // Bytes left over are refused. One entry with a 3-byte id and a 5-byte text needs a record of
  // exactly 16 + 24 + 3 + 5 = 48 bytes.
  if (at != r.size()) return std::unexpected(Error::Corrupt);
  return entries;
}

std::expected<DecodedCheckpoint, Error> decodeImage(const CheckpointSource& source, const CheckpointLimits& limits) {
  // The image's own size is not known yet, so the reader starts with the caller's limit or 1 GiB,
  // whichever is smaller.
  ImageReader reader(source, std::min(limits.totalBytes, kCheckpointMaxImageBytes));
  std::array<std::uint8_t, kCheckpointHeaderBytes> h{};
  if (auto r = reader.read(h.data(), h.size()); !r) return std::unexpected(r.error());
  auto header = checkHeader(h.data(), limits);
  if (!header) return std::unexpected(header.error());

  DecodedCheckpoint out;
  out.header = *header;
  out.sessionId.assign(reinterpret_cast<const char*>(h.data() + 136), 24);
  const std::uint64_t end = header->imageBytes - kCheckpointTrailerBytes;
  BodyReader body(reader, end, limits);

  auto model = body.section(header->modelBytes);
  if (!model) return std::unexpected(model.error());
  if (!support::isValidUtf8(*model)) return std::unexpected(Error::Corrupt);
  out.modelName = std::move(*model);
  // Kept aside until the records have been read, because it is stored ahead of them but becomes
  // the first message of the result.
  std::string summary;
  if (header->summaryPresent == 1) {
    auto s = body.section(header->summaryBytes);
    if (!s) return std::unexpected(s.error());
    if (!support::isValidUtf8(*s)) return std::unexpected(Error::Corrupt);
    summary = std::move(*s);
  }
  auto skill = body.record(header->skillRecordBytes);
  if (!skill) return std::unexpected(skill.error());
  auto permission = body.record(header->permissionRecordBytes);
  if (!permission) return std::unexpected(permission.error());
  auto mcp = body.record(header->mcpRecordBytes);
  if (!mcp) return std::unexpected(mcp.error());
  auto prompt = body.record(header->promptRecordBytes);
  if (!prompt) return std::unexpected(prompt.error());

  if (header->summaryPresent == 1) {
    TranscriptMessage m;
    m.assistant = true;
    m.blocks.push_back(ContentBlock::text(std::move(summary)));
    out.messages.push_back(std::move(m));
  }
  // A message takes at least 5 bytes, so the reservation stays within what the transcript
  // length (bound by the limits) could hold.
  out.messages.reserve(out.messages.size() + std::min<std::uint64_t>(header->messageCount, header->transcriptBytes / 5));
  bool sawLaterKind = false;
  for (std::uint64_t i = 0; i < header->messageCount; ++i) {
    auto m = body.message(sawLaterKind);
    if (!m) return std::unexpected(m.error());
    out.messages.push_back(std::move(*m));
  }
  // The messages must end exactly where the trailer starts. If they used fewer bytes than
  // transcriptBytes, the next read would take transcript bytes for the digest.
  if (reader.position() != end) return std::unexpected(Error::Corrupt);
  if (auto r = reader.checkTrailer(); !r) return std::unexpected(r.error());
  if (auto r = reader.checkEnd(); !r) return std::unexpected(r.error());
  if (reader.position() != header->imageBytes) return std::unexpected(Error::Corrupt);
  // Reported only after the digest has matched, so a damaged image that happens to contain a 7 as
  // a block kind is Corrupt and not mistaken for one in a later format.
  if (sawLaterKind) return std::unexpected(Error::UnsupportedSchema);

  if (!prompt->empty()) {
    auto entries = decodePromptRecordEntries(*prompt);
    if (!entries) return std::unexpected(entries.error());
    out.promptEntries = std::move(*entries);
  }

  // Unlike the other records, this one goes to its decoder even when empty, since it has to be
  // present in every image.
  auto perm = decodePermissionRecord(*permission);
  if (!perm) return std::unexpected(perm.error());
  if (perm->generation != header->policyGeneration) return std::unexpected(Error::PermissionStateUnsupported);
  out.permission = std::move(*perm);
  // Without a record the header's catalog generation must be 0; otherwise it would refer to a
  // selection that the image does not hold.
  if (!mcp->empty()) {
    auto sel = decodeMcpSelectionRecord(*mcp);
    if (!sel) return std::unexpected(sel.error());
    if (sel->catalogGeneration != header->catalogGeneration) return std::unexpected(Error::McpStateUnsupported);
    out.mcpSelection = std::move(*sel);
  } else if (header->catalogGeneration != 0) {
    return std::unexpected(Error::McpStateUnsupported);
  }
  if (!skill->empty()) {
    auto decoded = decodeSkillPolicyRecord(*skill);
    if (!decoded) return std::unexpected(decoded.error());
    out.skillPolicy = std::move(*decoded);
  }
  // Moved last, because the entries above were decoded from these bytes. They own copies of their
  // ids and texts, so the move does not affect them.
  out.promptRecord = std::move(*prompt);
  return out;
}

}  // namespace

// Only the id that belongs to the kind is compared. With kind 1, settling id 4 and last Run 4, the
// last compaction id may have any value.
std::expected<void, Error> checkSettleAnchor(std::uint32_t settledBy, std::uint64_t settledById,
                                             std::uint64_t lastRunId, std::uint64_t lastCompactId) noexcept {
  bool ok = false;
  switch (settledBy) {
    case kSettledByNone:
      ok = settledById == 0 && lastRunId == 0 && lastCompactId == 0;
      break;
    case kSettledByRun:
    case kSettledByBudgetStop:
    case kSettledByPayloadStop:
      ok = settledById != 0 && settledById == lastRunId;
      break;
    case kSettledByCompaction:
      ok = settledById != 0 && settledById == lastCompactId;
      break;
    default:
      break;
  }
  if (!ok) return std::unexpected(Error::Corrupt);
  return {};
}

SettleAnchor normaliseSettleAnchor(std::uint32_t kind, std::uint64_t id, std::uint64_t lastRunId,
                                   std::uint64_t lastCompactId) noexcept {
  // The choice when no Run can be named: the last compaction if there was one, otherwise kind 0.
  // That leaves kind 0 for the case where both ids are 0, which is what checkSettleAnchor demands
  // of it.
  const SettleAnchor fallback = lastCompactId != 0 ? SettleAnchor{kSettledByCompaction, lastCompactId}
                                                   : SettleAnchor{kSettledByNone, 0};
  const SettleAnchor byRun = lastRunId != 0 ? SettleAnchor{kSettledByRun, lastRunId} : fallback;
  switch (kind) {
    case kSettledByNone:
      return byRun;
    // The recorded id is not compared here, so the anchor moves to the last Run even when the two
    // differ.
    case kSettledByRun:
      if (lastRunId == 0) return fallback;
      return {kSettledByRun, lastRunId};
    case kSettledByCompaction:
      // A stale compaction id falls back to the Run. Kind 2 with id 5, last compaction 7 and last
      // Run 4 gives kind 1 with id 4; if the last Run were 0, it would give kind 2 with id 7.
      if (lastCompactId != 0 && lastCompactId == id) return {kSettledByCompaction, lastCompactId};
      return byRun;
    case kSettledByBudgetStop:
    case kSettledByPayloadStop:
      // The stop kind survives only if it refers to the last Run; otherwise the anchor becomes a
      // plain Run or the fallback.
      if (lastRunId != 0 && lastRunId == id) return {kind, lastRunId};
      return byRun;
    default:
      std::abort();  // a settle kind no export records
  }
}

std::expected<CheckpointLayout, Error> layoutCheckpointImage(const CheckpointContent& content,
                                                             const CheckpointLimits& limits) noexcept {
  if (content.checkpointGeneration == 0 || content.modelName.empty()) return std::unexpected(Error::Corrupt);
  if (auto r = checkText(content.modelName, limits.textBytes); !r) return std::unexpected(r.error());
  if (auto r = checkSettleAnchor(content.settledBy, content.settledById, content.lastRunId, content.lastCompactId);
      !r) {
    return std::unexpected(r.error());
  }
  if (content.sessionId.size() != 24 || !isLowerHex(content.sessionId)) return std::unexpected(Error::Corrupt);
  CheckpointLayout l;
  l.summaryPresent = content.summary.empty() ? 0 : 1;
  if (auto r = checkText(content.summary, limits.textBytes); !r) return std::unexpected(r.error());
  for (auto record : {content.skillRecord, content.permissionRecord, content.mcpRecord, content.promptRecord}) {
    if (record.size() > limits.transcriptBytes) return std::unexpected(Error::ResourceLimit);
  }
  std::uint64_t items = content.messages.size();
  if (!addTo(items, l.summaryPresent) || items > limits.maxItems) return std::unexpected(Error::ResourceLimit);

  std::uint64_t transcript = 0;
  for (const TranscriptMessage& m : content.messages) {
    // The second bound is that of the stored u32 count and applies even when the caller's limit is
    // larger.
    if (m.blocks.size() > limits.maxBlocks || m.blocks.size() > UINT32_MAX) {
      return std::unexpected(Error::ResourceLimit);
    }
    // One role byte and four bytes of block count. A message with a single Text block "hello"
    // comes to 5 + 1 + 8 + 5 = 19 bytes.
    std::uint64_t size = 5;
    for (const ContentBlock& b : m.blocks) {
      std::array<std::string_view, 3> texts;
      int count = blockTexts(b, texts);
      // The kind byte, plus the error flag that only a tool result carries. This must match what
      // writeImage emits, or its final size check fails.
      std::uint64_t block = 1 + (b.kind == BlockKind::ToolResult ? 1 : 0);
      for (int i = 0; i < count; ++i) {
        if (auto r = checkText(texts[i], limits.textBytes); !r) return std::unexpected(r.error());
        if (!addTo(block, 8) || !addTo(block, texts[i].size())) return std::unexpected(Error::ResourceLimit);
      }
      if (!addTo(size, block)) return std::unexpected(Error::ResourceLimit);
    }
    if (!addTo(transcript, size)) return std::unexpected(Error::ResourceLimit);
  }
  if (transcript > limits.transcriptBytes) return std::unexpected(Error::ResourceLimit);

  l.transcriptBytes = transcript;
  l.messageCount = content.messages.size();
  l.modelBytes = content.modelName.size();
  l.summaryBytes = content.summary.size();
  l.skillRecordBytes = content.skillRecord.size();
  l.permissionRecordBytes = content.permissionRecord.size();
  l.mcpRecordBytes = content.mcpRecord.size();
  l.promptRecordBytes = content.promptRecord.size();
  std::uint64_t image = kCheckpointOverheadBytes;
  // The same parts that checkHeader adds up, so a length added to the header must be counted in
  // both places.
  for (std::uint64_t part : {l.modelBytes, l.summaryBytes, l.skillRecordBytes, l.permissionRecordBytes,
                             l.mcpRecordBytes, l.promptRecordBytes, l.transcriptBytes}) {
    if (!addTo(image, part)) return std::unexpected(Error::ResourceLimit);
  }
  if (image > limits.totalBytes || image > kCheckpointMaxImageBytes) return std::unexpected(Error::ResourceLimit);
  l.imageBytes = image;
  return l;
}

std::expected<std::vector<DecodedPromptEntry>, Error> decodePromptRecordEntries(
    std::span<const std::uint8_t> record) noexcept {
  // Only bad_alloc is translated. The function is noexcept, so any other exception leaving it
  // would end the process; the two wrappers below behave the same way.
  try {
    return decodePromptEntries(record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<CheckpointWriteResult, Error> writeCheckpointImage(const CheckpointContent& content,
                                                                 const CheckpointLimits& limits,
                                                                 const CheckpointSink& sink) noexcept {
  // Tested before the layout is computed, so a null sink or a zero chunk reports InvalidBudget
  // even when the content is faulty too.
  if (sink.write == nullptr || limits.chunkBytes == 0) return std::unexpected(Error::InvalidBudget);
  try {
    return writeImage(content, limits, sink);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<DecodedCheckpoint, Error> decodeCheckpointImage(const CheckpointSource& source,
                                                              const CheckpointLimits& limits) noexcept {
  // Only the callback is tested. A limit left at 0 is not refused here: with totalBytes at 0 the
  // header read itself fails with ResourceLimit.
  if (source.read == nullptr) return std::unexpected(Error::InvalidBudget);
  try {
    return decodeImage(source, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::core
