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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/kg/kg_transport.h"

namespace engine::tools {

// Milliseconds of a monotonic clock; below 1 means the clock cannot be read.
using KgClockFunction = std::int64_t (*)();

// The engine's monotonic clock in milliseconds.
[[nodiscard]] std::int64_t kgMonotonicNowMs() noexcept;

inline constexpr std::int64_t kKgFirstReadinessPauseMs = 5000;
inline constexpr std::int64_t kKgLongestReadinessPauseMs = 300000;

// True when the store is ready for commands now (see above).
[[nodiscard]] bool ensureKgToolReady(KgTransport& transport,
                                     KgClockFunction now = &kgMonotonicNowMs);

// The hint shown to the user for a reason.
[[nodiscard]] std::string_view kgUnavailableHint(KgUnavailableReason reason) noexcept;

// The unavailability report; transport may be null.
[[nodiscard]] std::string renderKgUnavailable(const KgTransport* transport);

}  // namespace engine::tools
