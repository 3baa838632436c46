/*
 * Opens the home and workspace roots, looks for a "skills" folder below each tool's folder, and
 * sorts catalog entries by the source they come from. Discovery runs probeSkillRoot for each tool
 * folder, which calls probeDirectory twice, once per path level, and turns the result into a
 * status. Descriptors pass down as parents, so a parent has to stay open until its child has been
 * probed. The matching and restricting functions at the end touch no files and work on source ids
 * alone.
 */
#include "app/skills/skill_sources.h"

#include <new>

namespace app::skills {
namespace {

// Adds a slash after base only if it lacks one: "/" gives "/.codex/skills" and "/home/u" gives
// "/home/u/.codex/skills". Discovery compares these results as text, so equal folders must be
// spelled alike.
std::string join(std::string_view base, std::string_view a, std::string_view b) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(a).push_back('/');
  out.append(b);
  return out;
}

// A folder opened through the file interface goes back through it.
struct IoClosedFd {
  IoInterface io;
  int fd = -1;
  ~IoClosedFd() {
    if (fd >= 0) (void)io.operations->close(io.context, fd);
  }
};

bool sameFile(const EntryMetadata& a, const EntryMetadata& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}

// Whether the entry first seen as `before` is now gone, no longer a folder, or another file.
// The file interface reports a refused open of a file or a link (ENOTDIR, ELOOP) as IoFailed,
// like a failing disk, so a second look tells the entry changing from the file system failing.
bool entryChanged(IoInterface io, int parent, std::string_view name, const EntryMetadata& before) noexcept {
  EntryMetadata now;
  const PlatformError e = io.operations->statEntryAt(io.context, parent, Text(name), &now);
  if (e == PlatformError::FileNotFound) return true;
  // A second look that fails proves no change, so the caller reports a file system error (reason
  // 0).
  if (ui::failed(e)) return false;
  return now.kind != EntryKind::directory || !sameFile(now, before);
}

}  // namespace

ProbedDirectory probeDirectory(IoInterface io, int parent, std::string_view name) noexcept {
  const IoOperations& ops = *io.operations;
  EntryMetadata before;
  PlatformError e = ops.statEntryAt(io.context, parent, Text(name), &before);
  if (e == PlatformError::FileNotFound) return {-1, kRootMissing};
  if (ui::failed(e)) return {-1, unusableRoot(0)};
  if (before.kind != EntryKind::directory) return {-1, unusableRoot(1)};
  int fd = -1;
  e = ops.openDirectoryNoFollowAt(io.context, parent, Text(name), &fd);
  if (ui::failed(e)) {
    const bool changed = e == PlatformError::FileNotFound || entryChanged(io, parent, name, before);
    return {-1, changed ? unusableRoot(2) : unusableRoot(0)};
  }
  // The name may have been swapped between the look and the open, so the opened handle is compared
  // with the first look before it is handed out.
  EntryMetadata after;
  if (ui::failed(ops.statHandle(io.context, fd, &after))) {
    (void)ops.close(io.context, fd);
    return {-1, unusableRoot(0)};
  }
  if (after.kind == EntryKind::directory && sameFile(after, before)) return {fd, kRootPresent};
  (void)ops.close(io.context, fd);
  // Another folder under the same name gives reason 2, status 3 | (2 << 8) = 515; anything else
  // gives reason 1, status 259.
  return {-1, after.kind == EntryKind::directory ? unusableRoot(2) : unusableRoot(1)};
}

SkillRootStatus probeSkillRoot(IoInterface io, int base, std::string_view ecosystemFolder) noexcept {
  const ProbedDirectory eco = probeDirectory(io, base, ecosystemFolder);
  // Without the outer folder there is nothing to probe below it, so its own status stands for the
  // whole path.
  if (eco.fd < 0) return eco.status;
  const IoClosedFd ecoFd{io, eco.fd};
  const ProbedDirectory skills = probeDirectory(io, eco.fd, "skills");
  // The folder was opened only to prove that it can be; the status is all that is kept.
  if (skills.fd >= 0) (void)io.operations->close(io.context, skills.fd);
  return skills.status;
}

std::expected<CompatSkillRoots, Error> discoverCompatSkillRoots(IoInterface io, std::string_view home,
                                                               std::optional<std::string_view> workspaceRoot,
                                                               CompatSourceFlags flags) noexcept {
  auto homeFd = openSkillRoot(io, home);
  if (!homeFd) return std::unexpected(homeFd.error());
  const IoClosedFd homeDir{io, *homeFd};
  // Holds -1 until the workspace opens, so the destructor closes nothing when there is none.
  IoClosedFd workspaceDir{io};
  if (workspaceRoot) {
    auto ws = openSkillRoot(io, *workspaceRoot);
    if (!ws) return std::unexpected(ws.error());
    workspaceDir.fd = *ws;
  }
  // The function is noexcept, so an allocation failure must be caught here or it would end the
  // process.
  try {
    CompatSkillRoots out;
    // The agents folders are probed whatever the flags say, and only their statuses are recorded,
    // not a source.
    out.statuses[1] = probeSkillRoot(io, homeDir.fd, ".agents");
    if (workspaceRoot) out.statuses[2] = probeSkillRoot(io, workspaceDir.fd, ".agents");
    for (const CompatSkillSource& row : kCompatSkillSources) {
      if ((flags[row.index] & 1) == 0 || (row.workspace && !workspaceRoot)) continue;
      const std::string_view folder = row.tool == 1 ? ".zoziri" : ".codex";
      const SkillRootStatus status = probeSkillRoot(io, row.workspace ? workspaceDir.fd : homeDir.fd, folder);
      out.statuses[3 + row.index] = status;
      if (status != kRootPresent) continue;
      const std::string path = join(row.workspace ? *workspaceRoot : home, folder, "skills");
      bool listed = false;
      // With home and workspace both "/home/u", a workspace row finds the path its user row listed
      // and relabels it. If the user row was skipped, it adds the path itself.
      for (ResolvedSkillSource& s : out.sources) {
        if (s.rootPath != path) continue;
        listed = true;
        if (row.workspace) {
          s.sourceId = row.id;
          s.workspace = true;
        }
      }
      if (!listed) out.sources.push_back({path, row.id, row.workspace});
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The checks run in order and the first that applies decides, so a different name answers 1 before
// the source is looked at.
int matchSkillEntryTarget(bool workspaceCatalog, std::string_view target, const SkillEntrySource& entry) noexcept {
  if (target.empty()) return 2;
  if (entry.name != target) return 1;
  if (entry.providerId != kDirectoryProviderId || entry.contributionId.empty()) return 2;
  if (!findSkillSourceById(workspaceCatalog, entry.sourceInstanceId, entry.workspaceScope).found) return 2;
  if (entry.sourceInstanceId != kAgentsWorkspaceSourceId) return 1;
  return entry.workspaceScope ? 0 : 1;
}

// Compares the contribution id where the entry match compares the name. The empty test keeps an
// empty target from matching an issue with an empty contribution id.
bool matchSkillIssueTarget(bool workspaceCatalog, std::string_view target, const SkillEntrySource& issue) noexcept {
  return !target.empty() && issue.contributionId == target && issue.providerId == kDirectoryProviderId &&
         issue.sourceInstanceId == kAgentsWorkspaceSourceId && issue.workspaceScope &&
         findSkillSourceById(workspaceCatalog, issue.sourceInstanceId, issue.workspaceScope).found;
}

void restrictToPersonalSkills(std::span<RestrictableSkillEntry> entries) noexcept {
  for (RestrictableSkillEntry& e : entries) {
    const std::string_view id = e.source.sourceInstanceId;
    bool personalSource = id == kBuiltinSourceId || id == kAgentsUserSourceId;
    for (const CompatSkillSource& row : kCompatSkillSources) {
      if (!row.workspace && row.id == id) personalSource = true;
    }
    // Can only clear the flag: an entry already disabled stays so, and no entry is removed.
    e.enabled = e.enabled && !e.source.workspaceScope && e.source.providerId == kDirectoryProviderId && personalSource;
  }
}

}  // namespace app::skills
