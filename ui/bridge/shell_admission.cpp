/*
 * Packs shell labels, frames and texts into byte requests for an admission hook and turns the
 * checked answer back into an outcome. With a null hook, the label and frame functions fall
 * through to their built-in overloads. Otherwise the request goes to callCompiledHook together
 * with a check on the answer, and the outcome is used only after that check. Labels and frames end
 * in shellAdmissionOutcome, while streamed texts return the raw index.
 */
#include "ui/bridge/shell_admission.h"

#include <algorithm>
#include <cstring>

#include "ui/bridge/window_shell.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {

// Index 12, for example, becomes 280 + 12 = 292. Anything above 20 is held at 300.
PlatformError shellAdmissionOutcome(std::uint32_t index) noexcept {
  if (index == 0) return PlatformError::Success;
  if (index == 1) return PlatformError::InvalidName;
  // Outcomes 2 to 20 are the shell's errors 282 to 300, in order.
  return static_cast<PlatformError>(280 + std::min<std::uint32_t>(index, 20));
}

PlatformError admitShellRequest(ExtensionHook hook, std::uint32_t kind, std::string_view label) noexcept {
  if (hook == nullptr) return admitShellRequest(kind, label);
  std::uint8_t request[kShellLabelRequestBytes] = {};
  const std::uint16_t operation = kShellAdmissionOperation;
  std::memcpy(request, &operation, 2);  // the host is little-endian (x86-64, AArch64)
  request[2] = kShellLabelFamily;
  std::memcpy(request + 4, &kind, 4);
  const std::uint64_t length = label.size();
  std::memcpy(request + 16, &length, 8);
  // A shorter label leaves zeros behind it. The emptiness test matters because an empty view may
  // have a null data pointer, which memcpy must not be given even for zero bytes.
  if (!label.empty()) std::memcpy(request + 40, label.data(), std::min<std::size_t>(label.size(), 4));
  std::uint8_t answer[16];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled shell admission header"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // Returning an empty string accepts the answer. Version and family are tested
                     // first, so an answer that is wrong throughout gets the header message.
                     if (a.u32(0) != 1 || a.u32(4) != kShellLabelFamily) return "invalid compiled shell admission header";
                     return a.u32(8) <= 20 && a.u32(12) == 0 ? "" : "invalid compiled shell admission result";
                   });
  std::uint32_t index;
  std::memcpy(&index, answer + 8, 4);
  return shellAdmissionOutcome(index);
}

namespace {

struct AdmissionWords {
  std::uint32_t outcome, state;
};

AdmissionWords askWords(ExtensionHook hook, const std::uint8_t* request, std::size_t length,
                        std::uint8_t family) noexcept {
  std::uint8_t answer[16];
  callCompiledHook(hook, request, length, answer, exactAnswer("invalid compiled shell admission header"),
                   [family](CompiledAnswerView a) -> std::string_view {
                     if (a.u32(0) != 1 || a.u32(4) != family) return "invalid compiled shell admission header";
                     // Only a text stream's answer carries a state in its last word.
                     const std::uint32_t lastLimit = family == 0 ? 15 : 0;
                     return a.u32(8) <= 20 && a.u32(12) <= lastLimit ? "" : "invalid compiled shell admission result";
                   });
  return {get32(answer + 8), get32(answer + 12)};
}

}  // namespace

// Drops the state word, which askWords holds to zero for families other than 0; text streams need
// it and call askWords themselves.
std::uint32_t askShellAdmission(ExtensionHook hook, const std::uint8_t* request, std::size_t length,
                                std::uint8_t family) noexcept {
  return askWords(hook, request, length, family).outcome;
}

PlatformError admitShellFrame(ExtensionHook hook, std::uint8_t kind, Rect frame) noexcept {
  if (hook == nullptr) return admitShellFrame(kind, frame);
  std::uint8_t request[64] = {};
  put16(request, kShellAdmissionOperation);
  request[2] = 11;
  put32(request + 4, kind);
  putF(request + 16, frame.x), putF(request + 20, frame.y), putF(request + 24, frame.width);
  putF(request + 28, frame.height);
  return shellAdmissionOutcome(askShellAdmission(hook, request, sizeof request, 11));
}

std::uint32_t streamAdmissionText(ExtensionHook hook, std::uint32_t family, std::string_view text) noexcept {
  constexpr std::size_t kPiece = 256;
  std::uint8_t request[64 + kPiece];
  std::uint8_t state = 0;
  std::size_t offset = 0;
  // A text of 600 bytes goes out as 256, 256 and 88 bytes at offsets 0, 256 and 512; one of
  // exactly 256 is a single last piece.
  do {
    const std::size_t piece = std::min(kPiece, text.size() - offset);
    const bool last = offset + piece == text.size();
    std::memset(request, 0, 64);
    put16(request, kShellAdmissionOperation);
    put32(request + 4, family);
    put64(request + 8, text.size());
    put64(request + 16, offset);
    put32(request + 24, static_cast<std::uint32_t>(piece));
    request[28] = last ? 1 : 0;
    request[29] = state;
    // These are the first bytes of the whole text, repeated in every request, not those of the
    // piece.
    if (!text.empty()) std::memcpy(request + 32, text.data(), std::min<std::size_t>(text.size(), 8));
    if (piece != 0) std::memcpy(request + 64, text.data() + offset, piece);
    const AdmissionWords answered = askWords(hook, request, 64 + piece, 0);
    state = static_cast<std::uint8_t>(answered.state);
    if (answered.outcome != 0 || last) return answered.outcome;
    offset += piece;
  } while (true);
}

}  // namespace ui::bridge
