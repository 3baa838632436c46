// The Linux host's bridge: 1,000 sequential round trips from a page (window.orbel.invoke, the
// message handler, the host's bridge callback, the completion script, the resolved promise)
// against 1,000 sequential evaluate_javascript calls that return a result, the cheapest way the
// native side can reach a page and hear back. The bridge should stay within about twice that.
// Runs on a real X display: xvfb-run -a dbus-run-session -- build/release/bench/host_gtk_bench
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "ui/host_gtk/host.h"

namespace {

using namespace ui::host_gtk;

constexpr std::string_view kPage = R"(<!doctype html><script>
window.runRoundTrips = async (n) => {
  for (let i = 0; i < n; i++) await window.orbel.invoke('bench.echo', { i });
  window.orbel.invoke('bench.done', {});
};
window.orbel.invoke('bench.ready', {});
</script>)";

struct BenchState {
  Host* host = nullptr;
  bool ready = false;
  bool done = false;
  std::uint64_t echoes = 0;
};

void onBridge(void* data, std::uint64_t windowId, ui::Text label, ui::Text message, ui::Text) {
  auto* s = static_cast<BenchState*>(data);
  const std::string_view text = message.view();
  if (text.find("\"bench.ready\"") != std::string_view::npos) s->ready = true;
  if (text.find("\"bench.done\"") != std::string_view::npos) s->done = true;
  if (text.find("\"bench.echo\"") == std::string_view::npos) return;
  // {"id":"N",...}: the id is the first member the bridge script writes.
  const std::size_t start = text.find("\"id\":\"") + 6;
  const std::size_t end = text.find('"', start);
  std::string reply = "{\"id\":\"";
  reply.append(text.substr(start, end - start));
  reply.append("\",\"ok\":true,\"result\":null}");
  ++s->echoes;
  executeCompletionScript(s->host, windowId, label.view(), reply);
}

void spinUntil(const bool& flag) {
  while (!flag) g_main_context_iteration(nullptr, TRUE);
}

template <typename Body>
void withPage(benchmark::State& state, Body body) {
  HostWindowOptions w;
  w.id = 1;
  w.label = "main";
  Host* host = HostCreate("Orvane", "Orvane", w);
  if (host == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  BenchState s;
  s.host = host;
  setBridgeCallback(host, onBridge, &s);
  struct Run {
    benchmark::State* state;
    BenchState* s;
    Body* body;
  } run{&state, &s, &body};
  HostRun(host, [](void* data, const HostEvent* e) {
    auto* r = static_cast<Run*>(data);
    if (e->type != HostEventType::start) return;
    WebViewSource source;
    source.source = kPage;
    source.sourceKind = 0;
    loadWebViewIntoWindow(r->s->host, 1, source);
    spinUntil(r->s->ready);
    (*r->body)(*r->state, *r->s);
    postQuit(r->s->host);
  }, &run);
  HostDestroy(host);
}

void BM_BridgeRoundTrips(benchmark::State& state) {
  withPage(state, [](benchmark::State& st, BenchState& s) {
    for (auto _ : st) {
      s.done = false;
      evaluateScriptForTesting(s.host, 1, "main", "runRoundTrips(1000); 0");
      spinUntil(s.done);
    }
    st.counters["round_trips"] = benchmark::Counter(static_cast<double>(s.echoes));
  });
}
BENCHMARK(BM_BridgeRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EvaluateWithResult(benchmark::State& state) {
  withPage(state, [](benchmark::State& st, BenchState& s) {
    for (auto _ : st) {
      for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(evaluateScriptForTesting(s.host, 1, "main", "1 + 1"));
    }
  });
}
BENCHMARK(BM_EvaluateWithResult)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
