/*
 * Puts a tool call to the person at the terminal: the question goes out in three writes, then one
 * answer is taken from the shared buffer and its first byte decides. A failed write is ignored, so
 * the answer is still read.
 */
#include "engine/loop/console_prompt.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "engine/support/logger.h"
#include "engine/tools/core/tool_effect.h"

namespace engine::loop {
namespace {

void writeWhole(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A signal before any byte went out means try again; any other failure drops the rest of the
    // text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeLine(std::string_view line) {
  std::lock_guard guard(support::stderrLock());
  writeWhole(line);
}

}  // namespace

std::string ConsoleAnswerBuffer::next(int fd) {
  // Held across the blocking read, so a second prompt waits until the first has its answer.
  std::lock_guard guard(mutex_);
  if (position_ == end_) {
    position_ = 0;
    end_ = 0;
    ssize_t n = -1;
    do {
      n = ::read(fd, bytes_, sizeof bytes_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    end_ = static_cast<std::size_t>(n);
  }
  // With "yes, go ahead\n" (14 bytes) buffered, this call returns "yes, go ah" and the next
  // returns "ead\n" without reading, which denies.
  const std::size_t take = std::min(kConsoleAnswerBytes, end_ - position_);
  std::string answer(bytes_ + position_, take);
  position_ += take;
  return answer;
}

ConsoleAnswerBuffer& processConsoleAnswers() noexcept {
  static ConsoleAnswerBuffer buffer;
  return buffer;
}

bool consoleAnswerAllows(std::string_view answer) noexcept {
  // End of input, a failed read and a leading space all deny.
  return !answer.empty() && (answer.front() == 'y' || answer.front() == 'Y');
}

std::string_view consoleRiskWord(std::string_view canonicalName) noexcept {
  switch (tools::classifyBuiltinToolEffect(canonicalName)) {
    case tools::ToolCategory::Execute:
      return "HIGH";
    case tools::ToolCategory::Write:
      return "MEDIUM";
    default:
      return "LOW";
  }
}

bool askOnConsole(std::string_view canonicalName, std::string_view input) {
  std::string line = "\x1b[33m[Permission] ";
  line.append(canonicalName).append(" tool requires ").append(consoleRiskWord(canonicalName));
  line.append(" risk action\x1b[0m\n");
  writeLine(line);
  line = "  Args: ";
  line.append(input).append("\n");
  writeLine(line);
  writeLine("Allow? [y/N]: ");
  return consoleAnswerAllows(processConsoleAnswers().next(STDIN_FILENO));
}

}  // namespace engine::loop
