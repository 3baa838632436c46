// Event records (journal frames of kind 2): one PlatformEvent in the compact form, a one-byte
// tag followed by the kind's fields in a fixed little-endian layout.
//
// Encoding writes straight into the caller's staging slot with one bounds check per field and
// allocates nothing. Decoding copies no text: texts are views into the payload, and the drop
// paths of "files_dropped" go into the 32 path slots the caller keeps alive with the payload.
// The named-span form that a journal codec extension speaks is event_spans.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_event.h"

namespace ui {

inline constexpr std::size_t kMaxSessionEventBytes = 262'144;
inline constexpr std::size_t kMaxDroppedPaths = 32;

// The first byte of a compact record: kinds 9, 15, 16 and 26 have the tags 26 to 29.
std::uint8_t journalEventTag(PlatformEventKind kind) noexcept;

struct EncodedJournalEvent {
  const std::uint8_t* payload;
  std::size_t length;
  PlatformError error;  // JournalRecordOverBudget: a field past the slot, a text of 4 GiB, 33 paths
};

EncodedJournalEvent encodeJournalEvent(const PlatformEvent& event, std::uint8_t* slot,
                                       std::size_t capacity = kMaxSessionEventBytes) noexcept;

struct DecodedJournalEvent {
  PlatformEvent event;
  PlatformError error;  // JournalCorrupt for any failed check; the event is then not to be used
};

DecodedJournalEvent decodeJournalEvent(const std::uint8_t* payload, std::size_t length,
                                       Text (&paths)[kMaxDroppedPaths]) noexcept;
// The same into the caller's record (replay keeps one for the whole journal). cleared: the
// record's payload area is known to be all zero already (it last held a kind without fields),
// so a kind without fields need not clear it again.
PlatformError decodeJournalEventInto(PlatformEvent& event, const std::uint8_t* payload, std::size_t length,
                                     Text (&paths)[kMaxDroppedPaths], bool cleared = false) noexcept;

}  // namespace ui
