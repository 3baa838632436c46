/*
 * Reads scheduled-task JSON into raw records in one forward pass over a scanner. Each record type
 * pairs a table of key names with a function that stores a value by table index, and one generic
 * loop drives both, so names and case numbers must change together. Control nests as the JSON
 * does: the list reads items, and an item calls the same companion readers that callers can use
 * alone. The levels share the scanner's position and the arena; an error at any level is passed
 * straight up and ends the read.
 */
#include "app/stores/scheduled_reader.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "app/stores/scanned_list.h"

namespace app {
namespace {

// The inclusive upper bound for integers: 18446744073709551615 is accepted, 18446744073709551616
// is Overflow.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds a mask from key table indexes: bits({0, 1, 3}) is binary 1011, or 11. An index must lie
// in 0..63, since any other shift of a 64-bit value is undefined.
std::uint64_t bits(std::initializer_list<int> indexes) {
  std::uint64_t out = 0;
  for (const int i : indexes) out |= std::uint64_t{1} << i;
  return out;
}

// There is no null case here, so a null fails as a value of the wrong kind; keys that may be null
// go through setOptionalText. On failure `out` keeps its old value.
std::expected<void, Error> setText(ByteText& out, JsonScanner& s) {
  auto text = s.readString();
  if (!text) return std::unexpected(text.error());
  out = *text;
  return {};
}

// Null resets `out` instead of leaving it alone: under last-wins a later null has to erase the
// text that an earlier copy of the key stored.
std::expected<void, Error> setOptionalText(ByteText& out, JsonScanner& s) {
  auto t = s.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Null) {
    out = ByteText{};
    // The peek did not consume the null; left in place, it would be met by the next call for a
    // key.
    return s.readNull();
  }
  return setText(out, s);
}

std::expected<std::uint64_t, Error> readU64(JsonScanner& s) { return readScannedHistoryUnsigned(s, kU64Max); }

std::expected<void, Error> setU64(std::uint64_t& out, JsonScanner& s) {
  auto v = readU64(s);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// The second member marks presence, so a stored zero differs from null: 0 gives {0, 1}, null gives
// {}.
std::expected<void, Error> setOptionalU64(OptionalU64& out, JsonScanner& s) {
  auto t = s.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Null) {
    out = {};
    return s.readNull();
  }
  auto v = readU64(s);
  if (!v) return std::unexpected(v.error());
  out = {*v, 1};
  return {};
}

// The number 1 and the string "true" are not flags; both end as UnexpectedToken.
std::expected<void, Error> setFlag(std::uint8_t& out, JsonScanner& s) {
  auto b = s.readBool();
  if (!b) return std::unexpected(b.error());
  out = *b ? 1 : 0;
  return {};
}

// One object of a record: each key matched against `keys`, its value read into `out` by
// `field(index, target)`; a repeated key under first-wins is read into a scratch record that is
// dropped. Every required key must have been seen.
template <typename T, std::size_t N, typename Field>
std::expected<void, Error> readObject(JsonScanner& s, const std::array<std::string_view, N>& keys,
                                      std::uint64_t required, const ScheduledReadOptions& options, T& out,
                                      Field&& field) {
  // Set before the first key is read, so that a number, literal, array or object in a key's place,
  // as in {7:1}, ends the read as UnexpectedToken.
  s.refuseValuesInPlaceOfKeys();
  if (auto b = s.beginObject(); !b) return b;
  // Bit i stands for keys[i], which limits a table to 64 names; the longest here has 12.
  std::uint64_t seen = 0;
  std::string_view key;
  while (true) {
    auto more = s.nextKey(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::size_t index = 0;
    while (index < N && keys[index] != key) ++index;
    // The search ran off the table, so no name matched.
    if (index == N) {
      if (options.unknownKeys == ReadMode::Strict) return std::unexpected(Error::UnknownField);
      // The value has to be consumed although its key is ignored, so that the scanner reaches the
      // next key. Broken JSON inside it still ends the read.
      if (auto v = s.skipValue(); !v) return v;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Tested before the value is read, so Refuse stops at the second key whatever follows it.
    // LastWins has no branch of its own: it falls through and reads over the first value.
    if ((seen & bit) != 0) {
      if (options.duplicateKeys == DuplicateKeys::Refuse) return std::unexpected(Error::DuplicateField);
      if (options.duplicateKeys == DuplicateKeys::FirstWins) {
        // A full record as the target sends the dropped value through the same kind checks as a
        // kept one.
        T scratch{};
        if (auto v = field(index, scratch); !v) return v;
        continue;
      }
    }
    if (auto v = field(index, out); !v) return v;
    seen |= bit;
  }
  // This waits for the closing brace because keys may come in any order. With `required` at binary
  // 11 and just the first key seen, the masked value is 01, hence MissingField.
  if ((seen & required) != required) return std::unexpected(Error::MissingField);
  return {};
}

// An array of records, the list growing in the arena as elements come.
template <typename T, typename ReadOne>
std::expected<List<T>, Error> readArray(HistoryArena& arena, JsonScanner& s, ReadOne&& readOne) {
  auto list = readScannedList<T>(arena, s, std::forward<ReadOne>(readOne));
  // A null data pointer is swapped for a zero-byte arena block aligned for T. The block has no
  // room for an element, and the count is left as it was.
  if (list && list->data == nullptr) list->data = static_cast<T*>(arena.allocate(0, alignof(T)));
  return list;
}

// The position is what readOccurrence switches on: "source" is index 2 and so case 2.
constexpr std::array<std::string_view, 8> kOccurrenceKeys = {
    "planned_at_unix_seconds", "triggered_at_unix_seconds", "source", "result", "task_id",
    "reason", "task_outcome", "notification_sent"};

// reason and task_outcome may be null but not left out: all eight bits are required, and cases 5
// and 6 accept null.
std::expected<void, Error> readOccurrence(ScheduledTaskOccurrenceItem& o, JsonScanner& s,
                                          const ScheduledReadOptions& options) {
  return readObject(s, kOccurrenceKeys, bits({0, 1, 2, 3, 4, 5, 6, 7}), options, o,
                    [&](std::size_t i, ScheduledTaskOccurrenceItem& to) -> std::expected<void, Error> {
                      switch (i) {
                        case 0: return setU64(to.plannedAtUnixSeconds, s);
                        case 1: return setU64(to.triggeredAtUnixSeconds, s);
                        case 2: return setText(to.source, s);
                        case 3: return setText(to.result, s);
                        case 4: return setU64(to.taskId, s);
                        case 5: return setOptionalText(to.reason, s);
                        case 6: return setOptionalText(to.taskOutcome, s);
                        // Stands for index 7. A name added to the table needs its own case, or its
                        // value would be read as this flag.
                        default: return setFlag(to.notificationSent, s);
                      }
                    });
}

constexpr std::array<std::string_view, 12> kItemKeys = {
    "id",      "epoch",  "title",  "binding",        "permission_profile",       "input",
    "recurrence", "enabled", "health", "failure_reason", "next_run_at_unix_seconds", "occurrences"};

// Replaces the target as a whole. When last-wins repeats a nested object, nothing of the first
// copy remains: a second "input" without "text" leaves the text absent.
template <typename T>
std::expected<void, Error> assign(T& to, std::expected<T, Error> value) {
  if (!value) return std::unexpected(value.error());
  to = *value;
  return {};
}

std::expected<void, Error> readItem(HistoryArena& arena, ScheduledTaskItem& item, JsonScanner& s,
                                    const ScheduledReadOptions& options) {
  // The lambda must write to `to` and not to the captured `item`, since `to` is the scratch record
  // while a first-wins repeat is being dropped.
  return readObject(s, kItemKeys, bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), options, item,
                    [&](std::size_t i, ScheduledTaskItem& to) -> std::expected<void, Error> {
                      switch (i) {
                        case 0: return setU64(to.id, s);
                        case 1: return setU64(to.epoch, s);
                        case 2: return setText(to.title, s);
                        case 3: return assign(to.binding, readScheduledItemBinding(arena, s, options));
                        case 4: return setText(to.permissionProfile, s);
                        case 5: return assign(to.input, readScheduledItemInput(arena, s, options));
                        case 6: return assign(to.recurrence, readScheduledItemRecurrence(arena, s, options));
                        case 7: return setFlag(to.enabled, s);
                        case 8: return setText(to.health, s);
                        case 9: return setOptionalText(to.failureReason, s);
                        case 10: return setOptionalU64(to.nextRunAtUnixSeconds, s);
                        default: return assign(to.occurrences, readScheduledItemOccurrences(arena, s, options));
                      }
                    });
}

}  // namespace

std::expected<ScheduledItemModelRef, Error> readScheduledItemModelRef(HistoryArena&, JsonScanner& s,
                                                                      const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 2> kKeys = {"source_id", "model_id"};
  ScheduledItemModelRef out;
  auto r = readObject(s, kKeys, bits({0, 1}), options, out, [&](std::size_t i, ScheduledItemModelRef& to) {
    return setText(i == 0 ? to.sourceId : to.modelId, s);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// model_ref is an object in itself, so case 0 runs a nested readObject with its own mask of seen
// keys.
std::expected<ScheduledItemBinding, Error> readScheduledItemBinding(HistoryArena& arena, JsonScanner& s,
                                                                    const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 4> kKeys = {"model_ref", "source_generation", "selection_revision",
                                                            "protocol"};
  ScheduledItemBinding out;
  auto r = readObject(s, kKeys, bits({0, 1, 2, 3}), options, out,
                      [&](std::size_t i, ScheduledItemBinding& to) -> std::expected<void, Error> {
                        switch (i) {
                          case 0: return assign(to.modelRef, readScheduledItemModelRef(arena, s, options));
                          case 1: return setU64(to.sourceGeneration, s);
                          case 2: return setU64(to.selectionRevision, s);
                          default: return setText(to.protocol, s);
                        }
                      });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<ScheduledItemInput, Error> readScheduledItemInput(HistoryArena&, JsonScanner& s,
                                                                const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 2> kKeys = {"kind", "text"};
  ScheduledItemInput out;
  // The mask is 1, for "kind" alone; a missing "text" and a null one give the same absent value.
  auto r = readObject(s, kKeys, bits({0}), options, out, [&](std::size_t i, ScheduledItemInput& to) {
    return i == 0 ? setText(to.kind, s) : setOptionalText(to.text, s);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<ScheduledItemRecurrence, Error> readScheduledItemRecurrence(HistoryArena&, JsonScanner& s,
                                                                          const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 4> kKeys = {"kind", "at_unix_seconds", "start_at_unix_seconds",
                                                            "every_seconds"};
  ScheduledItemRecurrence out;
  // The times are not checked against the kind: {"kind":"once"} is accepted with all three absent.
  auto r = readObject(s, kKeys, bits({0}), options, out,
                      [&](std::size_t i, ScheduledItemRecurrence& to) -> std::expected<void, Error> {
                        switch (i) {
                          case 0: return setText(to.kind, s);
                          case 1: return setOptionalU64(to.atUnixSeconds, s);
                          case 2: return setOptionalU64(to.startAtUnixSeconds, s);
                          default: return setOptionalU64(to.everySeconds, s);
                        }
                      });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<List<ScheduledTaskOccurrenceItem>, Error> readScheduledItemOccurrences(
    HistoryArena& arena, JsonScanner& s, const ScheduledReadOptions& options) {
  return readArray<ScheduledTaskOccurrenceItem>(
      arena, s, [&](ScheduledTaskOccurrenceItem& o) { return readOccurrence(o, s, options); });
}

// Stops after the closing bracket; a caller expecting nothing more must call the scanner's finish.
// options.maxValueBytes is not applied here, so the caller has to give it to the scanner.
std::expected<List<ScheduledTaskItem>, Error> readScheduledTaskItems(HistoryArena& arena, JsonScanner& s,
                                                                     const ScheduledReadOptions& options) {
  return readArray<ScheduledTaskItem>(arena, s,
                                      [&](ScheduledTaskItem& item) { return readItem(arena, item, s, options); });
}

}  // namespace app
