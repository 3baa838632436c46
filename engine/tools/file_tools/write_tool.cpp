/*
 * Carries out the Write tool call, from the JSON input to the JSON answer. The handler goes
 * through writeToolForTesting, which turns allocation exceptions into an error, to runWrite. That
 * function parses and normalises the arguments, checks freshness, takes the old content, replaces
 * the file, and only then updates the records, runs the hook, feeds the language server and sends
 * the change notice. The old content has to be taken before the replacement, because the mutation
 * record, the diff and the notice are computed from it. The one piece of global state is the
 * file-written hook, an atomic pointer that may be swapped while writes run.
 */
#include "engine/tools/file_tools/write_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "engine/lsp/edit_diagnostics.h"
#include "engine/providers/json_field.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/file_tools/edit_result.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/files/line_diff.h"
#include "engine/tools/files/mutation_record.h"

namespace engine::tools {

namespace {

// The most of an existing file read as the before content; a larger one counts as unknown.
constexpr std::size_t kMaxBeforeBytes = 10485760;
// The step by which readBefore grows its buffer, and the most it asks of one read call.
constexpr std::size_t kPieceBytes = 64 * 1024;
// readBefore does not try to open a path of this length or longer; its before content stays
// unknown.
constexpr std::size_t kToolPathLimitBytes = 98303;
constexpr mode_t kNewFileMode = 0666;

struct WriteArgs {
  std::string path;
  std::string content;
};

// The fields found are still JSON-escaped, so both are unescaped before use. The order of the
// checks decides which error wins: a missing path, a missing content, a bad escape in the path, a
// bad escape in the content, an empty path, then the normalisation's errors. Content may be empty,
// but it must be present.
std::expected<WriteArgs, Error> writeArgs(const ToolContext& context, std::string_view input) {
  auto rawPath = providers::findJsonField(input, "file_path");
  // "path" is consulted only when "file_path" is absent; with both present, "file_path" wins.
  if (!rawPath) rawPath = providers::findJsonField(input, "path");
  if (!rawPath) return std::unexpected(Error::MissingPath);
  const auto rawContent = providers::findJsonField(input, "content");
  if (!rawContent) return std::unexpected(Error::MissingContent);
  auto path = support::unescapeJsonStringStrict(*rawPath);
  if (!path) return std::unexpected(path.error());
  auto content = support::unescapeJsonStringStrict(*rawContent);
  if (!content) return std::unexpected(content.error());
  if (path->empty()) return std::unexpected(Error::EmptyPath);
  auto normalized = normalizeToolPath(*path, pathResolveOptions(context));
  if (!normalized) return std::unexpected(normalized.error());
  return WriteArgs{std::move(*normalized), std::move(*content)};
}

struct Before {
  // Starts as Unknown so that an early return from readBefore claims nothing about the file.
  BeforeState state = BeforeState::Unknown;
  std::string bytes;
};

// The file's content as found before writing. Opened without blocking so that a FIFO at the
// path cannot stall the call; anything but a readable file of at most 10 MiB is unknown.
Before readBefore(const std::string& path) {
  Before before;
  if (path.size() >= kToolPathLimitBytes) return before;
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    // Only ENOENT proves that there was no file. After another failure, such as EACCES, something
    // may be there, so the state stays Unknown.
    if (errno == ENOENT) before.state = BeforeState::Missing;
    return before;
  }
  std::string bytes;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kPieceBytes);
    const ssize_t got = ::read(fd.get(), bytes.data() + at, kPieceBytes);
    if (got < 0) {
      if (errno == EINTR) {
        // Takes back the piece added for this attempt; otherwise the retry would append after 64
        // KiB of zero bytes.
        bytes.resize(at);
        continue;
      }
      return before;
    }
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
    // Checked after the piece is added: a file of exactly 10485760 bytes goes on to the
    // end-of-file read and is Known, one byte more makes it Unknown. What was read so far is
    // dropped with the local buffer.
    if (bytes.size() > kMaxBeforeBytes) return before;
  }
  before.state = BeforeState::Known;
  before.bytes = std::move(bytes);
  return before;
}

// Picks the text by errno, and does nothing when the context has no place for a detail. Values
// without a group of their own, such as ENAMETOOLONG, get the general text with the errno's name.
void setOpenFailureDetail(const ToolContext& context, const std::string& path, int err) {
  if (context.errorDetail == nullptr) return;
  if (err == ENOENT || err == ENOTDIR) {
    *context.errorDetail = fmt::format(
        "cannot create '{}' (errno {}): a path component is missing or not a directory.", path,
        err);
  } else if (err == EACCES || err == EROFS) {
    *context.errorDetail = fmt::format(
        "permission denied writing '{}' (errno {}): the target directory is not writable by the "
        "current user. Write to a writable location instead or report the permission problem.",
        path, err);
  } else if (err == ENOSPC || err == EDQUOT) {
    *context.errorDetail = fmt::format(
        "cannot write '{}' (errno {} {}): the file system is full.", path, err,
        support::errnoName(err));
  } else if (err != 0) {
    *context.errorDetail = fmt::format("cannot write '{}' (errno {} {}).", path, err, support::errnoName(err));
  } else {
    // An err of 0 means that no system error was seen, so a text left from before must not be
    // taken for this failure's reason.
    context.errorDetail->clear();
  }
}

// Read on every write; replaced only by installFileWrittenHook.
std::atomic<FileWrittenHook> fileWrittenHook{nullptr};

// Takes the options by value because it overwrites two of them. Up to the replacement an error
// returns with no record, hook or notice made.
std::expected<std::string, Error> runWrite(ToolContext& context, std::string_view input,
                                           support::ReplaceOptions replace) {
  auto args = writeArgs(context, input);
  if (!args) return std::unexpected(args.error());
  const std::string& path = args->path;
  const std::string& content = args->content;

  if (auto fresh = checkFileFreshness(context.readState, path, MissingFile::Passes); !fresh) {
    return std::unexpected(fresh.error());
  }
  const Before before = readBefore(path);

  const std::size_t slash = path.find_last_of('/');
  // For "/w/a/b.txt" the parents are "/w/a". A file directly under the root has its slash at 0 and
  // needs no folder made.
  if (slash != std::string::npos && slash > 0) {
    auto made = support::mkdirParents(std::string_view(path).substr(0, slash));
    // A folder that could not be made shows up as the write's own failure below.
    if (!made && made.error() == Error::PathTooLong) return std::unexpected(Error::PathTooLong);
  }

  replace.createMode = kNewFileMode;
  replace.exclusive = context.admittedNewFileWrite;
  // Cleared so that a failure which sets no errno reads as 0 below, not as the leftover of an
  // earlier call such as mkdirParents.
  errno = 0;
  auto written = support::replaceUserFile(path, content, replace);
  if (!written) {
    // Copied at once, since later library calls may change errno.
    const int err = errno;
    if (written.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // Here a too long path becomes WriteError with a detail, while the same error from
    // mkdirParents above is returned as it is.
    if (written.error() == Error::PathTooLong) {
      setOpenFailureDetail(context, path, ENAMETOOLONG);
    } else {
      setOpenFailureDetail(context, path, err);
    }
    return std::unexpected(Error::WriteError);
  }

  // The records of the write, from the descriptor that was written.
  const std::string_view beforeBytes =
      before.state == BeforeState::Known ? std::string_view(before.bytes) : std::string_view();
  // The state travels with the bytes because they are empty for a missing, an unknown and a truly
  // empty file alike.
  fillFileMutationRecord(context.mutationRecord, path, BeforeContent{before.state, beforeBytes},
                         content);
  // Cuts the time down to whole seconds: 1700000000123456789 becomes 1700000000000000000.
  const Int128 wholeSeconds = written->mtimeNs - written->mtimeNs % 1000000000;
  recordFileRead(context.readState, path, wholeSeconds, written->size, platform::hash::wyhash(content));
  recordRecentMutation(context.mutationCache, context.mutationKey, beforeBytes, content);
  runFileWrittenHook(context, path, content);
  // The server sees the old text first, so that only the errors of the new one are reported.
  lsp::recordPreEditDiagnostics(context.lspManager, path, beforeBytes);

  FileChangeNotice notice;
  notice.path = path;
  notice.beforeSize = beforeBytes.size();
  notice.afterSize = content.size();
  // An Unknown file counts as modified; only a proven absence counts as created.
  notice.changeKind = before.state == BeforeState::Missing ? 0 : 1;
  // The Known test is needed: writing empty content over an Unknown file would otherwise compare
  // two empty texts and be called unchanged.
  notice.outcome = (before.state == BeforeState::Known && beforeBytes == content) ? 1 : 0;

  std::string out = "{\"success\":true,\"path\":";
  support::appendJsonString(out, path);
  auto diff = computeLineDiff(beforeBytes, content);
  // Without a diff the answer holds only success and path, and the notice goes out with complete
  // still false.
  if (!diff) {
    notifyFileChange(context, notice);
    out += '}';
    return out;
  }
  auto unified = writeUnifiedDiff(path, *diff);
  if (!unified) return std::unexpected(unified.error());
  notice.diffText = *unified;
  // For an Unknown file the diff was made against empty text and shows every line as added, so it
  // is not marked complete.
  notice.complete = before.state != BeforeState::Unknown;
  notifyFileChange(context, notice);
  out += ",\"structuredPatch\":";
  out += writeStructuredPatch(*diff);
  out += ",\"gitDiff\":";
  support::appendJsonString(out, *unified);
  // The object is still open here, which lets the diagnostics member be appended before the
  // closing brace.
  if (auto attached = lsp::attachEditDiagnostics(context.lspManager, out, path, content); !attached) {
    return std::unexpected(attached.error());
  }
  out += '}';
  return out;
}

}  // namespace

void installFileWrittenHook(FileWrittenHook hook) noexcept {
  fileWrittenHook.store(hook, std::memory_order_release);
}

void runFileWrittenHook(const ToolContext& context, std::string_view path,
                        std::string_view content) noexcept {
  // Loaded once into a local, so a hook removed by another thread between the test and the call
  // cannot turn it into a null call. The acquire pairs with the release in installFileWrittenHook.
  if (const FileWrittenHook hook = fileWrittenHook.load(std::memory_order_acquire)) {
    hook(context, path, content);
  }
}

FileChangeReport fileChangeReportOf(const FileChangeNotice& notice) noexcept {
  // The order of both tables is the numeric code of the notice, so entries must not be reordered.
  static constexpr FileChangeKind kKinds[] = {FileChangeKind::Created, FileChangeKind::Modified,
                                              FileChangeKind::Deleted, FileChangeKind::Moved};
  static constexpr FileChangeStatus kStatuses[] = {
      FileChangeStatus::Applied, FileChangeStatus::NoChange, FileChangeStatus::Failed,
      FileChangeStatus::Rejected, FileChangeStatus::Failed};
  FileChangeReport report;
  report.path = notice.path;
  report.fromPath = notice.previousPath;
  report.beforeBytes = notice.beforeSize;
  report.afterBytes = notice.afterSize;
  // An empty text leaves unifiedDiff unset. Writing identical content therefore gives a report
  // with hasDiff true but no diff text.
  if (!notice.diffText.empty()) report.unifiedDiff = notice.diffText;
  report.existedBefore = notice.changeKind != 0;
  report.unchanged = notice.outcome == 1;
  report.hasDiff = notice.complete;
  // The mask keeps the index inside the four kinds, so a code of 5 would read as 1, Modified. An
  // outcome of 5 or more is read as entry 4, Failed.
  report.kind = kKinds[notice.changeKind & 3];
  report.status = kStatuses[notice.outcome < 5 ? notice.outcome : 4];
  return report;
}

// The report's texts are views into the notice, so a sink or observer that keeps them must copy
// them.
void notifyFileChange(const ToolContext& context, const FileChangeNotice& notice) {
  const FileChangeReport report = fileChangeReportOf(notice);
  if (context.fileChangeSink.present()) {
    context.fileChangeSink.report(context.fileChangeSink.context, report);
  }
  if (context.fileChangeObserver) context.fileChangeObserver(report);
}

std::expected<std::string, Error> writeToolForTesting(ToolContext& context,
                                                      std::string_view input,
                                                      const support::ReplaceOptions& replace) {
  try {
    return runWrite(context, input, replace);
  } catch (const std::bad_alloc&) {
    // Running out of memory and a string grown past its maximum size, the length_error below, are
    // one error to the caller.
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> writeToolHandler(ToolContext& context, std::string_view input) {
  return writeToolForTesting(context, input, support::ReplaceOptions{});
}

// The claim that an unread file is refused is kept by checkFileFreshness in runWrite; change the
// two together.
std::expected<std::string, Error> describeWriteTool(const ToolSetOptions& /*options*/) {
  return std::string(
      "Writes a file to the local filesystem.\n"
      "\n"
      "Usage:\n"
      "- This tool will overwrite the existing file if there is one at the provided path.\n"
      "- If this is an existing file, you MUST use the Read tool first to read the file's "
      "contents. This tool will fail if you did not read the file first.\n"
      "- ALWAYS prefer editing existing files with the Edit tool, which only sends the diff. Use "
      "this tool for new files or complete rewrites.\n"
      "- NEVER proactively create documentation files (*.md) or README files. Only create "
      "documentation files if explicitly requested by the User.\n"
      "- Only use emojis if the user explicitly requests it. Avoid writing emojis to files "
      "unless asked.");
}

}  // namespace engine::tools
