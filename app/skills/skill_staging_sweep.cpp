/*
 * Deletes temporary entries that an interrupted skill import left in a folder, recognising them by
 * name alone. Both sweeps first collect the matching names and only then delete, so the folder is
 * not changed while it is being listed. The candidate sweep also spares each name that a recovery
 * in the store refers to. An entry that cannot be deleted is just not counted, and running out of
 * memory ends a sweep with the count reached so far.
 */
#include "app/skills/skill_staging_sweep.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace app::skills {
namespace {

constexpr std::string_view kStagingPrefixes[] = {".skill-preview-", ".skill-import-", ".skill-reimport-"};
constexpr std::string_view kCandidatePrefix = ".skill-candidate-";
constexpr std::size_t kHexDigits = 32;

bool prefixedHex(std::string_view name, std::string_view prefix) {
  // The exact length comes first: ".skill-import-" has 14 characters, so only names of 46 get as
  // far as the digit check.
  if (name.size() != prefix.size() + kHexDigits || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Listing {
  bool staging = false;
  std::vector<std::string> names;
};

// The folder's entries of the swept names, whatever their kind (a half-made unpack may be a
// file or a link as well as a folder).
std::vector<std::string> sweptNames(IoInterface io, int directory, bool staging) {
  // The listing's result is ignored, so names collected before a failure are still swept.
  Listing listing{staging, {}};
  (void)io.operations->listAt(
      io.context, directory,
      [](void* user, Text name, EntryKind) {
        auto& l = *static_cast<Listing*>(user);
        // Copied, because the names are used after the listing has returned.
        if (isSweptSkillTemporaryName(name.view(), l.staging)) l.names.emplace_back(name.view());
      },
      &listing);
  return std::move(listing.names);
}

}  // namespace

bool isSweptSkillTemporaryName(std::string_view name, bool staging) noexcept {
  if (!staging) return prefixedHex(name, kCandidatePrefix);
  return std::any_of(std::begin(kStagingPrefixes), std::end(kStagingPrefixes),
                     [&](std::string_view prefix) { return prefixedHex(name, prefix); });
}

std::size_t sweepSkillStaging(IoInterface io, int stagingDirectory) noexcept {
  if (stagingDirectory < 0) return 0;
  std::size_t removed = 0;
  try {
    for (const std::string& name : sweptNames(io, stagingDirectory, true))
      if (!ui::failed(io.operations->deleteTreeAt(io.context, stagingDirectory, Text(name)))) ++removed;
  } catch (const std::bad_alloc&) {
  }
  return removed;
}

std::size_t sweepOrphanSkillCandidates(IoInterface io, int skillsDirectory, const SkillManagementStore& store) noexcept {
  if (skillsDirectory < 0) return 0;
  std::size_t removed = 0;
  try {
    for (const std::string& name : sweptNames(io, skillsDirectory, false)) {
      // Records without a recovery name no candidate and are passed over.
      const bool named = std::any_of(store.assets.begin(), store.assets.end(), [&](const SkillAssetRecord& a) {
        return a.recovery && a.recovery->candidateEntry == name;
      });
      if (!named && !ui::failed(io.operations->deleteTreeAt(io.context, skillsDirectory, Text(name)))) ++removed;
    }
  } catch (const std::bad_alloc&) {
  }
  return removed;
}

}  // namespace app::skills
