// A custom provider's key replaced through the composed application: the bridge takes keys of up
// to 4,096 bytes, but the platform's credential store keeps at most 2,560, so a longer key is
// refused there after the provider was committed without its old key. The provider then stays
// "configuring" with its key missing, the old key is still the one stored, and nothing can run on
// it until a key the store takes is given at the same provider revision.
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/account/account_credentials.h"
#include "app/shell/driven_primary_test.h"
#include "tests/support/fake_provider.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kProviderId = "custom-provider-00112233445566778899aabbccddeeff";
constexpr std::string_view kOldKey = "sk-before-the-rotation";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

// The provider's key as the platform's credential store holds it; none when it holds none.
std::optional<std::string> storedKey(ui::null_platform::NullPlatformState& p) {
  const ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
  const ui::CredentialKey key{ui::Text(account::kCustomProviderService), ui::Text(kProviderId)};
  std::string buffer(8192, '\0');
  ui::Text out{};
  if (platform.slots.getCredential(platform.context, &key, buffer.data(), buffer.size(), &out) !=
      ui::PlatformError::Success) {
    return std::nullopt;
  }
  return std::string(out.view());
}

std::string replacePayload(std::string_view revision, const std::string& key) {
  return R"({"providerId":")" + std::string(kProviderId) + R"(","expectedProviderRevision":")" + std::string(revision) +
         R"(","apiKey":")" + key + R"("})";
}

TEST(ModelsKeyReplacement, AKeyTheCredentialStoreRefusesLeavesTheProviderWithoutAKeyUntilOneItTakes) {
  TestHome home;
  testing_support::FakeProvider provider;
  ASSERT_TRUE(createDirectories(home.stateRoot()));
  home.dir.write("data/Orvane/models.json", oneCustomProviderModels(kProviderId, kModel, provider.url("/v1/messages")));
  const std::string models = home.stateRoot() + "/models.json";
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_TRUE(d.app().execution.installed);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);

        // Past the store's 2,560 bytes, within what the method takes.
        EXPECT_EQ(d.call("orvane.models.customProviders.replaceCredential", replacePayload("3", std::string(2561, 'n'))),
                  Driven::ok(R"({"accepted":false,"errorCode":"credential_store_write_failed","attemptId":null})"));
        const std::string written = testing_support::TempDir::read(models);
        EXPECT_NE(written.find(R"("state":"configuring","credential_status":"missing")"), std::string::npos) << written;
        EXPECT_NE(written.find(R"("provider_revision":3,)"), std::string::npos) << written;
        EXPECT_EQ(storedKey(d.platform), std::string(kOldKey));
        EXPECT_FALSE(d.app().execution.installed) << "the provider without its key still serves runs";

        // The longest key the store takes, at the same provider revision.
        const std::string key(2560, 'k');
        EXPECT_EQ(d.call("orvane.models.customProviders.replaceCredential", replacePayload("3", key)),
                  Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":null})"));
        EXPECT_EQ(storedKey(d.platform), key);
        const std::string taken = testing_support::TempDir::read(models);
        EXPECT_NE(taken.find(R"("state":"configuring","credential_status":"ready")"), std::string::npos) << taken;
        EXPECT_EQ(taken.find(R"("provider_revision":3,)"), std::string::npos) << taken;
        EXPECT_EQ(taken.find(key.substr(0, 64)), std::string::npos) << "the key is in models.json";
      },
      [&](ui::null_platform::NullPlatformState& p) { storeCustomProviderKey(p, kProviderId, kOldKey); });
  EXPECT_EQ(result, "");
}

// The custom-provider keys the platform's credential store holds.
std::size_t customProviderKeys(const ui::null_platform::NullPlatformState& p) {
  const std::string prefix = std::string(account::kCustomProviderService) + '\0';
  std::size_t n = 0;
  for (std::size_t i = 0; i < p.credentialCount; ++i) {
    const std::string_view key(p.credentials[i].key, p.credentials[i].keyLength);
    if (key.starts_with(prefix)) ++n;
  }
  return n;
}

// A new provider whose key the credential store refuses (3,000 bytes: within the method's 4,096,
// past the store's 2,560) leaves neither a record nor a key nor an id pending deletion behind;
// the longest key the store takes creates the provider with its key.
TEST(ModelsKeyReplacement, ACreatedProviderWhoseKeyTheStoreRefusesLeavesNothingBehind) {
  TestHome home;
  testing_support::FakeProvider provider;
  ASSERT_TRUE(createDirectories(home.stateRoot()));
  home.dir.write("data/Orvane/models.json", oneCustomProviderModels(kProviderId, kModel, provider.url("/v1/messages")));
  const std::string models = home.stateRoot() + "/models.json";
  const auto create = [](const std::string& key) {
    return R"({"displayName":"Second","normalizedBaseUrl":"http://127.0.0.1:9/v1/messages",)"
           R"("protocol":"anthropic_messages","apiKey":")" + key + R"("})";
  };
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(customProviderKeys(d.platform), 1u);

        EXPECT_EQ(d.call("orvane.models.customProviders.create", create(std::string(3000, 'n'))),
                  Driven::ok(R"({"accepted":false,"errorCode":"credential_store_write_failed","attemptId":null})"));
        const std::string refused = testing_support::TempDir::read(models);
        EXPECT_EQ(refused.find("Second"), std::string::npos) << refused;
        EXPECT_NE(refused.find(R"("pending_credential_deletions":[])"), std::string::npos) << refused;
        EXPECT_EQ(customProviderKeys(d.platform), 1u);
        EXPECT_EQ(storedKey(d.platform), std::string(kOldKey));

        const std::string key(2560, 'k');
        EXPECT_EQ(d.call("orvane.models.customProviders.create", create(key)),
                  Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":null})"));
        const std::string taken = testing_support::TempDir::read(models);
        EXPECT_NE(taken.find(R"("display_name":"Second","normalized_base_url":"http://127.0.0.1:9/v1/messages")"),
                  std::string::npos) << taken;
        EXPECT_NE(taken.find(R"("pending_credential_deletions":[])"), std::string::npos) << taken;
        EXPECT_EQ(taken.find(key.substr(0, 64)), std::string::npos) << "the key is in models.json";
        EXPECT_EQ(customProviderKeys(d.platform), 2u);
      },
      [&](ui::null_platform::NullPlatformState& p) { storeCustomProviderKey(p, kProviderId, kOldKey); });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
