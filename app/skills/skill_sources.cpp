#include "app/skills/skill_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace app::skills {
namespace {

std::string join(std::string_view base, std::string_view a, std::string_view b) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(a).push_back('/');
  out.append(b);
  return out;
}

struct ClosedFd {
  int fd = -1;
  ~ClosedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A base folder opened through the file interface goes back through it.
struct IoClosedFd {
  IoInterface io;
  int fd = -1;
  ~IoClosedFd() {
    if (fd >= 0) (void)io.operations->close(io.context, fd);
  }
};

}  // namespace

ProbedDirectory probeDirectory(int parent, std::string_view name) noexcept {
  std::string n;
  try {
    n.assign(name);
  } catch (const std::bad_alloc&) {
    return {-1, unusableRoot(0)};
  }
  struct stat before {};
  if (::fstatat(parent, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return {-1, errno == ENOENT ? kRootMissing : unusableRoot(0)};
  }
  if (!S_ISDIR(before.st_mode)) return {-1, unusableRoot(1)};
  int fd = -1;
  do {
    fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    return {-1, (e == ENOENT || e == ENOTDIR || e == ELOOP) ? unusableRoot(2) : unusableRoot(0)};
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) {
    ::close(fd);
    return {-1, unusableRoot(0)};
  }
  if (S_ISDIR(after.st_mode) && after.st_dev == before.st_dev && after.st_ino == before.st_ino) {
    return {fd, kRootPresent};
  }
  ::close(fd);
  return {-1, S_ISDIR(after.st_mode) ? unusableRoot(2) : unusableRoot(1)};
}

SkillRootStatus probeSkillRoot(int base, std::string_view ecosystemFolder) noexcept {
  const ProbedDirectory eco = probeDirectory(base, ecosystemFolder);
  if (eco.fd < 0) return eco.status;
  const ClosedFd ecoFd{eco.fd};
  const ProbedDirectory skills = probeDirectory(eco.fd, "skills");
  if (skills.fd >= 0) ::close(skills.fd);
  return skills.status;
}

std::expected<CompatSkillRoots, Error> discoverCompatSkillRoots(IoInterface io, std::string_view home,
                                                               std::optional<std::string_view> workspaceRoot,
                                                               CompatSourceFlags flags) noexcept {
  auto homeFd = openSkillRoot(io, home);
  if (!homeFd) return std::unexpected(homeFd.error());
  const IoClosedFd homeDir{io, *homeFd};
  IoClosedFd workspaceDir{io};
  if (workspaceRoot) {
    auto ws = openSkillRoot(io, *workspaceRoot);
    if (!ws) return std::unexpected(ws.error());
    workspaceDir.fd = *ws;
  }
  try {
    CompatSkillRoots out;
    out.statuses[1] = probeSkillRoot(homeDir.fd, ".agents");
    if (workspaceRoot) out.statuses[2] = probeSkillRoot(workspaceDir.fd, ".agents");
    for (const CompatSkillSource& row : kCompatSkillSources) {
      if ((flags[row.index] & 1) == 0 || (row.workspace && !workspaceRoot)) continue;
      const std::string_view folder = row.tool == 1 ? ".zoziri" : ".codex";
      const SkillRootStatus status = probeSkillRoot(row.workspace ? workspaceDir.fd : homeDir.fd, folder);
      out.statuses[3 + row.index] = status;
      if (status != kRootPresent) continue;
      const std::string path = join(row.workspace ? *workspaceRoot : home, folder, "skills");
      bool listed = false;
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

int matchSkillEntryTarget(bool workspaceCatalog, std::string_view target, const SkillEntrySource& entry) noexcept {
  if (target.empty()) return 2;
  if (entry.name != target) return 1;
  if (entry.providerId != kDirectoryProviderId || entry.contributionId.empty()) return 2;
  if (!findSkillSourceById(workspaceCatalog, entry.sourceInstanceId, entry.workspaceScope).found) return 2;
  if (entry.sourceInstanceId != kAgentsWorkspaceSourceId) return 1;
  return entry.workspaceScope ? 0 : 1;
}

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
    e.enabled = e.enabled && !e.source.workspaceScope && e.source.providerId == kDirectoryProviderId && personalSource;
  }
}

}  // namespace app::skills
