// The path functions that the permission decision and the path rules share: reading one string
// field out of a call's raw input JSON without a parse, the target path of a file tool,
// resolving it against the run's directories, lexical normalisation, and the working-directory
// and memory-directory tests.
//
// Paths are POSIX paths: absolute means a leading "/", only "/" separates components, and
// names compare byte for byte (case-sensitive). Everything but the memory-directory test is a
// pure text function; that one asks the file system (it resolves links, see below). Safe on
// any thread. No function here fails: a path that cannot be read or resolved answers none or
// false.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tools {

// The directories that a call's paths resolve against (the permission log calls it match_ctx).
struct MatchContext {
  // Relative paths resolve against it; empty when the run has none.
  std::string workingDirectory;
  // The folder that holds the project's ".zoziri" settings; empty when unknown.
  std::string projectRoot;
  // The user's home directory; "~/" paths resolve against it.
  std::string home;
  // Further working directories, tested in order after the working directory.
  std::vector<std::string> additionalWorkingDirectories;
};

// A resolved or normalised path is at most this many bytes.
inline constexpr std::size_t kMaxPermissionPathBytes = 98302;
// A key pattern ("\"" key "\":") is at most this many bytes.
inline constexpr std::size_t kMaxKeyPatternBytes = 128;

// The raw body (escapes not decoded) of the string value after the first occurrence of
// "\"" + key + "\":" anywhere in the text, after spaces and tabs. None when the pattern does not
// fit 128 bytes or does not occur, when no string follows, or when the string is not closed.
// A plain text search: it also finds the key inside nested objects or inside other strings,
// but never "path" inside "file_path" (the pattern begins with the quote).
[[nodiscard]] std::optional<std::string_view> findRawJsonString(std::string_view json,
                                                                std::string_view key) noexcept;

// The raw value of "file_path", else "notebook_path", else "path", else empty text.
[[nodiscard]] std::string_view rawToolPath(std::string_view input) noexcept;

// The first present of "file_path", "notebook_path" and "path", JSON-decoded. None when none
// is present, the value is empty, or it holds an escape that JSON does not define.
[[nodiscard]] std::optional<std::string> decodedToolPath(std::string_view input);

// The path as an absolute text: as written when it begins with "/", under the home directory
// for "~/...", under the working directory otherwise. None when the result would reach
// kMaxPermissionPathBytes + 1 bytes.
[[nodiscard]] std::optional<std::string> resolveToolPath(const MatchContext& context,
                                                         std::string_view path);

// directory + "/" + path, or none when that would reach kMaxPermissionPathBytes + 1 bytes.
[[nodiscard]] std::optional<std::string> joinPathInto(std::string_view directory,
                                                      std::string_view path);

// Lexical normalisation of an absolute path: empty and "." components dropped, ".." removes the
// last kept component (never climbs above "/"), no trailing "/" except for "/" itself. None for a
// path that does not begin with "/" or is longer than kMaxPermissionPathBytes.
[[nodiscard]] std::optional<std::string> normalizeAbsolutePath(std::string_view path);

// The normalised path lies in the directory (normalised here): it equals it or continues it
// with "/". False for an empty directory or one that does not normalise.
[[nodiscard]] bool isPathWithinDir(std::string_view directory, std::string_view normalizedPath);

// The path, resolved and normalised, lies in the working directory or in one of the further
// working directories. False for an empty path or an empty working directory.
[[nodiscard]] bool isWithinWorkingDirs(const MatchContext& context, std::string_view path);

// The absolute target of a write of `path` when it lies in the memory directory, else none.
// A relative path is taken under `workingDirectory` (the process's current directory when that
// is empty). The target's folder must exist; both it and the memory directory are resolved
// through their symbolic links, and a target that is itself a symbolic link is refused, so that
// no link lets an automatic allow write outside the memory directory.
[[nodiscard]] std::optional<std::string> memoryDirContains(std::string_view memoryDirectory,
                                                           std::string_view path,
                                                           std::string_view workingDirectory = {});
[[nodiscard]] bool isInMemoryDir(std::string_view memoryDirectory, std::string_view path,
                                 std::string_view workingDirectory = {});

}  // namespace engine::tools
