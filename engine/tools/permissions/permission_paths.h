// The path functions that the permission decision and the path rules share: reading one string
// field out of a call's raw input JSON without a parse, the target path of a file tool,
// resolving it against the run's directories, lexical normalisation, resolution through links,
// and the working-directory and memory-directory tests.
//
// Paths are POSIX paths: absolute means a leading "/", only "/" separates components, and
// names compare byte for byte (case-sensitive). The text functions are pure; link resolution,
// CallTarget, the working-directory test and the memory-directory test ask the file system,
// because Write, Edit and ApplyPatch follow links (a link keeps its place and the file it names
// is written): a test that read only the spelled path would pass "w/link.txt" while the bytes
// land wherever the link points. Safe on any thread (a CallTarget belongs to one decision). No
// function here fails: a path that cannot be read or resolved answers none or false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// ---- Links ----

// A link chain longer than this is not followed (the kernel's own limit).
inline constexpr int kMaxFollowedLinks = 40;

// The absolute path as the file system reaches it: the longest prefix that exists is resolved
// with realpath(3) and the rest is appended, normalised. A link at the end of that prefix that
// names nothing is followed too (the file tools create the missing file through it). None for a
// path that is not absolute, a chain of more than kMaxFollowedLinks links that name nothing, or
// a result longer than kMaxPermissionPathBytes.
[[nodiscard]] std::optional<std::string> resolvePathThroughLinks(std::string_view path);

// The file a file tool reaches for its path argument: the path normalised as the tools normalise
// it (blanks trimmed, "~" and "~/" under the home directory, a relative path under the working
// directory, or the process's current directory when that is empty), then resolved through
// links. None when the tools would refuse the path, or it does not resolve.
[[nodiscard]] std::optional<std::string> resolveToolTarget(const MatchContext& context,
                                                           std::string_view path);

// The directories of a MatchContext that rules anchor at.
enum class ContextDirectory : std::uint8_t { Home = 0, ProjectRoot = 1, WorkingDirectory = 2 };

// One call's target path as the permission tests read it, worked out once per decision: the
// path as the call spells it, and (on first use, then kept) the file the tool reaches through
// links and the context's directories through theirs. Every rule and screen of the decision
// reads this one object, so link resolution runs once per call, not once per rule. It borrows
// the MatchContext; it is not for use by two threads at once.
class CallTarget {
 public:
  // The target of the path argument of `input` (the first present of "file_path",
  // "notebook_path" and "path").
  [[nodiscard]] static CallTarget fromInput(const MatchContext& context, std::string_view input);
  // The target of a path given as text.
  CallTarget(const MatchContext& context, std::string spelled)
      : context_(&context), spelled_(std::move(spelled)) {}

  [[nodiscard]] const MatchContext& context() const noexcept { return *context_; }
  // The path as spelled: decoded, or its raw text when it does not decode; empty when the call
  // has none.
  [[nodiscard]] const std::string& spelled() const noexcept { return spelled_; }
  // The spelled path resolved against the context as text (resolveToolPath) and normalised;
  // none for an empty path or one that does not resolve.
  [[nodiscard]] const std::optional<std::string>& spelledAbsolute() const;
  // resolveToolTarget of the spelled path; none for an empty one.
  [[nodiscard]] const std::optional<std::string>& resolved() const;
  // The directory of the context, normalised as text; none when it is empty or does not
  // normalise.
  [[nodiscard]] const std::optional<std::string>& directory(ContextDirectory which) const;
  // The same directory, resolved through links.
  [[nodiscard]] const std::optional<std::string>& resolvedDirectory(ContextDirectory which) const;

 private:
  struct Cached {
    bool done = false;
    std::optional<std::string> value;
  };

  const MatchContext* context_;
  std::string spelled_;
  mutable Cached spelledAbsolute_;
  mutable Cached resolved_;
  mutable std::array<Cached, 3> directories_;
  mutable std::array<Cached, 3> resolvedDirectories_;
};

// ---- Working and memory directories ----

// The call's target lies in the working directory or in one of the further working directories,
// both as spelled (resolved and normalised as text) and as the tool reaches it through links
// (against the directories resolved through theirs): a path that either way leads out of them
// is outside. False for an empty path or an empty working directory.
[[nodiscard]] bool isWithinWorkingDirs(const CallTarget& target);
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
