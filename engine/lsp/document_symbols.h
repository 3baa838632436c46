// The definitions in one source file, as its language server sees them, in the engine's own
// fourteen kinds; or why no server can say.
//
// lspDocumentSymbols is the one way the code-search tools and Read's outline learn where things
// are defined. It finds the server for the file, makes sure it runs for the file's workspace,
// tells it the caller's text of the file (which need not match the disk), asks for the
// document's symbols (10 s) and flattens the answer. Every failure of the language-server side
// is a reason, never an error, so callers can say why a file has no outline; a server that
// answers with an error, null or nonsense gives an empty list.
//
// Blocks the calling thread while the server starts (up to 12 s) and answers. Several tool
// threads may call it at once.
//
//   auto symbols = lspDocumentSymbols(context.lspManager, path, text);
//   if (!symbols) return std::unexpected(symbols.error());           // OutOfMemory only
//   if (symbols->unavailable) note(lspUnavailableReason(*symbols->unavailable));
//   for (const SymbolDefinition& s : symbols->symbols) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lsp/language_servers.h"
#include "engine/support/errors.h"

namespace engine::lsp {

class LspManager;

// The kind of a definition. The numbers and names are part of the tools' output.
enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Enum = 3,
  Union = 4,  // a filter word only: no server answer maps to it
  Type = 5,
  Constant = 6,
  Variable = 7,
  Class = 8,
  Interface = 9,
  Field = 10,
  Import = 11,
  Test = 12,  // a filter word only: no server answer maps to it
  Other = 13,
};

// "function", "method", ... "other".
[[nodiscard]] std::string_view symbolKindName(SymbolKind kind) noexcept;

// The kind for a server's LSP SymbolKind number (Module, Namespace, Package: import; Property,
// Field, EnumMember: field; Method, Constructor: method; ...); Other for every number without
// its own kind.
[[nodiscard]] SymbolKind symbolKindFromLsp(std::int64_t lspKind) noexcept;

struct SymbolDefinition {
  std::string name;       // as the server gave it
  std::string file;       // the path as the caller passed it, not made absolute
  std::string signature;  // the server's "detail"; empty when it gave none
  std::optional<std::string> parent;  // the enclosing symbol's (or the container's) name
  std::optional<std::string> extra;   // never set here; kept for other producers
  std::uint32_t startLine = 1;        // 1-based
  std::uint32_t endLine = 1;          // 1-based
  SymbolKind kind = SymbolKind::Other;

  friend bool operator==(const SymbolDefinition&, const SymbolDefinition&) = default;
};

// The symbols form (unavailable empty) or the unavailable form.
struct DocumentSymbols {
  std::optional<LspUnavailability> unavailable;
  std::vector<SymbolDefinition> symbols;  // in the server's order, depth first
};

// Without a manager: unavailable, kind 0. Otherwise the steps above, each failure giving its
// reason: no row (1), the command not on PATH (2, naming it), no absolute path (5), no git
// repository (4), no client, no sync or no answer (3, naming the server; 2 when the command has
// vanished from PATH meanwhile). OutOfMemory is the only error.
[[nodiscard]] std::expected<DocumentSymbols, Error> lspDocumentSymbols(LspManager* manager,
                                                                       std::string_view path,
                                                                       std::string_view fileText);

// Steps 10 and 11 on their own: the response of a documentSymbol request (the whole message)
// converted into definitions of `path`. A response without a "result" array gives none.
[[nodiscard]] std::expected<std::vector<SymbolDefinition>, Error> symbolDefinitionsFromResponse(
    std::string_view response, std::string_view path);

}  // namespace engine::lsp
