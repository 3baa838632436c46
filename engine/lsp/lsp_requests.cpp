/*
 * Builds JSON-RPC text for a language server, waits for its answers and turns symbol results into
 * plain structs. The free functions rest on LspClient::request and LspClient::notify, which both
 * hand a finished message to writeMessage; request also puts a slot in the client's pending table
 * and sleeps until that slot is done or the wait ends. Document sync keeps a version and a text
 * digest per path in the client, under syncMutex_, which is taken before mutex_ and never the
 * other way round here. The URI, language and symbol code below works on its arguments alone and
 * touches no client.
 */
#include "engine/lsp/lsp_requests.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/support/json_escape.h"
#include "engine/support/digest.h"
#include "platform/codec/hex_digit.h"

namespace engine::lsp {
namespace {

namespace json = platform::json;

// The tail of the "initialize" parameters: it starts with a comma and closes the outer object, so
// it only fits directly after the rootUri member.
constexpr std::string_view kInitializeCapabilities =
    R"(,"capabilities":{"textDocument":{"publishDiagnostics":{"relatedInformation":false},)"
    R"("documentSymbol":{"hierarchicalDocumentSymbolSupport":true}},)"
    R"("general":{"positionEncodings":["utf-16"]}},"workspaceFolders":null})";

// Spelled out as ASCII ranges so that the locale has no say; bytes from 0x80 up match none of them
// and get escaped.
bool isUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

using platform::codec::hexValue;

// The symbol walk reads an owning json::Value (through pointers) and a json::Node of a parsed
// document (through optionals) alike; these give an array's elements for either.
const json::Value::Array& elementsOf(const json::Value& array) { return *array.asArray(); }
json::Node::Elements elementsOf(const json::Node& array) { return array.elements(); }

// A line of a range position: "line" + 1 when it is an integer from 0 to 4294967294, else 1.
// `position` is a json::Value pointer or an optional json::Node.
template <typename Found>
std::uint32_t lineOf(const Found& position) {
  if (!position || !position->isObject()) return 1;
  const auto line = position->find("line");
  if (!line) return 1;
  const auto n = line->asUint64();
  // The bound keeps the + 1 inside 32 bits: 4294967294 becomes 4294967295, while 4294967295 would
  // wrap to 0.
  if (!n || *n > 4294967294u) return 1;
  return static_cast<std::uint32_t>(*n + 1);
}

// Over json::Value or json::Node.
template <typename Json>
struct SymbolWalk {
  // Refers to the caller's vector, which must outlive the walk; its size is also the running count
  // for the entry cap.
  std::vector<DocumentSymbolEntry>& out;

  // Appends one symbol, then recurses into its children. Top-level symbols come with a null
  // `parent` and depth 0, so 65 levels pass the depth check. A symbol rejected here or for its
  // missing name takes its whole subtree with it, because the return comes before the children are
  // looked at.
  void element(const Json& symbol, const std::string* parent, std::size_t depth) {
    if (depth > kMaxDocumentSymbolDepth || !symbol.isObject() || out.size() >= kMaxDocumentSymbols) {
      return;
    }
    const auto name = symbol.find("name");
    if (!name || !name->isString()) return;
    DocumentSymbolEntry entry;
    entry.name.assign(*name->asString());
    // A kind that is not an integer, such as the string "12", counts as 0 and the symbol is kept.
    if (const auto kind = symbol.find("kind")) entry.kind = kind->asInt64().value_or(0);
    if (const auto detail = symbol.find("detail")) {
      if (const auto text = detail->asString()) entry.detail.assign(*text);
    }
    // DocumentSymbol has "range" itself, SymbolInformation has it inside "location". The fallback
    // is for an absent "range" only: one that is present but not an object leaves both lines at 1.
    auto range = symbol.find("range");
    if (!range) {
      const auto location = symbol.find("location");
      if (location && location->isObject()) range = location->find("range");
    }
    if (range && range->isObject()) {
      entry.startLine = lineOf(range->find("start"));
      entry.endLine = lineOf(range->find("end"));
      if (entry.endLine < entry.startLine) entry.endLine = entry.startLine;
    }
    // Nesting wins: "containerName" is consulted for top-level symbols alone.
    if (parent != nullptr) {
      entry.parent = *parent;
    } else if (const auto container = symbol.find("containerName")) {
      const auto text = container->asString();
      if (text && !text->empty()) entry.parent.emplace(*text);
    }
    // Pushed before the children are visited, which is what puts a parent ahead of its subtree.
    // `entry` is moved from here, so its name is read back from the vector below.
    out.push_back(std::move(entry));
    const auto children = symbol.find("children");
    if (!children || !children->isArray() || children->size() == 0) return;
    // The name is copied: pushing children may move the entry it came from.
    const std::string self = out.back().name;
    for (const Json& child : elementsOf(*children)) {
      // The recursive call would refuse the child anyway; leaving the loop avoids stepping through
      // the remaining siblings.
      if (out.size() >= kMaxDocumentSymbols) return;
      element(child, &self, depth + 1);
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests and notifications

std::expected<std::string, Error> sendLspRequest(LspClient& client, std::string_view method,
                                                 std::optional<std::string_view> params,
                                                 std::int64_t timeoutMs) {
  // No write deadline is passed on; timeoutMs covers only the wait that follows the write.
  return client.request(method, params, timeoutMs, std::nullopt);
}

std::expected<void, Error> sendLspNotification(LspClient& client, std::string_view method,
                                               std::optional<std::string_view> params) {
  return client.notify(method, params, std::nullopt);
}

// Registers a slot, writes the message, then sleeps on cv_ until the slot is done. The slot lives
// in this stack frame and pending_ holds a bare pointer to it, so the pointer has to leave
// pending_ before the frame ends.
std::expected<std::string, Error> LspClient::request(std::string_view method,
                                                     std::optional<std::string_view> params,
                                                     std::int64_t timeoutMs,
                                                     std::optional<std::int64_t> writeDeadlineMs) {
  LspClient& client = *this;
  ResponseSlot slot;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(client.mutex_);
    // Taken under the lock, so two threads cannot draw the same id. If the insertion then fails,
    // the number is simply skipped.
    id = client.nextRequestId_++;
    try {
      client.pending_.emplace(id, &slot);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  // For failures while mutex_ is not held, since it takes the lock itself. The erase after the
  // wait is written out because the lock is already held there.
  const auto forget = [&client, id] {
    std::lock_guard lock(client.mutex_);
    client.pending_.erase(id);
  };

  // The text is built and written without mutex_, so other threads can register their requests
  // during a slow write.
  std::string message;
  try {
    message.reserve(48 + method.size() + (params ? params->size() : 0));
    message += R"({"jsonrpc":"2.0","id":)";
    message += fmt::format("{}", id);
    message += R"(,"method":)";
    support::appendJsonString(message, method);
    if (params) {
      message += R"(,"params":)";
      message += *params;
    }
    message += '}';
  } catch (const std::bad_alloc&) {
    forget();
    return std::unexpected(Error::OutOfMemory);
  }
  if (auto wrote = client.writeMessage(message, writeDeadlineMs); !wrote) {
    forget();
    return std::unexpected(wrote.error());
  }

  // The answer may have arrived before this lock is taken; the loop tests slot.done first and then
  // does not sleep at all.
  std::unique_lock lock(client.mutex_);
  // Every wake counts as one slice, so a busy client shortens the wait; it never exceeds
  // (time-out / 150 + 1) slices of 150 ms.
  std::int64_t slices = (timeoutMs > 0 ? timeoutMs : 0) / kLspWaitSliceMs + 1;
  // Sleeping in slices lets the stop check be polled about every 150 ms instead of once at the
  // end. A stopped reader or a stop request ends the loop early and is reported as Timeout below.
  while (!slot.done && client.running_ && slices > 0 && !client.stopRequested()) {
    client.cv_.wait_for(lock, std::chrono::milliseconds(kLspWaitSliceMs));
    --slices;
  }
  // Done under the lock that the wait returned with, so whoever looks the id up under mutex_ later
  // finds nothing, and slot can be read and destroyed.
  client.pending_.erase(id);
  if (!slot.done) return std::unexpected(Error::Timeout);
  if (!slot.body) return std::unexpected(Error::NoResult);
  return std::move(*slot.body);
}

// Has no id and registers nothing, so a failure leaves nothing to undo.
std::expected<void, Error> LspClient::notify(std::string_view method,
                                             std::optional<std::string_view> params,
                                             std::optional<std::int64_t> writeDeadlineMs) {
  std::string message;
  try {
    message.reserve(40 + method.size() + (params ? params->size() : 0));
    message += R"({"jsonrpc":"2.0","method":)";
    support::appendJsonString(message, method);
    if (params) {
      message += R"(,"params":)";
      message += *params;
    }
    message += '}';
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return writeMessage(message, writeDeadlineMs);
}

// Lets std::bad_alloc escape; lspInitialize turns it into an Error.
std::string lspInitializeParams(std::string_view rootUri) {
  std::string params;
  params.reserve(147 + rootUri.size() + kInitializeCapabilities.size());
  params += R"({"processId":)";
  params += fmt::format("{}", ::getpid());
  params += R"(,"rootUri":)";
  support::appendJsonString(params, rootUri);
  params += kInitializeCapabilities;
  return params;
}

// "initialized" may follow only after the server has answered "initialize", so a failed or
// timed-out request returns before it is sent.
std::expected<void, Error> lspInitialize(LspClient& client, std::string_view rootUri) {
  std::string params;
  try {
    params = lspInitializeParams(rootUri);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Any answer will do, an error included: the server's capabilities are not consulted.
  auto answer = sendLspRequest(client, "initialize", params, kLspInitializeTimeoutMs);
  if (!answer) return std::unexpected(answer.error());
  return sendLspNotification(client, "initialized", "{}");
}

// ---------------------------------------------------------------------------------------------
// Document sync

std::expected<LspSyncMark, Error> syncLspDocument(LspClient& client, std::string_view absolutePath,
                                                  std::string_view text) {
  // Held from the table lookup to the update, across the write. Otherwise two syncs of one path
  // could both read version 3 and both send version 4.
  std::lock_guard sync(client.syncMutex_);
  try {
    const std::string digest = support::sha256Hex(text);
    LspSyncMark mark;
    std::optional<std::uint64_t> version;
    {
      std::lock_guard lock(client.mutex_);
      // Read before the write: a generation read afterwards might already include diagnostics
      // published for this very text.
      mark.generation = client.generation_;
      if (const auto it = client.openDocuments_.find(absolutePath); it != client.openDocuments_.end()) {
        // The table keeps a digest, not the text, so open documents cost little memory. Syncing
        // the same text twice after opening returns version 0 both times, the second time with the
        // first sync's generation.
        if (it->second.textDigest == digest) {
          return LspSyncMark{.generation = it->second.syncGeneration,
                             .version = it->second.version,
                             .sent = false};
        }
        version = it->second.version;
      }
    }
    const std::string uri = fileUriFromPath(absolutePath);
    std::string params;
    params.reserve(162 + uri.size() + text.size() + text.size() / 8);
    params += R"({"textDocument":{"uri":)";
    support::appendJsonString(params, uri);
    // Versions of one path run 0, 1, 2 and so on.
    mark.version = version ? *version + 1 : 0;
    if (!version) {
      params += R"(,"languageId":)";
      support::appendJsonString(params, lspLanguageId(absolutePath));
      params += R"(,"version":0,"text":)";
      support::appendJsonString(params, text);
      params += "}}";
    } else {
      params += R"(,"version":)";
      params += fmt::format("{}", mark.version);
      // A change without a range replaces the whole document, so no edit positions need to be
      // worked out.
      params += R"(},"contentChanges":[{"text":)";
      support::appendJsonString(params, text);
      params += "}]}";
    }
    auto sent = sendLspNotification(
        client, version ? "textDocument/didChange" : "textDocument/didOpen", params);
    if (!sent) return std::unexpected(sent.error());
    std::lock_guard lock(client.mutex_);
    // Recorded only once the write has succeeded. If sending version 4 fails, the table still says
    // 3, and the next sync sends 4 again even for the same text; a failed didOpen is likewise
    // repeated as didOpen.
    client.openDocuments_.insert_or_assign(
        std::string(absolutePath),
        LspClient::OpenDocument{.version = mark.version, .textDigest = digest,
                                .syncGeneration = mark.generation});
    return mark;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // Thrown instead of bad_alloc when a string is asked to grow past its maximum size; callers
    // see one error for both.
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// URIs and languages

std::string fileUriFromPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + path.size() + path.size() / 4);
  for (const char ch : path) {
    // A plain char may be signed, and a negative value would index outside kHex. As unsigned, 0xC3
    // splits into 12 and 3 and gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == '/') {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// Decodes in one pass and never rescans its output, so "%2541" becomes "%41" and not "A".
std::string pathFromFileUri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::string(uri);
  const std::string_view encoded = uri.substr(kScheme.size());
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Two more characters must follow the "%"; a trailing "%4" is copied as it stands.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int hi = hexValue(encoded[i + 1]);
      const int lo = hexValue(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment steps over the "%".
        i += 2;
        continue;
      }
    }
    path += encoded[i];
  }
  return path;
}

// The returned view points at a string literal, so it stays valid after `path` is gone.
std::string_view lspLanguageId(std::string_view path) noexcept {
  const std::size_t sep = path.find_last_of("/\\");
  // The directory part is cut off first, so the dot in "dir.py/file" does not count as an
  // extension.
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "plaintext";
  // A name like ".py" has its dot at 0 and yields "py", hence "python"; "a." yields an empty
  // extension, which matches no row.
  const std::string_view extension = base.substr(dot + 1);
  struct Language {
    std::string_view extension, id;
  };
  static constexpr Language kLanguages[] = {
      {"kiln", "kiln"}, {"py", "python"},    {"ts", "typescript"}, {"tsx", "typescriptreact"},
      {"js", "javascript"}, {"jsx", "javascriptreact"}, {"go", "go"}, {"rs", "rust"},
      {"c", "c"},       {"cpp", "cpp"},      {"h", "c"},
  };
  for (const Language& l : kLanguages) {
    if (l.extension == extension) return l.id;
  }
  return "plaintext";
}

// ---------------------------------------------------------------------------------------------
// documentSymbol results

namespace {

// `result` is a json::Value pointer or an optional json::Node.
template <typename Json, typename Found>
std::expected<DocumentSymbolList, Error> collectSymbols(const Found& result) {
  try {
    DocumentSymbolList list;
    if (!result || !result->isArray()) return list;
    SymbolWalk<Json> walk{list.entries};
    for (const Json& symbol : elementsOf(*result)) {
      if (list.entries.size() >= kMaxDocumentSymbols) break;
      walk.element(symbol, nullptr, 0);
    }
    // Growing the vector can leave unused capacity, which a kept list would otherwise hold on to.
    list.entries.shrink_to_fit();
    return list;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// The element type is named because it cannot be deduced from a pointer or an optional.
std::expected<DocumentSymbolList, Error> collectDocumentSymbols(const json::Value* result) {
  return collectSymbols<json::Value>(result);
}

std::expected<DocumentSymbolList, Error> collectDocumentSymbols(const std::optional<json::Node>& result) {
  return collectSymbols<json::Node>(result);
}

}  // namespace engine::lsp
