// Session replay: re-runs a recorded session journal (held whole in memory) on the null
// platform. Every event record is decoded and dispatched through dispatchPlatformEvent as if
// live; checkpoints and screenshot marks are recomputed and compared (when verify is on);
// effect-result records pass the admission rules and go to the application's replay hook;
// window-chrome records must be reproduced by the next event. With a compiled-plan hook in the
// descriptor, records are read through its journal codec by span name. Nothing in a journal is trusted
// that cannot be checked: every refusal ends the replay with one PlatformError, and the
// messages that belong to it are written whole to standard error.
//
// Order of use (appMain): read the file, openBlobDirectory, an initialised runtime on the null
// platform, replaySession, reportReplayOutcome. The journal bytes must outlive the replay:
// decoded events borrow their texts from them. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/runtime_state.h"
#include "ui/session_journal/blob_store.h"
#include "ui/session_journal/effect_record.h"

namespace ui {

inline constexpr std::size_t kMaxStoredReplayMismatches = 16;

struct ReplayBlobSource {
  const BlobDirectory* directory;
  PlatformError (*read)(const BlobDirectory& directory, const std::uint8_t (&hash)[kBlobHashBytes],
                        std::uint8_t* buffer, std::size_t capacity, std::size_t* read);
  bool present;  // false when no blob folder could be opened
};

struct ReplayOptions {
  ReplayBlobSource blobs{};
  std::uint8_t verify = 1;  // compare checkpoints and screenshots
  std::uint8_t samePlatformRequired = 1;
  // DUREZI_ZAD_SESSION_REPLAY_DUMP: replayed screenshots are written there; empty: no dump.
  Text dumpDirectory{};
  IoInterface io{};  // for the dump
};

struct ReplayMismatch {
  std::uint64_t eventOrdinal;
  std::uint64_t frameIndex;  // 0 for a screenshot
  std::uint64_t recorded;
  std::uint64_t replayed;
  std::uint8_t isScreenshot;
};

struct ReplayOutcome {
  std::uint64_t protocolFingerprint;
  std::uint64_t events;
  std::uint64_t effectsFed;
  std::uint64_t effectsRegenerated;
  std::uint64_t checkpoints;
  std::uint64_t screenshots;
  std::uint64_t mismatchTotal;
  ReplayMismatch mismatches[kMaxStoredReplayMismatches];
  PlatformError error;  // Success: the replay ran to the end; on an error the counters mean nothing
  // With a journal codec: the failed check of a refused record ("invalid journal bool span"...).
  std::string_view refusal;
};

// What the application's replay hook receives: the start notice (before the first event), one
// effect result with its blob, or the finish notice at the end of the journal.
struct ReplayFeed {
  enum class Notice : std::uint8_t { result = 0, start = 1, finish = 2 };
  Notice notice;
  const EffectResult* result;
  const std::uint8_t* blob;
  std::size_t blobLength;
};

// The platforms whose journals this build replays: its own. Linux and the null platform measure
// text with the same embedded fonts and code, so either may have recorded.
bool isReplayablePlatform(Text platformName) noexcept;

void replaySession(ReplayOutcome& outcome, RuntimeState& state, const HostDescriptor& descriptor,
                   const std::uint8_t* journal, std::size_t length, const ReplayOptions& options) noexcept;

// Prints what appMain prints for an outcome: the refusal line for a refused journal (172 to 178:
// "session replay refused <path>: <text>"), nothing more for another error, else the summary
// and the verdict. Answers the outcome's error, SessionReplayMismatch when checkpoints
// mismatched, or Success.
PlatformError reportReplayOutcome(const ReplayOutcome& outcome, Text journalPath) noexcept;

}  // namespace ui
