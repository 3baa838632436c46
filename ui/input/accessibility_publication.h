// Publishing a canvas view's semantic tree to the platform (publishAccessibilityNodes, slot 96)
// as at most 64 AccessibilityNodeRecord entries, only when their fingerprint (Wyhash, fixed seed,
// over every field) changed since the view's last publication; and the runtime's input scopes:
// while one is open, repaints and publications of views 0 to 31 are marked pending and carried
// out once when the outermost scope ends.
//
//   openInputScope(state);            // input scope depth and deferral depth + 1
//   ... policies change widgets, markViewChanged marks views ...
//   PlatformError e = repaintAndPublishView(state);   // the outermost end publishes and paints
//
// No platform of this system provides slot 96; publication then only keeps the view's
// publication state. Without an accessibility hook the records are built into the view's
// publication memo and kept with the bytes their fingerprint hashed: a focus, hover or press that
// moves among the published entries rewrites those states in place. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

inline constexpr std::size_t kMaxPublishedNodes = 64;
inline constexpr std::uint64_t kPublicationSeed = 0x6f7276616e653131ULL;

// The published role code (0 to 21) of a semantic role.
[[nodiscard]] std::int32_t publishedRoleCode(SemanticRole role) noexcept;

// Builds the records of the view's current tree (at most 64) and answers their count.
[[nodiscard]] std::size_t buildAccessibilityRecords(RuntimeState& state, std::size_t viewIndex,
                                                    AccessibilityNodeRecord* records) noexcept;
[[nodiscard]] std::uint64_t fingerprintAccessibilityRecords(const AccessibilityNodeRecord* records,
                                                            std::size_t count) noexcept;
// The Wyhash (seed 0) of a text's bytes, as the fingerprint takes a text longer than 8 KiB; a
// digest whose function is null hashes the bytes. The fingerprint is the same either way.
struct TextDigest {
  std::uint64_t (*hash)(const void* context, const char* text, std::uint64_t length) noexcept = nullptr;
  const void* context = nullptr;
};
[[nodiscard]] std::uint64_t fingerprintAccessibilityRecords(const AccessibilityNodeRecord* records,
                                                            std::size_t count, const TextDigest& digest) noexcept;

// Publishes when the fingerprint changed; with mayDefer inside an input scope, only marks the
// view dirty. An empty or over-long label gives InvalidViewOptions and leaves it unpublished.
[[nodiscard]] PlatformError publishAccessibilityTree(RuntimeState& state, std::size_t viewIndex,
                                                     bool mayDefer) noexcept;
// Every view marked dirty, published now.
[[nodiscard]] PlatformError flushAccessibility(RuntimeState& state) noexcept;
// Dirty views that were never painted; painted ones wait for the frame.
[[nodiscard]] PlatformError flushDeferredAccessibility(RuntimeState& state) noexcept;

void openInputScope(RuntimeState& state) noexcept;
// Ends an input scope; the outermost end carries out the pending marks (nothing when none is open).
[[nodiscard]] PlatformError repaintAndPublishView(RuntimeState& state) noexcept;

// The view's paint walk through the layer services (nothing when none is installed); the view
// counts as painted after it.
[[nodiscard]] PlatformError paintView(RuntimeState& state, std::size_t viewIndex) noexcept;

// Delivers the view's pending canvas_widget_scroll events (at most 8) and clears them.
[[nodiscard]] PlatformError flushPendingCanvasEvents(RuntimeState& state, const HostDescriptor& descriptor,
                                                     std::size_t viewIndex) noexcept;

}  // namespace ui::input
