// Audio playback and its spectrum on the real platform: WAV files the tests write, played by
// GStreamer into a synchronised fake sink when no sound device is there, and streamed addresses
// from a loopback HTTP server with the cache download beside them.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "ui/host_gtk/audio_spectrum.h"
#include "ui/host_gtk/internal/host_audio.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

// A 16-bit mono WAV at 48,000 Hz: a sine of that frequency at full scale, or silence for 0.
std::string wavBytes(double seconds, double frequency) {
  const std::uint32_t rate = 48'000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string out;
  // Writes the bytes low end first by shifting, as WAV needs, whatever the byte order of the
  // machine.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36. Two seconds are 96,000 frames, so 192,036.
  u32(36 + frames * 2);
  out += "WAVEfmt ";
  // Length of the format chunk's body; the fields after it are PCM, one channel, the sample rate,
  // bytes a second, bytes a frame and bits a sample.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = frequency > 0 ? std::sin(2 * std::numbers::pi * frequency * i / rate) : 0.0;
    // Scaling by 32,767 keeps both peaks inside 16 bits. The step through int16_t gives the two's
    // complement pattern: -1.0 becomes -32,767, written as 0x8001.
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
  }
  return out;
}

// True for a folder as well as a file. The tests poll it to follow the download thread, which
// reports nothing itself.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The bin centre of FFT bin 43 at 48,000 Hz with 2,048 points, inside band 16.
constexpr double kBin43 = 43 * 48'000.0 / 2'048;

// Drives playback through the platform's slots and judges it by the events that come back. It
// reaches into host_ only for what no event carries, such as the position while paused.
class AudioTest : public LivePlatform {
 protected:
  // No sound server of the desktop's: libpulse would otherwise try to reach or start one.
  testing_support::ScopedEnv noServer_{"PULSE_SERVER", "unix:/nonexistent/orvane-pulse"};
  testing_support::TempDir dir_;
  PlatformError load(const std::string& path) { return platform_.slots.loadAudio(platform_.context, Text(path)); }
  // Passes 0 as the expected size, which turns the size check off. On success pending becomes 1
  // for a stream and 0 when the cached copy was loaded.
  PlatformError loadUrl(const std::string& url, const std::string& cache, std::uint8_t* pending) {
    return platform_.slots.loadAudioUrl(platform_.context, Text(url), Text(cache), 0, pending);
  }
  // Asks the pipeline directly, because the progress timer is stopped during a pause. A source
  // must be loaded, or there is no pipeline to ask.
  std::uint64_t queryPositionForTest() {
    gint64 position = 0;
    gst_element_query_position(host_->audio->pipeline, GST_FORMAT_TIME, &position);
    return static_cast<std::uint64_t>(position) / 1'000'000u;
  }
  // A failed assertion here returns from this helper only; the calling test goes on.
  void play() { ASSERT_EQ(platform_.slots.playAudio(platform_.context), PlatformError::Success); }
  // Calls check every 20 ms on the loop until it answers true; then done.
  static void poll(std::function<bool()> check, std::function<void()> done) {
    // Both callbacks are copied into the timer's closure, so they outlive the call. What they
    // capture by reference must still live when the loop runs them. There is no limit on the
    // number of turns.
    after(20, [check, done] {
      if (check()) {
        done();
      } else {
        poll(check, done);
      }
    });
  }
};

// Keeps the payloads in order of arrival. The kinds are the states the host sends: 0 ready, 1
// status, 2 ended, 3 failed, 4 bands.
struct AudioEvents {
  std::vector<AudioPayload> all;
  std::vector<AudioPayload> of(std::uint8_t kind) const {
    std::vector<AudioPayload> out;
    for (const AudioPayload& p : all) {
      if (p.kind == kind) out.push_back(p);
    }
    return out;
  }
};

TEST_F(AudioTest, AWavIsReadyOnceThenReportsAGrowingPositionAndEndsAtItsDuration) {
  const std::string path = dir_.write("tone.wav", wavBytes(2.0, 440));
  AudioEvents events;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(load(path), PlatformError::Success);
      return;
    }
    if (e.eventKind() != PlatformEventKind::audio) return;
    events.all.push_back(e.payload.audio);
    // Playback starts from the first ready event only. A second one would still be recorded and
    // fail the count below.
    if (e.payload.audio.kind == 0 && events.of(0).size() == 1) play();
    if (e.payload.audio.kind == 2) quit();
  });
  ASSERT_EQ(events.of(0).size(), 1u);
  EXPECT_FALSE(events.of(0)[0].playing);
  EXPECT_NEAR(static_cast<double>(events.of(0)[0].durationMs), 2000, 30);
  const std::vector<AudioPayload> status = events.of(1);
  // The progress timer fires every 500 ms, so two seconds of sound leave room for the two reports
  // that a comparison needs.
  ASSERT_GE(status.size(), 2u);
  for (std::size_t i = 1; i < status.size(); ++i) EXPECT_GE(status[i].positionMs, status[i - 1].positionMs);
  EXPECT_GT(status.back().positionMs, status.front().positionMs);
  EXPECT_TRUE(status.back().playing);
  ASSERT_EQ(events.of(2).size(), 1u);
  // The end event is sent after the reset has cleared the state, so position and duration both
  // come from the value saved before it.
  EXPECT_EQ(events.of(2)[0].positionMs, events.of(2)[0].durationMs);
  EXPECT_EQ(events.of(2)[0].durationMs, events.of(0)[0].durationMs);
  EXPECT_TRUE(events.of(3).empty());
  // The end unloaded the source.
  EXPECT_EQ(platform_.slots.playAudio(platform_.context), PlatformError::InvalidAudioOptions);
}

TEST_F(AudioTest, APauseRightAfterPlaybackStartsHoldsThePosition) {
  const std::string path = dir_.write("tone.wav", wavBytes(3.0, 440));
  std::uint64_t atPause = 0, later = 0;
  bool paused = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(load(path), PlatformError::Success);
      // Still before readiness: load waits for the preroll, but the bus message that announces it
      // is handled only when the loop turns. The request is kept and carried out then.
      play();
      return;
    }
    // The first band event with the tone comes while the pipeline is still filling up after the
    // start.
    if (e.eventKind() != PlatformEventKind::audio || e.payload.audio.kind != 4 || paused) return;
    if (e.payload.audio.bands[12] < 200) return;  // 440 Hz lies in band 12
    // Set before the pause so that no later band event can enter this branch again.
    paused = true;
    ASSERT_EQ(platform_.slots.pauseAudio(platform_.context), PlatformError::Success);
    // Gives the pause 100 ms to take effect before the first reading; the second follows 500 ms
    // later.
    after(100, [&] {
      atPause = queryPositionForTest();
      after(500, [&] {
        later = queryPositionForTest();
        quit();
      });
    });
  });
  ASSERT_TRUE(paused);
  // Compared exactly: a pipeline that had gone on playing would have moved by about 500 ms.
  EXPECT_EQ(later, atPause);
}

TEST_F(AudioTest, LoadsRefuseFoldersMissingAndUnplayableFiles) {
  // A regular file, so it passes the path check and is refused only when the preroll fails. That
  // is why it gets a different error from the folder.
  const std::string junk = dir_.write("junk.wav", std::string(4'000, 'x'));
  ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0755), 0);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    void* c = platform_.context;
    const PlatformSlots& s = platform_.slots;
    EXPECT_EQ(load(dir_.file("folder")), PlatformError::AudioSourceNotFound);
    EXPECT_EQ(load(dir_.file("missing.wav")), PlatformError::AudioSourceNotFound);
    EXPECT_EQ(load(junk), PlatformError::AudioDecodeFailed);
    // After the failed loads nothing is loaded. Play and seek report that as an error, while
    // pause, stop and volume answer success.
    EXPECT_EQ(s.playAudio(c), PlatformError::InvalidAudioOptions);
    EXPECT_EQ(s.seekAudio(c, 10), PlatformError::InvalidAudioOptions);
    EXPECT_EQ(s.pauseAudio(c), PlatformError::Success);
    EXPECT_EQ(s.stopAudio(c), PlatformError::Success);
    EXPECT_EQ(s.setAudioVolume(c, 0.5f), PlatformError::Success);
    // Neither 0 nor 1, so the check below shows that a refused load leaves the caller's value
    // alone.
    std::uint8_t pending = 7;
    EXPECT_EQ(loadUrl("no-scheme/x.wav", "", &pending), PlatformError::InvalidAudioOptions);
    EXPECT_EQ(pending, 7);
    quit();
  });
}

TEST_F(AudioTest, ASeekBeforeReadinessWithoutPlayStartsThereAndStaysPaused) {
  const std::string path = dir_.write("long.wav", wavBytes(3.0, 440));
  AudioEvents events;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(load(path), PlatformError::Success);
      // Readiness hasn't been handled yet, so the target is only stored. The ready handler then
      // performs the seek and holds the ready event back until the seek is done, so that event
      // already reports about 2,000 ms.
      ASSERT_EQ(platform_.slots.seekAudio(platform_.context, 2'000), PlatformError::Success);
      return;
    }
    if (e.eventKind() != PlatformEventKind::audio) return;
    events.all.push_back(e.payload.audio);
    if (e.payload.audio.kind == 0) {
      // Paused where the seek put it: a while later the position has not moved.
      after(400, [this, &events] {
        EXPECT_NEAR(static_cast<double>(queryPositionForTest()), static_cast<double>(events.of(0)[0].positionMs), 30);
        play();
      });
    }
    // The first status report after play is enough; the end is accepted too, so the loop stops
    // either way.
    if (e.payload.audio.kind == 1 || e.payload.audio.kind == 2) quit();
  });
  ASSERT_EQ(events.of(0).size(), 1u);
  EXPECT_FALSE(events.of(0)[0].playing);
  EXPECT_NEAR(static_cast<double>(events.of(0)[0].positionMs), 2'000, 30);
  ASSERT_GE(events.all.size(), 2u);
  // Playback that had started again from the beginning would report a position well below this.
  EXPECT_GE(events.all.back().positionMs, 2'000u);
}

TEST_F(AudioTest, AStreamedAddressIsCachedWholeAndTheNextLoadPlaysTheCopy) {
  const std::string body = wavBytes(0.5, 440);
  testing_support::HttpServer server;
  server.setHandler([&](const testing_support::RecordedRequest&) {
    testing_support::ScriptedResponse r;
    r.headers = {{"Content-Type", "audio/x-wav"}};
    r.body = body;
    return r;
  });
  // Neither folder exists yet; the download has to create both.
  const std::string cache = dir_.file("cache/audio/a.wav");
  std::uint8_t firstPending = 0, secondPending = 1;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    ASSERT_EQ(loadUrl(server.url("/a.wav"), cache, &firstPending), PlatformError::Success);
    // The file gets this name by a rename after the whole body has been written, so its existence
    // means that the copy is complete.
    poll([&] { return exists(cache); }, [&] {
      // The same address again, but now the cache file exists and prerolls, so it is loaded as a
      // local file and nothing is pending.
      EXPECT_EQ(loadUrl(server.url("/a.wav"), cache, &secondPending), PlatformError::Success);
      quit();
    });
  });
  EXPECT_EQ(firstPending, 1);
  EXPECT_EQ(secondPending, 0);
  EXPECT_EQ(testing_support::TempDir::read(cache), body);
  EXPECT_FALSE(exists(cache + ".part"));
  // The pipeline and the download each make their own requests to the server. The user agent tells
  // the download's apart.
  bool cacheAgent = false;
  for (const auto& r : server.requests()) cacheAgent |= r.header("User-Agent") == "durezi-zad-audio-cache";
  EXPECT_TRUE(cacheAgent);
}

// Addresses play to their end whether their source reports buffering (http) or not (file).
TEST_F(AudioTest, StreamedAddressesPlayToTheirEnd) {
  const std::string body = wavBytes(0.8, 440);
  testing_support::HttpServer server;
  server.setHandler([&](const testing_support::RecordedRequest&) {
    testing_support::ScriptedResponse r;
    r.headers = {{"Content-Type", "audio/x-wav"}};
    r.body = body;
    return r;
  });
  const std::string local = dir_.write("local.wav", body);
  // Both go through the address path, even the file, and the empty cache path means no download
  // starts. A source that never reports buffering must have its initial buffering flag cleared at
  // readiness, or playback would not start.
  for (const std::string& address : {server.url("/s.wav"), "file://" + local}) {
    SCOPED_TRACE(address);
    AudioEvents events;
    run([&](const PlatformEvent& e) {
      if (e.eventKind() == PlatformEventKind::app_start) {
        std::uint8_t pending = 0;
        ASSERT_EQ(loadUrl(address, "", &pending), PlatformError::Success);
        EXPECT_EQ(pending, 1);
        play();  // before readiness: playback starts when the stream is ready
        return;
      }
      if (e.eventKind() != PlatformEventKind::audio) return;
      events.all.push_back(e.payload.audio);
      if (e.payload.audio.kind == 2 || e.payload.audio.kind == 3) quit();
    }, 20'000);
    ASSERT_EQ(events.of(0).size(), 1u);
    // The play request came before readiness, so the ready event already reports it.
    EXPECT_TRUE(events.of(0)[0].playing);
    ASSERT_EQ(events.of(2).size(), 1u);
    EXPECT_NEAR(static_cast<double>(events.of(2)[0].durationMs), 800, 30);
    EXPECT_TRUE(events.of(3).empty());
  }
}

TEST_F(AudioTest, StoppingDuringASlowDownloadLeavesNoPartFile) {
  const std::string body = wavBytes(4.0, 440);
  testing_support::HttpServer server;
  server.setHandler([&](const testing_support::RecordedRequest&) {
    testing_support::ScriptedResponse r;
    r.body = body;
    // The body is 384,044 bytes, so 47 pieces; at 50 ms each the transfer takes over two seconds,
    // long enough to stop it midway.
    r.pieceSize = 8'192;
    r.pieceDelay = std::chrono::milliseconds(50);
    return r;
  });
  const std::string cache = dir_.file("slow.wav");
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    std::uint8_t pending = 0;
    ASSERT_EQ(loadUrl(server.url("/slow.wav"), cache, &pending), PlatformError::Success);
    // Waits for the part file first, so that the stop meets a download that has really begun
    // writing.
    poll([&] { return exists(cache + ".part"); }, [&] {
      EXPECT_EQ(platform_.slots.stopAudio(platform_.context), PlatformError::Success);
      // Stopping only raises the cancel flag. The detached thread removes the part file when it
      // next looks at the flag, so the removal has to be waited for.
      poll([&] { return !exists(cache + ".part"); }, [&] { quit(); });
    });
  });
  EXPECT_FALSE(exists(cache + ".part"));
  // The rename needs a complete body and a clear cancel flag, so the final name never appears.
  EXPECT_FALSE(exists(cache));
}

TEST_F(AudioTest, AVolumeSetBeforeReadinessIsAppliedThenAndStaleResultsChangeNothing) {
  const std::string path = dir_.write("tone.wav", wavBytes(1.0, 440));
  gdouble applied = 0;
  bool stillLoaded = false;
  // Counts end and failure events, which is what the two stale results below would cause if they
  // were accepted.
  std::size_t endings = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      EXPECT_EQ(platform_.slots.setAudioVolume(platform_.context, 0.5f), PlatformError::Success);  // forgotten
      ASSERT_EQ(load(path), PlatformError::Success);
      // The earlier gain had no source to belong to, and each load starts again at 1.
      EXPECT_EQ(host_->audio->volume, 1.0f);
      ASSERT_EQ(platform_.slots.setAudioVolume(platform_.context, 0.25f), PlatformError::Success);
      return;
    }
    if (e.eventKind() != PlatformEventKind::audio) return;
    if (e.payload.audio.kind == 2 || e.payload.audio.kind == 3) ++endings;
    if (e.payload.audio.kind != 0) return;
    // Read inside the ready event, because the stored gain is applied just before that event is
    // sent.
    g_object_get(host_->audio->pipeline, "volume", &applied, nullptr);
    // Results of an earlier source's generation are ignored.
    const std::uint64_t old = host_->audio->playbackGeneration - 1;
    // Code 5 would end playback and 8 would fail it; with the older generation both return before
    // touching the state.
    handleMediaResult(*host_, 5, old);
    handleMediaResult(*host_, 8, old);
    stillLoaded = host_->audio->loaded;
    quit();
  });
  EXPECT_DOUBLE_EQ(applied, 0.25);
  EXPECT_TRUE(stillLoaded);
  EXPECT_EQ(endings, 0u);
}

TEST_F(AudioTest, ACachedCopyOfTheWrongSizeIsFetchedAgain) {
  const std::string body = wavBytes(0.3, 440);
  testing_support::HttpServer server;
  server.setHandler([&](const testing_support::RecordedRequest&) {
    testing_support::ScriptedResponse r;
    r.body = body;
    return r;
  });
  // A playable copy, but not of the size the caller expects.
  const std::string cache = dir_.write("b.wav", wavBytes(0.2, 220));
  std::uint8_t pending = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    // The expected size is that of 0.3 s, 28,844 bytes, while the copy holds 0.2 s, 19,244 bytes.
    // The load therefore deletes the copy and streams, which is why pending is 1.
    ASSERT_EQ(platform_.slots.loadAudioUrl(platform_.context, Text(server.url("/b.wav")), Text(cache), body.size(),
                                           &pending),
              PlatformError::Success);
    // Compares the contents, since a file of this name was there from the start. It is absent
    // between the deletion and the rename, hence the check that it exists.
    poll([&] { return exists(cache) && testing_support::TempDir::read(cache) == body; }, [&] { quit(); });
  });
  EXPECT_EQ(pending, 1);
  EXPECT_FALSE(exists(cache + ".part"));
}

// Calls the analysis directly, with no pipeline or thread, so the expected values are exact.
TEST(SpectrumAnalysis, BandsCoverTheirBinsAndASineAtABinCentreReadsFullScale) {
  SpectrumTables tables;
  buildSpectrumTables(tables);
  struct Band {
    std::size_t band, lo, hi;
  };
  // Each row is a band with its first and last FFT bin. Bands 1 and 2 share bin 3: at the low end
  // a band is narrower than a bin, which is 23.4 Hz wide.
  for (const Band& b : {Band{0, 2, 2}, Band{1, 3, 3}, Band{2, 3, 3}, Band{7, 8, 9}, Band{16, 39, 45}, Band{31, 571, 682}}) {
    SCOPED_TRACE(b.band);
    EXPECT_EQ(tables.lo[b.band], b.lo);
    EXPECT_EQ(tables.hi[b.band], b.hi);
  }
  std::vector<float> ring(kSpectrumSize);
  SpectrumWork work;
  std::uint8_t bands[kSpectrumBands];
  // The ring is read from the write index on, so a rotated ring gives the same answer.
  for (const std::size_t writeIndex : {std::size_t{0}, std::size_t{777}}) {
    for (std::size_t k = 0; k < kSpectrumSize; ++k) {
      // The phase follows k, not the place in the ring, so both rotations hold the same signal. At
      // this frequency exactly 43 periods fit into the 2,048 samples.
      ring[(writeIndex + k) % kSpectrumSize] = static_cast<float>(std::sin(2 * std::numbers::pi * kBin43 * static_cast<double>(k) / 48'000));
    }
    analyseSpectrum(tables, ring.data(), writeIndex, work, bands);
    EXPECT_EQ(bands[16], 255);
    EXPECT_LT(bands[10], 100);
    EXPECT_LT(bands[25], 100);
  }
  std::fill(ring.begin(), ring.end(), 0.0f);
  analyseSpectrum(tables, ring.data(), 0, work, bands);
  for (std::size_t j = 0; j < kSpectrumBands; ++j) EXPECT_EQ(bands[j], 0) << j;
  // 512 is the magnitude that counts as full scale. Levels run from -60 dB at 0 to 0 dB at 255,
  // and anything outside, zero included, is held at the nearer end.
  EXPECT_EQ(spectrumBandLevel(512.0), 255);
  EXPECT_EQ(spectrumBandLevel(0.512), 0);  // -60 dB
  EXPECT_EQ(spectrumBandLevel(0.0), 0);
  EXPECT_EQ(spectrumBandLevel(1e9), 255);
  EXPECT_EQ(spectrumBandLevel(512.0 * std::pow(10.0, -30.0 / 20)), 128);  // -30 dB: 127.5 rounds up
}

// Adds to the audio fixture a way to play a file to its end and keep only the band events.
class SpectrumTest : public AudioTest {
 protected:
  // Plays the file and gathers its spectrum events until the end.
  std::vector<AudioPayload> spectrumOf(const std::string& path) {
    std::vector<AudioPayload> bands;
    run([&](const PlatformEvent& e) {
      if (e.eventKind() == PlatformEventKind::app_start) {
        EXPECT_EQ(load(path), PlatformError::Success);
        play();
        return;
      }
      if (e.eventKind() != PlatformEventKind::audio) return;
      if (e.payload.audio.kind == 4) bands.push_back(e.payload.audio);
      // A failure ends the loop as well, so a source that breaks off leaves a short list instead
      // of a hanging run.
      if (e.payload.audio.kind == 2 || e.payload.audio.kind == 3) quit();
    });
    return bands;
  }
};

TEST_F(SpectrumTest, AFullScaleSineReadsFullScaleInItsBand) {
  // Missing converter elements fail the test here, since without them no band event would ever
  // come.
  ASSERT_TRUE(audioSpectrumAvailable());
  const std::vector<AudioPayload> events = spectrumOf(dir_.write("sine.wav", wavBytes(1.5, kBin43)));
  ASSERT_FALSE(events.empty());
  std::uint8_t peak = 0;
  for (const AudioPayload& p : events) {
    peak = std::max(peak, p.bands[16]);
    EXPECT_TRUE(p.playing);
    // Other bands are checked only once this one reads full. Before that the ring may be partly
    // empty, and the abrupt start of the tone spreads into other bands.
    if (p.bands[16] == 255) {
      EXPECT_LT(p.bands[3], 100);
    }
  }
  EXPECT_EQ(peak, 255);
}

TEST_F(SpectrumTest, SilenceReadsZeroInEveryBand) {
  // Frequency 0 still delivers samples, all of them zero, so this goes through the analysis and
  // not through the clearing after a gap.
  const std::vector<AudioPayload> events = spectrumOf(dir_.write("silence.wav", wavBytes(1.0, 0)));
  // Without this the loop below would pass with nothing to check.
  ASSERT_FALSE(events.empty());
  for (const AudioPayload& p : events) {
    for (std::size_t j = 0; j < kSpectrumBands; ++j) ASSERT_EQ(p.bands[j], 0) << j;
  }
}

TEST_F(SpectrumTest, PauseThenPlayStartsANewAnalyserAndTheOldOnesPostsAreIgnored) {
  const std::string path = dir_.write("sine.wav", wavBytes(3.0, kBin43));
  std::size_t spectrumEvents = 0;
  std::uint64_t first = 0, second = 0;
  std::size_t afterOld = 0, afterNew = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(load(path), PlatformError::Success);
      play();
      return;
    }
    // Only the first band event runs the scenario. The direct call further down raises another
    // event inside this handler, and that one is just counted.
    if (e.eventKind() != PlatformEventKind::audio || e.payload.audio.kind != 4 || first != 0) {
      if (e.eventKind() == PlatformEventKind::audio && e.payload.audio.kind == 4) ++spectrumEvents;
      return;
    }
    ++spectrumEvents;
    first = host_->audio->spectrum->generation;
    ASSERT_EQ(platform_.slots.pauseAudio(platform_.context), PlatformError::Success);
    // The pause drops the analyser at once, without waiting for its thread to end.
    EXPECT_EQ(host_->audio->spectrum, nullptr);
    play();
    ASSERT_NE(host_->audio->spectrum, nullptr);
    // Both the stop and the new start raise the counter, so this is two above the first.
    second = host_->audio->spectrum->generation;
    const std::size_t before = spectrumEvents;
    handleSpectrumMessage(*host_, first);  // a late post of the stopped analyser
    afterOld = spectrumEvents - before;
    // Runs on the same thread and raises its event before it returns, so the count can be read on
    // the next line.
    handleSpectrumMessage(*host_, second);
    afterNew = spectrumEvents - before;
    quit();
  });
  EXPECT_GT(second, first);
  EXPECT_EQ(afterOld, 0u);
  EXPECT_EQ(afterNew, 1u);
}

TEST_F(SpectrumTest, BandsReachTheRuntimeOnlyWhileAWindowIsOnScreenAndNothingBuffers) {
  const std::string path = dir_.write("sine.wav", wavBytes(3.0, kBin43));
  std::size_t spectrumEvents = 0, whileBuffering = 0, whileHidden = 0, afterShown = 0;
  bool checked = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(load(path), PlatformError::Success);
      play();
      return;
    }
    if (e.eventKind() != PlatformEventKind::audio || e.payload.audio.kind != 4) return;
    ++spectrumEvents;
    if (checked) return;
    // Set before the direct call, so that an event raised by it could not start the scenario a
    // second time.
    checked = true;
    const std::uint64_t generation = host_->audio->spectrum->generation;
    std::size_t before = spectrumEvents;
    // Set by hand, as no real source runs dry here, and cleared again before the loop turns, so
    // playback itself is not affected.
    host_->audio->buffering = true;
    handleSpectrumMessage(*host_, generation);
    whileBuffering = spectrumEvents - before;
    host_->audio->buffering = false;
    ASSERT_EQ(platform_.slots.hideWindow(platform_.context, 1), PlatformError::Success);
    // Counted afresh after hiding and captured by value, since this local is gone when the timer
    // fires. In 300 ms the analyser posts about seven times.
    before = spectrumEvents;
    // The analyser goes on posting; none of it reaches the runtime while the window is hidden.
    after(300, [&, before] {
      whileHidden = spectrumEvents - before;
      ASSERT_EQ(platform_.slots.showWindow(platform_.context, 1), PlatformError::Success);
      const std::size_t shown = spectrumEvents;
      // Showing the window is enough: the analyser never stopped, so its next posts get through
      // again.
      after(800, [&, shown] {
        afterShown = spectrumEvents - shown;
        quit();
      });
    });
  });
  EXPECT_EQ(whileBuffering, 0u);
  EXPECT_EQ(whileHidden, 0u);
  EXPECT_GT(afterShown, 0u);
}

TEST_F(SpectrumTest, BandsClearOnceNoSamplesHaveArrivedFor250Ms) {
  const std::string path = dir_.write("sine.wav", wavBytes(3.0, kBin43));
  std::vector<AudioPayload> afterStall;
  bool stalled = false, collecting = false;
  // Counts only events with the tone in band 16, as weaker ones return before the increment. The
  // fifth triggers the stall.
  int toneEvents = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(load(path), PlatformError::Success);
      play();
      return;
    }
    if (e.eventKind() != PlatformEventKind::audio || e.payload.audio.kind != 4) return;
    if (collecting) afterStall.push_back(e.payload.audio);
    // Once playback runs steadily (a few events with the tone), the stream stops delivering, as
    // a stalled source would, while the analyser runs on.
    if (stalled || e.payload.audio.bands[16] < 200 || ++toneEvents < 5) return;
    stalled = true;
    // Goes around pauseAudio, which would stop the analyser. The play request stays set, so band
    // events are still forwarded while no samples arrive.
    gst_element_set_state(host_->audio->pipeline, GST_STATE_PAUSED);
    // Longer than the 251 ms gap plus a few posts, so every event gathered from here on should
    // come after the clearing.
    after(400, [&] {
      collecting = true;
      after(500, [&] { quit(); });
    });
  });
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(afterStall.empty());
  for (const AudioPayload& p : afterStall) {
    for (std::size_t j = 0; j < kSpectrumBands; ++j) ASSERT_EQ(p.bands[j], 0) << j;
  }
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
