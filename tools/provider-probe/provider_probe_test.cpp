// provider-probe as a user runs it: the program in a child process against the fake provider
// on loopback, its exit status and what it prints.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/child_process.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::FakeProvider;
using testing_support::ScriptedResponse;

// The fake provider's queue, the URL given to the program and the test's answers all use this one
// path, so a request reaches the response queued for it.
constexpr std::string_view kPath = "/v1/messages";
constexpr std::string_view kKeyVariable = "PROBE_TEST_KEY";
constexpr std::string_view kEnded = "provider-probe: the stream ended without a stop reason";

struct ProbeRun {
  std::uint32_t exitCode = 0;
  std::string out;
  std::string err;
};

// Runs the program with the arguments and the key variable set for it alone.
ProbeRun probe(std::vector<std::string> args) {
  // `env` sets the variable and then becomes the program, so the exit status read below is the
  // probe's own and the test process keeps its environment unchanged.
  std::vector<std::string> argv = {"env", fmt::format("{}=sk-probe-test-0123", kKeyVariable),
                                   ORVANE_PROVIDER_PROBE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  engine::support::SpawnOptions options;
  // The cases compare standard error exactly, so it has to come back as text of its own, apart
  // from standard output.
  options.captureStderr = true;
  options.timeoutMs = 120000;  // only a hang guard
  auto run = engine::support::runProcess(argv, options);
  EXPECT_TRUE(run.has_value()) << engine::errorName(run.error());
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps the
  // lines below from reading a result that is not there. The caller gets exit code 0 and empty
  // text, with the test already marked as failed.
  if (!run) return {};
  return ProbeRun{run->exitCode, run->standardOutput, run->standardError};
}

// The messages family against the provider's one route.
ProbeRun probeAgainst(const FakeProvider& provider) {
  // `--key-env` takes the name of the variable, not the key, so the key itself does not appear
  // among the probe's own options.
  return probe({"--family", "messages", "--base-url", provider.url(kPath), "--model", "m",
                "--prompt", "hi", "--key-env", std::string(kKeyVariable)});
}

ScriptedResponse plain(std::string body, testing_support::HeaderList headers) {
  ScriptedResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(ProviderProbe, ABodyWithoutAStopReasonFailsAndNamesWhatCameInstead) {
  struct Case {
    std::string_view name;
    ScriptedResponse response;
    std::string want;  // the whole last line of standard error
  };
  // The first two responses are not event streams, so the message adds what their content type
  // was. The third is an event stream that merely stops early, so the plain sentence is expected
  // with nothing after it.
  const std::vector<Case> cases = {
      {"an empty 200 body", plain("", {}),
       fmt::format("{} (the response had no content type, not an event stream)\n", kEnded)},
      {"an HTML page",
       plain("<html><body>Sign in to continue</body></html>\n",
             {{"content-type", "text/html; charset=utf-8"}}),
       fmt::format("{} (the response's content type is \"text/html; charset=utf-8\", not an "
                   "event stream)\n",
                   kEnded)},
      {"an event stream cut before its stop",
       testing_support::sseResponse("event: ping\ndata: {\"type\":\"ping\"}\n\n"),
       fmt::format("{}\n", kEnded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case keeps one case's queued response from answering another's
    // request.
    FakeProvider provider;
    provider.enqueue(kPath, c.response);
    const ProbeRun run = probeAgainst(provider);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    // Equality rather than a substring: nothing else may be printed to standard error, before or
    // after this line.
    EXPECT_EQ(run.err, c.want);
    EXPECT_THAT(run.out, Not(HasSubstr("stop_reason")));
  }
}

TEST(ProviderProbe, AStreamWithItsStopReasonEndsWithTheStopLine) {
  FakeProvider provider;
  // The stop reason arrives in message_delta and message_stop closes the stream. The cut stream in
  // the test above has neither event.
  provider.enqueue(kPath, testing_support::sseResponse(
                              "event: message_start\ndata: {\"type\":\"message_start\","
                              "\"message\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
                              "event: message_delta\ndata: {\"type\":\"message_delta\","
                              "\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
                              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
  const ProbeRun run = probeAgainst(provider);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  // The match stops after the comma, so the fields that follow on that line can change without
  // breaking this test.
  EXPECT_THAT(run.out, HasSubstr("{\"stop_reason\":\"end_turn\","));
  EXPECT_EQ(run.err, "");
}

TEST(ProviderProbe, OptionsItDoesNotHaveAreNamedAsUnknown) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  // An option's value must not be reported in place of its name, hence `--verbose yes`. The last
  // row is a known option at the end of the arguments, which gets a message of its own.
  const std::vector<Case> cases = {
      {{"--bogus"}, "provider-probe: unknown option --bogus\n"},
      {{"--family", "messages", "--verbose"}, "provider-probe: unknown option --verbose\n"},
      {{"--verbose", "yes"}, "provider-probe: unknown option --verbose\n"},
      {{"extra"}, "provider-probe: unknown option extra\n"},
      {{"--family", "messages", "--model"}, "provider-probe: --model needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const ProbeRun run = probe(c.args);
    // Status 2 marks a bad command line, while 1 above marks a response that ended badly. No
    // provider is started here.
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_THAT(run.err, ::testing::StartsWith(std::string(c.want)));
    EXPECT_THAT(run.err, HasSubstr("usage: provider-probe"));
  }
}

}  // namespace
