// The strict reader of the items of "scheduled-tasks.json": the value of "items" as a list of raw
// records, ScheduledTaskItem, one per scheduled task, every word still as text. The store
// composition reads the document's top level with the same scanner and converts each item into
// the scheduled-task store's record afterwards; the file's writer defines the format.
//
// One pass over the text (json_scanner.h): no document tree is built. Every object has a fixed set
// of keys, each required unless noted; an unknown key is UnknownField under the strict rule
// (skipped under the lenient one); a repeated key is DuplicateField under the refusing rule (with
// first-wins the later value is read and dropped, with last-wins it replaces the earlier one); a
// missing required key is MissingField; an optional key not present is null. Keys are compared
// after escape decoding, byte for byte. Values:
// - integers: a number, or a string holding one; a fraction or exponent is accepted when the
//   value is whole and within 0..2^64-1 (InvalidNumber, Overflow or InvalidCharacter otherwise);
// - texts: strings only; one without escapes is a view into the scanned text, which must outlive
//   the items, one with escapes is decoded into the caller's arena;
// - flags: true and false only; anything of the wrong kind is UnexpectedToken, and so is a value
//   other than a string where a key belongs (the scanner's SyntaxError for what is not JSON).
// The lists are allocated in the caller's arena. The first error ends the read.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/history_json_reader.h"
#include "app/stores/json_scanner.h"
#include "app/stores/workbench.h"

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

// What a repeated key in one object does.
enum class DuplicateKeys : std::uint8_t { FirstWins, Refuse, LastWins };

struct ScheduledReadOptions {
  // Strict: a key no record knows is UnknownField (the composition's choice); Lenient skips it.
  ReadMode unknownKeys = ReadMode::Strict;
  // Refuse: DuplicateField (the composition's choice).
  DuplicateKeys duplicateKeys = DuplicateKeys::Refuse;
  // The largest string or number the scanner takes (FieldTooLarge beyond): the whole document's
  // largest size, so every value of a document the store accepts can be read.
  std::size_t maxValueBytes = 262'144;
};

// The scanner positioned at the value; each reads one value.
[[nodiscard]] std::expected<List<ScheduledTaskItem>, Error> readScheduledTaskItems(HistoryArena& arena,
                                                                                   JsonScanner& scanner,
                                                                                   const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemBinding, Error> readScheduledItemBinding(HistoryArena& arena,
                                                                                  JsonScanner& scanner,
                                                                                  const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemModelRef, Error> readScheduledItemModelRef(HistoryArena& arena,
                                                                                    JsonScanner& scanner,
                                                                                    const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemInput, Error> readScheduledItemInput(HistoryArena& arena,
                                                                              JsonScanner& scanner,
                                                                              const ScheduledReadOptions& options);
[[nodiscard]] std::expected<ScheduledItemRecurrence, Error> readScheduledItemRecurrence(
    HistoryArena& arena, JsonScanner& scanner, const ScheduledReadOptions& options);
[[nodiscard]] std::expected<List<ScheduledTaskOccurrenceItem>, Error> readScheduledItemOccurrences(
    HistoryArena& arena, JsonScanner& scanner, const ScheduledReadOptions& options);

}  // namespace app
