/*
 * Answers whether a native command came from inside a toolbar. Without a hook it walks parent
 * labels through the runtime's view records; with one it serializes the view table into a packet
 * on the stack and returns the extension's answer, without comparing it to the walk. More views
 * than a packet may describe, or a label too long for an entry, ends the process instead of
 * sending a partial table.
 */
#include "ui/runtime/command_source.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"

namespace ui {
namespace {

constexpr std::uint8_t kToolbarSource = 3;
constexpr std::uint8_t kOtherSource = 6;
constexpr std::uint32_t kCommandSourceOperation = 325;
constexpr std::size_t kMaxDescribedViews = 32;
constexpr std::size_t kMaxDescribedLabel = 64;
constexpr std::size_t kRequestCapacity = 4688;

// Only the low five bits of kind are compared; bits above them do not affect the answer.
bool isToolbar(const ViewRecord& view) noexcept { return (view.kind & 0x1F) == static_cast<std::uint8_t>(ViewKind::toolbar); }

// A little-endian byte stream of fixed capacity; running out ends the process, since every
// request this writer builds is bounded by the checks before it.
struct Packet {
  std::uint8_t bytes[kRequestCapacity];
  std::size_t length = 0;

  void put(const void* data, std::size_t n) noexcept {
    // Written as a subtraction because length + n could wrap for a huge n; length never exceeds
    // the capacity, so the difference cannot go below zero.
    if (n > kRequestCapacity - length) frameworkPanic("command packet capacity");
    // An empty string_view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (n != 0) std::memcpy(bytes + length, data, n);
    length += n;
  }
  // Callers spell out T because it fixes the field's width: a plain 0 would be an int and take
  // four bytes where one is meant.
  template <typename T>
  void putValue(T value) noexcept {
    put(&value, sizeof value);  // the host is little-endian (x86-64, AArch64)
  }
};

std::uint8_t askExtension(const RuntimeState& state, std::uint64_t windowId, std::string_view label) noexcept {
  // The first bound keeps the loop inside the views array; the second refuses a table of more than
  // 32 views.
  const std::size_t viewCount = std::min(state.viewCount, kMaxRuntimeViews);
  if (viewCount > kMaxDescribedViews) frameworkPanic("command view capacity");
  Packet request;
  request.putValue<std::uint32_t>(kCommandSourceOperation);
  request.putValue<std::uint32_t>(static_cast<std::uint32_t>(viewCount));
  request.putValue<std::uint64_t>(windowId);
  // The full length is sent though at most 64 bytes follow: a 100-byte label sends 100, then its
  // first 64 bytes. A reader needs the smaller of the two to find the first entry.
  request.putValue<std::uint32_t>(label.size() > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(label.size()));
  request.put(label.data(), std::min(label.size(), kMaxDescribedLabel));
  for (std::size_t i = 0; i < viewCount; ++i) {
    const ViewRecord& view = state.views[i];
    // The stored parent length counts only when hasParent is set, so a leftover length is not
    // sent.
    const std::uint8_t parentLength = view.hasParent ? view.parentLabelLength : 0;
    if (view.labelLength > kMaxDescribedLabel || parentLength > kMaxDescribedLabel)
      frameworkPanic("command view label capacity");
    // Every record below the view count is a view in use.
    const std::uint8_t flags = static_cast<std::uint8_t>(1 | (isToolbar(view) ? 2 : 0) | (parentLength != 0 ? 4 : 0));
    // An entry is 16 fixed bytes, then the label and the parent's label. Entries vary in size, so
    // a reader must step through them in order. A toolbar with a parent has flags 1 + 2 + 4 = 7.
    request.putValue<std::uint8_t>(flags);
    request.putValue<std::uint8_t>(view.labelLength);
    request.putValue<std::uint8_t>(parentLength);
    request.putValue<std::uint8_t>(0);
    request.putValue<std::uint64_t>(view.windowId);
    request.putValue<std::uint32_t>(0);
    request.put(view.label, view.labelLength);
    request.put(view.parentLabel, parentLength);
  }
  std::uint8_t answer[4];
  callCompiledHook(state.hooks.commandSource, request.bytes, request.length, answer,
                   exactAnswer("invalid compiled command result size"), [](CompiledAnswerView a) -> std::string_view {
                     // Byte 0 must be 3 or 6 and bytes 1 to 3 zero. The buffer starts filled with
                     // 0xA5, so a hook that writes just the first byte but reports four fails
                     // here.
                     const bool known = a.u8(0) == kToolbarSource || a.u8(0) == kOtherSource;
                     return known && a.zero(1, 4) ? "" : "invalid compiled command source";
                   });
  return answer[0];
}

}  // namespace

std::uint8_t resolveCommandSource(const RuntimeState& state, std::uint64_t windowId, std::string_view label) noexcept {
  if (state.hooks.commandSource != nullptr) return askExtension(state, windowId, label);
  auto index = findViewByLabel(state, windowId, label);
  if (!index) return kOtherSource;
  if (isToolbar(state.views[*index])) return kToolbarSource;
  // Follow the parents; a chain deeper than the ancestors examined (or a cycle) answers 6.
  for (std::size_t step = 0; step < kMaxCommandSourceAncestors; ++step) {
    const ViewRecord& view = state.views[*index];
    if (!view.hasParent || view.parentLabelLength == 0) return kOtherSource;
    index = findViewByLabel(state, windowId, view.parentText());
    if (!index) return kOtherSource;
    if (isToolbar(state.views[*index])) return kToolbarSource;
  }
  return kOtherSource;
}

}  // namespace ui
