// ReadArtifact: the tool with which the model reads a stored tool-result artifact back in
// bounded byte ranges, and the per-turn recovery allowance the turn loop applies before a
// batch runs.
//
// Budgets (bytes): the per-result budget R comes in the ToolContext; a call reads at most
// J = R clamped to 1..32768 bytes and its escaped or encoded data stays within J - 256, so an
// answer always fits the transcript and is never projected again. A turn may charge J per
// ReadArtifact call up to its allowance T / 2; the calls past it are deferred and answered with
// a resumable "recovery_allowance_exhausted" document.
//
// The handler reads the store only and adds to the optional counters atomically, so calls may
// run side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;
struct QueuedToolCall;

inline constexpr std::string_view kReadArtifactToolName = "ReadArtifact";
inline constexpr std::string_view kReadArtifactSchema = "quarniks.read-artifact.v1";
// The most a call may read from the store.
inline constexpr std::uint64_t kReadArtifactMaxLimit = 32768;
// Room kept for the result document's other keys.
inline constexpr std::uint64_t kReadArtifactEnvelopeBytes = 256;

// The run's artifact-read counters (reads and returned bytes), shared by parallel calls.
struct ArtifactReadCounters {
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> bytes{0};
};

// The handler (plain form): the "quarniks.read-artifact.v1" document or an error:
// MissingArtifactId, InvalidArtifactArgs, InvalidReadLimit, and the store's errors
// (InvalidArtifactId, ArtifactNotFound, InvalidReadOffset, ArtifactHashMismatch, ...).
[[nodiscard]] std::expected<std::string, Error> readArtifactTool(ToolContext& context,
                                                                 std::string_view input);

// Parses the input as one JSON document and reads one integer member: none when the key is
// absent; InvalidArtifactArgs when the input is not an object or the value is not a JSON
// integer >= 0 (a string, a negative or a fractional number included).
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> parseReadArtifactArgs(
    std::string_view input, std::string_view key);

// J: the per-result budget clamped to 1..32768.
[[nodiscard]] std::uint64_t readArtifactCeiling(std::uint64_t resultBudget) noexcept;

struct RecoveryPlan {
  std::uint64_t allowance = 0;
  std::uint64_t chargePerCall = 0;
  std::uint64_t charged = 0;
  std::uint64_t deferred = 0;
};

// Charges J for each still-pending ReadArtifact call of the batch, in order, while the sum
// stays within T / 2; marks the rest Deferred. Logs info, module "agent": "recovery allowance:
// charged=<n> allowance=<n> deferred=<n>" when it deferred any.
RecoveryPlan planRecoveryAllowance(std::span<QueuedToolCall> calls, std::uint64_t resultBudget,
                                   std::uint64_t turnBudget);

// The answer to a deferred call: {"error":"recovery_allowance_exhausted","artifact_id":...,
// "offset":...,"allowance_bytes":...,"charged_bytes":...,"hint":...}.
[[nodiscard]] std::string recoveryDeferralAnswer(std::string_view input,
                                                 const RecoveryPlan& plan);

}  // namespace engine::tools
