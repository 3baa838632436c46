/*
 * Asks the platform for a main-loop frame, reads the clock, and walks a long text through a loop
 * of dialog pages. Both wake functions read the platform table only after they see
 * `operationsCopied`, so the table has to be filled before that flag is set. showPagedText checks
 * its whole input once, lets pagedTextPageEnd choose each cut, and hands the admission one request
 * at a time. The remaining functions keep no state of their own.
 */
#include "app/tasks/runtime/completion_wake.h"

#include "app/stores/history_vocabulary.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {

void invokeCompletionWake(ApplicationCompletion* completion) noexcept {
  if (completion != nullptr && completion->operationsCopied && completion->platform.slots.requestFrameFromThread != nullptr &&
      completion->platform.slots.requestFrameFromThread(completion->platform.context) == ui::PlatformError::Success) {
    return;
  }
  failTaskRuntime("Application completion lost its required main-loop wake");
}

bool invokeHostSlot(void* context) noexcept {
  auto* completion = static_cast<ApplicationCompletion*>(context);
  if (completion == nullptr || !completion->operationsCopied) return false;
  if (completion->platform.slots.requestFrameFromThread == nullptr) return false;
  return completion->platform.slots.requestFrameFromThread(completion->platform.context) == ui::PlatformError::Success;
}

MillisReading clockMillis(void* context) noexcept {
  const auto* io = static_cast<const IoInterface*>(context);
  std::uint64_t ns = 0;
  if (io == nullptr || io->operations == nullptr || io->operations->monotonicNs(io->context, &ns) != PlatformError::Success) {
    // A missing interface and a failed read end alike. Callers have to look at `valid`, because 0
    // ms with the flag set is a real reading.
    return {};
  }
  return {ns / 1'000'000, 1, {}};
}

EmptyProviderAnswer emptyProvider(void*) noexcept { return {}; }

bool bridgeRequestAuthorized(const BridgeAuthorizationState* state, std::string_view command,
                             std::string_view origin) noexcept {
  return state != nullptr && state->authorize != nullptr && state->authorize(state->context, command, origin);
}

bool pagedTextAcceptable(std::string_view title, std::string_view text, std::string_view finalLabel) noexcept {
  return !text.empty() && isValidUtf8(text) && !title.empty() && title.size() <= 512 && !finalLabel.empty() &&
         finalLabel.size() <= 128;
}

std::size_t pagedTextPageEnd(std::string_view text, std::size_t offset) noexcept {
  // Keeps the subtraction below from wrapping when the offset lies past the end.
  if (offset >= text.size()) return offset;
  std::size_t end = text.size() - offset <= kPagedTextPageBytes ? text.size() : offset + kPagedTextPageBytes;
  // Move a cut inside a character back to the character's first byte.
  while (end > offset && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  // For 4,095 ASCII bytes and a three-byte character, the first cut at 4,096 hits a continuation
  // byte and moves back to 4,095.
  return end;
}

std::uint32_t showPagedText(const SystemAdmission* admission, std::uint64_t callerValue, std::string_view title,
                            std::string_view text, std::string_view finalLabel) noexcept {
  if (admission == nullptr || admission->admit == nullptr || !pagedTextAcceptable(title, text, finalLabel)) return 2;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t end = pagedTextPageEnd(text, offset);
    // A page without bytes would repeat forever. Text that passed the UTF-8 check does not get
    // here, as a character has at most four bytes.
    if (end == offset) return 2;
    const bool last = end == text.size();
    PagedTextRequest request;
    request.callerValue = callerValue;
    request.title = title;
    // The request only borrows the caller's bytes, so an admission that keeps the text must copy
    // it.
    request.text = text.substr(offset, end - offset);
    request.primaryLabel = last ? finalLabel : std::string_view("Next");
    request.secondaryLabel = "Cancel";
    std::uint32_t answer = 0;
    if (!admission->admit(admission->context, request, &answer)) return 2;
    if (answer != 0) return 1;
    offset = end;
  }
  return 0;
}

std::uint32_t defaultAnswerOne(void*) noexcept { return 1; }
std::uint32_t defaultAnswerZero(void*) noexcept { return 0; }
std::uint32_t defaultAnswerTwo(void*) noexcept { return 2; }
bool defaultFlagOne(void*) noexcept { return true; }
bool defaultFlagZero(void*) noexcept { return false; }
void defaultEmptyPair(void*, const char** pointer, std::size_t* length) noexcept {
  if (pointer != nullptr) *pointer = nullptr;
  if (length != nullptr) *length = 0;
}

}  // namespace app
