// The client of the local knowledge-graph daemon: one HTTP/1.1 client per transport, the
// daemon's identity it expects, its session id, the time limit of each request, the last store
// generation it saw and the state it shares with the session's other clients.
//
// kgDaemonRequest sends one command as a protocol-2 envelope to POST "<base>/api/run" with
// "x-api-key", one request at a time per client, within the client's time limit:
// - an idempotent request (a read) is tried at most twice while time is left; a reply that
//   says it committed is IncompatibleDaemon;
// - a mutating request is sent once; when its outcome is unknown (no reply before the
//   deadline, a cut connection, "ambiguous", committed with a failure or a success without a
//   commit) its request id is recorded in the shared state and every later mutating request
//   of the session and its runs ends with AmbiguousCommit before anything is sent.
//
// mapKgDaemonError turns a request error into the runner's result, sets lastError and turns
// the run's knowledge graph off (Degraded from then on) for configuration, authentication and
// identity failures; the command line is never used in place of the daemon.
//
// Threads: the request lock serialises one client's requests; the shared state has its own
// locks and is shared through a counted pointer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/kg/kg_daemon_reply.h"
#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"
#include "platform/http/client.h"

namespace engine::tools {

struct KgDaemonSettings {
  std::string baseUrl;
  std::string apiKey;
  std::string expectedBuildId;       // "sha256:" and 64 lowercase hex digits
  std::string expectedSchemaDigest;  // empty, or 64 lowercase hex digits
  std::optional<std::string> sessionId;  // absent: a fresh "quarniks-session-..." id
  std::uint64_t timeLimitMs = 30000;     // 1 to 3,600,000
};

inline constexpr std::size_t kKgDaemonBodyLimit = 16u * 1024 * 1024;
inline constexpr std::size_t kKgDaemonReadyBodyLimit = 65536;

// Cuts the client's request in flight when its deadline passes: one thread per client, started
// with the first request and joined when the client goes.
class KgRequestWatchdog;

class KgDaemonClient {
 public:
  explicit KgDaemonClient(platform::http::Client client);
  ~KgDaemonClient();  // overwrites the API key with zero bytes; stops the watchdog
  KgDaemonClient(const KgDaemonClient&) = delete;
  KgDaemonClient& operator=(const KgDaemonClient&) = delete;

  platform::http::Client http;
  std::string baseUrl;  // without trailing "/"
  std::string runUrl;
  std::string importUrl;
  std::string apiKey;
  std::string expectedBuildId;
  std::string sessionId;
  std::uint64_t timeLimitMs = 0;
  std::uint64_t lastGeneration = 0;  // under requestLock
  std::shared_ptr<KgDaemonSharedState> shared;
  std::mutex requestLock;
  // Used under requestLock only (one request at a time per client).
  std::unique_ptr<KgRequestWatchdog> watchdog;
};

// prefix + "-" + 32 lowercase hex digits of 16 random bytes. InvalidConfiguration when the
// random source fails.
[[nodiscard]] std::expected<std::string, Error> makeRandomId(std::string_view prefix);

// Errors: InvalidConfiguration, InvalidUrl, OutOfMemory.
[[nodiscard]] std::expected<std::shared_ptr<KgDaemonClient>, Error> createKgDaemonClient(
    const KgDaemonSettings& settings);

// One command to the daemon (see above). Errors: AmbiguousCommit, Backpressure,
// InvalidConfiguration, InvalidUrl, RequestFailed, RequestTimedOut, ResponseTooLarge,
// AuthenticationFailed, IncompatibleDaemon, RequestIdConflict, DaemonUnavailable,
// InvalidResponse, OutOfMemory.
[[nodiscard]] std::expected<KgDaemonReply, Error> kgDaemonRequest(
    KgDaemonClient& client, std::string_view verb, std::span<const std::string> args,
    bool mutating);

// One POST of a body the caller wrote to another route of the daemon (the markdown import),
// with the deadline, reply checks, retry and ambiguity rules of kgDaemonRequest. The caller holds
// the client's requestLock and has checked the shared ambiguity itself. Errors: those of
// kgDaemonRequest; InvalidConfiguration for a request id that is not an id text.
[[nodiscard]] std::expected<KgDaemonReply, Error> kgDaemonExchange(
    KgDaemonClient& client, std::string_view url, std::string_view body,
    std::string_view requestId, bool mutating);

// Sets lastError ("Vexlin daemon transport: " + the error's name, or for AmbiguousCommit
// "... AmbiguousCommit request_id=" + the recorded id), degrades the transport for
// InvalidConfiguration/InvalidUrl (config_invalid), AuthenticationFailed (auth_failed) and
// IncompatibleDaemon (pin_mismatch), and returns the runner's error.
[[nodiscard]] Error mapKgDaemonError(KgTransport& transport, Error error);

struct KgDaemonReadiness {
  bool ok = true, ready = true, degraded = false, parsedBody = false;
};

// GET "<base>/api/ready" with the API key, within 2 seconds, under the request lock. 404, 405
// and 501 count as ready. Errors: RequestFailed, RequestTimedOut, ResponseTooLarge,
// AuthenticationFailed, DaemonUnavailable, InvalidResponse, InvalidUrl.
[[nodiscard]] std::expected<KgDaemonReadiness, Error> checkDaemonReadiness(KgDaemonClient& client);

// The loopback port of the client's daemon: only for an "http" base URL on host "127.0.0.1"
// with an explicit port other than 0; none for "https", a host given by name or no port.
[[nodiscard]] std::optional<std::uint16_t> loopbackDaemonPort(const KgDaemonClient& client);

}  // namespace engine::tools
