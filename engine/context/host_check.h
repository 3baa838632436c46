// The host check: the finishing gate that runs the run's pinned check command itself when the
// model ends its turn after changing files, instead of trusting the model's word that its work
// passes.
//
// - HostCheckConfig: the pinned command as the run options carry it.
// - HostCheckRunState: the gate's per-run state, all zero at run start; the mutation recorder
//   fills `modified`, `pending` and `testFileModified` after every tool batch, the gate the rest.
// - CheckCase and HostCheckResult: one check's outcome, from the check to the gate's decision.
//
// Plain values owned by the run and used on its thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace engine::context
