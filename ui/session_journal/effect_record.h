// Effect-result records (journal frames of kind 3): the results of side effects the application
// requested during a session (process lines and exits, fetches, files, clipboard, timers,
// clocks, media, images, channels, terminals, the restored model, relational pages,
// credentials), read back for replay. Every record carries the whole common part; kinds 16, 17
// and 18 add a tail. Large contents live in the blob store and are referenced by hash and length.
//
// No part of this system writes effect results; the reader fixes what a writer must produce.
// decodeJournalEffect copies nothing: payload and stderr tail are views into the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/session_journal/blob_store.h"

namespace ui {

// 1 line ... 20 channel_source.
std::string_view effectKindName(std::uint8_t kind) noexcept;

struct EffectResult {
  std::uint8_t kind;
  std::uint64_t key;
  Text payload, stderrTail;
  bool truncated;
  std::uint32_t dropped, code;
  std::uint8_t exitReason;
  bool outputTruncated, stderrTruncated;
  std::uint16_t status;
  std::uint8_t fetchOutcome, fileOp, fileEvent, fileOutcome;
  std::uint64_t fileTotal, fileMtimeMs;
  bool fileExists, fileRejectedAdmission;
  std::uint8_t clipboardOp, clipboardOutcome;
  std::uint64_t timerTimestampNs;
  std::uint8_t timerOutcome;
  std::uint64_t clockWallMs;
  std::uint8_t audioKind;
  std::uint64_t audioPositionMs, audioDurationMs;
  bool audioPlaying, audioBuffering;
  BlobRef fileBlob;
  std::uint8_t audioBands[32];
  std::uint8_t imageOutcome;
  std::uint64_t imageWidth, imageHeight;
  BlobRef imageBlob;
  std::uint8_t channelKind;
  std::uint32_t channelDroppedTotal;
  std::uint8_t videoKind;
  std::uint64_t videoPositionMs, videoDurationMs;
  bool videoPlaying, videoBuffering;
  std::uint64_t videoWidth, videoHeight, videoToken;
  std::uint8_t videoSource;
  bool videoHandled;
  std::uint8_t ptyKind;
  std::uint32_t ptySignal, ptyDroppedWrites;
  BlobRef ptyBlob;
  // Tails: persist (16), db (17), credentials (18). Without its tail: persist outcome 1 (none),
  // credentials operation 1, all else 0.
  std::uint8_t persistOutcome;
  BlobRef persistBlob;
  BlobRef dbBlob;
  std::uint8_t credentialsOperation, credentialsOutcome;
  std::uint64_t credentialsSecretLength;
  std::uint8_t credentialsSalt[16];
  std::uint8_t credentialsDigest[32];
};

// JournalCorrupt for a kind outside 1 to 20, a field past the end, a bool other than 0 or 1, an
// enumeration out of range, or a byte more or less than the layout.
PlatformError decodeJournalEffect(const std::uint8_t* payload, std::size_t length, EffectResult* out) noexcept;

}  // namespace ui
