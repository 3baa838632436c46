/*
 * Chooses and stores the title of a task, either one given by the caller or one derived from a
 * run's input. The picking and cutting helpers allocate nothing: they return views into the
 * caller's text, which must outlive them. Only copyTextWithinBudget turns a view into storage that
 * the task holds, and both writers record its redacted flag beside the title. Derivation picks a
 * line, cuts it, then copies it, and it never replaces an existing title.
 */
#include "app/tasks/runtime/run_titles.h"

#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {
namespace {

std::string_view trim(std::string_view t, std::string_view set) noexcept {
  const auto b = t.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(set);
  return t.substr(b, e - b + 1);
}

// The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
// there and count as control characters.
bool hasControl(std::string_view t) noexcept {
  for (const char c : t) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Reads the length from the lead byte alone, so p must be in range and at the start of a
// character. The result is capped at the bytes left, so adding it to p never passes the end.
std::size_t characterLength(std::string_view text, std::size_t p) noexcept {
  const auto b = static_cast<unsigned char>(text[p]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return n < text.size() - p ? n : text.size() - p;
}

bool isBreak(std::string_view ch) noexcept {
  if (ch.size() == 1) return std::string_view("\t !,.:;?").find(ch[0]) != std::string_view::npos;
  for (const std::string_view b : {"，", "。", "；", "：", "！", "？", "、"}) {
    if (ch == b) return true;
  }
  return false;
}

}  // namespace

std::string_view trimTitleBlanks(std::string_view text) noexcept { return trim(text, " \t\r\n"); }

std::string_view pickTitleLine(std::string_view text) noexcept {
  if (!isValidUtf8(text)) return {};
  bool fenced = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl), " \t\r");
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Either marker toggles the state, so an unclosed fence hides the rest of the text.
    if (line.size() >= 3 && (line.starts_with("```") || line.starts_with("~~~"))) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    // Marks go before the list marker, so "## - Fix it" becomes "Fix it".
    while (!line.empty() && line.front() == '#') {
      line.remove_prefix(1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
      line.remove_prefix(2);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty() && !hasControl(line)) return line;
  }
  return {};
}

std::string_view cutTitleCandidate(std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t lastBreak = std::string_view::npos;
  for (int count = 0; count < 32 && p < text.size(); ++count) {
    const std::size_t c = characterLength(text, p);
    // A break at position 0 is ignored because cutting there would leave nothing.
    if (p != 0 && isBreak(text.substr(p, c))) lastBreak = p;
    p += c;
  }
  if (p >= text.size()) return text;
  // With 40 ASCII characters and spaces at 10 and 20, the result is the first 20 bytes; without a
  // break it is the first 32 characters.
  std::string_view cut = text.substr(0, lastBreak != std::string_view::npos ? lastBreak : p);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.remove_suffix(1);
  return cut;
}

std::uint16_t setTaskTitle(TaskRuntime& runtime, std::uint64_t taskId, std::string_view title,
                           std::uint64_t maxTitleBytes) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = nullptr;
  for (TaskSlot& t : wb.tasks) {
    if (t.present != 0 && t.id == taskId && taskId != 0) task = &t;
  }
  if (task == nullptr) return errorNumber(Error::UnknownTask);
  if (task->archived != 0) return errorNumber(Error::TaskReadOnly);
  // A task on its way out (its deletion asked for) keeps the title it has.
  if (task->removal != 0 || task->deletionState == 1) return errorNumber(Error::TaskBusy);
  const std::string_view trimmed = trimTitleBlanks(title);
  // The limit counts bytes after trimming, so a trailing newline is accepted while an inner tab is
  // refused.
  if (trimmed.empty() || trimmed.size() > maxTitleBytes || !isValidUtf8(trimmed) || hasControl(trimmed)) {
    return errorNumber(Error::InvalidTaskTitle);
  }
  const std::string_view secret = task->bindingState != 0 ? task->bindingSecret.view() : std::string_view();
  // Copying before the old title is freed keeps that title intact when the copy fails.
  auto copy = copyTextWithinBudget(wb, trimmed, maxTitleBytes, secret);
  if (!copy) return errorNumber(copy.error());
  if (task->title.data != nullptr) freeBudgeted(wb, const_cast<char*>(task->title.data), task->title.size);
  task->title = ByteText{copy->pointer, copy->length};
  task->titleRedacted = copy->redacted;
  task->recentOrder = runtime.workbench->nextTaskRecentOrder;
  // The counter stops at its maximum instead of wrapping to 0, which would break the ordering.
  if (runtime.workbench->nextTaskRecentOrder != UINT64_MAX) ++runtime.workbench->nextTaskRecentOrder;
  for (RunSlot& run : task->runs) {
    const std::uint8_t state = run.worker.titleState.load(std::memory_order_acquire);
    if (run.present != 0 && state >= 1 && state <= 3) run.worker.titleCancelled.store(1, std::memory_order_release);
  }
  return 0;
}

bool deriveAutomaticTitle(Workbench& wb, TaskSlot& task, RunSlot& run, std::uint64_t maxTitleBytes,
                          std::string_view secret) noexcept {
  // A non-null data pointer is what marks a task as titled.
  if (task.title.data != nullptr || run.generation != 1) return false;
  std::string_view candidate;
  const RunInput& in = run.input;
  if (in.kind == 0) {
    candidate = pickTitleLine(in.text.view());
  } else if (in.kind == 1) {
    candidate = trimTitleBlanks(in.displayName.view());
    if (hasControl(candidate)) candidate = {};
  } else {
    // Attachments count only when the text is empty; text that yields no line, such as one fenced
    // block, gives no title.
    if (in.text.data != nullptr && !in.text.view().empty()) {
      candidate = pickTitleLine(in.text.view());
    } else if (in.attachments.count != 0) {
      candidate = pickTitleLine(in.attachments[0].displayName.view());
    }
  }
  if (candidate.empty()) return false;
  candidate = cutTitleCandidate(candidate);
  auto copy = copyTextWithinBudget(wb, candidate, maxTitleBytes, secret);
  if (!copy) return false;
  // An empty copy is released rather than stored, since its pointer could make the task look
  // titled.
  if (copy->length == 0) {
    freeBudgeted(wb, copy->pointer, 0);
    return false;
  }
  task.title = ByteText{copy->pointer, copy->length};
  task.titleRedacted = copy->redacted;
  return true;
}

}  // namespace app
