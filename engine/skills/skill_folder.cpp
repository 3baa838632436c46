/*
 * Reads an opened folder tree into memory, or ends at the first problem. walk lists a directory
 * through listEntries, then visits the entries in order, recursing into directories and handing
 * regular files to readFile. One SkillFolderBudget and one query counter go by reference through
 * the whole recursion, so the limits hold for the tree and not per directory. Directories and
 * files are stat'ed before and after their use, and a difference ends the read. The functions
 * outside the unnamed namespace turn std::bad_alloc into an Error.
 */
#include "engine/skills/skill_folder.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/support/file_io.h"
#include "engine/support/text.h"

namespace engine::skills {
namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

// Any failure of a call on an entry that the listing showed is the resource being unavailable;
// running out of memory stays what it is.
Error unavailable(Error e) noexcept { return e == Error::OutOfMemory ? e : Error::ResourceUnavailable; }

// Owns its name, because the listing's view dies at the next nextEntry call.
struct KeptEntry {
  std::string name;
  EntryKind kind = EntryKind::NotGiven;
};

std::string childPath(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : support::joinPathZ(parent, name);
}

std::expected<void, Error> readFile(SkillFileSystem& fs, int dirFd, std::string_view name,
                                    std::string relativePath, SkillFolderBudget& budget,
                                    std::vector<SkillFile>& files) {
  auto file = fs.openFileAt(dirFd, name);
  if (!file) return fail(unavailable(file.error()));
  // The stat is taken on the open descriptor, not on the name, so kind, size and bytes belong to
  // the same file even if the name is replaced meanwhile.
  auto before = fs.statHandle(file->get());
  if (!before) return fail(unavailable(before.error()));
  if (before->kind != EntryKind::RegularFile) return fail(Error::UnsupportedEntry);
  if (before->size > kSkillMaxFileBytes) return fail(Error::FileTooLarge);
  if (++budget.filesRead > kSkillMaxFiles) return fail(Error::TooManyFiles);
  budget.bytesRead += before->size;  // cannot wrap: both terms are at most 32 MiB + 16 MiB here
  if (budget.bytesRead > kSkillMaxBytes) return fail(Error::SkillTooLarge);

  // The limit is one byte above the largest size allowed. A file that had 16,777,216 bytes at its
  // stat and gained one is read whole and fails the size comparison below; one that gained more
  // comes back as TooLarge, which can only mean growth here, as the stat had passed the size.
  auto content = fs.readToEnd(file->get(), before->size, kSkillMaxFileBytes + 1);
  if (!content) {
    if (content.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return fail(content.error() == Error::TooLarge ? Error::ResourceChanged : Error::ResourceUnavailable);
  }
  if (content->size() != before->size) return fail(Error::ResourceChanged);
  auto after = fs.statHandle(file->get());
  if (!after) return fail(unavailable(after.error()));
  // Catches a rewrite that kept the length. Kind and identity need no check, as the descriptor
  // still refers to the same file.
  if (after->size != before->size || after->modifiedNs != before->modifiedNs ||
      after->changedNs != before->changedNs)
    return fail(Error::ResourceChanged);
  files.push_back(SkillFile{std::move(relativePath), std::move(*content), false});
  return {};
}

// The entries of one directory other than "." and "..", counted and checked as they are
// listed, then sorted by name.
std::expected<std::vector<KeptEntry>, Error> listEntries(SkillFileSystem& fs, int dirFd,
                                                         std::string_view relativePath,
                                                         std::uint64_t& queryEntries, SkillFolderBudget& budget) {
  auto listing = fs.listDirectory(dirFd);
  if (!listing) return fail(unavailable(listing.error()));
  std::vector<KeptEntry> kept;
  for (;;) {
    auto entry = fs.nextEntry(*listing);
    if (!entry) return fail(unavailable(entry.error()));
    if (!entry->has_value()) break;
    const std::string_view name = (*entry)->name;
    if (name == "." || name == "..") continue;
    // The query counter is raised first and is not taken back on failure, so an entry that passes
    // both limits reports ResourceLimit.
    if (++queryEntries > kQueryMaxEntries) return fail(Error::ResourceLimit);
    if (++budget.entriesSeen > kSkillMaxEntries) return fail(Error::TooManyEntries);
    if (name.empty() || !support::isValidUtf8(name)) return fail(Error::UnsupportedEntry);
    const std::size_t pathBytes = relativePath.empty() ? name.size() : relativePath.size() + 1 + name.size();
    if (pathBytes > kSkillMaxRelativePathBytes) return fail(Error::PathTooLong);
    kept.push_back(KeptEntry{std::string(name), (*entry)->kind});
  }
  // The file system lists in an order of its own; sorting fixes which problem the walk meets
  // first. The checks in the loop above come earlier, so a bad name is reported before a link that
  // sorts ahead of it.
  std::sort(kept.begin(), kept.end(), [](const KeptEntry& a, const KeptEntry& b) { return a.name < b.name; });
  return kept;
}

std::expected<void, Error> walk(SkillFileSystem& fs, int dirFd, std::string_view relativePath, std::size_t depth,
                                std::uint64_t& queryEntries, SkillFolderBudget& budget,
                                std::vector<std::string>& subdirectories, std::vector<SkillFile>& files) {
  if (depth > kSkillMaxDepth) return fail(Error::DirectoryTooDeep);
  auto before = fs.statHandle(dirFd);
  if (!before) return fail(unavailable(before.error()));
  if (before->kind != EntryKind::Directory) return fail(Error::UnsupportedEntry);

  auto entries = listEntries(fs, dirFd, relativePath, queryEntries, budget);
  if (!entries) return fail(entries.error());
  for (KeptEntry& entry : *entries) {
    std::string path = childPath(relativePath, entry.name);
    // The listed kind is only a hint. Should the entry change before it is opened, the stats on
    // the open descriptors in walk and readFile still decide.
    EntryKind kind = entry.kind;
    if (kind == EntryKind::NotGiven) {
      auto st = fs.statAt(dirFd, entry.name);
      if (!st) return fail(unavailable(st.error()));
      kind = st->kind;
    }
    if (kind == EntryKind::Directory) {
      // A directory at depth 64 may hold files but no directory; refusing here keeps the child out
      // of `subdirectories` and unopened.
      if (depth == kSkillMaxDepth) return fail(Error::DirectoryTooDeep);
      subdirectories.push_back(path);
      auto sub = fs.openDirectoryAt(dirFd, entry.name);
      if (!sub) return fail(unavailable(sub.error()));
      auto walked = walk(fs, sub->get(), path, depth + 1, queryEntries, budget, subdirectories, files);
      if (!walked) return walked;
    } else if (kind == EntryKind::RegularFile) {
      auto read = readFile(fs, dirFd, entry.name, std::move(path), budget, files);
      if (!read) return read;
    } else {
      return fail(Error::UnsupportedEntry);  // links, devices, FIFOs, sockets
    }
  }

  // Taken after the children are read, so the comparison spans the listing and the visits, not
  // just the listing.
  auto after = fs.statHandle(dirFd);
  if (!after) return fail(unavailable(after.error()));
  if (!sameKindIdentityAndTimes(*before, *after)) return fail(Error::ResourceChanged);
  return {};
}

}  // namespace

// What was appended before a failure stays in the two lists, and the lists are left in walk order.
std::expected<void, Error> walkSkillFolder(SkillFileSystem& fs, int dirFd, std::string_view relativePath,
                                           std::size_t depth, std::uint64_t& queryEntries, SkillFolderBudget& budget,
                                           std::vector<std::string>& subdirectories, std::vector<SkillFile>& files) {
  try {
    return walk(fs, dirFd, relativePath, depth, queryEntries, budget, subdirectories, files);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::expected<void, Error> readSkillFile(SkillFileSystem& fs, int dirFd, std::string_view name,
                                         std::string relativePath, SkillFolderBudget& budget,
                                         std::vector<SkillFile>& files) {
  try {
    return readFile(fs, dirFd, name, std::move(relativePath), budget, files);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::expected<SkillFolderContents, Error> readSkillFolder(SkillFileSystem& fs, int folderFd,
                                                          std::uint64_t& queryEntries) {
  try {
    SkillFolderContents contents;
    SkillFolderBudget budget;
    auto walked = walk(fs, folderFd, {}, 0, queryEntries, budget, contents.subdirectories, contents.files);
    if (!walked) return fail(walked.error());
    std::sort(contents.subdirectories.begin(), contents.subdirectories.end());
    // Walk order is not path order: the walk visits the directory "a" before the file "a-b" and so
    // yields "a/x" first, yet "-" sorts before "/", so "a-b" comes first here.
    std::sort(contents.files.begin(), contents.files.end(),
              [](const SkillFile& a, const SkillFile& b) { return a.relativePath < b.relativePath; });
    return contents;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace engine::skills
