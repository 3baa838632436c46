// Reading one candidate source file for the code-search tools, and where it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/support/child_process.h"
#include "engine/support/errors.h"
#include "engine/tools/capture/captured_run.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
struct ToolContext;
}  // namespace engine::tools

namespace engine::tools::code_search_internal {

// Paths this long or longer are not read.
inline constexpr std::size_t kSourcePathLimitBytes = 98303;
// The most bytes of one file the tools hand a language server.
inline constexpr std::uint64_t kSourceFileLimitBytes = 2097152;

// How the tools normalise the model's path: "~" is the context's home, and a relative path stays
// relative (ripgrep prints its candidates the way the path was given).
[[nodiscard]] PathResolveOptions searchPathOptions(const ToolContext& context);

// The path as the tools check and read it: absolute unchanged, relative joined to the Session's
// working directory (empty: the process's). None when it cannot be made absolute.
[[nodiscard]] std::optional<std::string> sourcePathOnDisk(std::string_view path,
                                                          std::string_view workingDirectory);

// The whole file, at most kSourceFileLimitBytes. FileNotFound when it cannot be opened or is
// not a regular file (a directory, a FIFO: opened without blocking, never read); FileTooLarge
// past the limit; ReadError when a read fails; OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> readSourceFile(const std::string& absolutePath);

// How Grep and Glob run ripgrep for a call: in the Session's working directory, under the
// context's abort flag and progress, with no time limit; into capture spools under the state
// root, or in memory with at most outputLimit bytes of output.
[[nodiscard]] CapturedChildOptions ripgrepSpooledRunOptions(const ToolContext& context);
[[nodiscard]] support::CapturedRunOptions ripgrepMemoryRunOptions(const ToolContext& context,
                                                                  std::uint64_t outputLimit);

// Runs ripgrep (argv[0] its path) once in the context's working directory, under its abort flag,
// with no time limit and at most listingLimit bytes of output, and returns the lines it printed,
// empty ones dropped: the files a listing run names, as it printed them. The run's error when it
// fails (Aborted, a non-zero exit, the output past the limit). The list itself throws bad_alloc
// when it cannot grow: the tool bodies that call it run under catchOutOfMemory.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ripgrepFileList(
    const std::vector<std::string>& argv, std::uint64_t listingLimit, const ToolContext& context);

// Runs a step returning std::expected<T, Error>; a buffer that could not grow (bad_alloc,
// length_error) comes back as OutOfMemory instead of an exception.
template <class Fn>
[[nodiscard]] std::invoke_result_t<Fn&> catchOutOfMemory(Fn&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::code_search_internal
