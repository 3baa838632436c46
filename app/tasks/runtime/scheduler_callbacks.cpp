#include "app/tasks/runtime/scheduler_callbacks.h"

#include <cstring>

#include "app/stores/run_completion.h"
#include "platform/json/document.h"

namespace app {

LatestRunOutcome latestRunOutcome(const List<RunSlot>& runs) noexcept {
  const RunSlot* latest = nullptr;
  for (const RunSlot& r : runs)
    if (r.present != 0 && (latest == nullptr || r.id > latest->id)) latest = &r;
  if (latest == nullptr || latest->worker.finished != 1) return {};
  if (waitOutCompletionLatch(*latest) != 2) return {};
  const RunSlot& run = *latest;
  LatestRunOutcome out;
  out.reportFlag = run.completionCompanion != 0 || run.diagnostic.size != 0 || run.diagnosticTruncated != 0 ||
                           run.diagnosticRedacted != 0
                       ? 1
                       : 0;
  out.sessionClass = run.completion.sessionClass;
  if (run.forcedCompletion.present != 0) {
    out.terminalState = 8;
    const bool contract = run.forcedCompletion.value == 1;
    out.outcome = contract ? 5 : 4;
    out.cause = contract ? 18 : 4;
    out.causePresent = 1;
  } else {
    out.terminalState = run.completion.phase;
    out.outcome = run.completion.outcome;
    out.cause = run.completion.cause;
    out.causePresent = run.completion.causePresent;
  }
  out.present = 1;
  return out;
}

ScheduledRunState scheduledTaskRunState(const Workbench& wb, std::uint64_t taskId) noexcept {
  if (taskId == 0) return ScheduledRunState{1, {}, 0};
  for (const TaskSlot& t : wb.tasks) {
    if (t.present == 0 || t.id != taskId) continue;
    const LatestRunOutcome outcome = latestRunOutcome(t.runs);
    if (outcome.present == 0) return ScheduledRunState{0, {}, 0};
    return ScheduledRunState{2, outcome, outcome.causePresent != 0 && outcome.cause == 7 ? std::uint8_t{1} : std::uint8_t{0}};
  }
  return ScheduledRunState{1, {}, 0};
}

std::expected<RecoverArgument, Error> parseRecoverArguments(std::string_view request,
                                                            const StateAllocator& allocator) noexcept {
  if (request.size() > 4096) return std::unexpected(Error::InvalidBridgePayload);
  platform::json::Document doc;
  auto root = doc.parse(request);
  if (!root || !root->isObject() || root->size() != 1) return std::unexpected(Error::InvalidBridgePayload);
  const std::optional<platform::json::Node> value = root->find("expectedRevision");
  if (!value || !value->isString()) return std::unexpected(Error::InvalidBridgePayload);
  const std::string_view text = *value->asString();
  RecoverArgument out;
  out.allocator = &allocator;
  out.length = text.size();
  out.text = static_cast<char*>(allocator.allocate(text.empty() ? 1 : text.size(), 1));
  if (out.text == nullptr) return std::unexpected(Error::OutOfMemory);
  if (!text.empty()) std::memcpy(out.text, text.data(), text.size());
  return out;
}

void freeRecoverArgument(RecoverArgument& argument) noexcept {
  if (argument.text != nullptr && argument.allocator != nullptr)
    argument.allocator->free(argument.text, argument.length == 0 ? 1 : argument.length, 1);
  argument = RecoverArgument{};
}

}  // namespace app
