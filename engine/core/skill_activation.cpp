/*
 * Builds an Activation by taking resources in a fixed order and noting each one on it as soon as
 * it is held. activateSkill reserves bytes in the temp root, makes the directory, stages the
 * resources, builds the policy overlay and last renders the body, which needs the directory's
 * path. The overlay pointer and the flags directoryCreated and reservationHeld tell releaseParts
 * what there is to undo, so one routine serves failWith, releaseActivation and the destructor.
 * Concurrent activations meet in the RuntimeTempRoot, whose counts and state are changed under its
 * lock.
 */
#include "engine/core/skill_activation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <vector>

#include "engine/core/permission_rules.h"
#include "engine/core/remove_tree.h"
#include "engine/core/runtime.h"
#include "engine/support/logger.h"
#include "engine/tools/agents/skill_body.h"
#include "engine/tools/permissions/permission_rules.h"

namespace engine::core {
namespace {

using support::LogLevel;
using support::UniqueFd;

// Compares `more` with the room left before adding, so the sum cannot wrap, and `total` keeps its
// value when the answer is false. With `total` 1 below the maximum, adding 1 succeeds and adding 2
// is refused.
bool addChecked(std::uint64_t& total, std::uint64_t more) noexcept {
  if (total > std::numeric_limits<std::uint64_t>::max() - more) return false;
  total += more;
  return true;
}

// One directory "docs" and one file "docs/a.md" of 5 bytes give 4096 + (4096 + 4) + (4096 + 9 + 5)
// = 12306. A sum that does not fit 64 bits is answered like a lack of capacity.
std::expected<std::uint64_t, Error> reservationSize(const SkillResources& resources) noexcept {
  std::uint64_t size = kActivationBaseBytes;
  for (const std::string& directory : resources.directories) {
    if (!addChecked(size, kActivationBaseBytes) || !addChecked(size, directory.size())) {
      return std::unexpected(Error::ResourceLimit);
    }
  }
  for (const skills::SkillFile& file : resources.files) {
    if (!addChecked(size, kActivationBaseBytes) || !addChecked(size, file.relativePath.size()) ||
        !addChecked(size, file.content.size())) {
      return std::unexpected(Error::ResourceLimit);
    }
  }
  return size;
}

// The check and the update share one hold of the lock, so two activations cannot both be granted
// the same remaining bytes. A refusal changes no count.
std::expected<void, Error> reserve(RuntimeTempRoot& root, std::uint64_t bytes) noexcept {
  std::lock_guard lock(root.lock);
  if (root.state != TempRootState::Open) return std::unexpected(Error::Unavailable);
  // The first test keeps the subtraction from wrapping. With a capacity of 100 and 60 reserved, 40
  // more bytes are granted and 41 are refused.
  if (root.reservedBytes > root.capacityBytes || bytes > root.capacityBytes - root.reservedBytes ||
      root.users == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Error::ResourceLimit);
  }
  root.users += 1;
  root.reservedBytes += bytes;
  return {};
}

void markFailed(RuntimeTempRoot& root) noexcept {
  std::lock_guard lock(root.lock);
  if (root.state == TempRootState::Open) root.state = TempRootState::Failed;
}

// The directory that holds the path's last component, opened through `rootFd` one component at
// a time without following a link; `last` is set to that component. Null on failure.
UniqueFd openParentOf(int rootFd, std::string_view path, std::string_view& last) {
  // A duplicate lets the walk own and hand on a descriptor while the caller's `rootFd` stays open.
  // For a path without a slash, this duplicate is the parent returned.
  UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return {};
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // `last` is a view into `path` and is good only as long as that string. For
      // "docs/deep/note.txt" the loop has opened docs and then deep, and `last` is "note.txt".
      last = path.substr(start);
      return current;
    }
    const std::string component(path.substr(start, slash - start));
    // O_NOFOLLOW guards just the final component of a call, which is why each step opens a single
    // name.
    UniqueFd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return {};
    current = std::move(next);
    start = slash + 1;
  }
}

std::expected<void, Error> stageDirectory(int rootFd, const std::string& path) {
  std::string_view last;
  const UniqueFd parent = openParentOf(rootFd, path, last);
  if (!parent.valid() || ::mkdirat(parent.get(), std::string(last).c_str(), 0700) != 0) {
    support::logCallSite("duvadavaz", LogLevel::Warn, "skill resource directory {} not staged: errno {}", path, errno);
    return std::unexpected(Error::CoreError);
  }
  return {};
}

std::expected<void, Error> stageFile(int rootFd, const skills::SkillFile& file) {
  std::string_view last;
  const UniqueFd parent = openParentOf(rootFd, file.relativePath, last);
  int fd = -1;
  if (parent.valid()) {
    // O_CREAT with O_EXCL fails on any existing name, a link included, so a resource listed twice
    // is an error and not an overwrite.
    fd = ::openat(parent.get(), std::string(last).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    support::logCallSite("duvadavaz", LogLevel::Warn, "skill resource file {} not staged: errno {}", file.relativePath,
                         errno);
    return std::unexpected(Error::CoreError);
  }
  std::string_view rest = file.content;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    // Zero counts as a failure too: with bytes still to write, repeating a call that makes no
    // progress could loop for ever.
    if (wrote <= 0) {
      support::logCallSite("duvadavaz", LogLevel::Warn, "skill resource file {} write failed: errno {}",
                           file.relativePath, errno);
      ::close(fd);
      return std::unexpected(Error::CoreError);
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as staged.
  if (::close(fd) != 0) return std::unexpected(Error::CoreError);
  return {};
}

// The overlay's parsed rules and the names of the parent's tools the Skill keeps.
struct OverlayParts {
  // The texts are views into the SkillDefinition's strings, which must outlive this struct. Each
  // text stands at the same index as its parsed rule.
  std::vector<std::string_view> allowTexts;
  std::vector<tools::PermissionRule> allowRules;
  std::vector<std::string_view> denyTexts;
  std::vector<tools::PermissionRule> denyRules;
  std::vector<std::string_view> toolNames;
};

std::expected<void, Error> parseOverlayRules(const std::vector<std::string>& texts,
                                             std::vector<std::string_view>& outTexts,
                                             std::vector<tools::PermissionRule>& outRules) {
  for (const std::string& text : texts) {
    auto parsed = parseSessionPermissionRule(text);
    if (!parsed || parsed->tool.empty()) return std::unexpected(Error::InvalidPolicy);
    tools::PermissionRule rule;
    rule.tool.assign(parsed->tool);
    rule.specifier.assign(parsed->specifier);
    rule.flags = parsed->anchorOrPrefix;
    rule.kind = parsed->kind;
    outTexts.push_back(text);
    outRules.push_back(std::move(rule));
  }
  return {};
}

// Walks only the parent's list, so a Skill cannot gain a tool the parent does not show. With Read,
// Write, Bash and Grep in the parent, allowed Read, Write and Bash(git status:*), and denied Write
// and Bash(rm:*), the names left are Read and Bash. The full rule lists still go to the child
// snapshot.
std::expected<PolicySnapshot*, Error> buildOverlay(PolicySnapshot& parent, const skills::SkillDefinition& definition) {
  OverlayParts parts;
  if (auto allow = parseOverlayRules(definition.allowedTools, parts.allowTexts, parts.allowRules); !allow) {
    return std::unexpected(allow.error());
  }
  if (auto deny = parseOverlayRules(definition.disallowedTools, parts.denyTexts, parts.denyRules); !deny) {
    return std::unexpected(deny.error());
  }
  const tools::MatchContext noContext{};
  for (std::string_view name : parent.visibleToolNames) {
    // Without allow rules every parent tool starts as kept; with at least one, a tool has to match
    // a rule.
    bool keep = parts.allowRules.empty();
    for (const tools::PermissionRule& rule : parts.allowRules) {
      if (tools::ruleAppliesToTool(rule, noContext, name)) {
        keep = true;
        break;
      }
    }
    // Only whole-tool and MCP denials take a name off the list; narrower ones act per call.
    for (const tools::PermissionRule& rule : parts.denyRules) {
      const bool wholeTool = rule.kind == tools::PermissionRuleKind::All || rule.kind == tools::PermissionRuleKind::McpMatch;
      // Denials come after the allow rules and nothing sets `keep` again, so a denial wins when
      // both name a tool.
      if (wholeTool && tools::ruleAppliesToTool(rule, noContext, name)) keep = false;
    }
    if (keep) parts.toolNames.push_back(name);
  }
  const PolicyOverlayRules rules{
      .allowTexts = parts.allowTexts,
      .allowRules = parts.allowRules,
      .denyTexts = parts.denyTexts,
      .denyRules = parts.denyRules,
  };
  return createChildPolicySnapshot(parent, parts.toolNames, rules);
}

// Undoes what an activation holds, last built first: the overlay, the directory, the
// reservation. False when the directory could not be removed.
bool releaseParts(Activation& activation) noexcept {
  bool removed = true;
  releasePolicySnapshot(activation.overlay);
  activation.overlay = nullptr;
  if (activation.directoryCreated) {
    removed = removeActivationDirectory(*activation.tempRoot, activation.directory);
    activation.directoryCreated = false;
  }
  if (activation.reservationHeld) {
    releaseTempRootReservation(*activation.tempRoot, activation.reservedBytes);
    activation.reservationHeld = false;
  }
  // Set even when the removal failed, so the destructor does not try again.
  activation.released = true;
  return removed;
}

// Returns the error that ended the activation, not a failed removal on the way out;
// removeActivationDirectory has then marked the root failed. It works at any stage, since a part
// not yet taken has its flag still false.
std::unexpected<Error> failWith(Activation& activation, Error error) noexcept {
  (void)releaseParts(activation);
  return std::unexpected(error);
}

}  // namespace

Activation::~Activation() {
  if (released) return;
  if (!releaseParts(*this)) {
    support::logCallSite("duvadavaz", LogLevel::Warn, "activation directory {} left behind", directory);
  }
}

// Tests whole components, so "docs/deep/note.txt" and "a..b" pass, while "docs//x" and "a/" fail
// on an empty component.
bool isStageableResourcePath(std::string_view path) noexcept {
  // A NUL is refused because the system calls take C strings: the name would end there and a
  // different file would be created.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The spans point into `entry`, which must outlive the result and keep its lists unchanged.
SkillResources skillResourcesOf(const skills::SkillEntry& entry) noexcept {
  return SkillResources{
      .directories = entry.subdirectories,
      .files = entry.files,
      .expectedDirectories = entry.subdirectories.size(),
      .expectedFiles = entry.files.size(),
  };
}

// Stops at the first failure and leaves what it has written for the caller to remove. Directories
// go first because stageFile creates none, and docs must be listed before docs/deep because
// mkdirat makes one level at a time.
std::expected<StagedCounts, Error> stageSkillResources(int directoryFd, const SkillResources& resources,
                                                       const support::AbortFlag* abortFlag) {
  try {
    StagedCounts counts;
    for (const std::string& directory : resources.directories) {
      if (support::abortRequested(abortFlag)) return std::unexpected(Error::Aborted);
      if (!isStageableResourcePath(directory)) return std::unexpected(Error::CoreError);
      if (auto staged = stageDirectory(directoryFd, directory); !staged) return std::unexpected(staged.error());
      ++counts.directories;
    }
    for (const skills::SkillFile& file : resources.files) {
      if (support::abortRequested(abortFlag)) return std::unexpected(Error::Aborted);
      if (!isStageableResourcePath(file.relativePath)) return std::unexpected(Error::CoreError);
      if (auto staged = stageFile(directoryFd, file); !staged) return std::unexpected(staged.error());
      ++counts.files;
    }
    return counts;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Both counts stop at zero instead of wrapping; a wrapped value would make reserve refuse every
// later request.
void releaseTempRootReservation(RuntimeTempRoot& root, std::uint64_t bytes) noexcept {
  std::lock_guard lock(root.lock);
  if (root.users > 0) root.users -= 1;
  root.reservedBytes = bytes > root.reservedBytes ? 0 : root.reservedBytes - bytes;
}

bool removeActivationDirectory(RuntimeTempRoot& root, std::string_view path) noexcept {
  const std::string_view prefix = root.path;
  bool removed = false;
  // The slash test tells a child from a sibling with a longer name: "/t/rx/a" starts with the root
  // "/t/r" but has an x where the slash belongs. The size test refuses the root itself, with or
  // without a trailing slash.
  if (path.size() > prefix.size() + 1 && path.starts_with(prefix) && path[prefix.size()] == '/') {
    removed = removeDirectoryTree(root.dirFd.get(), path.substr(prefix.size() + 1)).has_value();
  }
  if (!removed) markFailed(root);
  return removed;
}

std::expected<std::unique_ptr<Activation>, Error> activateSkill(const ResolvedSkill& skill,
                                                               const ActivationContext& context) {
  if (context.tempRoot == nullptr || !context.tempRoot->dirFd.valid()) {
    return std::unexpected(Error::UnsupportedFilesystem);
  }
  if (skill.entry == nullptr || context.parentPolicy == nullptr) return std::unexpected(Error::InvalidArgument);
  RuntimeTempRoot& root = *context.tempRoot;
  const skills::SkillEntry& entry = *skill.entry;
  const SkillResources resources = skillResourcesOf(entry);
  try {
    auto size = reservationSize(resources);
    if (!size) return std::unexpected(size.error());
    auto activation = std::make_unique<Activation>();
    activation->tempRoot = &root;
    activation->reservedBytes = *size;
    if (auto reserved = reserve(root, *size); !reserved) return failWith(*activation, reserved.error());
    activation->reservationHeld = true;
    activation->shellMode = context.shellMode;
    if (support::abortRequested(context.abortFlag)) return failWith(*activation, Error::Aborted);

    auto name = makeRandomHexName(kActivationPrefix);
    if (!name) return failWith(*activation, name.error());
    activation->directory = root.path + "/" + *name;
    if (::mkdirat(root.dirFd.get(), name->c_str(), 0700) != 0) {
      support::logCallSite("duvadavaz", LogLevel::Warn, "mkdirat {} failed: errno {}", activation->directory, errno);
      return failWith(*activation, Error::CoreError);
    }
    // Set only after mkdirat succeeded: if the name had been taken, a flag set earlier would make
    // releaseParts delete a directory this activation did not create.
    activation->directoryCreated = true;
    if (support::abortRequested(context.abortFlag)) return failWith(*activation, Error::Aborted);

    {
      const UniqueFd directoryFd(::openat(root.dirFd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!directoryFd.valid()) return failWith(*activation, Error::CoreError);
      auto staged = stageSkillResources(directoryFd.get(), resources, context.abortFlag);
      if (!staged) {
        const Error error = staged.error();
        return failWith(*activation, error == Error::Aborted || error == Error::OutOfMemory ? error : Error::CoreError);
      }
      if (staged->directories != resources.expectedDirectories || staged->files != resources.expectedFiles) {
        return failWith(*activation, Error::CoreError);
      }
    }

    auto overlay = buildOverlay(*context.parentPolicy, entry.definition);
    if (!overlay) return failWith(*activation, overlay.error());
    activation->overlay = *overlay;

    tools::agents::SkillRenderOptions render;
    render.arguments = skill.arguments;
    render.argumentNames = entry.definition.argumentNames;
    // Rendering has to follow staging, because the body's shell blocks run during it and are given
    // this directory.
    render.skillDirectory = activation->directory;
    render.projectDirectory = context.projectDirectory;
    render.sessionId = context.sessionId;
    render.shell = entry.definition.shell;
    render.shellTimeoutMs = tools::agents::kSkillShellTimeoutMs;
    render.abortFlag = context.abortFlag;
    render.shellDisabled = context.shellMode == 0;
    auto body = tools::agents::renderSkillBody(entry.definition.body, render);
    if (!body) return failWith(*activation, body.error());
    activation->body = std::move(*body);
    // The flag can be raised while the shell blocks run, so it is read once more before the
    // Activation is handed out.
    if (support::abortRequested(context.abortFlag)) return failWith(*activation, Error::Aborted);
    return activation;
  } catch (const std::bad_alloc&) {
    // Unwinding has already destroyed the Activation by now, and its destructor gave back whatever
    // was held.
    return std::unexpected(Error::OutOfMemory);
  }
}

// Takes ownership, so the Activation is destroyed on return; `released` is set by then and the
// destructor does nothing more.
std::expected<void, Error> releaseActivation(std::unique_ptr<Activation> activation) noexcept {
  if (!activation || activation->released) return {};
  if (!releaseParts(*activation)) return std::unexpected(Error::CoreError);
  return {};
}

// The result borrows from the Session and `parent`, so both must outlive its use. Without a
// runtime the temp root is null, which activateSkill refuses; without a core the shell mode stays
// 0 and there is no abort flag.
ActivationContext sessionActivationContext(Session& session, PolicySnapshot& parent) noexcept {
  ActivationContext context;
  context.tempRoot = session.runtime != nullptr ? session.runtime->tempRoot.get() : nullptr;
  context.parentPolicy = &parent;
  if (session.core) {
    SessionCore& core = *session.core;
    context.shellMode = core.shellPolicy;
    context.abortFlag = &core.abortFlag;
    context.model = core.model;
    context.projectDirectory = core.layout.workspaceRoot;
    context.sessionId = core.identity;
  }
  return context;
}

}  // namespace engine::core
