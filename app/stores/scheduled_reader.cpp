#include "app/stores/scheduled_reader.h"

#include <array>
#include <limits>
#include <new>

namespace app {
namespace json = platform::json;
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t bits(std::initializer_list<int> indexes) {
  std::uint64_t out = 0;
  for (const int i : indexes) out |= std::uint64_t{1} << i;
  return out;
}

std::expected<ByteText, Error> readText(json::Node value) {
  const auto s = value.asString();
  if (!s) return std::unexpected(Error::UnexpectedToken);
  // An empty string is present: point at a non-null empty text.
  return ByteText{s->data() == nullptr ? "" : s->data(), s->size()};
}

std::expected<ByteText, Error> readOptionalText(json::Node value) {
  if (value.isNull()) return ByteText{};
  return readText(value);
}

std::expected<void, Error> setU64(std::uint64_t& out, json::Node value) {
  auto v = readHistoryUnsigned(value, kU64Max);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

std::expected<void, Error> setOptionalU64(OptionalU64& out, json::Node value) {
  if (value.isNull()) {
    out = {};
    return {};
  }
  auto v = readHistoryUnsigned(value, kU64Max);
  if (!v) return std::unexpected(v.error());
  out = {*v, 1};
  return {};
}

std::expected<void, Error> setText(ByteText& out, std::expected<ByteText, Error> text) {
  if (!text) return std::unexpected(text.error());
  out = *text;
  return {};
}

std::expected<void, Error> setFlag(std::uint8_t& out, json::Node value) {
  auto b = readHistoryBool(value);
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// Array reading: the list sized once from the element count, elements read in order.
template <typename T, typename ReadOne>
std::expected<List<T>, Error> readArray(HistoryArena& arena, json::Node value, ReadOne&& readOne) {
  if (!value.isArray()) return std::unexpected(Error::UnexpectedToken);
  const std::size_t n = value.size();
  auto* data = static_cast<T*>(arena.allocate(n * sizeof(T), alignof(T)));
  if (data == nullptr) return std::unexpected(Error::OutOfMemory);
  std::size_t i = 0;
  for (const json::Node element : value.elements()) {
    T* item = new (data + i) T{};
    if (auto r = readOne(*item, element); !r) return std::unexpected(r.error());
    ++i;
  }
  return List<T>{data, n};
}

constexpr std::array<std::string_view, 8> kOccurrenceKeys = {
    "planned_at_unix_seconds", "triggered_at_unix_seconds", "source", "result", "task_id",
    "reason", "task_outcome", "notification_sent"};

std::expected<void, Error> readOccurrence(ScheduledTaskOccurrenceItem& o, json::Node value,
                                          const ScheduledReadOptions& options) {
  return readHistoryObject(value, kOccurrenceKeys, bits({0, 1, 2, 3, 4, 5, 6, 7}), options.unknownKeys,
                           [&](std::size_t i, json::Node v) -> std::expected<void, Error> {
                             switch (i) {
                               case 0: return setU64(o.plannedAtUnixSeconds, v);
                               case 1: return setU64(o.triggeredAtUnixSeconds, v);
                               case 2: return setText(o.source, readText(v));
                               case 3: return setText(o.result, readText(v));
                               case 4: return setU64(o.taskId, v);
                               case 5: return setText(o.reason, readOptionalText(v));
                               case 6: return setText(o.taskOutcome, readOptionalText(v));
                               default: return setFlag(o.notificationSent, v);
                             }
                           });
}

constexpr std::array<std::string_view, 12> kItemKeys = {
    "id",      "epoch",  "title",  "binding",        "permission_profile",       "input",
    "recurrence", "enabled", "health", "failure_reason", "next_run_at_unix_seconds", "occurrences"};

std::expected<void, Error> readItem(HistoryArena& arena, ScheduledTaskItem& item, json::Node value,
                                    const ScheduledReadOptions& options) {
  return readHistoryObject(
      value, kItemKeys, bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), options.unknownKeys,
      [&](std::size_t i, json::Node v) -> std::expected<void, Error> {
        switch (i) {
          case 0: return setU64(item.id, v);
          case 1: return setU64(item.epoch, v);
          case 2: return setText(item.title, readText(v));
          case 3: {
            auto b = readScheduledItemBinding(v, options);
            if (!b) return std::unexpected(b.error());
            item.binding = *b;
            return {};
          }
          case 4: return setText(item.permissionProfile, readText(v));
          case 5: {
            auto in = readScheduledItemInput(v, options);
            if (!in) return std::unexpected(in.error());
            item.input = *in;
            return {};
          }
          case 6: {
            auto r = readScheduledItemRecurrence(v, options);
            if (!r) return std::unexpected(r.error());
            item.recurrence = *r;
            return {};
          }
          case 7: return setFlag(item.enabled, v);
          case 8: return setText(item.health, readText(v));
          case 9: return setText(item.failureReason, readOptionalText(v));
          case 10: return setOptionalU64(item.nextRunAtUnixSeconds, v);
          default: {
            auto list = readScheduledItemOccurrences(arena, v, options);
            if (!list) return std::unexpected(list.error());
            item.occurrences = *list;
            return {};
          }
        }
      });
}

}  // namespace

std::expected<ScheduledItemModelRef, Error> readScheduledItemModelRef(json::Node value,
                                                                      const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 2> kKeys = {"source_id", "model_id"};
  ScheduledItemModelRef out;
  auto r = readHistoryObject(value, kKeys, bits({0, 1}), options.unknownKeys,
                             [&](std::size_t i, json::Node v) {
                               return setText(i == 0 ? out.sourceId : out.modelId, readText(v));
                             });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<ScheduledItemBinding, Error> readScheduledItemBinding(json::Node value,
                                                                    const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 4> kKeys = {"model_ref", "source_generation", "selection_revision",
                                                            "protocol"};
  ScheduledItemBinding out;
  auto r = readHistoryObject(value, kKeys, bits({0, 1, 2, 3}), options.unknownKeys,
                             [&](std::size_t i, json::Node v) -> std::expected<void, Error> {
                               switch (i) {
                                 case 0: {
                                   auto m = readScheduledItemModelRef(v, options);
                                   if (!m) return std::unexpected(m.error());
                                   out.modelRef = *m;
                                   return {};
                                 }
                                 case 1: return setU64(out.sourceGeneration, v);
                                 case 2: return setU64(out.selectionRevision, v);
                                 default: return setText(out.protocol, readText(v));
                               }
                             });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<ScheduledItemInput, Error> readScheduledItemInput(json::Node value, const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 2> kKeys = {"kind", "text"};
  ScheduledItemInput out;
  auto r = readHistoryObject(value, kKeys, bits({0}), options.unknownKeys, [&](std::size_t i, json::Node v) {
    return i == 0 ? setText(out.kind, readText(v)) : setText(out.text, readOptionalText(v));
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<ScheduledItemRecurrence, Error> readScheduledItemRecurrence(json::Node value,
                                                                          const ScheduledReadOptions& options) {
  static constexpr std::array<std::string_view, 4> kKeys = {"kind", "at_unix_seconds", "start_at_unix_seconds",
                                                            "every_seconds"};
  ScheduledItemRecurrence out;
  auto r = readHistoryObject(value, kKeys, bits({0}), options.unknownKeys,
                             [&](std::size_t i, json::Node v) -> std::expected<void, Error> {
                               switch (i) {
                                 case 0: return setText(out.kind, readText(v));
                                 case 1: return setOptionalU64(out.atUnixSeconds, v);
                                 case 2: return setOptionalU64(out.startAtUnixSeconds, v);
                                 default: return setOptionalU64(out.everySeconds, v);
                               }
                             });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<List<ScheduledTaskOccurrenceItem>, Error> readScheduledItemOccurrences(
    HistoryArena& arena, json::Node value, const ScheduledReadOptions& options) {
  return readArray<ScheduledTaskOccurrenceItem>(
      arena, value, [&](ScheduledTaskOccurrenceItem& o, json::Node v) { return readOccurrence(o, v, options); });
}

std::expected<List<ScheduledTaskItem>, Error> readScheduledTaskItems(HistoryArena& arena, json::Node items,
                                                                     const ScheduledReadOptions& options) {
  return readArray<ScheduledTaskItem>(
      arena, items, [&](ScheduledTaskItem& item, json::Node v) { return readItem(arena, item, v, options); });
}

}  // namespace app
