// The checkpoint image: the byte stream a Session is saved to and rebuilt from.
//
// Layout, little-endian, nothing between the parts: a 192-byte header, the model name, the
// compaction summary (when present), the "R6SKILL", "R6PERM", "MCPSEL" and "R18PRMT" records
// (each empty when absent, the permission record always present), the transcript messages from
// the start index, and a 32-byte trailer holding the SHA-256 of every byte before it.
//
// A message is a role byte (1 user, 2 assistant), a u32 block count and its blocks; a block is a
// kind byte (the transcript's block kind + 1), then each of its texts as a u64 length and its
// bytes, and for a tool_result one error-flag byte. The decoder also reads kind 7 (three texts
// and a u32), which a later format writes: such an image is read whole, then refused as
// UnsupportedSchema.
//
// `writeCheckpointImage` sizes the image exactly (`layoutCheckpointImage`) before its first
// byte, then streams it through the sink in pieces of at most `chunk_bytes`, hashing as it goes;
// it never holds the image. `decodeCheckpointImage` pulls the bytes through the source (which
// may deliver any number of bytes per call, even one), checks every length against the limits
// before allocating for it, reads each text straight into its final string and hashes as it
// reads. Both run on the calling thread and touch nothing but their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/policy_records.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"
#include "platform/crypto/sha256.h"

namespace engine::core {

inline constexpr std::size_t kCheckpointHeaderBytes = 192;
inline constexpr std::size_t kCheckpointTrailerBytes = 32;
inline constexpr std::uint64_t kCheckpointOverheadBytes = kCheckpointHeaderBytes + kCheckpointTrailerBytes;
inline constexpr std::uint64_t kCheckpointMaxImageBytes = 0x40000000;  // 1 GiB
inline constexpr std::string_view kCheckpointMagic{"SORVIK-R6-CKPT\0\0", 16};
inline constexpr std::uint32_t kCheckpointFormatVersion = 1;
inline constexpr std::uint32_t kCheckpointRevision = 8;
inline constexpr std::uint32_t kCheckpointRevisionWithPrompt = 9;

// How the transcript was last settled (the header's `settled_by`).
inline constexpr std::uint32_t kSettledByNone = 0;
inline constexpr std::uint32_t kSettledByRun = 1;
inline constexpr std::uint32_t kSettledByCompaction = 2;
inline constexpr std::uint32_t kSettledByBudgetStop = 3;
inline constexpr std::uint32_t kSettledByPayloadStop = 4;

struct CheckpointLimits {
  std::uint64_t totalBytes = 0;       // largest image
  std::uint64_t transcriptBytes = 0;  // largest transcript, and largest single record
  std::uint64_t textBytes = 0;        // largest single text (model name, summary, block text)
  std::uint64_t maxItems = 0;         // largest number of messages plus the summary
  std::uint64_t maxBlocks = 0;        // largest block count of one message
  std::uint64_t chunkBytes = 0;       // largest single sink write, 1..1 MiB
};

// What an image holds, borrowed from its owner for the length of one call. `messages` are the
// transcript's messages from its start index on; an empty `summary` is no summary.
struct CheckpointContent {
  std::uint64_t checkpointGeneration = 0;  // of the image to write, never 0
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint32_t settledBy = kSettledByNone;
  std::uint64_t settledById = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::string_view sessionId;  // 24 lowercase hexadecimal characters
  std::string_view modelName;
  std::string_view summary;
  std::span<const providers::TranscriptMessage> messages;
  std::span<const std::uint8_t> skillRecord;
  std::span<const std::uint8_t> permissionRecord;
  std::span<const std::uint8_t> mcpRecord;
  std::span<const std::uint8_t> promptRecord;
};

struct CheckpointLayout {
  std::uint64_t imageBytes = 0;
  std::uint64_t transcriptBytes = 0;
  std::uint64_t messageCount = 0;
  std::uint64_t modelBytes = 0;
  std::uint64_t summaryBytes = 0;
  std::uint64_t skillRecordBytes = 0;
  std::uint64_t permissionRecordBytes = 0;
  std::uint64_t mcpRecordBytes = 0;
  std::uint64_t promptRecordBytes = 0;
  std::uint32_t summaryPresent = 0;
};

struct CheckpointWriteResult {
  std::uint64_t imageBytes = 0;
  std::uint64_t writeCalls = 0;
  platform::crypto::Sha256Digest imageDigest{};
};

// The host's write callback: 0 accepts the bytes, anything else refuses them. Never called with
// length 0.
struct CheckpointSink {
  int (*write)(void* userData, const std::uint8_t* bytes, std::uint64_t length) = nullptr;
  void* userData = nullptr;
};

// The host's read callback: 0 with *outRead bytes placed (at most capacity; 0 is the end of the
// source), anything else a failure.
struct CheckpointSource {
  int (*read)(void* userData, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* outRead) = nullptr;
  void* userData = nullptr;
};

// The settle rule: kind 0 wants the settling id and both operation ids 0; kinds 1, 3 and 4 a
// non-zero settling id equal to the last Run's; kind 2 one equal to the last compaction's.
// Corrupt otherwise (also for a kind above 4).
[[nodiscard]] std::expected<void, Error> checkSettleAnchor(std::uint32_t settledBy, std::uint64_t settledById,
                                                           std::uint64_t lastRunId,
                                                           std::uint64_t lastCompactId) noexcept;

struct SettleAnchor {
  std::uint32_t kind = kSettledByNone;
  std::uint64_t id = 0;
};

// The anchor an export writes for a Session that recorded (kind, id) with these last Run and
// compaction ids; it always passes `checkSettleAnchor`. A kind above 4 is a broken invariant
// and ends the process.
[[nodiscard]] SettleAnchor normaliseSettleAnchor(std::uint32_t kind, std::uint64_t id, std::uint64_t lastRunId,
                                                 std::uint64_t lastCompactId) noexcept;

// Every length of the image of `content`, without writing. Corrupt for a zero generation, an
// empty model name, a settle anchor that does not agree or invalid UTF-8 in any text;
// ResourceLimit for a text, record, block count, message count, transcript or image over
// `limits` (or 1 GiB), or an overflow.
[[nodiscard]] std::expected<CheckpointLayout, Error> layoutCheckpointImage(const CheckpointContent& content,
                                                                           const CheckpointLimits& limits) noexcept;

// Writes the image of `content` through `sink`: the layout, then header, sections, messages and
// the trailer, each piece at most `limits.chunkBytes`. The layout's errors; SinkFailed when the
// sink refuses a piece (the sink then holds a prefix the host must discard); ResourceLimit when
// the sink call count would overflow; InvalidBudget for a null sink or a chunk size of 0 (the
// caller checks its limits first; this only guards one that did not).
[[nodiscard]] std::expected<CheckpointWriteResult, Error> writeCheckpointImage(const CheckpointContent& content,
                                                                               const CheckpointLimits& limits,
                                                                               const CheckpointSink& sink) noexcept;

// The header fields a decoded image carried.
struct CheckpointHeader {
  std::uint32_t formatVersion = 0;
  std::uint32_t revision = 0;
  std::uint32_t summaryPresent = 0;
  std::uint32_t sectionCount = 0;
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint64_t settledById = 0;
  std::uint64_t imageBytes = 0;
  std::uint64_t transcriptBytes = 0;
  std::uint64_t messageCount = 0;
  std::uint64_t modelBytes = 0;
  std::uint64_t summaryBytes = 0;
  std::uint64_t skillRecordBytes = 0;
  std::uint64_t permissionRecordBytes = 0;
  std::uint64_t mcpRecordBytes = 0;
  std::uint32_t settledBy = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::uint64_t promptRecordBytes = 0;
};

// One entry of the prompt-profile record as stored: 16 fixed bytes (operation 1..3, interpolate
// 0 or 1, six zero bytes, u64 order), u32 id and text lengths, then the id and the text.
struct DecodedPromptEntry {
  std::uint8_t operation = 0;
  std::uint8_t interpolate = 0;
  std::uint64_t order = 0;
  std::string id;
  std::string text;
};

// What a verified image holds, in fresh memory owned by the record. The summary, when the image
// has one, is the first message (assistant, one text block). The prompt-profile record is kept
// as stored and as its entries, whose layout is checked here; whether they form a profile the
// Session accepts is the profile code's to judge.
struct DecodedCheckpoint {
  CheckpointHeader header;
  std::string sessionId;
  std::string modelName;
  std::vector<providers::TranscriptMessage> messages;
  std::optional<DecodedSkillPolicyRecord> skillPolicy;
  DecodedPermissionRecord permission;
  std::optional<DecodedMcpSelectionRecord> mcpSelection;
  std::vector<std::uint8_t> promptRecord;
  std::vector<DecodedPromptEntry> promptEntries;
};

// The entries of a "R18PRMT" record: a 16-byte head (the tag with one zero byte, a non-zero u32
// entry count, a zero u32), then the entries, ending exactly at the record's end. Corrupt on the
// first fault; OutOfMemory.
[[nodiscard]] std::expected<std::vector<DecodedPromptEntry>, Error> decodePromptRecordEntries(
    std::span<const std::uint8_t> record) noexcept;

// Reads one image from `source` and verifies it whole: header, sections, messages, the trailer
// digest and that the source ends there, then the policy records. Corrupt for any fault of the
// bytes (also a source that ends early or delivers one byte more); UnsupportedSchema for format
// version other than 1 or a kind-7 block; IncompatibleAbi for a revision other than 8 and 9;
// ResourceLimit for a length or count over `limits` (or 1 GiB); SourceFailed when the source
// fails or reports more bytes than asked; PermissionStateUnsupported when the permission
// record's generation is not the header's policy generation; McpStateUnsupported when the MCP
// record's catalog generation is not the header's (or there is a generation but no record);
// OutOfMemory; InvalidBudget for a null source.
[[nodiscard]] std::expected<DecodedCheckpoint, Error> decodeCheckpointImage(const CheckpointSource& source,
                                                                            const CheckpointLimits& limits) noexcept;

}  // namespace engine::core
