// Tool path resolution and the observed state of a file tool's target.
//
// - normalizeToolPath: turns a path as the model wrote it (stray blanks, "~", ".", "..",
//   doubled separators) into one canonical text, and refuses a relative path that would climb
//   above its starting point. Only "/" separates components ("\" is an ordinary byte in Linux
//   names). A relative result is always joined to the Session's working directory (the base
//   directory) when one is given, never left to name a file in the process's own current
//   directory: one process hosts many Sessions.
// - currentDirectoryPath, absolutePath, fileKind: the process's current directory, the lexical
//   absolute form of a path (no link is resolved, the path need not exist), and a kind probe
//   that does not follow a final symbolic link.
// - isNativeFileTool, observeTargetState: whether the built-in handler serves Read, Write, Edit
//   or NotebookEdit, and what the target of a Write, Edit or NotebookEdit call is before it
//   runs (missing, regular file, something else, undetermined) and whether it lies inside the
//   working directory. The observation never fails: every problem becomes "undetermined".
//
// Everything here is a pure function of its arguments and the file system; the current
// directory is process-wide and may change between calls. Safe on any thread.
//
//   PathResolveOptions options{.homeDirectory = "/home/u", .baseDirectory = "/w"};
//   auto path = normalizeToolPath(" ./src//a/../b.txt\n", options);   // "/w/src/b.txt"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

// The longest absolute path absolutePath hands back, its terminating NUL included.
inline constexpr std::size_t kAbsolutePathBufferBytes = 98302;

struct PathResolveOptions {
  // What "~" stands for; may be empty ("~" then fails with NoHome).
  std::string homeDirectory;
  // The Session's working directory; may be empty (then relative paths are joined to the
  // process's current directory when resolveRelative is set, and stay relative otherwise).
  std::string baseDirectory;
  // The context's path-policy flag. Set: a relative path is joined to the base before it is
  // normalised, so ".." may climb out of the base. Clear: the path is normalised on its own
  // (a ".." that climbs above it is PathTraversal) and only then joined to the base.
  bool resolveRelative = true;
};

// The context's home directory, working directory and path-policy flag.
[[nodiscard]] PathResolveOptions pathResolveOptions(const ToolContext& context);

// The canonical form of a tool's path argument. Errors: EmbeddedNullByte (a NUL byte anywhere),
// NoHome ("~" or "~/..." with an empty home), GetCwdFailed (a relative path with an empty base
// and resolveRelative set, when the current directory cannot be read), PathTraversal (a ".."
// component would remain), OutOfMemory.
//
// Rules: blanks (space, tab, CR, LF) are trimmed at both ends. An empty path is "." with
// resolveRelative clear and the base (or the current directory) unchanged with it set. Exactly
// "~" and a leading "~/" are expanded ("~user" is not). Empty and "." components are dropped; a
// ".." removes the component before it, is dropped above the root "/", and is kept (and then
// refused) at the start of a relative path. The result never ends in "/" unless it is "/".
[[nodiscard]] std::expected<std::string, Error> normalizeToolPath(std::string_view rawPath,
                                                                  const PathResolveOptions& options);

// The process's current directory as UTF-8. GetCwdFailed when it cannot be read, is 32,768
// bytes or longer, or is not valid UTF-8; OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> currentDirectoryPath();

// The absolute form of a path, made lexically: a relative path is put under the process's
// current directory, then empty and "." components are dropped and ".." removes its parent
// (above "/" it is dropped); no trailing "/" except for "/" itself. Links are not resolved and
// the path need not exist. None for an empty path, a path with a NUL byte, a path longer than
// 32,767 bytes or not valid UTF-8, an unreadable current directory, or a result that does not
// fit kAbsolutePathBufferBytes with its NUL.
[[nodiscard]] std::optional<std::string> absolutePath(std::string_view path);

enum class FileKind : std::uint8_t {
  Missing = 0,
  RegularFile = 1,
  // A directory or a symbolic link (never followed); also a FIFO, socket or device, which are
  // no regular files either.
  DirectoryOrLink = 2,
  // The path could not be examined (a refused path, a permission or I/O failure).
  Error = 3,
};

// What the path names, without following a final symbolic link. Missing for ENOENT and ENOTDIR;
// Error for any other failure and for a path longer than 32,767 bytes, not valid UTF-8 or
// holding a NUL byte.
[[nodiscard]] FileKind fileKind(std::string_view path) noexcept;

// Read, Write, Edit or NotebookEdit served by the built-in handler: with a ToolSource when its
// describeTool reports the name found with provenance 0; without one when the name is a row of
// the built-in table.
[[nodiscard]] bool isNativeFileTool(const ToolContext& context, std::string_view name);

enum class TargetKind : std::uint8_t {
  // The call has no file target (a tool other than Write, Edit and NotebookEdit).
  NotFileTarget = 0,
  Missing = 1,
  RegularFile = 2,
  // Something exists there but it is not a regular file (a directory, a link, a device).
  NotRegularFile = 3,
  // The target could not be observed (no usable path argument, a refused path, a failed probe).
  Undetermined = 4,
};

struct TargetState {
  TargetKind state = TargetKind::NotFileTarget;
  // The target lies inside the working directory.
  bool inside = true;

  friend bool operator==(const TargetState&, const TargetState&) = default;
};

// The state of the target of a Write, Edit or NotebookEdit call (path argument "notebook_path"
// for NotebookEdit, "file_path" for the others, then "path"), resolved with the context's path
// options. Any other tool name gives {NotFileTarget, inside}.
[[nodiscard]] TargetState observeTargetState(const ToolContext& context, std::string_view name,
                                             std::string_view input);
// The same with explicit path options; the base directory is the working directory.
[[nodiscard]] TargetState observeTargetState(const PathResolveOptions& options,
                                             std::string_view name, std::string_view input);

// The state of an already resolved path and whether it lies inside the working directory
// (compared after both are made absolute, byte for byte). An empty working directory contains
// nothing.
[[nodiscard]] TargetState checkTargetWithinRoot(std::string_view workingDirectory,
                                                std::string_view resolvedPath);

// The path equals the root, or begins with the root followed by "/" (a root that already ends
// in "/", such as "/" itself, only needs to be a prefix). An empty root contains nothing.
[[nodiscard]] bool isWithinRoot(std::string_view root, std::string_view path) noexcept;

// The files of /proc that hold a process's secrets (its environment, with the provider keys
// among it, its memory, command line and auxiliary vector): "/proc/" + a process id, "self" or
// "thread-self" + "/" + "environ", "mem", "cmdline" or "auxv", and the same names under
// "/task/" + a thread id. Compared as text.
[[nodiscard]] bool isRefusedProcessPath(std::string_view path) noexcept;

// A search target that reaches such a file: the file itself, or a folder that holds one ("/proc",
// a process folder, its "task" folder or a thread folder), so that a search cannot count or list
// what Read refuses. Compared as text; callers pass the target resolved through its links.
[[nodiscard]] bool isRefusedProcessSearchTarget(std::string_view path) noexcept;

// The search tools' form of the refusal: the target resolved through its links (realpath; a
// target that does not resolve is left to the caller's own not-found check) and tested with
// isRefusedProcessSearchTarget. DevicePathBlocked, with a detail naming the path.
[[nodiscard]] std::expected<void, Error> refuseProcessSecretTarget(ToolContext& context,
                                                                  std::string_view path);

}  // namespace engine::tools
