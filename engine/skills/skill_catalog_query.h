// The host's skill catalog entries, `querySkillCatalog` and `releaseSkillCatalog`, with what they
// stand on: the workspace layout (the checked, absolute forms of a workspace root, home, state
// root and additional directories), the catalog scope id, and the catalog build.
//
// A query checks the host's record, resolves the workspace root and the home, lists the sources
// (the user's "<home>/.agents/skills" when the home is another directory, the workspace's
// "<root>/.agents/skills", then the host's own sources), scans them on the calling thread under
// the Runtime's build lock, charges the catalog against the Runtime's budget and hands back a box
// (one reference) and a copy of the catalog document. Nothing is handed out on failure.
//
// Paths: absolute means a leading "/"; the absolute form is made lexically (tool_paths.h's
// absolutePath: "." and ".." folded, links not resolved), so roots compare as text. Drive-letter
// and backslash forms are plain relative names here and are refused.
//
// | limit                                                   | value        | status            |
// |---------------------------------------------------------|--------------|-------------------|
// | workspace_root, home, host revision token, path, id     | 1,048,576 B  | 10 ResourceLimit  |
// | all of those texts of one query together                | 4,194,304 B  | 10 ResourceLimit  |
// | host sources                                            | 64           | 10 ResourceLimit  |
// | source id                                               | 1-128 B      | 1 InvalidArgument |
// | workspace root, home, source path, additional directory  | 32,767 B     | 1                 |
//
// The path limit is that of the lexical absolute form (a text above 98,301 bytes is refused
// before it is formed); Linux itself takes at most 4,096 bytes in one call.
//
// Every entry returns its status, the engine error behind it and any fixed text; the facade
// writes out_error from it (`SkillCallOutcome::errorText`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_catalog_registry.h"
#include "engine/skills/skill_entry.h"
#include "engine/skills/skill_file_system.h"
#include "engine/skills/skill_host_records.h"
#include "engine/skills/skill_scan.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::uint64_t kQueryMaxTextBytes = 1048576;
inline constexpr std::uint64_t kQueryMaxTotalTextBytes = 4194304;
inline constexpr std::uint64_t kQueryMaxHostSources = 64;
inline constexpr std::size_t kMaxWorkspacePathBytes = 98301;
inline constexpr std::size_t kWorkspacePathBufferBytes = 98303;
inline constexpr std::string_view kUserSourceInstanceId = "agents.user.default";
inline constexpr std::string_view kWorkspaceSourceInstanceId = "agents.workspace.default";
inline constexpr std::string_view kDirectoryProviderId = "agents.directory";

struct WorkspaceLayoutOptions {
  std::string_view workspaceRoot;
  std::string_view home;       // empty: the canonical workspace root
  std::string_view stateRoot;  // empty: the home joined with ".quarniks"
  std::span<const std::string_view> additionalDirectories;
  std::uint8_t mode = 0;  // 2 bits
};

// A workspace's directories as a Session's tools use them. The home and the state root are kept
// as given (absolute, not folded); the root and the additional directories in absolute form.
struct WorkspaceLayout {
  std::string workspaceRoot;
  std::string home;
  std::string stateRoot;
  std::vector<std::string> additionalDirectories;  // de-duplicated, in input order, none equal to the root
  std::array<bool, 4> flags{};                     // {mode == 1, true, false, true}
  std::uint8_t mode = 0;
};

// InvalidWorkspaceRoot, InvalidWorkspaceHome, InvalidWorkspaceStateRoot,
// InvalidAdditionalDirectory (also for one that cannot be opened as a directory), OutOfMemory.
[[nodiscard]] std::expected<WorkspaceLayout, Error> initWorkspaceLayout(const WorkspaceLayoutOptions& options);

struct ResolvedWorkspaceRoots {
  std::string workspaceRoot;  // absolute form
  std::string home;           // absolute form; the workspace root when none was given
};

// The absolute forms of a root and a home (empty: the root); InvalidWorkspace for any failure
// other than OutOfMemory.
[[nodiscard]] std::expected<ResolvedWorkspaceRoots, Error> resolveWorkspaceLayout(std::string_view root,
                                                                                  std::string_view home);

// HMAC-SHA-256 under the registry's scope key over four length-prefixed texts (a domain, the
// entry table's revision, the root, the home), as 64 lower-case hex characters. Equal roots give
// equal ids on one Runtime; Runtimes with different keys give unrelated ids.
[[nodiscard]] std::string computeCatalogScopeId(const SkillCatalogRegistry& registry,
                                                const ResolvedWorkspaceRoots& roots);

// A host source after the query's checks: its absolute root, its id, and its scope (user or
// workspace, which is also its rank).
struct ValidatedHostSource {
  std::string path;
  std::string id;
  SkillScope scope = SkillScope::User;
};

// True for 1 to 128 bytes, each an ASCII letter or digit or one of "-", ".", "_", ":".
[[nodiscard]] bool isValidSourceId(std::string_view id) noexcept;

// The sources of a query in scan order; InvalidSource for a host source that is empty, not
// absolute, has a bad id, or repeats the path or id of an earlier one (the defaults included).
[[nodiscard]] std::expected<std::vector<SkillSourceDescriptor>, Error> listSkillSources(
    const ResolvedWorkspaceRoots& roots, std::span<const ValidatedHostSource> hostSources);

// Scans the sources under the build lock and returns a handle with one reference, charged
// against the budget. RuntimeUnavailable, ResourceLimit (a full call count, the budget, the
// reference total, or a scan limit), InvalidSource, the scan's errors, OutOfMemory. A catalog
// made before a failure is freed.
[[nodiscard]] std::expected<SkillCatalogHandle*, Error> buildSkillCatalog(
    SkillCatalogRegistry& registry, SkillFileSystem& fs, const ResolvedWorkspaceRoots& roots,
    std::string_view hostRevisionToken, std::span<const ValidatedHostSource> hostSources);

// The host's query. Clears *outCatalog and *outDescriptorJson (where non-null) first; on success
// stores a new box and a malloc'ed copy of the catalog document. `fs` is the file layer the scan
// reads through.
[[nodiscard]] SkillCallOutcome querySkillCatalog(SkillCatalogRegistry* runtime, const SkillCatalogQueryV1* query,
                                                 SkillCatalogBox** outCatalog, AbiBuffer* outDescriptorJson,
                                                 SkillFileSystem& fs = defaultSkillFileSystem()) noexcept;

// Drops the reference the box stands for and frees the box; on a closing Runtime the box stays
// valid and nothing changes.
[[nodiscard]] SkillCallOutcome releaseSkillCatalog(SkillCatalogBox* box) noexcept;

}  // namespace engine::skills
