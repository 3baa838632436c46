/*
 * Walks a skill folder, sorts and hashes what it finds, and reads the front matter of its root
 * definition. The order of a scan matters: the walk checks the entries and records each file's
 * size, the sort fixes the order, and the hash then reopens every file and holds it to the
 * recorded size. Walk, sort and hash all work on one SkillDirectoryScan, which reaches the caller
 * only when every step succeeded. readSkillFrontMatter runs a whole scan first, then opens the
 * definition once more and hands its text to parseSkillFrontMatter.
 */
#include "app/skills/skill_scan.h"

#include <algorithm>
#include <memory>
#include <new>
#include <set>

#include "platform/json/utf8.h"
#include "platform/crypto/sha256.h"

namespace app::skills {

using platform::json::isValidUtf8;
namespace {

constexpr std::size_t kHashChunk = 8192;
// Shared by the walk, the hash and the read of the definition. Opening a FIFO for reading would
// wait for a writer without the non-blocking flag; with it the open returns and the handle's kind
// can be checked.
constexpr std::uint32_t kScanOpenFlags = ui::kIoRead | kIoNoFollow | kIoNonBlock;

struct Listed {
  std::string name;
  EntryKind kind;
};

// Folds ASCII letters only, so the answer does not depend on a locale: "Thumbs.DB" matches,
// "thumbs.db2" already fails on its length.
bool isThumbsDb(std::string_view name) noexcept {
  static constexpr std::string_view kName = "thumbs.db";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  IoInterface io;
  // Stays -1 until an open fills it in place, so a guard whose open never delivered a descriptor
  // closes nothing.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) (void)io.operations->close(io.context, fd);
  }
};

// Serves one scan. The file list, the byte total and sawDefinition_ build up across the whole
// recursion, and after an error the list is left partly filled for the caller to drop.
class Walker {
 public:
  Walker(IoInterface io, SkillDirectoryScan& out) : io_(io), out_(out) {}

  // Goes depth first. Entries are opened by bare name relative to their own folder, while prefix
  // only builds the path from the root: "b" is "b" at the root and "a/b" inside "a". One
  // descriptor per level stays open until the recursion below it returns.
  std::expected<void, Error> walk(int folder, const std::string& prefix, unsigned depth) {
    // The listing is collected whole before any entry is acted on, so nothing is opened or entered
    // from inside the callback.
    std::vector<Listed> entries;
    const PlatformError listed = io_.operations->listAt(
        io_.context, folder,
        [](void* user, Text name, EntryKind kind) {
          static_cast<std::vector<Listed>*>(user)->push_back({std::string(name.view()), kind});
        },
        &entries);
    if (ui::failed(listed)) return std::unexpected(Error::SourceUnavailable);
    for (const Listed& entry : entries) {
      const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      // Version-control and archive folders are skipped whole, whatever they hold.
      if (entry.name == ".git" || entry.name == "__MACOSX") continue;
      // Only the file names are clutter here: a folder called "thumbs.db" is walked like any
      // other. Both skips stand ahead of the path and kind checks, so a link with such a name does
      // not fail the scan.
      if (entry.kind != EntryKind::directory && (entry.name == ".DS_Store" || isThumbsDb(entry.name))) continue;
      // Folders are checked before they are entered, so a bad folder name fails the scan even if
      // the folder is empty.
      auto checked = validateRelativeSkillPath(path);
      if (!checked) return checked;
      if (entry.kind == EntryKind::directory) {
        // The path rules bound the depth: 512 bytes hold at most 256 components.
        FdGuard sub{io_};
        // The root's entries have depth 0, so a folder path of 256 components is opened at depth
        // 255. This bound only acts if the path rules let a longer one through.
        if (depth > 256 || ui::failed(io_.operations->openDirectoryNoFollowAt(io_.context, folder,
                                                                              Text(entry.name), &sub.fd))) {
          return std::unexpected(Error::SourceUnavailable);
        }
        auto inner = walk(sub.fd, path, depth + 1);
        if (!inner) return inner;
        continue;
      }
      if (entry.kind != EntryKind::file) return std::unexpected(Error::UnsupportedEntry);
      auto added = addFile(folder, entry.name, path);
      if (!added) return added;
    }
    return {};
  }

  bool sawDefinition() const noexcept { return sawDefinition_; }

 private:
  std::expected<void, Error> addFile(int folder, const std::string& name, const std::string& path) {
    // Tested before the open, so a 513th file costs no descriptor. Skipped clutter never gets here
    // and does not count.
    if (out_.files.size() >= kMaxSkillFiles) return std::unexpected(Error::FileLimitExceeded);
    FdGuard file{io_};
    if (ui::failed(io_.operations->openAt(io_.context, folder, Text(name), kScanOpenFlags, &file.fd))) {
      // O_NOFOLLOW refuses a link swapped in after the listing with ELOOP.
      EntryKind kind = EntryKind::other;
      std::uint64_t size = 0;
      // A failed open does not tell why. Looking the name up again separates a link or other odd
      // entry from a regular file that could not be opened; if the lookup fails as well, the
      // source counts as unavailable.
      if (!ui::failed(io_.operations->statAt(io_.context, folder, Text(name), &kind, &size)) &&
          kind != EntryKind::file) {
        return std::unexpected(Error::UnsupportedEntry);
      }
      return std::unexpected(Error::SourceUnavailable);
    }
    EntryMetadata meta;
    if (ui::failed(io_.operations->statHandle(io_.context, file.fd, &meta))) {
      return std::unexpected(Error::SourceUnavailable);
    }
    // Asks the opened handle, not the listing: a FIFO that took the file's place opens without
    // waiting and is refused here.
    if (meta.kind != EntryKind::file) return std::unexpected(Error::UnsupportedEntry);
    if (meta.size > kMaxSkillFileBytes) return std::unexpected(Error::FileTooLarge);
    out_.totalBytes += meta.size;  // at most 512 * 16 MiB: no overflow
    if (out_.totalBytes > kMaxSkillTotalBytes) return std::unexpected(Error::TotalSizeExceeded);
    // Compares the whole path, so "sub/SKILL.md" and "skill.md" do not count as the definition.
    if (path == "SKILL.md") sawDefinition_ = true;
    out_.files.push_back({path, meta.size});
    return {};
  }

  IoInterface io_;
  SkillDirectoryScan& out_;
  bool sawDefinition_ = false;
};

// Expects scan.files already sorted, because the digest depends on the order of its input.
// contentHash is set only after every file passed.
std::expected<void, Error> hashFiles(IoInterface io, int root, SkillDirectoryScan& scan) {
  // Its state lives in the object: hashing allocates nothing, so the digest cannot fail.
  platform::crypto::Sha256State hash;
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kHashChunk]);
  for (const SkillFileEntry& entry : scan.files) {
    std::uint8_t length[8];
    std::uint64_t n = entry.path.size();
    // The length marks where the path ends. Without it, path "ab" holding "c" and path "a" holding
    // "bc" would both feed "abc" to the hash.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    hash.update(std::span<const std::uint8_t>(length, 8));
    hash.update(std::string_view(entry.path));
    FdGuard file{io};
    if (ui::failed(io.operations->openAt(io.context, root, Text(entry.path), kScanOpenFlags, &file.fd))) {
      return std::unexpected(Error::SourceUnavailable);
    }
    std::uint64_t offset = 0;
    while (offset < entry.size) {
      // Never asks beyond the recorded size: 16,385 bytes are read as 8,192, 8,192 and 1, and an
      // empty file is not read at all.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, entry.size - offset));
      std::size_t got = 0;
      // Short reads are fine, as offset moves by what arrived. No bytes before the recorded size
      // means the file ended early, and without this test the loop would not end.
      if (ui::failed(io.operations->pread(io.context, file.fd, chunk.get(), want, offset, &got)) || got == 0) {
        return std::unexpected(Error::ReadFailed);
      }
      hash.update(std::span<const std::uint8_t>(chunk.get(), got));
      offset += got;
    }
    EntryMetadata after;
    // The loop stops at the recorded size and so cannot notice growth; this second look does.
    if (ui::failed(io.operations->statHandle(io.context, file.fd, &after)) || after.kind != EntryKind::file ||
        after.size != entry.size) {
      return std::unexpected(Error::ReadFailed);
    }
  }
  scan.contentHash = hash.digest();
  return {};
}

}  // namespace

// clear() would keep the list's buffer. Swapping with an empty temporary hands the buffer to the
// temporary, which frees it at the end of the statement.
void releaseSkillFileList(std::vector<SkillFileEntry>& files) noexcept { std::vector<SkillFileEntry>().swap(files); }

std::expected<SkillDirectoryScan, Error> scanSkillDirectory(IoInterface io, int rootDirectory) noexcept {
  try {
    SkillDirectoryScan scan;
    Walker walker(io, scan);
    auto walked = walker.walk(rootDirectory, std::string(), 0);
    if (!walked) return std::unexpected(walked.error());
    // Comes after the full walk, so a bad entry or an exceeded limit is reported first, and before
    // the hash, so no file content is read for a folder without a definition.
    if (!walker.sawDefinition()) return std::unexpected(Error::SkillDefinitionMissing);
    // Byte order of unsigned bytes, a prefix first: std::string's compare on char_traits<char>
    // compares as unsigned char.
    std::stable_sort(scan.files.begin(), scan.files.end(),
                     [](const SkillFileEntry& a, const SkillFileEntry& b) { return a.path < b.path; });
    auto hashed = hashFiles(io, rootDirectory, scan);
    if (!hashed) return std::unexpected(hashed.error());
    scan.files.shrink_to_fit();
    return scan;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Hyphens are barred only at the ends: "my-skill" and "a--b" pass, "-a" and "a-" do not. The empty
// test must come first, since front() and back() need a character.
bool isValidSkillName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 128 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Reads out.text line by line and fills the name and description fields. The views below point
// into out.text, which must not change while they are in use. After an error the fields may be
// partly set.
std::expected<void, Error> parseSkillFrontMatter(SkillFrontMatter& out) noexcept {
  try {
  const std::string_view text = out.text;
  // Covers the whole text, so a stray 0xFF in the body after the front matter is refused too.
  if (!isValidUtf8(text)) return std::unexpected(Error::InvalidDefinition);
  std::size_t pos = 0;
  bool first = true;
  bool haveName = false;
  bool haveDescription = false;
  out.description.clear();
  for (;;) {
    // The text ran out before a closing line. For "---\nname: x" (11 bytes) pos is 12, one past
    // the end; with a final newline pos equals the size. An empty text passes once and fails the
    // opening line test instead. The check also keeps substr from throwing out_of_range, which the
    // catch below does not take.
    if (pos > text.size() || (pos == text.size() && !first)) return std::unexpected(Error::InvalidDefinition);
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != "---") return std::unexpected(Error::InvalidDefinition);
      first = false;
      continue;
    }
    if (line == "---") break;
    // Indented lines belong to a nested or folded value, so a "name" among them is neither taken
    // nor counted as a second one.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    // Only the first colon splits: "description: a: b" gives "a: b".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trimBlanks(line.substr(0, colon));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    // The size test keeps a lone quote from matching itself as both ends. One pair goes, and
    // blanks inside it stay.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "name") {
      if (haveName || !isValidSkillName(value)) return std::unexpected(Error::InvalidDefinition);
      haveName = true;
      out.invocationName.assign(value);
      out.displayName.assign(value);
    } else if (key == "description") {
      // The limit is in bytes and applies after the quotes are gone.
      if (haveDescription || value.size() > 4096) return std::unexpected(Error::InvalidDefinition);
      haveDescription = true;
      out.description.assign(value);
    }
  }
  if (!haveName) return std::unexpected(Error::InvalidDefinition);
  return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// Each distinct "/"-ended prefix of a file's path is one folder an install makes.
void countFolders(const std::vector<SkillFileEntry>& files, SkillFrontMatter& out) {
  // Holds views into the paths of files, so the list must stay unchanged meanwhile. "a/b/c.md"
  // adds "a" and "a/b" at depth 2; "a/d.md" then adds nothing, leaving two folders.
  std::set<std::string_view> folders;
  for (const SkillFileEntry& f : files) {
    const std::string_view path = f.path;
    std::uint64_t depth = 0;
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
      ++depth;
      folders.insert(path.substr(0, at));
    }
    out.folderDepth = std::max(out.folderDepth, depth);
  }
  out.folderCount = folders.size();
}

}  // namespace

std::expected<SkillFrontMatter, Error> readSkillFrontMatter(IoInterface io, int folder) noexcept {
  try {
    auto scan = scanSkillDirectory(io, folder);
    if (!scan) return std::unexpected(scan.error());
    auto it = std::find_if(scan->files.begin(), scan->files.end(),
                           [](const SkillFileEntry& f) { return f.path == "SKILL.md"; });
    // The scan already refuses a folder without the definition; this keeps the uses of the
    // iterator below valid by themselves.
    if (it == scan->files.end()) return std::unexpected(Error::SkillDefinitionMissing);
    // Must precede the resize, which takes its length from this size.
    if (it->size > kMaxSkillDefinitionBytes) return std::unexpected(Error::DefinitionTooLarge);
    SkillFrontMatter out;
    out.fileCount = scan->files.size();
    out.totalBytes = scan->totalBytes;
    out.contentHash = scan->contentHash;
    countFolders(scan->files, out);
    out.text.resize(static_cast<std::size_t>(it->size));
    FdGuard file{io};
    if (ui::failed(io.operations->openAt(io.context, folder, Text("SKILL.md"), kScanOpenFlags, &file.fd))) {
      return std::unexpected(Error::SourceUnavailable);
    }
    // Serves as both the place in the buffer and the offset in the file, so a short read simply
    // continues where it stopped.
    std::size_t done = 0;
    while (done < out.text.size()) {
      std::size_t got = 0;
      if (ui::failed(io.operations->pread(io.context, file.fd, out.text.data() + done, out.text.size() - done, done,
                                          &got))) {
        return std::unexpected(Error::ReadFailed);
      }
      if (got == 0) return std::unexpected(Error::InvalidDefinition);  // it shrank since the scan
      done += got;
    }
    auto parsed = parseSkillFrontMatter(out);
    if (!parsed) return std::unexpected(parsed.error());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::skills
