// The host check: the finishing gate that runs the run's pinned check command itself when the
// model ends its turn after changing files, instead of trusting the model's word that its work
// passes.
//
// - HostCheckConfig: the pinned command as the run options carry it.
// - HostCheckRunState: the gate's per-run state, all zero at run start; the mutation recorder
//   fills `modified`, `pending` and `testFileModified` after every tool batch, the gate the rest.
// - CheckCase and HostCheckResult: one check's outcome, from the check to the gate's decision.
// - runHostCheck: runs the trimmed command through the process's shell (bash -c, else sh -c;
//   without QUARNIKS_KG_API_KEY in its environment) in the run's directory with the run's abort
//   flag and the configured time-out, to the command's own end: of each output stream only the
//   last 262,144 bytes are kept, so a passing check that prints a lot stays passed. It reads the
//   output as a JUnit report (junit.h), else as plain runner lines, else as one "pinned check"
//   case; signs the failure set; looks for taint (the run edited what the check runs, or git
//   reports the check's own test files as changed); and gives the verdict.
// - hostCheckContinuationText: the "[host check]" message that sends a failed check back to the
//   model.
//
// The values are owned by the run and used on its thread only; no locks. The check blocks the
// run's thread while the command runs (the runner watches the abort flag); the shell choice is
// the process's cached one.
//
//   auto result = runHostCheck(config, workingDirectory, abortFlag, state);
//   if (!result) return std::unexpected(result.error());  // OutOfMemory or Aborted
//   if (result->verdict == HostCheckVerdict::Failed) ...
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/run_outcome.h"
#include "engine/support/errors.h"

namespace engine::context {

struct HostCheckConfig {
  // The pinned check command as the host configured it (trimmed by the check, not here).
  std::string command;
  // Handed to the process runner; 0: none.
  std::uint64_t timeoutMs = 0;
  // A failed check is recorded but never continues the run.
  bool recordOnly = false;
  // Continuations the gate may add to one run.
  std::uint8_t maxContinuations = 0;
  // Two values that travel with the configuration for the host's own use; the check and its
  // continuation text do not read them.
  std::int32_t hostValue32 = 0;
  std::int16_t hostValue16 = 0;
  // The gate runs only when set.
  bool present = false;
};

// Verdicts of a check, in the order of their names "passed", "failed", "tainted",
// "unavailable".
enum class HostCheckVerdict : std::uint8_t { Passed = 0, Failed = 1, Tainted = 2, Unavailable = 3 };

// Why a check was unavailable.
inline constexpr std::uint8_t kCheckCouldNotStart = 0;
inline constexpr std::uint8_t kCheckTimedOut = 1;
inline constexpr std::uint8_t kCheckNoCommand = 2;
inline constexpr std::uint8_t kCheckNotFound = 3;  // exit code 126 or 127

inline constexpr std::size_t kMaxModifiedNames = 16;
inline constexpr std::size_t kMaxModifiedNameBytes = 128;

struct HostCheckRunState {
  // The failure signature of the last failed check.
  std::uint64_t lastSignature = 0;
  // Base names (last path components, 1 to kMaxModifiedNameBytes bytes) of files the run's tool
  // calls changed or wrote to: at most kMaxModifiedNames, in order of first appearance, without
  // duplicates.
  std::vector<std::string> modified;
  // The counts of the last check.
  std::uint32_t lastPassed = 0;
  std::uint32_t lastTotal = 0;
  // Files were changed (or may have been) since the last check: the next end of turn checks.
  bool pending = false;
  // Checks run and continuations added, each saturating at 255.
  std::uint8_t checks = 0;
  std::uint8_t continuations = 0;
  HostCheckVerdict lastVerdict = HostCheckVerdict::Passed;
  // A check ran in this run.
  bool ran = false;
  // Failed checks in a row with the same signature (saturating at 255); 0 after a check that
  // did not fail.
  std::uint8_t repeat = 0;
  // The run changed a test file that existed before it.
  bool testFileModified = false;
  // The test-integrity check's finding, copied just before each check; none when that check has
  // not compared files since the last change.
  std::optional<bool> integrityTaint;
};

// Statuses of a case.
inline constexpr std::uint8_t kCasePassed = 0;
inline constexpr std::uint8_t kCaseFailed = 1;
inline constexpr std::uint8_t kCaseSkipped = 2;

struct CheckCase {
  std::string name;
  std::string classname;  // may be empty
  std::string message;    // may be empty
  std::string detail;     // may be empty
  std::uint8_t status = kCasePassed;
};

struct HostCheckResult {
  // Equal signatures in a row mean the same failure set came back.
  std::uint64_t signature = 0;
  // The captured output: standard output, then "\n" and standard error when that is not empty;
  // at most the last 262,144 bytes of each stream.
  std::string output;
  // In report order; a check that ran has at least one.
  std::vector<CheckCase> cases;
  std::int32_t exitCode = 0;
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
  HostCheckVerdict verdict = HostCheckVerdict::Passed;
  // Set with the verdict unavailable: one of the kCheck* reasons above.
  std::optional<std::uint8_t> unavailableReason;
  // The cases came from a JUnit XML report (not from plain text or the single "pinned check").
  bool junitParsed = false;
};

inline constexpr std::uint64_t kCheckOutputCap = 262'144;
inline constexpr std::int64_t kCheckGitStatusTimeoutMs = 10'000;
inline constexpr std::size_t kPinnedCheckMessageBytes = 400;

// "passed", "failed", "tainted", "unavailable".
[[nodiscard]] std::string_view hostCheckVerdictName(HostCheckVerdict verdict) noexcept;

// One shell command's outcome.
struct CheckShellRun {
  // Standard output, then "\n" and standard error when that is not empty; of each stream only
  // the last kCheckOutputCap bytes.
  std::string output;
  std::int32_t exitCode = 0;
  // The command did not run to its end: it could not start, or it timed out.
  bool failed = false;
  std::uint8_t failureKind = kCheckCouldNotStart;  // or kCheckTimedOut
};

// Runs one command through the process's shell in `workingDirectory` (empty: the engine's own).
// timeoutMs 0: none. Errors: OutOfMemory, Aborted.
[[nodiscard]] std::expected<CheckShellRun, Error> runCheckShell(
    std::string_view command, std::string_view workingDirectory,
    const std::atomic<std::uint8_t>* abortFlag, std::uint64_t timeoutMs);

// The 64-bit Wyhash (seed 0) of the exit code's four little-endian bytes, plus (wrapping) the
// Wyhash with seed 1 of the name of every failed case.
[[nodiscard]] std::uint64_t checkFailureSignature(std::int32_t exitCode,
                                                  std::span<const CheckCase> cases) noexcept;

// Whether a check can no longer be trusted because the run touched what it runs:
// - a line of `gitStatus` ("git status --porcelain" output; none when git was not usable)
//   names a case's file (the case name before "::"), whole or as a path suffix, or an untracked
//   directory holding it;
// - a base name of the state's modified set is the program of a segment of the command, or the
//   first script argument of an interpreter there (sh, bash, dash, zsh, python, python3, node,
//   ruby, perl), or the last component of a case's file.
[[nodiscard]] bool checkTaintedByRun(std::string_view command, std::span<const CheckCase> cases,
                                     const HostCheckRunState& state,
                                     std::optional<std::string_view> gitStatus);

// Runs the whole check (above). The state is only read (the modified names, the test-file flag,
// integrityTaint). Errors: OutOfMemory, Aborted.
[[nodiscard]] std::expected<HostCheckResult, Error> runHostCheck(
    const HostCheckConfig& config, std::string_view workingDirectory,
    const std::atomic<std::uint8_t>* abortFlag, const HostCheckRunState& state);

// "host check verdict=<verdict> passed=<p>/<t> exit=<code> decision=<decision>
// continuations=<used>/<max>"; `continuationsUsed` is the count before this check's
// continuation. logHostCheckVerdict writes it at info, module "agent".
[[nodiscard]] std::string hostCheckVerdictLine(const HostCheckResult& result,
                                               run::FinishVerdict decision,
                                               std::uint8_t continuationsUsed,
                                               std::uint8_t maxContinuations);
void logHostCheckVerdict(const HostCheckResult& result, run::FinishVerdict decision,
                         std::uint8_t continuationsUsed, std::uint8_t maxContinuations) noexcept;

// The "[host check]" continuation message of a failed check: the command, the exit code, up to
// ten failing report cases (not the single "pinned check" case) with their collapsed message or
// detail, the output's last 1,600 bytes, how often this failure set came back and the reading
// that goes with that count, and the continuations left (`state.continuations` already counts
// this one).
[[nodiscard]] std::string hostCheckContinuationText(const HostCheckConfig& config,
                                                    const HostCheckResult& result,
                                                    const HostCheckRunState& state);

}  // namespace engine::context
