// Capture spools: a tool call's private temporary file for output whose size cannot be
// foreseen, so the output never has to grow in memory.
//
// A spool lives in the artifact store's spool directory, <root>/tool-results/spool, as
// "capture-" + 32 lower-case hex digits + ".tmp": created new and exclusive, mode 0600, never
// through a symbolic link, close-on-exec. It is written by the program (appendToolCaptureSpool,
// CaptureSpoolWriter) or by a child through its descriptor, then sealed once (finish or seal:
// read-only, rewound to offset 0), then read back whole, by range or in chunks, or turned into a
// tool result (readCaptureSpool). Every write after sealing fails with ArtifactSpoolClosed and
// every read before it with ArtifactCaptureNotSealed.
//
// Ownership is RAII: destroying a ToolCaptureSpool closes its descriptor and deletes its file,
// sealed or not (closeToolCaptureSpool does the same early). A spool belongs to the one tool call
// that opened it; nothing here takes a lock. Files left by a crash of the engine are not cleaned
// up here.
//
//   auto spool = openToolCaptureSpool(context.artifactStoreRoot, kCaptureLimitBytes);
//   if (!spool) return std::unexpected(spool.error());
//   if (auto w = appendToolCaptureSpool(*spool, text); !w) return std::unexpected(w.error());
//   if (auto f = finishToolCaptureSpool(*spool); !f) return std::unexpected(f.error());
//   return readCaptureSpool(root, *spool, CaptureMediaKind::Text, true, context.resultBudgetBytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

// The limits the capturing tools open their spools with.
inline constexpr std::uint64_t kCaptureLimitBytes = 134217728;         // 128 MiB: Grep, CodeMap, ...
inline constexpr std::uint64_t kCaptureLimitPageTextBytes = 62914560;  // 60 MiB: WebFetch's page text
inline constexpr std::uint64_t kCaptureLimitMcpBytes = 135266304;      // 129 MiB: MCP results
// Reads and copies move this much at a time.
inline constexpr std::size_t kCaptureChunkBytes = 65536;
// The inline fallback size a stored capture carries into its tool outcome.
inline constexpr std::uint64_t kCaptureInlineFallbackBytes = 65536;

// One open capture file. Fields are maintained by the functions below; callers read them only.
struct ToolCaptureSpool {
  ToolCaptureSpool() = default;
  ToolCaptureSpool(ToolCaptureSpool&& other) noexcept;
  ToolCaptureSpool& operator=(ToolCaptureSpool&& other) noexcept;
  ToolCaptureSpool(const ToolCaptureSpool&) = delete;
  ToolCaptureSpool& operator=(const ToolCaptureSpool&) = delete;
  ~ToolCaptureSpool();  // closeToolCaptureSpool

  std::string directoryPath;  // <root>/tool-results/spool
  std::string filePath;       // directoryPath + "/capture-" + 32 hex + ".tmp"
  std::uint64_t limit = 0;    // the most bytes the capture keeps
  // Bytes the program wrote so far; after sealing, the bytes kept (at most the limit).
  std::uint64_t captured = 0;
  int descriptor = -1;
  bool sealed = false;
};

// Creates a new capture file under the state root. ArtifactRootUnavailable for an empty root
// (nothing touched); the errors of ensureSpoolDir (ArtifactPathSymlink when the root, its
// "tool-results" or the spool directory is a link); RandomFailed; ArtifactTempOpenFailed (also
// when the name exists already: it is never reused or truncated); ArtifactStatFailed;
// ArtifactUnsafeFile (not a regular file with one link). No file is left behind on failure.
[[nodiscard]] std::expected<ToolCaptureSpool, Error> openToolCaptureSpool(std::string_view stateRoot,
                                                                          std::uint64_t limit);

// Appends all the bytes or none. ArtifactSpoolClosed when sealed; ArtifactTooLarge when they do
// not fit in what is left of the limit; ArtifactWriteFailed when a write fails.
[[nodiscard]] std::expected<void, Error> appendToolCaptureSpool(ToolCaptureSpool& spool,
                                                                std::string_view bytes);

// Seals a spool the program filled itself: syncs it and rewinds it. ArtifactSpoolClosed when
// sealed already; ArtifactCaptureEmpty when nothing was written; SyncFailed; ArtifactSeekFailed.
[[nodiscard]] std::expected<void, Error> finishToolCaptureSpool(ToolCaptureSpool& spool);

// Seals a spool a child filled through its descriptor: a file larger than the limit is cut to
// exactly the limit, captured becomes the bytes kept, the file is synced and rewound. Returns
// whether nothing was cut. ArtifactSpoolClosed; ArtifactStatFailed; ArtifactUnsafeFile;
// ArtifactResizeFailed; SyncFailed; ArtifactSeekFailed.
[[nodiscard]] std::expected<bool, Error> sealToolCaptureSpool(ToolCaptureSpool& spool);

// One read of at most buffer.size() bytes from the current position of a sealed spool; 0 at the
// end. ArtifactCaptureNotSealed; ArtifactReadFailed.
[[nodiscard]] std::expected<std::size_t, Error> readToolCaptureSpoolChunk(ToolCaptureSpool& spool,
                                                                          std::span<char> buffer);

// Bytes [offset, offset + size) of a sealed spool. ArtifactCaptureNotSealed; InvalidReadOffset
// (the range does not lie within captured); ArtifactSeekFailed; ArtifactReadFailed;
// ArtifactSourceChanged (the file ended early); OutOfMemory. Leaves the position after the range.
[[nodiscard]] std::expected<std::string, Error> readCaptureSpoolRange(ToolCaptureSpool& spool,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t size);

// The same range checks, then the bytes go in chunks of 64 KiB into an artifact-store output
// spool, whose write error ends the copy.
[[nodiscard]] std::expected<void, Error> copyCaptureSpoolRange(ToolCaptureSpool& spool,
                                                               OutputSpool& destination,
                                                               std::uint64_t offset,
                                                               std::uint64_t size);

// A SealedCapture outcome with the sealed spool in slot 0, its media kind, the complete flag and
// an inline fallback of kCaptureInlineFallbackBytes.
[[nodiscard]] ToolOutcome sealedCaptureOutcome(SealedSpool sealed, CaptureMediaKind mediaKind, bool complete);

// The bytes [offset, offset + size) of a sealed capture copied into a new output spool of the
// state root and sealed, as a sealedCaptureOutcome. The output spool deletes its file on every
// failure; the capture spool stays open.
[[nodiscard]] std::expected<ToolOutcome, Error> storeCaptureSpoolRange(std::string_view stateRoot,
                                                                       ToolCaptureSpool& spool,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t size,
                                                                       CaptureMediaKind mediaKind,
                                                                       bool complete);

// A sealed capture as a tool result. Complete and no larger than inlineLimit: its text inline.
// Otherwise (also for any incomplete capture, however small) it is copied into an output spool
// of the same state root and returned as a SealedCapture outcome (slot 0: the sealed spool, the
// media kind, the complete flag, an inline fallback of 64 KiB). When that copy fails, a complete
// capture of at most 64 KiB still comes back inline unless the failure was OutOfMemory;
// otherwise the copy's error is returned. The capture spool stays open; the caller closes it.
[[nodiscard]] std::expected<ToolOutcome, Error> readCaptureSpool(std::string_view stateRoot,
                                                                 ToolCaptureSpool& spool,
                                                                 CaptureMediaKind mediaKind,
                                                                 bool complete,
                                                                 std::uint64_t inlineLimit);

// Closes the descriptor, deletes the file (a failure to delete is ignored) and empties the
// record. Safe to call more than once.
void closeToolCaptureSpool(ToolCaptureSpool& spool) noexcept;

// An unbuffered writer over one spool, for code that formats its output piece by piece: every
// write reaches the spool at once. When the spool refuses a write, the writer answers
// WriteFailed, as any writer does, and keeps the spool's own error (ArtifactSpoolClosed,
// ArtifactTooLarge, ArtifactWriteFailed) for the caller to read afterwards.
class CaptureSpoolWriter {
 public:
  explicit CaptureSpoolWriter(ToolCaptureSpool& spool) noexcept : spool_(&spool) {}

  // Writes every slice in order, then the last slice `splat` more times in all (splat 1: once,
  // like the others; 0: the last slice is left out). WriteFailed on the first refusal.
  [[nodiscard]] std::expected<void, Error> drain(std::span<const std::string_view> slices,
                                                 std::size_t splat = 1);
  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes);

  // True once a write was refused; spoolError() then names the spool's reason.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] Error spoolError() const noexcept { return spoolError_; }

 private:
  ToolCaptureSpool* spool_;
  Error spoolError_ = Error::ArtifactWriteFailed;
  bool failed_ = false;
};

}  // namespace engine::tools
