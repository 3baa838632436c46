// AutoMem: the markdown files that Write and Edit write inside the working directory mirrored
// into the knowledge graph as documents.
//
// After a write of a file whose name ends in ".md" (lowercase; "MEMORY.md" is never imported)
// inside the tool context's working directory, autoMemOnFileWritten upserts the file's new
// content as a document keyed by its source key (the 64-bit wyhash, seed 40509, of the file's
// canonical path) and attaches a new document under the project's docs anchor; a file whose
// content is blank deletes its document. The outcome shows only in the engine log (module "kg")
// and in the transport's AutoMem counters: nothing reaches the file tool or the model.
//
// Transports:
// - daemon: POST "<base>/api/import-markdown" under the client's request lock, as a write
//   (never repeated; an unknown outcome records the request id as ambiguous);
// - command line: "import-md-doc" <store> <store>.mdimport.<hex>.tmp [--source-label L], the
//   content written to that temp file first. The temp file is opened without following a link,
//   mode 0600, refused unless it is a regular file with one link, and removed after the command;
//   imports of one source key run one at a time (a per-key lock), so concurrent writes of one
//   file never share the temp file.
//
// A transport whose storeReady flag is clear imports nothing (Degraded): the daemon is not
// contacted once its contract failed, as no other command is.
//
//   installKgMarkdownImport();  // once, before the first run
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::uint64_t kMarkdownSourceKeySeed = 40509;

// The path's canonical absolute form (realpath(3)) when it equals the root's canonical form or
// continues it after a "/" (compared by bytes); none when either cannot be resolved (a path
// that does not exist) or the path lies outside the root.
[[nodiscard]] std::optional<std::string> canonicalPathWithinRoot(std::string_view root,
                                                                 std::string_view path);

// The source key of a canonical path: wyhash with seed 40509.
[[nodiscard]] std::uint64_t markdownSourceKey(std::string_view canonicalPath) noexcept;

// The id after the first "document=" of the output when at least one ASCII digit follows and
// the maximal run of digits fits 64 bits; none otherwise (a later "document=" is not looked at).
[[nodiscard]] std::optional<std::uint64_t> parseImportedDocumentId(std::string_view output) noexcept;

// Upserts the content as the document of the source key (empty content: deletes it), then with
// `attach` governs the document under the project as a "document". Errors: Degraded (storeReady
// clear; on the command line also a daemon-owned or absent store), Data (the temp file could not
// be opened: "写 md 临时文件失败"; a failed exit; no document id; a failed attachment), the
// runner's errors, those of mapKgDaemonError, OutOfMemory. Failures leave lastError.
[[nodiscard]] std::expected<std::uint64_t, Error> importMarkdownDocument(
    KgTransport& transport, std::string_view content, std::uint64_t sourceKey, bool attach,
    std::optional<std::string_view> sourceLabel);

// Counts a failure and keeps "<error name>: <file name>" as the last AutoMem failure (when that
// text cannot be made only the count changes).
void recordAutoMemFailure(KgTransport& transport, std::string_view errorName,
                          std::string_view fileName) noexcept;

// The file tools' hook: mirrors the written file as described above; never reports a failure.
void autoMemOnFileWritten(const ToolContext& context, std::string_view path,
                          std::string_view content) noexcept;

// Installs autoMemOnFileWritten as the file tools' file-written hook.
void installKgMarkdownImport() noexcept;

}  // namespace engine::tools
