/*
 * Packs one question and a picture of the window, native view and web view tables into a fixed
 * byte layout, passes it to the compiled hook and turns the answer into a decision.
 * decideViewCoordination clears and fills the request, with writeTables adding the three tables.
 * checkAnswer runs as a callback of the hook call and tests the answer against the same question
 * and tables, so the decoding after the call can rely on bounded counts and indices. The request
 * buffer is shared by all calls on a thread and has to be cleared before it is filled.
 */
#include "ui/bridge/view_coordination_hook.h"

#include <algorithm>
#include <cstring>

#include "ui/bridge/view_coordination.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

constexpr std::size_t kWindowsAt = 192, kWindowBytes = 48;
constexpr std::size_t kNativesAt = 960, kNativeBytes = 176;
constexpr std::size_t kWebViewsAt = 6'592, kWebViewBytes = 232;
constexpr std::size_t kListAt = 64;

// These tie each table to the next: 192 + 16 * 48 = 960, 960 + 32 * 176 = 6,592 and 6,592 + 16 *
// 232 = 10,304. Changing a capacity or an entry size stops the build until the offsets follow.
static_assert(kWindowsAt + kMaxShellWindows * kWindowBytes == kNativesAt);
static_assert(kNativesAt + kViewCoordinationNativeViews * kNativeBytes == kWebViewsAt);
static_assert(kWebViewsAt + kMaxShellWebViews * kWebViewBytes == kViewCoordinationRequestBytes);
static_assert(kListAt + kViewCoordinationListed * 8 == kViewCoordinationAnswerBytes);

void putFrame(std::uint8_t* at, Rect r) noexcept {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}

// Copies at most limit bytes and writes no terminator or padding, so the rest of the field keeps
// the zeros of the cleared request. The full length travels in a separate field and may exceed
// what was copied, as with a url over 64 bytes.
void putText(std::uint8_t* at, std::string_view text, std::size_t limit) noexcept {
  const std::size_t n = std::min(text.size(), limit);
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (n != 0) std::memcpy(at, text.data(), n);
}

// Rows are written unfiltered, closed windows and other windows' views included, so a row number
// equals the index in the shell or runtime array. The indices in an answer depend on that.
void writeTables(std::uint8_t* request, const WindowShell& shell, const RuntimeState& runtime) noexcept {
  const std::size_t windows = std::min(shell.windowCount, kMaxShellWindows);
  const std::size_t natives = std::min(runtime.viewCount, kMaxRuntimeViews);
  const std::size_t webViews = std::min(shell.webViewCount, kMaxShellWebViews);
  // A further native row would run into the web view table at 6,592.
  requireCompiled(natives <= kViewCoordinationNativeViews, "view coordination observation capacity");
  put32(request + 20, static_cast<std::uint32_t>(windows));
  put32(request + 24, static_cast<std::uint32_t>(natives));
  put32(request + 28, static_cast<std::uint32_t>(webViews));
  for (std::size_t i = 0; i < windows; ++i) {
    const WindowRecord& w = shell.windows[i];
    std::uint8_t* at = request + kWindowsAt + i * kWindowBytes;
    put64(at, w.id);
    putFrame(at + 8, w.frame);
    putFrame(at + 24, mainWebViewFrameOf(w));
    at[40] = w.open, at[41] = w.focused, at[42] = w.mainViewFocused, at[43] = hasMainWebView(shell, w);
  }
  for (std::size_t i = 0; i < natives; ++i) {
    const ViewRecord& v = runtime.views[i];
    std::uint8_t* at = request + kNativesAt + i * kNativeBytes;
    put64(at, v.windowId);
    put64(at + 8, v.id);
    at[16] = v.kind, at[17] = v.focused, at[18] = v.visible, at[19] = v.enabled;
    put32(at + 20, v.labelLength);
    putFrame(at + 24, v.frame);
    putText(at + 40, v.labelText(), 64);
    at[104] = v.hasParent;
    put32(at + 108, v.parentLabelLength);
    putText(at + 112, v.parentText(), 64);
  }
  for (std::size_t i = 0; i < webViews; ++i) {
    const WebViewRecord& v = shell.webViews[i];
    std::uint8_t* at = request + kWebViewsAt + i * kWebViewBytes;
    put64(at, v.windowId);
    put32(at + 8, static_cast<std::uint32_t>(v.labelText().size()));
    put32(at + 12, static_cast<std::uint32_t>(v.urlLength));
    putFrame(at + 16, v.frame);
    putText(at + 32, v.labelText(), 64);
    putText(at + 96, {v.url, v.urlLength}, 64);
    at[160] = v.focused, at[161] = v.hasParent, at[162] = v.open;
    put32(at + 164, static_cast<std::uint32_t>(v.parentText().size()));
    putText(at + 168, v.parentText(), 64);
  }
}

// Bounds the index by the table its kind names; kind 1 counts windows because a main web view is
// named by its window's index. Kind 0 is refused here, so a caller that accepts "none" has to test
// for it first.
bool knownSelection(std::uint32_t kind, std::uint32_t index, const WindowShell& shell,
                    const RuntimeState& runtime) noexcept {
  switch (kind) {
    case 1: return index < shell.windowCount;
    case 2: return index < shell.webViewCount;
    case 3: return index < std::min(runtime.viewCount, kMaxRuntimeViews);
    default: return false;
  }
}

// The largest decision a question may answer; questions 4 to 6 take any status.
std::uint32_t decisionLimit(ViewQuestion q, ViewTargetKind target) noexcept {
  switch (q) {
    case ViewQuestion::listing: return 0;
    case ViewQuestion::focusAdjacent: return 4;
    case ViewQuestion::focusRepair: return 2;
    case ViewQuestion::replacement: return target == ViewTargetKind::webView ? 3 : 1;
    case ViewQuestion::focusTest: return 1;
    // The focus decision is a set of bits: 7 admits bits 0 to 2 for a native view, 3 admits bits 0
    // and 1 for the other targets.
    case ViewQuestion::focus: return target == ViewTargetKind::nativeView ? 7 : 3;
    // Creation and window lookup also land here; checkAnswer has already held them to 4 under
    // their own message.
    default: return 0xFFFFFFFFu;
  }
}

// Returns an empty text for a good answer, otherwise the message of the first rule broken. The
// order decides which message appears: header, decision, shape, then members and selection.
std::string_view checkAnswer(CompiledAnswerView a, const ViewCoordinationQuestion& q, const WindowShell& shell,
                             const RuntimeState& runtime) noexcept {
  const auto question = static_cast<std::uint32_t>(q.question);
  if (a.u32(0) != 1 || a.u32(4) != question) return "invalid compiled view coordination header";
  const std::uint32_t decision = a.u32(8);
  const bool admission = q.question == ViewQuestion::creation || q.question == ViewQuestion::windowLookup;
  if (admission && decision > 4) return "invalid compiled view coordination admission";
  if (decision > decisionLimit(q.question, q.targetKind)) return "invalid compiled view coordination decision";
  const bool lists = q.question == ViewQuestion::listing;
  // Relies on the three frame questions having neighbouring values, 4 to 6.
  const bool frames = q.question >= ViewQuestion::absoluteFrame && q.question <= ViewQuestion::relativeFrame;
  const bool selects = q.question == ViewQuestion::focusAdjacent || q.question == ViewQuestion::focusRepair;
  const std::uint32_t listed = a.u32(12);
  // The count has to be bounded before it is used as an offset below: 50 entries would end at 464,
  // past the 456 bytes of the answer.
  if (listed > kViewCoordinationListed || (!lists && listed != 0)) return "invalid compiled view coordination shape";
  if (!frames && !a.zero(16, 32)) return "invalid compiled view coordination shape";
  if (!selects && !a.zero(32, 40)) return "invalid compiled view coordination shape";
  // The unused tail of the list must be zero as well: with 2 listed, bytes 80 to 456 are checked.
  if (!a.zero(40, kListAt) || !a.zero(kListAt + 8 * listed, kViewCoordinationAnswerBytes))
    return "invalid compiled view coordination shape";
  for (std::uint32_t i = 0; i < listed; ++i)
    if (!knownSelection(a.u32(kListAt + 8 * i), a.u32(kListAt + 8 * i + 4), shell, runtime))
      return "invalid compiled view coordination list member";
  if (selects && a.u32(32) != 0 && !knownSelection(a.u32(32), a.u32(36), shell, runtime))
    return "invalid compiled view selection kind";
  // Decision 2 means "focus the selection", so kind 0 is an error here, while focusing the
  // adjacent view may answer with no selection.
  if (q.question == ViewQuestion::focusRepair && decision == 2 && a.u32(32) == 0)
    return "missing compiled view selection";
  return "";
}

}  // namespace

ViewCoordinationDecision decideViewCoordination(ExtensionHook hook, const WindowShell& shell,
                                                const RuntimeState& runtime,
                                                const ViewCoordinationQuestion& q) noexcept {
  requireCompiled(q.label.size() <= 64 && q.secondLabel.value_or("").size() <= 64, "view coordination label capacity");
  // The request is large, so it lives in per-thread storage rather than on the stack.
  static thread_local std::uint8_t request[kViewCoordinationRequestBytes];
  // The buffer outlives the call, so without this an earlier question's labels and rows would
  // remain in bytes this one leaves unwritten.
  std::memset(request, 0, sizeof request);
  put16(request, kViewCoordinationOperation);
  request[2] = static_cast<std::uint8_t>(q.question);
  request[3] = static_cast<std::uint8_t>(q.targetKind);
  put32(request + 4, q.targetIndex);
  put64(request + 8, q.windowId);
  put32(request + 16, q.argument);
  put32(request + 32, static_cast<std::uint32_t>(q.label.size()));
  putFrame(request + 40, q.frame);
  putText(request + 64, q.label, 64);
  // The byte at 56 tells a second label that is given but empty from one that is absent; both have
  // length 0.
  if (q.secondLabel) {
    put32(request + 36, static_cast<std::uint32_t>(q.secondLabel->size()));
    request[56] = 1;
    putText(request + 128, *q.secondLabel, 64);
  }
  writeTables(request, shell, runtime);
  std::uint8_t answer[kViewCoordinationAnswerBytes];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled view coordination header"),
                   [&](CompiledAnswerView a) { return checkAnswer(a, q, shell, runtime); });
  ViewCoordinationDecision d;
  d.decision = get32(answer + 8);
  d.frame = {getF(answer + 16), getF(answer + 20), getF(answer + 24), getF(answer + 28)};
  d.selection = {static_cast<ViewSelectionKind>(get32(answer + 32)), get32(answer + 36)};
  d.listed = get32(answer + 12);
  // checkAnswer holds the count to 49, the size of d.list.
  for (std::uint32_t i = 0; i < d.listed; ++i)
    d.list[i] = {static_cast<ViewSelectionKind>(get32(answer + kListAt + 8 * i)), get32(answer + kListAt + 8 * i + 4)};
  return d;
}

PlatformError viewCoordinationError(std::uint32_t decision) noexcept {
  switch (decision) {
    case 0: return PlatformError::Success;
    case 1: return PlatformError::WindowNotFound;
    case 3: return PlatformError::InvalidViewOptions;
    case 4: return PlatformError::UnsupportedViewFocus;
    // Takes 2 and also everything above 4, since the frame questions accept any status: 17 becomes
    // ViewNotFound.
    default: return PlatformError::ViewNotFound;
  }
}

}  // namespace ui::bridge
