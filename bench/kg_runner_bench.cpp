// The knowledge-graph client's overhead over what it is made of, each with its baseline in the
// same run:
// - runKgCommand "get" on the fake side tool's command line against a bare runProcess of the
//   same command line (aim: at most 1.2 times);
// - kgDaemonRequest "get" to the fake daemon on 127.0.0.1 against a plain platform/http POST of
//   the same envelope (aim: at most 1.3 times);
// - parseKgDaemonReply of a 64 KiB reply against a platform/json parse of the same bytes (aim:
//   at most 1.5 times).
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_daemon_reply.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_transport.h"
#include "engine/support/child_process.h"
#include "platform/http/client.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/support/fake_vexlin/fake_daemon.h"
#include "tests/support/temp_dir.h"

namespace {

namespace kg = engine::tools;
namespace json = platform::json;
namespace http = platform::http;

// The build id, digest and key are shared by the fake daemon, the client and the hand-built reply.
// Change them here and all sides stay in step; a value changed at one use alone would make the two
// ends disagree.
const std::string kBuildId = "sha256:" + std::string(64, 'b');
const std::string kDigest(64, 'c');
constexpr std::string_view kApiKey = "bench-key";

// A store of the fake side tool with one node, 1.
struct FakeStore {
  // Builds the store by running the tool twice. The environment is changed first because child
  // processes inherit it, so settings left over from a test run cannot reach the tool, either here
  // or in the timed loops.
  FakeStore() {
    store = dir.file("store.kg");
    ::unsetenv("FAKE_VEXLIN_SCRIPT");
    ::unsetenv("FAKE_VEXLIN_ARGV_LOG");
    // The order matters: "init" creates the store that "add-node" then fills. Both results are
    // dropped, so a failed set-up first shows in the timed "get", where BM_BareRunProcessGet stops
    // on a non-zero exit code.
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{ORVANE_FAKE_VEXLIN_PROGRAM, "init", store},
          std::vector<std::string>{ORVANE_FAKE_VEXLIN_PROGRAM, "add-node", store, "task", "t"}}) {
      (void)engine::support::runProcess(line, engine::support::SpawnOptions{});
    }
  }
  testing_support::TempDir dir;
  std::string store;
};

// The baseline for BM_RunKgCommandGet: each iteration starts one child process and waits for its
// exit code. The store and the argument list are made once, outside the timing.
void BM_BareRunProcessGet(benchmark::State& state) {
  FakeStore fake;
  const std::vector<std::string> argv = {ORVANE_FAKE_VEXLIN_PROGRAM, "get", fake.store, "1"};
  engine::support::SpawnOptions options;
  options.captureStderr = true;
  for (auto _ : state) {
    auto run = engine::support::runProcess(argv, options);
    if (!run || run->exitCode != 0) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError("the fake side tool failed");
      break;
    }
    benchmark::DoNotOptimize(run->exitCode);
  }
}
// Wall-clock time is needed because the work happens in another process, whose CPU time is not
// counted in this thread's. The same holds for the two daemon benches, which mostly wait for a
// reply.
BENCHMARK(BM_BareRunProcessGet)->UseRealTime();

void BM_RunKgCommandGet(benchmark::State& state) {
  FakeStore fake;
  kg::KgTransport transport;
  transport.kind = kg::KgTransportKind::exclusive_cli;
  transport.storePath = fake.store;
  transport.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  transport.storeReady = true;
  // Unlike the baseline's argv, this line has no program name in front; the program comes from
  // transport.executablePath. The arguments after it are the same, so both benches ask for node 1
  // of an equal store.
  const std::vector<std::string> line = {"get", fake.store, "1"};
  for (auto _ : state) {
    auto run = kg::runKgCommand(transport, line, true);
    if (!run) {
      state.SkipWithError("runKgCommand failed");
      break;
    }
    benchmark::DoNotOptimize(run->exitCode);
  }
}
BENCHMARK(BM_RunKgCommandGet)->UseRealTime();

// The fake daemon on 127.0.0.1 with its files in a fresh directory.
struct FakeDaemon {
  FakeDaemon() : daemon(ORVANE_FAKE_VEXLIN_PROGRAM, dir.path(), kApiKey, kBuildId, kDigest) {}
  bool up() const { return daemon.up(); }
  std::string baseUrl() const { return daemon.baseUrl(); }

  // Must stay declared before daemon: members are constructed in declaration order, and the
  // daemon's initialiser reads dir.path(). Destruction runs the other way, so the daemon goes
  // before its directory.
  testing_support::TempDir dir;
  testing_support::FakeVexlinDaemon daemon;
};

// The request body for the plain POST. It carries the same command, "store-info" with no
// arguments, and the same 35000 ms limit as BM_KgDaemonRequest; keep the two alike or the ratio
// compares different work.
std::string envelope(std::string_view requestId) {
  json::Value e = json::Value::object();
  e.set("protocolVersion", json::Value(std::uint64_t{2}));
  e.set("requestId", json::Value(requestId));
  e.set("command", json::Value("store-info"));
  e.set("args", json::Value::array());
  e.set("sessionId", json::Value());
  e.set("timeoutMs", json::Value(std::uint64_t{35000}));
  json::Value capabilities = json::Value::array();
  capabilities.push(json::Value(kg::kKgRequiredCapability));
  e.set("requiredCapabilities", std::move(capabilities));
  return json::write(e);
}

// Client, URL and body are prepared once, while each iteration opens a new request on the same
// client and reads the whole reply. Starting the daemon also falls outside the timing.
void BM_PlainHttpPost(benchmark::State& state) {
  FakeDaemon daemon;
  if (!daemon.up()) {
    state.SkipWithError("the fake daemon did not start");
    return;
  }
  auto client = http::Client::create({.maxHeadBytes = 4096});
  auto url = http::parseUrl(daemon.baseUrl() + "/api/run");
  if (!client || !url) {
    state.SkipWithError("no client");
    return;
  }
  const std::string body = envelope("quarniks-0123456789abcdef0123456789abcdef");
  std::array<char, 8192> buffer;
  for (auto _ : state) {
    http::RequestOptions options;
    options.method = http::Method::Post;
    options.url = *url;
    options.headers.push_back({"content-type", "application/json"});
    options.headers.push_back({"x-api-key", std::string(kApiKey)});
    // The length is declared before the request is opened, so it must equal the size of the string
    // given to sendBody.
    options.bodyLength = body.size();
    auto request = client->open(options);
    // The short-circuit keeps the steps in order: open, send the body, then wait for the head. A
    // failed step stops the later ones from running on a request that is not usable.
    if (!request || !(*request)->sendBody(body) || !(*request)->receiveHead()) {
      state.SkipWithError("the POST failed");
      break;
    }
    std::string reply;
    // The body arrives in pieces of at most 8192 bytes, so a 20,000-byte reply takes at least
    // three reads. A count of zero marks the end.
    for (;;) {
      auto n = (*request)->read(buffer);
      if (!n || *n == 0) break;
      reply.append(buffer.data(), *n);
    }
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_PlainHttpPost)->UseRealTime();

void BM_KgDaemonRequest(benchmark::State& state) {
  FakeDaemon daemon;
  if (!daemon.up()) {
    state.SkipWithError("the fake daemon did not start");
    return;
  }
  // The expected build id and digest are the very values the daemon was started with. The client
  // is built once and reused, as in the plain POST bench, so its creation is not timed.
  auto client = kg::createKgDaemonClient({.baseUrl = daemon.baseUrl(),
                                          .apiKey = std::string(kApiKey),
                                          .expectedBuildId = kBuildId,
                                          .expectedSchemaDigest = kDigest,
                                          .sessionId = std::nullopt,
                                          .timeLimitMs = 35000});
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  for (auto _ : state) {
    auto reply = kg::kgDaemonRequest(**client, "store-info", {}, false);
    if (!reply) {
      state.SkipWithError(std::string(engine::errorName(reply.error())).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->exitCode);
  }
}
BENCHMARK(BM_KgDaemonRequest)->UseRealTime();

// Written into the reply by reply64k and also passed to the parser as the expected request id, so
// the two must match.
constexpr std::string_view kRequestId = "quarniks-0123456789abcdef0123456789abcdef";
constexpr std::string_view kSessionId = "quarniks-session-1";

// A valid reply whose output makes the body 64 KiB.
std::string reply64k() {
  json::Value reply = json::Value::object();
  reply.set("protocolVersion", json::Value(std::uint64_t{2}));
  reply.set("controlPlaneVersion", json::Value(std::uint64_t{1}));
  reply.set("implementation", json::Value("quarniks-kgd"));
  reply.set("schemaMode", json::Value("server-canonical"));
  reply.set("buildId", json::Value(kBuildId));
  reply.set("requestId", json::Value(kRequestId));
  reply.set("schemaDigest", json::Value(kDigest));
  json::Value engineInfo = json::Value::object();
  engineInfo.set("implementation", json::Value("vexlin-cli"));
  engineInfo.set("version", json::Value("1.2.3"));
  engineInfo.set("metadataValid", json::Value(true));
  engineInfo.set("binarySha256", json::Value(std::string(64, 'e')));
  reply.set("engine", std::move(engineInfo));
  json::Value capabilities = json::Value::array();
  capabilities.push(json::Value(kg::kKgRequiredCapability));
  reply.set("capabilities", std::move(capabilities));
  reply.set("commitState", json::Value("none"));
  reply.set("generation", json::Value(std::uint64_t{5}));
  std::string out;
  // The bound counts raw text: 65,536 - 600 = 64,936 bytes, and the last line may run slightly
  // past it. Each line has two tabs, two quotes and a line feed, which JSON must escape, so the
  // parser has real unescaping to do and the written body is longer than the text.
  for (int i = 0; out.size() < 64 * 1024 - 600; ++i) out += std::to_string(i) + "\ttask\tsome \"title\" text\n";
  reply.set("stdout", json::Value(std::string_view(out)));
  reply.set("ok", json::Value(true));
  return json::write(reply);
}

void BM_JsonParse64k(benchmark::State& state) {
  const std::string body = reply64k();
  for (auto _ : state) {
    auto parsed = json::parse(body);
    if (!parsed) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(parsed->isObject());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// No UseRealTime here: parsing runs wholly in this thread, so the default CPU time measures it.
BENCHMARK(BM_JsonParse64k);

void BM_ParseKgDaemonReply64k(benchmark::State& state) {
  const std::string body = reply64k();
  // Kept across iterations, with the digest pinned beforehand to the one in the reply, so the
  // first iteration does not differ from the rest by starting without a pin.
  kg::KgDaemonSharedState shared;
  shared.pinnedSchemaDigest = kDigest;
  for (auto _ : state) {
    // Reset on each pass so that every parse of the reply, whose generation is 5, starts from 0
    // whatever the previous call left in it.
    std::uint64_t lastGeneration = 0;
    auto reply = kg::parseKgDaemonReply(body, {kBuildId, kRequestId, kSessionId}, lastGeneration, shared);
    if (!reply) {
      state.SkipWithError(std::string(engine::errorName(reply.error())).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->standardOutput.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseKgDaemonReply64k);

}  // namespace

BENCHMARK_MAIN();
