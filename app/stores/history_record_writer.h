// The writers of the task record and everything inside it: every key of each record, in the
// record's fixed order, exactly once; absent values as null; through a HistoryJsonWriter, so
// nothing is allocated. Each returns the writer's first error (NoSpaceLeft when the buffer ran
// out); what was written so far is the caller's to discard.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_records.h"

namespace app {

// One task record object: the 22 keys, the runs, compacts and UI history inside.
[[nodiscard]] std::expected<void, Error> writeTaskRecordJson(HistoryJsonWriter& writer, const TaskImage& task) noexcept;
// One run record object (29 keys) with its input, tool rows and file changes.
[[nodiscard]] std::expected<void, Error> writeRunRecordJson(HistoryJsonWriter& writer, const RunRecord& run) noexcept;
[[nodiscard]] std::expected<void, Error> writeTokenUsageJson(HistoryJsonWriter& writer, const TokenUsage& usage) noexcept;
[[nodiscard]] std::expected<void, Error> writeLineColumnJson(HistoryJsonWriter& writer, std::uint32_t line,
                                                             std::uint32_t column) noexcept;

}  // namespace app
