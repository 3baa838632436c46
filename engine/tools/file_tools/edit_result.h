// The two results that describe a change Write and Edit made to a file.
//
// - writeStructuredPatch: the model-facing JSON form of a line diff, placed in the tools' JSON
//   results under "structuredPatch":
//     [{"oldStart":1,"oldLines":3,"newStart":1,"newLines":3,"lines":[" a","-b","+c"," d"]}]
//   ("[]" without hunks; compact, keys in this order, each line escaped as a JSON string).
// - FileMutationRecord: the call's audit record of what happened to one file, identified by
//   SHA-256 digests. The executor owns the slot (ToolContext::mutationRecord) and the tool
//   observation journal stores it as "file_mutation_v1" (or "file_mutation_v2" once other code
//   adds a re-observation). fillFileMutationRecord fills it once per call.
//
// - readFileCapped: a whole file as the file tools read their before content.
//
// Digests are plain SHA-256 over the bytes as 64 lower-case hex characters. Whether the change
// changed anything is decided from the before state and a byte comparison alone.
//
// Pure apart from the record slot; not locked (a slot belongs to one call).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

#include "engine/tools/core/observation_record.h"
#include "engine/tools/files/line_diff.h"

namespace engine::tools {

// The file's content as found before a write.
struct BeforeContent {
  // Missing: the file did not exist. Known: `bytes` is its content. Unknown: it could not be
  // opened or read.
  BeforeState state = BeforeState::Missing;
  std::string_view bytes;
};

// The longest path a record keeps.
inline constexpr std::size_t kMaxMutationPathBytes = 98302;

// The slot a call's mutation record lives in.
struct FileMutationRecord {
  // version 1: "file_mutation_v1" (the mutation only); 2: "file_mutation_v2" (with the
  // re-observation other code adds).
  FileMutationEffect effect;
  bool filled = false;
  // The normalized path the record describes.
  std::string path;
  // Starts set; cleared when a mutation could not be recorded (a second one offered to a filled
  // slot, an empty or too long path). Its meaning is the slot owner's.
  std::uint8_t trailingFlag = 1;
};

// The hunk array of the diff (see above). Throws std::bad_alloc only.
[[nodiscard]] std::string writeStructuredPatch(const LineDiff& diff);

// Fills the record from the path, the before content and the new content: sizes, the path's and
// both contents' digests (the before digest is 64 "0" unless the before state is Known), the
// before state, and the change (Known: Unchanged when the bytes are equal, else Changed;
// Missing: Changed; Unknown: Unknown). Sets the variant to version 1 and the filled flag.
// Nothing when the slot is null. A slot already filled, or a path that is empty or longer than
// kMaxMutationPathBytes, leaves the record as it was and clears the trailing flag.
void fillFileMutationRecord(FileMutationRecord* slot, std::string_view path,
                            const BeforeContent& before, std::string_view newContent) noexcept;

// "file_mutation_v1" for version 1, "file_mutation_v2" for 2 (and any other value).
[[nodiscard]] std::string_view mutationVariantName(std::uint8_t version) noexcept;

// The mutation of a record read as `wanted` (1 or 2); a record of another variant stops the
// process through raiseInactiveVariant.
[[nodiscard]] const FileMutation& fileMutationAs(const FileMutationRecord& record,
                                                 std::uint8_t wanted) noexcept;

// Stops the process: a record was read as a variant it does not hold. The message names both
// ("file mutation record read as file_mutation_v2 while file_mutation_v1 is active").
[[noreturn]] void raiseInactiveVariant(std::uint8_t wanted, std::uint8_t active) noexcept;

// ---- Reading a file whole ----

// The whole content of the file at the path, read in 64 KiB pieces. FileNotFound when it cannot
// be opened or is no regular file, FileTooLarge when it holds more than maxBytes, ReadError when
// a read fails, OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> readFileCapped(std::string_view path,
                                                               std::uint64_t maxBytes);

}  // namespace engine::tools
