// The engine document readers and the masking writer: parseRunEvent of 10,000 small run events
// (text chunks, run states, tool results) against json::Document::parse of the same bytes
// alone; readSessionDescription of a description with 1,024 MCP tools against
// json::Document::parse of it; writeJsonEscapedAscii of a 1 MiB text holding two known secrets
// against json::write of the same text as a string value. "allocs" counts the heap allocations
// of one iteration, "arenaBlocks" the state-allocator blocks per event.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/base/state_allocator.h"
#include "app/stores/budget.h"
#include "app/tasks/documents/run_events.h"
#include "app/tasks/documents/session_description.h"
#include "app/tasks/json/json_writers.h"
#include "bench/allocation_counter.h"
#include "platform/json/document.h"
#include "platform/json/write.h"

namespace {

using namespace app;

// The kind follows i % 3, so the three kinds alternate and the mix stays even: 3,334 text chunks
// (i = 0, 3, ... 9999), 3,333 run states and 3,333 tool results. Both event benchmarks call this,
// so they read the same bytes.
std::vector<std::string> smallEvents() {
  std::vector<std::string> events;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 3) {
      case 0:
        events.push_back("{\"text_chunk\":\"The reader stops at the end of line " + std::to_string(i) + ".\\n\"}");
        break;
      case 1:
        // transition_seq takes i itself, so it rises by 3 from one run state to the next: 1, 4, 7.
        events.push_back("{\"run_state\":{\"run_id\":1,\"transition_seq\":" + std::to_string(i) +
                         ",\"phase\":\"executing_tools\",\"turn\":2,\"tool_calls\":3,\"in_flight_tools\":"
                         "[{\"tool_call_id\":\"toolu_01\",\"name\":\"Read\"}]}}");
        break;
      default:
        // The tool result does not use i, so all of them are byte for byte the same. Its input is
        // JSON text inside a JSON string, hence the doubled escaping: a reader has to unescape it
        // once to get the inner object.
        events.push_back("{\"tool_result\":{\"id\":\"toolu_01\",\"name\":\"Read\",\"input\":\"{\\\"file_path\\\":\\\"src/a.cpp\\\"}\","
                         "\"content\":\"     1\\tint main() {\\n     2\\t  return 0;\\n     3\\t}\\n\",\"is_error\":false,"
                         "\"elapsed_ms\":12,\"file_refs\":[{\"locator\":{\"workspace_path\":\"src/a.cpp\"},"
                         "\"title\":\"a.cpp\",\"kind\":\"read\",\"range\":null}]}}");
    }
  }
  return events;
}

void BM_ParseRunEvents(benchmark::State& state) {
  const std::vector<std::string> events = smallEvents();
  // Totalled ahead of the timed loop. One iteration reads the whole list, so this is the byte
  // count of one iteration.
  std::size_t bytes = 0;
  for (const std::string& e : events) bytes += e.size();
  std::size_t allocs = 0;
  for (auto _ : state) {
    // Read again at the start of each iteration, so allocs ends up as the count of the last
    // iteration alone, not a sum or an average.
    const std::size_t before = bench_support::allocationCount();
    for (const std::string& e : events) {
      // r is local to the loop body, so making and destroying a result for each event is part of
      // the measured time.
      ParsedRunEvent r = parseRunEvent(systemStateAllocator(), e);
      benchmark::DoNotOptimize(r.error);
    }
    allocs = bench_support::allocationCount() - before;
  }
  state.counters["allocs"] = static_cast<double>(allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseRunEvents)->Unit(benchmark::kMillisecond);

void BM_DocumentParseRunEvents(benchmark::State& state) {
  const std::vector<std::string> events = smallEvents();
  std::size_t bytes = 0;
  for (const std::string& e : events) bytes += e.size();
  // One Document serves all events and iterations, so its construction stays outside both the time
  // and the allocation count.
  platform::json::Document doc;
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    for (const std::string& e : events) {
      auto root = doc.parse(e);
      benchmark::DoNotOptimize(root);
    }
    allocs = bench_support::allocationCount() - before;
  }
  state.counters["allocs"] = static_cast<double>(allocs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DocumentParseRunEvents)->Unit(benchmark::kMillisecond);

// The tool entries carry the weight: three 64-character strings in each of 1,024 tools already
// make 196,608 bytes, so the fields outside the tool list hardly count in the result.
std::string description() {
  const std::string hex(64, 'a');
  std::string tools;
  for (int i = 0; i < 1024; ++i) {
    // The comma goes before an entry, and the first gets none, so the array has no trailing comma,
    // which JSON does not allow.
    tools += std::string(i == 0 ? "" : ",") + "{\"model_name\":\"mcp__server__tool_" + std::to_string(i) +
             "\",\"namespace\":\"server\",\"canonical_name\":\"tool_" + std::to_string(i) +
             "\",\"server_binding_identity\":\"" + hex + "\",\"schema_fingerprint\":\"" + hex +
             "\",\"permission_binding\":\"" + hex + "\",\"negotiated_protocol\":\"2025-06-18\"}";
  }
  return "{\"schema\":\"duvadavaz.session-description/v1\",\"session_id\":\"0123456789abcdef01234567\","
         "\"origin\":\"fresh\",\"lifecycle\":\"idle\",\"registered\":true,\"last_run_id\":3,\"last_compact_id\":0,"
         "\"checkpoint_generation\":2,\"policy_generation\":1,\"permission_mode\":\"full_access\","
         "\"catalog_generation\":4,\"model\":\"model-large\",\"conversation\":{\"message_count\":6,"
         "\"compact_boundary\":0},\"skill\":{\"catalog_revision\":null},\"mcp\":{\"selection_fingerprint\":\"" +
         hex + "\",\"tools\":[" + tools +
         "]},\"budget\":{\"hard_bytes\":100,\"soft_bytes\":80,\"durable_usage_bytes\":40,\"available_bytes\":60,"
         "\"compaction_recommended\":false,\"last_outcome\":\"none\",\"required_bytes\":0},\"restore\":{\"health\":"
         "\"complete\",\"invalidated_skill_authority\":0,\"invalidated_permission_rules\":0,"
         "\"invalidated_mcp_bindings\":0,\"issues\":[]},\"prompt\":{\"profile\":[],\"manifest\":null}}";
}

void BM_ReadSessionDescription(benchmark::State& state) {
  const std::string d = description();
  for (auto _ : state) {
    auto r = readSessionDescription(systemStateAllocator(), d);
    // A refusal turns the result into an error, so the time of an early rejection cannot pass for
    // the time of a full read.
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ReadSessionDescription)->Unit(benchmark::kMicrosecond);

void BM_DocumentParseSessionDescription(benchmark::State& state) {
  const std::string d = description();
  platform::json::Document doc;
  for (auto _ : state) {
    auto root = doc.parse(d);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_DocumentParseSessionDescription)->Unit(benchmark::kMicrosecond);

// The line is 70 bytes long, and the loop stops at the first size of at least 1,048,576, which is
// 14,980 lines or 1,048,600 bytes. Quotes, a line feed and two non-ASCII characters per line give
// the writers something to escape.
std::string secretText() {
  std::string text;
  const std::string line = "The reader stops at line 42 of src/reader.cpp; see \"depth\" \xE2\x80\x94 caf\xC3\xA9.\n";
  while (text.size() < (1u << 20)) text += line;
  // Both replacements are as long as the span they cover (20 and 17 bytes), so the size does not
  // change. Offset 1000 is byte 20 of a line and 700000 is byte 0, both in plain ASCII, so no
  // UTF-8 sequence is cut. Keep that true if the line changes.
  text.replace(1000, 20, "sk-primary-secret-01");
  text.replace(700000, 17, "task-secret-value");
  return text;
}

void BM_WriteJsonEscapedAscii(benchmark::State& state) {
  auto wb = std::make_unique<Workbench>();
  // The record has to be there before the primary secret is copied into it, and it is released
  // once, after the last write.
  if (!createKnownSecretRecord(*wb)) return state.SkipWithError("secrets");
  const std::string primary = "sk-primary-secret-01";
  std::memcpy(wb->knownSecrets.primary, primary.data(), primary.size());
  // memcpy brings no terminating zero along, so the length is what marks the end of the secret.
  wb->knownSecrets.primaryLength = primary.size();
  const std::string taskSecret = "task-secret-value";
  wb->tasks[0].present = 1;
  wb->tasks[0].bindingState = 2;
  // Built from a pointer and a length, so taskSecret must stay alive and unchanged until the loop
  // is done. The text must also match what secretText() plants, or there would be nothing to find.
  wb->tasks[0].bindingSecret = ByteText{taskSecret.data(), taskSecret.size()};
  const std::string text = secretText();
  std::string buffer(text.size() * 2 + 16, '\0');
  for (auto _ : state) {
    // A new sink per iteration, so none starts from the length the last one left, while the buffer
    // behind it is reused.
    OutputSink sink;
    sink.data = buffer.data();
    sink.capacity = buffer.size();
    if (!writeJsonEscapedAscii(*wb, sink, text)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(sink.length);
  }
  releaseKnownSecretRecord(*wb);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteJsonEscapedAscii)->Unit(benchmark::kMicrosecond);

void BM_JsonWriteString(benchmark::State& state) {
  const platform::json::Value value(secretText());
  for (auto _ : state) {
    // The output string is made anew each time, so its allocation is in the measured time, unlike
    // the fixed buffer of BM_WriteJsonEscapedAscii.
    std::string out = platform::json::write(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}
BENCHMARK(BM_JsonWriteString)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
