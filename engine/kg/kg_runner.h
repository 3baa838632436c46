// The side-tool command runner: every knowledge-graph command goes through runKgCommand.
//
// A command line is the verb, the store designation ("daemon-owned" or the store path) and the
// verb's arguments. On a command-line transport the Vexlin executable is started with them as
// its arguments (standard input /dev/null, the engine's working directory and environment,
// 35 s time limit, 16 MiB per output stream, the transport's abort flag).
//
// Failures are classed by the error kind on standard error (kgErrorKind): one of the fifteen
// data kinds (the graph refused the request; never repeated, the trimmed text left in
// `lastError`) or transient. A command that only reads passes retry = true and runs at most
// three times, 200 ms apart; a command that changes the graph runs once. Each failed exit is
// logged in module "kg", WARN:
//   "vexlin <verb> exit=<code> err=<kind> class=<data|transient> attempt=<n>"
//
// On a daemon transport the command goes to kgDaemonRequest (a write when retry is false) and
// is not repeated here; a request error goes through mapKgDaemonError (AmbiguousCommit,
// Backpressure, OutOfMemory, Degraded, DaemonUnavailable); a failed exit of a transient kind is
// logged "vexlind <verb> exit=<code> err=<kind>" and, like a data kind, left in `lastError`.
//
// Errors of runKgCommand: Degraded (storeReady clear: nothing runs), Data, Transient,
// OutOfMemory, and on a daemon transport those of mapKgDaemonError.
//
//   auto got = runKgCommand(transport, {"get", store, "17"}, true);
//   if (!got) return std::unexpected(got.error());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

struct KgCommandResult {
  std::string standardOutput;
  std::string standardError;
  std::int32_t exitCode = 0;
  // The command ran to its own end (false: an output reached the limit and it was stopped).
  bool completed = false;
};

inline constexpr std::int64_t kKgCommandTimeoutMs = 35000;
inline constexpr std::uint64_t kKgCommandOutputLimit = 16u * 1024u * 1024u;
inline constexpr std::int64_t kKgRetryPauseMs = 200;
inline constexpr std::size_t kKgLastErrorBytes = 200;

// Runs the command with the readiness check, classes and retries described above; only an
// exit code 0 is a result.
[[nodiscard]] std::expected<KgCommandResult, Error> runKgCommand(
    KgTransport& transport, std::span<const std::string> commandLine, bool retry);

// One attempt: no readiness check, no retry, no log; any exit code is a result. Errors: NoBin
// (no executable), InvalidRemoteCommandShape (daemon transport, text 1 is not the store
// designation), the child-process errors (Timeout, Aborted, OutOfMemory, ChildChdirFailed,
// ChildExecFailed and the start errors), and the daemon request's own errors, unmapped (the
// request is sent as a read).
[[nodiscard]] std::expected<KgCommandResult, Error> runKgCommandOnce(
    KgTransport& transport, std::span<const std::string> commandLine);

// The error kind in a side tool's standard error: the rest of the line after the first
// "vexlin: error: " (else "vexlind: error: "), untrimmed; without either, the whole text
// trimmed of space, CR, LF and tab and cut to 200 bytes. A view into the text.
// The side tool's arguments for a command line (verb, store, positionals, options, as the
// callers build it): "VERB STORE [options] -- positionals", so that a positional carrying a
// memory, a query or a name is never read as an option, whatever it begins with. A verb the
// runner does not know has every argument after the store taken as positional. Only child
// processes get this form; the daemon takes the argument list as it is.
[[nodiscard]] std::vector<std::string> kgChildArguments(std::span<const std::string> commandLine);

[[nodiscard]] std::string_view kgErrorKind(std::string_view standardError) noexcept;

// One of the fifteen data kinds ("NotFound", "InvalidId", ...), ASCII letters folded.
[[nodiscard]] bool isKgDataErrorName(std::string_view kind) noexcept;

// The text trimmed of space, CR, LF and tab at both ends, then cut to its first 200 bytes,
// stored as the transport's lastError.
void setKgLastErrorTrimmed(KgTransport& transport, std::string_view text) noexcept;

}  // namespace engine::tools
