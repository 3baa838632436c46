// The split of a shell command into its simple commands with the list of parts kept in a stack
// arena, so that the permission rules match an ordinary command without touching the heap. A
// command whose list outgrows the arena (one far longer than kStackSplitCommandBytes) spills to
// the heap. One object per command tested; the parts live as long as it does.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory_resource>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/shell_words.h"

namespace engine::tools::internal {

// The list of a command of this many bytes fits the arena: at most one part per two bytes, 16
// bytes per view.
inline constexpr std::size_t kStackSplitCommandBytes = 2048;
inline constexpr std::size_t kSplitArenaBytes =
    (kStackSplitCommandBytes / 2 + 1) * sizeof(std::string_view) + 64;

class StackCommandSplit {
 public:
  StackCommandSplit() : resource_(arena_.data(), arena_.size(), std::pmr::new_delete_resource()) {}
  StackCommandSplit(const StackCommandSplit&) = delete;
  StackCommandSplit& operator=(const StackCommandSplit&) = delete;

  [[nodiscard]] std::expected<support::ShellSegments, Error> split(std::string_view command) {
    return support::splitCompoundCommand(command, &resource_);
  }

 private:
  alignas(std::max_align_t) std::array<std::byte, kSplitArenaBytes> arena_;
  std::pmr::monotonic_buffer_resource resource_;
};

}  // namespace engine::tools::internal
