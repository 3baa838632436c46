// Where "orvane.tasks.run" finds the staged attachments its tokens name. The attachment store
// lives above this library, so the composition fills the slot; an empty slot knows no token.
// Every call is the UI thread's, inside one Run start.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace app::commands {

// One claimed attachment as the Run takes it: a file's part text (its note), or an image's
// prepared bytes with its note beside them. A text file small enough to go inline also carries
// its content; the Run start decides whether the input has room for it. The views stay valid
// until the claim is finished.
struct RunAttachmentItem {
  std::string_view name;
  std::string_view primary;
  std::string_view note;     // images only
  std::string_view content;  // files: the text, when it may go inline; empty otherwise
  std::uint64_t size = 0;
  bool image = false;
  std::uint8_t imageFormat = 0;  // 0 png, 1 jpeg, 2 webp
};

struct RunAttachmentSource {
  void* context = nullptr;
  // Whether every token names a staged attachment of this connection and window.
  bool (*known)(void* context, std::span<const std::string_view> tokens, std::uint64_t connectionId,
                std::uint64_t windowId) noexcept = nullptr;
  // Claims the tokens' attachments for the task, in token order: 0 with the items, or an error
  // with nothing claimed.
  std::uint16_t (*claim)(void* context, std::span<const std::string_view> tokens, std::uint64_t connectionId,
                         std::uint64_t windowId, std::uint64_t taskId,
                         std::vector<RunAttachmentItem>& items) noexcept = nullptr;
  // Ends the claim: consumed (the Run holds its own copy: the attachments leave the store and
  // their tokens go), or returned to the staged state (the start failed first).
  void (*finish)(void* context, bool consumed) noexcept = nullptr;
};

}  // namespace app::commands
