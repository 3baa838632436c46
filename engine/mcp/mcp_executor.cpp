/*
 * Sends one MCP request over a session and waits for its reply, answering the server's own
 * requests and skipping replies to other ids meanwhile. runMcpRequest reads each message through a
 * capture spool and gives a ToolOutcome, inline or spilled to a file; executeMcpRequestInMemory
 * keeps everything in memory and gives the bare result text. Both hold the session's lock for the
 * whole exchange, which protects the id counter, the abort flag and the deadline. An
 * "input_required" result to "resources/read" is answered by sending the request again with the
 * responses added, for a limited number of rounds.
 */
#include "engine/mcp/mcp_executor.h"

#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "engine/mcp/mcp_http.h"
#include "engine/mcp/mcp_jsonrpc.h"
#include "engine/mcp/mcp_projection.h"
#include "engine/mcp/mcp_server_requests.h"
#include "engine/mcp/mcp_stdio.h"
#include "engine/support/clock.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/capture/capture_spool.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"

namespace engine::mcp {

namespace json = platform::json;
using tools::OutcomeKind;
using tools::ToolCaptureSpool;
using tools::ToolErrorCategory;
using tools::ToolErrorCode;
using tools::ToolOutcome;

namespace {

// One request's answer: the outcome, or the result text of an "input_required" answer.
struct Answer {
  // Meaningful only while inputRequired is false; otherwise result holds the text that the next
  // round is built from.
  ToolOutcome outcome;
  bool inputRequired = false;
  std::string result;
};

// The length of the longest prefix of at most `limit` bytes that ends on a whole UTF-8
// character (the text itself is valid UTF-8).
std::size_t wholeCharacterPrefix(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text.size();
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For the bytes 61 C3 A9 and limit 2, text[2] is A9, so the cut moves to 1 and only
  // 61 is kept.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The abort flag of the request, in the session or its transport, for as long as it lives.
class AbortInstall {
 public:
  AbortInstall(McpSession& session, const support::AbortFlag* flag) : session_(session) { set(flag); }
  // Runs on every way out of the request, so the session is not left pointing at a flag whose
  // owner may be gone.
  ~AbortInstall() { set(nullptr); }
  AbortInstall(const AbortInstall&) = delete;
  AbortInstall& operator=(const AbortInstall&) = delete;

 private:
  void set(const support::AbortFlag* flag) {
    // An HTTP session keeps the flag in its transport, a stdio session in itself. setDeadline
    // makes the same choice.
    if (session_.isHttp()) {
      session_.http->abortFlag = flag;
    } else {
      session_.abortFlag = flag;
    }
  }
  McpSession& session_;
};

// Passing nullopt removes the deadline.
void setDeadline(McpSession& session, std::optional<std::int64_t> deadline) {
  if (session.isHttp()) {
    session.http->deadlineMs = deadline;
  } else {
    session.deadlineMs = deadline;
  }
}

// Failures of the send: the connection's own pass unchanged.
Error sendFailure(Error failure) noexcept {
  switch (failure) {
    case Error::McpConnectFailed:
    case Error::McpSessionExpired:
    case Error::McpAuthRequired:
    case Error::McpServerError:
    case Error::Aborted:
      return failure;
    // Reported as the request's timeout; whatever is not listed here counts as a crashed server.
    case Error::Timeout:
      return Error::McpRequestTimeout;
    default:
      return Error::McpServerCrashed;
  }
}

// The next message into the spool.
std::expected<void, Error> readInto(McpSession& session, ToolCaptureSpool& spool) {
  // Over stdio the message goes to the spool as it is read; over HTTP it arrives as one string and
  // is then appended.
  if (!session.isHttp()) return readMcpStdioMessage(session, spool);
  auto message = readMcpHttpMessage(*session.http);
  if (!message) return std::unexpected(message.error());
  return tools::appendToolCaptureSpool(spool, *message);
}

// A reply to another request: an integer id that is not negative and not ours.
bool isOtherReply(const json::Node& message, std::uint64_t id) {
  const std::optional<json::Node> value = message.find("id");
  // A missing or non-numeric id is not treated as another's reply, so such a message goes on to
  // the envelope scan. While waiting for id 7, a reply with id 5 is skipped, but one with id "5"
  // or -1 is not.
  if (!value || !value->isNumber()) return false;
  const std::optional<std::int64_t> number = value->asInt64();
  if (!number || *number < 0) return false;
  return static_cast<std::uint64_t>(*number) != id;
}

ToolOutcome inlineOutcome(std::string_view text) {
  ToolOutcome outcome;
  outcome.outputText = std::string(text);
  return outcome;
}

// Steps 1 to 14 of one request, under the lock held by the caller.
std::expected<Answer, Error> executeMcpRequest(McpSession& session, std::string_view method, std::string_view params,
                                               std::string_view stateRoot, std::uint64_t inlineLimit,
                                               const support::AbortFlag* abortFlag) {
  // Checked before an id is used up or anything is sent.
  if (stateRoot.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  // Each send takes a new id, also when it repeats a request with input responses, so a late reply
  // to an earlier send can be told apart.
  const std::uint64_t id = session.nextRequestId++;
  auto withMeta = writeMcpRequestMeta(session.requestMetadata, params);
  if (!withMeta) return std::unexpected(withMeta.error());
  const std::string request = writeMcpRequest(id, method, *withMeta);
  // Installed before the send and kept until this function returns, so it also covers the reads
  // and a cancellation.
  AbortInstall abort(session, abortFlag);
  McpHeaderValues values = mcpHeaderValuesFor(method, params);
  values.extra = session.extraRoutingHeaders;
  if (auto sent = sendMcpMessage(session, request, values); !sent) {
    return std::unexpected(sendFailure(sent.error()));
  }
  // Each message is read in place (a reply can be a megabyte of tool output); the document's
  // buffers serve every message of the request.
  json::Document document;
  while (true) {
    // A fresh spool for each message: every continue below drops the skipped message together with
    // its spool.
    auto spool = tools::openToolCaptureSpool(stateRoot, tools::kCaptureLimitMcpBytes);
    if (!spool) return std::unexpected(spool.error());
    if (auto read = readInto(session, *spool); !read) {
      return std::unexpected(cancelMcpRequest(session, id, read.error()));
    }
    // The spool must be finished before it is read back, whether by the projection or as a range.
    if (auto sealed = tools::finishToolCaptureSpool(*spool); !sealed) return std::unexpected(sealed.error());
    if (spool->captured > kMcpInMemoryReplyBytes) {
      // Not read into memory: projected from the spool.
      auto projected = projectMcpResult(*spool, McpProjectionRequest{.stateRoot = stateRoot,
                                                                     .requestId = id,
                                                                     .era = session.requestMetadata ? std::uint8_t{0} : std::uint8_t{1},
                                                                     .limits = kMcpExecutorProjectionLimits,
                                                                     .inlineLimit = inlineLimit,
                                                                     .outputSchemaDeclared = false,
                                                                     .contentRequired = false});
      if (!projected) return std::unexpected(projected.error());
      if (auto* outcome = std::get_if<ToolOutcome>(&*projected)) {
        return Answer{.outcome = std::move(*outcome), .inputRequired = false, .result = {}};
      }
      const McpProjectionFailure kind = std::get<McpProjectionFailed>(*projected).kind;
      // A message this large is never parsed here, so the projection's id check takes the place of
      // isOtherReply.
      if (kind == McpProjectionFailure::ResponseIdMismatch) continue;  // not the awaited reply
      // Running into a limit is reported as a system error, any other failed projection as a user
      // error. Both go back as an outcome, not as an Error, so the caller still gets a tool
      // result.
      const bool limit = kind == McpProjectionFailure::ResourceLimit;
      auto outcome = mcpFailureOutcome(mcpIssueCodeName(mcpProjectionIssue(kind)),
                                       limit ? ToolErrorCode::IoError : ToolErrorCode::Other,
                                       limit ? ToolErrorCategory::SystemError : ToolErrorCategory::UserError);
      if (!outcome) return std::unexpected(outcome.error());
      return Answer{.outcome = std::move(*outcome), .inputRequired = false, .result = {}};
    }
    // The parsed message is read in place, so this text has to outlive message and envelope.
    auto text = tools::readCaptureSpoolRange(*spool, 0, spool->captured);
    if (!text) return std::unexpected(text.error());
    auto message = document.parse(*text);
    if (!message || !message->isObject()) return std::unexpected(Error::McpMalformedResponse);
    // Comes before the id test because a server's request carries an id of its own; otherwise it
    // would be skipped as another reply and stay unanswered.
    if (handleMcpServerRequest(session, *message)) continue;
    if (isOtherReply(*message, id)) continue;

    auto envelope = scanMcpResponseEnvelope(*message, *text);
    if (!envelope) return std::unexpected(envelope.error());
    // The server's error becomes an outcome with the whole message as its detail, shortened by
    // mcpFailureOutcome. executeMcpRequestInMemory returns Error::McpError in the same case.
    if (envelope->isError) {
      auto outcome = mcpFailureOutcome(*text, ToolErrorCode::Other, ToolErrorCategory::UserError);
      if (!outcome) return std::unexpected(outcome.error());
      return Answer{.outcome = std::move(*outcome), .inputRequired = false, .result = {}};
    }
    const std::string_view result = envelope->result;
    // Looked at only when the session has request metadata; without it, such a result passes as an
    // ordinary one. Methods other than "resources/read" cannot go another round and fail here.
    if (session.requestMetadata && isMcpInputRequired(result)) {
      if (method != "resources/read") return std::unexpected(Error::McpInputRequired);
      // Copied, because result is only a view into data that ends with this pass of the loop.
      return Answer{.outcome = {}, .inputRequired = true, .result = std::string(result)};
    }
    // A result of exactly inlineLimit bytes still stays inline.
    if (result.size() <= inlineLimit) return Answer{.outcome = inlineOutcome(result), .inputRequired = false, .result = {}};
    auto spilled = spillMcpResult(stateRoot, result);
    if (spilled) return Answer{.outcome = std::move(*spilled), .inputRequired = false, .result = {}};
    // Other spill failures fall through and give the text inline although it is over the limit, so
    // the result is not lost. Running out of memory does not, since the inline outcome needs a
    // copy of the text.
    if (spilled.error() == Error::OutOfMemory || result.size() > kMcpInMemoryReplyBytes) {
      return std::unexpected(spilled.error());
    }
    return Answer{.outcome = inlineOutcome(result), .inputRequired = false, .result = {}};
  }
}

std::expected<std::string, Error> readInMemory(McpSession& session) {
  if (session.isHttp()) return readMcpHttpMessage(*session.http);
  return readMcpStdioMessageInMemory(session);
}

}  // namespace

std::expected<ToolOutcome, Error> runMcpRequest(McpSession& session, std::string_view method, std::string_view params,
                                                std::string_view stateRoot, std::uint64_t inlineLimitBytes,
                                                const support::AbortFlag* abortFlag) {
  try {
    // Held across all input rounds, so no other request can read this one's replies from the
    // shared connection.
    std::lock_guard hold(session.lock);
    std::optional<std::int64_t> deadline;
    // One deadline for the whole call: further input rounds use up what is left of it and do not
    // start it anew.
    if (session.timeoutMs) deadline = support::tickMillis() + *session.timeoutMs;
    setDeadline(session, deadline);
    // Declared after the lock guard and therefore destroyed before it: the deadline is cleared
    // while the lock is still held, and cannot wipe the one set by the next caller.
    struct ClearDeadline {
      McpSession& s;
      ~ClearDeadline() { setDeadline(s, std::nullopt); }
    } clear{session};

    std::string current(params);
    auto answer = executeMcpRequest(session, method, current, stateRoot, inlineLimitBytes, abortFlag);
    if (!answer) return std::unexpected(answer.error());
    int budget = kMcpInputRounds;
    while (answer->inputRequired) {
      // Bounds the sends, the first included. If kMcpInputRounds were 3, the budget would drop to
      // 2 and 1 before the second and third send, and to 0 when the third answer asks for input
      // again.
      if (--budget == 0) return std::unexpected(Error::McpInputRequired);
      // Built from the params last sent, not from the caller's, so each round starts from what the
      // one before it added.
      auto next = buildMcpInputResponses(session, current, answer->result);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      answer = executeMcpRequest(session, method, current, stateRoot, inlineLimitBytes, abortFlag);
      if (!answer) return std::unexpected(answer.error());
    }
    return std::move(answer->outcome);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Unlike runMcpRequest it sets no deadline and takes no abort flag, and a JSON-RPC error from the
// server comes back as an Error without its text.
std::expected<std::string, Error> executeMcpRequestInMemory(McpSession& session, std::string_view method,
                                                            std::string_view params) {
  try {
    std::lock_guard hold(session.lock);
    // Clears the flag for the length of the call, and again at its end.
    AbortInstall noAbort(session, nullptr);
    std::string current(params);
    json::Document document;  // every message read in place, the buffers reused
    for (int sent = 1;; ++sent) {
      const std::uint64_t id = session.nextRequestId++;
      auto withMeta = writeMcpRequestMeta(session.requestMetadata, current);
      if (!withMeta) return std::unexpected(withMeta.error());
      const std::string request = writeMcpRequest(id, method, *withMeta);
      if (auto done = sendMcpMessage(session, request, mcpHeaderValuesFor(method, current)); !done) {
        return std::unexpected(sendFailure(done.error()));
      }
      std::optional<std::string> result;
      // Goes round until our own reply is found; requests from the server and replies to other ids
      // leave result empty.
      while (!result) {
        auto text = readInMemory(session);
        if (!text) return std::unexpected(cancelMcpRequest(session, id, text.error()));
        auto message = document.parse(*text);
        if (!message || !message->isObject()) return std::unexpected(Error::McpMalformedResponse);
        if (handleMcpServerRequest(session, *message)) continue;
        if (isOtherReply(*message, id)) continue;
        auto envelope = scanMcpResponseEnvelope(*message, *text);
        if (!envelope) return std::unexpected(envelope.error());
        if (envelope->isError) return std::unexpected(Error::McpError);
        // Copied out, because text and the message parsed in place over it end with this pass.
        result = std::string(envelope->result);
      }
      if (!session.requestMetadata || !isMcpInputRequired(*result)) return std::move(*result);
      // sent counts from 1, so at most kMcpInputRounds requests go out, the same bound as in
      // runMcpRequest.
      if (sent >= kMcpInputRounds || method != "resources/read") return std::unexpected(Error::McpInputRequired);
      auto next = buildMcpInputResponses(session, current, *result);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Wraps a failure text as a tool error marked recoverable. The detail is cut to at most
// kMcpErrorDetailBytes, and the JSON made from it still goes through the checks of
// structuredErrorOutcome.
std::expected<ToolOutcome, Error> mcpFailureOutcome(std::string_view detail, ToolErrorCode code,
                                                    ToolErrorCategory category) {
  try {
    // A cut inside a character would leave the envelope without valid UTF-8.
    const std::string_view kept = detail.substr(0, wholeCharacterPrefix(detail, kMcpErrorDetailBytes));
    return structuredErrorOutcome(tools::toolErrorJson(
        {.detail = std::string(kept), .code = code, .category = category, .recoverable = true}));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Accepts only a JSON object whose "error" member is itself an object: {"error":{}} passes,
// {"error":"x"} gives InvalidValue. The text is kept byte for byte and not written anew from the
// parsed value. Empty text is refused with TooLarge, like text over the limit.
std::expected<ToolOutcome, Error> structuredErrorOutcome(std::string_view errorJson) {
  if (errorJson.empty() || errorJson.size() > kMcpInMemoryReplyBytes) return std::unexpected(Error::TooLarge);
  try {
    auto parsed = json::parse(errorJson);
    if (!parsed || !parsed->isObject()) return std::unexpected(Error::InvalidValue);
    const json::Value* error = parsed->find("error");
    if (error == nullptr || !error->isObject()) return std::unexpected(Error::InvalidValue);
    ToolOutcome outcome;
    outcome.kind = OutcomeKind::StructuredError;
    outcome.outputText = std::string(errorJson);
    return outcome;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ToolOutcome, Error> spillMcpResult(std::string_view stateRoot, std::string_view resultText) {
  try {
    // An unsealed spool deletes its file on every early return.
    auto spool = tools::spoolCreate(stateRoot);
    if (!spool) return std::unexpected(spool.error());
    if (auto wrote = tools::spoolWrite(*spool, resultText); !wrote) return std::unexpected(wrote.error());
    // Sealing comes last, after the whole text is written; from then on the sealed capture is
    // handed to the outcome, marked as JSON.
    auto sealed = tools::spoolSeal(*spool);
    if (!sealed) return std::unexpected(sealed.error());
    return tools::sealedCaptureOutcome(std::move(*sealed), tools::CaptureMediaKind::Json, true);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::mcp
