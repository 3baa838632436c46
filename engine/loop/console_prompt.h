// The permission prompt on the console: the question on standard error, the answer from
// standard input.
//
// Answers are read through one process-wide buffer of 1024 bytes: a prompt takes at most 10
// bytes of it, and what is left of a longer line answers the next prompt. The buffer is filled
// with one read(2) when it is used up. The prompt is asked only when standard input is a
// terminal; the turn loop declines the call otherwise, so a run with a pipe or a file as input
// never blocks on a question nobody sees.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace engine::loop {

inline constexpr std::size_t kConsoleAnswerBufferBytes = 1024;
inline constexpr std::size_t kConsoleAnswerBytes = 10;

class ConsoleAnswerBuffer {
 public:
  // The next answer: up to 10 bytes, reading from fd when nothing is buffered; empty on end of
  // input or a failed read.
  [[nodiscard]] std::string next(int fd);

 private:
  std::mutex mutex_;
  char bytes_[kConsoleAnswerBufferBytes]{};
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

// The buffer every console prompt of the process reads through.
[[nodiscard]] ConsoleAnswerBuffer& processConsoleAnswers() noexcept;

// Allowed exactly when the answer's first byte is "y" or "Y".
[[nodiscard]] bool consoleAnswerAllows(std::string_view answer) noexcept;

// "HIGH" for the shell tool, "MEDIUM" for the file-writing tools, "LOW" otherwise.
[[nodiscard]] std::string_view consoleRiskWord(std::string_view canonicalName) noexcept;

// Writes the three prompt lines to standard error, each under the standard-error lock, reads
// the answer from standard input and tells whether it allows the call.
[[nodiscard]] bool askOnConsole(std::string_view canonicalName, std::string_view input);

}  // namespace engine::loop
