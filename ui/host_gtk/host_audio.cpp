// Audio playback: one GStreamer playbin at a time, audio only, and the download of a streamed
// address into the caller's cache file.
//
// The pipeline's bus is watched on the UI thread's main context; each message becomes a media
// result with the playback generation it was watched under: the first async-done is "ready"
// (3), the pipeline reaching PLAYING 4, end of stream 5, buffering below 100 and at 100 6 and 7,
// an error 8. A reset removes the watch and raises the generation, so nothing of an earlier
// source is acted on. The sink is autoaudiosink, or a synchronised fakesink when no audio
// device reaches READY: playback then stays silent but its clock runs, so positions, the end
// and the spectrum behave as with sound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "platform/http/client.h"
#include "ui/host_gtk/internal/host_audio.h"
#include "platform/thread/thread_name.h"

namespace ui::host_gtk {
namespace {

constexpr guint kProgressIntervalMs = 500;
constexpr std::size_t kDownloadBlock = 65'536;
constexpr GstClockTime kPrerollWait = 10 * GST_SECOND;
// playbin's GstPlayFlags: audio and software volume, no video, subtitles or visualisation.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

bool gstreamerReady() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr) != FALSE;
  return ready;
}

std::uint64_t queryPositionMs(GstElement* pipeline) {
  gint64 position = 0;
  if (pipeline == nullptr || !gst_element_query_position(pipeline, GST_FORMAT_TIME, &position) || position < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(position) / 1'000'000u;
}

void refreshDuration(AudioState& a) {
  gint64 duration = 0;
  if (a.pipeline != nullptr && gst_element_query_duration(a.pipeline, GST_FORMAT_TIME, &duration) && duration > 0) {
    a.durationMs = static_cast<std::uint64_t>(duration) / 1'000'000u;
  }
}

void sendAudioEvent(Host& host, std::uint32_t state, std::uint64_t endedDurationMs = 0) {
  HostEvent e{};
  e.type = HostEventType::audio;
  e.windowId = 1;
  if (state == 2) {
    e.audioState = 2;
    e.positionMs = e.durationMs = endedDurationMs;
    e.timestampNs = monotonicNs();
    raise(host, e);
    return;
  }
  fillAudioStatus(host, e, state);
  raise(host, e);
}

void stopProgressTimer(AudioState& a) {
  if (a.progressTimerArmed && a.progressTimer != 0) g_source_remove(a.progressTimer);
  a.progressTimer = 0;
  a.progressTimerArmed = false;
}

gboolean onProgressTimer(gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (!host.audio->loaded) {
    host.audio->progressTimer = 0;
    host.audio->progressTimerArmed = false;
    return G_SOURCE_REMOVE;
  }
  sendAudioEvent(host, 1);
  return G_SOURCE_CONTINUE;
}

struct BusWatch {
  Host* host;
  std::uint64_t generation;
};

gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  const auto* watch = static_cast<const BusWatch*>(data);
  Host& host = *watch->host;
  AudioState& a = *host.audio;
  int code = 0;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
      if (!a.asyncDoneSeen) {
        code = 3;
      } else if (a.readyAfterSeek) {
        code = 9;  // the seek that readiness started is done
      }
      a.asyncDoneSeen = true;
      break;
    case GST_MESSAGE_STATE_CHANGED: {
      GstState old = GST_STATE_NULL, now = GST_STATE_NULL;
      gst_message_parse_state_changed(message, &old, &now, nullptr);
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(a.pipeline) && now == GST_STATE_PLAYING && old != now) code = 4;
      break;
    }
    case GST_MESSAGE_EOS: code = 5; break;
    case GST_MESSAGE_BUFFERING: {
      gint percent = 0;
      gst_message_parse_buffering(message, &percent);
      a.bufferingReported = true;
      code = percent < 100 ? 6 : 7;
      break;
    }
    case GST_MESSAGE_DURATION_CHANGED: refreshDuration(a); break;
    case GST_MESSAGE_ERROR: code = 8; break;
    default: break;
  }
  if (code != 0) handleMediaResult(host, code, watch->generation);
  return G_SOURCE_CONTINUE;
}

// autoaudiosink when it reaches READY (it has found a device), else a fakesink that keeps
// to the clock.
GstElement* makeAudioSink() {
  GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
  if (sink != nullptr && gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
    // autoaudiosink itself falls back to a fake sink that does not sync; count that as none.
    bool fake = false;
    if (GST_IS_BIN(sink)) {
      GstIterator* it = gst_bin_iterate_sinks(GST_BIN(sink));
      GValue item = G_VALUE_INIT;
      while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement* inner = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(inner);
        if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "fakesink") == 0) fake = true;
        g_value_reset(&item);
      }
      g_value_unset(&item);
      gst_iterator_free(it);
    }
    if (!fake) return sink;
  }
  if (sink != nullptr) {
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
  }
  GstElement* fake = gst_element_factory_make("fakesink", nullptr);
  if (fake != nullptr) g_object_set(fake, "sync", TRUE, nullptr);
  return fake;
}

// A playbin for the URI, its bus watched under the current generation; false when GStreamer or
// the elements are missing.
bool buildPipeline(Host& host, const std::string& uri) {
  AudioState& a = *host.audio;
  if (!gstreamerReady()) return false;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (playbin == nullptr) return false;
  GstElement* sink = makeAudioSink();
  if (sink == nullptr) {
    gst_object_unref(playbin);
    return false;
  }
  gst_object_ref_sink(playbin);
  g_object_set(playbin, "uri", uri.c_str(), "flags", kPlayFlagAudio | kPlayFlagSoftVolume, "audio-sink", sink, nullptr);
  if (audioSpectrumSupported()) {
    a.feed = std::make_shared<SpectrumFeed>();
    if (GstElement* tap = makeSpectrumTap(a.feed); tap != nullptr) g_object_set(playbin, "audio-filter", tap, nullptr);
  }
  a.pipeline = playbin;
  GstBus* bus = gst_element_get_bus(playbin);
  auto* watch = new BusWatch{&host, a.playbackGeneration};
  a.busWatch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, onBusMessage, watch,
                                      [](gpointer data) { delete static_cast<BusWatch*>(data); });
  gst_object_unref(bus);
  return true;
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the cache download ----

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

void makeParents(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = path.substr(0, slash);
  for (std::size_t at = folder.find('/', 1); ; at = folder.find('/', at + 1)) {
    ::mkdir(folder.substr(0, at).c_str(), 0755);  // an existing folder is fine
    if (at == std::string::npos) break;
  }
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void syncFolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The body into "<cache>.part"; true when it was read to its end, written whole and flushed,
// and the cancel flag stayed clear.
bool fetchInto(const std::string& address, const std::string& part, const std::atomic<bool>& cancel) {
  auto url = platform::http::parseUrl(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  platform::http::ClientConfig config;
  config.userAgent = "durezi-zad-audio-cache";
  auto client = platform::http::Client::create(config);
  if (!client) return false;
  platform::http::RequestOptions options;
  options.url = *url;
  options.openAbort = &cancel;
  auto request = client->open(options);
  if (!request) return false;
  auto head = (*request)->receiveHead();
  if (!head || (*head)->status != 200) return false;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string block(kDownloadBlock, '\0');
  bool complete = false;
  while (!cancel.load()) {
    auto n = (*request)->read(std::span<char>(block.data(), block.size()));
    if (!n) break;
    if (*n == 0) {
      complete = true;
      break;
    }
    if (!writeAll(fd, block.data(), *n)) break;
  }
  const bool flushed = complete && ::fsync(fd) == 0;
  ::close(fd);
  return flushed && !cancel.load();
}

void runDownload(std::string address, std::string cachePath, std::uint64_t expectedSize,
                 std::shared_ptr<std::atomic<bool>> cancel) {
  makeParents(cachePath);
  const std::string part = cachePath + ".part";
  removeQuietly(part);
  bool ok = fetchInto(address, part, *cancel);
  if (ok && expectedSize != 0) {
    struct stat st{};
    ok = ::stat(part.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == expectedSize;
  }
  // rename replaces the old copy in one step, so a reader sees the old file or the new one.
  if (ok && !cancel->load() && ::rename(part.c_str(), cachePath.c_str()) == 0) {
    syncFolderOf(cachePath);
    return;
  }
  removeQuietly(part);
}

void startDownload(AudioState& a, std::string_view address, std::string_view cachePath, std::uint64_t expectedSize) {
  a.downloadCancel = std::make_shared<std::atomic<bool>>(false);
  std::thread download(runDownload, std::string(address), std::string(cachePath), expectedSize, a.downloadCancel);
  platform::nameThread(download.native_handle(), "ui-audio-fetch");
  download.detach();
}

void applyVolume(AudioState& a) {
  // playbin takes 0 to 10; a gain outside that is kept as asked but applied at the nearest end.
  const gdouble gain = std::isfinite(a.volume) ? std::clamp(static_cast<gdouble>(a.volume), 0.0, 10.0) : 1.0;
  if (a.pipeline != nullptr) g_object_set(a.pipeline, "volume", gain, nullptr);
}

void seekPipeline(AudioState& a, std::uint64_t ms) {
  gst_element_seek_simple(a.pipeline, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                          static_cast<gint64>(ms) * GST_MSECOND);
}

void setPipelineState(AudioState& a, GstState state) {
  if (a.pipeline != nullptr) gst_element_set_state(a.pipeline, state);
}

// The local file as the current source: 0, or 2 when it cannot be prerolled.
int loadFile(Host& host, const std::string& path) {
  AudioState& a = *host.audio;
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  if (uri == nullptr) return 2;
  const std::string text(uri);
  g_free(uri);
  if (firstWindowWithHandle(host) == nullptr || !buildPipeline(host, text)) {
    resetAudio(host, false);
    return 2;
  }
  a.loaded = true;
  // A local file prerolls quickly; waiting for it tells a playable file from one that is not.
  if (gst_element_set_state(a.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
      gst_element_get_state(a.pipeline, nullptr, nullptr, kPrerollWait) == GST_STATE_CHANGE_FAILURE) {
    resetAudio(host, false);
    return 2;
  }
  return 0;
}

bool hasFactory(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

bool audioPlaybackAvailable() {
  static const bool available = gstreamerReady() && hasFactory("playbin");
  return available;
}

bool audioStreamingAvailable() {
  static const bool available = audioPlaybackAvailable() && hasFactory("souphttpsrc");
  return available;
}

void fillAudioStatus(Host& host, HostEvent& e, std::uint32_t state) {
  AudioState& a = *host.audio;
  e.type = HostEventType::audio;
  e.audioState = state;
  e.timestampNs = monotonicNs();
  if (state == 3) return;
  e.positionMs = queryPositionMs(a.pipeline);
  e.durationMs = a.durationMs;
  e.playing = a.playRequested ? 1 : 0;
  e.buffering = a.buffering ? 1 : 0;
}

void resetAudio(Host& host, bool cancelDownload) {
  AudioState& a = *host.audio;
  std::lock_guard lock(host.lifetime->mutex);
  stopProgressTimer(a);
  stopSpectrumAnalyser(host);
  ++a.playbackGeneration;
  if (a.busWatch != 0) g_source_remove(a.busWatch);
  a.busWatch = 0;
  if (a.pipeline != nullptr) {
    gst_element_set_state(a.pipeline, GST_STATE_NULL);
    gst_object_unref(a.pipeline);
  }
  a.pipeline = nullptr;
  a.feed.reset();
  if (cancelDownload && a.downloadCancel) a.downloadCancel->store(true);
  a.downloadCancel.reset();
  a.loaded = a.fromUrl = a.sessionReady = a.playRequested = a.buffering = false;
  a.readyAnnounced = a.playWhenReady = a.seekPending = a.asyncDoneSeen = a.readyAfterSeek = false;
  a.bufferingReported = false;
  a.volume = 1.0f;
  a.pendingSeekMs = 0;
  a.durationMs = 0;
}

void handleMediaResult(Host& host, int code, std::uint64_t generation) {
  AudioState& a = *host.audio;
  if (!a.loaded || generation != a.playbackGeneration) return;
  switch (code) {
    case 3:
      a.sessionReady = true;
      // A stream that prerolled without reporting its buffering has the data it needs.
      if (!a.bufferingReported) a.buffering = false;
      refreshDuration(a);
      if (a.volume != 1.0f) applyVolume(a);
      // A seek asked for before readiness: the ready event waits until it is done, so that it
      // reports the position the seek gave.
      if (a.seekPending) {
        seekPipeline(a, a.pendingSeekMs);
        a.readyAfterSeek = true;
      }
      if ((a.seekPending || a.playWhenReady) && a.playRequested && !a.buffering) setPipelineState(a, GST_STATE_PLAYING);
      a.playWhenReady = a.seekPending = false;
      if (!a.readyAnnounced && !a.readyAfterSeek) {
        a.readyAnnounced = true;
        sendAudioEvent(host, 0);
      }
      break;
    case 9:
      a.readyAfterSeek = false;
      if (!a.readyAnnounced) {
        a.readyAnnounced = true;
        sendAudioEvent(host, 0);
      }
      break;
    case 4:
    case 7:
      if (code == 7 && a.buffering && a.playRequested && a.sessionReady) setPipelineState(a, GST_STATE_PLAYING);
      if (a.buffering) {
        a.buffering = false;
        sendAudioEvent(host, 1);
      }
      break;
    case 5: {
      refreshDuration(a);
      const std::uint64_t duration = a.durationMs;
      resetAudio(host, false);  // a running download completes
      sendAudioEvent(host, 2, duration);
      break;
    }
    case 6:
      if (!a.buffering) {
        a.buffering = true;
        // A stream that runs dry waits paused until it has filled up again.
        if (a.sessionReady && a.playRequested) setPipelineState(a, GST_STATE_PAUSED);
        sendAudioEvent(host, 1);
      }
      break;
    case 2:
    case 8:
      resetAudio(host, true);
      sendAudioEvent(host, 3);
      break;
    default: break;
  }
}

int loadAudio(Host* host, std::string_view path) {
  if (host == nullptr) return 2;
  resetAudio(*host, true);
  if (!isRegularFile(std::string(path))) return 1;
  return loadFile(*host, std::string(path));
}

int loadAudioUrl(Host* host, std::string_view address, std::string_view cachePath, std::uint64_t expectedSize) {
  if (host == nullptr) return 2;
  resetAudio(*host, true);
  if (address.find("://") == std::string_view::npos) return 2;
  const std::string cache(cachePath);
  if (!cache.empty() && isRegularFile(cache)) {
    struct stat st{};
    const bool sizeMatches =
        expectedSize == 0 || (::stat(cache.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == expectedSize);
    if (sizeMatches && loadFile(*host, cache) == 0) return 1;
    removeQuietly(cache);
  }
  AudioState& a = *host->audio;
  if (firstWindowWithHandle(*host) == nullptr || !buildPipeline(*host, std::string(address))) {
    resetAudio(*host, false);
    return 2;
  }
  a.loaded = a.fromUrl = a.buffering = true;
  if (gst_element_set_state(a.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    resetAudio(*host, false);
    return 2;
  }
  if (!cache.empty()) startDownload(a, address, cache, expectedSize);
  return 0;
}

bool playAudio(Host* host) {
  if (host == nullptr || !host->audio->loaded) return false;
  AudioState& a = *host->audio;
  a.playRequested = true;
  if (a.sessionReady) {
    if (!a.buffering) setPipelineState(a, GST_STATE_PLAYING);
  } else {
    a.playWhenReady = true;
  }
  if (!a.progressTimerArmed) {
    a.progressTimer = g_timeout_add(kProgressIntervalMs, onProgressTimer, host);
    a.progressTimerArmed = true;
  }
  if (!a.spectrum && audioSpectrumSupported()) startSpectrumAnalyser(*host);
  return true;
}

bool pauseAudio(Host* host) {
  if (host == nullptr || !host->audio->loaded) return false;
  AudioState& a = *host->audio;
  a.playRequested = a.playWhenReady = false;
  if (a.sessionReady) setPipelineState(a, GST_STATE_PAUSED);
  stopProgressTimer(a);
  stopSpectrumAnalyser(*host);
  return true;
}

bool stopAudio(Host* host) {
  if (host == nullptr) return false;
  const bool loaded = host->audio->loaded;
  resetAudio(*host, true);
  return loaded;
}

bool seekAudio(Host* host, std::uint64_t positionMs) {
  if (host == nullptr || !host->audio->loaded) return false;
  AudioState& a = *host->audio;
  const std::uint64_t target = a.durationMs != 0 && positionMs > a.durationMs ? a.durationMs : positionMs;
  if (!a.sessionReady) {
    a.pendingSeekMs = target;
    a.seekPending = true;
    return true;
  }
  seekPipeline(a, target);
  return true;
}

bool setAudioVolume(Host* host, float gain) {
  if (host == nullptr || !host->audio->loaded) return false;
  host->audio->volume = gain;
  if (host->audio->sessionReady) applyVolume(*host->audio);
  return true;
}

}  // namespace ui::host_gtk
