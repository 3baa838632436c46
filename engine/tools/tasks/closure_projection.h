// The closure projection: when a graph task is closed, every concept it acted on, used or
// produced becomes a concept node linked from the task node by an "acts_on", "uses" or
// "produces" edge in the state "tentative". The concepts are the closing input's arrays (the
// explicit ones) and those the run observed for the task (the transport's evidence store).
//
// The projection never fails its caller: it returns six counters, and every concept that is not
// projected is counted (and logged in module "kg"). Edges that already carry a state are never
// changed; an edge without one gets "tentative". Observed concepts leave the store only once
// their edge exists, so a later close of the same task in the same run can take up the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/tasks/task_reply.h"
#include "platform/json/value.h"

namespace engine::tools {

// The string array of a tool input member, read from the raw text: items are strings
// (unescaped) or bare tokens taken as they are. Absent member, or a value that is not "[",
// gives the empty list. Errors: MalformedArray (an unterminated string, an empty bare item such
// as a line feed between items), InvalidEscape.
[[nodiscard]] std::expected<std::vector<std::string>, Error> readStringArrayArg(
    std::string_view input, std::string_view key);

// One edge of a neighbours reply.
struct NeighborEdge {
  std::uint64_t id = 0;
  std::string rel;
  std::uint64_t dst = 0;
  std::optional<std::string> state;
};

// The "edges" array of a neighbours reply: objects with "id", "rel", "dst" (required) and
// "props" with "state" (a string or null). Data for any other shape.
[[nodiscard]] std::expected<std::vector<NeighborEdge>, Error> readNeighborEdges(
    const platform::json::Value& edges);

// Projects the closure of task node `task` with the closing call's input.
[[nodiscard]] ClosureProjectionStats projectTaskClosure(const ToolContext& context,
                                                        KgTransport& transport, std::uint64_t task,
                                                        std::string_view input);

}  // namespace engine::tools
