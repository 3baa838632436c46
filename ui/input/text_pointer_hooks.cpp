/*
 * Packs a question into one block of bytes, lets the widget's program answer it and hands back the
 * range once it has been checked. RequestBuffer holds the block until askTextPointerRange returns,
 * so the program can read it for the whole call. The answer lands in a small array on the stack,
 * and its size and range are tested inside callCompiledHook before the two offsets are read out.
 */
#include "ui/input/text_pointer_hooks.h"

#include <sys/mman.h>

#include <cstring>
#include <string_view>

#include "ui/text/text_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace tp = text_pointer;

constexpr std::string_view kResultText = "invalid compiled text pointer result";
constexpr std::string_view kRangeText = "invalid compiled text pointer range";

// The request's bytes: a slice of the thread's hook request region, or pages of its own when the
// region lacks the room; released on every path.
class RequestBuffer {
 public:
  explicit RequestBuffer(std::size_t bytes) noexcept : bytes_(bytes) {
    data_ = frame::holdThreadRequestSlice(bytes);
    if (data_ != nullptr) return;
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) frameworkPanic("out of memory allocating per-thread canvas scratch");
    data_ = static_cast<std::uint8_t*>(pages);
    mapped_ = true;
  }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;
  ~RequestBuffer() {
    if (mapped_)
      munmap(data_, bytes_);
    else
      frame::releaseThreadRequestSlice(data_, bytes_);
  }
  [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t bytes_;
  // Records where the bytes came from, since the destructor must give them back the same way.
  bool mapped_ = false;
};

}  // namespace

TextPointerAnswer askTextPointerRange(const void* program, const TextPointerQuestion& in) noexcept {
  requireCompiled(in.length <= tp::kMaxText, "compiled text pointer request exceeds text budget");
  const std::size_t length = tp::kHeader + in.length;
  RequestBuffer buffer(length);
  std::uint8_t* q = buffer.data();
  // Clears the header alone, so the bytes no field writes, 6, 7 and 48 to 63, are zero. The text
  // fills the rest.
  std::memset(q, 0, tp::kHeader);
  q[tp::kOperationAt] = tp::kOperation;
  q[tp::kPhaseAt] = in.phase;
  q[tp::kClicksAt] = in.clicks;
  q[tp::kFlagsAt] = in.flags;
  put16(q + tp::kKindAt, in.kind);
  put64(q + tp::kCurrentStartAt, in.currentStart);
  put64(q + tp::kCurrentEndAt, in.currentEnd);
  put64(q + tp::kProposedStartAt, in.proposedStart);
  put64(q + tp::kProposedEndAt, in.proposedEnd);
  put64(q + tp::kTextLengthAt, in.length);
  // An empty text may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (in.length != 0) std::memcpy(q + tp::kTextAt, in.text, in.length);
  std::uint8_t answer[tp::kResult];
  const std::uint64_t textLength = in.length;
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(program)), q, length, answer,
                   exactAnswer(kResultText), [textLength](CompiledAnswerView a) -> std::string_view {
                     const std::uint64_t start = a.u64(tp::kStartAt), end = a.u64(tp::kEndAt);
                     // Two comparisons bound both offsets, as start cannot exceed end. An empty
                     // string means the answer is accepted.
                     return start <= end && end <= textLength ? std::string_view() : kRangeText;
                   });
  const CompiledAnswerView a{answer, tp::kResult};
  return {a.u64(tp::kStartAt), a.u64(tp::kEndAt)};
}

}  // namespace ui::input
