/*
 * Answers what a server asks of the client, whether it arrives as a JSON-RPC request of its own or
 * inside an "input_required" result. The first kind is replied to at once over the session; the
 * second is turned into the params of a repeated request, which the caller gets back as text. Both
 * paths share answerMcpElicitation, which falls back to a decline whenever no usable answer
 * exists. The session's elicitation handler runs synchronously in either case, so a call can last
 * as long as the handler does.
 */
#include "engine/mcp/mcp_server_requests.h"

#include "engine/mcp/json_parse_error.h"
#include "engine/mcp/mcp_jsonrpc.h"
#include "engine/support/json_escape.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace engine::mcp {

namespace json = platform::json;

namespace {

std::string_view trimBlanks(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An object whose "mode" is a string other than "form".
bool hasOtherMode(const json::Value* params) {
  if (params == nullptr || !params->isObject()) return false;
  const json::Value* mode = params->find("mode");
  // A "mode" that is not a string, such as 3, counts as no mode, so the elicitation goes ahead.
  if (mode == nullptr || !mode->isString()) return false;
  return *mode->asString() != "form";
}

void reply(McpSession& session, std::string_view message) {
  (void)sendMcpMessage(session, message, McpHeaderValues{});
}

}  // namespace

bool handleMcpServerRequest(McpSession& session, const json::Node& message) {
  const std::optional<json::Node> method = message.find("method");
  if (!method || !method->isString()) return false;
  const std::string_view name = *method->asString();
  const std::optional<json::Node> id = message.find("id");
  if (!id) {
    if (name == "notifications/tools/list_changed") session.toolsChanged.store(1, std::memory_order_release);
    return true;
  }
  // An id of 7 gets a reply; the string "7" or -1 gives none, yet the message is still consumed so
  // that the caller does not take it for its own reply.
  const std::optional<std::int64_t> number = id->isNumber() ? id->asInt64() : std::nullopt;
  if (!number || *number < 0) return true;
  if (name == "ping") {
    reply(session, writeMcpResultReply(*number, "{}"));
  } else if (name == "elicitation/create") {
    std::optional<json::Value> params;
    if (const std::optional<json::Node> found = message.find("params")) params = found->toValue();
    // The mode is tested before answerMcpElicitation, which would turn another mode into a
    // decline; a direct request gets an error reply instead, while an entry of "inputRequests"
    // does get the decline.
    if (hasOtherMode(params ? &*params : nullptr)) {
      reply(session, writeMcpErrorReply(*number, kMcpInvalidParamsCode, kMcpModeNotSupportedMessage));
    } else {
      reply(session, writeMcpResultReply(*number, answerMcpElicitation(session, params ? &*params : nullptr)));
    }
  } else {
    reply(session, writeMcpErrorReply(*number, kMcpMethodNotFoundCode, kMcpNotSupportedMessage));
  }
  return true;
}

std::string answerMcpElicitation(McpSession& session, const json::Value* params) {
  if (params == nullptr || hasOtherMode(params) || !session.elicitation) return std::string(kMcpDeclineAnswer);
  const std::optional<std::string> answer = session.elicitation(json::write(*params));
  if (!answer) return std::string(kMcpDeclineAnswer);
  const std::string_view trimmed = trimBlanks(*answer);
  // The handler's text becomes part of a JSON message, so it must parse by itself: a bare word
  // like yes is declined, while "yes" in quotes or {"ok":true} is accepted.
  if (trimmed.empty() || !json::parse(trimmed)) return std::string(kMcpDeclineAnswer);
  return writeMcpAcceptAnswer(*answer);
}

bool isMcpInputRequired(std::string_view result) {
  // Every result of a session with metadata passes here, tool output of megabytes included;
  // one member is read and nothing is kept. The word can only be in the text written out, or
  // with a backslash-u escape in it (no other escape stands for a letter or "_"): a text holding
  // neither is not input_required, and is not parsed.
  if (result.find("input_required") == std::string_view::npos && result.find("\\u") == std::string_view::npos)
    return false;
  json::Document document;
  auto parsed = document.parse(result);
  if (!parsed || !parsed->isObject()) return false;
  const std::optional<json::Node> type = parsed->find("resultType");
  // Only the top-level member decides. Tool output that merely quotes input_required passes the
  // text search above but ends here as false.
  return type && type->isString() && *type->asString() == "input_required";
}

// Works in two passes: first the answers are collected from `result`, then the previous params are
// copied and the answers appended. An error in a later entry or in the previous params discards
// everything, though the handler may already have run for earlier entries.
std::expected<std::string, Error> buildMcpInputResponses(McpSession& session, std::string_view previousParams,
                                                         std::string_view result) {
  auto parsed = json::parse(result);
  if (!parsed) return std::unexpected(Error::McpMalformedResponse);
  std::string answers = "{";
  // When "inputRequests" is missing or not an object, the answers stay an empty object and the
  // repeat still carries "inputResponses":{}.
  if (const json::Value* requests = parsed->find("inputRequests"); requests != nullptr && requests->isObject()) {
    bool first = true;
    for (const json::Member& member : *requests->asObject()) {
      const json::Value* method = member.value.isObject() ? member.value.find("method") : nullptr;
      if (method == nullptr || !method->isString()) return std::unexpected(Error::McpMalformedResponse);
      if (!first) answers += ',';
      first = false;
      support::appendJsonString(answers, member.key);
      answers += ':';
      if (*method->asString() == "elicitation/create") {
        answers += answerMcpElicitation(session, member.value.find("params"));
      } else if (*method->asString() == "roots/list") {
        answers += kMcpNoRootsAnswer;
      } else {
        return std::unexpected(Error::McpInputUnsupported);
      }
    }
  }
  answers += '}';

  auto previous = json::parse(trimBlanks(previousParams));
  if (!previous) return std::unexpected(mapJsonParseError(previous.error().code));
  if (!previous->isObject()) return std::unexpected(Error::InvalidArgument);
  std::string out = "{";
  for (const json::Member& member : *previous->asObject()) {
    // Both members are written afresh below, so copying the old ones would duplicate keys. With
    // previous params {"uri":"a","requestState":"s1"}, no input requests and a new state "s2", the
    // output is {"uri":"a","inputResponses":{},"requestState":"s2"}.
    if (member.key == "inputResponses" || member.key == "requestState") continue;
    // A length above 1 means something follows the opening brace. A loop index would not do, since
    // the first member may have been skipped.
    if (out.size() > 1) out += ',';
    support::appendJsonString(out, member.key);
    out += ':';
    out += json::write(member.value);
  }
  if (out.size() > 1) out += ',';
  out += R"("inputResponses":)";
  out += answers;
  // Without a state in this result the repeat carries none; the one from the previous params is
  // not reused.
  if (const json::Value* state = parsed->find("requestState"); state != nullptr) {
    if (!state->isString()) return std::unexpected(Error::McpMalformedResponse);
    out += R"(,"requestState":)";
    support::appendJsonString(out, *state->asString());
  }
  out += '}';
  return out;
}

}  // namespace engine::mcp
