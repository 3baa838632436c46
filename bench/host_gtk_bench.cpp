// The Linux host's bridge: 1,000 sequential round trips from a page (window.orbel.invoke, the
// message handler, the host's bridge callback, the completion script, the resolved promise)
// against 1,000 sequential evaluate_javascript calls that return a result, the cheapest way the
// native side can reach a page and hear back. The bridge should stay within about twice that.
// Runs on a real X display: xvfb-run -a dbus-run-session -- build/release/bench/host_gtk_bench
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "ui/host_gtk/bridge_script.h"
#include "ui/host_gtk/host.h"

namespace {

using namespace ui::host_gtk;

constexpr std::string_view kPage = R"(<!doctype html><script>
window.runRoundTrips = async (n) => {
  for (let i = 0; i < n; i++) await window.orbel.invoke('bench.echo', { i });
  window.orbel.invoke('bench.done', {});
};
window.chunkNative = typeof Uint8Array.prototype.setFromBase64 === 'function';
window.runChunks = async (n, decode) => {
  const out = new Uint8Array(n * 262144);
  for (let i = 0; i < n; i++) {
    const c = await window.orbel.invoke('bench.chunk', { offset: String(i * 262144) });
    if (decode) out.subarray(c.offset, c.offset + c.bytes).setFromBase64(c.data);
  }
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

// The reply to one "bench.chunk": the members a snapshot chunk answers with, its data the
// base64 of 256 KiB, about 350 KB in all, as the workbench snapshot's chunks are.
std::string chunkReply(std::string_view id) {
  static const std::string data = [] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string d;
    // 262144 = 3 * 87381 + 1: 87381 whole groups, then one byte with its padding.
    for (std::size_t i = 0; i < 87381 * 4; ++i) d.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
    d.append("QQ==");
    return d;
  }();
  std::string reply = "{\"id\":\"";
  reply.append(id);
  reply.append("\",\"ok\":true,\"result\":{\"snapshotId\":\"7\",\"offset\":0,\"bytes\":262144,\"data\":\"");
  reply.append(data);
  reply.append("\"}}");
  return reply;
}

void onBridge(void* data, std::uint64_t windowId, ui::Text label, ui::Text message, ui::Text) {
  auto* s = static_cast<BenchState*>(data);
  const std::string_view text = message.view();
  if (text.find("\"bench.ready\"") != std::string_view::npos) s->ready = true;
  if (text.find("\"bench.done\"") != std::string_view::npos) s->done = true;
  const bool chunk = text.find("\"bench.chunk\"") != std::string_view::npos;
  if (!chunk && text.find("\"bench.echo\"") == std::string_view::npos) return;
  // {"id":"N",...}: the id is the first member the bridge script writes.
  const std::size_t start = text.find("\"id\":\"") + 6;
  const std::size_t end = text.find('"', start);
  if (chunk) {
    const std::string reply = chunkReply(text.substr(start, end - start));
    executeCompletionScript(s->host, windowId, label.view(), reply);
    return;
  }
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

// Eight snapshot chunks of about 350 KB asked one after another, as the page reads a 2 MB
// snapshot: with the page's decode into one buffer (the engine's setFromBase64) and without it.
void BM_SnapshotChunks(benchmark::State& state) {
  withPage(state, [&](benchmark::State& st, BenchState& s) {
    const bool decode = st.range(0) != 0;
    if (decode && evaluateScriptForTesting(s.host, 1, "main", "window.chunkNative").value_or("") != "true") {
      st.SkipWithError("the web view has no setFromBase64");
      return;
    }
    const std::string script = decode ? "runChunks(8, true); 0" : "runChunks(8, false); 0";
    for (auto _ : st) {
      s.done = false;
      evaluateScriptForTesting(s.host, 1, "main", script);
      spinUntil(s.done);
    }
  });
}
BENCHMARK(BM_SnapshotChunks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// The host's check that a chunk's reply is text the web view takes (valid UTF-8, no NUL), made
// on the UI thread before each reply is handed over: glib's validation, which the host used,
// beside the vectorised one it uses now.
void BM_ChunkReplyTextCheck(benchmark::State& state) {
  const std::string reply = chunkReply("900001");
  for (auto _ : state) {
    const bool text = state.range(0) == 0
                          ? g_utf8_validate(reply.data(), static_cast<gssize>(reply.size()), nullptr) != 0
                          : isWebText(reply);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ChunkReplyTextCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One chunk's completion script evaluated on its own (no request before it), in each form.
void BM_ChunkScript(benchmark::State& state) {
  withPage(state, [&](benchmark::State& st, BenchState& s) {
    // Each script differs (its id), as every reply does, so that no cache of the engine's answers it.
    int id = 900000;
    for (auto _ : st) {
      st.PauseTiming();
      const std::string reply = chunkReply(std::to_string(++id));
      std::string script;
      switch (st.range(0)) {
        case 0: script = completionScript(reply); break;
        case 1: script = "window.orbel._complete(" + reply + ");"; break;
        default: script = std::to_string(id); break;
      }
      script += " 0";
      st.ResumeTiming();
      benchmark::DoNotOptimize(evaluateScriptForTesting(s.host, 1, "main", script));
    }
  });
}
BENCHMARK(BM_ChunkScript)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(40);

// The page's share of a 2.72 MB snapshot once its chunks arrived, in this web view: the base64
// decode of eleven chunks into one buffer, the one UTF-8 decode of the joined bytes and
// JSON.parse, each timed by the page's clock over 20 rounds (the document: tasks of Runs with
// texts, as the workbench snapshot holds).
void BM_SnapshotDocumentInPage(benchmark::State& state) {
  withPage(state, [&](benchmark::State& st, BenchState& s) {
    const std::string script = R"JS((() => {
      const runs = [];
      for (let i = 0; runs.length < 6000; ++i)
        runs.push({ id: 'run-' + i, state: 'done', text: 'An answer of the model, é and more words. '.repeat(8), tokens: [i, i * 2] });
      const doc = JSON.stringify({ revision: '9', tasks: runs });
      const bytes = new TextEncoder().encode(doc);
      const chunks = [];
      for (let o = 0; o < bytes.length; o += 262144) chunks.push(bytes.subarray(o, o + 262144).toBase64());
      const t = { decode: 0, text: 0, parse: 0, bytes: bytes.length };
      for (let round = 0; round < 20; ++round) {
        let a = performance.now();
        const out = new Uint8Array(bytes.length);
        let at = 0;
        for (const c of chunks) at += out.subarray(at).setFromBase64(c).written;
        let b = performance.now();
        const text = new TextDecoder('utf-8', { fatal: true }).decode(out);
        let c = performance.now();
        JSON.parse(text);
        let d = performance.now();
        t.decode += (b - a) / 20; t.text += (c - b) / 20; t.parse += (d - c) / 20;
      }
      return JSON.stringify(t);
    })())JS";
    std::string result;
    for (auto _ : st) result = evaluateScriptForTesting(s.host, 1, "main", script).value_or("");
    st.SetLabel(result);
  });
}
BENCHMARK(BM_SnapshotDocumentInPage)->Unit(benchmark::kMillisecond)->Iterations(3);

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
