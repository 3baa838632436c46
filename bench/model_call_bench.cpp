// The one-shot model call against its floors: a callModelOnce round trip to a loopback provider
// against a bare platform/http POST of the same body with the same reply read, and the strict
// Responses reader of a 1 MiB answer against a plain json::parse of the same body.
#include <benchmark/benchmark.h>

#include <string>

#include "app/modelcall/http_model_transport.h"
#include "app/modelcall/model_call.h"
#include "app/modelcall/model_replies.h"
#include "platform/http/client.h"
#include "platform/json/parse.h"
#include "tests/support/fake_provider.h"

namespace {

using testing_support::FakeProvider;
using testing_support::FakeRoute;
using testing_support::FakeScenario;
using testing_support::ScriptedResponse;

// Both round-trip benchmarks get this body from the fake provider, so their difference comes from
// the client side and not from the reply.
constexpr std::string_view kReply =
    R"({"type":"message","content":[{"type":"text","text":"Fine: the request stays within the task."}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":812,"output_tokens":14}})";

// The route holds a single 200 response. repeatLast lets it answer every iteration, however many
// the benchmark library decides to run; without it one scripted response would not cover the loop.
FakeScenario repeating() {
  FakeRoute route{.path = "/v1/messages",
                  .responses = {ScriptedResponse{.status = 200,
                                                 .headers = {{"content-type", "application/json"}},
                                                 .body = std::string(kReply)}},
                  .repeatLast = true};
  return FakeScenario{.routes = {route}};
}

// 2041 bytes, built on the first call and then shared by reference for the rest of the program.
// The text must stay free of quotes, backslashes and control characters, because BM_BarePost
// pastes it into a JSON string unescaped.
const std::string& reviewText() {
  static const std::string text = std::string(2000, 'r') + " please review this Bash request: touch x";
  return text;
}

// Server, transport and target are set up once before the loop. The timed part is the cancel
// object, the call itself and the release of the reply.
void BM_CallModelOnce(benchmark::State& state) {
  FakeProvider provider(repeating());
  auto transport = app::HttpModelTransport::create({});
  const std::string url = provider.url("/v1/messages");
  const app::ModelCallTarget target{.allocator = app::systemStateAllocator(),
                                    .transport = (*transport)->transport(),
                                    .credential = "sk-bench-key",
                                    .endpointUrl = url,
                                    .modelId = "m",
                                    .family = app::ModelCallFamily::AnthropicMessages};
  // The request keeps a pointer to this object with a count of 1, so it has to outlive every call
  // made in the loop.
  const app::ModelCallMessage message{.text = reviewText()};
  const app::ModelCallRequest request{.system = "You review one request.", .messages = &message,
                                      .messageCount = 1, .maxOutputTokens = 1024};
  for (auto _ : state) {
    // Each call gets its own cancel object, initialised against the target before callModelOnce
    // sees it, so no state carries over from the previous iteration.
    app::ModelCallCancel cancel;
    app::initModelCallCancel(cancel, target);
    app::ModelCallResult result = app::callModelOnce(target, request, cancel);
    // SkipWithError does not leave the loop body, so a failed call still reaches freeModelReply
    // below.
    if (result.failed != 0) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(result.reply.text);
    app::freeModelReply(result);
  }
}
// Much of a round trip is spent waiting for the server's thread, which this thread's CPU time
// would not show, so wall-clock time is measured.
BENCHMARK(BM_CallModelOnce)->UseRealTime();

// The floor: the same POST (body, headers) and the same reply read, through the client alone.
void BM_BarePost(benchmark::State& state) {
  namespace http = platform::http;
  FakeProvider provider(repeating());
  auto client = http::Client::create({});
  // Written by hand as plain concatenation and before the loop, so the floor carries no cost for
  // building JSON.
  const std::string body = R"({"model":"m","system":"You review one request.","messages":[{"role":"user","content":")" +
                           reviewText() + R"("}],"max_tokens":1024})";
  // One 4 MiB buffer serves every iteration, which keeps the allocation for the reply out of the
  // timing.
  std::string buffer(4 * 1024 * 1024, '\0');
  for (auto _ : state) {
    auto url = http::parseUrl(provider.url("/v1/messages"));
    // bodyLength announces the size before any body byte is sent, so it must match exactly what
    // sendBody passes below.
    http::RequestOptions options{.method = http::Method::Post,
                                 .url = *url,
                                 .headers = {{"content-type", "application/json"},
                                             {"accept", "application/json"},
                                             {"anthropic-version", "2023-06-01"},
                                             {"x-api-key", "sk-bench-key"}},
                                 .bodyLength = body.size()};
    auto request = client->open(options);
    // The short-circuit keeps the order open, send, receive head, and stops at the first step that
    // fails. The break is needed because the code after it uses the request.
    if (!request || !(*request)->sendBody(body) || !(*request)->receiveHead()) {
      state.SkipWithError("post failed");
      break;
    }
    // A read may return only part of the body, so each one appends at the current length into what
    // is left of the buffer, until a read yields nothing.
    std::size_t length = 0;
    for (;;) {
      auto n = (*request)->read({buffer.data() + length, buffer.size() - length});
      if (!n || *n == 0) break;
      length += *n;
    }
    // The floor includes parsing, since callModelOnce also has to turn the reply's JSON into text.
    auto parsed = platform::json::parse({buffer.data(), length});
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_BarePost)->UseRealTime();

std::string responsesBody() {
  std::string text;
  // Each appended line is 56 bytes, less than the 64 the loop keeps free, so the text stays below
  // the reserved 1 MiB and never reallocates: 18,724 lines make 1,048,544 bytes. The doubled
  // backslash puts a JSON newline escape into the body, so a reader has one escape to decode per
  // line.
  text.reserve(1024 * 1024);
  while (text.size() + 64 < 1024 * 1024) text += "The reviewer reads the whole answer, line after line. \\n";
  return R"({"status":"completed","output":[{"type":"reasoning","summary":[]},{"type":"message","role":"assistant",)"
         R"("status":"completed","content":[{"type":"output_text","text":")" +
         text + R"("}]}],"usage":{"input_tokens":1000,"output_tokens":250000}})";
}

// The body is built before the loop, so only reading and releasing the reply are timed.
// BM_ParseResponsesBody builds the same bytes, which makes the two bytes/s figures comparable.
void BM_ReadResponsesReply(benchmark::State& state) {
  const std::string body = responsesBody();
  for (auto _ : state) {
    auto reply = app::readResponsesReply(app::systemStateAllocator(), body);
    if (!reply) state.SkipWithError("reply refused");
    benchmark::DoNotOptimize(reply->text);
    // Released in every iteration, otherwise about 1 MiB of decoded text would pile up per pass.
    app::freeModelReply(*reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadResponsesReply);

void BM_ParseResponsesBody(benchmark::State& state) {
  const std::string body = responsesBody();
  for (auto _ : state) {
    auto parsed = platform::json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseResponsesBody);

}  // namespace
// Expands to main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
