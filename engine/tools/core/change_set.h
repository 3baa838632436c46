// File changes and the per-call change set.
//
// During a tool call the file tools report each change through the fileChangeSink of their
// ToolContext into the call's ChangeSet; the executor also records the would-be change of a
// Write, Edit or NotebookEdit call that was refused or failed (recordCallFileOutcome). The
// executor then moves the entries into the call's result (takeChangeList).
//
// Bounds: a set holds at most kMaxChangesPerCall entries (a further report sets `overflowed`),
// and a kept unified diff at most kMaxChangeDiffBytes (a longer one is cut and marked
// incomplete). Recording never fails a call: a change whose path cannot be located is dropped
// and sets `lost`.
//
// Locators name a file relative to the working directory where they can ("src/a.c", "." for
// the directory itself), else by absolute path, or by URI for a text containing "://".
// Paths compare byte for byte (Linux paths are case-sensitive).
//
// A change set belongs to one call and is touched only by the thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/files/mutation_record.h"

namespace engine::tools {

inline constexpr std::size_t kMaxChangesPerCall = 64;
inline constexpr std::size_t kMaxChangeDiffBytes = 262144;
// The longest URI and resolved path a locator keeps.
inline constexpr std::size_t kMaxLocatorUriBytes = 8192;
inline constexpr std::size_t kMaxLocatorPathBytes = 4096;

enum class LocatorTag : std::uint8_t { WorkspacePath = 0, AbsolutePath = 1, Uri = 2 };

struct ChangeLocator {
  LocatorTag tag = LocatorTag::WorkspacePath;
  // WorkspacePath: relative to the working directory, "/"-separated, "." for the directory
  // itself. AbsolutePath: the resolved path. Uri: the text as given.
  std::string text;

  friend bool operator==(const ChangeLocator&, const ChangeLocator&) = default;
};

struct FileChange {
  // The file (for a move: its new path).
  ChangeLocator locator;
  // Moves only: the former path.
  std::optional<ChangeLocator> fromLocator;
  std::string tool;
  std::string toolUseId;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  // At most kMaxChangeDiffBytes.
  std::optional<std::string> unifiedDiff;
  FileChangeKind kind = FileChangeKind::Modified;
  FileChangeStatus status = FileChangeStatus::Applied;
  std::uint8_t agentDepth = 0;
  bool diffComplete = false;
};

struct ChangeSet {
  // The call's home directory, working directory and path-policy flag, for the locators.
  PathResolveOptions paths;
  std::string toolName;
  std::string toolUseId;
  std::vector<FileChange> entries;
  std::uint8_t agentDepth = 0;
  // A report arrived when the set was full.
  bool overflowed = false;
  // A report was dropped (no usable locator, out of memory).
  bool lost = false;
};

// A fresh set for one call of the named tool, with the context's path options and agent depth.
[[nodiscard]] ChangeSet openChangeSet(const ToolContext& context, std::string_view toolName,
                                      std::string_view toolUseId);

// Records one reported change; never fails (problems set the set's flags). Kind and status come
// from the report (reportedKind, reportedStatus).
void addFileChange(ChangeSet& set, const FileChangeReport& report) noexcept;

// The sink operation the executor installs in the call's context: `context` is the ChangeSet.
void fileChangeSink(void* context, const FileChangeReport& report) noexcept;
// {&set, fileChangeSink}.
[[nodiscard]] FileChangeSink changeSetSink(ChangeSet& set) noexcept;

// Records the would-be change of a refused (status Rejected) or failed (status Failed) call:
// only when the set is still empty, `enabled` is set and the name is Write, Edit or NotebookEdit
// with a locatable path argument. Kind Created when the target was missing, else Modified;
// status Partial when `partial` is set and the status is not Rejected. No sizes and no diff.
void recordCallFileOutcome(ChangeSet& set, std::string_view name, bool enabled,
                           std::string_view input, TargetState target, bool partial,
                           FileChangeStatus status) noexcept;

// The locator of the path argument of Read, Write, Edit or NotebookEdit ("notebook_path" for
// NotebookEdit, "file_path" for the others, then "path"); none for other names, a missing or
// undecodable argument, or a path that cannot be located.
[[nodiscard]] std::optional<ChangeLocator> toolTargetPath(const PathResolveOptions& paths,
                                                          std::string_view name,
                                                          std::string_view input);

// The locator of a path, resolved with the given options; none when it cannot be resolved or is
// too long. OutOfMemory.
[[nodiscard]] std::expected<std::optional<ChangeLocator>, Error> makeChangeLocator(
    const PathResolveOptions& paths, std::string_view path);
[[nodiscard]] std::expected<std::optional<ChangeLocator>, Error> makeChangeLocator(
    const ToolContext& context, std::string_view path);

// Moves the entries out of the set, leaving it empty (its flags stay).
[[nodiscard]] std::vector<FileChange> takeChangeList(ChangeSet& set) noexcept;

}  // namespace engine::tools
