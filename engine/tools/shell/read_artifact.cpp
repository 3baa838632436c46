/*
 * Serves byte ranges of stored artifacts as JSON and decides which of a batch's reads may run. A
 * read is bounded twice: first by the bytes fetched from the store, then by what fits the budget
 * once escaped or base64-encoded. The answer's next_offset lets the caller continue where the data
 * stopped. Planning charges each pending read the same ceiling that the handler applies, and a
 * deferred call gets an answer built from its own input and the plan.
 */
#include "engine/tools/shell/read_artifact.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/projection.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/tool_context.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

constexpr std::string_view kDeferralHint =
    "the recovery allowance for this turn is spent; call ReadArtifact again from this offset in "
    "the next turn";

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// How many leading bytes of valid UTF-8 text fit the budget once escaped, never ending inside
// a character.
std::size_t textPrefixWithin(std::string_view text, std::uint64_t budget) noexcept {
  std::uint64_t used = 0;
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::uint64_t size = support::shortEscapedByteSize(static_cast<unsigned char>(text[cut]));
    if (used + size > budget) break;
    used += size;
    ++cut;
  }
  // The budget may run out inside a character. With "a" followed by C3 A9 and a stop after C3, cut
  // is 2 and points at A9, a continuation byte, so it steps back to 1 and only "a" is kept. When
  // the whole text fits, cut equals the size and nothing is stepped back.
  while (cut > 0 && cut < text.size() && isContinuation(static_cast<unsigned char>(text[cut]))) {
    --cut;
  }
  return cut;
}

}  // namespace

std::uint64_t readArtifactCeiling(std::uint64_t resultBudget) noexcept {
  // A budget of 0 becomes 1 and 50000 becomes 32768. The lower bound of 1 also keeps the default
  // limit valid in readArtifactTool.
  return std::clamp<std::uint64_t>(resultBudget, 1, kReadArtifactMaxLimit);
}

std::expected<std::optional<std::uint64_t>, Error> parseReadArtifactArgs(std::string_view input,
                                                                         std::string_view key) {
  auto doc = platform::json::parse(input);
  if (!doc || !doc->isObject()) return std::unexpected(Error::InvalidArtifactArgs);
  const platform::json::Value* value = doc->find(key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  const platform::json::Number* number = value->asNumber();
  if (number == nullptr) return std::unexpected(Error::InvalidArtifactArgs);
  // Only an integer literal counts ("1.0" and "1e3" are not integers here).
  const std::string_view text = number->text();
  // Checks the literal's spelling, because a number such as 1e3 has a whole value and could not be
  // told apart by value alone.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return std::unexpected(Error::InvalidArtifactArgs);
  }
  const auto unsignedValue = number->asUint64();
  if (!unsignedValue) return std::unexpected(Error::InvalidArtifactArgs);
  return std::optional<std::uint64_t>{*unsignedValue};
}

std::expected<std::string, Error> readArtifactTool(ToolContext& context, std::string_view input) {
  const auto artifactId = providers::findJsonField(input, "artifact_id");
  if (!artifactId) return std::unexpected(Error::MissingArtifactId);
  const auto offsetArg = parseReadArtifactArgs(input, "offset");
  if (!offsetArg) return std::unexpected(offsetArg.error());
  const auto limitArg = parseReadArtifactArgs(input, "limit");
  if (!limitArg) return std::unexpected(limitArg.error());
  const std::uint64_t offset = offsetArg->value_or(0);

  const std::uint64_t ceiling = readArtifactCeiling(context.resultBudgetBytes);
  const std::uint64_t requested = limitArg->value_or(ceiling);
  // Only the fixed range is enforced on the caller's limit: 0 and 40000 are errors, while 30000
  // under a ceiling of 10000 is accepted and quietly reduced to 10000 below.
  if (requested < 1 || requested > kReadArtifactMaxLimit) {
    return std::unexpected(Error::InvalidReadLimit);
  }
  auto range = readArtifactRange(context.artifactStoreRoot, *artifactId, offset,
                                 std::min(requested, ceiling));
  if (!range) return std::unexpected(range.error());

  // The comparison keeps the unsigned subtraction from wrapping round for ceilings under 256.
  const std::uint64_t budget =
      ceiling >= kReadArtifactEnvelopeBytes ? ceiling - kReadArtifactEnvelopeBytes : 0;
  const std::string_view data = range->data;
  const bool text = support::isValidUtf8(data);
  // Base64 turns 3 bytes into 4 characters, so whole groups are counted: a ceiling of 1000 leaves
  // a budget of 744, which is 186 groups or 558 raw bytes. Dividing first rounds down to a full
  // group.
  const std::size_t returned =
      text ? textPrefixWithin(data, budget)
           : static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), budget / 4 * 3));
  // Based on the bytes actually returned, not those fetched, so bytes dropped to fit the budget
  // are offered again. Offset 100 with 50 bytes returned of 400 gives next_offset 150 and
  // truncated true.
  const std::uint64_t end = offset + returned;
  const bool more = end < range->totalBytes;

  if (context.artifactReadCounters != nullptr) {
    // Relaxed order is enough because these are plain totals and no other data is published
    // through them. Failed reads return earlier and are not counted.
    context.artifactReadCounters->reads.fetch_add(1, std::memory_order_relaxed);
    context.artifactReadCounters->bytes.fetch_add(returned, std::memory_order_relaxed);
  }

  std::string out;
  // Only an estimate to save reallocations: base64 needs about 4/3 of the raw size, and the string
  // still grows if escaping takes more.
  out.reserve(returned * (text ? 1 : 2) + 256 + artifactId->size());
  out += R"({"schema_version":")";
  out += kReadArtifactSchema;
  out += R"(","artifact_id":)";
  support::writeJsonStringShortEscapes(out, *artifactId);
  fmt::format_to(std::back_inserter(out), R"(,"offset":{},"returned_bytes":{},"total_bytes":{})",
                 offset, returned, range->totalBytes);
  out += R"(,"next_offset":)";
  out += more ? fmt::to_string(end) : std::string("null");
  out += more ? R"(,"truncated":true)" : R"(,"truncated":false)";
  out += text ? R"(,"encoding":"utf-8","data":)" : R"(,"encoding":"base64","data":)";
  writePreviewString(out, data.substr(0, returned), text);
  out += '}';
  return out;
}

RecoveryPlan planRecoveryAllowance(std::span<QueuedToolCall> calls, std::uint64_t resultBudget,
                                   std::uint64_t turnBudget) {
  // The full ceiling is charged whatever limit a call asks for. With a turn budget of 100000 and a
  // result budget of 20000 the allowance is 50000: two calls charge 40000, and the third would
  // reach 60000 and is deferred.
  RecoveryPlan plan{.allowance = turnBudget / 2,
                    .chargePerCall = readArtifactCeiling(resultBudget),
                    .charged = 0,
                    .deferred = 0};
  for (QueuedToolCall& call : calls) {
    // Other tools' calls and calls no longer pending neither use up the allowance nor change
    // status.
    if (call.status != QueuedCallStatus::Pending || call.toolName != kReadArtifactToolName) {
      continue;
    }
    // Every call costs the same, so once one is deferred all later ones are too.
    if (plan.deferred > 0 || plan.charged + plan.chargePerCall > plan.allowance) {
      call.status = QueuedCallStatus::Deferred;
      ++plan.deferred;
    } else {
      plan.charged += plan.chargePerCall;
    }
  }
  if (plan.deferred > 0) {
    support::logCallSite("agent", support::LogLevel::Info,
                         "recovery allowance: charged={} allowance={} deferred={}", plan.charged,
                         plan.allowance, plan.deferred);
  }
  return plan;
}

std::string recoveryDeferralAnswer(std::string_view input, const RecoveryPlan& plan) {
  std::string out = R"({"error":"recovery_allowance_exhausted","artifact_id":)";
  if (const auto id = providers::findJsonField(input, "artifact_id")) {
    // The id comes raw from the input, so it is unescaped before being written; otherwise its
    // backslashes would be escaped a second time.
    support::writeJsonString(out, support::unescapeJsonString(*id));
  } else {
    out += "null";
  }
  const auto offset = parseReadArtifactArgs(input, "offset");
  // An absent or invalid offset falls back to 0, so a deferred call still gets an answer even if
  // its arguments would have been rejected.
  const std::uint64_t resumeAt = offset && offset->has_value() ? **offset : 0;
  fmt::format_to(std::back_inserter(out),
                 R"(,"offset":{},"allowance_bytes":{},"charged_bytes":{},"hint":)", resumeAt,
                 plan.allowance, plan.charged);
  support::writeJsonString(out, kDeferralHint);
  out += '}';
  return out;
}

}  // namespace engine::tools
