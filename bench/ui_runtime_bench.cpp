// The UI runtime's hot set-up and formatting paths:
// - initRuntimeState on a fresh (zero-filled, untouched) block against the least work that gives
//   the same block: the words an initialised block holds that a fresh one does not (found once
//   before the loop) stored into a fresh block; the memset of the whole block is kept beside
//   them as the cost of touching every page;
// - one 8-field JSON log line formatted into its 4,096-byte buffer against fmt::format_to of the
//   same text, with the allocations of each;
// - the file sink's append of that record to "durezi-zad.jsonl" in a folder four levels below
//   the temporary folder (as the application's log folder lies), against an open with O_APPEND,
//   one write of the same line and a close: the least a record costs when every record opens and
//   closes the file;
// - a 4,000 x 3,000 JPEG decoded to a 262,144-pixel budget (sized while loading) against the same
//   image decoded whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "bench/allocation_counter.h"
#include "ui/image/image_decode.h"
#include "ui/runtime/log.h"
#include "ui/runtime/runtime_state.h"

namespace {

ui::RuntimeOptions benchOptions() {
  ui::RuntimeOptions o{};
  o.maxImagePixelBytes = ui::kMinImagePixelBytes;
  o.platform.name = ui::Text("null");
  return o;
}

void BM_InitRuntimeStateFreshBlock(benchmark::State& state) {
  const ui::RuntimeOptions options = benchOptions();
  for (auto _ : state) {
    state.PauseTiming();
    ui::RuntimeState* block = ui::allocateRuntimeState();
    state.ResumeTiming();
    ui::initRuntimeState(*block, options);
    benchmark::DoNotOptimize(block->pendingFrame);
    state.PauseTiming();
    ui::freeRuntimeState(block);
    state.ResumeTiming();
  }
  state.counters["block_bytes"] = static_cast<double>(sizeof(ui::RuntimeState));
}
BENCHMARK(BM_InitRuntimeStateFreshBlock);

// The words (offset, value) in which an initialised block differs from a fresh one.
std::vector<std::pair<std::size_t, std::uint64_t>> initialisedWords(const ui::RuntimeOptions& options) {
  ui::RuntimeState* fresh = ui::allocateRuntimeState();
  ui::RuntimeState* done = ui::allocateRuntimeState();
  ui::initRuntimeState(*done, options);
  std::vector<std::pair<std::size_t, std::uint64_t>> words;
  const auto* a = reinterpret_cast<const unsigned char*>(fresh);
  const auto* b = reinterpret_cast<const unsigned char*>(done);
  for (std::size_t at = 0; at + 8 <= sizeof(ui::RuntimeState); at += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    // A pointer into the block itself (the pools) is set by the allocation, not by the init.
    const bool ownPointer = x - reinterpret_cast<std::uintptr_t>(fresh) == y - reinterpret_cast<std::uintptr_t>(done) &&
                            x != y && x - reinterpret_cast<std::uintptr_t>(fresh) < (std::uint64_t{1} << 40);
    if (x != y && !ownPointer) words.emplace_back(at, y);
  }
  ui::freeRuntimeState(done);
  ui::freeRuntimeState(fresh);
  return words;
}

void BM_StoreInitialisedWordsFreshBlock(benchmark::State& state) {
  const auto words = initialisedWords(benchOptions());
  for (auto _ : state) {
    state.PauseTiming();
    ui::RuntimeState* block = ui::allocateRuntimeState();
    state.ResumeTiming();
    auto* bytes = reinterpret_cast<unsigned char*>(block);
    for (const auto& [at, value] : words) std::memcpy(bytes + at, &value, 8);
    benchmark::ClobberMemory();
    state.PauseTiming();
    ui::freeRuntimeState(block);
    state.ResumeTiming();
  }
  state.counters["words"] = static_cast<double>(words.size());
}
BENCHMARK(BM_StoreInitialisedWordsFreshBlock);

void BM_MemsetFreshBlock(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ui::RuntimeState* block = ui::allocateRuntimeState();
    state.ResumeTiming();
    std::memset(static_cast<void*>(block), 0, sizeof(ui::RuntimeState));
    benchmark::ClobberMemory();
    state.PauseTiming();
    ui::freeRuntimeState(block);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemsetFreshBlock);

// One record of eight fields, the shape of a busy dispatch record.
struct EightFields {
  ui::LogField fields[8] = {
      ui::logText("event", "bridge_message"), ui::logText("window", "main"),
      ui::logUint("window_id", 1),           ui::logInt("delta", -42),
      ui::logBool("focused", true),          ui::logFloat("scale", 1.25),
      ui::logText("command", "orvane.workbench.snapshot"), ui::logUint("bytes", 18'446'744),
  };
  ui::LogRecord record() const {
    ui::LogRecord r{};
    r.timestamp = 1'766'880'000'123'456'789;
    r.name = ui::Text("platform.event");
    r.message = ui::Text(nullptr, 0);
    r.fields = fields;
    r.fieldCount = 8;
    r.level = 2;
    r.kind = 0;
    return r;
  }
};

void BM_LogJsonLine(benchmark::State& state) {
  const EightFields f;
  const ui::LogRecord r = f.record();
  char buffer[ui::kLogJsonLineCapacity];
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::formatLogJsonLine(r, buffer));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_line"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LogJsonLine);

void BM_FmtFormatToSameLine(benchmark::State& state) {
  char buffer[ui::kLogJsonLineCapacity];
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    char* end = fmt::format_to(
        buffer,
        "{{\"timestamp_ns\":{},\"level\":\"{}\",\"kind\":\"{}\",\"name\":\"{}\",\"fields\":{{\"event\":\"{}\","
        "\"window\":\"{}\",\"window_id\":{},\"delta\":{},\"focused\":{},\"scale\":{},\"command\":\"{}\",\"bytes\":{}}}}}\n",
        1'766'880'000'123'456'789LL, "info", "event", "platform.event", "bridge_message", "main", 1u, -42, true, 1.25,
        "orvane.workbench.snapshot", 18'446'744u);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_line"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FmtFormatToSameLine);

// A log folder four levels below a fresh temporary folder, removed with it at the end.
struct LogFolder {
  std::string root, folder;
  LogFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-logsink.XXXXXX").string();
    root = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    folder = root + "/a/b/log";
    std::filesystem::create_directories(folder);
  }
  ~LogFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void BM_FileLogSinkRecord(benchmark::State& state) {
  const EightFields f;
  const ui::LogRecord r = f.record();
  const LogFolder dir;
  ui::FileLogSinkConfig config;
  ui::configureFileLogSink(config, ui::posixIo(), dir.folder, std::nullopt);
  for (auto _ : state)
    if (ui::logSink(config, r) != ui::PlatformError::Success) state.SkipWithError("the record was not written");
}
BENCHMARK(BM_FileLogSinkRecord)->Iterations(20'000)->Repetitions(5);

void BM_OpenAppendWriteCloseSameLine(benchmark::State& state) {
  const EightFields f;
  char line[ui::kLogJsonLineCapacity];
  const std::size_t length = ui::formatLogJsonLine(f.record(), line);
  const LogFolder dir;
  const std::string path = dir.folder + "/durezi-zad.jsonl";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line, length) != static_cast<ssize_t>(length)) state.SkipWithError("the line was not written");
    if (fd >= 0) ::close(fd);
  }
}
BENCHMARK(BM_OpenAppendWriteCloseSameLine)->Iterations(20'000)->Repetitions(5);

const std::vector<std::uint8_t>& bigJpeg() {
  static const std::vector<std::uint8_t> bytes = [] {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, 4000, 3000);
    guint8* px = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < 3000; ++y) {
      for (int x = 0; x < 4000; ++x) {
        guint8* p = px + y * stride + x * 3;
        p[0] = static_cast<guint8>(x);
        p[1] = static_cast<guint8>(y);
        p[2] = static_cast<guint8>(x ^ y);
      }
    }
    gchar* out = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &out, &size, "jpeg", nullptr, "quality", "90", nullptr);
    std::vector<std::uint8_t> v(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + size);
    g_free(out);
    g_object_unref(pixbuf);
    return v;
  }();
  return bytes;
}

void decodeJpeg(benchmark::State& state, std::uint64_t budget) {
  const std::vector<std::uint8_t>& jpeg = bigJpeg();
  const ui::image::ImageSize size = ui::image::boundedImageSize(4000, 3000, budget);
  std::vector<std::uint8_t> output(std::size_t{size.width} * size.height * 4);
  for (auto _ : state) {
    ui::DecodedImage image{};
    const ui::PlatformError e =
        ui::image::decodeImageSlot(nullptr, jpeg.data(), jpeg.size(), budget, output.data(), output.size(), &image);
    if (e != ui::PlatformError::Success) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
  state.counters["width"] = size.width;
  state.counters["height"] = size.height;
}

void BM_DecodeJpegToBudget(benchmark::State& state) { decodeJpeg(state, 262'144); }
BENCHMARK(BM_DecodeJpegToBudget)->Unit(benchmark::kMillisecond);

void BM_DecodeJpegWhole(benchmark::State& state) { decodeJpeg(state, 12'000'000); }
BENCHMARK(BM_DecodeJpegWhole)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
