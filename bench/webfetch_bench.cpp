// WebFetch's spooled conversion of a 50 MB page (read from its capture spool in 64 KiB pieces,
// converted by the streaming state machine into a text spool that is sealed) and the whole
// spooled step (the text then escaped into the result document's spool), against a plain
// 64 KiB read loop over the same capture, and against BM_ReadAndWriteText, the I/O any conversion
// of this page does: the same read loop with the converted text (made once before the loop)
// appended to a text spool in 64 KiB pieces as it goes, and the spool sealed. The engine's peak
// resident size is a counter: the
// page, the text and the document stay on disk, so it stays flat. TMPDIR chooses the file
// system the spools are on.
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/web/web_fetch.h"

namespace {

using bench_support::makeBenchFolder;
using bench_support::peakRssMiB;

using engine::tools::ToolCaptureSpool;

constexpr std::uint64_t kPageBytes = 50'000'000;

// A page of ordinary markup: paragraphs with entities, inline scripts and styles, UTF-8 text,
// written into a sealed capture spool 1 MiB at a time.
struct Page {
  std::string root = makeBenchFolder();
  ToolCaptureSpool spool;
  bool ok = false;

  Page() {
    const std::string block =
        "<div class=\"row\"><h2>Section &amp; notes</h2>\n"
        "  <p>Lorem ipsum dolor sit amet &mdash; consectetur adipiscing elit, caf\xC3\xA9 "
        "&#39;quoted&#39; and &lt;escaped&gt; text.</p>\n"
        "<script type=\"text/javascript\">var x = '<b>' + y; if (a < b) { run(); }</script>\n"
        "<style>.row { color: #333; }</style><span>tab\there&nbsp;and there</span></div>\n";
    std::string piece;
    while (piece.size() < (1u << 20)) piece += block;
    auto opened = engine::tools::openToolCaptureSpool(root, engine::tools::kCaptureLimitBytes);
    if (!opened) return;
    spool = std::move(*opened);
    for (std::uint64_t written = 0; written < kPageBytes;) {
      const std::uint64_t size = std::min<std::uint64_t>(piece.size(), kPageBytes - written);
      if (!engine::tools::appendToolCaptureSpool(spool, std::string_view(piece).substr(0, size))) {
        return;
      }
      written += size;
    }
    ok = engine::tools::sealToolCaptureSpool(spool).has_value();
  }
  ~Page() {
    engine::tools::closeToolCaptureSpool(spool);
    std::filesystem::remove_all(root);
  }
};

Page& page() {
  static Page shared;
  return shared;
}

void BM_ReadLoop64KiB(benchmark::State& state) {
  Page& p = page();
  if (!p.ok) {
    state.SkipWithError("page not written");
    return;
  }
  std::array<char, 65536> buffer;
  const double before = peakRssMiB();
  for (auto _ : state) {
    if (!engine::tools::readCaptureSpoolRange(p.spool, 0, 0)) {
      state.SkipWithError("rewind failed");
      break;
    }
    std::uint64_t total = 0;
    for (;;) {
      auto got = engine::tools::readToolCaptureSpoolChunk(p.spool, buffer);
      if (!got || *got == 0) break;
      total += *got;
      benchmark::DoNotOptimize(buffer.data());
    }
    if (total != kPageBytes) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
  state.counters["peak_rss_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_ReadLoop64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The converted text of the page, once.
const std::string& convertedText() {
  static const std::string text = [] {
    std::string all;
    Page& p = page();
    auto spool = engine::tools::openToolCaptureSpool(p.root, engine::tools::kCaptureLimitPageTextBytes);
    if (!spool || !engine::tools::convertHtmlCapture(p.spool, *spool)) return all;
    if (!engine::tools::readCaptureSpoolRange(*spool, 0, 0)) return all;
    std::array<char, 65536> buffer;
    for (;;) {
      auto got = engine::tools::readToolCaptureSpoolChunk(*spool, buffer);
      if (!got || *got == 0) break;
      all.append(buffer.data(), *got);
    }
    return all;
  }();
  return text;
}

void BM_ReadAndWriteText(benchmark::State& state) {
  Page& p = page();
  const std::string& text = convertedText();
  if (!p.ok || text.empty()) {
    state.SkipWithError("page not written");
    return;
  }
  std::array<char, 65536> buffer;
  // Text bytes per page byte: each piece read is followed by its share of the text.
  const double share = static_cast<double>(text.size()) / static_cast<double>(kPageBytes);
  for (auto _ : state) {
    auto out = engine::tools::openToolCaptureSpool(p.root, engine::tools::kCaptureLimitPageTextBytes);
    if (!out || !engine::tools::readCaptureSpoolRange(p.spool, 0, 0)) {
      state.SkipWithError("spool failed");
      break;
    }
    std::uint64_t read = 0, written = 0;
    for (;;) {
      auto got = engine::tools::readToolCaptureSpoolChunk(p.spool, buffer);
      if (!got || *got == 0) break;
      read += *got;
      const auto due = std::min<std::uint64_t>(text.size(), static_cast<std::uint64_t>(static_cast<double>(read) * share));
      if (due > written && !engine::tools::appendToolCaptureSpool(*out, std::string_view(text).substr(written, due - written))) break;
      written = std::max(written, due);
    }
    if (written < text.size()) (void)engine::tools::appendToolCaptureSpool(*out, std::string_view(text).substr(written));
    if (!engine::tools::sealToolCaptureSpool(*out)) {
      state.SkipWithError("seal failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadAndWriteText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpooledConversion(benchmark::State& state) {
  Page& p = page();
  if (!p.ok) {
    state.SkipWithError("page not written");
    return;
  }
  const double before = peakRssMiB();
  std::uint64_t textBytes = 0;
  for (auto _ : state) {
    auto text = engine::tools::openToolCaptureSpool(p.root, engine::tools::kCaptureLimitPageTextBytes);
    if (!text || !engine::tools::convertHtmlCapture(p.spool, *text)) {
      state.SkipWithError("conversion failed");
      break;
    }
    textBytes = text->captured;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
  state.counters["text_MB"] = static_cast<double>(textBytes) / 1e6;
  state.counters["peak_rss_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_SpooledConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion and the result document, as a WebFetch call after curl has ended.
void BM_SpooledConversionAndDocument(benchmark::State& state) {
  Page& p = page();
  if (!p.ok) {
    state.SkipWithError("page not written");
    return;
  }
  const double before = peakRssMiB();
  for (auto _ : state) {
    auto text = engine::tools::openToolCaptureSpool(p.root, engine::tools::kCaptureLimitPageTextBytes);
    auto result = engine::tools::openToolCaptureSpool(p.root, engine::tools::kCaptureLimitBytes);
    if (!text || !result || !engine::tools::convertHtmlCapture(p.spool, *text) ||
        !engine::tools::writeWebFetchDocument("http://127.0.0.1/page", *text, *result)) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
  state.counters["peak_rss_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_SpooledConversionAndDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
