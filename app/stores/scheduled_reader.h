// The strict reader of the items of "scheduled-tasks.json": the value of "items" as a list of raw
// records, ScheduledTaskItem, one per scheduled task, every word still as text. The store
// composition reads the document's top level and converts each item into the scheduled-task
// store's record afterwards; the file's writer defines the format.
//
// The document is parsed first with platform/json's Document (parseHistoryPayload's rules: a
// duplicate key anywhere is DuplicateField, malformed JSON the parser's error). Then every object
// has a fixed set of keys, each required unless noted; a key the reader does not know is
// UnknownField under the strict options (skipped under the lenient ones); a missing required key
// is MissingField; an optional key not present is null. Keys are compared after escape
// decoding, byte for byte. Values:
// - integers: a number, or a string holding one; a fraction or exponent is accepted when the
//   value is whole and within 0..2^64-1 (InvalidNumber, Overflow or InvalidCharacter otherwise);
// - texts: strings only, as views into the Document, which must outlive the items;
// - flags: true and false only; anything of the wrong kind is UnexpectedToken.
// The lists are allocated in the caller's arena. The first error ends the read.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/history_json_reader.h"
#include "app/stores/workbench.h"
#include "platform/json/document.h"

namespace app {

struct ScheduledItemModelRef {
  ByteText sourceId;
  ByteText modelId;
};

struct ScheduledItemBinding {
  ScheduledItemModelRef modelRef;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  ByteText protocol;
};

struct ScheduledItemInput {
  ByteText kind;
  ByteText text;  // absent for null or a missing key
};

struct ScheduledItemRecurrence {
  ByteText kind;
  OptionalU64 atUnixSeconds;
  OptionalU64 startAtUnixSeconds;
  OptionalU64 everySeconds;
};

struct ScheduledTaskOccurrenceItem {
  std::uint64_t plannedAtUnixSeconds = 0;
  std::uint64_t triggeredAtUnixSeconds = 0;
  ByteText source;
  ByteText result;
  std::uint64_t taskId = 0;
  ByteText reason;
  ByteText taskOutcome;
  std::uint8_t notificationSent = 0;
};

struct ScheduledTaskItem {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  ByteText title;
  ScheduledItemBinding binding;
  ByteText permissionProfile;
  ScheduledItemInput input;
  ScheduledItemRecurrence recurrence;
  std::uint8_t enabled = 0;
  ByteText health;
  ByteText failureReason;
  OptionalU64 nextRunAtUnixSeconds;
  List<ScheduledTaskOccurrenceItem> occurrences;
};

struct ScheduledReadOptions {
  // Strict: a key no record knows is UnknownField (the composition's choice); Lenient skips it.
  // A duplicate key is always an error: the parser refuses it.
  ReadMode unknownKeys = ReadMode::Strict;
};

// The companion readers, each reading one nested value.
[[nodiscard]] std::expected<List<ScheduledTaskItem>, Error> readScheduledTaskItems(HistoryArena& arena,
                                                                                   platform::json::Node items,
                                                                                   const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemBinding, Error> readScheduledItemBinding(platform::json::Node value,
                                                                                  const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemModelRef, Error> readScheduledItemModelRef(platform::json::Node value,
                                                                                    const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemInput, Error> readScheduledItemInput(platform::json::Node value,
                                                                              const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemRecurrence, Error> readScheduledItemRecurrence(
    platform::json::Node value, const ScheduledReadOptions& options);
[[nodiscard]] std::expected<List<ScheduledTaskOccurrenceItem>, Error> readScheduledItemOccurrences(
    HistoryArena& arena, platform::json::Node value, const ScheduledReadOptions& options);

}  // namespace app
