// The FormalAuditTask tool: a read-only, machine-checked audit of one bounded subgraph of the
// side tool's task graph. The model names only the root task; which checker runs and which
// binary is trusted is host configuration, read from the environment on every call:
//
//   QUARNIKS_FORMAL_KERNEL_PATH       absolute path of the checker (both or neither of the
//   QUARNIKS_FORMAL_KERNEL_SHA256     two: its pin, 64 lower-case hexadecimal characters)
//   QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS 100 to 30,000, default 5,000
//   QUARNIKS_FORMAL_TELEMETRY_PATH    the index file; unset: <workspace>/research/
//                                     formal-control/events-v1.jsonl; empty or relative: none
//
// The handler fetches the snapshot with the side tool's "task-snapshot" command, checks that
// the answer is one JSON object line and hands it to runFormalAudit, which checks and
// canonicalises it, runs the pinned checker, checks its provenance and finishes with the
// receipt. Every path past the input ends in a receipt, whatever went wrong; the tool's own
// errors are only InvalidArguments, InvalidRootTaskId and OutOfMemory. The graph is never
// changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/int128.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/tasks/formal/formal_checker.h"

namespace engine::tools::formal {

inline constexpr std::string_view kTelemetryDefaultSuffix =
    "/research/formal-control/events-v1.jsonl";
inline constexpr std::string_view kSnapshotFetchFailedDetail =
    "Vexlin task-snapshot failed; verify the deployed binary exposes the vexlin-task-snapshot-v1 "
    "capability and inspect host logs";

enum class CheckerConfigState : std::uint8_t { Configured, Missing, Invalid };

struct CheckerConfigReading {
  CheckerConfigState state = CheckerConfigState::Missing;
  FormalCheckerConfig config;  // Configured only
};

// The three checker variables as they are now.
[[nodiscard]] CheckerConfigReading readFormalCheckerConfig();

// An unsigned decimal: digits, an optional leading "+", underscores between digits ignored.
[[nodiscard]] std::optional<std::uint64_t> parseFormalDecimal(std::string_view text) noexcept;

// The tool's input: exactly {"root_task_id": N}, N a whole JSON number or a string holding a
// decimal as above. Errors: InvalidArguments, InvalidRootTaskId (0), OutOfMemory.
[[nodiscard]] std::expected<std::uint64_t, Error> parseFormalAuditInput(std::string_view input);

// The telemetry index path as configured now, or none (no telemetry).
[[nodiscard]] std::optional<std::string> resolveFormalTelemetryPath(std::string_view workspaceRoot);

// The tool start: the wall clock and the monotonic clock at entry.
struct AuditStart {
  Int128 wallNs = 0;
  Int128 monotonicNs = 0;
};

// The audit of one fetched snapshot (the side tool's answer without its final line feed), from
// the snapshot check to the receipt. Errors: OutOfMemory only (no receipt then).
[[nodiscard]] std::expected<std::string, Error> runFormalAudit(
    std::uint64_t rootTaskId, std::string_view snapshot, const FormalCheckerConfig& config,
    const std::optional<std::string>& telemetryPath, const std::atomic<std::uint8_t>* cancelFlag,
    AuditStart start, std::uint64_t snapshotFetchNs);

}  // namespace engine::tools::formal

namespace engine::tools {

// The FormalAuditTask handler: the receipt text, or InvalidArguments, InvalidRootTaskId,
// OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> runFormalAuditTask(ToolContext& context,
                                                                   std::string_view input);

}  // namespace engine::tools
