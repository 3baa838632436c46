// Divisions: texts and small readers; reading a resource; listing resources; installation.
#include "engine/mcp/mcp_resource_tools.h"

#include <new>
#include <utility>
#include <vector>

#include "engine/mcp/mcp_executor.h"
#include "engine/mcp/mcp_session.h"
#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/core/executor.h"
#include "platform/json/parse.h"

namespace engine::mcp {
namespace {

using tools::McpSessionEntry;
using tools::OutcomeKind;
using tools::ToolOutcome;

// Used in two ways: the listing tool copies it into the context's errorDetail next to
// NoMcpSessions, and noServersMessage hands out the same text to other callers.
constexpr std::string_view kNoServers =
    "No MCP servers are connected in this session. Declare servers under \"mcpServers\" in <state "
    "root>/config.json (Zoziri Code's ~/.zoziri.json and Codex's ~/.codex/config.toml are read too; "
    "see /mcp) and restart; their tools then register as mcp__<server>__<tool> and are listed under "
    "\"# Deferred tools\".";
// An edit that changes the text's byte count stops the build until this number is changed with it.
static_assert(kNoServers.size() == 300);

// Counts the bytes of the decoded detail. Escaping happens after the cut, so the member written
// into the answer can be longer.
constexpr std::size_t kLastDetailMaxBytes = 512;

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Sets the text alone and leaves the other fields at their defaults. The JSON error objects
// written below go out this way as well, so the model reads them as an ordinary answer.
ToolOutcome textOutcome(std::string text) {
  ToolOutcome outcome;
  outcome.outputText = std::move(text);
  return outcome;
}

// A member read with the raw reader and decoded strictly; none when absent.
std::expected<std::optional<std::string>, Error> readMember(std::string_view input, std::string_view key) {
  // Callers have to tell three answers apart: an Error for a string that does not decode, an empty
  // optional for a member that is absent, and a string that may itself be empty. An empty "server"
  // therefore counts as a name that was given, not as a request for all servers.
  const std::optional<std::string_view> raw = providers::findJsonField(input, key);
  if (!raw) return std::optional<std::string>();
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<std::string>(std::move(*decoded));
}

// One request to one session through the runner the context calls for: an outcome, or the
// engine error the runner gave.
std::expected<ToolOutcome, Error> sendRequest(tools::ToolContext& context, McpSession& session, std::string_view method,
                                              std::string_view params) {
  // A store root selects the runner that can put a large result into the store and knows the
  // result budget and the abort flag. Without a root there is nowhere to store anything, and the
  // answer comes back as one string in memory.
  if (!context.artifactStoreRoot.empty()) {
    return runMcpRequest(session, method, params, context.artifactStoreRoot, context.resultBudgetBytes,
                         context.abortFlag);
  }
  auto text = executeMcpRequestInMemory(session, method, params);
  if (!text) return std::unexpected(text.error());
  return textOutcome(std::move(*text));
}

// The category and detail of a structured tool error's "error" object.
struct ErrorFields {
  std::string category;
  std::optional<std::string> detail;
};

// Does not fail: an envelope that does not parse, or has no "error", gives an empty category and
// no detail. The read loop takes that as an ordinary remote error and asks the next server.
ErrorFields errorFieldsOf(std::string_view envelope) {
  ErrorFields fields;
  auto parsed = platform::json::parse(envelope);
  if (!parsed) return fields;
  const platform::json::Value* error = parsed->find("error");
  if (error == nullptr) return fields;
  if (const platform::json::Value* category = error->find("category")) {
    fields.category = std::string(category->asString().value_or(""));
  }
  if (const platform::json::Value* detail = error->find("detail"); detail != nullptr && detail->isString()) {
    fields.detail = std::string(*detail->asString());
  }
  return fields;
}

// Frees an outcome that is not passed on, its spools included.
void discardToolOutcome(ToolOutcome& outcome) noexcept { tools::releaseCaptureSpools(outcome.captures); }

}  // namespace

std::string_view noServersMessage() noexcept { return kNoServers; }

// The string writer adds the quotes and escapes, so the uri a"b becomes {"uri":"a\"b"} and cannot
// end the member early.
std::string writeUriParams(std::string_view uri) {
  std::string out = R"({"uri":)";
  support::appendJsonString(out, uri);
  out += '}';
  return out;
}

std::variant<const McpSessionEntry*, std::string> findResourceServer(std::span<const McpSessionEntry> sessions,
                                                                     std::string_view name) {
  // Names are compared byte for byte and the first match wins. The pointer refers into the
  // caller's span and is valid only as long as those sessions are. The entry may still have a null
  // session; callers have to check that themselves.
  for (const McpSessionEntry& entry : sessions) {
    if (entry.serverName == name) return &entry;
  }
  // For sessions a and b the list reads "a, b". It is written for the model, which can correct the
  // name or leave "server" out on its next call.
  std::string message = "MCP server \"" + std::string(name) + "\" is not connected in this session. Connected servers: ";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i != 0) message += ", ";
    message += sessions[i].serverName;
  }
  message += ". Omit \"server\" to list resources across all of them.";
  return message;
}

// Finds the array by scanning the text, without building a JSON tree. The view returned includes
// both brackets and points into result, so it must not outlive it. No key, a value that is not an
// array, or an array that never closes gives nullopt.
std::optional<std::string_view> findResourcesArray(std::string_view result) noexcept {
  const std::size_t key = result.find("\"resources\":");
  if (key == std::string_view::npos) return std::nullopt;
  // 12 is the length of "resources": with its two quotes and the colon.
  std::size_t i = key + 12;
  while (i < result.size() && isSpace(result[i])) ++i;
  if (i >= result.size() || result[i] != '[') return std::nullopt;
  const std::size_t start = i;
  // The scan starts on the opening bracket itself, so depth is 1 after the first step and returns
  // to 0 at the matching one. Brackets inside strings are skipped: from [{"a":"]"}] the whole text
  // is returned, not the part up to the quoted bracket.
  int depth = 0;
  bool inString = false;
  for (; i < result.size(); ++i) {
    const char c = result[i];
    if (inString) {
      // Steps over the escaped byte, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[') ++depth;
    else if (c == ']' && --depth == 0) return result.substr(start, i - start + 1);
  }
  return std::nullopt;
}

// Returns a prefix of at most maxBytes that does not split a UTF-8 character. Take x followed by
// the two bytes C3 A9, and a maximum of 2: the byte at 2 is A9, a continuation byte, so the cut
// moves back to its lead byte at 1 and only x is left.
std::string_view cutToWholeCharacters(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  // The text is longer than maxBytes at this point, so the byte at end exists and can be examined.
  std::size_t end = maxBytes;
  // Back over continuation bytes to the lead byte of the character the cut would split.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  // When the byte at the cut starts a character, the text before it is already whole and end stays
  // where it is.
  if (lead < end || (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = lead;
  return text.substr(0, end);
}

// ---------------------------------------------------------------------------------------------
// ReadMcpResourceTool

std::expected<ToolOutcome, Error> readMcpResourceTool(tools::ToolContext& context, std::string_view input) {
  // Building the strings can throw; the catch below turns that into the OutOfMemory value callers
  // expect, so no std::bad_alloc leaves the tool.
  try {
    // Only a missing list is an error. An empty list goes on and ends in server_not_found, or in
    // resource_not_found with "last_err" "none".
    if (context.mcpSessions == nullptr) return std::unexpected(Error::NoMcpSessions);
    auto uri = readMember(input, "uri");
    if (!uri) return std::unexpected(uri.error());
    if (!*uri) return std::unexpected(Error::MissingUri);
    if ((*uri)->empty()) return std::unexpected(Error::EmptyUri);
    auto server = readMember(input, "server");
    if (!server) return std::unexpected(server.error());
    const std::string params = writeUriParams(**uri);
    const std::span<const McpSessionEntry> sessions(*context.mcpSessions);

    // With a name given, that one server decides: its outcome is returned as it is, a structured
    // error included, and no other server is tried.
    if (*server) {
      const McpSessionEntry* entry = nullptr;
      for (const McpSessionEntry& e : sessions) {
        if (e.serverName == **server) {
          entry = &e;
          break;
        }
      }
      std::string out;
      // An unknown name and an entry without a session get the same answer, since neither can be
      // asked.
      if (entry == nullptr || entry->session == nullptr) {
        out = R"({"error":"server_not_found","server":)";
        support::appendJsonString(out, **server);
        out += '}';
        return textOutcome(std::move(out));
      }
      auto outcome = sendRequest(context, *entry->session, "resources/read", params);
      if (outcome) return outcome;
      // OutOfMemory stays an engine error. Any other runner error becomes a read_failed text with
      // the error's name, so the model sees which server failed and why.
      if (outcome.error() == Error::OutOfMemory) return outcome;
      out = R"({"error":"read_failed","server":)";
      support::appendJsonString(out, **server);
      out += R"(,"message":)";
      support::appendJsonString(out, errorName(outcome.error()));
      out += '}';
      return textOutcome(std::move(out));
    }

    // Stays "none" when no server was asked, because the list is empty or no entry has a session.
    std::string lastErr = "none";
    std::optional<std::string> lastDetail;
    // Servers are asked in list order until one gives something other than a structured error;
    // those after it are not asked. Failures on the way leave a trace only in lastErr and
    // lastDetail, each overwriting the one before.
    for (const McpSessionEntry& entry : sessions) {
      if (entry.session == nullptr) continue;
      auto outcome = sendRequest(context, *entry.session, "resources/read", params);
      if (!outcome) {
        if (outcome.error() == Error::OutOfMemory) return outcome;
        // The two values must describe the same server. If the first one sent a detail and the
        // second fails in the runner, keeping the old detail would attach it to the wrong error.
        lastDetail.reset();
        lastErr = std::string(errorName(outcome.error()));
        continue;
      }
      if (outcome->kind != OutcomeKind::StructuredError) return outcome;
      ErrorFields fields = errorFieldsOf(outcome->outputText);
      // This category ends the search at once and is passed on whole; other structured errors only
      // mean that the next server is asked.
      if (fields.category == "system_error") return outcome;
      lastDetail.reset();
      // The cut returns a view into fields, which is gone after this round, so the bytes are
      // copied into a string of their own.
      if (fields.detail) lastDetail = std::string(cutToWholeCharacters(*fields.detail, kLastDetailMaxBytes));
      lastErr = "remote_error";
      // This outcome is not returned, so its spools are released here, before the next request.
      discardToolOutcome(*outcome);
    }
    std::string out = R"({"error":"resource_not_found","uri":)";
    support::appendJsonString(out, **uri);
    out += R"(,"last_err":)";
    support::appendJsonString(out, lastErr);
    if (lastDetail) {
      out += R"(,"last_error_detail":)";
      support::appendJsonString(out, *lastDetail);
    }
    out += '}';
    return textOutcome(std::move(out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// ListMcpResourcesTool

namespace {

// Where the listing is written: a capture spool under the store root, or memory.
class ListingWriter {
 public:
  explicit ListingWriter(tools::ToolCaptureSpool* spool) noexcept : spool_(spool) {}

  // The same listing code serves both targets. A spool reports failure through the return value,
  // while the string throws std::bad_alloc, which listMcpResourcesTool catches.
  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes) {
    if (spool_ != nullptr) return tools::appendToolCaptureSpool(*spool_, bytes);
    text_.append(bytes);
    return {};
  }
  // The separator before every item but the first.
  [[nodiscard]] std::expected<void, Error> beginItem() {
    if (!items_++) return {};
    return write(",");
  }
  [[nodiscard]] std::string takeText() noexcept { return std::move(text_); }

 private:
  // Borrowed, not owned: a spool has to outlive the writer. Null selects text_ as the target.
  tools::ToolCaptureSpool* spool_;
  std::string text_;
  std::size_t items_ = 0;
};

std::string quoted(std::string_view text) {
  std::string out;
  support::appendJsonString(out, text);
  return out;
}

// Each object of the server's resources array, "server" first, its members as received.
std::expected<void, Error> appendResources(ListingWriter& writer, std::string_view serverName, std::string_view array) {
  // Left open on purpose: the members and the closing brace are added per item. For server s,
  // {"uri":"a"} becomes {"server":"s","uri":"a"}.
  const std::string server = R"({"server":)" + quoted(serverName);
  std::size_t i = 0;
  while (i < array.size()) {
    const char c = array[i];
    // The opening bracket is skipped only at offset 0. Any other byte that does not start an
    // object, the array's closing bracket among them, ends the walk at the check below.
    if (isSpace(c) || c == ',' || (i == 0 && c == '[')) {
      ++i;
      continue;
    }
    if (c != '{') break;
    const std::size_t open = i;
    int depth = 0;
    bool inString = false;
    std::size_t close = std::string_view::npos;
    // Counts braces only, outside strings, so nested objects and a brace in a quoted text do not
    // end the item early.
    for (; i < array.size(); ++i) {
      const char d = array[i];
      if (inString) {
        if (d == '\\') ++i;
        else if (d == '"') inString = false;
        continue;
      }
      if (d == '"') inString = true;
      else if (d == '{') ++depth;
      else if (d == '}' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) break;
    const std::string_view inner = array.substr(open + 1, close - open - 1);
    bool members = false;
    // An object with nothing but white space must not get the comma after the server name: {}
    // becomes {"server":"s"}.
    for (char m : inner) members = members || !isSpace(m);
    if (auto w = writer.beginItem(); !w) return w;
    if (auto w = writer.write(server); !w) return w;
    if (members) {
      if (auto w = writer.write(","); !w) return w;
      if (auto w = writer.write(inner); !w) return w;
    }
    if (auto w = writer.write("}"); !w) return w;
    i = close + 1;
  }
  return {};
}

// A stored listing: published, and named in the listing by its artifact envelope.
std::expected<void, Error> appendArtifact(ListingWriter& writer, std::string_view serverName, ToolOutcome& outcome) {
  // Called only for a SealedCapture outcome, whose result is in the first slot.
  tools::CaptureSlot& slot = outcome.captures.slots[0];
  // The envelope is taken from the slot before publishing but written only after it succeeded, so
  // the listing does not name an artifact whose publication failed.
  const std::string envelope = tools::captureProjection(slot);
  auto published = tools::publishArtifact(slot.spool);
  if (!published) return std::unexpected(published.error());
  if (auto w = writer.beginItem(); !w) return w;
  if (auto w = writer.write(R"({"server":)" + quoted(serverName) + R"(,"resource_list_artifact":)"); !w) return w;
  if (auto w = writer.write(envelope); !w) return w;
  return writer.write("}");
}

std::expected<ToolOutcome, Error> listInto(tools::ToolContext& context, std::span<const McpSessionEntry> entries,
                                           ListingWriter& writer) {
  // The text goes to the writer, so the outcome returned on success is empty and only says that
  // the listing is complete.
  if (auto w = writer.write(R"({"resources":[)"); !w) return std::unexpected(w.error());
  for (const McpSessionEntry& entry : entries) {
    // An entry without a session is treated as a closed one and takes the same path as a failed
    // request: a warning, and the next server.
    auto outcome = entry.session == nullptr ? std::expected<ToolOutcome, Error>(std::unexpected(Error::Closed))
                                            : sendRequest(context, *entry.session, "resources/list", "{}");
    if (!outcome) {
      if (outcome.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      support::logCallSite("mcp", support::LogLevel::Warn, "list_resources failed for {}: {}", entry.serverName,
                           errorName(outcome.error()));
      continue;
    }
    std::expected<void, Error> added;
    switch (outcome->kind) {
      case OutcomeKind::StructuredError: break;
      case OutcomeKind::SealedCapture: added = appendArtifact(writer, entry.serverName, *outcome); break;
      default:
        // The array is a view into the outcome's text, so it has to be written out before the
        // outcome is discarded below. A result without the array adds nothing.
        if (auto array = findResourcesArray(outcome->outputText)) {
          added = appendResources(writer, entry.serverName, *array);
        }
        break;
    }
    // Runs before the error check, so the spools are released on the early return too.
    discardToolOutcome(*outcome);
    if (!added) {
      const Error e = added.error();
      // These errors end the whole listing and no partial text is returned. Others are logged, and
      // the loop goes on with the next server.
      if (e == Error::OutOfMemory || e == Error::ArtifactTooLarge || e == Error::ArtifactWriteFailed ||
          e == Error::ArtifactSpoolClosed) {
        return std::unexpected(e);
      }
      support::logCallSite("mcp", support::LogLevel::Warn, "list_resources failed for {}: {}", entry.serverName,
                           errorName(e));
    }
  }
  // If no server added an item, the text is {"resources":[]}, still valid JSON.
  if (auto w = writer.write("]}"); !w) return std::unexpected(w.error());
  return ToolOutcome{};
}

}  // namespace

std::expected<ToolOutcome, Error> listMcpResourcesTool(tools::ToolContext& context, std::string_view input) {
  try {
    // Unlike the read tool, an empty list is refused here as well, with the hint on how to declare
    // servers if the caller gave a place for it.
    if (context.mcpSessions == nullptr || context.mcpSessions->empty()) {
      if (context.errorDetail != nullptr) *context.errorDetail = std::string(kNoServers);
      return std::unexpected(Error::NoMcpSessions);
    }
    std::span<const McpSessionEntry> entries(*context.mcpSessions);
    auto server = readMember(input, "server");
    if (!server) return std::unexpected(server.error());
    if (*server) {
      auto found = findResourceServer(entries, **server);
      if (auto* message = std::get_if<std::string>(&found)) return textOutcome(std::move(*message));
      // Narrows the listing to a span of one over the entry found. The entry lies in the context's
      // own list, so the span stays valid for the whole call.
      entries = std::span<const McpSessionEntry>(std::get<const McpSessionEntry*>(found), 1);
    }

    if (context.artifactStoreRoot.empty()) {
      ListingWriter writer(nullptr);
      auto listed = listInto(context, entries, writer);
      if (!listed) return listed;
      return textOutcome(writer.takeText());
    }
    // The spool is closed and deleted on every path when it goes out of scope.
    auto spool = tools::openToolCaptureSpool(context.artifactStoreRoot, tools::kCaptureLimitBytes);
    if (!spool) return std::unexpected(spool.error());
    ListingWriter writer(&*spool);
    auto listed = listInto(context, entries, writer);
    if (!listed) return listed;
    // Sealing has to come after the last write and before the spool is read back as the result.
    if (auto finished = tools::finishToolCaptureSpool(*spool); !finished) return std::unexpected(finished.error());
    return tools::readCaptureSpool(context.artifactStoreRoot, *spool, tools::CaptureMediaKind::Json, true,
                                   context.resultBudgetBytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Both tools fill only the outcome handler and leave the text one null, because what they return
// can be a stored capture or a structured error and not just a string.
void installMcpResourceToolHandlers() noexcept {
  (void)tools::installBuiltinHandler("ListMcpResourcesTool", tools::ToolHandler{.text = nullptr,
                                                                                .outcome = &listMcpResourcesTool});
  (void)tools::installBuiltinHandler("ReadMcpResourceTool", tools::ToolHandler{.text = nullptr,
                                                                               .outcome = &readMcpResourceTool});
}

}  // namespace engine::mcp
