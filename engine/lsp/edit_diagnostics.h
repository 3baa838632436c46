// The errors an edit introduced, as the file's language server sees them, for the results of the
// Edit and Write tools.
//
// An edit tool calls recordPreEditDiagnostics with the file's text before the change (empty for
// a new file): the server is shown that text and the diagnostics it publishes become the file's
// baseline. While writing its JSON result the tool calls attachEditDiagnostics with the text
// after the change: the server is shown the new text, and the error diagnostics that are not in
// the baseline are appended to the result as the member "lspDiagnostics", a short block
//
//   <diagnostics file="/abs/src/a.c">
//   ERROR [4:14] Use of undeclared identifier 'c' [undeclared_var_use] (clang)
//   </diagnostics>
//
// (positions one-based; at most 20 lines and 4000 bytes). The baseline is then recorded afresh,
// so the next edit of the file reports only what it newly introduced.
//
// Best effort throughout: no manager, no server for the file, a file outside git, a server that
// cannot start, a failed sync or a server that stays silent all leave the result without the
// member; nothing here fails the edit. Each call blocks its thread while the server starts and
// then until the server has published for the text just shown (the document version it was
// sent as, or a later one; for a server that publishes without versions, the file's first
// publication after the sync) or the wait runs out: 8.1 s before, 6.15 s after the edit. A text
// the server already holds (the usual previous text of a file edited before) is not sent again,
// and the publication it got then ends the wait at once.
//
// Diagnostics are told apart by their fingerprint (severity, range, code, source, message), so
// an error that merely moved to another line counts as new; a fingerprint longer than 512 bytes
// is the empty text, so all such long diagnostics count as one.
//
// Threads: any number of tool threads at once; the baselines live in the manager under its lock,
// which is never taken while a client's lock is held.
//
//   recordPreEditDiagnostics(context.lspManager, path, before);
//   ... write the file, start the result ...
//   if (auto e = attachEditDiagnostics(context.lspManager, out, path, after); !e) return e.error();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lsp/lsp_client.h"
#include "engine/support/errors.h"

namespace engine::lsp {

class LspManager;

// The waits for a publication: 54 and 41 slices of 150 ms.
inline constexpr std::int64_t kPreEditDiagnosticsWaitMs = 54 * 150;
inline constexpr std::int64_t kEditDiagnosticsWaitMs = 41 * 150;
// The block's limits.
inline constexpr std::size_t kMaxDiagnosticsLines = 20;
inline constexpr std::size_t kMaxDiagnosticsBlockBytes = 4000;
inline constexpr std::size_t kDiagnosticsPathCap = 1024;
inline constexpr std::size_t kDiagnosticsMessageCap = 300;
inline constexpr std::size_t kDiagnosticsCodeCap = 80;
inline constexpr std::size_t kDiagnosticsSourceCap = 80;
inline constexpr std::size_t kDiagnosticFingerprintBytes = 512;

// Shows the file's previous text to its server, waits for its diagnostics and records them as
// the file's baseline. Any failure leaves the baseline as it was. Nothing without a manager.
void recordPreEditDiagnostics(LspManager* manager, std::string_view path,
                              std::string_view previousText);

// Shows the new text to the server, waits, and appends `,"lspDiagnostics":"<block>"` to the
// JSON object being written in `out` when the text has errors the baseline did not have; then
// records the baseline again. Logs "attached <n> chars of diagnostics for <path>" (info) or
// "no new diagnostics for <path> (server absent, outside workspace, or code clean)" (debug;
// nothing at all without a manager), module "lsp". The only error is OutOfMemory while
// appending to `out`, which then holds what it held before.
[[nodiscard]] std::expected<void, Error> attachEditDiagnostics(LspManager* manager,
                                                               std::string& out,
                                                               std::string_view path,
                                                               std::string_view newText);

// Copies of the client's stored diagnostics of the absolute path, in the server's order; empty
// when it holds none for it. OutOfMemory.
[[nodiscard]] std::expected<std::vector<LspDiagnostic>, Error> snapshotFileDiagnostics(
    const LspClient& client, std::string_view absolutePath);

// Takes a snapshot and stores its fingerprints (every severity) as the path's baseline,
// replacing the earlier one. Nothing when the snapshot or the copy fails.
void recordDiagnosticsBaseline(LspManager& manager, std::string_view absolutePath,
                               const LspClient& client);

// The path's baseline fingerprints; empty when none was recorded.
[[nodiscard]] std::vector<std::string> diagnosticsBaselineForTesting(const LspManager& manager,
                                                                     std::string_view absolutePath);

// Appends the text escaped for the block, at most `cap` bytes of it (counted as below), then
// "…" when the rest had to be dropped: tab, line feed and carriage return become a space;
// other control bytes and 0x7F are dropped (uncounted); "&", "<", ">" and, in attribute mode,
// the double quote become entities (each counted as 1); a well-formed 2-4 byte UTF-8 sequence
// is copied and counts its length; any other byte becomes U+FFFD and counts 3. Throws
// std::bad_alloc only.
void appendXmlEscapedCapped(std::string& out, std::string_view text, std::size_t cap,
                            bool attribute);

// "<severity>|<sl>:<sc>-<el>:<ec>|<code>|<source>|<message>" (zero-based numbers) written into
// the buffer; the empty text when it does not fit in 512 bytes.
[[nodiscard]] std::string_view diagnosticFingerprint(
    const LspDiagnostic& diagnostic, std::span<char, kDiagnosticFingerprintBytes> buffer) noexcept;

// The block for the file's new errors (see above); empty when there are none. Throws
// std::bad_alloc only.
[[nodiscard]] std::string formatDiagnosticsBlock(std::string_view absolutePath,
                                                 std::span<const LspDiagnostic> newErrors);

}  // namespace engine::lsp
