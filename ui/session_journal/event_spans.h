// The named-span form of event records: with a journal codec installed, an event is handed to
// the codec as a JournalFieldList under its storage name (the kind's name) and read back from the
// codec's span program by field name. Without a codec the compact form of event_record.h is used
// and nothing here runs.
//
// Field names, order and value widths are fixed per kind: shortcut 8 fields ("modifiers.shift"
// and the other members of its modifiers group), window_frame_changed 13, surface_resized 13,
// gpu_surface_input 21 or 22 (with a composition cursor, "composition_cursor" and
// "composition_cursor.value"), gpu_surface_frame 95 or 99 (with dirty bounds), files_dropped its
// paths as "paths/0" to "paths/31". Reading gives an absent field its kind's default (a missing
// window reads as window 1, "window_focused" as window 0; an absent frame of a window reads as
// 720 x 480, an absent surface size as 640 x 360), and a field present only through dotted
// members reads as 0. A span of the wrong shape refuses the record (JournalCorrupt) with its
// check's text.
//
// Decoded texts and paths borrow the payload handed to the decode. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/session_journal/event_record.h"
#include "ui/session_journal/journal_codec.h"

namespace ui {

// The storage name of a kind ("app_start" ... "video"); empty for a value that is no kind.
std::string_view journalEventStorageName(PlatformEventKind kind) noexcept;
// The kind a storage name names, or false (lengths 4 to 27 only, compared within their length).
bool journalEventKindByName(std::string_view name, PlatformEventKind* kind) noexcept;

// The stack area an event's field list starts in when it is encoded through a codec.
inline constexpr std::size_t kEventFieldScratchBytes = 16 * 1024;

// The kind's fields in their order. A list that cannot grow fails with its error.
PlatformError buildEventFieldList(JournalFieldList& list, const PlatformEvent& event) noexcept;
// The five members of a modifiers group: primary, command, control, option, shift.
PlatformError writeModifierFields(JournalFieldList& list, std::string_view prefix, const ModifierFlags& m) noexcept;
ModifierFlags readModifierSpans(JournalSpanReader& reader, std::string_view prefix) noexcept;

// Encodes through the codec when one is given (the codec's payload copied to the slot's start),
// else in the compact form. JournalRecordOverBudget when the list cannot be built, the codec
// call fails or the codec says it does not fit; JournalCorrupt when the codec says so.
EncodedJournalEvent encodeJournalEvent(const PlatformEvent& event, ExtensionHook codec, std::uint8_t* slot,
                                       std::size_t capacity = kMaxSessionEventBytes) noexcept;

// Decodes a named-span record through the codec into the caller's event. JournalCorrupt with
// *refusal naming the failed check ("invalid decoded event storage name", the typed reads'
// texts, "missing drop path count", "invalid journal drop path count"; empty when the codec
// could not decode the payload at all); JournalRecordOverBudget when the codec says so.
PlatformError decodeNamedJournalEvent(PlatformEvent& event, ExtensionHook codec, const std::uint8_t* payload,
                                      std::size_t length, Text (&paths)[kMaxDroppedPaths],
                                      std::string_view* refusal) noexcept;

}  // namespace ui
