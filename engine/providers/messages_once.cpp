/*
 * Makes one blocking model request and picks the reply apart by scanning its bytes. sendMessage
 * settles the model first, since the output limit and the dialect are looked up by it, then writes
 * the body, sends it and hands the whole response text to parseMessagesReply. The parsing rests on
 * two primitives: a search for a literal key pattern, and findBracketEnd, which finds where an
 * array or object stops. Errors leave as values, and the catch blocks turn allocation failure into
 * one.
 */
#include "engine/providers/messages_once.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/providers/connect_retry.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/model_limits.h"
#include "engine/providers/transport.h"
#include "engine/support/logger.h"

namespace engine::providers {
namespace {

using engine::support::LogLevel;

bool isJsonSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text right after the first `"key":` followed by `tail`, or npos.
std::size_t findKeyPattern(std::string_view text, std::string_view key, std::string_view tail) {
  std::string pattern;
  // The 3 counts the two quotes and the colon: the key id with a one-quote tail needs 2 + 3 + 1 =
  // 6 bytes.
  pattern.reserve(key.size() + 3 + tail.size());
  pattern.append("\"").append(key).append("\":").append(tail);
  const std::size_t at = text.find(pattern);
  return at == std::string_view::npos ? at : at + pattern.size();
}

// The array that starts at `open` (a "["), up to its matching bracket or the end of the text.
std::string_view bracketed(std::string_view text, std::size_t open) {
  return text.substr(open, findBracketEnd(text, open).end - open);
}

// The value keeps its quotes and spaces, because the cut is made at the first comma, else at the
// first closing brace, else at the end of the text. In {"stop_reason":"max_tokens"} no comma
// follows, so the brace ends it.
std::string_view stopReasonOf(std::string_view response) {
  const std::size_t start = findKeyPattern(response, "stop_reason", "");
  if (start == std::string_view::npos) return {};
  std::size_t end = response.find(',', start);
  if (end == std::string_view::npos) end = response.find('}', start);
  if (end == std::string_view::npos) end = response.size();
  return response.substr(start, end - start);
}

std::vector<ReplyToolCall> toolCallsOf(std::string_view response) {
  std::vector<ReplyToolCall> calls;
  const std::size_t after = findKeyPattern(response, "tool_calls", "[");
  if (after == std::string_view::npos) return calls;
  // The pattern ends just past the bracket, so one step back puts the array's own bracket at index
  // 0, and the scan starts at 1.
  const std::string_view array = bracketed(response, after - 1);
  std::size_t i = 1;
  while (i < array.size()) {
    const char c = array[i];
    if (isJsonSpace(c) || c == ',') {
      ++i;
      continue;
    }
    // The array's closing bracket also stops the loop here.
    if (c != '{') break;
    const std::size_t end = findBracketEnd(array, i).end;
    const std::string_view object = array.substr(i, end - i);
    const auto id = findJsonStringValue(object, "id");
    const auto name = findJsonStringValue(object, "name");
    const auto input = findJsonStringValue(object, "input");
    // All three must be found as JSON strings. An element such as
    // {"id":"t2","name":"Skip","input":{"p":1}} has no string for input and is passed over, while
    // the scan goes on with the next element.
    if (id && name && input) calls.push_back({std::string(*id), std::string(*name), std::string(*input)});
    // end is at least i + 1, and the array's size for an unclosed object, so the loop moves
    // forward and terminates.
    i = end;
  }
  calls.shrink_to_fit();
  return calls;
}

}  // namespace

BracketEnd findBracketEnd(std::string_view text, std::size_t start) noexcept {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Together with the loop's own step this jumps the escaped byte, so \" does not close the
        // string, and in \\" the quote still does.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // The check keeps the unsigned depth from wrapping when a closing bracket comes before any
      // opening one; such a bracket ends the scan at once.
      if (depth > 0) --depth;
      if (depth == 0) return {i + 1, true};
    }
  }
  return {text.size(), false};
}

std::optional<std::string_view> findJsonStringValue(std::string_view text,
                                                    std::string_view key) noexcept {
  std::size_t start = std::string_view::npos;
  try {
    start = findKeyPattern(text, key, "\"");
  } catch (const std::bad_alloc&) {
    // Building the pattern allocates and this function is noexcept, so an allocation failure is
    // reported as an absent value.
    return std::nullopt;
  }
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t i = start;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return text.substr(start, std::min(i, text.size()) - start);
}

MessagesReply parseMessagesReply(std::string_view response) {
  MessagesReply reply;
  const std::size_t content = findKeyPattern(response, "content", "[");
  if (content != std::string_view::npos) reply.content = bracketed(response, content - 1);
  reply.stopReason = stopReasonOf(response);
  reply.toolCalls = toolCallsOf(response);
  return reply;
}

std::expected<MessagesReply, Error> sendMessage(ProviderClient* client,
                                                const SendMessageArgs& args) {
  try {
    // 1-3: model, output limit, dialect with the model list's image override.
    const std::string model(args.model ? *args.model : client->model());
    // Looked up by the settled model, not the client's current one, and used twice: in the request
    // body and as an argument of the send.
    const std::uint32_t maxTokens = maxOutputTokensFor(client->limitsView(), model);
    MessagesDialect dialect{lookupDialect(client->dialectLookup(), WireFamily::Messages, model),
                            modelListImageInput(client->modelList(), model)};

    // 4: the body.
    const std::vector<RequestMessage> messages = requestMessagesOf(args.messages);
    MessagesRequest request;
    request.model = model;
    request.messages = messages;
    request.system = args.system;
    request.tools = args.tools;
    request.cacheControl = CacheControl{};
    request.maxTokens = maxTokens;
    request.stream = false;
    request.reasoningEffort = client->reasoningEffort();
    std::expected<std::string, Error> body;
    {
      ImageAccounting accounting;
      body = writeMessagesBody(request, dialect, accounting);
    }
    if (!body) return std::unexpected(body.error());

    // 5: send, no abort flag, no retry hint.
    ModelResponseResult sent = sendWithTokenRefresh(*client, *body, false, nullptr, nullptr,
                                                    maxTokens);
    // The request text is dropped before the reply is taken over whole, so the two are not held
    // together. Nothing below reads it.
    body = std::string{};
    if (!sent) return std::unexpected(sent.error());
    FullBody whole = std::move(*sent).takeFullBody();

    // 6: the body in the log, under the request's own tag.
    engine::support::logCallSiteReq(kTransportLogModule, LogLevel::Debug, whole.localRequestId,
                                    "response body ({} bytes):\n{}", whole.body.size(),
                                    whole.body);

    // 7-10: the reply's parts.
    MessagesReply reply = parseMessagesReply(whole.body);
    reply.serverRequestId = client->lastServerRequestId();
    return reply;
  } catch (const std::bad_alloc&) {
    // The try block spans the whole function, so OutOfMemory can come back even after the request
    // was sent.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::providers
