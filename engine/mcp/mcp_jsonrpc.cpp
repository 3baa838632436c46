/*
 * Builds JSON-RPC messages by joining strings, and cuts the result of a reply out of its raw text
 * without serialising it again. For a request, writeMcpRequestMeta prepares the params and
 * writeMcpRequest wraps them. For a reply, scanMcpResponseEnvelope asks the parsed message which
 * members it has and then walks the raw text, so both arguments must come from the same message.
 * The walkers rely on that earlier parse and check little themselves. No state is shared, and
 * returned views point into the caller's text, which must outlive them.
 */
#include "engine/mcp/mcp_jsonrpc.h"

#include <string>

#include "engine/support/json_escape.h"

namespace engine::mcp {

namespace json = platform::json;

namespace {

constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The offset one past the string that opens at `at` (a quote), or npos when it does not close.
std::size_t skipString(std::string_view text, std::size_t at) noexcept {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The offset one past the value that starts at `at`, in a text already known to be valid JSON.
std::size_t skipValue(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return std::string_view::npos;
  const char c = text[at];
  if (c == '"') return skipString(text, at);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char b = text[i];
      if (b == '"') {
        i = skipString(text, i);
        if (i == std::string_view::npos) return i;
        // skipString returns the offset after the quote and the loop adds one again; without this
        // step the character after each string, perhaps the closing bracket, would be missed. In
        // {"a":"}"} the brace inside the string is jumped over and the result is 9, the full
        // length.
        --i;
      } else if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        // One counter serves both kinds of bracket, which is enough because valid JSON closes them
        // in matching order.
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number, true, false or null has no closing mark, so it ends at the next comma, closing
  // bracket or blank.
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isBlank(text[i])) ++i;
  return i;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The raw text of the top-level member `name` of a valid JSON object text (key written without
// escapes), or none.
std::optional<std::string_view> topLevelMemberText(std::string_view text, std::string_view name) {
  std::size_t at = skipBlanks(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  while (true) {
    at = skipBlanks(text, at);
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t keyEnd = skipString(text, at);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    // Takes off both quotes. In {"id":1} the key opens at 1 and keyEnd is 5, so the length is 5 -
    // 1 - 2 = 2. The bytes are compared raw, so a key spelled with escapes does not match.
    const std::string_view key = text.substr(at + 1, keyEnd - at - 2);
    at = skipBlanks(text, keyEnd);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skipBlanks(text, at + 1);
    const std::size_t valueEnd = skipValue(text, at);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    // The first match wins if a key is repeated. Nested members never match, because each value is
    // skipped whole.
    if (key == name) return text.substr(at, valueEnd - at);
    at = skipBlanks(text, valueEnd);
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    ++at;
  }
}

void appendDecimal(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// The envelope of a reply whose top level has (or lacks) "error" and "result".
std::expected<McpResponseEnvelope, Error> envelopeOf(bool hasError, bool hasResult, std::string_view raw) {
  // An error decides even when a result is also present, and the result is then not looked at.
  if (hasError) return McpResponseEnvelope{.isError = true, .result = {}};
  if (!hasResult) return std::unexpected(Error::McpMalformedResponse);
  const std::optional<std::string_view> result = topLevelMemberText(raw, "result");
  if (!result) return std::unexpected(Error::McpMalformedResponse);
  return McpResponseEnvelope{.isError = false, .result = *result};
}

}  // namespace

std::expected<std::string, Error> writeMcpRequestMeta(bool requestMetadata, std::string_view params) {
  if (!requestMetadata) return std::string(params);
  const std::string_view object = trimBlanks(params);
  // The size test comes first, so front() and back() are not called on an empty text and the size
  // - 2 below cannot wrap. Only the outer braces are checked, not the JSON between them.
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') {
    return std::unexpected(Error::McpInvalidParams);
  }
  const std::string_view inner = trimBlanks(object.substr(1, object.size() - 2));
  std::string out;
  out.reserve(kMcpRequestMetaBlock.size() + inner.size() + 2);
  // The block closes "_meta" but leaves the outer object open; the brace added at the end closes
  // it. Params of {} must add no comma, while {"a":1} gives the block, then ,"a":1 and the brace.
  out += kMcpRequestMetaBlock;
  if (!inner.empty()) {
    out += ',';
    out += inner;
  }
  out += '}';
  return out;
}

std::string writeMcpRequest(std::uint64_t id, std::string_view method, std::string_view params) {
  std::string out;
  // The fixed text takes 43 bytes and the quotes of the method 2, which leaves room for an id of
  // three digits. A longer id or escapes in the method only make the string grow.
  out.reserve(48 + method.size() + params.size());
  out += R"({"jsonrpc":"2.0","id":)";
  appendDecimal(out, id);
  out += R"(,"method":)";
  support::appendJsonString(out, method);
  out += R"(,"params":)";
  out += params;
  out += '}';
  return out;
}

std::string writeMcpResultReply(std::int64_t id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"result":)";
  out += result;
  out += '}';
  return out;
}

std::string writeMcpErrorReply(std::int64_t id, std::int32_t code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  // The message is plain text and is quoted and escaped here, unlike a result, which must already
  // be JSON.
  support::appendJsonString(out, message);
  out += "}}";
  return out;
}

std::string writeMcpCancelledNotification(std::uint64_t id, std::string_view reason) {
  std::string params = R"({"requestId":)";
  appendDecimal(params, id);
  params += R"(,"reason":")";
  params += reason;  // both reasons need no escape
  params += "\"}";
  std::string out = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)";
  out += params;
  out += '}';
  return out;
}

std::string writeMcpAcceptAnswer(std::string_view content) {
  std::string out = R"({"action":"accept","content":)";
  out += content;
  out += '}';
  return out;
}

std::expected<McpResponseEnvelope, Error> scanMcpResponseEnvelope(const json::Value& message,
                                                                  std::string_view raw) {
  return envelopeOf(message.find("error") != nullptr, message.find("result") != nullptr, raw);
}

std::expected<McpResponseEnvelope, Error> scanMcpResponseEnvelope(const json::Node& message, std::string_view raw) {
  return envelopeOf(message.find("error").has_value(), message.find("result").has_value(), raw);
}

std::optional<std::string_view> findJsonMemberText(std::string_view text, std::string_view name) {
  // The colon must follow the closing quote directly, though spaces after it are skipped. Only the
  // first occurrence is tried: if its value is a string or number, the search does not go on to a
  // later one.
  std::string needle;
  needle.reserve(name.size() + 3);
  needle += '"';
  needle += name;
  needle += "\":";
  const std::size_t found = text.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  std::size_t at = found + needle.size();
  while (at < text.size() && text[at] == ' ') ++at;
  if (at >= text.size()) return std::nullopt;
  const char open = text[at];
  if (open != '{' && open != '[') return std::nullopt;
  // Only brackets of the opening kind are counted, as the other kind nests in balance within valid
  // JSON. For "a" in {"a":{"b":"}"}} the scan starts at 5, ignores the quoted brace at 11 and
  // returns the 9 characters up to offset 13.
  const char close = open == '{' ? '}' : ']';
  int depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return text.substr(at, i + 1 - at);
    }
  }
  return std::nullopt;
}

}  // namespace engine::mcp
