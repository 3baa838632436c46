/*
 * Calls an extension hook on a prefilled buffer and ends the process unless the size it reports is
 * acceptable.
 */
#include "ui/runtime/compiled_hook.h"

namespace ui {

std::size_t callCompiledHook(ExtensionHook hook, const void* request, std::size_t length,
                             std::span<std::uint8_t> answer, const CompiledAnswerSize& size) noexcept {
  if (hook == nullptr) frameworkPanic("missing compiled hook");
  std::memset(answer.data(), kCompiledAnswerFill, answer.size());
  const std::size_t written = hook(request, length, answer.data(), answer.size());
  // The value -1 from exactAnswer stands for the buffer's size: with 16 bytes both bounds become
  // 16.
  const std::size_t least = size.least == static_cast<std::size_t>(-1) ? answer.size() : size.least;
  const std::size_t most = size.most == static_cast<std::size_t>(-1) ? answer.size() : size.most;
  // The buffer's size is tested on its own because most may exceed it.
  if (written > answer.size() || written < least || written > most) frameworkPanic(size.text);
  return written;
}

}  // namespace ui
