#include "app/skills/skill_sources.h"

#include <new>

namespace app::skills {
namespace {

constexpr std::uint16_t kAbsent = 1;
constexpr std::uint16_t kIncluded = 2;
constexpr std::uint16_t kFailed = 3;

std::string join(std::string_view base, std::string_view a, std::string_view b) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(a).push_back('/');
  out.append(b);
  return out;
}

// The status of one source folder: absent, or present and passing (or failing) the root checks.
std::uint16_t probe(IoInterface io, const std::string& path) {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  const PlatformError e = io.operations->statAt(io.context, kIoCurrentDirectory, Text(path), &kind, &size);
  if (e == PlatformError::FileNotFound) return kAbsent;
  auto root = openSkillRoot(io, path);
  if (!root) return kFailed;
  (void)io.operations->close(io.context, *root);
  return kIncluded;
}

std::expected<void, Error> checkRoot(IoInterface io, std::string_view path) {
  auto root = openSkillRoot(io, path);
  if (!root) return std::unexpected(root.error());
  (void)io.operations->close(io.context, *root);
  return {};
}

}  // namespace

std::expected<SkillSourceResolution, Error> resolveSkillSources(IoInterface io, std::string_view home,
                                                                std::optional<std::string_view> workspaceRoot,
                                                                CompatSourceFlags flags) noexcept {
  try {
    if (auto ok = checkRoot(io, home); !ok) return std::unexpected(ok.error());
    if (workspaceRoot) {
      if (auto ok = checkRoot(io, *workspaceRoot); !ok) return std::unexpected(ok.error());
    }
    SkillSourceResolution out;
    out.statuses[1] = probe(io, join(home, ".agents", "skills"));
    if (workspaceRoot) out.statuses[2] = probe(io, join(*workspaceRoot, ".agents", "skills"));
    for (const CompatSkillSource& row : kCompatSkillSources) {
      if ((flags[row.index] & 1) == 0 || (row.workspace && !workspaceRoot)) continue;
      const std::string path = join(row.workspace ? *workspaceRoot : home, row.tool == 1 ? ".zoziri" : ".codex", "skills");
      const std::uint16_t status = probe(io, path);
      out.statuses[3 + row.index] = status;
      if (status != kIncluded) continue;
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
