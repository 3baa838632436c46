// The team store: where a team's files live under the teams root, the team document
// "config.json" (`TeamConfig` with its `TeamMember` entries), its writer and its tolerant reader,
// and the two name sanitizers.
//
// Layout (always "/" separators; names are inserted as given, so callers pass sanitized names):
//   <root>/teams/<team>/config.json            the TeamConfig document
//   <root>/teams/<team>/config.json.lock       held while a writer changes an existing config
//   <root>/teams/<team>/inboxes/<agent>.json   one mailbox per agent (mailbox.h)
//   "<path>.tmp" beside any of these           the temp file of atomicWrite
//
// The config is replaced atomically (atomicWrite), so a plain reader sees the old or the new
// document and takes no lock; writers that change an existing config hold its lock file
// (fileLockAcquire with kTeamLockOptions) around read, change and write. readTeamConfig never
// fails loudly: every problem gives none, and each caller maps none to its own error. Session and
// lease ids are not checked here; users check them with parseLeaseId.
//
//   auto config = readTeamConfig(teamConfigPath(root, team));
//   if (!config) return std::unexpected(Error::NoActiveTeam);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/lock_file.h"

namespace engine::tools::teams {

// The longest path a builder gives (the platform's path limit in UTF-8 bytes, NUL included).
inline constexpr std::size_t kTeamPathBufferBytes = 98302;
// Team and member names are cut or refused past this many bytes.
inline constexpr std::size_t kTeamNameMaxBytes = 64;
// teamAgentId's buffer: an id of this many bytes or more does not fit.
inline constexpr std::size_t kTeamAgentIdBufferBytes = 96;
inline constexpr std::string_view kTeamLeadName = "team-lead";
inline constexpr std::string_view kBackendInProcess = "in-process";
inline constexpr std::string_view kBackendProcess = "process";
// The lock options of every team file (config and mailboxes): stale after 10 s, waits from 5 ms
// doubling to 100 ms, 100 retries.
inline constexpr support::LockOptions kTeamLockOptions{};

struct TeamMember {
  std::string agentId;  // "<name>@<team>"
  std::string name;     // sanitized member name
  std::optional<std::string> agentType;
  std::optional<std::string> model;
  std::optional<std::string> color;
  std::int64_t joinedAt = 0;  // Unix ms; 0 when unknown
  std::string cwd;            // may be empty
  std::optional<std::string> worktreePath;
  std::optional<std::string> sessionId;  // the lead's session id
  std::optional<std::string> leaseId;    // the teammate's lease id
  std::string backendType = std::string(kBackendInProcess);
  bool isActive = true;
  std::optional<std::string> mode;
};

// One team's document. Owns its texts; destroying it releases them (no release function).
struct TeamConfig {
  std::string name;
  std::optional<std::string> description;
  std::int64_t createdAt = 0;  // Unix ms
  std::string leadAgentId;     // "team-lead@<team>"
  std::optional<std::string> leadSessionId;
  std::vector<TeamMember> members;  // file order; names unique
};

// The wall clock in Unix milliseconds, as team documents and mailbox stamps store it.
[[nodiscard]] std::int64_t unixNowMs() noexcept;

// Path builders: the empty text when a part is empty or the result would not fit in
// kTeamPathBufferBytes with its terminating zero; callers treat it as a path to nothing.
[[nodiscard]] std::string teamDirPath(std::string_view root, std::string_view team);
[[nodiscard]] std::string teamConfigPath(std::string_view root, std::string_view team);
[[nodiscard]] std::string teamInboxPath(std::string_view root, std::string_view team,
                                        std::string_view agent);
// "<agent>@<team>", or none when it does not fit in kTeamAgentIdBufferBytes with its zero.
[[nodiscard]] std::optional<std::string> teamAgentId(std::string_view agent, std::string_view team);

// The team name of a name given to TeamCreate (the caller has checked 1 to 64 bytes): digits and
// lower-case ASCII letters kept, upper-case lowered, every other byte "-"; the length is kept.
[[nodiscard]] std::string sanitizeTeamName(std::string_view name);
// The member name: the first 64 bytes, ASCII letters, digits and "_" kept, every other byte "-".
[[nodiscard]] std::string sanitizeMemberName(std::string_view name);

// The first member whose name equals the bytes exactly, or null.
[[nodiscard]] const TeamMember* findTeamMember(const std::vector<TeamMember>& members,
                                               std::string_view name) noexcept;
[[nodiscard]] TeamMember* findTeamMember(std::vector<TeamMember>& members,
                                         std::string_view name) noexcept;
// Appends a copy of the member at the end; OutOfMemory leaves the config unchanged.
[[nodiscard]] std::expected<void, Error> appendTeamMember(TeamConfig& config, const TeamMember& member);

// Adds the member to the config at the path under its lock: TeamNotFound when the file is
// missing, its folder is gone or it does not read as a config; SessionMismatch when the config
// names no lead session or another one; DuplicateTeammateName when a member has the name; the
// errors of fileLockAcquire, appendTeamMember and writeTeamConfig.
[[nodiscard]] std::expected<void, Error> addTeamMember(const std::string& configPath,
                                                       std::string_view leadSessionId,
                                                       const TeamMember& member);

// The compact document writeTeamConfig stores (fixed key order, absent optional fields left out).
[[nodiscard]] std::string formatTeamConfig(const TeamConfig& config);
// Reads the config at the path; none for a missing or unreadable file, text that is not a JSON
// object, a "name" or "leadAgentId" that is not a string, two members with one name, or a lack of
// memory. Unknown keys and malformed members are skipped.
[[nodiscard]] std::optional<TeamConfig> readTeamConfig(std::string_view path);
[[nodiscard]] std::optional<TeamConfig> parseTeamConfig(std::string_view text);
// Stores the document with atomicWrite: OutOfMemory, PathTooLong, OpenFailed, WriteFailed or
// RenameFailed, the old file then unchanged.
[[nodiscard]] std::expected<void, Error> writeTeamConfig(const TeamConfig& config, std::string_view path);

}  // namespace engine::tools::teams
