// A test-only journal writer: builds preambles, frames and the recorder's record payloads byte
// by byte, so tests can make journals (valid, damaged or hostile) without a recording run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ui/runtime/build_constants.h"
#include "ui/session_journal/journal_file.h"

namespace ui::journal_testing {

inline void putU8(std::string& s, std::uint8_t v) { s.push_back(static_cast<char>(v)); }
inline void putU16(std::string& s, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void putU32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void putU64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void putF32(std::string& s, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  putU32(s, bits);
}
inline void putText(std::string& s, std::string_view t) {
  putU32(s, static_cast<std::uint32_t>(t.size()));
  s.append(t);
}

inline std::uint64_t loadLittle64ForTest(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline std::string preamble(std::uint64_t format = kJournalFormatConstant) {
  std::string s(kJournalMagic);
  putU64(s, format);
  return s;
}

inline std::string frame(SessionRecordKind kind, std::string_view payload) {
  std::string s;
  putU8(s, static_cast<std::uint8_t>(kind));
  putU32(s, static_cast<std::uint32_t>(payload.size()));
  s.append(payload);
  return s;
}

struct Header {
  std::uint64_t protocol = kAutomationProtocolFingerprint;
  std::string platform = "null";
  std::string app = "orvane";
  std::uint64_t wallMs = 1'700'000'000'000;
  float width = 1180, height = 760;
  std::uint8_t chromeSource = 0;
};

inline std::string headerPayload(const Header& h = {}) {
  std::string s;
  putU64(s, h.protocol);
  putText(s, h.platform);
  putText(s, h.app);
  putU64(s, h.wallMs);
  putF32(s, h.width);
  putF32(s, h.height);
  putU8(s, h.chromeSource);
  return s;
}

inline std::string checkpointPayload(std::uint64_t ordinal, std::uint64_t frameIndex, std::uint64_t fingerprint) {
  std::string s;
  putU64(s, ordinal);
  putU64(s, frameIndex);
  putU64(s, fingerprint);
  return s;
}

inline std::string screenshotPayload(std::uint64_t ordinal, std::string_view label, float scale, std::uint64_t hash,
                                     std::uint64_t length) {
  std::string s;
  putU64(s, ordinal);
  putText(s, label);
  putF32(s, scale);
  putU64(s, hash);
  putU64(s, length);
  return s;
}

inline std::string endPayload(std::uint64_t events, std::uint64_t effects, std::uint64_t checkpoints,
                              std::uint64_t screenshots, std::uint64_t chrome) {
  std::string s;
  for (std::uint64_t v : {events, effects, checkpoints, screenshots, chrome}) putU64(s, v);
  return s;
}

inline std::string chromePayload(std::uint64_t windowId, std::uint8_t formFactor = 0, std::uint8_t tabs = 0) {
  std::string s;
  putU64(s, windowId);
  for (int i = 0; i < 8; ++i) putF32(s, static_cast<float>(i));
  putU8(s, formFactor);
  putU8(s, tabs);
  return s;
}

// An effect-result record of the compact form: the common part with every field zero except
// those given, then the kind's tail.
struct Effect {
  std::uint8_t kind = 1;
  std::uint64_t key = 7;
  std::string payload, stderrTail;
  std::uint8_t exitReason = 0;
  std::uint8_t imageOutcome = 0;
  std::uint64_t imageWidth = 0, imageHeight = 0;
  std::string imageBlobHash = std::string(16, '\0');
  std::uint64_t imageBlobLength = 0;
  std::uint8_t truncated = 0;
};

inline std::string effectPayload(const Effect& e) {
  std::string s;
  putU8(s, e.kind);
  putU64(s, e.key);
  putText(s, e.payload);
  putText(s, e.stderrTail);
  putU8(s, e.truncated);
  putU32(s, 0);  // dropped
  putU32(s, 0);  // code
  putU8(s, e.exitReason);
  s.append(2, '\0');   // output / stderr truncated
  putU16(s, 0);        // status
  s.append(4, '\0');   // fetch outcome, file op, file event, file outcome
  s.append(16, '\0');  // file total, mtime
  s.append(4, '\0');   // file exists, rejected, clipboard op, outcome
  s.append(9, '\0');   // timer stamp, outcome
  s.append(8, '\0');   // clock
  s.append(17, '\0');  // audio kind, position, duration
  s.append(2, '\0');   // playing, buffering
  s.append(24, '\0');  // file blob
  s.append(32, '\0');  // audio bands
  putU8(s, e.imageOutcome);
  putU64(s, e.imageWidth);
  putU64(s, e.imageHeight);
  s.append(e.imageBlobHash);
  putU64(s, e.imageBlobLength);
  s.append(5, '\0');   // channel kind, dropped total
  s.append(17, '\0');  // video kind, position, duration
  s.append(2, '\0');   // playing, buffering
  s.append(24, '\0');  // video width, height, token
  s.append(2, '\0');   // video source, handled
  s.append(9, '\0');   // pty kind, signal, dropped writes
  s.append(24, '\0');  // pty blob
  if (e.kind == 16) {
    putU8(s, 1);  // persist outcome none
    s.append(24, '\0');
  } else if (e.kind == 17) {
    s.append(24, '\0');
  } else if (e.kind == 18) {
    putU8(s, 0);
    putU8(s, 0);
    s.append(8 + 16 + 32, '\0');
  }
  return s;
}

}  // namespace ui::journal_testing
