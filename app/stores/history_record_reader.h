// The reader of the task record: one kind-3 payload into a TaskImage.
//
// The payload is parsed whole first (history_json_reader.h), then read by the record's key
// rules: keys in any order, a duplicate refused in both modes, an unknown key refused in
// strict mode and skipped in lenient mode, missing keys given their defaults
// ("completion_seen_run_id" and "checkpoint" null, "permission_review_delegated" false,
// "approval_revision" 1, "checkpoint_anchor" and "checkpoint_attempt" "none", and the defaults
// of the nested records) or refused with MissingField. The reader checks JSON forms and integer
// widths only; words, lengths, counts and relations are the invariants' (history_invariants.h).
//
// Every text and list of the image is allocated in the arena; the image lives as long as the
// arena and never points into the payload or the Document. The first error ends the read.
#pragma once

#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/history_json_reader.h"
#include "app/stores/history_records.h"
#include "platform/json/document.h"

namespace app {

// Reads one task record. `document` is scratch, reused across reads to keep its buffers.
[[nodiscard]] std::expected<TaskImage, Error> readTaskRecord(HistoryArena& arena, std::string_view payload,
                                                             ReadMode mode, platform::json::Document& document) noexcept;
[[nodiscard]] std::expected<TaskImage, Error> readTaskRecord(HistoryArena& arena, std::string_view payload,
                                                             ReadMode mode) noexcept;

// The nested readers, each over one value of an already parsed payload.
[[nodiscard]] std::expected<List<RunRecord>, Error> readRunRecords(HistoryArena& arena, platform::json::Node value,
                                                                   ReadMode mode) noexcept;
[[nodiscard]] std::expected<List<CompactRecord>, Error> readCompactRecords(HistoryArena& arena,
                                                                           platform::json::Node value,
                                                                           ReadMode mode) noexcept;
[[nodiscard]] std::expected<List<UiHistoryRecord>, Error> readUiHistoryRecords(HistoryArena& arena,
                                                                               platform::json::Node value,
                                                                               ReadMode mode) noexcept;
[[nodiscard]] std::expected<TokenUsage, Error> readTokenUsage(platform::json::Node value, ReadMode mode) noexcept;

}  // namespace app
