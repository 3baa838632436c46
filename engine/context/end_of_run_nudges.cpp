/*
 * Decides whether a run that is about to finish should be held back, and builds the messages and
 * log lines for doing so. Obligations work in two steps: one function picks the next candidate
 * without changing the table, and another records that it was used, so the caller must do both.
 * The enumeration gate reads shared state under its lock. Each log function wraps a formatter that
 * can also be called on its own.
 */
#include "engine/context/end_of_run_nudges.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "engine/support/logger.h"

namespace engine::context {
namespace {

constexpr std::string_view kObligationHead =
    "[task obligation]\nA rule you authored for this task in a previous attempt is not yet satisfied: ";
constexpr std::string_view kObligationMiddle =
    "\nIt requires that, before finishing, you execute a command containing `";
// The dash is written as its three UTF-8 bytes. The space after the last one also ends the escape,
// since a hex escape takes in every hex digit that follows it.
constexpr std::string_view kObligationTail =
    "` and it must SUCCEED. Run it now and show the outcome. If the reference names a file, module, "
    "class or function that does not exist, that absence is the unfinished work itself \xE2\x80\x94 "
    "create the named artifact at exactly the location the reference implies, then run the command "
    "again until it succeeds. Absence is never inapplicability, and a substitute check of your own "
    "does not satisfy this rule.";

bool offers(std::span<const providers::ToolDefinition> tools, std::string_view name) noexcept {
  return std::any_of(tools.begin(), tools.end(),
                     [&](const providers::ToolDefinition& t) { return t.name == name; });
}

// The line goes in as an argument, not as the format, so braces in a needle are printed as they
// are.
void logInfo(const std::string& line) noexcept {
  support::logCallSite("agent", support::LogLevel::Info, "{}", line);
}

// Builds the line only when it will be written; logging never fails a gate.
template <typename Build>
void logNudge(Build build) noexcept {
  if (!support::logEnabled("agent", support::LogLevel::Info)) return;
  // The callers are noexcept, so an exception from formatting, such as a failed allocation, would
  // end the process if it got past this point.
  try {
    logInfo(build());
  } catch (...) {
  }
}

}  // namespace

// Returns the first entry in table order that is neither satisfied nor already nudged, so an entry
// gets at most one nudge even if it stays unmet. A used-up budget gives none, whatever is still
// open.
std::optional<std::size_t> nextUnmetObligation(const run::TaskObligationTable& table) noexcept {
  if (table.nudges >= run::kMaxTaskObligationNudges) return std::nullopt;
  for (std::size_t i = 0; i < table.obligations.size(); ++i) {
    const run::TaskObligation& o = table.obligations[i];
    if (!o.satisfied && !o.nudged) return i;
  }
  return std::nullopt;
}

void markObligationNudged(run::TaskObligationTable& table, std::size_t index) noexcept {
  if (index >= table.obligations.size()) return;
  table.obligations[index].nudged = true;
  // Stops at 255, because wrapping to 0 would make the budget look unused. Marking the same entry
  // twice counts twice.
  if (table.nudges != std::numeric_limits<std::uint8_t>::max()) ++table.nudges;
}

std::string taskObligationNudgeText(std::string_view rule, std::string_view needle) {
  std::string text;
  text.reserve(kObligationHead.size() + rule.size() + kObligationMiddle.size() + needle.size() +
               kObligationTail.size());
  text.append(kObligationHead).append(rule).append(kObligationMiddle).append(needle).append(kObligationTail);
  return text;
}

std::string requirementLedgerNudge(std::uint64_t open) {
  return fmt::format(
      "[requirement ledger]\nYou are about to finish, but {} item(s) on your task ledger are still "
      "open. Before your final answer: complete each remaining item and mark it completed, or close "
      "it with an explicit reason why it does not apply. Do not silently drop declared requirements.",
      open);
}

std::uint8_t kgEnumerationGate(const support::KgEnumerationState& state,
                               std::span<const providers::ToolDefinition> offeredTools,
                               bool intentOverride) {
  // Without KgRecall the model could not act on the nudge, so the gate stays quiet and never takes
  // the lock.
  if (!offers(offeredTools, "KgRecall")) return kEnumerationNothingPending;
  std::lock_guard lock(state.lock);
  if (state.seed == 0 || (!intentOverride && state.intent == 0)) return kEnumerationNothingPending;
  if (state.stage == 1) {
    // One verified candidate is enough: with 5 candidates, verified = 0 is pending and verified =
    // 1 is not. In stages other than 1, coverage itself is still pending.
    const bool unverified = offers(offeredTools, "KgContext") && state.candidates != 0 && state.verified == 0;
    return unverified ? kEnumerationEvidencePending : kEnumerationNothingPending;
  }
  return kEnumerationCoveragePending;
}

std::string verificationGateNudgeLine(std::uint8_t n) {
  // fmt prints a std::uint8_t as a number, not as a character.
  return fmt::format("verification final gate nudge {}/{}", n, kMaxVerificationNudges);
}

std::string ledgerOpenNudgeLine(std::uint8_t n, std::uint64_t open) {
  return fmt::format("requirement ledger nudge {}/{} open={}", n, kMaxLedgerNudges, open);
}

std::string ledgerShallowNudgeLine(std::uint8_t n, std::uint64_t items) {
  return fmt::format("requirement ledger shallow nudge {}/{} total={}", n, kMaxLedgerNudges, items);
}

std::string ledgerCoverageNudgeLine(std::uint8_t n) {
  return fmt::format("requirement ledger coverage nudge {}/{}", n, kMaxLedgerNudges);
}

std::string taskObligationNudgeLine(std::uint8_t n, std::string_view needle) {
  return fmt::format("task obligation nudge {}/{} needle={}", n, run::kMaxTaskObligationNudges, needle);
}

void logVerificationGateNudge(std::uint8_t n) noexcept {
  // Capturing by reference is fine here, because the lambda runs before logNudge returns.
  logNudge([&] { return verificationGateNudgeLine(n); });
}

void logLedgerOpenNudge(std::uint8_t n, std::uint64_t open) noexcept {
  logNudge([&] { return ledgerOpenNudgeLine(n, open); });
}

void logLedgerShallowNudge(std::uint8_t n, std::uint64_t items) noexcept {
  logNudge([&] { return ledgerShallowNudgeLine(n, items); });
}

void logLedgerCoverageNudge(std::uint8_t n) noexcept {
  logNudge([&] { return ledgerCoverageNudgeLine(n); });
}

void logTaskObligationNudge(std::uint8_t n, std::string_view needle) noexcept {
  logNudge([&] { return taskObligationNudgeLine(n, needle); });
}

}  // namespace engine::context
