// Sound capture against a PulseAudio daemon the test starts itself (a null sink and a sine
// source as the defaults, on a socket in a temporary folder, ended by its PID), and without any
// server; and the packet adapter's checks.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "ui/host_gtk/live_test_support.h"


namespace ui::host_gtk::testing_live {
namespace {

using namespace std::chrono_literals;

struct Packets {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AudioCapturePacket> all;
  std::vector<std::string> bytes;
  std::uint8_t answer = kCaptureGoOn;        // the answer to every packet
  std::function<void()> onSound;             // run on the capture thread for each sound packet

  static std::uint8_t receive(void* user, std::uint64_t tag, const AudioCapturePacket* p) {
    auto* self = static_cast<Packets*>(user);
    EXPECT_EQ(tag, 77u);
    {
      std::lock_guard lock(self->mutex);
      self->all.push_back(*p);
      self->bytes.emplace_back(p->bytes.view());
      self->changed.notify_all();
    }
    if (p->kind == 1 && self->onSound) self->onSound();
    return self->answer;
  }
  bool waitFor(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  std::size_t count(std::uint8_t kind) {
    std::size_t n = 0;
    for (const AudioCapturePacket& p : all) n += p.kind == kind ? 1 : 0;
    return n;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return all.size();
  }
};

class CaptureTest : public LivePlatform {
 protected:
  PlatformError start(std::uint8_t slot, std::uint32_t rate, std::uint8_t channels, Packets& packets) {
    const AudioCaptureCallback callback{Packets::receive, &packets, 77};
    return platform_.slots.startMicrophoneCapture(platform_.context, slot, AudioCaptureFormat{rate, channels},
                                                  &callback);
  }
  void stop(std::uint8_t slot) {
    ASSERT_EQ(platform_.slots.stopMicrophoneCapture(platform_.context, slot), PlatformError::Success);
  }
};

// A PulseAudio daemon of the test's own, with a null sink and a 440 Hz sine source. It ends by
// its PID with the test, and by itself 20 s after its last client should the test die first.
class PulseServer {
 public:
  PulseServer() {
    socket_ = dir_.file("native");
    // The socket comes last, so it appears only once the sink, the source and the defaults are
    // there: a client connecting as soon as it exists finds them.
    const std::string script = dir_.write(
        "script.pa", "load-module module-null-sink sink_name=quiet\n"
                     "load-module module-sine-source source_name=tone rate=48000 frequency=440\n"
                     "set-default-sink quiet\nset-default-source tone\n"
                     "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n");
    ::mkdir(dir_.file("home").c_str(), 0700);
    ::mkdir(dir_.file("run").c_str(), 0700);
    const std::string home = "HOME=" + dir_.file("home"), run = "XDG_RUNTIME_DIR=" + dir_.file("run");
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=20",
                                     "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = {home, run, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    struct stat st{};
    for (int i = 0; i < 500 && pid_ > 0 && ::stat(socket_.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~PulseServer() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool ready() const {
    struct stat st{};
    return pid_ > 0 && ::stat(socket_.c_str(), &st) == 0;
  }
  std::string address() const { return "unix:" + socket_; }

 private:
  testing_support::TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(CaptureTest, TheDefaultSourceDeliversSoundInPacketsTheRuntimeTakes) {
  PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  testing_support::ScopedEnv env("PULSE_SERVER", server.address().c_str());
  Packets packets;
  ASSERT_EQ(start(0, 48'000, 1, packets), PlatformError::Success);
  ASSERT_TRUE(packets.waitFor([&] { return packets.count(1) >= 6; })) << "sound packets";
  // A start replaces the slot's capture: the running one is stopped before the new one is
  // looked at, so a start with a format the runtime does not take leaves the slot idle.
  Packets refused;
  EXPECT_EQ(start(0, 44'100, 1, refused), PlatformError::AudioCaptureStartFailed);
  const std::size_t atRefusal = packets.size();
  EXPECT_EQ(start(0, 48'000, 3, refused), PlatformError::AudioCaptureStartFailed);
  EXPECT_EQ(start(2, 48'000, 1, refused), PlatformError::AudioCaptureStartFailed);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(packets.size(), atRefusal);  // nothing after the refused start returned
  stop(0);
  EXPECT_EQ(refused.size(), 0u);

  std::lock_guard lock(packets.mutex);
  ASSERT_EQ(packets.all.front().kind, 0);
  EXPECT_EQ(packets.count(0), 1u);
  EXPECT_EQ(packets.count(2), 0u);
  bool sound = false;
  for (std::size_t i = 1; i < packets.all.size(); ++i) {
    const AudioCapturePacket& p = packets.all[i];
    ASSERT_EQ(p.kind, 1);
    EXPECT_EQ(p.source, 0);
    EXPECT_EQ(p.sampleRate, 48'000u);
    EXPECT_EQ(p.channels, 1);
    EXPECT_LE(p.bytes.size, 3'840u);
    EXPECT_EQ(p.bytes.size, std::size_t{p.frameCount} * 2);
    EXPECT_EQ(p.frameCount, 1'920u);  // min(3,840 / 2, 48,000 / 20)
    EXPECT_NE(p.timestampNs, 0u);
    for (char c : packets.bytes[i]) sound |= c != 0;
  }
  EXPECT_TRUE(sound) << "every packet was silent";
}

TEST_F(CaptureTest, SystemAudioCapturesTheDefaultSinksMonitorInStereo) {
  PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  testing_support::ScopedEnv env("PULSE_SERVER", server.address().c_str());
  Packets packets;
  ASSERT_EQ(start(1, 16'000, 2, packets), PlatformError::Success);
  ASSERT_TRUE(packets.waitFor([&] { return packets.count(1) >= 2; }));
  stop(1);
  std::lock_guard lock(packets.mutex);
  EXPECT_EQ(packets.all.front().kind, 0);
  EXPECT_EQ(packets.all.back().source, 1);
  EXPECT_EQ(packets.all.back().frameCount, 800u);  // 16,000 / 20 frames per read
  EXPECT_EQ(packets.all.back().bytes.size, 3'200u);
}

TEST_F(CaptureTest, TheRuntimesEndAnswerEndsTheCaptureWithoutAnEndPacket) {
  PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  testing_support::ScopedEnv env("PULSE_SERVER", server.address().c_str());
  Packets packets;
  packets.onSound = [&] { packets.answer = kCaptureEnd; };  // the first sound packet is the last
  ASSERT_EQ(start(0, 48'000, 1, packets), PlatformError::Success);
  ASSERT_TRUE(packets.waitFor([&] { return packets.count(1) >= 1; }));
  std::this_thread::sleep_for(200ms);
  stop(0);
  std::lock_guard lock(packets.mutex);
  EXPECT_EQ(packets.count(0), 1u);
  EXPECT_EQ(packets.count(1), 1u) << "sound after the runtime ended the capture";
  EXPECT_EQ(packets.count(2), 0u);
}

TEST_F(CaptureTest, TeardownDuringACaptureWhoseCallbackPostsWakesEnds) {
  PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  testing_support::ScopedEnv env("PULSE_SERVER", server.address().c_str());
  // Each sound packet posts a wake from the capture thread, as a runtime relaying sound to its
  // UI thread does. One callback is held inside until teardown has begun, and posts its wake
  // only a little later, when the teardown is under way.
  std::atomic<bool> hold{false}, held{false}, tearingDown{false};
  Packets packets;
  packets.onSound = [&] {
    if (hold.exchange(false)) {
      {
        std::lock_guard lock(packets.mutex);
        held = true;
      }
      packets.changed.notify_all();
      while (!tearingDown.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
    }
    platform_.slots.wakeFromThread(platform_.context);
  };
  ASSERT_EQ(start(0, 48'000, 1, packets), PlatformError::Success);
  ASSERT_TRUE(packets.waitFor([&] { return packets.count(1) >= 3; })) << "sound packets";
  hold = true;
  ASSERT_TRUE(packets.waitFor([&] { return held.load(); })) << "a callback held";
  tearingDown = true;
  // The capture is stopped (the held callback finishing its post) before the lifetime lock is
  // taken; joining the capture thread under that lock would never return.
  teardownLinuxPlatform(context_);
  context_ = nullptr;
  const std::size_t atTeardown = packets.size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(packets.size(), atTeardown) << "the callback ran after teardown returned";
  EXPECT_EQ(packets.count(2), 0u);
}

// Host-level captures whose callback answers as the test says.
struct Answering {
  std::atomic<int> started{0}, sound{0}, ended{0};
  int answerToStart = 0;
  static int receive(void* user, int kind, std::uint32_t, std::uint32_t, std::uint8_t, std::uint64_t, std::uint32_t,
                     const std::uint8_t*, std::size_t) {
    auto* self = static_cast<Answering*>(user);
    (kind == 0 ? self->started : kind == 1 ? self->sound : self->ended)++;
    return kind == 0 ? self->answerToStart : 0;
  }
};

TEST_F(CaptureTest, ARestartStopsTheFirstCaptureAndAnAnswerOfOneEndsIt) {
  PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  testing_support::ScopedEnv env("PULSE_SERVER", server.address().c_str());
  Answering first, second, refusing;
  ASSERT_TRUE(startAudioCapture(host_, 0, 24'000, 1, Answering::receive, &first));
  for (int i = 0; i < 500 && first.sound.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(first.sound.load(), 0);
  ASSERT_TRUE(startAudioCapture(host_, 0, 24'000, 1, Answering::receive, &second));
  const int firstSound = first.sound.load();  // the first thread was joined by the restart
  for (int i = 0; i < 500 && second.sound.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(second.sound.load(), 0);
  EXPECT_EQ(first.sound.load(), firstSound);
  EXPECT_EQ(first.ended.load(), 0);
  // A callback that answers 1 to the start ends the capture before any sound.
  refusing.answerToStart = 1;
  ASSERT_TRUE(startAudioCapture(host_, 1, 24'000, 1, Answering::receive, &refusing));
  for (int i = 0; i < 500 && refusing.started.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(stopAudioCapture(host_, 1));
  EXPECT_EQ(refusing.started.load(), 1);
  EXPECT_EQ(refusing.sound.load(), 0);
  EXPECT_EQ(refusing.ended.load(), 0);
  EXPECT_FALSE(startAudioCapture(host_, 0, 24'000, 1, nullptr, &second));
  EXPECT_FALSE(stopAudioCapture(host_, 2));
  EXPECT_TRUE(stopAudioCapture(host_, 0));
  EXPECT_EQ(second.ended.load(), 0);
}

TEST_F(CaptureTest, WithoutAServerTheCallbackSeesOneEnd) {
  testing_support::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/orvane-pulse");
  Packets packets;
  ASSERT_EQ(start(0, 48'000, 1, packets), PlatformError::Success);
  ASSERT_TRUE(packets.waitFor([&] { return !packets.all.empty(); }));
  std::this_thread::sleep_for(100ms);
  stop(0);
  std::lock_guard lock(packets.mutex);
  ASSERT_EQ(packets.all.size(), 1u);
  EXPECT_EQ(packets.all[0].kind, 2);
  EXPECT_TRUE(packets.all[0].isFinal);
  EXPECT_EQ(packets.all[0].bytes.size, 0u);
}

TEST(CapturePacketAdapter, RelaysOnlyPacketsTheRuntimeTakes) {
  Packets packets;
  LinuxPlatformContext::CaptureRecord record{AudioCaptureCallback{Packets::receive, &packets, 77}, 1};
  const std::string sound(3'842, '\x01');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sound.data());
  struct Case {
    const char* name;
    int kind;
    std::uint32_t rate;
    std::uint8_t channels;
    std::uint32_t frames;
    std::size_t length;
    int want;
  };
  const Case kCases[] = {
      {"960 stereo frames", 1, 48'000, 2, 960, 3'840, 0},
      {"961 stereo frames", 1, 48'000, 2, 961, 3'844, 3},
      {"length not frames x channels x 2", 1, 48'000, 1, 100, 201, 3},
      {"44,100 Hz", 1, 44'100, 1, 100, 200, 3},
      {"3 channels", 1, 16'000, 3, 100, 600, 3},
      {"a start with bytes", 0, 24'000, 1, 1, 2, 3},
      {"a start", 0, 24'000, 1, 0, 0, 0},
      {"another kind is an end", 5, 16'000, 2, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayCapturePacket(&record, c.kind, 1, c.rate, c.channels, 9, c.frames, bytes, c.length), c.want);
  }
  EXPECT_EQ(relayCapturePacket(nullptr, 1, 0, 48'000, 1, 0, 1, bytes, 2), 1);
  LinuxPlatformContext::CaptureRecord empty{};
  EXPECT_EQ(relayCapturePacket(&empty, 1, 0, 48'000, 1, 0, 1, bytes, 2), 1);
  ASSERT_EQ(packets.all.size(), 3u);
  EXPECT_EQ(packets.all[0].kind, 1);
  EXPECT_EQ(packets.all[0].source, 1);
  EXPECT_EQ(packets.all[0].frameCount, 960u);
  EXPECT_EQ(packets.all[0].timestampNs, 9u);
  EXPECT_EQ(packets.bytes[0], sound.substr(0, 3'840));
  EXPECT_EQ(packets.all[1].kind, 0);
  EXPECT_EQ(packets.all[2].kind, 2);
  EXPECT_TRUE(packets.all[2].isFinal);
  // The runtime's answers 0 to 3 reach the host as 0, 2, 3, 1: only the runtime's end answer
  // (3) becomes the host's answer that ends a capture.
  for (const auto& [runtime, host] : {std::pair{0, 0}, {1, 2}, {2, 3}, {3, 1}}) {
    SCOPED_TRACE(runtime);
    packets.answer = static_cast<std::uint8_t>(runtime);
    EXPECT_EQ(relayCapturePacket(&record, 1, 0, 48'000, 1, 0, 1, bytes, 2), host);
  }
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
