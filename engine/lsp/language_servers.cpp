/*
 * Picks the language server for a file by its extension from a fixed table, works out the
 * directory to run it in, and puts into words why there is none. resolveLspWorkspace finds the row
 * first, then the git root, and then climbs from the file's directory towards that root until a
 * marker decides. checkLspAvailability asks only whether the row's program is installed and keeps
 * its answers in the caller's cache, the only state that changes between calls. The code looks at
 * the file system but starts nothing.
 */
#include "engine/lsp/language_servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "engine/support/file_io.h"
#include "engine/support/program_location.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::lsp {
namespace {

using namespace std::string_view_literals;

// ---- The registry ----

constexpr std::array kKlsExtensions{".kiln"sv};
constexpr std::array kKlsRoots{"build.kiln"sv, "build.kiln.kon"sv};
constexpr std::array kPyExtensions{".py"sv, ".pyi"sv};
constexpr std::array kPyArguments{"--stdio"sv};
constexpr std::array kPyRoots{"pyproject.toml"sv, "setup.py"sv, "setup.cfg"sv,
                              "requirements.txt"sv, "pyrightconfig.json"sv};
constexpr std::array kTsExtensions{".ts"sv, ".tsx"sv, ".js"sv, ".jsx"sv, ".mjs"sv, ".cjs"sv};
constexpr std::array kTsArguments{"--stdio"sv};
constexpr std::array kTsRoots{"tsconfig.json"sv, "jsconfig.json"sv, "package.json"sv};
// Tested before the root markers of the same directory, so a directory with both deno.json and
// package.json ends the climb and the root stays the git root.
constexpr std::array kTsStops{"deno.json"sv, "deno.jsonc"sv};
constexpr std::array kGoExtensions{".go"sv};
constexpr std::array kGoRoots{"go.mod"sv, "go.work"sv};
constexpr std::array kRustExtensions{".rs"sv};
constexpr std::array kRustRoots{"Cargo.toml"sv};
constexpr std::array kClangExtensions{".c"sv, ".h"sv, ".cpp"sv, ".cc"sv, ".hpp"sv, ".cxx"sv};
constexpr std::array kClangArguments{"--background-index"sv, "--clang-tidy"sv};
constexpr std::array kClangRoots{"compile_commands.json"sv, "compile_flags.txt"sv, ".clangd"sv,
                                 "Makefile"sv, "CMakeLists.txt"sv};

// The rows hold views of the arrays above, and callers get pointers into this table, so both need
// static storage. No extension appears in two rows, so the order of the rows does not matter; a
// new row should keep it that way, as the first match wins.
const std::array<LanguageServerRow, 6> kRegistry{{
    {"kls", kKlsExtensions, "kls", {}, kKlsRoots, {}, false},
    {"pyright", kPyExtensions, "pyright-langserver", kPyArguments, kPyRoots, {}, false},
    {"typescript", kTsExtensions, "typescript-language-server", kTsArguments, kTsRoots, kTsStops,
     true},
    {"gopls", kGoExtensions, "gopls", {}, kGoRoots, {}, false},
    {"rust-analyzer", kRustExtensions, "rust-analyzer", {}, kRustRoots, {}, false},
    {"clangd", kClangExtensions, "clangd", kClangArguments, kClangRoots, {}, false},
}};

// The reasons' texts.
constexpr std::string_view kReasonNoManager =
    "language server integration is not available in this context (it is on by default in the "
    "main session; --no-lsp turns it off)";
constexpr std::string_view kReasonNoRow = "no language server is registered for this file type";
constexpr std::string_view kReasonNotInstalledFallback =
    "the language server for this file type is not installed (not found in PATH)";
constexpr std::string_view kReasonCouldNotStartFallback =
    "the language server for this file type could not be started";
constexpr std::string_view kReasonOutsideGit =
    "this file is outside a git workspace, where language servers are not started";
constexpr std::string_view kReasonNotAbsolute =
    "this file path could not be resolved to an absolute path";
constexpr std::size_t kReasonBufferBytes = 256;

// Bounds both climbs. The starting directory counts as the first level, so a ".git" 64 or more
// levels above it is not found.
constexpr int kMaxLevels = 64;
// The longest joined marker path tested, its terminating NUL included.
constexpr std::size_t kMarkerPathBytes = 98310;

// Folds only A to Z, whatever the locale: ".PY" equals ".py", and bytes above 0x7F must match
// exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Never returns an empty view: "/a//" becomes "/a", while "///" and the empty text become "/". The
// climbs compare with "/" to know when to stop.
std::string_view withoutTrailingSlashes(std::string_view dir) noexcept {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return dir;
}

// The directory above, or none at the top. Separators are "/" and "\" as in the base name.
std::optional<std::string_view> parentDirectory(std::string_view dir) noexcept {
  const std::size_t slash = dir.find_last_of("/\\");
  if (slash == std::string_view::npos) return std::nullopt;
  // "/a" has the parent "/", but "/" has none, which is what ends a climb at the top.
  if (slash == 0) return dir == "/" ? std::nullopt : std::optional<std::string_view>("/");
  // Trimmed again because of doubled separators: above "/a//b" the cut leaves "/a/", which would
  // otherwise cost a level for the same directory and not compare equal to "/a".
  return withoutTrailingSlashes(dir.substr(0, slash));
}

bool markerExists(std::string_view dir, std::string_view marker) {
  // The two extra bytes are the separator and the NUL. A path that is too long counts as a missing
  // marker, not as an error.
  if (dir.size() + 1 + marker.size() + 1 > kMarkerPathBytes) return false;
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += marker;
  return support::pathExists(path.c_str());
}

// An empty list gives false, so a row without stop markers is never stopped by this test.
bool anyMarker(std::string_view dir, std::span<const std::string_view> markers) {
  for (const std::string_view m : markers) {
    if (markerExists(dir, m)) return true;
  }
  return false;
}

// G lies on the path: G is a byte prefix and the path ends there or goes on with "/".
bool pathInside(std::string_view path, std::string_view root) noexcept {
  root = withoutTrailingSlashes(root);
  // Needs its own rule: for "/a" the byte after the prefix "/" is "a", so the test below would
  // refuse it.
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  // The byte after the prefix decides: "/r/app" contains "/r/app/x" but not "/r/app2/x".
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string_view directoryOf(std::string_view path) noexcept {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program passes. The regular-file test is needed
  // because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::span<const LanguageServerRow> languageServerRegistry() noexcept { return kRegistry; }

const LanguageServerRow* findLanguageServerForFile(std::string_view path) noexcept {
  const std::size_t sep = path.find_last_of("/\\");
  // The dot is looked for in the base name only, so "/a.d/Makefile" has no extension. The last dot
  // counts: "a.d.ts" is looked up as ".ts".
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view extension = base.substr(dot);
  for (const LanguageServerRow& row : kRegistry) {
    for (const std::string_view e : row.extensions) {
      if (equalsIgnoringAsciiCase(e, extension)) return &row;
    }
  }
  return nullptr;
}

std::optional<std::string> findExecutableInPath(std::string_view name, std::size_t capacity) {
  if (name.empty() || !support::isValidUtf8(name)) return std::nullopt;
  std::optional<std::string> found;
  if (name.find('/') != std::string_view::npos) {
    // Only an absolute path is taken as it is: a relative one would name a file below the
    // engine's current directory, which may be anybody's project.
    if (name.front() != '/' || name.size() > support::kMaxProgramPathBytes) return std::nullopt;
    std::string candidate(name);
    if (isExecutableFile(candidate)) found = std::move(candidate);
  } else {
    found = support::findProgramOnPath(name, support::ProgramTest::Executable);
  }
  // The length must stay below the capacity, which leaves room for a terminating NUL: with a
  // capacity of 100 the longest path returned has 99 bytes.
  if (!found || found->size() >= capacity) return std::nullopt;
  return found;
}

// Purely textual: "." and ".." are kept and nothing is looked up. An absolute path ignores the
// base, and an empty base means the current directory.
std::optional<std::string> toAbsolutePath(std::string_view path, std::string_view baseDirectory) {
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') {
    if (path.size() > kLspMaxPathBytes) return std::nullopt;
    return std::string(path);
  }
  std::string base;
  if (!baseDirectory.empty()) {
    base.assign(baseDirectory);
  } else {
    auto cwd = tools::currentDirectoryPath();
    if (!cwd) return std::nullopt;
    base = std::move(*cwd);
  }
  // The one is the slash, so the joined path obeys the same limit as an absolute one.
  if (base.size() + 1 + path.size() > kLspMaxPathBytes) return std::nullopt;
  base += '/';
  base += path;
  return base;
}

std::optional<std::string> findGitRoot(std::string_view startDirectory) {
  std::string_view dir = withoutTrailingSlashes(startDirectory);
  for (int level = 0; level < kMaxLevels; ++level) {
    if (markerExists(dir, ".git")) {
      // A root that is too long ends the search without a result; an outer repository is not tried
      // in its place.
      if (dir.size() > kLspMaxPathBytes) return std::nullopt;
      return std::string(dir);
    }
    if (dir == "/") return std::nullopt;
    const auto parent = parentDirectory(dir);
    if (!parent) return std::nullopt;
    dir = *parent;
  }
  return std::nullopt;
}

LspWorkspace resolveLspWorkspace(std::string_view workspaceDirectory, std::string_view absolutePath) {
  LspWorkspace out;
  out.row = findLanguageServerForFile(absolutePath);
  if (out.row == nullptr) {
    out.status = LspWorkspaceStatus::NoServerRow;
    return out;
  }
  const std::string_view fileDir = directoryOf(absolutePath);
  std::string gitRoot;
  bool haveGitRoot = false;
  if (!workspaceDirectory.empty()) {
    // The workspace's repository wins when the file lies in it, even if a nested one is closer:
    // with workspace /r, the file /r/sub/a.c belongs to /r although /r/sub has its own ".git".
    // Otherwise the search starts again from the file's directory.
    if (auto found = findGitRoot(workspaceDirectory); found && pathInside(absolutePath, *found)) {
      gitRoot = std::move(*found);
      haveGitRoot = true;
    }
  }
  if (!haveGitRoot) {
    auto found = findGitRoot(fileDir);
    if (!found) {
      out.status = LspWorkspaceStatus::NoGitRepository;
      return out;
    }
    gitRoot = std::move(*found);
  }
  const std::string_view g = withoutTrailingSlashes(gitRoot);

  // The git root is the answer unless a marker is found closer to the file. root and dir are views
  // of gitRoot and of the caller's path, so neither may change before root is copied at the end.
  std::string_view root = g;
  std::string_view dir = withoutTrailingSlashes(fileDir);
  for (int level = 0; level < kMaxLevels; ++level) {
    if (anyMarker(dir, out.row->stopMarkers)) break;
    if (anyMarker(dir, out.row->rootMarkers)) {
      // The climb ends at the nearest marker in either case: with package.json in /r/app, the file
      // /r/app/src/a.ts gets /r/app. If that directory's path is too long, the git root is kept.
      if (dir.size() <= kLspMaxPathBytes) root = dir;
      break;
    }
    // Comes after the marker tests so that the git root's own directory is tested as well.
    if (dir == g || dir == "/") break;
    const auto parent = parentDirectory(dir);
    if (!parent) break;
    dir = *parent;
  }
  out.root.assign(root);
  out.status = LspWorkspaceStatus::Found;
  return out;
}

std::string lspUnavailableReason(const LspUnavailability& reason) {
  switch (reason.kind) {
    case LspUnavailableKind::NoManager:
      return std::string(kReasonNoManager);
    case LspUnavailableKind::NoServerRegistered:
      return std::string(kReasonNoRow);
    case LspUnavailableKind::NotInstalled: {
      // The fixed text takes 59 bytes, so names of up to 197 bytes are shown; a longer one gets
      // the wording without a name.
      std::string text = "the '" + reason.name + "' language server is not installed (not found in PATH)";
      return text.size() <= kReasonBufferBytes ? text : std::string(kReasonNotInstalledFallback);
    }
    case LspUnavailableKind::CouldNotStart: {
      std::string text = "the '" + reason.name + "' language server could not be started";
      return text.size() <= kReasonBufferBytes ? text : std::string(kReasonCouldNotStartFallback);
    }
    case LspUnavailableKind::OutsideGit:
      return std::string(kReasonOutsideGit);
    case LspUnavailableKind::NotAbsolute:
      return std::string(kReasonNotAbsolute);
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  return std::string(kReasonNoRow);
}

LspAvailability checkLspAvailability(LspAvailabilityCache& cache, std::string_view path) {
  if (!cache.integrationOn_) {
    return {nullptr, LspUnavailability{{}, LspUnavailableKind::NoManager}};
  }
  const LanguageServerRow* row = findLanguageServerForFile(path);
  // Keyed by row, so .ts and .js share one search of PATH. The null row is an entry too, shared by
  // the unregistered file types. A program installed later goes unnoticed as long as its answer is
  // cached.
  for (std::size_t i = 0; i < cache.count_; ++i) {
    if (cache.entries_[i].row == row) return cache.entries_[i].answer;
  }
  LspAvailability answer;
  if (row == nullptr) {
    answer.unavailable = LspUnavailability{{}, LspUnavailableKind::NoServerRegistered};
  } else if (findExecutableInPath(row->command)) {
    answer.row = row;
  } else {
    answer.unavailable = LspUnavailability{std::string(row->command), LspUnavailableKind::NotInstalled};
  }
  // When the cache is full the answer is still returned, only not remembered, and the next call
  // works it out again.
  if (cache.count_ < std::size(cache.entries_)) cache.entries_[cache.count_++] = {row, answer};
  return answer;
}

void setPathNotFoundDetail(std::string* slot, std::string_view path) {
  if (slot == nullptr) return;
  // The text is built aside and moved in when complete. If memory runs out, the slot is emptied so
  // that it does not keep the detail of an earlier failure.
  try {
    std::string text;
    // The two fixed pieces take 17 and 29 bytes in UTF-8, where each Chinese character counts
    // three, so this reservation covers the whole text.
    text.reserve(49 + path.size());
    text += "path not found: '";
    text += path;
    text += "' (用绝对路径或 ~/...?)";
    *slot = std::move(text);
  } catch (const std::bad_alloc&) {
    slot->clear();
  }
}

}  // namespace engine::lsp
