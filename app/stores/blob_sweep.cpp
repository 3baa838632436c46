/*
 * Supplies the blob store's own rules to the shared folder sweep, sweepContentFolders.
 * sweepFileChangeBlobs collects the referenced identities and the folders to leave alone from the
 * Workbench; sweepFileChangeBlobFolder sorts the identities into a Context and hands over the
 * rules. Of the three callbacks, classify works from the name alone and fills the entry, while
 * accept and expected judge the entry with its size against that Context.
 */
#include "app/stores/blob_sweep.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "app/stores/blob_jobs.h"
#include "app/stores/internal/content_sweep.h"

namespace app {
namespace {

constexpr std::string_view kTempPrefix = ".file-change.";
// 13 for the prefix, 16 digits and 4 for ".tmp".
constexpr std::size_t kTempLength = 33;

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A tuple of references into `e`, to be used only while `e` lives. The sort and the binary search
// must both order by it.
auto key(const ContentEntry& e) { return std::tie(e.taskId, e.first, e.second, e.size, e.digest); }

// Lives on the stack of sweepFileChangeBlobFolder; the rules carry only a plain pointer to it.
struct Context {
  std::uint64_t limit = 0;
  std::vector<ContentEntry> expected;  // sorted
};

// "7-3-<64 digits>.diff" gives first = 7, second = 3 and the digest. The task id and the size
// cannot come from the name and are not set here.
NameClass classify(std::string_view name, ContentEntry& entry) {
  if (name.size() == kTempLength && name.starts_with(kTempPrefix) && name.ends_with(".tmp")) {
    const std::string_view digits = name.substr(kTempPrefix.size(), 16);
    if (std::all_of(digits.begin(), digits.end(), lowerHex)) return NameClass::temporary;
    return NameClass::ignore;
  }
  if (!name.ends_with(".diff")) return NameClass::ignore;
  const std::string_view stem = name.substr(0, name.size() - 5);
  const std::size_t dash1 = stem.find('-');
  if (dash1 == std::string_view::npos) return NameClass::ignore;
  const std::string_view rest = stem.substr(dash1 + 1);
  const std::size_t dash2 = rest.find('-');
  // For "3-<64 digits>" dash2 is 1 and the size 66, so 66 - 1 - 1 = 64.
  if (dash2 == std::string_view::npos || rest.size() - dash2 - 1 != 64) return NameClass::ignore;
  if (!parseDecimalU64(stem.substr(0, dash1), entry.first) || !parseDecimalU64(rest.substr(0, dash2), entry.second) ||
      !decodeHexDigest(rest.substr(dash2 + 1), entry.digest)) {
    return NameClass::ignore;
  }
  // Only the store's own spelling of the name counts (no leading zeros, a lowercase digest).
  // Every name of this shape is still opened and sized first, so a blob-like file that cannot
  // be read ends the sweep whatever its spelling; `accept` then ignores the others.
  FileChangeBlobIdentity id;
  // The name is rebuilt from the parsed values and compared: "07-3-..." parses as 7 and comes back
  // as "7-3-...", so it is not the store's spelling.
  id.runGeneration = entry.first;
  id.changeOrder = entry.second;
  id.digest = entry.digest;
  char built[kBlobNameCapacity];
  const auto n = fileChangeBlobName(id, built, sizeof built);
  if (!n && n.error() != Error::InvalidIdentity) return NameClass::fail;
  entry.ownSpelling = n && std::string_view(built, *n) == name;
  return NameClass::content;
}

bool accept(const void* context, const ContentEntry& e) {
  const auto& c = *static_cast<const Context*>(context);
  return e.ownSpelling && e.first != 0 && e.second != 0 && e.size != 0 && e.size <= c.limit;
}

bool expected(const void* context, const ContentEntry& e) {
  const auto& c = *static_cast<const Context*>(context);
  // The size is part of the key, so a blob with a referenced name but another size is not found.
  return std::binary_search(c.expected.begin(), c.expected.end(), e,
                            [](const ContentEntry& a, const ContentEntry& b) { return key(a) < key(b); });
}

}  // namespace

bool sweepFileChangeBlobFolder(IoInterface io, int storeFolder, const StateAllocator& allocator,
                               std::span<const FileChangeBlobIdentity> referenced,
                               std::span<const std::uint64_t> leaveAlone, std::uint64_t artifactMaxBytes) noexcept {
  Context context;
  context.limit = artifactMaxBytes;
  // The function is noexcept, so a failed vector allocation must be caught here; nothing has been
  // deleted yet.
  try {
    context.expected.reserve(referenced.size());
    for (const FileChangeBlobIdentity& id : referenced) {
      ContentEntry e;
      e.taskId = id.taskId;
      e.first = id.runGeneration;
      e.second = id.changeOrder;
      e.size = id.byteSize;
      e.digest = id.digest;
      context.expected.push_back(e);
    }
  } catch (...) {
    return false;
  }
  std::sort(context.expected.begin(), context.expected.end(),
            [](const ContentEntry& a, const ContentEntry& b) { return key(a) < key(b); });
  SweepRules rules;
  rules.longestName = kBlobNameCapacity;
  rules.perFolderLimit = 16'384;
  rules.totalLimit = 67'108'864;
  rules.classify = classify;
  rules.accept = accept;
  rules.expected = expected;
  rules.context = &context;
  rules.leaveAlone = leaveAlone;
  return sweepContentFolders(io, storeFolder, allocator, rules) == SweepOutcome::finished;
}

void sweepFileChangeBlobs(Workbench& wb) noexcept {
  // Only the low three bits count, and they must be 1. With a history that is not ready, blobs
  // still in use could look unreferenced.
  if ((wb.historyHealth & 7) != 1 || wb.fileChangeBlobs == nullptr || wb.fileChangeBlobs->folder < 0) return;
  FileChangeBlobStore& store = *wb.fileChangeBlobs;
  std::vector<FileChangeBlobIdentity> referenced;
  std::vector<std::uint64_t> kept;
  try {
    for (const TaskSlot& task : wb.tasks) {
      if (task.present == 0) continue;
      for (const RunSlot& run : task.runs) {
        if (run.present == 0) continue;
        for (const FileChange& change : run.fileChanges) {
          if (change.present == 0 || change.hasArtifact == 0) continue;
          FileChangeBlobIdentity id;
          id.taskId = task.id;
          // The generation comes from the artifact itself, not from the run that holds the change.
          id.runGeneration = change.artifact.runGeneration;
          id.changeOrder = change.artifact.changeOrder;
          id.byteSize = change.artifact.byteSize;
          std::memcpy(id.digest.data(), change.artifact.digest, 32);
          referenced.push_back(id);
        }
      }
    }
    // The changes of these tasks are not in wb.tasks, so their blobs would look unreferenced.
    for (const KeptHistoryFrame& frame : wb.keptFrames)
      if (frame.isWorkspace == 0) kept.push_back(frame.entityId);
  } catch (...) {
    // A partly filled list must not reach the sweep: blobs missing from it would be deleted.
    return;
  }
  (void)sweepFileChangeBlobFolder(store.io, store.folder, store.allocator, referenced, kept,
                                  wb.limits.artifactMaxBytes);
}

}  // namespace app
