// The file-preview job: the text of a workspace file a run referred to, read on a file worker,
// limited in size and lines, and told apart from what cannot be shown.
//
// The file is opened beneath the workspace root's own descriptor, never by joining strings: with
// openat2 and RESOLVE_BENEATH, so a recorded "../x", an absolute link or a link that leads out
// of the workspace is "restricted"; where the kernel refuses openat2, by a walk that opens one
// component at a time with O_NOFOLLOW and refuses ".." and every link. The final open is
// O_NONBLOCK and judged by fstat, so a FIFO or device is "unsupported" and never waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::attachments {

enum class FilePreviewState : std::uint8_t { ready = 0, missing = 1, restricted = 2, unsupported = 3, changing = 4, error = 5 };

[[nodiscard]] std::string_view filePreviewStateWord(FilePreviewState state) noexcept;

struct FilePreviewLimits {
  std::uint64_t maxBytes = 262'144;
  std::uint64_t maxLines = 5'000;
  std::uint64_t maxLineBytes = 8'192;
};

inline constexpr std::size_t kMaxPreviewRelativePath = 4'096;

// How a recorded path names its file: 0 relative to the workspace root, 1 absolute, 2 and 3
// kinds that have no previewable file.
enum class FileReferenceKind : std::uint8_t { relative = 0, absolute = 1, other2 = 2, other3 = 3 };

// The path to open relative to the root, or the state that answers at once: an absolute path
// must start with the root byte for byte followed by "/" (else "restricted"); kinds 2 and 3 are
// "unsupported"; a relative path outside 1 to 4096 bytes is "restricted".
[[nodiscard]] std::expected<std::string_view, FilePreviewState> previewRelativePath(FileReferenceKind kind,
                                                                                   std::string_view root,
                                                                                   std::string_view recorded) noexcept;

// How the job opens beneath the root: openat2 where the kernel has it, else the component walk;
// tests force the walk.
enum class BeneathOpen : std::uint8_t { automatic, componentWalk };

// Opens `relative` for reading beneath the open folder `root` (O_RDONLY|O_NONBLOCK|O_CLOEXEC).
// FileNotFound for a missing name (or a file where a folder is expected), AccessDenied for a
// path that leaves the root or crosses a link the walk refuses, another error otherwise.
[[nodiscard]] PlatformError openBeneath(int root, std::string_view relative, BeneathOpen how, int* fd) noexcept;

struct FilePreviewRead {
  FilePreviewState state = FilePreviewState::error;
  std::string content;
  bool truncated = false;
};

// The job runner: reads the file at most twice (a file that changes on both attempts is
// "changing"), drops an incomplete character at the end, refuses what is not UTF-8 text without
// control bytes ("unsupported"), and cuts at the line limits.
[[nodiscard]] FilePreviewRead readFilePreview(IoInterface io, std::string_view root, std::string_view relative,
                                              const FilePreviewLimits& limits, BeneathOpen how = BeneathOpen::automatic);

// The kept length after the line limits (a line feed that would start line maxLines + 1 and the
// byte after maxLineBytes bytes of a line both end the content), with an incomplete character at
// the new end dropped.
[[nodiscard]] std::size_t cutAtLineLimits(std::string_view text, const FilePreviewLimits& limits) noexcept;

// The length without an incomplete UTF-8 sequence at the end.
[[nodiscard]] std::size_t dropIncompleteTail(std::string_view text) noexcept;

// The secrets a preview must not show, as the UI thread knows them: whether a text is a proper
// beginning (shorter than the whole) of one of them, and where a secret starting inside the
// character at a position ends (the masking set's match).
struct PreviewSecrets {
  void* context = nullptr;
  bool (*isProperPrefix)(void* context, std::string_view text) = nullptr;
  std::optional<std::uint64_t> (*matchAt)(void* context, std::string_view text, std::uint64_t position) = nullptr;
  // Optional: the first byte position from `from` on where a secret begins, so the text before
  // it is copied whole instead of asked character by character.
  std::optional<std::uint64_t> (*nextStart)(void* context, std::string_view text, std::uint64_t from) = nullptr;
};

struct RedactedPreview {
  std::string content;
  bool redacted = false;
};

// What the page may see of a read preview: a truncated text that ends with the beginning of a
// secret ends before that character (the rest of the secret was cut off by the limit, so the
// match below could not find it), and every secret found is replaced by as many "*" as it is
// long, three at most. Either sets redacted.
[[nodiscard]] RedactedPreview redactPreviewContent(std::string_view content, bool truncated,
                                                   const PreviewSecrets& secrets);

// {"state":...,"content":...,"truncated":...,"redacted":...} into the buffer; content and flags
// only with "ready". BufferTooSmall when it does not fit, and then what was written is zeroed.
[[nodiscard]] std::expected<std::string_view, Error> writeFilePreviewResult(FilePreviewState state,
                                                                           std::string_view content, bool truncated,
                                                                           bool redacted, std::span<char> buffer) noexcept;

}  // namespace app::attachments
