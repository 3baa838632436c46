// The tool executor: runs one tool call the model asked for and always turns it into something
// the turn loop can feed back: an output text (possibly an error envelope), a pending request
// for the user, or a withdrawn call.
//
// Around the handler it applies the run's execution policy, the early Write argument check,
// the project formal gate, and brackets the dispatch with observation records for the
// dispatch and boundary observers; it finds the handler in the built-in table, among the
// dynamic tools, in the run host's ToolSource, or through a normalised name; and it converts
// every failure into a tool error envelope. Large or captured results become projections that
// name their artifact ("sha256:<digest>"); the captures travel on in the result, unpublished.
//
// Guarantees:
// - A failing tool never fails the call: only running out of memory does (OutOfMemory). Every
//   completed error result has isError and the target marker set, and no body, file activity
//   or target observation.
// - A started dispatch observation is finished exactly once, on every path (an open one is
//   finished as "DispatchObservationUnwound" when the call ends).
// - The result owns everything in it; nothing points into the call's own state.
//
// Threads: runs on the calling thread and touches only its own copy of the context; several
// calls may run at once (parallel batches), so the context's shared callbacks must be safe for
// that. Log lines are written at module "agent" with the request id, and "tool" for renaming.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/change_set.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/core/tool_input.h"

namespace engine::tools {

// Runs one call. `givenName` is the tool name as the model wrote it, `callId` the tool-use id,
// `requestId` the 12-character id of the model request (for the log prefix). The handler finds
// `input` in its context (ToolContext::toolInput); a caller that asked decidePermission about
// the call passes the ToolInput it decided on, so the tool acts on the value that was judged.
[[nodiscard]] std::expected<ToolCallResult, Error> executeTool(const ToolContext& context,
                                                               std::string_view givenName,
                                                               const ToolInput& input,
                                                               std::string_view callId,
                                                               std::string_view requestId);
// The same for an input text not decoded yet: it is decoded once here.
[[nodiscard]] std::expected<ToolCallResult, Error> executeTool(const ToolContext& context,
                                                               std::string_view givenName,
                                                               std::string_view input,
                                                               std::string_view callId,
                                                               std::string_view requestId);

// The visible tool name most similar to the given one (Levenshtein similarity over names
// lower-cased in ASCII, strictly above 0.7, the earliest of equals winning); none for an empty
// name, a name of 64 bytes or more, or no visible tools.
[[nodiscard]] std::optional<std::string> suggestToolName(const ToolContext& context,
                                                         std::string_view givenName);

// What the knowledge-graph client adds to a successful result (the experience packet of a
// claimed graph task), installed once before the first run by installKgToolHandlers; the
// executor cannot reach the client itself. attach answers none to keep the output, a new
// output, or an error; after an error the executor logs "experience packet enrichment failed:
// " + the error's name (module "kg", WARN) and asks fallback, whose none keeps the output.
struct ToolResultEnricher {
  std::expected<std::optional<std::string>, Error> (*attach)(KgTransport* transport,
                                                             std::string_view toolName,
                                                             std::string_view input,
                                                             std::string_view output) = nullptr;
  std::optional<std::string> (*fallback)(std::string_view toolName, std::string_view input,
                                         std::string_view output) = nullptr;
};

// Installs the enricher for every later call; an enricher without attach removes it.
void installToolResultEnricher(ToolResultEnricher enricher) noexcept;

// The projection that stands for a sealed capture: the artifact form naming
// "sha256:<digest>", with the capture's head and the part of its tail that does not overlap
// the head as previews.
[[nodiscard]] std::string captureProjection(const CaptureSlot& capture);

}  // namespace engine::tools
