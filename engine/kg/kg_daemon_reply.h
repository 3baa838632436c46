// The reply contract of the local knowledge-graph daemon: what a status-200 body of POST
// "/api/run" must hold before its command output is believed.
//
// parseKgDaemonReply checks, first failure deciding: a JSON object; the daemon's identity
// (protocol 2, control plane 1, implementation "vexlin-web" or "quarniks-kgd", schema mode
// "server-canonical", the expected build id, the echoed request id, the engine metadata, the
// capabilities and the schema digest, pinned by the first reply when none is pinned); the
// refusal markers in the error output ("RequestIdConflict", "DaemonQueueFull"); the commit
// state and generation (never below the last one seen; a fresh commit must advance it); the
// session echo. Only then is the client's last generation advanced.
//
// Exit code: 0 when "ok" is true, else "code" when it is an integer from 0 to 2^31 - 1, else 1
// (a code that does not fit a signed 32-bit exit code is a failure, never a success).
//
// Threads: the shared state is used by the clients of a session and all its runs; its pinned
// digest is read and written under its own lock. The last generation belongs to one client
// and is passed in under that client's request lock.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::tools {

// The daemon state a session's client shares with its runs' clients.
struct KgDaemonSharedState {
  std::mutex ambiguityLock;
  std::string ambiguousRequestId;  // the first request whose commit outcome is unknown; empty: none
  std::mutex digestLock;
  std::string pinnedSchemaDigest;  // 64 lowercase hex digits; empty: none pinned yet
};

enum class KgCommitState : std::uint8_t { none = 0, committed = 1, ambiguous = 2 };

struct KgDaemonReply {
  std::string standardOutput;
  std::string standardError;
  std::uint64_t generation = 0;
  std::int32_t exitCode = 1;
  KgCommitState commitState = KgCommitState::none;
  bool replayed = false;
};

// What the reply must echo.
struct KgDaemonReplyExpectation {
  std::string_view buildId;    // "sha256:" and 64 lowercase hex digits
  std::string_view requestId;  // the request's "requestId"
  std::string_view sessionId;  // the client's session id
};

inline constexpr std::string_view kKgRequiredCapability = "task-hierarchy-canonical-read-v1";

// Errors: InvalidResponse (not an object, a bad commit state or generation), IncompatibleDaemon
// (identity, capabilities, digest, generation going back or not advancing, session echo),
// RequestIdConflict, Backpressure, OutOfMemory.
[[nodiscard]] std::expected<KgDaemonReply, Error> parseKgDaemonReply(
    std::string_view body, const KgDaemonReplyExpectation& expect, std::uint64_t& lastGeneration,
    KgDaemonSharedState& shared);

// At least one element, each a non-empty string, no two equal, the required one among them.
[[nodiscard]] bool kgCapabilitiesOk(const platform::json::Value& capabilities);
[[nodiscard]] bool kgCapabilitiesOk(const platform::json::Node& capabilities);

// True when the digest equals the pinned one, or none was pinned and it is pinned now.
[[nodiscard]] bool pinKgSchemaDigest(KgDaemonSharedState& shared, std::string_view digest);

}  // namespace engine::tools
