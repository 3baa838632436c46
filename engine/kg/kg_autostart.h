// Asking the host to start the local knowledge-graph daemon: autostartKgService calls the
// transport's autostart hook at most once per 30 seconds per transport, whatever the outcome, so
// a service that will not start is not asked for on every readiness attempt.
//
// The hook is the host's (which program it starts and how it waits for the service lie with the
// host); without one nothing is started and nothing is logged. A throttled call calls nothing
// and logs nothing; an attempt logs one info line in module "kg".
//
// Threads: run on the thread of the Run that owns the transport, like the readiness check.
//
//   if (autostartKgService(transport)) loadKgDaemonConfig(transport);
#pragma once

#include <cstdint>

#include "engine/kg/kg_tool_gate.h"
#include "engine/kg/kg_transport.h"

namespace engine::tools {

inline constexpr std::int64_t kKgAutostartIntervalMs = 30000;

// True when the host reports the service up. False without a hook, and without calling it when
// the last attempt lies less than 30 s back on `now`; otherwise records `now` (at least 1) as the
// attempt, calls the hook and logs "local Vexlin service autostart: up" or "... not started".
[[nodiscard]] bool autostartKgService(KgTransport& transport, KgClockFunction now = &kgMonotonicNowMs);

}  // namespace engine::tools
