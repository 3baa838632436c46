// The texts and rules of a reply's commit: the required-first activation a run may demand, the
// reminder when a reply ignores it, the continuation message after a reply cut at the
// output-token limit, and the block order of a committed reply.
//
// Budgets over the whole run: 3 continuations, 2 reminders; neither is reset between turns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/transcript.h"

namespace engine::loop {

// The tool a run must call first, and the argument (a key with a string value) the call must
// carry when both are set.
struct RequiredFirstSpec {
  std::string name;
  std::string key;
  std::string value;
};

inline constexpr std::uint32_t kContinuationBudget = 3;
inline constexpr std::uint32_t kRequiredFirstReminderBudget = 2;
// Corrective texts the loop may inject per run, all kinds together.
inline constexpr std::uint8_t kNudgeBudget = 13;

inline constexpr std::string_view kContinuationText =
    "Your previous response was cut off by the token limit. Continue exactly where you left off, "
    "without repeating.";

// "Required-first activation is still pending. Before any answer or other tool, call `<name>`"
// then " exactly with {"<key>":"<value>"}" when both are set (inserted as they are), then ". Do
// not repeat the previous answer."
[[nodiscard]] std::string requiredFirstReminderText(const RequiredFirstSpec& route);

// One tool call of a reply as the stream assembled it.
struct ReplyToolUse {
  std::string id;
  std::string name;
  std::string input;
};

// The blocks of a reply in commit order: every reasoning item (with the model's name), the
// thinking text, the text, every tool use. Texts are copied; the tool uses are moved.
[[nodiscard]] std::vector<providers::ContentBlock> replyBlocks(
    std::string_view modelName, const std::vector<std::string>& reasoningItems,
    std::string_view thinking, std::string_view text, std::vector<ReplyToolUse>& toolUses);

// The response gates' log lines, module "agent", with the request's id:
//   warn "required-first route ignored; repair <n>/2 tool=<name>"
//   info "max_tokens truncation → continuation <n>/3"
//   warn "max_tokens continuation budget exhausted without actionable output"
//   warn "assembled candidate refused at commit, turn <turn>"
void logRequiredFirstRepair(std::string_view requestId, std::uint32_t n, std::string_view toolName) noexcept;
void logMaxTokensContinuation(std::string_view requestId, std::uint32_t n) noexcept;
void logMaxTokensExhausted(std::string_view requestId) noexcept;
void logCandidateRefused(std::string_view requestId, std::uint32_t turn) noexcept;

}  // namespace engine::loop
