// The FormalAuditTask handler: configuration, input, telemetry path, the snapshot fetch and
// its framing, then runFormalAudit; the early outcomes go straight to the finisher.
#include <cstdlib>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_transport.h"
#include "engine/support/clock.h"
#include "engine/support/kg_state.h"
#include "engine/support/text.h"
#include "engine/tools/tasks/formal/formal_audit.h"
#include "engine/tools/tasks/formal/formal_json.h"
#include "engine/tools/tasks/formal/formal_receipt.h"
#include "platform/json/parse.h"

namespace engine::tools::formal {
namespace {

// Counted in bytes, after trimming.
constexpr std::size_t kExcerptBytes = 200;

// Keeps an unset variable (nullopt) apart from one set to an empty string (an engaged, empty
// view), a difference the configuration and telemetry readers rely on. The view points into the
// process environment, so callers copy it into a std::string before keeping it.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// "Absolute" is a leading "/" on this system.
bool isAbsolutePath(std::string_view path) noexcept { return path.starts_with('/'); }

// Trims before cutting, so 50 leading newlines followed by 300 letters yield the first 200
// letters.
std::string excerptOf(std::string_view output) {
  return std::string(support::trimAnyOf(output, " \r\n\t").substr(0, kExcerptBytes));
}

// The record of an audit that ends before the snapshot was judged.
FormalAuditRecord earlyRecord(AuditFailureKind outcome, AuditStart start, bool telemetry) {
  // Fields not set here keep their defaults; callers add the checker config, fetch time or source
  // error where the path has them.
  FormalAuditRecord r;
  r.outcome = outcome;
  r.startedWallNs = start.wallNs;
  r.startedMonotonicNs = start.monotonicNs;
  r.telemetryConfigured = telemetry;
  return r;
}

// Needs startedMonotonicNs already filled, as earlyRecord does, because the elapsed time is
// measured from it. The end is stamped here, so time spent in a failed fetch counts. No documents
// are handed over.
std::expected<std::string, Error> finishEarly(FormalAuditRecord& r,
                                              const std::optional<std::string>& telemetry) {
  r.finishedWallNs = wallClockNanos();
  r.monotonicElapsedNs = monotonicElapsedSince(r.startedMonotonicNs);
  return finishFormalAudit(r, telemetry, FormalArtifacts{});
}

// Missing or invalid configuration: the input still decides first; no checker, identity, run
// or provenance.
std::expected<std::string, Error> reportFormalConfigFailure(ToolContext& context,
                                                            std::string_view input,
                                                            CheckerConfigState state) {
  // Bad input returns its own error before any receipt is made, the same one a configured run
  // gives: id 0 yields InvalidRootTaskId even with no checker set up. The id itself is not used
  // further.
  auto root = parseFormalAuditInput(input);
  if (!root) return std::unexpected(root.error());
  try {
    // An early end keeps its evidence like any other audit: the receipt and the manifest.
    const auto telemetry = resolveFormalTelemetryPath(context.workspaceRoot);
    // One wall reading serves as both start and finish, while the elapsed time comes from two
    // consecutive monotonic readings.
    const Int128 wall = wallClockNanos();
    const Int128 first = support::monotonicNanos();
    const Int128 second = support::monotonicNanos();
    FormalAuditRecord r = earlyRecord(state == CheckerConfigState::Missing
                                          ? AuditFailureKind::ConfigMissing
                                          : AuditFailureKind::ConfigInvalid,
                                      AuditStart{wall, first}, telemetry.has_value());
    r.finishedWallNs = wall;
    // Guards the unsigned cast: 1000 then 1450 gives 450, but a first reading of 0 or a second one
    // behind the first gives 0 instead of a huge wrapped number.
    r.monotonicElapsedNs = first > 0 && second >= first ? static_cast<std::uint64_t>(second - first) : 0;
    return finishFormalAudit(r, telemetry, FormalArtifacts{});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// Shared by the timeout variable and the string form of root_task_id, so both accept the same
// syntax.
std::optional<std::uint64_t> parseFormalDecimal(std::string_view text) noexcept {
  return support::parseGroupedDecimal(text);
}

// Invalid is set early and replaced only on the last step, so each return in between reports
// Invalid with the config fields still untouched.
CheckerConfigReading readFormalCheckerConfig() {
  CheckerConfigReading out;
  const auto path = env("QUARNIKS_FORMAL_KERNEL_PATH");
  const auto pin = env("QUARNIKS_FORMAL_KERNEL_SHA256");
  // Only both being absent leaves the default state; a path without a digest, or the reverse, goes
  // on to Invalid. A timeout set alone is not looked at.
  if (!path && !pin) return out;
  out.state = CheckerConfigState::Invalid;
  // The presence tests come first because the later operands dereference both optionals.
  if (!path || !pin || path->empty() || !isAbsolutePath(*path) || !isLowerHexDigest(*pin)) {
    return out;
  }
  // The default holds only while the variable is unset. A value that does not parse or lies
  // outside the inclusive limits invalidates the whole configuration rather than falling back to
  // 5000.
  std::uint64_t timeout = 5000;
  if (const auto text = env("QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS")) {
    const auto parsed = parseFormalDecimal(*text);
    if (!parsed || *parsed < static_cast<std::uint64_t>(kMinCheckerTimeoutMs) ||
        *parsed > static_cast<std::uint64_t>(kMaxCheckerTimeoutMs)) {
      return out;
    }
    timeout = *parsed;
  }
  out.config.path = std::string(*path);
  out.config.sha256 = std::string(*pin);
  out.config.timeoutMs = static_cast<std::int64_t>(timeout);
  out.state = CheckerConfigState::Configured;
  return out;
}

// Accepts the id as a JSON string or number: "42" goes through parseFormalDecimal, 42 through
// readU64, and both give 42. Zero parses but gets its own error.
std::expected<std::uint64_t, Error> parseFormalAuditInput(std::string_view input) {
  try {
    auto parsed = platform::json::parse(input);
    if (!parsed) {
      // Keeps a lack of memory from being reported as the user's malformed input.
      return std::unexpected(parsed.error().code == platform::json::ParseErrorCode::OutOfMemory
                                 ? Error::OutOfMemory
                                 : Error::InvalidArguments);
    }
    auto members = readExactMembers(*parsed, std::array<std::string_view, 1>{"root_task_id"});
    if (!members) return std::unexpected(Error::InvalidArguments);
    const platform::json::Value* value = (*members)[0];
    std::optional<std::uint64_t> root;
    if (const auto text = value->asString()) {
      root = parseFormalDecimal(*text);
    } else {
      root = readU64(value);
    }
    if (!root) return std::unexpected(Error::InvalidArguments);
    if (*root == 0) return std::unexpected(Error::InvalidRootTaskId);
    return *root;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// A set variable decides alone: an empty or relative value yields no path at all, not the
// workspace default. The default is not tested for a leading "/" here; persistEvidenceBundle
// refuses a path without one.
std::optional<std::string> resolveFormalTelemetryPath(std::string_view workspaceRoot) {
  if (const auto configured = env("QUARNIKS_FORMAL_TELEMETRY_PATH")) {
    if (configured->empty() || !isAbsolutePath(*configured)) return std::nullopt;
    return std::string(*configured);
  }
  if (workspaceRoot.empty()) return std::nullopt;
  return std::string(workspaceRoot) + std::string(kTelemetryDefaultSuffix);
}

}  // namespace engine::tools::formal

namespace engine::tools {

// Bad input and exhausted memory return as plain errors; an unusable configuration, an unready
// store or a failed fetch instead ends in a finished audit record.
std::expected<std::string, Error> runFormalAuditTask(ToolContext& context, std::string_view input) {
  using namespace formal;
  const CheckerConfigReading reading = readFormalCheckerConfig();
  if (reading.state != CheckerConfigState::Configured) {
    return reportFormalConfigFailure(context, input, reading.state);
  }
  auto root = parseFormalAuditInput(input);
  if (!root) return std::unexpected(root.error());
  try {
    // Taken after the input check, and passed on unchanged to the early records and to
    // runFormalAudit, so each outcome measures from the same point.
    const AuditStart start{wallClockNanos(), support::monotonicNanos()};
    const auto telemetry = resolveFormalTelemetryPath(context.workspaceRoot);

    KgTransport* t = context.kgTransport;
    // The acquire load makes writes that precede a matching release store visible once it reads
    // true.
    if (t == nullptr || !t->storeReady.load(std::memory_order_acquire)) {
      FormalAuditRecord r = earlyRecord(AuditFailureKind::VexlinUnavailable, start,
                                        telemetry.has_value());
      r.checker = reading.config;
      return finishEarly(r, telemetry);
    }

    t->abortFlag = context.abortFlag;
    const Int128 fetchStart = support::monotonicNanos();
    const std::string rootText = fmt::format_int(*root).str();
    // The id is printed from the parsed number, so the command gets plain digits whatever form the
    // input had.
    const std::vector<std::string> line{"task-snapshot", std::string(kgStoreDesignation(*t)),
                                        rootText,        "--max-tasks",
                                        "256",           "--max-edges",
                                        "1024",          "--max-chars",
                                        "200000"};
    auto fetched = runKgCommand(*t, line, true);

    // Shared by a failed command and by bad framing. It captures locals by reference, so it must
    // not outlive this block.
    auto fetchFailed = [&](std::string error, std::string detail) {
      FormalAuditRecord r = earlyRecord(AuditFailureKind::SnapshotFetchFailed, start,
                                        telemetry.has_value());
      r.checker = reading.config;
      r.snapshotFetchNs = monotonicElapsedSince(fetchStart);
      r.sourceError = std::move(error);
      r.sourceDetail = std::move(detail);
      return finishEarly(r, telemetry);
    };
    if (!fetched) {
      // Not recorded as a fetch failure, since building that record would itself need memory.
      if (fetched.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      std::string detail = t->lastError();
      if (detail.empty()) detail = std::string(kSnapshotFetchFailedDetail);
      return fetchFailed(std::string(errorName(fetched.error())), std::move(detail));
    }

    // A view into standardOutput, which must stay untouched until the snapshot is copied below.
    std::string_view out = fetched->standardOutput;
    std::string framing;
    // One LF must end the output and is stripped: "{}\n" passes as "{}", "{}" fails here, and
    // "{}\r\n" fails the brace test because "\r" is left last. Only the outer bytes are tested,
    // not the JSON between them.
    if (out.empty() || out.back() != '\n') {
      framing = fmt::format("task-snapshot {} 缺少 CLI LF 框架: {}", rootText, excerptOf(out));
    } else {
      out.remove_suffix(1);
      // The size test comes first because front() and back() are undefined on an empty view, which
      // an output of a single LF leaves.
      if (out.size() < 2 || out.front() != '{' || out.back() != '}') {
        framing = fmt::format("task-snapshot {} 非 JSON object: {}", rootText,
                              excerptOf(fetched->standardOutput));
      }
    }
    if (!framing.empty()) {
      // Must run before the move in the next statement, which may leave the text empty.
      support::setKgLastError(t->errorState, framing);
      return fetchFailed("Data", std::move(framing));
    }

    // After this copy the original buffer is released, so a large output is not held twice during
    // the audit; `out` must not be used from here on.
    const std::string snapshot(out);
    fetched->standardOutput.clear();
    fetched->standardOutput.shrink_to_fit();
    fetched->standardError.clear();
    const std::uint64_t fetchNs = monotonicElapsedSince(fetchStart);
    return runFormalAudit(*root, snapshot, reading.config, telemetry, context.abortFlag, start,
                          fetchNs);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
