// The two 64-bit identifiers a build writes into what it records, so that a reader can tell
// whether a journal or an automation peer speaks its language.
//
// - kJournalFormatConstant follows the session journal's preamble magic. It names the layout of
//   every journal record payload: whoever changes any payload layout changes it, and a replay
//   refuses a journal that carries another value.
// - kAutomationProtocolFingerprint is written into the session header and onto the automation
//   status text's ready line. Replay refuses a journal recorded by a build whose automation
//   protocol (commands, texts, fingerprints of the accessibility text) differs.
//
// The two are distinct by design; neither is derived from the other.
#pragma once

#include <cstdint>

namespace ui {

inline constexpr std::uint64_t kJournalFormatConstant = 0x4a52'4e4c'0001'0001ull;
inline constexpr std::uint64_t kAutomationProtocolFingerprint = 0x9d3c'61a7'f05e'24b9ull;

static_assert(kJournalFormatConstant != kAutomationProtocolFingerprint);

}  // namespace ui
