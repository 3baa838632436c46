// Connection summaries read through the MCP credential operations from the system keyring
// (the Secret Service under the test's own session bus), with the platform's credential slots
// filled from platform/secret_store as a host fills them.
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/secret_store/secret_store.h"

namespace app::mcp {
namespace {

namespace store = platform::secret_store;

// A refused write has no kinds to tell apart, so each failure of storeSecret becomes IoFailed.
ui::PlatformError set(void*, const ui::CredentialRecord* r) {
  return store::storeSecret(r->service.view(), r->account.view(), "Orvane MCP test", r->secret.view())
             ? ui::PlatformError::Success
             : ui::PlatformError::IoFailed;
}
// The secret goes straight into the caller's buffer, and the length comes from what lookupSecret
// reports. On failure *out stays as it was. NotFound needs its own code: the server whose entry
// was never stored must get its own state, not that of a broken keyring.
ui::PlatformError get(void*, const ui::CredentialKey* k, char* buffer, std::size_t capacity, ui::Text* out) {
  const auto n = store::lookupSecret(k->service.view(), k->account.view(), std::span<char>(buffer, capacity));
  if (!n) {
    return n.error() == store::SecretStoreError::NotFound ? ui::PlatformError::CredentialNotFound
                                                          : ui::PlatformError::IoFailed;
  }
  *out = ui::Text(buffer, *n);
  return ui::PlatformError::Success;
}
// An absent entry is reported as CredentialNotFound, not as success. It is deleteMcpCredential
// that turns this into true, which the last expectation of the test relies on.
ui::PlatformError remove(void*, const ui::CredentialKey* k) {
  const auto r = store::removeSecret(k->service.view(), k->account.view());
  if (r) return ui::PlatformError::Success;
  return r.error() == store::SecretStoreError::NotFound ? ui::PlatformError::CredentialNotFound
                                                        : ui::PlatformError::IoFailed;
}

// Stores two secrets, then summarizes a document of three servers whose third names an entry that
// was never stored. The summary has to be read before the deletes at the end, which also leave the
// session's keyring without the test's entries.
TEST(McpKeyringSummary, SecretsComeFromTheSecretService) {
  ui::PlatformInterface platform{};
  platform.slots.setCredential = &set;
  platform.slots.getCredential = &get;
  platform.slots.deleteCredential = &remove;
  const McpCredentialStore credentials = mcpCredentialStoreOnThisThread(&platform);
  ASSERT_TRUE(storeMcpCredential(&credentials, "v1/keyring-max", std::string(16'384, 'k')));
  ASSERT_TRUE(storeMcpCredential(&credentials, "v1/keyring-short", "Bearer from-the-keyring"));

  testing::Samples samples;
  McpServerRecord big = samples.http("big", "big", "v1/keyring-max");
  McpServerRecord small = samples.http("small", "small", "v1/keyring-short");
  McpServerRecord missing = samples.http("missing", "missing", "v1/keyring-none");
  const std::string text = testing::textOf(testing::documentOf(1, {big, small, missing}));
  auto summary = summarizeMcpConnections(std::string_view(text), true, false, mcpCredentialReaderFor(&credentials));
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->status, (McpSummaryStatus{1, 0}));
  EXPECT_EQ(summary->states[0].state, 0) << "16,384 bytes come back whole";
  EXPECT_EQ(summary->states[1].state, 0);
  EXPECT_EQ(summary->states[2].state, 3);
  // The server without a secret adds nothing here, so the list is shorter than the states: index 1
  // is "small" in both, but "missing" has a state and no resolved secret.
  ASSERT_EQ(summary->resolved.size(), 2u);
  EXPECT_EQ(summary->resolved[0].secret.view(), std::string(16'384, 'k'));
  EXPECT_EQ(summary->resolved[1].secret.view(), "Bearer from-the-keyring");

  EXPECT_TRUE(deleteMcpCredential(&credentials, "v1/keyring-max"));
  EXPECT_TRUE(deleteMcpCredential(&credentials, "v1/keyring-short"));
  // This second delete of the same key reaches the NotFound branch of remove.
  EXPECT_TRUE(deleteMcpCredential(&credentials, "v1/keyring-short")) << "an absent entry counts as deleted";
}

}  // namespace
}  // namespace app::mcp
