// The language servers the engine knows, and everything decided before one is started: which
// server serves a file, where its program is, the file's absolute path, the workspace root the
// server is started for, and why no server serves a file (with the texts the tools show).
//
// The registry is six constant rows; a row is referred to by its address. Nothing here keeps
// state between calls except the caller's LspAvailabilityCache: every call reads the environment
// and the file system afresh, and all of it may run on several tool threads at once.
//
// Program search: a server's program is found along PATH only (empty and relative entries
// skipped), never in the current directory, so a program of a server's name planted in a
// project is never run. A name with a "/" counts only when it is absolute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine::lsp {

struct LanguageServerRow {
  std::string_view name;  // "could not be started" messages; the first half of a client key
  std::span<const std::string_view> extensions;  // each beginning with "."
  std::string_view command;                      // the program searched in PATH
  std::span<const std::string_view> arguments;   // given after the program's path
  std::span<const std::string_view> rootMarkers;  // a directory holding one is a workspace root
  std::span<const std::string_view> stopMarkers;  // a directory holding one ends the search
  // The first diagnostics published for a file are stored but not counted as a generation.
  bool firstPublishPartial = false;
};

// kls, pyright, typescript, gopls, rust-analyzer, clangd, in this order.
[[nodiscard]] std::span<const LanguageServerRow> languageServerRegistry() noexcept;

// The row whose extensions hold the path's last extension (ASCII case ignored), or none. The
// base name is the text after the last "/" or "\".
[[nodiscard]] const LanguageServerRow* findLanguageServerForFile(std::string_view path) noexcept;

// Found program paths of this length or more are not used.
inline constexpr std::size_t kExecutablePathCapacity = 4096;
// The longest absolute path or workspace root kept.
inline constexpr std::size_t kLspMaxPathBytes = 98302;

// The path of the program: a bare name is looked up along PATH (regular executable files; PATH
// unset: "/usr/bin:/bin"); an absolute path is taken when it is such a file; a relative path
// with a "/" is never taken. None when nothing is found or the path is capacity bytes or longer.
[[nodiscard]] std::optional<std::string> findExecutableInPath(
    std::string_view name, std::size_t capacity = kExecutablePathCapacity);

// The path when it is absolute (a leading "/"); a relative one joined with "/" to the base
// directory (empty base: the process's current directory). No other normalisation. None when
// the path is empty, the current directory cannot be read, or the result is longer than
// kLspMaxPathBytes.
[[nodiscard]] std::optional<std::string> toAbsolutePath(std::string_view path,
                                                        std::string_view baseDirectory = {});

// The nearest directory, from start upwards (at most 64 levels), that holds ".git" (a file or a
// directory), or none.
[[nodiscard]] std::optional<std::string> findGitRoot(std::string_view startDirectory);

enum class LspWorkspaceStatus : std::uint8_t { Found = 0, NoServerRow = 1, NoGitRepository = 2 };

struct LspWorkspace {
  const LanguageServerRow* row = nullptr;
  std::string root;  // set when found
  LspWorkspaceStatus status = LspWorkspaceStatus::NoServerRow;
};

// The row for an absolute path and the root its server is started for: the innermost directory
// between the file and its git root that holds one of the row's root markers, unless a stop
// marker comes first; else the git root. The git root is the workspace directory's when the
// path lies inside it, else the file's own.
[[nodiscard]] LspWorkspace resolveLspWorkspace(std::string_view workspaceDirectory,
                                               std::string_view absolutePath);

// Why no language server serves a file.
enum class LspUnavailableKind : std::uint8_t {
  NoManager = 0,           // no language-server manager in this context
  NoServerRegistered = 1,  // no registry row for the file
  NotInstalled = 2,        // the row's command is not on PATH; the name is the command
  CouldNotStart = 3,       // the server did not start or answer; the name is the row's name
  OutsideGit = 4,          // the file is not inside a git repository
  NotAbsolute = 5,         // the path could not be made absolute
};

struct LspUnavailability {
  std::string name;  // empty except for kinds 2 and 3
  LspUnavailableKind kind = LspUnavailableKind::NoManager;

  friend bool operator==(const LspUnavailability&, const LspUnavailability&) = default;
};

// The reason's text as the tools show it; kinds 2 and 3 name the server unless the text would
// pass 256 bytes, which gives a fixed text without the name.
[[nodiscard]] std::string lspUnavailableReason(const LspUnavailability& reason);

// The answer of checkLspAvailability: the row when available, else why not.
struct LspAvailability {
  const LanguageServerRow* row = nullptr;
  std::optional<LspUnavailability> unavailable;

  [[nodiscard]] bool available() const noexcept { return !unavailable.has_value(); }
};

// One tool call's memory of availability answers: at most one PATH search per row.
class LspAvailabilityCache {
 public:
  // integrationOn: the call's context carries a language-server manager.
  explicit LspAvailabilityCache(bool integrationOn) noexcept : integrationOn_(integrationOn) {}

 private:
  friend LspAvailability checkLspAvailability(LspAvailabilityCache& cache, std::string_view path);
  struct Entry {
    const LanguageServerRow* row = nullptr;  // none: the answer for files without a row
    LspAvailability answer;
  };
  Entry entries_[7];
  std::size_t count_ = 0;
  bool integrationOn_ = false;
};

// The cheap test the search tools make before reading a file: is a server for it registered
// and installed? It neither makes the path absolute nor looks for a workspace nor starts a
// server, so a file may pass and still be refused later (kinds 3, 4, 5).
[[nodiscard]] LspAvailability checkLspAvailability(LspAvailabilityCache& cache, std::string_view path);

// Stores "path not found: '<path>' (用绝对路径或 ~/...?)" in the slot (nothing without one).
void setPathNotFoundDetail(std::string* slot, std::string_view path);

}  // namespace engine::lsp
