/*
 * Builds a skill catalog from directory sources in two phases. Discovery lists the roots and notes
 * candidates without reading a SKILL.md; then candidates are deduplicated by path and sorted by
 * name and rank, and only the winner of a name is read and built. A problem in one folder becomes
 * an issue and the scan goes on, while a failing root, a passed query limit or lack of memory ends
 * it with an error. One entry counter runs through both phases. The last steps depend on their
 * order: the document limit can add issues, the issues settle the degraded flag, and revision and
 * document come after both.
 */
#include "engine/skills/skill_scan.h"

#include <algorithm>
#include <new>
#include <unordered_set>
#include <utility>

#include "engine/skills/catalog_revision.h"
#include "engine/skills/skill_catalog_document.h"
#include "engine/skills/skill_definition.h"
#include "engine/skills/skill_folder.h"
#include "engine/support/digest.h"
#include "engine/support/file_io.h"

namespace engine::skills {
namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

bool isLowerHexScopeId(std::string_view id) noexcept {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes an unsigned char and tests ASCII ranges only, so a byte of 0x80 or above fails whatever
// the locale, and names with non-ASCII letters are refused.
bool isNameStart(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A call on a folder that the listing showed failed: gone is a change, anything else leaves the
// folder unavailable.
IssueReason discoveryReason(Error e) noexcept {
  return e == Error::FileNotFound ? IssueReason::ResourceChanged : IssueReason::ResourceUnavailable;
}

// Runs before the source's root is opened. The root must be an absolute path and the provider id
// must not be empty, while the namespace token and source instance id may be.
std::expected<void, Error> checkDescriptor(const SkillSourceDescriptor& source) {
  if (source.rootDirectory.empty() || source.rootDirectory.front() != '/') return fail(Error::CatalogInvalid);
  if (source.namespaceToken.size() > kSourceMaxTextBytes || source.providerId.empty() ||
      source.providerId.size() > kSourceMaxTextBytes || source.sourceInstanceId.size() > kSourceMaxTextBytes)
    return fail(Error::ResourceLimit);
  return {};
}

// What discovery finds in one entry of a root that is a directory: nothing (no SKILL.md), or a
// candidate with or without a problem. The folder handle closes when this returns.
std::expected<std::optional<std::optional<IssueReason>>, Error> examineFolder(SkillFileSystem& fs, int rootFd,
                                                                              std::string_view name) {
  using Found = std::optional<std::optional<IssueReason>>;
  // A folder without SKILL.md: neither a skill nor an issue.
  static constexpr Found kPlainFolder{};
  // The outer optional says whether there is a candidate at all, the inner one whether it has a
  // problem. Found(optional()) is therefore a good candidate, and must not be confused with an
  // empty Found, which drops the folder.
  auto problem = [](IssueReason r) { return Found(std::optional<IssueReason>(r)); };
  auto folder = fs.openDirectoryAt(rootFd, name);
  if (!folder) {
    if (folder.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return problem(discoveryReason(folder.error()));
  }
  // The first of two stats around the look at SKILL.md. If kind, identity or times differ between
  // them, the folder was altered meanwhile and the answer about SKILL.md cannot be relied on.
  auto before = fs.statHandle(folder->get());
  if (!before) {
    if (before.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return problem(discoveryReason(before.error()));
  }
  // The listing or a stat called this entry a directory, so another kind on the open handle means
  // it was replaced in between.
  if (before->kind != EntryKind::Directory) return problem(IssueReason::ResourceChanged);
  auto skillMd = fs.statAt(folder->get(), "SKILL.md");
  if (!skillMd && skillMd.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
  // FileNotFound is let through here on purpose: the absence counts only once the second stat has
  // shown an unchanged folder. Otherwise a folder caught in the middle of an update would vanish
  // without an issue.
  if (!skillMd && skillMd.error() != Error::FileNotFound) return problem(IssueReason::ResourceUnavailable);
  auto after = fs.statHandle(folder->get());
  if (!after) {
    if (after.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return problem(discoveryReason(after.error()));
  }
  if (!sameKindIdentityAndTimes(*before, *after)) return problem(IssueReason::ResourceChanged);
  if (!skillMd) return kPlainFolder;  // no skill, no issue
  // SKILL.md exists but is, for example, a directory: the folder still becomes a candidate and
  // competes for its name, with this problem attached.
  if (skillMd->kind != EntryKind::RegularFile) return problem(IssueReason::UnsupportedEntry);
  return Found(std::optional<IssueReason>());
}

// Lists one root and adds a candidate (or an invalid-name issue) per skill folder in it.
std::expected<void, Error> discoverSource(SkillFileSystem& fs, const SkillSourceDescriptor& source,
                                          std::uint64_t& queryEntries, std::vector<DiscoveredSkill>& candidates,
                                          std::vector<SkillCatalogIssue>& issues) {
  auto root = fs.openRoot(source.rootDirectory);
  if (!root) {
    // A root that does not exist is an empty source, not an error. Other failures to open it end
    // the scan, since a catalog without that source's skills would look complete.
    if (root.error() == Error::FileNotFound) return {};
    return fail(root.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::CatalogIncomplete);
  }
  auto before = fs.statHandle(root->get());
  if (!before || before->kind != EntryKind::Directory) return fail(Error::CatalogIncomplete);
  auto listing = fs.listDirectory(root->get());
  if (!listing) return fail(listing.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::CatalogIncomplete);
  for (;;) {
    auto entry = fs.nextEntry(*listing);
    if (!entry) return fail(entry.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::CatalogIncomplete);
    if (!entry->has_value()) break;
    const std::string name((*entry)->name);
    if (name == "." || name == "..") continue;
    // Counts entries of all kinds, plain files included, and across all sources, so a huge root is
    // stopped even if it holds no skills. Exactly kQueryMaxEntries entries still pass.
    if (++queryEntries > kQueryMaxEntries) return fail(Error::ResourceLimit);
    EntryKind kind = (*entry)->kind;
    // The listing may leave the kind open, and only then is an extra stat spent on the entry.
    if (kind == EntryKind::NotGiven) {
      auto st = fs.statAt(root->get(), name);
      if (!st) {
        if (st.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
        // The kind is still unknown here, so the entry is kept as a candidate with a problem
        // rather than skipped; it can win its name and then be reported.
        addSkillCandidate(source, name, discoveryReason(st.error()), candidates, issues);
        continue;
      }
      kind = st->kind;
    }
    if (kind != EntryKind::Directory) continue;  // files, links and devices of a root are no skills
    auto found = examineFolder(fs, root->get(), name);
    if (!found) return fail(found.error());
    // The first star unwraps the expected, the second the outer optional; what is passed on is the
    // inner optional, empty for a folder without a problem.
    if (found->has_value()) addSkillCandidate(source, name, **found, candidates, issues);
  }
  // Entries added or removed during the listing change the root's times. The list could then mix
  // old and new state, so the whole scan fails instead of returning it.
  auto after = fs.statHandle(root->get());
  if (!after || !sameKindIdentityAndTimes(*before, *after)) return fail(Error::CatalogIncomplete);
  return {};
}

// The issue of a skill left out after it was built.
SkillCatalogIssue issueOfBuiltSkill(const SkillEntry& skill, IssueReason reason) {
  SkillCatalogIssue issue;
  issue.skillPolicyKey = skill.skillPolicyKey;
  issue.subject = skill.skillPolicyKey;
  issue.providerId = skill.providerId;
  issue.sourceInstanceId = skill.sourceInstanceId;
  issue.scope = skill.scope;
  issue.code = IssueCode::InvalidResource;
  issue.reason = reason;
  return issue;
}

// The catalog document is bounded at 4 MiB, and a single skill within its own limits can pass
// that alone (a SKILL.md of 16 MiB whose description is megabytes long). Rather than losing
// every skill of the query to it, the largest skills are left out, each as a "skill_too_large"
// issue, until the document fits. A catalog that fits is left exactly as it is.
std::expected<void, Error> leaveOutSkillsPastTheDocumentLimit(SkillCatalog& catalog,
                                                             std::vector<SkillCatalogIssue>& issues) {
  // The frame: everything but the elements, with a revision of its fixed length.
  SkillCatalog frame;
  frame.catalogScopeId = catalog.catalogScopeId;
  // The real revision is computed from the finished catalog, after this function. Only its length
  // matters for measuring, so 64 filler characters take its place.
  frame.catalogRevision.assign(64, '0');
  // The state is part of the measured text, and "degraded" is one character longer than "healthy".
  frame.degraded = !issues.empty();
  auto total = measureSkillCatalogDocument(frame);
  if (!total) return std::unexpected(total.error());
  std::vector<std::size_t> sizes;
  sizes.reserve(catalog.skills.size());
  for (const SkillEntry& skill : catalog.skills) {
    auto size = measureSkillDocumentElement(skill);
    if (!size) return std::unexpected(size.error());
    // Pushed before the sum below, so the size test there is false for the first skill and adds
    // one separator for each later one: sizes 100, 80 and 60 add 100 + 81 + 61 = 242.
    sizes.push_back(*size);
    *total += *size + (sizes.size() > 1 ? 1 : 0);
  }
  for (std::size_t i = 0; i < issues.size(); ++i) {
    auto size = measureIssueDocumentElement(issues[i]);
    if (!size) return std::unexpected(size.error());
    *total += *size + (i > 0 ? 1 : 0);
  }
  if (*total <= kMaxCatalogDocumentBytes) return {};

  // Largest first; among equal sizes the one found first.
  std::vector<std::size_t> order(catalog.skills.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not skills, so that sizes and leftOut keep matching catalog positions.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::vector<bool> leftOut(catalog.skills.size(), false);
  std::size_t kept = catalog.skills.size();
  for (std::size_t index : order) {
    if (*total <= kMaxCatalogDocumentBytes) break;
    // The total is adjusted, not measured again. With three skills kept and no issues yet,
    // swapping a skill of 900 bytes for an issue of 200 takes off 900 + 1 separator, then adds 200
    // and 1 for the longer state word: 700 bytes less. The issue is measured too because it takes
    // up room in the same document.
    SkillCatalogIssue issue = issueOfBuiltSkill(catalog.skills[index], IssueReason::SkillTooLarge);
    auto size = measureIssueDocumentElement(issue);
    if (!size) return std::unexpected(size.error());
    *total -= sizes[index] + (kept > 1 ? 1 : 0);
    *total += *size + (issues.empty() ? 0 : 1);
    if (issues.empty()) *total += 1;  // "healthy" becomes "degraded"
    --kept;
    // Must come after the tests of issues.empty() above, which need the list as it was before this
    // issue, and after the measuring, since the issue is moved away.
    issues.push_back(std::move(issue));
    leftOut[index] = true;
  }
  std::vector<SkillEntry> remaining;
  remaining.reserve(kept);
  // Walks catalog order, not size order, so the skills that stay keep their sorting by policy key.
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    if (!leftOut[i]) remaining.push_back(std::move(catalog.skills[i]));
  }
  catalog.skills = std::move(remaining);
  return {};
}

// Separates failures that concern one folder, which get a reason and become an issue, from those
// that must end the scan, which get nullopt. An error added to the folder reader ends the whole
// scan until it is listed here.
std::optional<IssueReason> reasonOfBuildFailure(Error e) noexcept {
  switch (e) {
    case Error::FileTooLarge: return IssueReason::FileTooLarge;
    case Error::SkillTooLarge: return IssueReason::SkillTooLarge;
    case Error::TooManyFiles: return IssueReason::TooManyFiles;
    case Error::TooManyEntries: return IssueReason::TooManyEntries;
    case Error::DirectoryTooDeep: return IssueReason::DirectoryTooDeep;
    case Error::PathTooLong: return IssueReason::PathTooLong;
    case Error::UnsupportedEntry: return IssueReason::UnsupportedEntry;
    case Error::ResourceUnavailable: return IssueReason::ResourceUnavailable;
    case Error::ResourceChanged: return IssueReason::ResourceChanged;
    default: return std::nullopt;
  }
}

SkillCatalogIssue issueOf(const DiscoveredSkill& d, IssueCode code, std::optional<IssueReason> reason) {
  SkillCatalogIssue issue;
  issue.skillPolicyKey = d.candidate.invocationName;
  issue.subject = d.candidate.invocationName;
  issue.providerId = d.candidate.providerId;
  issue.sourceInstanceId = d.candidate.sourceInstanceId;
  issue.scope = d.candidate.scope;
  issue.code = code;
  issue.reason = reason;
  return issue;
}

// Reads the winning folder whole and builds its entry. Its failures are the folder reader's,
// ResourceUnavailable when the root or folder cannot be opened again, ResourceChanged when
// SKILL.md is gone, InvalidDefinition, and OutOfMemory.
std::expected<SkillEntry, Error> buildSkill(SkillFileSystem& fs, const DiscoveredSkill& d,
                                            std::uint64_t& queryEntries) {
  SkillFolderContents contents;
  {
    // Discovery has closed its handles, so root and folder are opened again and may have changed
    // since. The enclosing block closes both before the definition is parsed.
    auto root = fs.openRoot(d.candidate.sourceRoot);
    if (!root) return fail(root.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ResourceUnavailable);
    auto folder = fs.openDirectoryAt(root->get(), d.candidate.folderName);
    if (!folder) return fail(folder.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ResourceUnavailable);
    // Gets the same counter that discovery used, so the limit on entries spans the whole query and
    // does not start afresh for a folder.
    auto read = readSkillFolder(fs, folder->get(), queryEntries);
    if (!read) return fail(read.error());
    contents = std::move(*read);
  }
  auto md = std::find_if(contents.files.begin(), contents.files.end(),
                         [](const SkillFile& f) { return f.relativePath == "SKILL.md"; });
  if (md == contents.files.end()) return fail(Error::ResourceChanged);  // it was there at discovery
  auto definition = parseSkillDefinition(md->content, d.candidate.folderName);
  if (!definition) return fail(definition.error());
  return buildSkillEntry(d.candidate, std::move(*definition), std::move(contents));
}

// Folders found twice (the same path under two sources) are kept once: a later one replaces the
// kept one only with a strictly higher rank.
std::vector<DiscoveredSkill> dropDuplicateFolders(std::vector<DiscoveredSkill> found) {
  std::vector<DiscoveredSkill> kept;
  kept.reserve(found.size());
  for (DiscoveredSkill& d : found) {
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const DiscoveredSkill& k) { return k.folderPath == d.folderPath; });
    if (same == kept.end()) {
      // The kept list stays in order of first discovery; a replacement takes over the slot of the
      // folder it replaces.
      kept.push_back(std::move(d));
    } else if (d.rank > same->rank) {
      *same = std::move(d);
    }
  }
  return kept;
}

std::expected<void, Error> checkUnique(const std::vector<SkillEntry>& skills) {
  // The set holds views into the skills' own strings, so the vector must not change while it is in
  // use.
  std::unordered_set<std::string_view> seen;
  for (const SkillEntry& s : skills)
    if (!seen.insert(s.skillPolicyKeyDigest).second) return fail(Error::CatalogInvalid);
  // Emptied in between because digests and ids are separate key spaces: a digest equal to some
  // skill's id is no duplicate.
  seen.clear();
  for (const SkillEntry& s : skills)
    if (!seen.insert(s.skillId).second) return fail(Error::CatalogInvalid);
  return {};
}

std::expected<SkillCatalog, Error> scan(SkillFileSystem& fs, std::string_view scopeId,
                                        std::string_view hostRevisionToken,
                                        std::span<const SkillSourceDescriptor> sources) {
  if (!isLowerHexScopeId(scopeId)) return fail(Error::InvalidScopeId);
  SkillCatalog catalog;
  catalog.catalogScopeId = std::string(scopeId);

  std::uint64_t queryEntries = 0;
  std::vector<DiscoveredSkill> found;
  std::vector<SkillCatalogIssue> issues;
  for (const SkillSourceDescriptor& source : sources) {
    auto checked = checkDescriptor(source);
    if (!checked) return fail(checked.error());
    auto discovered = discoverSource(fs, source, queryEntries, found, issues);
    if (!discovered) return fail(discovered.error());
  }
  // Has to precede the grouping by name. One folder reached through two sources of equal rank
  // would otherwise tie with itself and be reported as a conflict.
  std::vector<DiscoveredSkill> candidates = dropDuplicateFolders(std::move(found));
  // The loop below relies on this order: equal names stand side by side, and the highest rank
  // comes first in its group.
  std::stable_sort(candidates.begin(), candidates.end(), skillCandidateLessThan);

  std::uint64_t namesHandled = 0;
  std::uint64_t filesKept = 0;
  std::uint64_t bytesKept = 0;
  // Takes one group of equal names per round, from first up to but not including end.
  for (std::size_t first = 0; first < candidates.size();) {
    std::size_t end = first + 1;
    while (end < candidates.size() && candidates[end].candidate.invocationName == candidates[first].candidate.invocationName)
      ++end;
    // Tested before counting, so exactly kQueryMaxSkillNames names pass. Names that end as an
    // issue count as well as those that become skills.
    if (namesHandled == kQueryMaxSkillNames) return fail(Error::ResourceLimit);
    ++namesHandled;
    const DiscoveredSkill& winner = candidates[first];
    // Comparing the first two is enough, as ranks fall within a group. Ranks 3, 3, 1 are a
    // conflict and no skill is built for the name; with 3, 1, 1 the first wins and the tie below
    // it does not matter.
    if (end - first >= 2 && candidates[first + 1].rank == winner.rank) {
      issues.push_back(issueOf(winner, IssueCode::SourceConflict, std::nullopt));
    } else if (winner.discoveryProblem) {
      // A winner with a problem is reported and not replaced by the next rank, so a broken folder
      // does not silently bring a lower-ranked skill of the same name into use.
      issues.push_back(issueOf(winner, IssueCode::InvalidResource, winner.discoveryProblem));
    } else {
      auto entry = buildSkill(fs, winner, queryEntries);
      if (!entry) {
        // Tested first because it has an issue code of its own and no reason; reasonOfBuildFailure
        // would return nullopt for it and end the scan.
        if (entry.error() == Error::InvalidDefinition) {
          issues.push_back(issueOf(winner, IssueCode::InvalidDefinition, std::nullopt));
        } else if (auto reason = reasonOfBuildFailure(entry.error())) {
          issues.push_back(issueOf(winner, IssueCode::InvalidResource, reason));
        } else {
          return fail(entry.error());  // OutOfMemory, ResourceLimit
        }
      } else {
        std::uint64_t bytes = 0;
        for (const SkillFile& f : entry->files) bytes += f.content.size();
        // The skill's bytes are compared alone before the sum, so both terms of the addition are
        // within the limit and it cannot wrap. These are limits of the whole catalog, so passing
        // one fails the scan instead of dropping the skill.
        if (filesKept + entry->files.size() > kCatalogMaxFiles || bytes > kCatalogMaxBytes ||
            bytesKept + bytes > kCatalogMaxBytes)
          return fail(Error::ResourceLimit);
        filesKept += entry->files.size();
        bytesKept += bytes;
        catalog.skills.push_back(std::move(*entry));
      }
    }
    first = end;
  }

  // Candidates were ordered by invocation name, the catalog is ordered by policy key. This comes
  // before the document limit, which settles ties between equal sizes by catalog position.
  std::stable_sort(catalog.skills.begin(), catalog.skills.end(), [](const SkillEntry& a, const SkillEntry& b) {
    return a.skillPolicyKey < b.skillPolicyKey;
  });
  auto fitted = leaveOutSkillsPastTheDocumentLimit(catalog, issues);
  if (!fitted) return fail(fitted.error());
  // Sorted only now because the step above may have appended skill_too_large issues.
  std::stable_sort(issues.begin(), issues.end(), issueLessThan);
  auto unique = checkUnique(catalog.skills);
  if (!unique) return fail(unique.error());
  auto copied = copyCatalogIssues(issues);
  if (!copied) return fail(copied.error());
  catalog.issues = std::move(*copied);
  // Set before the two calls below, which take the catalog as it stands; the revision in turn must
  // be in place before the document is written.
  catalog.degraded = !catalog.issues.empty();
  catalog.catalogRevision = computeCatalogRevision(catalog, hostRevisionToken);
  auto document = serializeSkillCatalogDocument(catalog);
  if (!document) return fail(document.error());
  catalog.document = std::move(*document);
  return catalog;
}

}  // namespace

bool isValidInvocationName(std::string_view name) noexcept {
  // The empty name is refused before front() and begin() + 1 are used, which need at least one
  // character. "fmt-2:x" passes, while "-fmt" fails on its first character and "a.b" on the dot.
  if (name.empty() || name.size() > 128 || !isNameStart(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return isNameStart(u) || u == '-' || u == ':';
  });
}

void addSkillCandidate(const SkillSourceDescriptor& source, std::string_view folderName,
                       std::optional<IssueReason> discoveryProblem, std::vector<DiscoveredSkill>& candidates,
                       std::vector<SkillCatalogIssue>& issues) {
  if (!isValidInvocationName(folderName)) {
    SkillCatalogIssue issue;
    // A refused name can hold arbitrary bytes, so the issue carries its hash and not the name. The
    // policy key is left unset, and any discovery problem is dropped, because the name alone
    // already rules the folder out.
    issue.subject = support::sha256Hex(folderName);
    issue.providerId = source.providerId;
    issue.sourceInstanceId = source.sourceInstanceId;
    issue.scope = source.scope;
    issue.code = IssueCode::InvalidInvocationName;
    issues.push_back(std::move(issue));
    return;
  }
  DiscoveredSkill d;
  d.candidate.invocationName = std::string(folderName);
  d.candidate.providerId = source.providerId;
  d.candidate.sourceInstanceId = source.sourceInstanceId;
  d.candidate.folderName = std::string(folderName);
  d.candidate.sourceRoot = source.rootDirectory;
  d.candidate.scope = source.scope;
  // This joined path is the key by which dropDuplicateFolders recognises a folder found under two
  // sources.
  d.folderPath = support::joinPathZ(source.rootDirectory, folderName);
  d.rank = source.rank;
  d.discoveryProblem = discoveryProblem;
  candidates.push_back(std::move(d));
}

bool skillCandidateLessThan(const DiscoveredSkill& a, const DiscoveredSkill& b) noexcept {
  const SkillCandidate& x = a.candidate;
  const SkillCandidate& y = b.candidate;
  if (x.invocationName != y.invocationName) return x.invocationName < y.invocationName;
  // The one key in descending order: "fmt" of rank 1, "fmt" of rank 3 and "lint" of rank 9 sort as
  // fmt 3, fmt 1, lint 9. The keys after it keep the order of equal ranks from depending on how
  // the file system lists a root.
  if (a.rank != b.rank) return a.rank > b.rank;
  if (x.scope != y.scope) return scopeOrderingName(x.scope) < scopeOrderingName(y.scope);
  if (x.sourceRoot != y.sourceRoot) return x.sourceRoot < y.sourceRoot;
  return x.folderName < y.folderName;
}

std::expected<SkillCatalog, Error> scanSkillSources(SkillFileSystem& fs, std::string_view scopeId,
                                                    std::string_view hostRevisionToken,
                                                    std::span<const SkillSourceDescriptor> sources) {
  try {
    // The helpers build strings and vectors freely and let bad_alloc pass; this is the one place
    // that turns it into an error value. Other exceptions are not caught.
    return scan(fs, scopeId, hostRevisionToken, sources);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace engine::skills
