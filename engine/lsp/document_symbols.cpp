/*
 * Asks a file's language server for its symbols and turns the JSON answer into a flat list of
 * definitions, or gives the reason why there is none. The checks go from the file's type and its
 * command on PATH to the workspace; then a client is acquired, the caller's text is synced and the
 * request is sent. The answer is parsed into a DocumentSymbolList, whose strings are moved into
 * the definitions. The parsing half can also run by itself on a response already in hand. A server
 * that cannot be used is reported inside a successful DocumentSymbols, not as an Error.
 */
#include "engine/lsp/document_symbols.h"

#include <new>
#include <stdexcept>

#include "engine/lsp/lsp_manager.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/support/json_escape.h"
#include "platform/json/document.h"

namespace engine::lsp {
namespace {

namespace json = platform::json;

LspUnavailability reason(LspUnavailableKind kind, std::string_view name = {}) {
  return LspUnavailability{std::string(name), kind};
}

DocumentSymbols unavailableResult(LspUnavailability why) {
  DocumentSymbols out;
  out.unavailable = std::move(why);
  return out;
}

// The "result" member of a response, parsed; null (none) when there is no such object member.
// The response (a large file's symbols can be megabytes) is read in place; entries copy what they keep.
std::expected<DocumentSymbolList, Error> collectFromResponse(std::string_view response) {
  // The result node is looked up inside this document, so the document has to live until
  // collectDocumentSymbols has returned.
  json::Document document;
  auto parsed = document.parse(response);
  // Text that does not parse and a top level that is not an object end up like an absent member:
  // [{"name":"f"}] gives no node, and so no symbols rather than an error.
  const std::optional<json::Node> result =
      parsed && parsed->isObject() ? parsed->find("result") : std::optional<json::Node>();
  return collectDocumentSymbols(result);
}

// Empties the list as it goes: names, details and parents are moved out, so the caller must not
// read the entries afterwards.
std::expected<std::vector<SymbolDefinition>, Error> toDefinitions(DocumentSymbolList& list,
                                                                  std::string_view path) {
  try {
    std::vector<SymbolDefinition> out;
    out.reserve(list.entries.size());
    for (DocumentSymbolEntry& e : list.entries) {
      SymbolDefinition d;
      d.name = std::move(e.name);
      // Each definition owns a copy of the path exactly as passed, so it stays valid after the
      // caller's view is gone.
      d.file.assign(path);
      d.signature = std::move(e.detail);
      d.parent = std::move(e.parent);
      d.startLine = e.startLine;
      d.endLine = e.endLine;
      d.kind = symbolKindFromLsp(e.kind);
      out.push_back(std::move(d));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// There is no default label, so a compiler that checks enum switches can point out a new kind
// without a name. A value outside the enum also ends at "other".
std::string_view symbolKindName(SymbolKind kind) noexcept {
  switch (kind) {
    case SymbolKind::Function: return "function";
    case SymbolKind::Method: return "method";
    case SymbolKind::Struct: return "struct";
    case SymbolKind::Enum: return "enum";
    case SymbolKind::Union: return "union";
    case SymbolKind::Type: return "type";
    case SymbolKind::Constant: return "constant";
    case SymbolKind::Variable: return "variable";
    case SymbolKind::Class: return "class";
    case SymbolKind::Interface: return "interface";
    case SymbolKind::Field: return "field";
    case SymbolKind::Import: return "import";
    case SymbolKind::Test: return "test";
    case SymbolKind::Other: break;
  }
  return "other";
}

// The full 64-bit number is compared and nothing is narrowed first: 258 gives Other, where its low
// byte alone would be 2 and read as Import.
SymbolKind symbolKindFromLsp(std::int64_t lspKind) noexcept {
  switch (lspKind) {
    case 2: case 3: case 4: return SymbolKind::Import;     // Module, Namespace, Package
    case 5: return SymbolKind::Class;
    case 6: case 9: return SymbolKind::Method;             // Method, Constructor
    case 7: case 8: case 22: return SymbolKind::Field;     // Property, Field, EnumMember
    case 10: return SymbolKind::Enum;
    case 11: return SymbolKind::Interface;
    case 12: return SymbolKind::Function;
    case 13: return SymbolKind::Variable;
    case 14: return SymbolKind::Constant;
    case 23: return SymbolKind::Struct;
    case 26: return SymbolKind::Type;                      // TypeParameter
    default: return SymbolKind::Other;
  }
}

std::expected<std::vector<SymbolDefinition>, Error> symbolDefinitionsFromResponse(
    std::string_view response, std::string_view path) {
  auto list = collectFromResponse(response);
  if (!list) return std::unexpected(list.error());
  return toDefinitions(*list, path);
}

// The checks that need no server come first, so no client is acquired for a file without a row, a
// command, an absolute path or a workspace.
std::expected<DocumentSymbols, Error> lspDocumentSymbols(LspManager* manager, std::string_view path,
                                                         std::string_view fileText) {
  try {
    if (manager == nullptr) return unavailableResult(reason(LspUnavailableKind::NoManager));
    const LanguageServerRow* row = findLanguageServerForFile(path);
    if (row == nullptr) return unavailableResult(reason(LspUnavailableKind::NoServerRegistered));
    if (!findExecutableInPath(row->command)) {
      return unavailableResult(reason(LspUnavailableKind::NotInstalled, row->command));
    }
    // Relative paths belong to the Session's directory, never to whatever the process's is.
    const auto absolute = toAbsolutePath(path, manager->workspaceDirectory());
    if (!absolute) return unavailableResult(reason(LspUnavailableKind::NotAbsolute));
    const LspWorkspace workspace = resolveLspWorkspace(manager->workspaceDirectory(), *absolute);
    if (workspace.status == LspWorkspaceStatus::NoServerRow) {
      return unavailableResult(reason(LspUnavailableKind::NoServerRegistered));
    }
    if (workspace.status == LspWorkspaceStatus::NoGitRepository) {
      return unavailableResult(reason(LspUnavailableKind::OutsideGit));
    }
    const LanguageServerRow& server = *workspace.row;
    // Shared by the four failures below: no client, no sync, no response and no list.
    const LspUnavailability couldNotStart = reason(LspUnavailableKind::CouldNotStart, server.name);

    LspClient* client = acquireLspClient(*manager, server, workspace.root);
    if (client == nullptr) {
      if (!findExecutableInPath(server.command)) {
        return unavailableResult(reason(LspUnavailableKind::NotInstalled, server.command));
      }
      return unavailableResult(couldNotStart);
    }
    // The sync has to come before the request, because the server answers for the text it was last
    // told.
    if (!syncLspDocument(*client, *absolute, fileText)) return unavailableResult(couldNotStart);

    // The literal stops right after the colon because appendJsonString writes the quotes as well
    // as the escapes; the two braces then close textDocument and the params object.
    std::string params = R"({"textDocument":{"uri":)";
    support::appendJsonString(params, fileUriFromPath(*absolute));
    params += "}}";
    auto response =
        sendLspRequest(*client, "textDocument/documentSymbol", params, kLspDocumentSymbolTimeoutMs);
    if (!response) return unavailableResult(couldNotStart);

    auto list = collectFromResponse(*response);
    if (!list) return unavailableResult(couldNotStart);
    // The definitions get the caller's path, not the absolute one the server was asked about.
    auto definitions = toDefinitions(*list, path);
    if (!definitions) return std::unexpected(definitions.error());
    DocumentSymbols out;
    out.symbols = std::move(*definitions);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::lsp
