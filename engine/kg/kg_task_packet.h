// Task packets: the side tool's bounded summary of one persistent task (the task node, its
// parents, dependencies and verification evidence, cut to fixed caps), asked for with
// "task-packet ... --format json --meta" and returned as the JSON object text, unread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

// Runs "task-packet STORE ID --limit LIMIT --format json --meta --max-nodes 16 --max-edges 24
// --max-chars 8000" (a read) and returns the output trimmed of blanks when it begins with "{"
// and ends with "}". Errors: the runner's; Data for any other output (lastError
// "task-packet meta <id> 非 JSON object: " + its first 200 bytes).
[[nodiscard]] std::expected<std::string, Error> kgTaskPacket(KgTransport& transport,
                                                             std::uint64_t taskNode,
                                                             std::uint64_t limit);

}  // namespace engine::tools
