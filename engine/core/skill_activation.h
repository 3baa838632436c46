// Skill activation: a resolved Skill (skill_resolution.h) made ready to run. Its folder as the
// catalog captured it (every subdirectory and file) is written into a fresh private directory
// "activation-" + 32 lower-case hex digits under the Runtime's temp root; its allowed-tools and
// disallowed-tools rules become a permission overlay, a child of the policy snapshot in force;
// and its body is rendered (renderSkillBody, with the activation directory as the skill's
// directory) into the text the model reads.
//
// Staging never leaves the activation directory: every resource path must be relative,
// non-empty and free of "." and ".." components (and of empty ones), and every directory and
// file is created through the activation directory's descriptor (mkdirat 0700, openat with
// O_NOFOLLOW, files O_CREAT|O_EXCL 0600), so neither a path nor a link planted meanwhile can
// lead a write outside it. A path that fails the rule gives CoreError after the directory is
// removed.
//
// While an Activation lives the temp root counts one more user and its reserved bytes (4,096,
// plus 4,096 + path length per directory, plus 4,096 + path length + content length per file);
// releasing it removes the directory and gives both back. A directory that cannot be removed
// marks the temp root failed (later activations: Unavailable).
//
// activateSkill's errors: UnsupportedFilesystem (no open temp root), ResourceLimit (sizes, the
// root's capacity), Unavailable (a failed root), Aborted (the abort flag, read between the
// steps), RandomUnavailable, OutOfMemory, CoreError (directory creation, staging, counts),
// InvalidPolicy (a rule that does not parse). Every failure undoes what was built, last first.
// Activations of different Sessions may run at once; the temp root's lock guards its counts.
//
//   auto activation = activateSkill(resolved, sessionActivationContext(*session, *session->policySnapshot));
//   if (!activation) return std::unexpected(activation.error());
//   ... (*activation)->body, (*activation)->overlay ...
//   auto released = releaseActivation(std::move(*activation));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/policy_snapshot.h"
#include "engine/core/session.h"
#include "engine/core/skill_resolution.h"
#include "engine/core/temp_root.h"
#include "engine/skills/skill_folder.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::string_view kActivationPrefix = "activation-";
// The fixed part of a reservation, and of each staged directory and file.
inline constexpr std::uint64_t kActivationBaseBytes = 4096;

// What a Skill Run or a Skill tool call hands the activation.
struct ActivationContext {
  // The Runtime's temp root; null gives UnsupportedFilesystem.
  RuntimeTempRoot* tempRoot = nullptr;
  // The Session core's shell policy code: 0 renders every shell block as the disabled marker.
  std::uint8_t shellMode = 0;
  const support::AbortFlag* abortFlag = nullptr;
  // The overlay's parent: the Session's policy snapshot for a Skill Run, the Skill tool layer's
  // current restriction for a tool call. Required.
  PolicySnapshot* parentPolicy = nullptr;
  std::string_view model{};
  // The workspace directory (ZOZIRI_PROJECT_DIR) and the Session id (ZOZIRI_SESSION_ID).
  std::string_view projectDirectory{};
  std::string_view sessionId{};
};

// A Skill's resources as the catalog captured them.
struct SkillResources {
  std::span<const std::string> directories{};  // relative paths, parents before children
  std::span<const skills::SkillFile> files{};
  std::uint64_t expectedDirectories = 0;
  std::uint64_t expectedFiles = 0;
};

struct StagedCounts {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
};

// One activated Skill, owned by its caller until releaseActivation. Not copyable; destroying
// one that was not released releases it (its error is then only logged).
struct Activation {
  Activation() = default;
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
  ~Activation();

  RuntimeTempRoot* tempRoot = nullptr;
  // The activation directory's full path, and whether it was created.
  std::string directory{};
  bool directoryCreated = false;
  std::uint64_t reservedBytes = 0;
  // The reservation (one user, reservedBytes) is held in the temp root.
  bool reservationHeld = false;
  // A child of the context's parent snapshot holding the Skill's rules; its visibleToolNames
  // are the tools the Skill may use. One reference, dropped by the release.
  PolicySnapshot* overlay = nullptr;
  // The rendered body.
  std::string body{};
  std::uint8_t shellMode = 0;
  bool released = false;
};

[[nodiscard]] std::expected<std::unique_ptr<Activation>, Error> activateSkill(const ResolvedSkill& skill,
                                                                             const ActivationContext& context);

// Drops the overlay, removes the directory and gives the reservation back. CoreError when the
// directory could not be removed (the temp root is then marked failed; the reservation is
// given back all the same). Null is allowed.
[[nodiscard]] std::expected<void, Error> releaseActivation(std::unique_ptr<Activation> activation) noexcept;

// The context of an activation on this Session: the Runtime's temp root, the core's shell
// policy code, abort flag, model, workspace root and identity, and `parent` as the overlay's
// parent.
[[nodiscard]] ActivationContext sessionActivationContext(Session& session, PolicySnapshot& parent) noexcept;

// The resources of a catalog entry: its subdirectories and files, counted.
[[nodiscard]] SkillResources skillResourcesOf(const skills::SkillEntry& entry) noexcept;

// Writes the resources below the open directory `directoryFd` as described above: directories
// in list order, then files, the abort flag read before each. Aborted; CoreError for a path
// that breaks the rule or a call that fails; OutOfMemory. Counts what it staged.
[[nodiscard]] std::expected<StagedCounts, Error> stageSkillResources(int directoryFd, const SkillResources& resources,
                                                                     const support::AbortFlag* abortFlag);

// Whether a resource path may be staged: relative, non-empty, and no component empty, "." or
// "..".
[[nodiscard]] bool isStageableResourcePath(std::string_view path) noexcept;

// Under the temp root's lock: one user fewer and `bytes` fewer reserved.
void releaseTempRootReservation(RuntimeTempRoot& root, std::uint64_t bytes) noexcept;

// Removes an activation directory (a direct child of the temp root, by its full path) through
// the root's descriptor; false when that failed, and the root is then marked failed.
[[nodiscard]] bool removeActivationDirectory(RuntimeTempRoot& root, std::string_view path) noexcept;

}  // namespace engine::core
