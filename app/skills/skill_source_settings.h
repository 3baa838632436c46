// "skill-sources.json": the four compatibility source switches with a revision, in one small
// file of the skill store folder.
//
// The file is exactly {"schema":1,"revision":N,"sources":{"compat.zoziri.user":B,
// "compat.zoziri.workspace":B,"compat.codex.user":B,"compat.codex.workspace":B}} and a line
// feed. The reader never fails as a function: every problem is an outcome (absent, with or
// without an I/O error; malformed; unsupported schema; too large, over 4,096 bytes). A file that
// changes while it is read (its size, inode or change time moves) reads as an I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

inline constexpr std::string_view kSkillSourcesFileName = "skill-sources.json";
inline constexpr std::size_t kMaxSkillSourcesBytes = 4096;

struct SkillSourceSettings {
  std::uint64_t revision = 0;
  CompatSourceFlags sources{};  // 0 or 1 per row, in table order

  friend bool operator==(const SkillSourceSettings&, const SkillSourceSettings&) = default;
};

enum class SkillSourcesReadOutcome : std::uint8_t { absent, loaded, malformed, unsupportedSchema, tooLarge };

struct SkillSourcesReadResult {
  SkillSourceSettings settings;
  SkillSourcesReadOutcome outcome = SkillSourcesReadOutcome::absent;
  // Outcome absent only: 0 (no file) or what made an existing file unreadable (ReadFailed,
  // UnsupportedEntry, OutOfMemory).
  std::optional<Error> error;
};

[[nodiscard]] SkillSourcesReadResult loadSkillSourcesFile(IoInterface io, int directory) noexcept;

// The document rules: InvalidSettings (malformed) or UnsupportedSchema.
[[nodiscard]] std::expected<SkillSourceSettings, Error> parseSkillSourcesDocument(std::string_view bytes) noexcept;

// The file's exact text for a revision and sources into out (at least 4,096 bytes);
// InvalidSettings for revision 0.
[[nodiscard]] std::expected<std::string_view, Error> formatSkillSourcesDocument(char* out, std::size_t capacity,
                                                                                std::uint64_t revision,
                                                                                const CompatSourceFlags& sources) noexcept;

// The durable write: WriteFailed, PersistenceOutcomeUnknown, or InvalidSettings for revision 0.
[[nodiscard]] std::expected<void, Error> writeSkillSourcesFile(IoInterface io, int directory, std::uint64_t revision,
                                                               const CompatSourceFlags& sources) noexcept;

// Reads a canonical decimal u64: digits only, no leading zero ("0" alone allowed), within u64.
[[nodiscard]] std::optional<std::uint64_t> parseCanonicalDecimal(std::string_view text) noexcept;

}  // namespace app::skills
