// What the knowledge-graph tools share before and when they touch the graph: the readiness gate
// with its pauses, and the report a tool returns, as a successful output, when memory cannot
// be used.
//
// ensureKgToolReady retries the store readiness at most once per pause; the pause starts at
// 5 s and doubles up to 300 s (5, 10, 20, 40, 80, 160, then 300 s), and a success resets it.
//
// renderKgUnavailable writes {"kg_unavailable":true,"reason":R,"kind":K,"hint":H} with no
// spaces: without a transport the unconfigured case, with one its recorded message (or
// "KG 未就绪") and the word and hint of its reason.
//
// mapKgToolError turns the error class of a failed command into what the tool answers:
// Degraded becomes the unavailability report as a successful output; the other classes become
// the tool's error (KgTransient, KgDataError, KgAmbiguousCommit, KgBackpressure,
// KgDaemonUnavailable; OutOfMemory as it is) with a detail message that starts with the tool's
// name.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

// Milliseconds of a monotonic clock; below 1 means the clock cannot be read.
using KgClockFunction = std::int64_t (*)();

// The engine's monotonic clock in milliseconds.
[[nodiscard]] std::int64_t kgMonotonicNowMs() noexcept;

inline constexpr std::int64_t kKgFirstReadinessPauseMs = 5000;
inline constexpr std::int64_t kKgLongestReadinessPauseMs = 300000;

// True when the store is ready for commands now (see above). When the recorded reason is
// unconfigured, config_unsafe or config_invalid, the daemon settings are loaded again first
// (loadKgDaemonConfig), so settings written since the last attempt are used.
[[nodiscard]] bool ensureKgToolReady(KgTransport& transport,
                                     KgClockFunction now = &kgMonotonicNowMs);

// The hint shown to the user for a reason.
[[nodiscard]] std::string_view kgUnavailableHint(KgUnavailableReason reason) noexcept;

// The unavailability report; transport may be null.
[[nodiscard]] std::string renderKgUnavailable(const KgTransport* transport);

// Writes `detail` into the context's detail slot, when it has one (a detail that cannot be made
// leaves the slot empty), and gives `error` back for the tool to return.
[[nodiscard]] std::unexpected<Error> failKgTool(ToolContext& context, Error error,
                                                std::string_view detail) noexcept;
// The same for a detail made of pieces, joined in the slot itself: a detail that cannot be
// made leaves the slot empty and the error is still the one given.
[[nodiscard]] std::unexpected<Error> failKgTool(ToolContext& context, Error error,
                                                std::initializer_list<std::string_view> pieces) noexcept;

// The tool's answer for a failed command's error class (one of OutOfMemory, Transient,
// Degraded, Data, AmbiguousCommit, Backpressure, DaemonUnavailable); toolName is the calling
// tool's ("KgRecall", "KgRemember", "KgContext"). The detail is written only when the context
// has a detail slot; a message that cannot be made leaves it empty.
[[nodiscard]] std::expected<std::string, Error> mapKgToolError(ToolContext& context,
                                                               KgTransport& transport,
                                                               Error errorClass,
                                                               std::string_view toolName);

}  // namespace engine::tools
