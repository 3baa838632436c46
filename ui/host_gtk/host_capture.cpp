// Sound capture through the PulseAudio simple API, one thread per source: source 0 records the
// default source, source 1 the default sink's monitor ("@DEFAULT_MONITOR@"), both as signed
// 16-bit little-endian samples at the asked rate and channel count (the server converts). Each
// read takes min(maxFrames, rate / 20) frames, so the thread sees a stop within 50 ms of sound.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <vector>

#include "ui/host_gtk/internal/host_audio.h"
#include "platform/thread/thread_name.h"

namespace ui::host_gtk {
namespace {

constexpr std::size_t kMaxPacketBytes = 3'840;

bool validFormat(std::uint32_t rate, std::uint8_t channels) {
  return (rate == 16'000 || rate == 24'000 || rate == 48'000) && (channels == 1 || channels == 2);
}

int deliver(AudioCaptureShared& c, int kind, std::uint64_t timestampNs, std::uint32_t frames, const std::uint8_t* data,
            std::size_t bytes) {
  return c.callback(c.userData, kind, c.source, c.sampleRate, c.channels, timestampNs, frames, data, bytes);
}

void runCapture(std::shared_ptr<AudioCaptureShared> shared) {
  AudioCaptureShared& c = *shared;
  pa_sample_spec sampleFormat{};
  sampleFormat.format = PA_SAMPLE_S16LE;
  sampleFormat.rate = c.sampleRate;
  sampleFormat.channels = c.channels;
  const std::uint32_t maxFrames = static_cast<std::uint32_t>(kMaxPacketBytes / (2u * c.channels));
  const std::uint32_t frames = std::min(maxFrames, c.sampleRate / 20);
  const std::size_t bytes = static_cast<std::size_t>(frames) * c.channels * 2;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(bytes);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "durezi-zad", PA_STREAM_RECORD, c.source == 1 ? "@DEFAULT_MONITOR@" : nullptr,
                                    c.source == 1 ? "system audio" : "microphone", &sampleFormat, nullptr, &attr, &error);
  if (stream == nullptr) {
    if (!c.stop.load()) deliver(c, 2, 0, 0, nullptr, 0);
    return;
  }
  if (deliver(c, 0, 0, 0, nullptr, 0) == 1) c.stop.store(true);
  std::vector<std::uint8_t> buffer(bytes);
  while (!c.stop.load()) {
    if (pa_simple_read(stream, buffer.data(), bytes, &error) < 0) {
      if (!c.stop.load()) deliver(c, 2, 0, 0, nullptr, 0);
      break;
    }
    if (c.stop.load()) break;
    if (deliver(c, 1, monotonicNs(), frames, buffer.data(), bytes) == 1) c.stop.store(true);
  }
  pa_simple_free(stream);
}

void stopSlot(AudioCaptureSlot& slot) {
  if (slot.shared) slot.shared->stop.store(true);
  if (slot.thread.joinable()) slot.thread.join();
  slot.shared.reset();
}

}  // namespace

bool startAudioCapture(Host* host, std::uint32_t source, std::uint32_t sampleRate, std::uint8_t channels,
                       CapturePacketCallback callback, void* userData) {
  if (host == nullptr || source > 1 || callback == nullptr || !validFormat(sampleRate, channels)) return false;
  AudioCaptureSlot& slot = host->audio->captures[source];
  stopSlot(slot);
  auto shared = std::make_shared<AudioCaptureShared>();
  shared->source = source;
  shared->sampleRate = sampleRate;
  shared->channels = channels;
  shared->callback = callback;
  shared->userData = userData;
  slot.shared = shared;
  try {
    slot.thread = std::thread(runCapture, std::move(shared));
    platform::nameThread(slot.thread.native_handle(), "ui-capture");
  } catch (const std::system_error&) {
    slot.shared.reset();
    return false;
  }
  return true;
}

bool stopAudioCapture(Host* host, std::uint32_t source) {
  if (host == nullptr || source > 1) return false;
  stopSlot(host->audio->captures[source]);
  return true;
}

void stopAllCaptures(Host& host) {
  for (AudioCaptureSlot& slot : host.audio->captures) stopSlot(slot);
}

}  // namespace ui::host_gtk
