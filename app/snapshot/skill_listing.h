// A skill listing object as the snapshot shows it, for the personal catalog and for each task:
// {"availability","redacted","revision","selectionRevision","skills":[...],"issues":[...]}.
// Every text goes through the masking escaper; "redacted" is also set when a text of the view
// holds a known secret.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/json/json_writers.h"

namespace app::snapshot {

struct SkillListingEntry {
  std::string_view skillId, invocationName, displayName, description;
  const std::string_view* argumentNames = nullptr;
  std::size_t argumentCount = 0;
  std::uint32_t maxValues = 0;
  bool enabled = false;
};

struct SkillListingIssue {
  std::string_view code;            // "invalid_definition", "source_conflict", ...
  std::string_view invocationName;  // empty data(): none
  bool hasInvocationName = false;
};

struct SkillListingView {
  std::uint8_t availability = 0;  // 0 uninitialized, 1 loading, 2 ready, 3 degraded, 4+ unavailable
  bool redacted = false;
  std::string_view revision;
  std::uint64_t selectionRevision = 0;
  const SkillListingEntry* skills = nullptr;
  std::size_t skillCount = 0;
  const SkillListingIssue* issues = nullptr;
  std::size_t issueCount = 0;
};

// What the listing writer asks of its caller for the texts: whether a text holds a known secret,
// and a text written as one masked JSON string (a failure is returned unchanged).
struct SkillListingTextCallbacks {
  void* context = nullptr;
  bool (*containsKnownSecret)(void* context, std::string_view text) noexcept = nullptr;
  std::expected<void, Error> (*writeJsonEscaped)(void* context, OutputSink& sink,
                                                 std::string_view text) noexcept = nullptr;
};

// The text callbacks over the masking set of `masking` (null: nothing is masked, no text holds
// a secret).
[[nodiscard]] SkillListingTextCallbacks workbenchTextCallbacks(const Workbench* masking) noexcept;

// "revision" and "selectionRevision" are written only while ready or degraded, else null. A fixed
// piece the sink cannot take fails with SnapshotTooLarge; a text callback's error ends the writing
// and is returned unchanged.
[[nodiscard]] std::expected<void, Error> writeSkillListing(const SkillListingTextCallbacks& text, OutputSink& sink,
                                                           const SkillListingView& view) noexcept;
// The same over the masking set of `masking`.
[[nodiscard]] std::expected<void, Error> writeSkillListing(const Workbench* masking, OutputSink& sink,
                                                           const SkillListingView& view) noexcept;

// The listing writer a snapshot member is handed, as the application's renderer callback with its
// context: 0, or SnapshotTooLarge for any failure.
struct SkillListingWriter {
  void* context = nullptr;
  std::uint16_t (*write)(void* context, OutputSink& sink, const SkillListingView& view) noexcept = nullptr;
};

// Writes `view` through `writer`; a writer without a callback (a snapshot built without the
// application's callbacks) writes over the masking set of `masking`. SnapshotTooLarge.
[[nodiscard]] std::expected<void, Error> writeSkillListingWith(const SkillListingWriter& writer,
                                                               const Workbench* masking, OutputSink& sink,
                                                               const SkillListingView& view) noexcept;

}  // namespace app::snapshot
