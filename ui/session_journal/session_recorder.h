// The session recorder: writes the session journal while the application runs. Start-up makes
// it when DUREZI_ZAD_SESSION_RECORD names a file (startSessionRecording: the preamble and the
// session header), the runtime's dispatch drives it through its LayerServices (each platform
// event staged before and committed after its handling, a checkpoint with the session
// fingerprint once per frame index, the end record after app_shutdown), and the end of the run
// seals it (finishSessionRecording).
//
// Recording never fails the application: the first failure stops it for good and prints
// "session recording failed and stopped: <reason> (the partial journal has no end record; replay
// will refuse it)" once on standard error; the journal then simply ends where the last complete
// write left it.
//
// Events nest: one staging level per dispatch depth (8 levels of 262,144 bytes), records written
// in the order their dispatches finish; events inside a widget action are not recorded, since
// replaying the action produces them again. UI thread only, no lock.
//
// The journal is created 0600. Bridge messages are recorded as they were sent, prompts and
// pasted text included; the secrets the application knows are masked before any byte is written
// (JournalSecretMask), so a replay reads the masked bytes.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/io_interface.h"
#include "ui/runtime/runtime_state.h"
#include "ui/session_journal/blob_store.h"
#include "ui/session_journal/event_record.h"
#include "ui/session_journal/journal_file.h"

namespace ui {

inline constexpr std::size_t kMaxSessionEventDepth = 8;
inline constexpr std::size_t kMaxPendingWindowChrome = 256;
inline constexpr std::size_t kRecorderRecordBytes = 1'024;
inline constexpr std::size_t kSessionIdentityBytes = 16;

// The journal file and how far it is written; writeJournalBytes is the recorder's writer.
struct JournalFileWriter {
  IoInterface io;
  int fd;
  std::uint64_t offset;
};
// Writes all bytes at the offset (repeating partial writes); the offset moves only on success.
PlatformError writeJournalBytes(void* writer, const std::uint8_t* bytes, std::size_t length) noexcept;

struct WindowChromeEntry {
  std::uint64_t windowId;
  float insets[4];   // top, right, bottom, left
  float buttons[4];  // x, y, width, height
  std::uint8_t formFactor;  // 0 to 2
  bool tabsProjected;
};

struct StagingLevel {
  std::uint64_t length;
  bool skip;
  std::uint64_t chromeCount;
  WindowChromeEntry chrome[kMaxPendingWindowChrome];
  // The frame head's 5 bytes, then the staged payload: a committed event goes out in one write.
  std::uint8_t area[kJournalFrameHeadBytes + kMaxSessionEventBytes];
};

// Masks, in place and keeping the length, every secret the application knows in bytes about
// to be written (each secret's bytes become '*'). The recorder knows no secrets itself: the
// application hands its masking down. Empty: nothing is masked.
struct JournalSecretMask {
  void* context = nullptr;
  void (*mask)(void* context, std::uint8_t* bytes, std::size_t length) noexcept = nullptr;
};

struct SessionRecorder {
  // The journal extension hook (recording plan, journal stage, journal codec); null: none, and
  // the built-in rules and compact layouts decide.
  ExtensionHook hook;
  void* writerContext;
  PlatformError (*write)(void* context, const std::uint8_t* bytes, std::size_t length);
  const BlobDirectory* blobs;  // set when the blob folder beside the journal could be prepared
  std::uint64_t journalBytes;  // frame heads and payloads written; the preamble is not counted
  std::uint64_t counts[kJournalCountKinds];
  std::uint64_t lastCheckpointFrame;
  std::uint64_t depth;
  std::uint64_t suppressingDepth;
  bool suppress;
  bool active, sealed, stopped;
  StagingLevel levels[kMaxSessionEventDepth];
  std::uint8_t record[kRecorderRecordBytes];
  // What the recorder owns when start-up made it.
  JournalFileWriter file;
  std::unique_ptr<BlobDirectory> ownedBlobs;
  // Applied to every event record's payload before it is written.
  JournalSecretMask secretMask;
  // The session's identity, fixed when recording starts (computeSessionIdentity); nothing in
  // the journal carries it, it names this recording for the rest of the run.
  std::array<std::uint8_t, kSessionIdentityBytes> sessionIdentity;
};

struct SessionRecorderDeleter {
  void operator()(SessionRecorder* recorder) const noexcept;  // closes the journal file
};
using SessionRecorderPtr = std::unique_ptr<SessionRecorder, SessionRecorderDeleter>;

struct SessionRecordingStart {
  IoInterface io;
  Text journalPath;  // DUREZI_ZAD_SESSION_RECORD
  Text platformName;  // the running platform's: "linux" or "null"
  Text appName;
  float windowWidth, windowHeight;  // the size the main window opens with
  const HostDescriptor* descriptor;  // its journal hooks; null: none
  JournalSecretMask secretMask;      // the application's masking of recorded bytes
};

// The recording start: creates (replacing) the journal, prepares the blob folder beside it,
// writes the preamble and the header, prints "session recording to <path>". Nothing (and the
// "session recording disabled: cannot create <path>: <error>" line) when the file cannot be
// made; nothing, silently, when memory runs out. The descriptor's journal extension hook
// (hooks.recordingPlan) goes to the recorder: its recording plan (recording_plan.h), journal
// stage and codec then decide.
SessionRecorderPtr startSessionRecording(const SessionRecordingStart& start) noexcept;

// The end of a run without error: the end record (nothing when already sealed), then, unless
// recording stopped, "session journal sealed: N events, E effect results, K checkpoints,
// S screenshots, B bytes". After a failed run nothing is written or said.
void finishSessionRecording(SessionRecorder* recorder, bool runSucceeded) noexcept;

// A recorder over a caller's writer, armed, nothing written yet (tests and benchmarks); hook:
// the journal extension hook, if any.
SessionRecorderPtr makeSessionRecorderForTesting(void* writerContext,
                                                 PlatformError (*write)(void*, const std::uint8_t*, std::size_t),
                                                 ExtensionHook hook = nullptr);

// A recording's identity: the first 16 bytes of the SHA-256 of the display name followed by the
// protocol fingerprint and the start wall clock in milliseconds (8 bytes each, little-endian).
std::array<std::uint8_t, kSessionIdentityBytes> computeSessionIdentity(Text displayName, std::uint64_t fingerprint,
                                                                      std::uint64_t wallMs) noexcept;

// Writes the session header record (33 + platform + application name bytes).
void writeSessionHeader(SessionRecorder& recorder, Text platformName, Text appName, std::uint64_t wallMs,
                        float windowWidth, float windowHeight) noexcept;

// The record operations; every failure becomes failRecording.
void failRecording(SessionRecorder& recorder, std::string_view reason) noexcept;
void writeJournalRecord(SessionRecorder& recorder, SessionRecordKind kind, const std::uint8_t* payload,
                        std::size_t length) noexcept;
void stageJournalEvent(SessionRecorder& recorder, const PlatformEvent& event) noexcept;
void commitJournalEvent(SessionRecorder& recorder) noexcept;
bool isCheckpointDue(const SessionRecorder& recorder, std::uint64_t frameIndex) noexcept;
void writeJournalCheckpoint(SessionRecorder& recorder, std::uint64_t frameIndex, std::uint64_t fingerprint) noexcept;
void writeJournalScreenshot(SessionRecorder& recorder, Text viewLabel, std::uint64_t pngHash, std::uint64_t pngLength,
                            float scale) noexcept;
void writeJournalEndRecord(SessionRecorder& recorder) noexcept;

// Fills the journal entries of the runtime's LayerServices (stage, commit, the checkpoint
// decision, the session fingerprint, checkpoint and end record); the recorder is the runtime
// state's journalRecorder.
void fillJournalLayerServices(LayerServices& services) noexcept;

}  // namespace ui
