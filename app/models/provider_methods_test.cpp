// The provider rules and the mutations built on them: the field check of a provider, the
// endpoint a base URL yields, the provider update on a store copy and the state it leaves, the
// state refresh, the new key taken on a copy, the key write's id rule, and the built-in
// provider's base URL change and the key replacement against a real models.json with the
// store's hooks counted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/models/coordinator_fixture_test.h"
#include "app/models/endpoint_url.h"
#include "app/models/provider_creation.h"
#include "app/models/provider_credentials.h"
#include "app/models/provider_methods.h"

namespace app::models {
namespace {

// The prefix is 16 bytes and the hex part 32, so an id has 48 bytes; tests that cut it to 47 drop
// just the last digit.
constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "custom-provider-ffffffffffffffffffffffffffffffff";
constexpr std::string_view kUrl = "https://a.example/v1/messages";
constexpr std::string_view kOtherUrl = "https://b.example/v1/messages";
constexpr std::string_view kNewUrl = "https://c.example/v1/messages";

// The numbers here are the ones the tests below count from: provider revision 5, source generation
// 4, catalog generation 2. Model m1 is ready for generation 4, the provider's own, so the "ready"
// state is consistent. Model m2 is caught in the middle of a test, which shows whether an
// operation settles, resets or ignores a running test.
CustomProviderRecord providerRecord(std::string_view id, std::string_view url) {
  CustomProviderRecord p;
  p.id = std::string(id);
  p.displayName = "A";
  p.normalizedBaseUrl = std::string(url);
  p.providerRevision = 5;
  p.sourceGeneration = 4;
  p.catalogGeneration = 2;
  p.protocol = ProviderProtocol::anthropic_messages;
  p.state = ProviderState::ready;
  p.credentialStatus = CredentialStatus::ready;
  p.enabled = true;
  CustomModelRecord connected;
  connected.id = "m1";
  connected.testStatus = ModelTestStatus::connected;
  connected.readySourceGeneration = 4;
  CustomModelRecord testing;
  testing.id = "m2";
  testing.testStatus = ModelTestStatus::testing;
  p.models = {connected, testing};
  return p;
}

// kId (the default's source, ready) and kOther, both anthropic_messages.
ModelsStore twoProviders() {
  ModelsStore s;
  s.providers.push_back(providerRecord(kId, kUrl));
  s.providers.push_back(providerRecord(kOther, kOtherUrl));
  // The default names the first provider, so moving kId needs a new selection revision while
  // moving kOther must not bring one.
  s.defaultSourceId = std::string(kId);
  s.defaultModelId = "m1";
  s.selectionRevision = 77;
  return s;
}

// Compares the stored content field by field and leaves providerViews out, so a store whose views
// were built still equals one whose views were not.
bool sameContent(const ModelsStore& a, const ModelsStore& b) {
  return a.providers == b.providers && a.defaultSourceId == b.defaultSourceId && a.defaultModelId == b.defaultModelId &&
         a.selectionRevision == b.selectionRevision && a.pendingCredentialDeletions == b.pendingCredentialDeletions;
}

TEST(ProviderFields, TheFirstBrokenRuleIsReportedNameFirst) {
  const std::string url(kUrl);
  const std::string longest = "https://a.example/" + std::string(2048 - 18 - 12, 'p') + "/v1/messages";
  ASSERT_EQ(longest.size(), 2048u);
  // Two cases settle the order of the checks or the protocol's part in them. A 257-byte name with
  // an empty URL must give FieldTooLarge, the name's error, not FieldEmpty. A well-formed URL
  // ending in "/chat/completions" is refused for anthropic_messages because its path belongs to
  // another protocol.
  const struct {
    const char* what;
    std::string name;
    std::string endpoint;
    ProviderProtocol protocol;
    std::optional<Error> error;  // none: accepted
  } cases[] = {
      {"fields as they should be", "A", url, ProviderProtocol::anthropic_messages, std::nullopt},
      {"a name of 256 bytes and a URL of 2,048", std::string(256, 'n'), longest, ProviderProtocol::anthropic_messages,
       std::nullopt},
      {"an empty name", "", url, ProviderProtocol::anthropic_messages, Error::FieldEmpty},
      {"a name of 257 bytes", std::string(257, 'n'), url, ProviderProtocol::anthropic_messages, Error::FieldTooLarge},
      {"a name not UTF-8", "A\xff", url, ProviderProtocol::anthropic_messages, Error::InvalidEncoding},
      {"a long name before an empty URL", std::string(257, 'n'), "", ProviderProtocol::anthropic_messages,
       Error::FieldTooLarge},
      {"an empty URL", "A", "", ProviderProtocol::anthropic_messages, Error::FieldEmpty},
      {"a URL of 2,049 bytes", "A", "https://a.example/p" + longest.substr(18), ProviderProtocol::anthropic_messages,
       Error::FieldTooLarge},
      {"a URL not UTF-8", "A", "https://a.example/\xc3/v1/messages", ProviderProtocol::anthropic_messages,
       Error::InvalidEncoding},
      {"another protocol's path", "A", "https://a.example/v1/chat/completions", ProviderProtocol::anthropic_messages,
       Error::InvalidBaseUrl},
      {"a gemini_native URL with a path", "A", "https://g.example/v1", ProviderProtocol::gemini_native,
       Error::InvalidBaseUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The third field is the optional built-in kind, left empty here: these are the rules for a
    // provider that belongs to no preset.
    auto got = validateProviderFields({c.name, c.endpoint, std::nullopt, c.protocol});
    if (!c.error) {
      EXPECT_TRUE(got.has_value());
    } else {
      // An ASSERT, because reading error() from a result that holds a value is undefined
      // behaviour.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST(ProviderEndpointOfABaseUrl, TrailingSlashesGoThePathIsAppendedAndTheResultIsNormalised) {
  // The start is 18 bytes and the appended path 17, so 2,013 letters make a base URL of 2,031
  // bytes and an endpoint of exactly 2,048. One more letter gives 2,049 and must be refused.
  const std::string fits = "https://a.example/" + std::string(2048 - 18 - 17, 'p');  // + "/chat/completions"
  // The case with many slashes is 20 bytes of URL plus 2,029 slashes, 2,049 in all: stripped first
  // it would be short and accepted, so its refusal pins the order. The first case shows that
  // lower-casing stops at the authority, since "/V1" keeps its capital. Plain http passes for
  // LocalHost and is refused for a.example.
  const struct {
    ProviderProtocol protocol;
    std::string base;
    std::string endpoint;  // empty: InvalidBaseUrl
  } cases[] = {
      {ProviderProtocol::openai_chat_completions, "HTTPS://API.Example.COM/V1///", "https://api.example.com/V1/chat/completions"},
      {ProviderProtocol::openai_responses, "https://a.example", "https://a.example/responses"},
      {ProviderProtocol::anthropic_messages, "https://a.example/anthropic/", "https://a.example/anthropic/v1/messages"},
      {ProviderProtocol::gemini_native, "https://G.example/", "https://g.example"},
      {ProviderProtocol::openai_chat_completions, "HTTP://LocalHost:4100", "http://localhost:4100/chat/completions"},
      {ProviderProtocol::openai_chat_completions, fits, fits + "/chat/completions"},
      {ProviderProtocol::openai_chat_completions, fits + "p", ""},
      // The base URL itself is checked before its trailing "/" go.
      {ProviderProtocol::openai_chat_completions, "https://a.example/v1" + std::string(2048 - 19, '/'), ""},
      {ProviderProtocol::gemini_native, "https://g.example/v1", ""},
      {ProviderProtocol::openai_chat_completions, "http://a.example", ""},
      {ProviderProtocol::openai_chat_completions, "https://a.example/?q", ""},
      {ProviderProtocol::openai_chat_completions, "https://u@a.example", ""},
      {ProviderProtocol::openai_chat_completions, "https://a%41.example", ""},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 bytes because some base URLs here run to about 2,000.
    SCOPED_TRACE(c.base.substr(0, 60));
    auto got = buildProviderEndpoint(c.protocol, c.base);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Error::InvalidBaseUrl);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.endpoint);
    }
  }
}

// The base URL each preset offers is one the methods take, and yields its protocol's request URL.
TEST(BuiltinProviderPresets, EachDefaultBaseUrlYieldsAnEndpointOfItsProtocol) {
  // The expected values are written out again here and not read from the table, so a changed row
  // shows up as a failure.
  const struct {
    std::string_view id;
    BuiltinProviderId kind;
    ProviderProtocol protocol;
    std::string_view path;  // of the default base URL
  } cases[] = {
      {"deepseek", BuiltinProviderId::deepseek, ProviderProtocol::openai_chat_completions, ""},
      {"kimi", BuiltinProviderId::kimi, ProviderProtocol::openai_chat_completions, "/v1"},
      {"minimax", BuiltinProviderId::minimax, ProviderProtocol::anthropic_messages, "/anthropic"},
      {"glm", BuiltinProviderId::glm, ProviderProtocol::openai_chat_completions, "/api/paas/v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const BuiltinProviderDescriptor* row = findBuiltinProvider(c.id);
    ASSERT_NE(row, nullptr);
    // Compares addresses, not contents: looking up by word and by kind must reach the same row.
    // This fails if the rows are reordered without the kinds' values, since builtinProvider
    // indexes by value.
    EXPECT_EQ(row, &builtinProvider(c.kind));
    EXPECT_EQ(row->protocol, c.protocol);
    const std::string_view url = row->defaultBaseUrl;
    ASSERT_TRUE(url.starts_with("https://"));
    const std::size_t slash = url.find('/', 8);
    // A URL without a path gives npos, and substr(npos) would throw, so that case is turned into
    // an empty path first.
    EXPECT_EQ(slash == std::string_view::npos ? std::string_view{} : url.substr(slash), c.path);
    auto endpoint = buildProviderEndpoint(row->protocol, url);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_TRUE(endpointUrlMatchesProtocol(c.protocol, *endpoint)) << *endpoint;
  }
}

TEST(ProviderUpdate, EachRefusalInItsOrderLeavesTheCopyAsItWas) {
  // `moved` changes the endpoint of the default's source, so it needs a source generation and a
  // selection revision. `renamed` keeps the URL and must have neither. `otherMoved` changes the
  // endpoint of a provider the default does not name, so it needs the first and must not have the
  // second.
  const ProviderUpdate moved{kId, 5, "Renamed", kNewUrl, ProviderProtocol::anthropic_messages};
  const ProviderUpdate renamed{kId, 5, "Renamed", kUrl, ProviderProtocol::anthropic_messages};
  const ProviderUpdate otherMoved{kOther, 5, "Renamed", kNewUrl, ProviderProtocol::anthropic_messages};
  using Opt = std::optional<std::uint64_t>;
  // The counters 9, 8 and 78 are acceptable replacements for 5, 4 and 77, so each case breaks the
  // rule it names. Three cases break two rules to fix the order: bad fields win over an unknown
  // id, a stale revision wins over the other provider's endpoint, and the unknown id is otherwise
  // reported by itself with good fields.
  const struct {
    const char* what;
    ProviderUpdate update;
    std::uint64_t revision;
    Opt source;
    Opt selection;
    Error error;
  } cases[] = {
      {"an empty name", {kId, 5, "", kNewUrl, ProviderProtocol::anthropic_messages}, 9, 8, 78, Error::InvalidProvider},
      {"a gemini_native endpoint with a path", {kId, 5, "R", "https://g.example/v1", ProviderProtocol::gemini_native},
       9, 8, 78, Error::InvalidProvider},
      {"bad fields of an unknown provider", {"custom-provider-x", 5, "", kNewUrl, ProviderProtocol::anthropic_messages},
       9, 8, 78, Error::InvalidProvider},
      {"an unknown provider", {"custom-provider-x", 5, "R", kNewUrl, ProviderProtocol::anthropic_messages}, 9, 8, 78,
       Error::ProviderNotFound},
      {"a stale revision", {kId, 6, "R", kNewUrl, ProviderProtocol::anthropic_messages}, 9, 8, 78,
       Error::GenerationMismatch},
      {"a stale revision onto the other's endpoint", {kId, 6, "R", kOtherUrl, ProviderProtocol::anthropic_messages}, 9,
       8, 78, Error::GenerationMismatch},
      {"the other provider's endpoint", {kId, 5, "R", kOtherUrl, ProviderProtocol::anthropic_messages}, 9, 8, 78,
       Error::InvalidProvider},
      {"a new revision of 0", moved, 0, 8, 78, Error::InvalidProvider},
      {"the expected revision again", moved, 5, 8, 78, Error::InvalidProvider},
      {"a moved endpoint without a source generation", moved, 9, std::nullopt, 78, Error::InvalidProvider},
      {"a source generation of 0", moved, 9, 0, 78, Error::InvalidProvider},
      {"the same source generation", moved, 9, 4, 78, Error::InvalidProvider},
      {"the default's source moved without a selection revision", moved, 9, 8, std::nullopt, Error::InvalidProvider},
      {"a selection revision of 0", moved, 9, 8, 0, Error::InvalidProvider},
      {"the same selection revision", moved, 9, 8, 77, Error::InvalidProvider},
      {"a selection revision for a provider the default does not name", otherMoved, 9, 8, 78, Error::InvalidProvider},
      {"a source generation for an unmoved endpoint", renamed, 9, 8, std::nullopt, Error::InvalidProvider},
      {"a selection revision for an unmoved endpoint", renamed, 9, std::nullopt, 78, Error::InvalidProvider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh store, so a refusal that wrongly wrote something could not affect the
    // next case.
    ModelsStore copy = twoProviders();
    auto got = applyProviderUpdate(copy, c.update, c.revision, c.source, c.selection);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    // Compared with a newly built store, which catches a partial write such as a new name beside
    // the old endpoint.
    EXPECT_TRUE(sameContent(copy, twoProviders()));
  }
}

TEST(ProviderUpdate, AMovedEndpointForgetsEveryTestAndClearsTheDefaultItNamed) {
  ModelsStore copy = twoProviders();
  copy.providers[0].builtinProviderId = BuiltinProviderId::glm;
  // The three numbers replace 5, 4 and 77 in turn: provider revision 9, source generation 8,
  // selection revision 78.
  ASSERT_TRUE(applyProviderUpdate(copy, {kId, 5, "Renamed", kNewUrl, ProviderProtocol::anthropic_messages}, 9, 8, 78)
                  .has_value());
  const CustomProviderRecord& p = copy.providers[0];
  EXPECT_EQ(p.displayName, "Renamed");
  EXPECT_EQ(p.normalizedBaseUrl, kNewUrl);
  EXPECT_EQ(p.providerRevision, 9u);
  EXPECT_EQ(p.sourceGeneration, 8u);
  // The catalog generation is not among the counters an endpoint change renews.
  EXPECT_EQ(p.catalogGeneration, 2u);
  EXPECT_EQ(p.state, ProviderState::configuring);
  EXPECT_EQ(p.builtinProviderId, BuiltinProviderId::glm);  // not the update's to change
  // Both models end "untested", m2 included. A state refresh would have made m2 "failed", so this
  // also shows that a moved endpoint resets the tests and does not go through the refresh.
  for (const CustomModelRecord& m : p.models) {
    EXPECT_EQ(m.testStatus, ModelTestStatus::untested) << m.id;
    EXPECT_EQ(m.readySourceGeneration, 0u) << m.id;
  }
  // Source and model of the default go together; a model id left without its source would name
  // nothing.
  EXPECT_FALSE(copy.hasDefaultSelection());
  EXPECT_TRUE(copy.defaultModelId.empty());
  EXPECT_EQ(copy.selectionRevision, 78u);
  EXPECT_EQ(copy.providers[1], twoProviders().providers[1]);

  // The other provider moves without touching the default or the selection revision.
  ModelsStore other = twoProviders();
  // The selection revision is left out because the default names kId. Passing one here is refused,
  // as the table above checks.
  ASSERT_TRUE(applyProviderUpdate(other, {kOther, 5, "B", kNewUrl, ProviderProtocol::anthropic_messages}, 9, 8,
                                  std::nullopt)
                  .has_value());
  EXPECT_EQ(other.defaultSourceId, kId);
  EXPECT_EQ(other.defaultModelId, "m1");
  EXPECT_EQ(other.selectionRevision, 77u);
  // Moving the second record must not touch the first, whose tests still belong to its own
  // unchanged endpoint.
  EXPECT_EQ(other.providers[0], twoProviders().providers[0]);
}

TEST(ProviderUpdate, AnUnmovedEndpointKeepsItsTestsAndRefreshesTheState) {
  ModelsStore copy = twoProviders();
  // The URL is the stored one, so neither optional counter may be given; the provider revision
  // still goes from 5 to 9, because a rename is a change too.
  ASSERT_TRUE(applyProviderUpdate(copy, {kId, 5, "Renamed", kUrl, ProviderProtocol::anthropic_messages}, 9,
                                  std::nullopt, std::nullopt)
                  .has_value());
  const CustomProviderRecord& p = copy.providers[0];
  EXPECT_EQ(p.displayName, "Renamed");
  EXPECT_EQ(p.providerRevision, 9u);
  EXPECT_EQ(p.sourceGeneration, 4u);
  EXPECT_EQ(p.models[0].testStatus, ModelTestStatus::connected);
  EXPECT_EQ(p.models[0].readySourceGeneration, 4u);
  EXPECT_EQ(p.models[1].testStatus, ModelTestStatus::failed);  // a test cut short by the change
  // Stays ready because m1's ready generation 4 still equals the source generation 4, although m2
  // has just become failed.
  EXPECT_EQ(p.state, ProviderState::ready);
  EXPECT_EQ(copy.defaultSourceId, kId);
  EXPECT_EQ(copy.selectionRevision, 77u);
}

TEST(ProviderState, FollowsTheEnabledFlagTheKeyAndAModelReadyForTheCurrentSource) {
  // Each row after the first departs from it so that readiness is lost. With the key ready and the
  // provider enabled, generation 3 against 4 is not enough, and 0 against 0 does not count as a
  // match because 0 marks a model that is not ready.
  const struct {
    const char* what;
    bool enabled;
    CredentialStatus credential;
    std::uint64_t sourceGeneration;
    std::uint64_t readySourceGeneration;
    ProviderState state;
  } cases[] = {
      {"ready", true, CredentialStatus::ready, 4, 4, ProviderState::ready},
      {"disabled", false, CredentialStatus::ready, 4, 4, ProviderState::disabled},
      {"its key missing", true, CredentialStatus::missing, 4, 4, ProviderState::configuring},
      {"its key invalid", true, CredentialStatus::invalid, 4, 4, ProviderState::configuring},
      {"no capture", true, CredentialStatus::capture_unavailable, 4, 4, ProviderState::configuring},
      {"a model ready for an older source", true, CredentialStatus::ready, 4, 3, ProviderState::configuring},
      {"no model ready, source 0", true, CredentialStatus::ready, 0, 0, ProviderState::configuring},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CustomProviderRecord p = providerRecord(kId, kUrl);
    // The record starts in a state other than the expected one, "configuring" where "ready" is
    // expected and "ready" elsewhere. Without that, a refresh that wrote nothing could pass.
    p.state = c.state == ProviderState::ready ? ProviderState::configuring : ProviderState::ready;
    p.enabled = c.enabled;
    p.credentialStatus = c.credential;
    p.sourceGeneration = c.sourceGeneration;
    p.models[0].readySourceGeneration = c.readySourceGeneration;
    refreshProviderState(p);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.models[0].testStatus, ModelTestStatus::connected);
    // The running test is settled in each row, the disabled one and those without a usable key
    // included: it does not depend on the state that results.
    EXPECT_EQ(p.models[1].testStatus, ModelTestStatus::failed);
  }
}

TEST(CapturedCredential, TheProviderTakesItsNewKeyOnlyWhenItWaitsForOne) {
  // The base store for this test: kId has lost its key and waits in "configuring", which is the
  // condition for taking a new one. Revision 5 and source generation 4 stay as the record builder
  // set them.
  auto waiting = [] {
    ModelsStore s = twoProviders();
    s.providers[0].credentialStatus = CredentialStatus::missing;
    s.providers[0].state = ProviderState::configuring;
    return s;
  };
  // The third row breaks two rules, a stale revision and a key already stored, and must report the
  // revision. The fourth has the right revision, so there the stored key itself is the reason. The
  // rest offer a counter that is 0 or repeats the current one.
  const struct {
    const char* what;
    std::string_view id;
    std::uint64_t expected;
    std::uint64_t revision;
    std::uint64_t source;
    bool keyStored;
    Error error;
  } cases[] = {
      {"an unknown provider", "custom-provider-x", 5, 9, 8, false, Error::ProviderNotFound},
      {"a stale revision", kId, 6, 9, 8, false, Error::GenerationMismatch},
      {"a stale revision of a provider with its key", kId, 6, 9, 8, true, Error::GenerationMismatch},
      {"a provider with its key", kId, 5, 9, 8, true, Error::InvalidProvider},
      {"a new revision of 0", kId, 5, 0, 8, false, Error::InvalidProvider},
      {"the same revision", kId, 5, 5, 8, false, Error::InvalidProvider},
      {"a source generation of 0", kId, 5, 9, 0, false, Error::InvalidProvider},
      {"the same source generation", kId, 5, 9, 4, false, Error::InvalidProvider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsStore copy = waiting();
    if (c.keyStored) copy.providers[0].credentialStatus = CredentialStatus::ready;
    // The expected store gets the same credential status as the tested one, so the comparison
    // below sees only what the call itself changed.
    ModelsStore before = waiting();
    if (c.keyStored) before.providers[0].credentialStatus = CredentialStatus::ready;
    auto got = applyCapturedCredential(copy, c.id, c.expected, c.revision, c.source);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(sameContent(copy, before));
  }
  ModelsStore copy = waiting();
  // It ends "configuring" whatever state it was found in: its models wait for a test.
  copy.providers[0].state = ProviderState::ready;
  ASSERT_TRUE(applyCapturedCredential(copy, kId, 5, 9, 8).has_value());
  const CustomProviderRecord& p = copy.providers[0];
  EXPECT_EQ(p.providerRevision, 9u);
  EXPECT_EQ(p.sourceGeneration, 8u);
  EXPECT_EQ(p.state, ProviderState::configuring);
  EXPECT_EQ(p.credentialStatus, CredentialStatus::ready);
  // The models are left exactly as they were: m1 keeps ready generation 4, which no longer matches
  // the new source generation 8, and m2 is still "testing". The generation mismatch alone is what
  // stops m1 from counting as ready.
  EXPECT_EQ(p.models, providerRecord(kId, kUrl).models);
}

TEST(ProviderViewLookup, FindsACopyOfTheViewOfThatIdOnly) {
  ModelsStore s = twoProviders();
  // The second provider gets numbers of its own, so a lookup that returned the first view would
  // fail on 9 and 8 and not just on the id.
  s.providers[1].providerRevision = 9;
  s.providers[1].sourceGeneration = 8;
  // This call fills s.providerViews, which the lookups below read, so it has to come first and
  // after the edits to the record.
  ASSERT_TRUE(customProviderView(s).has_value());
  const std::optional<ProviderView> other = findProviderView(s.providerViews, kOther);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->id, kOther);
  EXPECT_EQ(other->providerRevision, 9u);
  EXPECT_EQ(other->sourceGeneration, 8u);
  EXPECT_EQ(other->baseUrl, kOtherUrl);
  // The other id still finds its own view with revision 5, so the lookup does not simply return
  // the last one.
  EXPECT_EQ(findProviderView(s.providerViews, kId)->providerRevision, 5u);
  // Ids are compared byte for byte, whole.
  for (std::string_view absent : {std::string_view(), kId.substr(0, 47), std::string_view("CUSTOM-PROVIDER-FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(findProviderView(s.providerViews, absent).has_value());
  }
  EXPECT_FALSE(findProviderView({}, kId).has_value());
}

struct KeyWrites {
  std::vector<std::pair<std::string, std::string>> calls;
  std::optional<Error> answer;
  ProviderCredentialCallbacks callbacks() {
    ProviderCredentialCallbacks c;
    // The callbacks carry a raw pointer to this object, so it must stay alive and in place for as
    // long as they are used.
    c.context = this;
    c.present = true;
    // The lambda captures nothing and reaches the object through ctx. It copies both views into
    // strings because they need not outlive the call.
    c.writeSecret = [](void* ctx, std::string_view id, std::string_view key) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<KeyWrites*>(ctx);
      self.calls.emplace_back(std::string(id), std::string(key));
      if (self.answer) return std::unexpected(*self.answer);
      return {};
    };
    return c;
  }
};

TEST(ProviderKeyWrite, OnlyAnIdOfTheProviderFormReachesTheCredentialStore) {
  const std::string id(kId);
  // Each id misses the form in one way: empty, upper-case hex digits, 47 bytes, 49 bytes, "g" as a
  // digit, a capital in the prefix, an underscore for the first dash.
  const std::vector<std::string> refused = {std::string(), "custom-provider-0123456789ABCDEF0123456789abcdef",
                                             id.substr(0, 47), id + "0", "custom-provider-" + std::string(32, 'g'),
                                             "Custom-provider-0123456789abcdef0123456789abcdef",
                                             "custom_provider-0123456789abcdef0123456789abcdef"};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    KeyWrites store;
    auto got = writeProviderKey(store.callbacks(), bad, "sk-key");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error::WriteFailed);
    // No call recorded means the id was refused before the store was reached; the error alone
    // could also have come from the store.
    EXPECT_TRUE(store.calls.empty());
  }
  KeyWrites store;
  ASSERT_TRUE(writeProviderKey(store.callbacks(), kId, "sk-key").has_value());
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_EQ(store.calls[0].first, kId);
  EXPECT_EQ(store.calls[0].second, "sk-key");
  // The store's own refusal is the answer.
  store.answer = Error::WrongThread;
  // WrongThread differs from the WriteFailed given for a bad id, so the result shows the store's
  // error passed through unchanged.
  auto answered = writeProviderKey(store.callbacks(), kId, "sk-key");
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), Error::WrongThread);
}

// The coordinator over a real models.json, with its two store hooks counted in the order they
// ran ("p" the republication, "s" the scheduled tasks' recommit).
class ProviderMutations : public testing::CoordinatorFixture {
 protected:
  ProviderMutations() : CoordinatorFixture(kId, "sk-provider-key") { keys_.nextId = 500; }
  // The counting hooks are set after open returns, so ran_ starts empty and holds only what the
  // test itself sets off.
  void openCounted(const std::string& bytes) {
    open(bytes);
    ModelsStoreHooks& h = state_.store.hooks;
    h.context = &ran_;
    // With this hook null, a change of the document adds no letter, and ran_ shows the two others
    // alone.
    h.documentChanged = nullptr;
    h.publishExecutionConfig = [](void* c) noexcept { static_cast<std::string*>(c)->push_back('p'); };
    h.persistScheduledTasksWithMasking = [](void* c) noexcept { static_cast<std::string*>(c)->push_back('s'); };
  }
  // The pointer leads into the store's document. The tests fetch it again after an accepted change
  // and copy the numbers they want to compare later.
  const CustomProviderRecord* builtin() const {
    for (const CustomProviderRecord& p : state_.store.document.providers) {
      if (p.builtinProviderId) return &p;
    }
    return nullptr;
  }
  std::string ran_;
};

TEST_F(ProviderMutations, ABuiltInBaseUrlChangeRefusesInOrderAndRepublishesWhenAccepted) {
  openCounted(testing::readyProviderDocument("Model-One"));
  ASSERT_TRUE(createBuiltinProvider(state_, "sk-glm", BuiltinProviderId::glm, "https://glm.example/api/paas/v4").accepted);
  EXPECT_EQ(ran_, "s");  // a new provider has nothing tested that could run
  // The second call uses another base URL, so the refusal comes from the preset being taken and
  // not from an equal endpoint.
  EXPECT_EQ(createBuiltinProvider(state_, "sk-glm", BuiltinProviderId::glm, "https://glm2.example").code,
            kModelsCustomProviderInvalid);
  EXPECT_EQ(ran_, "s");
  const CustomProviderRecord* p = builtin();
  ASSERT_NE(p, nullptr);
  // A copy, because later calls take the id as an argument while they may replace the document
  // that p points into.
  const std::string id = p->id;
  const std::uint64_t revision = p->providerRevision;
  const std::uint64_t source = p->sourceGeneration;
  EXPECT_EQ(p->normalizedBaseUrl, "https://glm.example/api/paas/v4/chat/completions");
  EXPECT_EQ(p->displayName, "智谱 GLM");

  const std::string before = file();
  // A store that is not loaded is refused before its providers are looked at.
  state_.store.usable = false;
  EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, id, revision, "https://glm.example/api/paas/v5").code,
            kModelsPersistenceUnavailable);
  state_.store.usable = true;
  EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, "custom-provider-x", revision, "https://x.example").code,
            kModelsCustomProviderNotFound);
  // Right id, wrong revision: the mismatch is reported although the URL is acceptable. The next
  // call has the right revision and a URL that is refused, plain http to a host that is not local.
  EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, id, revision + 1, "https://x.example").code, kModelsGenerationMismatch);
  EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, id, revision, "http://x.example").code, kModelsCustomProviderInvalid);
  // A custom provider's entry is not a built-in one; a stale revision is reported before that.
  EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, kId, 6, "https://x.example").code, kModelsGenerationMismatch);
  // With the current revision 5 the call gets as far as the check for a preset, which this custom
  // provider fails.
  EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, kId, 5, "https://x.example").code, kModelsCustomProviderInvalid);
  EXPECT_EQ(ran_, "s");
  EXPECT_EQ(file(), before);

  // The same endpoint written otherwise: nothing is written, and the hooks still run.
  ASSERT_TRUE(updateBuiltinProviderBaseUrl(state_, id, revision, "HTTPS://GLM.example/api/paas/v4//").accepted);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(builtin()->providerRevision, revision);
  // The "s" is from the creation and "ps" from this accepted call. The refusals in between added
  // nothing.
  EXPECT_EQ(ran_, "sps");

  ASSERT_TRUE(updateBuiltinProviderBaseUrl(state_, id, revision, "https://glm.example/api/paas/v5").accepted);
  p = builtin();
  EXPECT_EQ(p->normalizedBaseUrl, "https://glm.example/api/paas/v5/chat/completions");
  EXPECT_NE(p->providerRevision, revision);
  EXPECT_NE(p->sourceGeneration, source);
  EXPECT_NE(file(), before);
  // A real change adds the same "ps" as the unchanged endpoint did; the file and the counters are
  // what tell the two apart.
  EXPECT_EQ(ran_, "spsps");
  EXPECT_EQ(state_.store.document.defaultSourceId, kId);  // not the moved provider's default
  EXPECT_EQ(state_.store.document.selectionRevision, 77u);
}

TEST_F(ProviderMutations, AKeyReplacementRunsTheHooksOnEveryPathAndKeepsAnotherProvidersSelection) {
  openCounted(testing::readyProviderDocument("Model-One"));
  ASSERT_TRUE(createBuiltinProvider(state_, "sk-glm", BuiltinProviderId::glm, "https://glm.example/api/paas/v4").accepted);
  const std::string id = builtin()->id;
  const std::uint64_t revision = builtin()->providerRevision;
  const std::uint64_t source = builtin()->sourceGeneration;
  // Drops the letter left by the creation, so the counts below belong to the key replacements
  // alone.
  ran_.clear();
  const std::string before = file();

  EXPECT_EQ(replaceCustomProviderCredential(state_, "", id, revision).code, kModelsCustomProviderInvalid);
  EXPECT_EQ(replaceCustomProviderCredential(state_, "k", id, revision + 1).code, kModelsGenerationMismatch);
  EXPECT_EQ(file(), before);
  // Two refused calls, two letters. This differs from a base URL change, where a refusal runs no
  // hook.
  EXPECT_EQ(ran_, "ss");  // the republication goes to the execution slot itself

  ASSERT_TRUE(replaceCustomProviderCredential(state_, "sk-glm-2", id, revision).accepted);
  EXPECT_EQ(keys_.keys.at(id), "sk-glm-2");
  const CustomProviderRecord* p = builtin();
  EXPECT_NE(p->providerRevision, revision);
  // The new key brings a new source generation, so a model made ready under the old key would no
  // longer count as ready.
  EXPECT_NE(p->sourceGeneration, source);
  EXPECT_EQ(p->credentialStatus, CredentialStatus::ready);
  EXPECT_EQ(p->state, ProviderState::configuring);
  EXPECT_EQ(state_.store.document.defaultSourceId, kId);
  EXPECT_EQ(state_.store.document.selectionRevision, 77u);
  EXPECT_EQ(ran_, "sss");

  // A key the credential store refuses leaves the first commit: the key missing.
  keys_.refuseWrites = true;
  // Read again because the accepted replacement above changed the revision; the old number would
  // end in a generation mismatch.
  const std::uint64_t now = builtin()->providerRevision;
  EXPECT_EQ(replaceCustomProviderCredential(state_, "sk-glm-3", id, now).code, kModelsCredentialStoreWriteFailed);
  EXPECT_EQ(builtin()->credentialStatus, CredentialStatus::missing);
  // The failed write leaves the provider revision alone, so a retry may name the same one; the
  // calls below reuse it.
  EXPECT_EQ(builtin()->providerRevision, now);
  // The store still has the earlier key although the record says "missing": the record's status
  // decides, not the store's content.
  EXPECT_EQ(keys_.keys.at(id), "sk-glm-2");
  EXPECT_EQ(ran_, "ssss");

  // Without the capture service, and with the store not loaded, nothing is touched but the
  // hooks still run.
  keys_.refuseWrites = false;
  state_.store.credentials.writeSecret = nullptr;
  EXPECT_EQ(replaceCustomProviderCredential(state_, "k", id, now).code, kModelsCaptureUnavailable);
  // Now both the writer is null and the store is not loaded. The answer below is the store's,
  // which shows that this check comes first.
  state_.store.usable = false;
  EXPECT_EQ(replaceCustomProviderCredential(state_, "k", id, now).code, kModelsPersistenceUnavailable);
  // One letter for each of the six calls since the clear: two refused, one accepted, one refused
  // write, and these two.
  EXPECT_EQ(ran_, "ssssss");
  state_.store.usable = true;
}

constexpr std::string_view kGlm = "custom-provider-00000000000000000000000000000001";

// One built-in "glm" provider, kGlm, ready with its tested model "g1" as the default selection
// (provider revision 5, source generation 4, selection revision 77), its protocol and endpoint as
// given, and `pending` (when not empty) waiting for deletion.
std::string glmDefaultDocument(std::string_view protocol, std::string_view endpoint, std::string_view pending = {}) {
  // An empty `pending` gives an empty list; otherwise the one id is quoted as its only entry.
  const std::string pendingList = pending.empty() ? "[]" : "[\"" + std::string(pending) + "\"]";
  // The arguments are put into the JSON without escaping, so they must not hold quotes or
  // backslashes. The stored name is "GLM", unlike the preset's, so a test can see whether a change
  // renews it. Model g1's ready generation 4 equals the source generation, which makes it count as
  // ready.
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kGlm) +
         R"(","model_id":"g1"},"selection_revision":77,"pending_credential_deletions":)" + pendingList +
         R"(,"custom_providers":[{"id":")" + std::string(kGlm) +
         R"(","builtin_provider_id":"glm","display_name":"GLM","normalized_base_url":")" + std::string(endpoint) +
         R"(","protocol":")" + std::string(protocol) +
         R"(","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)"
         R"({"id":"g1","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4}]}]})";
}

// A built-in provider that holds the default selection: a base URL that moves its endpoint
// forgets its model tests and clears the default under a new selection revision, and the commit
// sweeps the keys waiting for deletion; a failing random source refuses before anything is
// written; a second provider of the same kind is refused before any key is written.
TEST_F(ProviderMutations, ABuiltInProviderHoldingTheDefaultLosesItWhenItsEndpointMoves) {
  const std::string glm(kGlm);
  const std::string pending = "custom-provider-00000000000000000000000000000abc";
  // The keys go straight into the fake's map and not through a write, so its write count is still
  // 0 when it is checked below.
  keys_.keys[glm] = "sk-glm";
  keys_.keys[pending] = "sk-old";
  const std::string doc = glmDefaultDocument("openai_chat_completions",
                                              "https://glm.example/api/paas/v4/chat/completions", pending);
  keys_.refuseDeletes = true;  // the key waiting for deletion outlives the opening
  openCounted(doc);
  // Deletes work again from here, so the next commit that sweeps can remove the waiting key.
  keys_.refuseDeletes = false;
  ASSERT_TRUE(state_.store.usable);
  ASSERT_EQ(state_.store.document.pendingCredentialDeletions.size(), 1u);
  const std::string before = file();

  EXPECT_EQ(createBuiltinProvider(state_, "sk-glm-2", BuiltinProviderId::glm, "https://other.example").code,
            kModelsCustomProviderInvalid);
  EXPECT_EQ(keys_.writes, 0);
  EXPECT_EQ(file(), before);

  FaultingIo faulting(posixStoreIo());
  state_.store.file.io = faulting.io();
  // Each round fails a later draw. The change starts over from the same document each time, since
  // a refusal commits nothing, so revision 5 stays the right one to expect.
  for (const std::uint32_t nth : {1u, 2u, 3u}) {  // the provider revision, source generation, selection revision
    faulting.arm(IoOp::randomBytes, nth);
    EXPECT_EQ(updateBuiltinProviderBaseUrl(state_, glm, 5, "https://glm2.example/api/paas/v4").code,
              kModelsResourceExhausted)
        << nth;
    EXPECT_EQ(file(), before) << nth;
  }
  state_.store.file.io = posixStoreIo();
  // Three refused changes and a refused creation have run no hook.
  EXPECT_EQ(ran_, "");

  ASSERT_TRUE(updateBuiltinProviderBaseUrl(state_, glm, 5, "https://glm2.example/api/paas/v4").accepted);
  const ModelsStore& d = state_.store.document;
  EXPECT_TRUE(d.defaultSourceId.empty());
  EXPECT_TRUE(d.defaultModelId.empty());
  // The new revision is random, so the test can check just the two rules it must keep: unlike the
  // old value and not 0.
  EXPECT_NE(d.selectionRevision, 77u);
  EXPECT_NE(d.selectionRevision, 0u);
  const CustomProviderRecord* p = builtin();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->normalizedBaseUrl, "https://glm2.example/api/paas/v4/chat/completions");
  // The document had "GLM"; the update writes the preset's name along with the new endpoint.
  EXPECT_EQ(p->displayName, "智谱 GLM");
  EXPECT_EQ(p->state, ProviderState::configuring);
  EXPECT_EQ(p->models[0].testStatus, ModelTestStatus::untested);
  EXPECT_EQ(p->models[0].readySourceGeneration, 0u);
  EXPECT_NE(file().find(R"("selection_revision":)" + std::to_string(d.selectionRevision)), std::string::npos);
  // The commit swept the key waiting for deletion.
  EXPECT_TRUE(d.pendingCredentialDeletions.empty());
  // Exactly one deletion, that of the waiting key. The provider's own key survives the move, as
  // checked below.
  EXPECT_EQ(keys_.deleted, std::vector<std::string>{pending});
  EXPECT_EQ(keys_.keys.count(pending), 0u);
  EXPECT_EQ(keys_.keys.at(glm), "sk-glm");
  EXPECT_EQ(ran_, "ps");
}

// A base URL change draws a provider revision unlike the expected one, a source generation unlike
// the provider's and, for the default's source, a selection revision unlike the store's, redrawing
// while a draw repeats the value it replaces.
TEST_F(ProviderMutations, ABaseUrlChangesCountersAreEachRedrawnWhileTheyRepeatTheOnesTheyReplace) {
  keys_.keys[std::string(kGlm)] = "sk-glm";
  openCounted(glmDefaultDocument("openai_chat_completions", "https://glm.example/api/paas/v4/chat/completions"));
  ScriptedRandom random;
  // The values are used up in the order of the draws: 5 is refused and 9 taken as provider
  // revision, 4 refused and 8 taken as source generation, 77 refused and 78 taken as selection
  // revision. If the draws changed places, a repeated value would no longer be recognised and the
  // numbers below would differ.
  random.values = {5, 9, 4, 8, 77, 78};  // each first drawn equal to the value it replaces
  random.thenReal = true;                // the commit's temporary name
  state_.store.file.io = random.io();
  const ModelsOutcome outcome = updateBuiltinProviderBaseUrl(state_, kGlm, 5, "https://glm2.example/api/paas/v4");
  // Put back before the first assertion: a failed ASSERT leaves the test at once, and `random` is
  // a local the store must not go on using.
  state_.store.file.io = posixStoreIo();
  ASSERT_TRUE(outcome.accepted) << int(outcome.code);
  const CustomProviderRecord* p = builtin();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->providerRevision, 9u);
  EXPECT_EQ(p->sourceGeneration, 8u);
  EXPECT_EQ(state_.store.document.selectionRevision, 78u);
  EXPECT_FALSE(state_.store.document.hasDefaultSelection());
}

// A built-in record stored with another protocol than its preset's takes the preset's protocol,
// and the endpoint is built for it.
TEST_F(ProviderMutations, ABaseUrlChangeGivesTheBuiltInProviderItsPresetsProtocol) {
  keys_.keys[std::string(kGlm)] = "sk-glm";
  // The stored endpoint is the base URL with the path of anthropic_messages. The call below gives
  // that same base URL, yet the preset's protocol yields "/chat/completions", so the endpoints
  // differ and the change is carried out.
  openCounted(glmDefaultDocument("anthropic_messages", "https://glm.example/api/paas/v4/v1/messages"));
  ASSERT_TRUE(state_.store.usable);
  ASSERT_TRUE(updateBuiltinProviderBaseUrl(state_, kGlm, 5, "https://glm.example/api/paas/v4").accepted);
  const CustomProviderRecord* p = builtin();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->protocol, ProviderProtocol::openai_chat_completions);
  EXPECT_EQ(p->normalizedBaseUrl, "https://glm.example/api/paas/v4/chat/completions");
  EXPECT_EQ(p->state, ProviderState::configuring);
  EXPECT_NE(file().find(R"("protocol":"openai_chat_completions")"), std::string::npos);
  EXPECT_EQ(ran_, "ps");
}

// The first commit of a key replacement leaves the keys waiting for deletion alone; the second
// sweeps them.
TEST_F(ProviderMutations, OnlyTheKeyReplacementsSecondCommitSweepsTheKeysWaitingForDeletion) {
  const std::string pending = "custom-provider-00000000000000000000000000000abc";
  keys_.keys[pending] = "sk-old";
  // Set before the document is opened, so that the waiting key is still listed when the
  // replacement starts.
  keys_.refuseDeletes = true;
  std::string doc = testing::readyProviderDocument("Model-One");
  const std::string none = R"("pending_credential_deletions":[])";
  // If the text were not found, replace would be called with npos and throw; the assertion reports
  // the cause more clearly.
  ASSERT_NE(doc.find(none), std::string::npos);
  doc.replace(doc.find(none), none.size(), R"("pending_credential_deletions":[")" + pending + R"("])");
  openCounted(doc);
  ASSERT_EQ(state_.store.document.pendingCredentialDeletions.size(), 1u);
  keys_.refuseDeletes = false;

  keys_.refuseWrites = true;
  EXPECT_EQ(replaceCustomProviderCredential(state_, "sk-new", kId, 5).code, kModelsCredentialStoreWriteFailed);
  // The write failed between the two commits, so the first has happened and the second has not:
  // the key is still listed and no deletion was made.
  EXPECT_EQ(state_.store.document.pendingCredentialDeletions.size(), 1u);
  EXPECT_TRUE(keys_.deleted.empty());

  keys_.refuseWrites = false;
  // The expected revision is 5 again, since the failed attempt did not renew it.
  ASSERT_TRUE(replaceCustomProviderCredential(state_, "sk-new", kId, 5).accepted);
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  ASSERT_EQ(keys_.deleted.size(), 1u);
  EXPECT_EQ(keys_.deleted[0], pending);
  EXPECT_EQ(keys_.keys.count(pending), 0u);
  EXPECT_EQ(keys_.keys.at(std::string(kId)), "sk-new");
}

}  // namespace
}  // namespace app::models
