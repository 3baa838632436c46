// The skill source scan: the source roots of one catalog query turned into one complete,
// immutable SkillCatalog.
//
// Every source is a flat skill root: each direct subdirectory holding a "SKILL.md" is one skill
// folder, named by its folder name. Discovery only opens and stats; then the folders are settled
// by name (the same folder path found twice is kept once, the higher rank winning; among folders
// of one name the highest rank wins, and two of the top rank are a "source_conflict"), the
// winners are read whole (skill_folder.h), their SKILL.md parsed and their entries built. A
// problem with one skill becomes one catalog issue and the skill is left out (so are the
// largest skills when the catalog document would pass its 4 MiB, each as a "skill_too_large"
// issue, until it fits); the query itself
// fails only when a root cannot be read consistently (CatalogIncomplete), a limit below is
// exceeded (ResourceLimit), two skills share a policy key digest or a skill_id (CatalogInvalid),
// the scope id is malformed (InvalidScopeId), or memory runs out (OutOfMemory).
//
// | per query                                                    | value      |
// |--------------------------------------------------------------|------------|
// | directory entries examined, over all roots and skill folders | 65,536     |
// | distinct invocation names among the candidates               | 1,024      |
// | files kept over all skills                                   | 16,384     |
// | bytes of files kept over all skills                          | 67,108,864 |
// | namespace and source instance id of a source                 | 128 bytes  |
// | provider id of a source                                      | 1-128 bytes|
//
// A root is an absolute path (a leading "/"); it may itself be a link, but nothing below it is
// ever followed (skill_file_system.h). A missing root adds nothing. Runs on the calling thread
// and keeps no state between queries.
//
//   auto catalog = scanSkillSources(defaultSkillFileSystem(), scopeId, hostToken, sources);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_catalog.h"
#include "engine/skills/skill_entry.h"
#include "engine/skills/skill_file_system.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::uint64_t kQueryMaxSkillNames = 1024;
inline constexpr std::uint64_t kCatalogMaxFiles = 16384;
inline constexpr std::uint64_t kCatalogMaxBytes = 67108864;
inline constexpr std::size_t kSourceMaxTextBytes = 128;

// One skill root of a query, in the order the query lists them.
struct SkillSourceDescriptor {
  std::string rootDirectory;  // absolute
  std::string namespaceToken;  // always empty for now
  std::string providerId;
  std::string sourceInstanceId;
  std::uint32_t rank = 0;
  SkillScope scope = SkillScope::User;
};

// A skill folder found in discovery: its place, its source's rank, and the problem that kept it
// from being examined cleanly, if any (unsupported_entry, resource_unavailable or
// resource_changed).
struct DiscoveredSkill {
  SkillCandidate candidate;
  std::string folderPath;  // root joined with the folder name
  std::uint32_t rank = 0;
  std::optional<IssueReason> discoveryProblem;
};

// An invocation name is 1 to 128 bytes: an ASCII letter, digit or "_", then letters, digits,
// "_", "-" or ":".
[[nodiscard]] bool isValidInvocationName(std::string_view name) noexcept;

// Appends the folder `folderName` of `source` as a candidate, or, when its name is no valid
// invocation name, one "invalid_invocation_name" issue whose subject is the SHA-256 hex of the
// name. May throw std::bad_alloc only.
void addSkillCandidate(const SkillSourceDescriptor& source, std::string_view folderName,
                       std::optional<IssueReason> discoveryProblem, std::vector<DiscoveredSkill>& candidates,
                       std::vector<SkillCatalogIssue>& issues);

// The candidate order: invocation name, rank (higher first), scope ordering name, source root,
// folder name; texts as unsigned bytes, a proper prefix first.
[[nodiscard]] bool skillCandidateLessThan(const DiscoveredSkill& a, const DiscoveredSkill& b) noexcept;

// The catalog of `sources` under the 64-character lower-case hex `scopeId`, its revision taken
// with `hostRevisionToken`, its document written. Nothing survives a failure.
[[nodiscard]] std::expected<SkillCatalog, Error> scanSkillSources(SkillFileSystem& fs, std::string_view scopeId,
                                                                  std::string_view hostRevisionToken,
                                                                  std::span<const SkillSourceDescriptor> sources);

}  // namespace engine::skills
