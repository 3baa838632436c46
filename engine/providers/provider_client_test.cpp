#include "engine/providers/provider_client.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transport_fixture_test.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

namespace testing_logs = engine::support::testing_logs;
using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;

constexpr std::uint8_t kMessages = 0, kOpenAi = 1, kGemini = 2;

// Clears both idle variables for the test and restores nothing: no test here relies on them.
class ProviderClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUARNIKS_STREAM_IDLE_TIMEOUT_MS");
    unsetenv("QUARNIKS_STREAM_BODY_IDLE_TIMEOUT_MS");
  }
  void TearDown() override { SetUp(); }

  static ProviderHandle make(std::uint8_t family, const ProviderOptions& options = {},
                             std::optional<std::string_view> baseUrl = std::nullopt) {
    return transport_testing::makeClient(family, "sk-test", "test-model", baseUrl, options);
  }
};

TEST_F(ProviderClientTest, IdleLimitsFromTheEnvironmentAndTheOptions) {
  struct Case {
    const char* name;
    const char* head;  // null: unset
    const char* body;
    std::optional<std::uint64_t> headOption, bodyOption;
    std::uint64_t wantHead;
    std::optional<std::uint64_t> wantBody;
  };
  const Case cases[] = {
      {"both unset", nullptr, nullptr, {}, {}, 120000, std::nullopt},
      {"numbers", "5000", "7000", {}, {}, 5000, 7000},
      {"a letter in either is unset", "50x0", "7k", {}, {}, 120000, std::nullopt},
      {"empty values are unset", "", "", {}, {}, 120000, std::nullopt},
      {"zero is a value", "0", "0", {}, {}, 0, 0},
      {"options replace the environment", "5000", "7000", 10, 20, 10, 20},
      {"options alone", nullptr, nullptr, 0, 99, 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.head) setenv("QUARNIKS_STREAM_IDLE_TIMEOUT_MS", c.head, 1);
    if (c.body) setenv("QUARNIKS_STREAM_BODY_IDLE_TIMEOUT_MS", c.body, 1);
    ProviderHandle h = make(kMessages, {.headIdleTimeoutMs = c.headOption,
                                        .bodyIdleTimeoutMs = c.bodyOption});
    EXPECT_EQ(h.client->headIdleLimitMs(), c.wantHead);
    EXPECT_EQ(h.client->bodyIdleLimitMs(), c.wantBody);
  }
}

TEST_F(ProviderClientTest, EachFamilyFillsItsSlots) {
  struct Case {
    std::uint8_t family;
    bool sendMessage, setEffort, getSampling, setSampling, listModels, lastIds, details, endpoint;
  };
  const Case cases[] = {
      {kMessages, true, true, true, false, true, true, true, true},
      {kOpenAi, true, true, true, true, false, true, false, false},
      {kGemini, true, false, true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    ProviderHandle h = make(c.family);
    const ProviderRecord r = h.record();
    EXPECT_EQ(r.client, h.client.get());
    // Filled by every family.
    for (bool filled : {r.modelName != nullptr, r.streamRequest != nullptr,
                        r.sendMessageStream != nullptr, r.cancelRequests != nullptr,
                        r.maxOutputTokens != nullptr, r.contextWindow != nullptr,
                        r.maxOutputTokensFor != nullptr, r.contextWindowFor != nullptr,
                        r.getReasoningEffort != nullptr, r.supportsCapability != nullptr,
                        r.supportsCapabilityFor != nullptr})
      EXPECT_TRUE(filled);
    EXPECT_EQ(r.sendMessage != nullptr, c.sendMessage);
    EXPECT_EQ(r.setReasoningEffort != nullptr, c.setEffort);
    EXPECT_EQ(r.getSamplingOptions != nullptr, c.getSampling);
    EXPECT_EQ(r.setSamplingOptions != nullptr, c.setSampling);
    EXPECT_EQ(r.listModels != nullptr, c.listModels);
    for (bool filled : {r.lastLocalRequestId != nullptr, r.lastServerRequestId != nullptr,
                        r.lastHttpStatus != nullptr, r.lastRetryAttempt != nullptr})
      EXPECT_EQ(filled, c.lastIds);
    EXPECT_EQ(r.lastContextWindowDetails != nullptr, c.details);
    EXPECT_EQ(r.lastFailure != nullptr, c.lastIds);
    EXPECT_EQ(r.endpoint != nullptr, c.endpoint);
    EXPECT_EQ(r.modelName(r.client), "test-model");
  }
}

TEST_F(ProviderClientTest, FixedLimitsOfTheOpenAiStyleAndGeminiFamilies) {
  for (std::string_view model : {"gpt-4o", "glm-4.6", "some-unknown-model"}) {
    ProviderHandle openAi = make(kOpenAi);
    const ProviderRecord o = openAi.record();
    EXPECT_EQ(o.maxOutputTokens(o.client), 4096u);
    EXPECT_EQ(o.maxOutputTokensFor(o.client, model), 4096u);
    EXPECT_EQ(o.contextWindowFor(o.client, model), 128000u);
    ProviderHandle gemini = make(kGemini);
    const ProviderRecord g = gemini.record();
    EXPECT_EQ(g.maxOutputTokensFor(g.client, model), 8192u);
    EXPECT_EQ(g.contextWindowFor(g.client, model), 1048576u);
  }
}

TEST_F(ProviderClientTest, ReasoningAndSamplingSettingsByFamily) {
  const ReasoningEffortSetting high{ReasoningEffort::High, true};
  SamplingOptions withEffort;
  withEffort.temperature = 0.5f;
  withEffort.reasoningEffort = high;

  ProviderHandle gemini = make(kGemini);
  const ProviderRecord g = gemini.record();
  g.setSamplingOptions(g.client, withEffort);
  EXPECT_EQ(g.getReasoningEffort(g.client), ReasoningEffortSetting{});
  EXPECT_EQ(g.getSamplingOptions(g.client).reasoningEffort, high);
  EXPECT_EQ(g.getSamplingOptions(g.client).temperature, 0.5f);

  ProviderHandle openAi = make(kOpenAi);
  const ProviderRecord o = openAi.record();
  o.setSamplingOptions(o.client, withEffort);
  EXPECT_EQ(o.getReasoningEffort(o.client), high);
  // Options without an effort are answered with the client's setting.
  const ReasoningEffortSetting low{ReasoningEffort::Low, true};
  o.setSamplingOptions(o.client, SamplingOptions{});
  o.setReasoningEffort(o.client, low);
  EXPECT_EQ(o.getSamplingOptions(o.client).reasoningEffort, low);

  ProviderHandle messages = make(kMessages);
  const ProviderRecord m = messages.record();
  m.setReasoningEffort(m.client, high);
  EXPECT_EQ(m.getReasoningEffort(m.client), high);
  const SamplingOptions none = m.getSamplingOptions(m.client);
  EXPECT_FALSE(none.temperature.has_value());
  EXPECT_FALSE(none.reasoningEffort.set);
}

TEST_F(ProviderClientTest, SendMessageOfTheOtherFamiliesIsNotImplemented) {
  for (std::uint8_t family : {kOpenAi, kGemini}) {
    ProviderHandle h = make(family);
    const ProviderRecord r = h.record();
    EXPECT_THAT(r.sendMessage(r.client, {}), ErrorIs(Error::NotImplemented));
  }
}

TEST_F(ProviderClientTest, EndpointsAndDefaults) {
  ProviderHandle messages = make(kMessages);
  EXPECT_EQ(messages.record().endpoint(messages.client.get()), kDefaultMessagesEndpoint);
  EXPECT_TRUE(messages.record().endpoint(messages.client.get()).ends_with("/v1/messages"));
  ProviderHandle custom = make(kMessages, {}, "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(custom.record().endpoint(custom.client.get()), "http://127.0.0.1:9/v1/messages");
  ProviderHandle openAi = make(kOpenAi);
  EXPECT_FALSE(openAi.client->baseUrl().has_value());
  ProviderHandle gemini = make(kGemini);
  EXPECT_EQ(gemini.client->baseUrl(), kDefaultGeminiEndpoint);
}

TEST_F(ProviderClientTest, TheMessagesClientCopiesTheModelListWhenLimitsArePresent) {
  std::vector<ModelListEntry> list = {
      {.id = "vision-model", .maxOutputTokens = 1234, .contextWindow = 50000, .imageInput = true},
      {.id = "text-model", .maxOutputTokens = 999, .imageInput = false},
  };
  const std::vector<ContextWindowOverride> overrides = {{.key = "text-model", .tokens = 7777}};
  ProviderHandle h = make(kMessages, {.modelList = &list,
                                      .contextWindowOverrides = &overrides,
                                      .limitsPresent = true});
  list[0].id = "changed";  // the client holds its own copy
  const ProviderRecord r = h.record();
  EXPECT_EQ(r.maxOutputTokensFor(r.client, "VISION-model"), 1234u);
  EXPECT_EQ(r.contextWindowFor(r.client, "vision-model"), 50000u);
  EXPECT_EQ(r.contextWindowFor(r.client, "text-model"), 7777u);
  auto models = r.listModels(r.client);
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(*models, (std::vector<std::string_view>{"vision-model"}));

  ProviderHandle ignored = make(kMessages, {.modelList = &list,
                                            .contextWindowOverrides = &overrides,
                                            .limitsPresent = false});
  EXPECT_TRUE(ignored.client->modelList().empty());
  EXPECT_NE(ignored.record().contextWindowFor(ignored.client.get(), "text-model"), 7777u);
}

TEST_F(ProviderClientTest, LastRequestIdentifiers) {
  ProviderHandle h = make(kMessages);
  ProviderClient& c = *h.client;
  c.setLastLocalRequestId("0001a2b30005");
  c.setLastServerRequestId(std::string(300, 'r'));
  c.setLastHttpStatus(429);
  c.setLastRetryAttempt(1);
  c.setLastContextWindowDetails({.statedLimit = 200000});
  const ProviderRecord r = h.record();
  EXPECT_EQ(r.lastLocalRequestId(r.client), "0001a2b30005");
  EXPECT_EQ(r.lastServerRequestId(r.client), std::string(256, 'r'));
  EXPECT_EQ(r.lastHttpStatus(r.client), 429);
  EXPECT_EQ(r.lastRetryAttempt(r.client), 1u);
  EXPECT_EQ(r.lastContextWindowDetails(r.client).statedLimit, 200000u);
}

struct CountedRequest {
  int cuts = 0;
};
void countCut(void* request) noexcept { ++static_cast<CountedRequest*>(request)->cuts; }

TEST_F(ProviderClientTest, CancelRequestsSlotCutsOnlyTheOwnersRequests) {
  ProviderHandle h = make(kOpenAi);
  AbortFlag mine{0}, theirs{0};
  CountedRequest a, b;
  ASSERT_THAT(h.client->inFlight().registerInFlight(&mine, &a, &countCut, 0), IsOk());
  ASSERT_THAT(h.client->inFlight().registerInFlight(&theirs, &b, &countCut, 0), IsOk());
  const ProviderRecord r = h.record();
  r.cancelRequests(r.client, &mine);
  EXPECT_EQ(a.cuts, 1);
  EXPECT_EQ(b.cuts, 0);
  h.client->inFlight().unregisterInFlight(&a);
  h.client->inFlight().unregisterInFlight(&b);
}

// Every secret buffer the observer saw released: its size and whether it was all zero.
struct Release {
  std::size_t size;
  bool zeroed;
};
std::mutex gReleasesLock;
std::vector<Release> gReleases;
void recordRelease(const char* bytes, std::size_t size) {
  std::lock_guard guard(gReleasesLock);
  gReleases.push_back({size, std::all_of(bytes, bytes + size, [](char ch) { return ch == 0; })});
}

TEST_F(ProviderClientTest, ABorrowedCredentialIsTheCallersOneCopy) {
  auto key = SecretText::copyOf("sk-borrowed-0123");
  ASSERT_TRUE(key.has_value());
  gReleases.clear();
  setSecretReleaseObserverForTesting(&recordRelease);
  for (std::uint8_t family : {kMessages, kOpenAi, kGemini}) {
    SCOPED_TRACE(static_cast<int>(family));
    auto h = makeProvider(family, key->view(), "m", std::nullopt, false, builtinDialectLookup(),
                          ProviderOptions{.borrowCredential = true});
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->client->credential().data(), key->view().data());
    destroyProvider(*h);
  }
  // No copy of the key was made, so none was released.
  EXPECT_TRUE(gReleases.empty());
  setSecretReleaseObserverForTesting(nullptr);
}

TEST_F(ProviderClientTest, TeardownZeroesTheCredentialsTheClientOwns) {
  for (std::uint8_t family : {kMessages, kOpenAi}) {
    SCOPED_TRACE(static_cast<int>(family));
    gReleases.clear();
    setSecretReleaseObserverForTesting(&recordRelease);
    ProviderHandle h = make(family);
    auto first = SecretText::copyOf("refreshed-one-0123456789");
    auto second = SecretText::copyOf("refreshed-two-abcdefghijklmnop");
    ASSERT_TRUE(first && second);
    ASSERT_THAT(h.client->adoptRefreshedCredential(std::move(*first)), IsOk());
    EXPECT_EQ(h.client->credential(), "refreshed-one-0123456789");
    ASSERT_THAT(h.client->adoptRefreshedCredential(std::move(*second)), IsOk());
    EXPECT_EQ(h.client->credential(), "refreshed-two-abcdefghijklmnop");
    EXPECT_EQ(h.client->replacedCredentialCount(), 1u);
    EXPECT_TRUE(gReleases.empty());  // the replaced credential stays alive until teardown

    destroyProvider(h);
    EXPECT_EQ(h.client, nullptr);
    setSecretReleaseObserverForTesting(nullptr);
    // The two refreshed credentials and the client's own copy of the caller's "sk-test".
    ASSERT_EQ(gReleases.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& release : gReleases) {
      sizes.push_back(release.size);
      EXPECT_TRUE(release.zeroed);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 24, 30}));
  }
}

TEST_F(ProviderClientTest, TeardownJoinsTheLivenessMonitor) {
  const int before = InFlightRegistry::liveMonitorThreadsForTesting();
  ProviderHandle h = make(kGemini, {.headIdleTimeoutMs = 60000});
  CountedRequest r;
  ASSERT_THAT(h.client->inFlight().registerInFlight(nullptr, &r, &countCut,
                                                     h.client->headIdleLimitMs()),
              IsOk());
  EXPECT_EQ(InFlightRegistry::liveMonitorThreadsForTesting(), before + 1);
  h.client->inFlight().unregisterInFlight(&r);
  destroyProvider(h);
  EXPECT_EQ(InFlightRegistry::liveMonitorThreadsForTesting(), before);
}

TEST_F(ProviderClientTest, ChildRunsGetFreshClientsUntilTheConfigurationCloses) {
  ChildProviderConfig config;
  config.family = kMessages;
  config.credential = "sk-parent";
  config.model = "child-model";
  config.options.limitsPresent = true;
  config.inlineModelList = {{.id = "child-model", .maxOutputTokens = 321}};
  auto one = providerForChildRun(config);
  auto two = providerForChildRun(config);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->client.get(), two->client.get());
  EXPECT_EQ(one->client->credential(), "sk-parent");
  const ProviderRecord r = one->record();
  EXPECT_EQ(r.modelName(r.client), "child-model");
  EXPECT_EQ(r.maxOutputTokens(r.client), 321u);
  config.closed = true;
  EXPECT_THAT(providerForChildRun(config), ErrorIs(Error::RegistryClosed));
}

TEST(UrlForLogTest, HidesCredentialsInTheAuthorityAndTheQueryValues) {
  struct Case {
    std::string_view url, want;
  };
  const Case cases[] = {
      {"https://api.example.test/v1/messages", "https://api.example.test/v1/messages"},
      {"https://user:secret@api.example.test/v1", "https://***@api.example.test/v1"},
      {"https://a@b@host:8443?q=1", "https://***@host:8443?q=***"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"https://h/v1beta/models/m:streamGenerateContent?alt=sse&key=AIza-secret",
       "https://h/v1beta/models/m:streamGenerateContent?alt=***&key=***"},
      {"https://h/p?key=a=b&flag&empty=&&last=z#frag=x", "https://h/p?key=***&flag&empty=&&last=***#frag=x"},
      {"https://u:p@h?token=t", "https://***@h?token=***"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p#x?y=z", "https://h/p#x?y=z"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(urlForLog(c.url), c.want) << c.url;
}

// ---- Log lines (the logger reads its configuration once per process: a child runs them) ----

constexpr std::string_view kLogChild = "ProviderClientLogChild.DISABLED_Run";

TEST(ProviderClientLogChild, DISABLED_Run) {
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  (void)transport_testing::makeClient(kMessages, "sk-test", "m",
                                      std::string_view("https://user:secret@api.example.test/v1"));
  (void)transport_testing::makeClient(kOpenAi, "sk-test", "m", std::nullopt);
  (void)transport_testing::makeClient(kGemini, "sk-test", "m",
                                      std::string_view("http://127.0.0.1:8080"));
}

TEST(ProviderClientLog, MakeProviderNamesTheKindAndTheBaseUrlWithoutCredentials) {
  const auto run = testing_logs::runLoggerScenario(kLogChild, "make", {"QUARNIKS_LOG=mp:info"});
  const std::string prefix = testing_logs::linePrefix(support::LogLevel::Info, "mp");
  EXPECT_THAT(run.err, HasSubstr(prefix + "makeProvider kind=anthropic "
                                          "base_url=https://***@api.example.test/v1\n"));
  EXPECT_THAT(run.err, HasSubstr(prefix + "makeProvider kind=openai base_url=<null>\n"));
  EXPECT_THAT(run.err,
              HasSubstr(prefix + "makeProvider kind=gemini base_url=http://127.0.0.1:8080\n"));
  EXPECT_EQ(testing_logs::countOccurrences(run.err, "makeProvider "), 3);
  EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
}

// The provider's message out of an error body, as a failed Run shows it.
TEST(ProviderFailureWords, TheMessageOfAnErrorBody) {
  struct Case {
    std::string_view body, message;
  };
  const std::string longMessage(400, 'x');
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})", "Internal server error"},
      {R"({"error":{"message":"Rate limit reached","type":"requests"}})", "Rate limit reached"},
      {R"({"message":"  overloaded \n now "})", "overloaded   now"},
      {R"({"error":"quota exceeded"})", "quota exceeded"},
      {"<html>Bad gateway</html>\r\n", "<html>Bad gateway</html>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(providerMessageOf(c.body), c.message) << c.body;
  EXPECT_EQ(providerMessageOf(R"({"error":{"message":")" + longMessage + R"("}})").size(), kProviderMessageMaxBytes);
}

TEST(ProviderFailureWords, EachKindInWords) {
  struct Case {
    ProviderFailure failure;
    std::string_view words;
  };
  const Case cases[] = {
      {{.kind = ProviderFailureKind::HttpStatus, .status = 500, .message = "Internal server error"},
       "The provider answered 500: Internal server error"},
      {{.kind = ProviderFailureKind::HttpStatus, .status = 503, .message = {}},
       "The provider answered 503: Service unavailable"},
      {{.kind = ProviderFailureKind::NoAnswer, .idleMs = 120000, .message = {}}, "No answer for 120 s"},
      {{.kind = ProviderFailureKind::Unreachable, .error = Error::ConnectionRefused, .message = {}},
       "The provider could not be reached (ConnectionRefused)"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(describeProviderFailure(c.failure), c.words);
}

TEST(ProviderClientDeathTest, FamilyThreeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)makeProvider(3, "k", "m", std::nullopt, false, builtinDialectLookup(), {}),
               "");
}

}  // namespace
}  // namespace engine::providers
