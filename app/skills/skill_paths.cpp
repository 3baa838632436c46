/*
 * Checks skill paths and names as text, sorts source ids by catalog and scope, and opens or looks
 * at skill folders through the caller's table of file operations. The text checks come first, so a
 * malformed path or name is refused without a file-system call. Both opening functions read the
 * final path back from the new descriptor and close it when a later step fails; on success the
 * caller owns it. No state is kept between calls.
 */
#include "app/skills/skill_paths.h"

#include <memory>
#include <new>

#include "platform/json/utf8.h"

namespace app::skills {

using platform::json::isValidUtf8;
namespace {

// Changes only a to z. Other bytes, those of multi-byte UTF-8 characters included, pass through,
// and the locale plays no part.
char asciiUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

// The part of a component before its first dot names a device on some systems (CON, COM1):
// such names cannot be created there, so a portable skill never holds them.
bool isReservedDeviceName(std::string_view component) noexcept {
  // Without a dot find gives npos and substr keeps the whole component, so "aux" and "aux.txt"
  // both have the stem "aux".
  const std::string_view stem = component.substr(0, component.find('.'));
  for (std::string_view name : {"AUX", "CON", "NUL", "PRN"}) {
    if (equalsIgnoringAsciiCase(stem, name)) return true;
  }
  // Four bytes ending in 1 to 9: "com1" goes on to the prefix test, "com0" fails the digit range
  // and "lpt10" fails the length.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view head = stem.substr(0, 3);
    if (equalsIgnoringAsciiCase(head, "COM") || equalsIgnoringAsciiCase(head, "LPT")) return true;
  }
  return false;
}

bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Pure text check behind both public path rules, which differ only in maxBytes. The limit counts
// bytes, not characters.
std::expected<void, Error> checkRelativePath(std::string_view path, std::size_t maxBytes) noexcept {
  if (path.empty() || path.size() > maxBytes || !isValidUtf8(path)) return std::unexpected(Error::InvalidPath);
  if (path.front() == '/') return std::unexpected(Error::InvalidPath);
  // A NUL would cut the path short for C string calls, and a backslash separates folders on
  // Windows, where "a\b" would become two components.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::unexpected(Error::InvalidPath);
  }
  std::size_t start = 0;
  for (;;) {
    // Empty components show up here: in "a//b" the second search starts at 2 and finds the slash
    // at 2, so the component has length 0. In "a/" start becomes 2, the size of the path, which
    // substr still accepts and answers with an empty view.
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component.size() > kMaxSkillEntryBytes) return std::unexpected(Error::InvalidPath);
    if (component == "." || component == "..") return std::unexpected(Error::InvalidPath);
    // back() needs a non-empty component, which the test above ensures. Windows drops trailing
    // dots and spaces, so "a." and "a" would collide there.
    if (component.back() == ' ' || component.back() == '.') return std::unexpected(Error::InvalidPath);
    if (isReservedDeviceName(component)) return std::unexpected(Error::InvalidPath);
    // A drive prefix ("C:") would make the path absolute or drive-relative elsewhere.
    if (component.size() >= 2 && isAsciiLetter(component[0]) && component[1] == ':') {
      return std::unexpected(Error::InvalidPath);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

bool isAbsoluteUtf8(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos && isValidUtf8(path);
}

// Kept on the heap because the capacity is too large for a comfortable stack frame. The nothrow
// new leaves a null pointer on failure, so users must test bytes before reading a path into it.
struct PathBuffer {
  std::unique_ptr<char[]> bytes{new (std::nothrow) char[kSkillPathCapacity]};
};

}  // namespace

// Works on its own copy of the flags, and the indexes 1 and 3 must stay the workspace rows of
// kCompatSkillSources.
CompatSourceFlags maskCompatSourceFlags(CompatSourceFlags flags, bool isWorkspace) noexcept {
  if (!isWorkspace) {
    flags[1] = 0;
    flags[3] = 0;
  }
  return flags;
}

// Tool 0 stands for the two agents ids, which are matched before the table. A known id in a
// combination that does not fit gives the same default result as an unknown id, with found false.
SkillSourceMatch findSkillSourceById(bool workspaceCatalog, std::string_view id, bool workspaceScope) noexcept {
  if (id == kAgentsUserSourceId) {
    if (workspaceCatalog && !workspaceScope) return {0, false, true};
    return {};
  }
  if (id == kAgentsWorkspaceSourceId) {
    // The same id is a project entry in a workspace catalog and a personal one otherwise, so
    // project follows workspaceCatalog.
    if (workspaceScope) return {0, workspaceCatalog, true};
    return {};
  }
  for (const CompatSkillSource& row : kCompatSkillSources) {
    if (row.id.size() != id.size() || row.id != id) continue;
    if (row.workspace) {
      if (workspaceCatalog && workspaceScope) return {row.tool, true, true};
      return {};
    }
    // A user row is found from a workspace catalog as a personal entry, and from the personal
    // catalog when the engine reports it in workspace scope (the home is its workspace root).
    if (workspaceCatalog != workspaceScope) return {row.tool, false, true};
    // Ids are unique in the table, so no later row could match.
    return {};
  }
  return {};
}

std::expected<void, Error> validateRelativeSkillPath(std::string_view path) noexcept {
  return checkRelativePath(path, 512);
}

std::expected<void, Error> checkPortablePath(std::string_view path) noexcept { return checkRelativePath(path, 511); }

bool isValidSkillEntryName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxSkillEntryBytes) return false;
  // The relative path rule accepts "a/b", so separators have to be refused here to keep the name a
  // single component.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  return validateRelativeSkillPath(name).has_value();
}

std::expected<int, Error> openSkillRoot(IoInterface io, std::string_view path) noexcept {
  if (!isAbsoluteUtf8(path)) return std::unexpected(Error::InvalidBase);
  int fd = -1;
  if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(path), &fd))) {
    return std::unexpected(Error::InvalidBase);
  }
  EntryMetadata meta;
  PathBuffer buffer;
  std::size_t length = 0;
  // The order matters: the buffer is tested before realPath writes to it, and the text is compared
  // only after length was filled. A link opens fine but reports its target's path, so the
  // comparison refuses it.
  const bool ok = buffer.bytes != nullptr && !ui::failed(io.operations->statHandle(io.context, fd, &meta)) &&
                  meta.kind == EntryKind::directory &&
                  !ui::failed(io.operations->realPath(io.context, fd, buffer.bytes.get(), kSkillPathCapacity, &length)) &&
                  std::string_view(buffer.bytes.get(), length) == path;
  if (!ok) {
    (void)io.operations->close(io.context, fd);
    return std::unexpected(Error::InvalidBase);
  }
  return fd;
}

std::expected<SkillRoot, Error> openSkillsDirectory(IoInterface io, std::string_view base,
                                                    SkillScopeKey scope) noexcept {
  try {
    std::string joined(base);
    // A base of "/" gives "/.agents/skills" without a doubled slash. An empty base stays relative
    // and is refused by the check below.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(".agents/skills");
    if (!isAbsoluteUtf8(joined)) return std::unexpected(Error::RootUnavailable);
    int fd = -1;
    if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(joined), &fd))) {
      return std::unexpected(Error::RootUnavailable);
    }
    PathBuffer buffer;
    if (buffer.bytes == nullptr) {
      // No room to read the final path in: the folder may be fine, memory is what ran out.
      (void)io.operations->close(io.context, fd);
      return std::unexpected(Error::OutOfMemory);
    }
    std::size_t length = 0;
    if (ui::failed(io.operations->realPath(io.context, fd, buffer.bytes.get(), kSkillPathCapacity, &length)) ||
        !isAbsoluteUtf8(std::string_view(buffer.bytes.get(), length))) {
      (void)io.operations->close(io.context, fd);
      return std::unexpected(Error::RootUnavailable);
    }
    std::string real;
    // The descriptor is still a bare int here, so the outer handler could not close it. This inner
    // one closes it first and rethrows to be reported as OutOfMemory.
    try {
      real.assign(buffer.bytes.get(), length);
    } catch (const std::bad_alloc&) {
      (void)io.operations->close(io.context, fd);  // the open folder is not left behind
      throw;
    }
    // SkillRoot has no destructor and its copies share one descriptor, so exactly one of them may
    // be passed to closeSkillRoot.
    SkillRoot root{io, fd, std::move(real), scope};
    return root;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void closeSkillRoot(SkillRoot& root) noexcept {
  if (root.directory >= 0) (void)root.io.operations->close(root.io.context, root.directory);
  // The reset makes a second call on the same object do nothing.
  root.directory = -1;
}

std::expected<SkillEntryProbe, Error> probeSkillTargetEntry(const SkillRoot& root, std::string_view name) noexcept {
  if (!isValidSkillEntryName(name)) return std::unexpected(Error::InvalidAsset);
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  const PlatformError e = root.io.operations->statAt(root.io.context, root.directory, Text(name), &kind, &size);
  // Tested before the general failure, because a free name is a normal answer to this probe.
  if (e == PlatformError::FileNotFound) return SkillEntryProbe{false};
  if (ui::failed(e)) return std::unexpected(fromPlatformError(e));
  if (kind != EntryKind::directory) return std::unexpected(Error::UnsupportedEntry);
  return SkillEntryProbe{true};
}

InstalledSkillPresence checkInstalledSkill(IoInterface io, std::string_view base, std::string_view entry) noexcept {
  // The operations pointer is tested before statAt is read through it, and an invalid entry never
  // gets into the path.
  if (io.operations == nullptr || io.operations->statAt == nullptr || !isValidSkillEntryName(entry))
    return InstalledSkillPresence::unknown;
  try {
    std::string path(base);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(".agents/skills/").append(entry);
    if (!isAbsoluteUtf8(path)) return InstalledSkillPresence::unknown;
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    PlatformError e = io.operations->statAt(io.context, kIoCurrentDirectory, Text(path), &kind, &size);
    if (e == PlatformError::FileNotFound) return InstalledSkillPresence::folderMissing;
    if (ui::failed(e)) return InstalledSkillPresence::unknown;
    if (kind != EntryKind::directory) return InstalledSkillPresence::notAFolder;
    // The folder was looked at without following a link, so "SKILL.md" below it is the folder's own.
    path.append("/SKILL.md");
    e = io.operations->statAt(io.context, kIoCurrentDirectory, Text(path), &kind, &size);
    if (e == PlatformError::FileNotFound) return InstalledSkillPresence::definitionMissing;
    if (ui::failed(e)) return InstalledSkillPresence::unknown;
    return kind == EntryKind::file ? InstalledSkillPresence::present : InstalledSkillPresence::definitionMissing;
  } catch (const std::bad_alloc&) {
    return InstalledSkillPresence::unknown;
  }
}

StagingEntryNames stagingEntryName(const InstallId& id) {
  // Two digits for each of the 16 id bytes. There is no terminating NUL, so the appends below pass
  // the size.
  char hex[32];
  writeLowerHex(id.data(), id.size(), hex);
  StagingEntryNames names;
  names.candidate.append(".skill-candidate-").append(hex, sizeof hex);
  names.backup.append(".skill-backup-").append(hex, sizeof hex);
  return names;
}

// The caller provides 2 * count characters, and no NUL is added. The byte 0xa5 becomes 'a' and
// then '5'.
void writeLowerHex(const std::uint8_t* bytes, std::size_t count, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
}

// The length is checked before any read, so an odd count of digits fails at once. On a bad digit
// the bytes decoded before it are already in out, so use out only after true. "A5" gives 10 and 5,
// which is 165.
bool readHex(std::string_view text, std::uint8_t* out, std::size_t count) noexcept {
  if (text.size() != 2 * count) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

// Memory exhaustion keeps its own code, so callers can tell it from a file-system failure.
Error fromPlatformError(PlatformError e) noexcept {
  if (e == PlatformError::FileNotFound) return Error::FileNotFound;
  if (e == PlatformError::OutOfMemory) return Error::OutOfMemory;
  return Error::IoFailed;
}

}  // namespace app::skills
