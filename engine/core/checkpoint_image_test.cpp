/*
 * Checks the checkpoint image writer and decoder against each other and against fixed byte
 * offsets. Fixture builds the content, writeCheckpointImage sends it through captureWrite into a
 * Capture, and decodeCheckpointImage pulls the bytes back through feedRead from a Feed. The
 * refusal tests edit a good image with putU32 and putU64. Where the check under test lies behind
 * the digest, they call reseal as the last edit, because any later change makes the trailer wrong
 * again. The remaining tests cover the prompt record decoder, the limits, content the layout
 * refuses and the settle anchor rules.
 */
#include "engine/core/checkpoint_image.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/filled_digest_test.h"
#include "platform/crypto/sha256.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using providers::ContentBlock;
using providers::TranscriptMessage;
using testing_digest::filled;
using testing_support::ErrorIs;
using testing_support::IsOk;

using Bytes = std::vector<std::uint8_t>;

// Exactly 24 characters of lowercase hex. Tests below show that a shorter id is refused on writing
// and an uppercase letter on decoding.
constexpr std::string_view kSessionId = "0123456789abcdef01234567";
constexpr std::string_view kModel = "model-x";

// The ceilings are 16 MiB for the image, 4 MiB for the transcript and 1 MiB for one text, far
// above what Fixture::fill produces. A ResourceLimit therefore appears only when a test lowers a
// field or puts a larger number into the image. chunk caps a single sink write.
CheckpointLimits roomyLimits(std::uint64_t chunk = 1 << 20) {
  return CheckpointLimits{.totalBytes = 1 << 24, .transcriptBytes = 1 << 22, .textBytes = 1 << 20,
                          .maxItems = 1000, .maxBlocks = 64, .chunkBytes = chunk};
}

// Collects what the writer emits. The default refuseAt is a call number no test reaches, so the
// sink accepts everything unless a test sets it.
struct Capture {
  Bytes bytes;
  std::uint64_t calls = 0;
  std::uint64_t refuseAt = UINT64_MAX;  // the call (counted from 0) the sink refuses
};

int captureWrite(void* user, const std::uint8_t* bytes, std::uint64_t length) {
  auto* c = static_cast<Capture*>(user);
  // The post-increment counts the refused call too, so a refusal at call 3 leaves calls at 4. A
  // refused piece is not appended to bytes.
  if (c->calls++ == c->refuseAt) return 1;
  c->bytes.insert(c->bytes.end(), bytes, bytes + length);
  return 0;
}

// A read source over an image that the test keeps alive. at is the position already delivered and
// never passes the image size, so each decode needs a new Feed to start from the first byte.
struct Feed {
  const Bytes* bytes = nullptr;
  std::size_t at = 0;
  std::uint64_t perCall = UINT64_MAX;  // most bytes one call delivers
  bool fail = false;
  bool overReport = false;
};

int feedRead(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* outRead) {
  auto* f = static_cast<Feed*>(user);
  if (f->fail) return 5;
  // The smallest of three bounds. With perCall 7 and 5 bytes left, n is 5 and the next call gives
  // 0, and a successful read of 0 bytes is how the source reports its end.
  std::uint64_t n = std::min<std::uint64_t>({capacity, f->perCall, f->bytes->size() - f->at});
  std::memcpy(buffer, f->bytes->data() + f->at, n);
  f->at += n;
  *outRead = f->overReport ? capacity + 1 : n;
  return 0;
}

// Reads a little-endian word by starting at the highest byte and shifting down: the bytes 09 00 00
// 00 give 9. Nothing checks the range, so at + 4 must lie within b.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

std::uint64_t u64At(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Overwrites four bytes in place, lowest first, without growing the vector or touching the
// trailer. The caller reseals if the digest has to match afterwards.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putU64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Recomputes the trailer after a change, so that a check behind the digest is reached.
void reseal(Bytes& image) {
  auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(image.data(), image.size() - 32));
  std::memcpy(image.data() + image.size() - 32, digest.data(), 32);
}

// A fresh Session's content: no messages, no Run, no compaction, only the permission record.
struct Fixture {
  // The records stand beside content as members, so they last as long as it does should it refer
  // to them.
  SessionGrantSet grants{3};
  PolicyRecord permission;
  std::vector<TranscriptMessage> messages;
  PolicyRecord prompt;
  std::string summary;
  CheckpointContent content;

  Fixture() {
    auto record = encodePermissionRecord(0, grants, filled(0x42));
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_THAT(record, IsOk());
    permission = std::move(*record);
    // The lowest generation that is accepted, since 0 is refused both by the layout and by the
    // decoder.
    content.checkpointGeneration = 1;
    // Must equal the generation given to grants above. An image whose header says 4 while the
    // grants say 3 is refused with PermissionStateUnsupported.
    content.policyGeneration = 3;
    content.sessionId = kSessionId;
    content.modelName = kModel;
    content.permissionRecord = permission;
  }

  // A transcript with every block kind, a summary and a settling Run.
  void fill() {
    TranscriptMessage user;
    user.blocks.push_back(ContentBlock::text("hello \xC3\xA9"));
    user.blocks.push_back(ContentBlock::image("image/png", "iVBORw0="));
    TranscriptMessage assistant;
    assistant.assistant = true;
    assistant.blocks.push_back(ContentBlock::thinking("let me see"));
    assistant.blocks.push_back(ContentBlock::toolUse("tu_1", "Read", R"({"file_path":"a"})"));
    assistant.blocks.push_back(ContentBlock::reasoningItem("m-1", R"({"id":"r"})"));
    TranscriptMessage result;
    result.blocks.push_back(ContentBlock::toolResult("tu_1", std::string(300, 'z'), true));  // past the staging size
    // A message without blocks is valid and has to survive the round trip.
    TranscriptMessage empty;
    messages = {user, assistant, result, empty};
    summary = "earlier work";
    content.summary = summary;
    content.messages = messages;
    // The anchor below names this Run, so settledById and lastRunId must both be 9. The table of
    // broken images changes the anchor to 8 and expects Corrupt.
    content.lastRunId = 9;
    content.lastCompactId = 4;
    content.settledBy = kSettledByRun;
    content.settledById = 9;
  }
};

// Writes through a new Capture and returns the bytes. The check is an EXPECT because gtest's fatal
// assertions work only in functions returning void, so after a failure the caller still goes on
// with whatever was captured.
Bytes write(const CheckpointContent& content, std::uint64_t chunk = 1 << 20) {
  Capture c;
  auto r = writeCheckpointImage(content, roomyLimits(chunk), CheckpointSink{captureWrite, &c});
  EXPECT_THAT(r, IsOk());
  return c.bytes;
}

// Decodes from a new Feed each time, so one image can be decoded repeatedly. perCall splits the
// reads to show that the result does not depend on how many bytes a read delivers.
std::expected<DecodedCheckpoint, Error> decode(const Bytes& image, std::uint64_t perCall = UINT64_MAX,
                                               const CheckpointLimits& limits = roomyLimits()) {
  Feed f;
  f.bytes = &image;
  f.perCall = perCall;
  return decodeCheckpointImage(CheckpointSource{feedRead, &f}, limits);
}

TEST(CheckpointImageTest, AFreshSessionIsHeaderModelPermissionRecordAndTrailer) {
  Fixture fx;
  Capture c;
  auto r = writeCheckpointImage(fx.content, roomyLimits(), CheckpointSink{captureWrite, &c});
  ASSERT_THAT(r, IsOk());
  const Bytes& image = c.bytes;
  // 192 bytes of header, 7 of model name, 96 of permission record and 32 of trailer make 327.
  // Summary and transcript add nothing when empty.
  ASSERT_EQ(image.size(), 192 + kModel.size() + 96 + 32);
  EXPECT_EQ(r->imageBytes, image.size());
  EXPECT_EQ(std::string(image.begin(), image.begin() + 16), std::string("SORVIK-R6-CKPT\0\0", 16));
  EXPECT_EQ(u32At(image, 16), 1u);   // format_version
  EXPECT_EQ(u32At(image, 20), 8u);   // revision
  EXPECT_EQ(u32At(image, 24), 0u);   // summary_present
  EXPECT_EQ(u32At(image, 28), 6u);   // section_count
  EXPECT_EQ(u64At(image, 32), 1u);   // checkpoint_generation
  EXPECT_EQ(u64At(image, 40), 0u);   // last_run_id
  EXPECT_EQ(u64At(image, 48), 0u);   // last_compact_id
  EXPECT_EQ(u64At(image, 56), 0u);   // settled_by_id
  EXPECT_EQ(u64At(image, 64), image.size());
  EXPECT_EQ(u64At(image, 96), kModel.size());
  EXPECT_EQ(u64At(image, 120), 96u);
  EXPECT_EQ(std::string(image.begin() + 136, image.begin() + 160), kSessionId);
  EXPECT_EQ(u32At(image, 160), 0u);  // settled_by
  EXPECT_EQ(u64At(image, 168), 3u);  // policy_generation
  EXPECT_EQ(std::string(image.begin() + 192, image.begin() + 192 + kModel.size()), kModel);
  // The permission record follows the model name directly here only because there is no summary,
  // which would otherwise lie between them.
  EXPECT_TRUE(std::equal(fx.permission.begin(), fx.permission.end(), image.begin() + 192 + kModel.size()));
  auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(image.data(), image.size() - 32));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), image.end() - 32));
  EXPECT_EQ(r->imageDigest, digest);

  auto decoded = decode(image);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_TRUE(decoded->messages.empty());
  EXPECT_EQ(decoded->modelName, kModel);
  EXPECT_EQ(decoded->sessionId, kSessionId);
  EXPECT_EQ(decoded->permission.generation, 3u);
  EXPECT_FALSE(decoded->skillPolicy.has_value());
  EXPECT_FALSE(decoded->mcpSelection.has_value());
}

TEST(CheckpointImageTest, ChunkSizeOneMakesEveryByteItsOwnSinkCall) {
  Fixture fx;
  fx.fill();
  Capture c;
  auto r = writeCheckpointImage(fx.content, roomyLimits(1), CheckpointSink{captureWrite, &c});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->writeCalls, r->imageBytes);
  EXPECT_EQ(c.calls, r->imageBytes);
  EXPECT_EQ(c.bytes, write(fx.content));  // the same bytes as one large chunk gives
}

TEST(CheckpointImageTest, ASinkRefusingAWriteEndsTheImageWithSinkFailed) {
  Fixture fx;
  // At 64 bytes a chunk the 327-byte image needs at least six writes, so both the first call and
  // the fourth are reached.
  for (std::uint64_t refuse : {0u, 3u}) {
    Capture c;
    c.refuseAt = refuse;
    EXPECT_THAT(writeCheckpointImage(fx.content, roomyLimits(64), CheckpointSink{captureWrite, &c}),
                ErrorIs(Error::SinkFailed));
    EXPECT_EQ(c.calls, refuse + 1);  // nothing more is offered after the refusal
  }
}

TEST(CheckpointImageTest, ATranscriptReadsBackTheSameAlsoOneBytePerRead) {
  Fixture fx;
  fx.fill();
  Bytes image = write(fx.content);
  // One byte and seven bytes per read cut the header words and text lengths apart, so the decoder
  // has to join fields across reads.
  for (std::uint64_t perCall : {UINT64_MAX, std::uint64_t{1}, std::uint64_t{7}}) {
    auto d = decode(image, perCall);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->header.revision, 8u);
    EXPECT_EQ(d->header.summaryPresent, 1u);
    EXPECT_EQ(d->header.settledBy, kSettledByRun);
    EXPECT_EQ(d->header.lastRunId, 9u);
    EXPECT_EQ(d->header.lastCompactId, 4u);
    // The decoder puts the summary in front as a message of its own, which is why the count is one
    // higher and message i is compared with decoded message i + 1.
    ASSERT_EQ(d->messages.size(), fx.messages.size() + 1);
    // The summary is the first message: assistant, one text block.
    EXPECT_TRUE(d->messages[0].assistant);
    ASSERT_EQ(d->messages[0].blocks.size(), 1u);
    EXPECT_EQ(d->messages[0].blocks[0].kind, providers::BlockKind::Text);
    EXPECT_EQ(d->messages[0].blocks[0].first, "earlier work");
    for (std::size_t i = 0; i < fx.messages.size(); ++i) {
      const auto& want = fx.messages[i];
      const auto& got = d->messages[i + 1];
      EXPECT_EQ(got.assistant, want.assistant);
      ASSERT_EQ(got.blocks.size(), want.blocks.size());
      for (std::size_t b = 0; b < want.blocks.size(); ++b) {
        EXPECT_EQ(got.blocks[b].kind, want.blocks[b].kind);
        EXPECT_EQ(got.blocks[b].first, want.blocks[b].first);
        EXPECT_EQ(got.blocks[b].second, want.blocks[b].second);
        EXPECT_EQ(got.blocks[b].third, want.blocks[b].third);
        EXPECT_EQ(got.blocks[b].isError, want.blocks[b].isError);
      }
    }
  }
}

// One row of a refusal table. change edits the bytes in place, name is printed when the row fails,
// and want defaults to Corrupt so that the prompt record table can leave it out.
struct Refusal {
  std::string_view name;
  std::function<void(Bytes&)> change;
  Error want = Error::Corrupt;
};

// A one-entry prompt profile record: add, a 6-byte id, order 5, a 1-byte text.
PolicyRecord oneEntryPromptRecord() {
  // 16 bytes of head, 24 of entry head, 6 of id and 1 of text make 47. The entry head starts at
  // 16, so the id begins at 40 and the text at 46.
  PolicyRecord r(16 + 24 + 6 + 1, 0);
  // Copies eight bytes from a seven-letter literal, so its closing NUL is part of the tag.
  std::memcpy(r.data(), "R18PRMT", 8);
  r[8] = 1;        // entry count
  r[16] = 1;       // operation: add
  r[16 + 8] = 5;   // order
  r[16 + 16] = 6;  // id length
  r[16 + 20] = 1;  // text length
  std::memcpy(r.data() + 40, "host:a", 6);
  r[46] = 'x';
  return r;
}

TEST(CheckpointImageTest, APromptRecordMakesRevisionNineWithSevenSections) {
  Fixture fx;
  std::size_t plain = write(fx.content).size();
  fx.prompt = oneEntryPromptRecord();
  fx.content.promptRecord = fx.prompt;
  Bytes image = write(fx.content);
  // The prompt record adds exactly its own 47 bytes, as the header has a length word for it at 184
  // with or without a record.
  EXPECT_EQ(image.size(), plain + 47);
  EXPECT_EQ(u32At(image, 20), 9u);
  EXPECT_EQ(u32At(image, 28), 7u);
  EXPECT_EQ(u64At(image, 184), 47u);
  auto d = decode(image);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->promptRecord, fx.prompt);
  ASSERT_EQ(d->promptEntries.size(), 1u);
  EXPECT_EQ(d->promptEntries[0].operation, 1u);
  EXPECT_EQ(d->promptEntries[0].interpolate, 0u);
  EXPECT_EQ(d->promptEntries[0].order, 5u);
  EXPECT_EQ(d->promptEntries[0].id, "host:a");
  EXPECT_EQ(d->promptEntries[0].text, "x");

  // A broken record inside an image with a sound digest is still refused.
  image[192 + kModel.size() + 96 + 16] = 4;
  reseal(image);
  EXPECT_THAT(decode(image), ErrorIs(Error::Corrupt));
}

TEST(CheckpointImageTest, APromptRecordOutOfLayoutIsCorrupt) {
  // Each row breaks one rule of the 47-byte record. An id length of 8 ends at 40 + 8 = 48 and a
  // text length of 2 at 46 + 2 = 48, both one byte past the end.
  const std::vector<Refusal> cases = {
      {"shorter than its head", [](Bytes& r) { r.resize(15); }},
      {"another tag", [](Bytes& r) { r[6] = 'X'; }},
      {"no entries", [](Bytes& r) { r[8] = 0; }},
      {"a non-zero word at 12", [](Bytes& r) { r[12] = 1; }},
      {"more entries than bytes", [](Bytes& r) { r[8] = 2; }},
      {"operation 0", [](Bytes& r) { r[16] = 0; }},
      {"operation 4", [](Bytes& r) { r[16] = 4; }},
      {"interpolate 2", [](Bytes& r) { r[17] = 2; }},
      {"a non-zero byte in the entry's padding", [](Bytes& r) { r[21] = 1; }},
      {"an id past the record", [](Bytes& r) { r[32] = 8; }},
      {"a text past the record", [](Bytes& r) { r[36] = 2; }},
      {"a byte after the last entry", [](Bytes& r) { r.push_back(0); }},
  };
  // The unchanged record must be accepted first, otherwise the refusals below would not show that
  // the single edit caused them.
  ASSERT_THAT(decodePromptRecordEntries(oneEntryPromptRecord()), IsOk());
  for (const Refusal& c : cases) {
    Bytes record = oneEntryPromptRecord();
    c.change(record);
    EXPECT_THAT(decodePromptRecordEntries(record), ErrorIs(Error::Corrupt)) << c.name;
  }
}

TEST(CheckpointImageTest, TheDecoderRefusesABrokenImage) {
  Fixture fx;
  fx.fill();
  const Bytes good = write(fx.content);
  const std::size_t body = 192 + kModel.size() + 3;  // inside the summary
  // The transcript is the last section before the trailer and its length is at offset 72, so its
  // start is found by counting back from the end. A message opens with a role byte and a 4-byte
  // block count; the first block's kind is then at +5, its text length at +6 and the text at +14.
  const std::size_t firstMessage = good.size() - 32 - u64At(good, 72);
  // The version and revision rows are not resealed yet expect errors of their own, so those words
  // must be judged before a digest mismatch is reported. Resealed rows reach the checks behind the
  // digest. A text length of 1000 is within the limit but exceeds the bytes present, hence
  // Corrupt, while one over 1 MiB is ResourceLimit. Offset 146 is the id's eleventh character, the
  // first "a".
  const std::vector<Refusal> cases = {
      {"a flipped body byte", [&](Bytes& b) { b[body] ^= 0x01; }, Error::Corrupt},
      {"a flipped trailer byte", [](Bytes& b) { b.back() ^= 0x80; }, Error::Corrupt},
      {"a flipped magic byte", [](Bytes& b) { b[15] = 1; }, Error::Corrupt},
      {"revision 10", [](Bytes& b) { putU32(b, 20, 10); }, Error::IncompatibleAbi},
      {"format_version 2", [](Bytes& b) { putU32(b, 16, 2); }, Error::UnsupportedSchema},
      {"one trailing byte", [](Bytes& b) { b.push_back(0); }, Error::Corrupt},
      {"one byte short", [](Bytes& b) { b.pop_back(); }, Error::Corrupt},
      {"revision 9 without a prompt record", [](Bytes& b) { putU32(b, 20, 9); putU32(b, 28, 7); }, Error::Corrupt},
      {"summary_present 2", [](Bytes& b) { putU32(b, 24, 2); }, Error::Corrupt},
      {"a non-zero reserved word", [](Bytes& b) { b[88] = 1; }, Error::Corrupt},
      {"an image length that is not the sum", [](Bytes& b) { putU64(b, 64, u64At(b, 64) + 1); }, Error::Corrupt},
      {"an uppercase session id", [](Bytes& b) { b[146] = 'A'; }, Error::Corrupt},
      {"a settle anchor off the last Run", [](Bytes& b) { putU64(b, 56, 8); }, Error::Corrupt},
      {"settled_by 5", [](Bytes& b) { putU32(b, 160, 5); }, Error::Corrupt},
      {"generation 0", [](Bytes& b) { putU64(b, 32, 0); }, Error::Corrupt},
      {"role byte 3", [&](Bytes& b) { b[firstMessage] = 3; reseal(b); }, Error::Corrupt},
      {"block kind 8", [&](Bytes& b) { b[firstMessage + 5] = 8; reseal(b); }, Error::Corrupt},
      {"block count over the limit", [&](Bytes& b) { putU32(b, firstMessage + 1, 65); reseal(b); },
       Error::ResourceLimit},
      {"a text longer than the image", [&](Bytes& b) { putU64(b, firstMessage + 6, 1000); reseal(b); },
       Error::Corrupt},
      {"a text over the text limit", [&](Bytes& b) { putU64(b, firstMessage + 6, (1 << 20) + 1); reseal(b); },
       Error::ResourceLimit},
      {"invalid UTF-8 in a text", [&](Bytes& b) { b[firstMessage + 14] = 0xFF; reseal(b); }, Error::Corrupt},
      {"a policy generation the grants do not have", [](Bytes& b) { putU64(b, 168, 4); reseal(b); },
       Error::PermissionStateUnsupported},
      {"a catalog generation without a selection", [](Bytes& b) { putU64(b, 176, 2); reseal(b); },
       Error::McpStateUnsupported},
  };
  for (const Refusal& c : cases) {
    // Every row starts from an untouched copy, so edits do not add up.
    Bytes image = good;
    c.change(image);
    EXPECT_THAT(decode(image), ErrorIs(c.want)) << c.name;
    EXPECT_THAT(decode(image, 1), ErrorIs(c.want)) << c.name << ", one byte per read";
  }
}

TEST(CheckpointImageTest, ALaterBlockKindIsReadWholeThenRefusedAsUnsupported) {
  // A message of one kind-7 block (three texts and a u32) in place of the fresh image's end.
  Fixture fx;
  Bytes image = write(fx.content);
  // Takes the trailer off so that the message can be appended as transcript. Space for a new
  // trailer is added back below and filled by reseal.
  image.resize(image.size() - 32);
  // Role 1, a block count of 1 in four bytes, then kind 7. With three texts of 8 + 1 bytes and the
  // closing u32 the message is 6 + 27 + 4 = 37 bytes.
  Bytes message = {1, 1, 0, 0, 0, 7};
  for (int t = 0; t < 3; ++t) {
    Bytes len(8, 0);
    len[0] = 1;
    message.insert(message.end(), len.begin(), len.end());
    message.push_back('a');
  }
  message.insert(message.end(), {0, 0, 0, 0});
  image.insert(image.end(), message.begin(), message.end());
  image.resize(image.size() + 32);
  // The header has to agree with the new bytes: transcript length 37, one message, and the image
  // length taken only after the trailer space is back. A mismatch would end as Corrupt before the
  // block kind matters.
  putU64(image, 72, message.size());
  putU64(image, 80, 1);
  putU64(image, 64, image.size());
  reseal(image);
  EXPECT_THAT(decode(image), ErrorIs(Error::UnsupportedSchema));
  image[image.size() - 33] = 1;  // a fault after it still wins: the digest is checked first
  EXPECT_THAT(decode(image), ErrorIs(Error::Corrupt));
}

TEST(CheckpointImageTest, CountsInAHostileImageReserveOnlyWhatItsBytesCouldHold) {
  // Counts within generous limits but far beyond the image's bytes end as Corrupt at the
  // image's end, not in an allocation sized by the count.
  CheckpointLimits limits = roomyLimits();
  // Raised to the maximum so that the limits cannot refuse the counts, which leaves the number of
  // bytes present as the only bound.
  limits.maxItems = UINT64_MAX;
  limits.maxBlocks = UINT32_MAX;
  Fixture fx;
  Bytes fresh = write(fx.content);
  Bytes manyMessages = fresh;
  // Claims 2^40 messages while the transcript is still empty.
  putU64(manyMessages, 80, std::uint64_t{1} << 40);
  reseal(manyMessages);
  EXPECT_THAT(decode(manyMessages, UINT64_MAX, limits), ErrorIs(Error::Corrupt));

  // One message announcing 2^32 - 1 blocks and holding none.
  Bytes manyBlocks = fresh;
  manyBlocks.resize(manyBlocks.size() - 32);
  // Role 1 and the block count, five bytes in all, which is the transcript length written at
  // offset 72 below.
  manyBlocks.insert(manyBlocks.end(), {1, 0xFF, 0xFF, 0xFF, 0xFF});
  manyBlocks.resize(manyBlocks.size() + 32);
  putU64(manyBlocks, 64, manyBlocks.size());
  putU64(manyBlocks, 72, 5);
  putU64(manyBlocks, 80, 1);
  reseal(manyBlocks);
  EXPECT_THAT(decode(manyBlocks, UINT64_MAX, limits), ErrorIs(Error::Corrupt));
}

TEST(CheckpointImageTest, AFailingSourceIsSourceFailed) {
  Fixture fx;
  Bytes image = write(fx.content);
  for (bool overReport : {false, true}) {
    Feed f;
    f.bytes = &image;
    // Exactly one fault per round: first the callback returns an error, then it succeeds but
    // reports one byte more than the buffer holds. Both must end as SourceFailed.
    f.fail = !overReport;
    f.overReport = overReport;
    EXPECT_THAT(decodeCheckpointImage(CheckpointSource{feedRead, &f}, roomyLimits()),
                ErrorIs(Error::SourceFailed));
  }
}

TEST(CheckpointImageTest, LimitsBindBothSides) {
  Fixture fx;
  fx.fill();
  Bytes image = write(fx.content);
  struct Case {
    std::string_view name;
    std::function<void(CheckpointLimits&)> tighten;
  };
  // Each limit is set just below what the filled content needs: its largest message has three
  // blocks, its summary is 12 bytes, and the last two are the real sizes less one.
  const std::vector<Case> cases = {
      {"max_blocks", [](CheckpointLimits& l) { l.maxBlocks = 2; }},
      {"max_items", [](CheckpointLimits& l) { l.maxItems = 4; }},  // four messages and the summary
      {"text_bytes", [](CheckpointLimits& l) { l.textBytes = 11; }},
      {"transcript_bytes", [&](CheckpointLimits& l) { l.transcriptBytes = u64At(image, 72) - 1; }},
      {"total_bytes", [&](CheckpointLimits& l) { l.totalBytes = image.size() - 1; }},
  };
  for (const Case& c : cases) {
    CheckpointLimits limits = roomyLimits();
    c.tighten(limits);
    Capture sink;
    EXPECT_THAT(writeCheckpointImage(fx.content, limits, CheckpointSink{captureWrite, &sink}),
                ErrorIs(Error::ResourceLimit))
        << c.name;
    // The size is worked out before any output, so a refused checkpoint leaves no partial image in
    // the sink.
    EXPECT_EQ(sink.calls, 0u) << c.name << ": sized before the first write";
    EXPECT_THAT(decode(image, UINT64_MAX, limits), ErrorIs(Error::ResourceLimit)) << c.name;
  }
}

TEST(CheckpointImageTest, TheLayoutRefusesContentThatCannotBeWritten) {
  struct Case {
    std::string_view name;
    std::function<void(CheckpointContent&)> change;
  };
  // Static so that the lambdas, which capture nothing, can name them. This one ends in the middle
  // of a two-byte sequence.
  static const std::string badUtf8 = "m\xC3";
  // Twelve ASCII bytes precede the fault, so a check that skips ASCII eight bytes at a time still
  // has to notice it. C3 needs a continuation byte after it and 28 is not one.
  static const std::string badAfterAsciiWords = "model-name-x\xC3\x28";  // past a whole ASCII word
  const std::vector<Case> cases = {
      {"generation 0", [](CheckpointContent& c) { c.checkpointGeneration = 0; }},
      {"no model", [](CheckpointContent& c) { c.modelName = {}; }},
      {"a model of invalid UTF-8", [](CheckpointContent& c) { c.modelName = badUtf8; }},
      {"invalid UTF-8 after ASCII", [](CheckpointContent& c) { c.modelName = badAfterAsciiWords; }},
      {"a Run anchor without the Run", [](CheckpointContent& c) { c.settledBy = kSettledByRun; c.settledById = 2; }},
      {"a short session id", [](CheckpointContent& c) { c.sessionId = "0123"; }},
  };
  for (const Case& c : cases) {
    Fixture fx;
    c.change(fx.content);
    EXPECT_THAT(layoutCheckpointImage(fx.content, roomyLimits()), ErrorIs(Error::Corrupt)) << c.name;
  }
}

TEST(CheckpointImageTest, TheSettleAnchorIsNormalisedToOneThatAgrees) {
  struct Case {
    std::uint32_t kind;
    std::uint64_t id, run, compact;
    SettleAnchor want;
  };
  // Columns are kind, id, last Run, last compaction and the expected anchor. An anchor stays when
  // its id equals the last id of its sort: the compaction for kind 2, the Run for 1, 3 and 4.
  // Otherwise it becomes {1, run} if there was a Run, else {2, compact}, else {0, 0}. So 2,3,5,4
  // gives {1, 5}, because 3 is not 4 and the Run comes first.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, {0, 0}},  {0, 0, 5, 0, {1, 5}},  {0, 0, 0, 4, {2, 4}},  {1, 5, 5, 0, {1, 5}},
      {1, 3, 0, 4, {2, 4}},  {1, 3, 0, 0, {0, 0}},  {2, 4, 5, 4, {2, 4}},  {2, 3, 5, 4, {1, 5}},
      {2, 3, 0, 4, {2, 4}},  {3, 5, 5, 0, {3, 5}},  {4, 5, 5, 4, {4, 5}},  {3, 2, 5, 0, {1, 5}},
      {4, 2, 0, 4, {2, 4}},  {4, 2, 0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SettleAnchor got = normaliseSettleAnchor(c.kind, c.id, c.run, c.compact);
    EXPECT_EQ(got.kind, c.want.kind) << c.kind << "," << c.id << "," << c.run << "," << c.compact;
    EXPECT_EQ(got.id, c.want.id) << c.kind << "," << c.id << "," << c.run << "," << c.compact;
    // Whatever the normaliser returns must also pass the separate anchor check with the same last
    // ids, so the two functions cannot drift apart unnoticed.
    EXPECT_THAT(checkSettleAnchor(got.kind, got.id, c.run, c.compact), IsOk());
  }
}

}  // namespace
}  // namespace engine::core
