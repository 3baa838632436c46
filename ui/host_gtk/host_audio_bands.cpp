// The spectrum of what the host plays: a tap in playbin's audio filter (the stream converted to
// 32-bit float stereo at 48,000 Hz) mixes each buffer to mono into a SpectrumFeed; an analyser
// thread drains the feed into its 2,048-sample ring, analyses after every 1,024 new samples,
// clears the bands after 251 ms without samples, and every 40 ms posts its generation to the UI
// thread, which forwards the bands while playback runs, is not buffering and a window is on
// screen. Only our own playback is analysed, not the web views' sound.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "ui/host_gtk/internal/host_audio.h"
#include "platform/thread/thread_name.h"

namespace ui::host_gtk {
namespace {

// Also bounds the analyser's wait for samples, so its loop gets back to the stop flag within about
// this time even when no buffer arrives.
constexpr std::uint64_t kPostIntervalMs = 40;
constexpr std::uint64_t kSilenceAfterMs = 251;
// Half the ring: at 48,000 Hz this is about 21 ms of new sound, and successive analyses can share
// up to half their samples.
constexpr std::size_t kAnalyseEvery = 1'024;

// Called on GStreamer's streaming thread for each buffer that leaves the tap. It only reads, and
// passes the buffer on even when mapping fails, so playback doesn't depend on the spectrum.
GstPadProbeReturn onTapBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* feed = static_cast<std::shared_ptr<SpectrumFeed>*>(data)->get();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  // The caps filter in front of this probe fixes the layout: 8 bytes a frame, left at offset 0 and
  // right at 4. A buffer of 8,192 bytes is 1,024 frames.
  const std::size_t frames = map.size / (2 * sizeof(float));
  {
    std::lock_guard lock(feed->mutex);
    for (std::size_t i = 0; i < frames; ++i) {
      float left = 0, right = 0;
      std::memcpy(&left, map.data + i * 8, sizeof left);
      std::memcpy(&right, map.data + i * 8 + 4, sizeof right);
      feed->samples[feed->write] = (left + right) * 0.5f;
      feed->write = (feed->write + 1) % SpectrumFeed::kCapacity;
    }
    // The cap matters when the analyser falls behind: the oldest samples have been overwritten by
    // then, and only the newest kCapacity can still be read.
    feed->fresh = std::min(feed->fresh + frames, SpectrumFeed::kCapacity);
  }
  gst_buffer_unmap(buffer, &map);
  feed->arrived.notify_one();
  return GST_PAD_PROBE_OK;
}

// The analysis thread; it holds its own references and ends at the first turn after stop.
void runAnalyser(std::shared_ptr<AudioSpectrumShared> shared) {
  SpectrumTables tables;
  buildSpectrumTables(tables);
  SpectrumWork work;
  std::array<float, kSpectrumSize> ring{};
  std::size_t writeIndex = 0, newFrames = 0;
  bool silent = false;
  std::uint64_t lastPacket = monotonicMs(), lastPost = 0;
  std::uint8_t bands[kSpectrumBands] = {};
  // The reference stays valid because shared owns the feed, even after a reset has dropped the
  // host's pointer to it.
  SpectrumFeed& feed = *shared->feed;
  while (!shared->stop.load()) {
    std::size_t taken = 0;
    {
      std::unique_lock lock(feed.mutex);
      if (feed.fresh == 0) {
        // The wait releases the mutex so that the tap can write. Stopping doesn't signal this
        // condition, which is why the wait needs a time limit.
        feed.arrived.wait_for(lock, std::chrono::milliseconds(kPostIntervalMs), [&] { return feed.fresh > 0; });
      }
      taken = feed.fresh;
      // The oldest unread sample. The capacity is added first so that the unsigned subtraction
      // can't wrap when write is smaller than taken.
      std::size_t from = (feed.write + SpectrumFeed::kCapacity - taken) % SpectrumFeed::kCapacity;
      for (std::size_t i = 0; i < taken; ++i) {
        // If more than a ringful was taken, the later samples overwrite the earlier ones.
        // writeIndex ends on the oldest sample, where the analysis starts reading.
        ring[writeIndex] = feed.samples[from];
        writeIndex = (writeIndex + 1) % kSpectrumSize;
        from = (from + 1) % SpectrumFeed::kCapacity;
      }
      feed.fresh = 0;
    }
    const std::uint64_t now = monotonicMs();
    if (taken > 0) {
      lastPacket = now;
      newFrames += taken;
    }
    if (newFrames >= kAnalyseEvery) {
      // Works on the thread's own array, so the lock shared with the UI thread is held only for
      // the copy. A burst of 3,000 frames gives one analysis, as the count restarts at 0.
      analyseSpectrum(tables, ring.data(), writeIndex, work, bands);
      std::lock_guard lock(shared->lock);
      std::memcpy(shared->bands, bands, sizeof bands);
      silent = false;
      newFrames = 0;
    } else if (!silent && now - lastPacket >= kSilenceAfterMs) {
      // Keeps sound from before the gap out of the next analysis. The silent flag makes this
      // happen once per gap.
      ring.fill(0.0f);
      std::lock_guard lock(shared->lock);
      std::memset(shared->bands, 0, sizeof shared->bands);
      silent = true;
    }
    if (now - lastPost >= kPostIntervalMs) {
      postSpectrumMessage(*shared->lifetime, shared->generation);
      lastPost = now;
    }
  }
}

bool windowOnScreen(const WindowEntry& entry) {
  if (entry.window == nullptr || entry.hidden || !gtk_widget_get_visible(entry.window)) return false;
  GdkWindow* gdk = gtk_widget_get_window(entry.window);
  // A window with no GdkWindow yet counts as on screen; an iconified one doesn't.
  return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

}  // namespace

bool audioSpectrumSupported() {
  static const bool supported = [] {
    if (gst_init_check(nullptr, nullptr, nullptr) == FALSE) return false;
    for (const char* name : {"audioconvert", "audioresample", "capsfilter"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (factory == nullptr) return false;
      gst_object_unref(factory);
    }
    return true;
  }();
  return supported;
}

bool audioSpectrumAvailable() { return audioSpectrumSupported(); }

GstElement* makeSpectrumTap(const std::shared_ptr<SpectrumFeed>& feed) {
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (convert == nullptr || resample == nullptr || filter == nullptr) {
    for (GstElement* e : {convert, resample, filter}) {
      // The elements aren't in the bin yet, so releasing the bin wouldn't release them.
      if (e != nullptr) gst_object_unref(e);
    }
    gst_object_unref(bin);
    return nullptr;
  }
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,channels=2,rate=48000");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(bin), convert, resample, filter, nullptr);
  gst_element_link_many(convert, resample, filter, nullptr);
  GstPad* sink = gst_element_get_static_pad(convert, "sink");
  GstPad* src = gst_element_get_static_pad(filter, "src");
  // The ghost pads give the bin the ends playbin links to when it uses the bin as its audio
  // filter.
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", sink));
  gst_element_add_pad(bin, gst_ghost_pad_new("src", src));
  // The probe owns its own shared pointer, so the feed outlives a buffer still in flight while a
  // reset drops the host's copy.
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, onTapBuffer, new std::shared_ptr<SpectrumFeed>(feed),
                    [](gpointer data) { delete static_cast<std::shared_ptr<SpectrumFeed>*>(data); });
  gst_object_unref(sink);
  gst_object_unref(src);
  return bin;
}

void startSpectrumAnalyser(Host& host) {
  AudioState& a = *host.audio;
  if (!a.feed) return;  // the pipeline has no tap
  // Stamped on this analyser's posts, so that handleSpectrumMessage can tell them from those of an
  // earlier one.
  ++a.spectrumGeneration;
  auto shared = std::make_shared<AudioSpectrumShared>();
  shared->generation = a.spectrumGeneration;
  shared->lifetime = host.lifetime;
  shared->feed = a.feed;
  a.spectrum = shared;
  std::thread analyser(runAnalyser, std::move(shared));
  platform::nameThread(analyser.native_handle(), "ui-spectrum");
  analyser.detach();
}

// Doesn't wait for the thread, which may still post once or more. The cleared pointer, or the new
// generation after a restart, makes those posts count for nothing.
void stopSpectrumAnalyser(Host& host) {
  AudioState& a = *host.audio;
  ++a.spectrumGeneration;
  if (a.spectrum) a.spectrum->stop.store(true);
  a.spectrum.reset();
}

void handleSpectrumMessage(Host& host, std::uint64_t generation) {
  AudioState& a = *host.audio;
  if (!a.spectrum || a.spectrum->generation != generation || !a.loaded || !a.playRequested || a.buffering) return;
  for (auto& [id, entry] : host.windows) {
    if (!windowOnScreen(*entry)) continue;
    HostEvent e{};
    fillAudioStatus(host, e, 4);
    e.windowId = id;
    {
      std::lock_guard lock(a.spectrum->lock);
      std::memcpy(e.bands, a.spectrum->bands, sizeof e.bands);
    }
    // Raised after the bands lock is released and followed by a return: the receiver may pause or
    // stop playback, which clears a.spectrum. One post thus gives at most one event, for the first
    // window on screen.
    raise(host, e);
    return;
  }
}

}  // namespace ui::host_gtk
