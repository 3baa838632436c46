/*
 * Turns path text from a tool call into one canonical form, then asks the file system what is
 * there and whether it lies under a root. observeTargetState chains the steps: pick the JSON
 * argument, unescape it, normalise it, then let checkTargetWithinRoot probe it and compare
 * absolute texts. The /proc checks stand apart from that chain and work on text, except that
 * refuseProcessSecretTarget resolves links first. No state is kept between calls, but a relative
 * path without a base depends on the process's current directory.
 */
#include "engine/tools/core/tool_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

// The longest path handed to the system, as the engine's file helpers limit it.
constexpr std::size_t kMaxSystemPathBytes = 32767;

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimBlanks(std::string_view text) noexcept {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool isAbsolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

// Drops empty and "." components and folds "..": it removes the component before it, is dropped
// above the root, and is kept at the start of a relative path. No trailing "/" except for "/".
std::string collapseComponents(std::string_view path) {
  const bool rooted = isAbsolute(path);
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The <= admits the empty component after a trailing slash. "a/" yields "a" at 0 and "" at 2,
  // then start becomes 3 and the loop ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one. "a/../../b" removes a, keeps the second
      // ".." and gives "../b"; "/a/../../b" drops it and gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  // Reached when a relative path has nothing left, such as "a/.."; a rooted path already holds its
  // "/".
  if (out.empty()) out = ".";
  return out;
}

// Compares whole components, so a file name such as "a..b" or "..a" does not count as a climb.
bool hasDotDotComponent(std::string_view path) noexcept {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// Adds the slash without looking at either side, so a base of "/" gives "//x". Callers either
// collapse the result or, like checkTargetWithinRoot, treat "/" on their own.
std::string joinUnder(std::string_view base, std::string_view path) {
  std::string joined(base);
  joined.push_back('/');
  joined.append(path);
  return joined;
}

std::expected<std::string, Error> normalizeUnchecked(std::string_view rawPath,
                                                     const PathResolveOptions& options) {
  // Tested on the whole text before trimming: a system call reads a C string and would stop at the
  // NUL, naming a different file than the text does.
  if (rawPath.find('\0') != std::string_view::npos) return std::unexpected(Error::EmbeddedNullByte);
  const std::string_view trimmed = trimBlanks(rawPath);

  std::string result;
  if (trimmed.empty()) {
    if (options.resolveRelative) {
      if (!options.baseDirectory.empty()) {
        result = options.baseDirectory;
      } else {
        auto cwd = currentDirectoryPath();
        if (!cwd) return std::unexpected(cwd.error());
        result = std::move(*cwd);
      }
    } else {
      // With a base of "/w/p" the join further down makes "/w/p/.", which collapses to "/w/p".
      result = ".";
    }
    // This branch does not collapse its result, so a base such as "/w/../p" still holds its ".."
    // here and is refused.
    if (hasDotDotComponent(result)) return std::unexpected(Error::PathTraversal);
    if (options.resolveRelative || options.baseDirectory.empty()) return result;
    // A clear flag still anchors "." to the Session's directory below.
  } else {
    std::string path;
    if (trimmed == "~" || trimmed.starts_with("~/")) {
      if (options.homeDirectory.empty()) return std::unexpected(Error::NoHome);
      path = trimmed == "~" ? options.homeDirectory : joinUnder(options.homeDirectory, trimmed.substr(2));
    } else {
      path = trimmed;
    }
    // The join comes before the collapse so that ".." can consume parts of the base: "../x" under
    // "/w" becomes "/w/../x" and then "/x".
    if (options.resolveRelative && !isAbsolute(path)) {
      if (!options.baseDirectory.empty()) {
        path = joinUnder(options.baseDirectory, path);
      } else {
        auto cwd = currentDirectoryPath();
        if (!cwd) return std::unexpected(cwd.error());
        path = joinUnder(*cwd, path);
      }
    }
    result = collapseComponents(path);
    // Only a relative result can fail here, because collapseComponents drops surplus ".." in a
    // rooted path. With the flag set that takes a relative base: "x" under "../w" stays "../w/x".
    if (hasDotDotComponent(result)) return std::unexpected(Error::PathTraversal);
  }

  // With the flag clear a relative result would name a file under the process's current
  // directory, which belongs to no Session in particular: anchor it to the Session's own.
  if (!options.resolveRelative && !isAbsolute(result) && !options.baseDirectory.empty()) {
    result = collapseComponents(joinUnder(options.baseDirectory, result));
    // The path itself passed the check above, but the base may be relative and climb on its own.
    if (hasDotDotComponent(result)) return std::unexpected(Error::PathTraversal);
  }
  return result;
}

// The value handed back is still JSON-escaped; the caller must unescape it before treating it as a
// path.
std::optional<std::string_view> targetPathArgument(std::string_view name, std::string_view input) {
  std::optional<std::string_view> raw;
  if (name == "NotebookEdit") {
    raw = providers::findJsonField(input, "notebook_path");
  } else {
    raw = providers::findJsonField(input, "file_path");
  }
  // The fallback depends on the preferred key yielding nothing, not on its value being empty.
  if (!raw) raw = providers::findJsonField(input, "path");
  return raw;
}

bool isFileMutationTool(std::string_view name) noexcept {
  return name == "Write" || name == "Edit" || name == "NotebookEdit";
}

// The lexical parent of a normalised path: "/" for "/x", none for a bare name or "/".
std::optional<std::string_view> lexicalParent(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  // The slash is kept for "/x": an empty parent would be refused by absolutePath, and the target
  // could not be placed.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

PathResolveOptions pathResolveOptions(const ToolContext& context) {
  return PathResolveOptions{context.homeDirectory, context.workingDirectory,
                            context.resolveRelativePaths};
}

std::expected<std::string, Error> normalizeToolPath(std::string_view rawPath,
                                                    const PathResolveOptions& options) {
  // An allocation may fail in any of the joins or copies below; catching it here gives callers one
  // error channel.
  try {
    return normalizeUnchecked(rawPath, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> currentDirectoryPath() {
  // The extra byte holds the NUL. The array takes 32 KiB of stack, which counts for threads with
  // small stacks.
  char buffer[kMaxSystemPathBytes + 1];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::unexpected(Error::GetCwdFailed);
  const std::string_view cwd(buffer);
  // Linux reports an unreachable directory (for example after a chroot) as "(unreachable)...".
  if (!isAbsolute(cwd) || !support::isValidUtf8(cwd)) return std::unexpected(Error::GetCwdFailed);
  try {
    return std::string(cwd);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::optional<std::string> absolutePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxSystemPathBytes) return std::nullopt;
  if (path.find('\0') != std::string_view::npos || !support::isValidUtf8(path)) return std::nullopt;
  try {
    std::string absolute;
    if (isAbsolute(path)) {
      absolute = collapseComponents(path);
    } else {
      // This is the process's directory and no Session's, so a tool path should be normalised
      // against its own base before it comes here.
      auto cwd = currentDirectoryPath();
      if (!cwd) return std::nullopt;
      absolute = collapseComponents(joinUnder(*cwd, path));
    }
    if (absolute.size() + 1 > kAbsolutePathBufferBytes) return std::nullopt;
    return absolute;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

FileKind fileKind(std::string_view path) noexcept {
  if (path.empty()) return FileKind::Missing;
  if (path.size() > kMaxSystemPathBytes || path.find('\0') != std::string_view::npos ||
      !support::isValidUtf8(path)) {
    return FileKind::Error;
  }
  char buffer[kMaxSystemPathBytes + 1];
  // lstat needs a terminated string and a view need not be one. The length check above leaves
  // room: a path of 32,767 bytes puts its NUL in the last element. Copying to the stack also
  // avoids an allocation in this noexcept function.
  path.copy(buffer, path.size());
  buffer[path.size()] = '\0';
  struct stat st {};
  // lstat: a symbolic link is reported as itself, like a reparse point, and never followed.
  if (::lstat(buffer, &st) != 0) {
    // ENOTDIR means an earlier component is not a directory, so nothing can exist below it. Other
    // codes, such as EACCES or ELOOP, leave the answer open and must not pass for a missing file.
    return errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Error;
  }
  return S_ISREG(st.st_mode) ? FileKind::RegularFile : FileKind::DirectoryOrLink;
}

bool isNativeFileTool(const ToolContext& context, std::string_view name) {
  if (name != "Read" && name != "Write" && name != "Edit" && name != "NotebookEdit") return false;
  // A tool source decides alone when there is one: a name it does not find is not looked up in the
  // built-in table afterwards.
  if (context.toolSource != nullptr) {
    const ToolDescription description = context.toolSource->describeTool(name);
    return description.found && description.provenance == 0;
  }
  return findBuiltinTool(name) != nullptr;
}

TargetState observeTargetState(const ToolContext& context, std::string_view name,
                               std::string_view input) {
  // Tested before the call below so that tools without a file target do not pay for building the
  // options.
  if (!isFileMutationTool(name)) return TargetState{TargetKind::NotFileTarget, true};
  return observeTargetState(pathResolveOptions(context), name, input);
}

TargetState observeTargetState(const PathResolveOptions& options, std::string_view name,
                               std::string_view input) {
  if (!isFileMutationTool(name)) return TargetState{TargetKind::NotFileTarget, true};
  // Unknown is paired with inside = false, so a caller that reads only inside does not take an
  // unobserved target for one under the root.
  const TargetState undetermined{TargetKind::Undetermined, false};
  const std::optional<std::string_view> raw = targetPathArgument(name, input);
  if (!raw) return undetermined;
  try {
    // Unescaping must precede normalising. "sub\/..\/a" becomes "sub/../a" and folds to "a"; left
    // escaped, its components would be "sub\", "..\" and "a", and nothing would fold.
    auto decoded = support::unescapeJsonStringStrict(*raw);
    // normalizeToolPath would turn an empty path into the base directory, so it is stopped here.
    if (!decoded || decoded->empty()) return undetermined;
    auto resolved = normalizeToolPath(*decoded, options);
    if (!resolved) return undetermined;
    return checkTargetWithinRoot(options.baseDirectory, *resolved);
  } catch (const std::bad_alloc&) {
    return undetermined;
  }
}

TargetState checkTargetWithinRoot(std::string_view workingDirectory, std::string_view resolvedPath) {
  const TargetState undetermined{TargetKind::Undetermined, false};
  try {
    std::string root;
    if (auto absoluteRoot = absolutePath(workingDirectory)) {
      root = std::move(*absoluteRoot);
    } else {
      // An empty working directory takes this branch and stays empty, which makes isWithinRoot
      // answer false.
      root = workingDirectory;
    }
    const FileKind kind = fileKind(resolvedPath);
    if (kind == FileKind::Error) return undetermined;
    if (kind == FileKind::Missing) {
      // A missing target is placed through its parent, which need not exist either: "/w/new.txt"
      // splits into "/w" and "new.txt", and only the parent is made absolute.
      const std::optional<std::string_view> parent = lexicalParent(resolvedPath);
      if (!parent) return TargetState{TargetKind::Missing, false};
      auto absoluteParent = absolutePath(*parent);
      if (!absoluteParent) return TargetState{TargetKind::Missing, false};
      const std::string_view leaf = resolvedPath.substr(resolvedPath.rfind('/') + 1);
      // Joining under "/" would give "//x", which no longer equals a root of "/x".
      std::string joined = *absoluteParent == "/" ? "/" + std::string(leaf)
                                                  : joinUnder(*absoluteParent, leaf);
      if (joined.size() + 1 > kAbsolutePathBufferBytes) return undetermined;
      return TargetState{TargetKind::Missing, isWithinRoot(root, joined)};
    }
    auto absolute = absolutePath(resolvedPath);
    if (!absolute) return undetermined;
    const bool inside = isWithinRoot(root, *absolute);
    // The second probe uses the absolute text. Whatever is not a regular file at that moment, even
    // a target that has just vanished, is reported as NotRegularFile.
    const TargetKind state =
        fileKind(*absolute) == FileKind::RegularFile ? TargetKind::RegularFile : TargetKind::NotRegularFile;
    return TargetState{state, inside};
  } catch (const std::bad_alloc&) {
    return undetermined;
  }
}

bool isWithinRoot(std::string_view root, std::string_view path) noexcept {
  // Every path starts with an empty text, and root.back() below needs a byte to read.
  if (root.empty()) return false;
  if (path == root) return true;
  if (!path.starts_with(root)) return false;
  // The index is in range: path starts with root and differs from it, so it is longer. For root
  // "/w" the byte tested is "/" in "/w/a" but "x" in "/wx".
  return root.back() == '/' || path[root.size()] == '/';
}

bool isRefusedProcessPath(std::string_view path) noexcept {
  constexpr std::string_view kProc = "/proc/";
  if (!path.starts_with(kProc)) return false;
  path.remove_prefix(kProc.size());
  // Takes the text up to the next slash off the front and tells whether a slash followed.
  // "/proc/12/task/13/mem" yields 12, task and 13 with a slash, then mem without one, and is
  // refused.
  const auto takeComponent = [&path]() noexcept {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    return std::pair{component, slash != std::string_view::npos};
  };
  const auto isNumber = [](std::string_view text) noexcept {
    return !text.empty() &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto isSecret = [](std::string_view name) noexcept {
    return name == "environ" || name == "mem" || name == "cmdline" || name == "auxv";
  };
  const auto [process, more] = takeComponent();
  if (!more || !(isNumber(process) || process == "self" || process == "thread-self")) return false;
  const auto [name, deeper] = takeComponent();
  // Without a further slash the name is the last component and is judged directly; of the deeper
  // paths only those under "task" go on.
  if (!deeper) return isSecret(name);
  if (name != "task") return false;
  const auto [thread, inThread] = takeComponent();
  if (!inThread || !isNumber(thread)) return false;
  const auto [threadName, beyond] = takeComponent();
  return !beyond && isSecret(threadName);
}

bool isRefusedProcessSearchTarget(std::string_view path) noexcept {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/proc/self/" is judged like "/proc/self".
  if (isRefusedProcessPath(path)) return true;
  if (path == "/proc") return true;
  constexpr std::string_view kProc = "/proc/";
  if (!path.starts_with(kProc)) return false;
  // A folder that holds the files above: the process folder, its task folder and a thread.
  const std::string probe = std::string(path) + "/environ";
  // Appending a secret file's name turns the folder question into the file question: "/proc/12" is
  // tested as "/proc/12/environ", and a thread folder works the same way.
  if (isRefusedProcessPath(probe)) return true;
  // The task folder needs a thread id in between. The 1 serves for any id, since only its digits
  // are tested and no such thread has to exist.
  return path.ends_with("/task") && isRefusedProcessPath(std::string(path) + "/1/environ");
}

std::expected<void, Error> refuseProcessSecretTarget(ToolContext& context, std::string_view path) {
  try {
    const std::string text(path);
    // With a null buffer realpath allocates the result itself, so it must be released with free
    // once it is copied.
    char* real = ::realpath(text.c_str(), nullptr);
    if (real == nullptr) return {};
    const std::string resolved(real);
    std::free(real);
    // Testing the resolved text catches links into /proc, and "/proc/self" arrives here with the
    // process id in place of "self".
    if (!isRefusedProcessSearchTarget(resolved)) return {};
    if (context.errorDetail != nullptr) {
      *context.errorDetail = "refused: " + resolved + " holds a process's secrets";
    }
    return std::unexpected(Error::DevicePathBlocked);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
