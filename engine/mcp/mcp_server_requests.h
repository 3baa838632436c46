// What the client does with the server's own messages while it waits for a reply, and the
// answers to "input_required" results.
//
// Server messages: a notification is consumed ("notifications/tools/list_changed" sets the
// session's tools-changed flag); a request with a non-negative integer id is answered: "ping"
// with {}, "elicitation/create" (no mode, or mode "form") with the elicitation handler's answer
// or a decline, another mode with -32602 "elicitation mode not supported", anything else with
// -32601 "not supported". A request whose id is not such an integer gets no reply. A reply that
// cannot be sent is dropped; the message still counts as consumed. The client offers the
// elicitation capability and no roots.
//
// Input requests: the repeated request's params keep every member of the previous ones except
// "inputResponses" and "requestState", then carry "inputResponses" (the answers in the server's
// order: elicitation through the handler, roots/list with no roots) and the server's
// "requestState" when it sent one.
//
// Only under the session lock; the handler runs on that thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/mcp/mcp_session.h"
#include "engine/support/errors.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::mcp {

// True when the message is a server request or notification (consumed here), false when it is
// a reply (no string "method"). The message is read where it was parsed; only an elicitation's
// params are copied out.
bool handleMcpServerRequest(McpSession& session, const platform::json::Node& message);

// {"action":"accept","content":<the handler's text>} when the params are present, are not an
// object with a mode other than "form", the session has a handler and it returned a non-blank
// JSON text; else {"action":"decline"}.
[[nodiscard]] std::string answerMcpElicitation(McpSession& session, const platform::json::Value* params);

// The result text is an object whose "resultType" is the string "input_required".
[[nodiscard]] bool isMcpInputRequired(std::string_view result);

// The params of the repeated request (see above). McpMalformedResponse for an input request that
// is not an object with a string "method", or a "requestState" that is not a string;
// McpInputUnsupported for a method other than "elicitation/create" and "roots/list"; the parse
// errors of the previous params (mapJsonParseError), InvalidArgument when they are not an object.
[[nodiscard]] std::expected<std::string, Error> buildMcpInputResponses(McpSession& session,
                                                                       std::string_view previousParams,
                                                                       std::string_view result);

}  // namespace engine::mcp
