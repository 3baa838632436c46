// What the engine says to a language server once a client runs: requests that wait for their
// response, notifications, the "initialize" handshake, document sync, file URIs, and the
// conversion of a "textDocument/documentSymbol" result into a flat list.
//
// Messages are compact JSON with a fixed member order:
//   request       {"jsonrpc":"2.0","id":<n>,"method":<m>[,"params":<p>]}
//   notification  {"jsonrpc":"2.0","method":<m>[,"params":<p>]}
// Parameters are handed in as raw JSON text and copied as they are.
//
// Request ids start at 1 on every client ("initialize" is always 1) and are never reused. A
// request is registered before it is written, so a fast answer cannot be lost, and waits in
// slices of 150 ms: time-out / 150 + 1 slices, each wake of the client counting as one. Syncs
// of one client run one at a time, so a document's versions reach the server in order.
//
// File URIs: "file://" + the path with every byte outside the unreserved set (letters, digits,
// "-", ".", "_", "~") and "/" percent-encoded; servers publish diagnostics under such URIs and
// pathFromFileUri decodes them back to the path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lsp/lsp_client.h"
#include "engine/support/errors.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::lsp {

inline constexpr std::int64_t kLspWaitSliceMs = 150;
inline constexpr std::int64_t kLspInitializeTimeoutMs = 12000;
inline constexpr std::int64_t kLspShutdownTimeoutMs = 2000;
inline constexpr std::int64_t kLspDocumentSymbolTimeoutMs = 10000;
// documentSymbol conversion limits.
inline constexpr std::size_t kMaxDocumentSymbols = 20000;
inline constexpr std::size_t kMaxDocumentSymbolDepth = 64;

// The whole raw response message (with its "result" or "error"), owned by the caller. An error
// response is a response, not an error here. Errors: WriteFailed (nothing waits any more),
// Timeout (no answer in time, the reader ended, or the stop check fired; a late answer is
// dropped), NoResult (the answer came but could not be kept), OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> sendLspRequest(LspClient& client, std::string_view method,
                                                               std::optional<std::string_view> params,
                                                               std::int64_t timeoutMs);

// Writes a notification; nothing is awaited. WriteFailed, OutOfMemory.
[[nodiscard]] std::expected<void, Error> sendLspNotification(LspClient& client, std::string_view method,
                                                             std::optional<std::string_view> params);

// The "initialize" parameters for a root URI, byte for byte as they are sent.
[[nodiscard]] std::string lspInitializeParams(std::string_view rootUri);

// "initialize" (12000 ms; any response counts, an error response included), then "initialized".
[[nodiscard]] std::expected<void, Error> lspInitialize(LspClient& client, std::string_view rootUri);

// Tells the server the document's whole text: didOpen (version 0) the first time, didChange
// with the next version afterwards. A text the server already holds as the document's latest
// version is not sent again (servers do not publish again for a text they know): the mark then
// names that version and the sync that sent it. Returns the diagnostics generation read before
// anything was sent and the version the server holds the text as. WriteFailed (the recorded
// version stays), OutOfMemory.
[[nodiscard]] std::expected<LspSyncMark, Error> syncLspDocument(LspClient& client,
                                                                std::string_view absolutePath,
                                                                std::string_view text);

[[nodiscard]] std::string fileUriFromPath(std::string_view path);

// The path of a "file://" URI with its percent-escapes decoded (an escape that is not "%" and
// two hex digits stays as it is); any other URI unchanged.
[[nodiscard]] std::string pathFromFileUri(std::string_view uri);

// The languageId a document is opened with, from the text after the last "." of its base name
// (exact case); "plaintext" when there is none or it is not known.
[[nodiscard]] std::string_view lspLanguageId(std::string_view path) noexcept;

// One symbol of a documentSymbol result.
struct DocumentSymbolEntry {
  std::string name;
  std::int64_t kind = 0;  // the server's SymbolKind number; 0 when missing
  std::string detail;     // empty when missing
  // The enclosing symbol's name for a nested symbol; for a top-level one the server's
  // "containerName" when not empty.
  std::optional<std::string> parent;
  std::uint32_t startLine = 1;  // 1-based
  std::uint32_t endLine = 1;    // 1-based, never below startLine
};

struct DocumentSymbolList {
  std::vector<DocumentSymbolEntry> entries;  // at most 20000, depth first
};

// Flattens a documentSymbol result: DocumentSymbol trees depth first (each child after its
// parent, with the parent's name), SymbolInformation lists with their container names. A
// missing or non-array result gives no entries; malformed elements are skipped or get lines of
// 1, never an error. Nesting below depth 64 is left out. OutOfMemory. The same walk reads an
// owning value or a node of a parsed document (none: no result).
[[nodiscard]] std::expected<DocumentSymbolList, Error> collectDocumentSymbols(
    const platform::json::Value* result);
[[nodiscard]] std::expected<DocumentSymbolList, Error> collectDocumentSymbols(
    const std::optional<platform::json::Node>& result);

}  // namespace engine::lsp
