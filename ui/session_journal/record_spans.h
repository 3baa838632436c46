// The named-span form of the records other than events: the session header (7 fields),
// checkpoint (3), screenshot (5), end (5) and window chrome (11: "window_id", the nested
// "chrome.insets" and "chrome.buttons", "chrome.form_factor", "chrome.tabs_projected") as the
// recorder hands them to a journal codec, their reading back by span name, and the reading of
// effect-result records by span name.
//
// encodeNamedRecord and decodeNamedRecord are the two codec calls every record takes: encode
// within the 1,024-byte budget of these records, decode into a span program over the payload.
// Readers give absent fields their defaults (an absent protocol fingerprint reads as this
// build's own; an effect without "kind" reads as kind 1, line) and refuse a span of the wrong
// shape with its check's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/runtime_state.h"
#include "ui/session_journal/effect_record.h"
#include "ui/session_journal/journal_codec.h"

namespace ui {

struct JournalHeaderFields {
  std::uint64_t protocolFingerprint;
  Text platformName, appName;
  std::uint64_t recordedAtWallMs;
  float windowWidth, windowHeight;
  std::uint8_t windowChromeSource;
};

struct JournalScreenshotFields {
  std::uint64_t eventOrdinal;
  Text viewLabel;
  float scale;
  std::uint64_t pngHash, pngLength;
};

PlatformError writeHeaderFields(JournalFieldList& list, const JournalHeaderFields& header) noexcept;
PlatformError writeCheckpointFields(JournalFieldList& list, std::uint64_t eventOrdinal, std::uint64_t frameIndex,
                                    std::uint64_t fingerprint) noexcept;
PlatformError writeScreenshotFields(JournalFieldList& list, const JournalScreenshotFields& screenshot) noexcept;
PlatformError writeEndFields(JournalFieldList& list, const std::uint64_t (&counts)[5]) noexcept;
PlatformError writeWindowChromeFields(JournalFieldList& list, const ReplayChromeRecord& chrome) noexcept;

void readHeaderSpans(JournalSpanReader& reader, JournalHeaderFields* header) noexcept;
void readCheckpointSpans(JournalSpanReader& reader, std::uint64_t (&fields)[3]) noexcept;
void readScreenshotSpans(JournalSpanReader& reader, JournalScreenshotFields* screenshot) noexcept;
void readEndSpans(JournalSpanReader& reader, std::uint64_t (&counts)[5]) noexcept;
void readWindowChromeSpans(JournalSpanReader& reader, ReplayChromeRecord* chrome) noexcept;
void readEffectSpans(JournalSpanReader& reader, EffectResult* result) noexcept;

// The encode call of a fixed-budget record: its payload copied to out (1,024 bytes) and its
// length; false when it does not fit (the codec said so, or the call ran out of memory).
bool encodeNamedRecord(ExtensionHook codec, SessionRecordKind kind, const JournalFieldList& list,
                       std::uint8_t (&out)[kJournalFixedRecordLimit], std::size_t* length) noexcept;

// The decode call of a record: Success with the view holding the span program; JournalCorrupt
// when the codec cannot decode it (or the call ran out of memory), JournalRecordOverBudget for
// its status 2.
PlatformError decodeNamedRecord(ExtensionHook codec, SessionRecordKind kind, const std::uint8_t* payload,
                                std::size_t length, JournalCodecView* view) noexcept;

// An effect-result record through the codec; JournalCorrupt with *refusal naming the failed check.
PlatformError decodeNamedJournalEffect(ExtensionHook codec, const std::uint8_t* payload, std::size_t length,
                                       EffectResult* out, std::string_view* refusal) noexcept;

}  // namespace ui
