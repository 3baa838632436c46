// The host's audio state: playback through a GStreamer playbin, the cache download, the
// spectrum analyser fed by a tap in playbin's audio filter, and the two capture slots.
//
// Threads: the playback state is the UI thread's (bus messages are watched on the UI thread's
// main context). The download thread shares only its cancel flag; the spectrum thread shares
// AudioSpectrumShared and the feed; each capture thread its AudioCaptureShared.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ui/host_gtk/audio_spectrum.h"
#include "ui/host_gtk/internal/host_internal.h"

namespace ui::host_gtk {

// Samples of the playing stream, mixed to mono by the tap on a streaming thread and taken by the
// analyser. Fixed size: the tap overwrites the oldest when the analyser falls behind.
struct SpectrumFeed {
  static constexpr std::size_t kCapacity = 16'384;
  std::mutex mutex;
  std::condition_variable arrived;
  std::array<float, kCapacity> samples{};
  std::size_t write = 0;  // next slot
  std::size_t fresh = 0;  // samples the analyser has not taken, at most kCapacity
};

struct AudioSpectrumShared {
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards bands
  std::uint8_t bands[kSpectrumBands] = {};
  std::uint64_t generation = 0;
  std::shared_ptr<HostLifetime> lifetime;
  std::shared_ptr<SpectrumFeed> feed;
};

struct AudioCaptureShared {
  std::atomic<bool> stop{false};
  std::uint32_t source = 0;
  std::uint32_t sampleRate = 48'000;
  std::uint8_t channels = 1;
  CapturePacketCallback callback = nullptr;
  void* userData = nullptr;
};

struct AudioCaptureSlot {
  std::shared_ptr<AudioCaptureShared> shared;
  std::thread thread;
};

struct AudioState {
  std::uint64_t playbackGeneration = 0;
  bool loaded = false, fromUrl = false, sessionReady = false, playRequested = false, buffering = false;
  bool readyAnnounced = false, playWhenReady = false, seekPending = false, progressTimerArmed = false;
  bool asyncDoneSeen = false;
  bool readyAfterSeek = false;
  bool bufferingReported = false;  // the pipeline has posted a buffering level  // the ready event waits for the seek readiness started
  float volume = 1.0f;
  std::uint64_t pendingSeekMs = 0;
  std::uint64_t durationMs = 0;
  guint progressTimer = 0;
  GstElement* pipeline = nullptr;
  guint busWatch = 0;
  std::shared_ptr<std::atomic<bool>> downloadCancel;
  std::shared_ptr<SpectrumFeed> feed;  // the tap of the current pipeline
  std::shared_ptr<AudioSpectrumShared> spectrum;
  std::uint64_t spectrumGeneration = 0;
  AudioCaptureSlot captures[2];
};

// host_audio.cpp
void resetAudio(Host& host, bool cancelDownload);
// A playback result, on the UI thread: 3 ready, 4 playing, 5 end, 6 buffering started, 7
// buffering ended, 8 error. Results of another generation are ignored.
void handleMediaResult(Host& host, int code, std::uint64_t generation);
// Status fields (position, duration, playing, buffering) of an audio event of that state.
void fillAudioStatus(Host& host, HostEvent& event, std::uint32_t state);

// host_audio_bands.cpp
bool audioSpectrumSupported();
void startSpectrumAnalyser(Host& host);
void stopSpectrumAnalyser(Host& host);
void handleSpectrumMessage(Host& host, std::uint64_t generation);
// The audio filter of a playbin whose samples go to feed; null when it cannot be built.
GstElement* makeSpectrumTap(const std::shared_ptr<SpectrumFeed>& feed);

// host_capture.cpp
void stopAllCaptures(Host& host);

}  // namespace ui::host_gtk
