// Standing allows written to the agent-tool settings file, so later sessions allow the tool too.
//
// persistAllowRule adds the bare tool name to "permissions"."allow" of
// "<project root>/.zoziri/settings.local.json" (or "<home>/.zoziri/settings.json" without a
// project root), keeping every other member in its order and place; the file is written back in
// compact form followed by a line feed. A missing or empty file gets exactly
// {"permissions":{"allow":["<tool>"]}} and a line feed. The file is replaced through
// replaceUserFile (engine/support/replace_file.h): an interrupted write leaves the old file
// whole, a settings file reached through a symbolic link keeps the link, and a new file is
// created 0644.
//
// A file that cannot be read, or holds anything but a JSON object, is never rewritten.
// Nothing guards the file against other writers: two processes persisting at the same moment
// can lose one of the two additions. Runs on its caller's thread.
//
//   auto path = persistAllowRule(projectRoot, home, "Bash");
//   if (path) printPersistedNotice(*path);
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/permissions/permission_paths.h"
#include "platform/json/value.h"

namespace engine::tools {

// The longest settings path, in bytes.
inline constexpr std::size_t kMaxSettingsPathBytes = 98302;

// Adds toolName to the allow rules of the settings file and returns the file's path.
// Errors: NoTargetPath (the path is longer than kMaxSettingsPathBytes), PathTooLong (longer than
// the file helpers take), ReadFailed (the file exists but cannot be read; left untouched),
// MalformedSettings (not empty and not a JSON object; left untouched), WriteFailed (the file
// cannot be written), OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> persistAllowRule(
    std::optional<std::string_view> projectRoot, std::string_view home, std::string_view toolName);

// Appends a parsed value in compact form: no whitespace, members in their order, numbers as
// their text, strings with the engine's JSON escaping.
void writeCompactJsonValue(std::string& out, const platform::json::Value& value);

// Warns, module "permission", that a standing allow stays session-scoped for want of a home
// directory.
void logPersistSkipped() noexcept;

// The notice that tells the user where the rule went: ESC "[2m" "(persisted to " path ")"
// ESC "[0m" and a line feed.
[[nodiscard]] std::string persistedNoticeText(std::string_view path);

// Writes persistedNoticeText to standard error under the standard-error lock, whatever the
// log level.
void printPersistedNotice(std::string_view path) noexcept;

// What the turn loop does after a standing allow when the run persists them: an empty home logs
// logPersistSkipped; otherwise the rule is persisted (an empty project root counts as none) and
// the notice printed. Returns the settings path, or none when nothing was written; a failure
// is not reported further, since the session allow stays in force either way.
std::optional<std::string> persistStandingAllow(const MatchContext& matchContext,
                                                std::string_view toolName) noexcept;

}  // namespace engine::tools
