// The knowledge-graph transport: one record per Session and per Run saying how commands reach
// the Vexlin side tool's store (its command line, its local daemon, or not at all), where the
// store and the executable are, and the run's knowledge-graph state: readiness, the reason it
// is unavailable, the last failure text and the task evidence of the run.
//
// A Run derives its own transport from its parent's with resolveKgTransport, readies it before
// its first turn and hands a pointer to its tools (ToolContext::kgTransport). The parent is only
// read.
//
// Threads: the tools of one run may share a transport. `lastError` is read and replaced only
// under its lock (setKgLastError); `storeReady` is atomic; everything else is written before
// the transport is handed to the tools.
//
//   auto run = resolveKgTransport(session, stateRoot);
//   if (!run) return std::unexpected(run.error());
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/kg_state.h"
#include "engine/tools/core/task_evidence.h"

namespace engine::tools {

enum class KgTransportKind : std::uint8_t {
  daemon = 0,         // commands go to the local daemon
  exclusive_cli = 1,  // commands start the Vexlin executable, which opens the store itself
  unconfigured = 2,   // no knowledge graph; every command is refused
};

class KgDaemonClient;

// What a Session's transport needs to load the daemon settings again (loadKgDaemonConfig):
// the state root under which "kg/daemon.json" lies, and whether that file may be read at all.
// A state root inside the workspace holds what the repository brought, so its file is never
// read (the environment's settings still are). Run transports carry none.
struct KgDaemonReloadContext {
  std::string stateRoot;
  bool stateFileTrusted = true;
};

// The host's way to start the local daemon (kg_autostart.h): called with its context, true when
// the service is up. The engine never starts a program itself.
struct KgAutostartHook {
  void* context = nullptr;
  bool (*start)(void* context) = nullptr;
};

// Why a transport cannot be used. Stored as 0x100 + the code in KgTransport::unavailableReason.
enum class KgUnavailableReason : std::uint8_t {
  unconfigured = 0,
  config_unsafe = 1,
  config_invalid = 2,
  daemon_unreachable = 3,
  auth_failed = 4,
  pin_mismatch = 5,
  store_contract_mismatch = 6,
  server_degraded = 7,
  cli_bin_missing = 8,
  cli_store_failed = 9,
};

// The word the tools' unavailability report prints for the reason ("cli_bin_missing", ...).
[[nodiscard]] std::string_view kgUnavailableWord(KgUnavailableReason reason) noexcept;

// The store designation a daemon-owned store is named by in every command line.
inline constexpr std::string_view kDaemonOwnedStore = "daemon-owned";

class KgTransport {
 public:
  KgTransportKind kind = KgTransportKind::unconfigured;
  // Of a daemon transport: its own client, sharing the session's daemon state.
  std::shared_ptr<KgDaemonClient> daemonClient;
  // The command-line store; absent when the store is daemon-owned.
  std::optional<std::string> storePath;
  bool storeDaemonOwned = false;
  // The Vexlin executable; absent when none was found.
  std::optional<std::string> executablePath;
  // Names the run's project in the graph (the project scope node).
  std::string domain;
  // The last knowledge-graph failure in words, under its lock.
  support::KgClientState errorState;
  // Set once commands may run; the runner refuses every command while it is clear.
  std::atomic<bool> storeReady{false};
  // 0 when no reason is recorded, else 0x100 + the reason code (recordKgUnavailable).
  std::uint16_t unavailableReason = 0;
  std::string unavailableMessage;
  // Of an unconfigured transport: 0, or why the daemon settings were refused (1 unsafe, 2
  // invalid); handed down to the transports derived from it.
  std::uint8_t unconfiguredReason = 0;
  // Of a Session's transport only: lets the daemon settings be loaded again.
  std::optional<KgDaemonReloadContext> daemonReloadContext;
  // The host's autostart hook, when it offers one (a daemon Run's transport takes its Session's),
  // and the monotonic time in milliseconds of this transport's last autostart attempt (0: none).
  std::optional<KgAutostartHook> autostartHook;
  std::int64_t autostartAttemptMs = 0;
  // The tools' readiness gate: the monotonic time of the last failed readiness attempt and the
  // pause before the next one, in milliseconds; 0 when none.
  std::int64_t readinessAttemptMs = 0;
  std::int64_t readinessRetryDelayMs = 0;
  // The abort flag of the tool call that issues commands; the command-line runner stops the
  // child when it is set.
  const std::atomic<std::uint8_t>* abortFlag = nullptr;
  // Scope and anchor nodes found in this run, under scopeLock, never held across a command.
  // Index 0 is the global scope, 1 the project scope; anchors by kind (task, docs, memory).
  struct ScopeCache {
    std::optional<std::uint64_t> scope[2];
    bool miss[2] = {false, false};  // a "find" found no scope node
    std::optional<std::uint64_t> anchor[2][3];
    std::set<std::string> scopedCustomTypes;
  };
  std::mutex scopeLock;
  ScopeCache scopeCache;
  // Concepts recorded for the graph task in progress and those refused
  // (ToolContext::taskEvidence points here). Its enabled flag is set and cleared together with
  // storeReady, so nothing is recorded while commands cannot run.
  TaskEvidenceStore taskEvidence;
  // The markdown import's bookkeeping for the life of the run (kg_markdown_import.h): imports
  // that succeeded and failed, and the last failure as "<error name>: <file name>" under its lock.
  struct AutoMemCounters {
    std::atomic<std::uint32_t> imported{0};
    std::atomic<std::uint32_t> failed{0};
    std::mutex lock;
    std::string lastFailure;
  };
  AutoMemCounters autoMem;

  [[nodiscard]] std::string lastError() {
    std::lock_guard guard(errorState.lock);
    return errorState.lastError;
  }
};

// The store designation of the transport's command lines: "daemon-owned" or the store path.
[[nodiscard]] std::string_view kgStoreDesignation(const KgTransport& transport) noexcept;

// Clears storeReady, stores the message and the reason word (0x100 + code) and logs module
// "kg", WARN: "degraded: " + message. When the message cannot be copied the reason and message
// stay as they were (storeReady stays cleared).
void recordKgUnavailable(KgTransport& transport, KgUnavailableReason reason,
                         std::string_view message) noexcept;

// A path is absolute here exactly when it begins with "/".
[[nodiscard]] bool isAbsoluteKgPath(std::string_view path) noexcept;

// The Vexlin executable beside the running program: with D1 the program's directory and D2
// the directory of D1, D2 + "/vendor/vexlin/vexlin"; else, only when D2's last component is
// "eval", the same under D2's parent. None when neither exists (or the program's own path is
// not known), and none when the one found is not isSafelyOwnedProgram.
[[nodiscard]] std::optional<std::string> findVexlinBesideProgram();

// The folder at which isSafelyOwnedProgram's walk up from a program stops: "/", so every folder
// up to the root is checked. It is defined weakly: a program that links the engine and cannot
// choose where it lives (a test built in a clone under /tmp, say) may define its own, taking
// the folders above that one as given.
[[nodiscard]] std::string_view programTrustAnchor();

// The file, resolved through its links, and every folder above it up to the anchor (resolved
// too; the anchor itself included) belong to the effective user or to root and are writable by
// neither group nor others, so no other user can have placed or changed the program. A program
// outside the anchor is refused.
[[nodiscard]] bool isSafelyOwnedProgram(const std::string& path, std::string_view anchor = programTrustAnchor());

// A new run transport derived from the parent's (read only):
// - a command-line parent with a store path (empty: "<stateRoot>/kg/store.kg"; relative: joined
//   to the state root, with a warning): an exclusive_cli transport with that store, the
//   parent's executable when it exists (without one, the default location beside the program);
// - another parent with a daemon-owned store or no store path: unconfigured, daemon-owned,
//   with the parent's domain and unconfiguredReason.
// - a daemon parent: a daemon transport with a new client (its own session id, no pinned
//   digest of its own) sharing the parent's daemon state, daemon-owned store, the parent's
//   domain and unconfiguredReason.
// Errors: RelativeStorePath (the resulting store path is not absolute), OutOfMemory, and those
// of createKgDaemonClient.
[[nodiscard]] std::expected<std::unique_ptr<KgTransport>, Error> resolveKgTransport(
    const KgTransport& parent, std::string_view stateRoot);

}  // namespace engine::tools
