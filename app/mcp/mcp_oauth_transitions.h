// The callbacks that move the stored OAuth state of one server along an authorization attempt:
// open the dynamic-registration operation, apply the registered client, record the consent the
// browser is about to be asked for ("awaiting_tokens"), open the code-exchange operation and
// store the tokens it gave. Each checks the active authorization's phase, checks the registry
// document held by the coordinator, and commits: an operation alone is written straight into
// "registry.json" (the generation unchanged), a change of a server goes through the registry
// transaction (generation + 1), with its new secrets as captured credentials.
//
// Secrets (tokens, client secrets) arrive in the caller's buffers, which these callbacks zero on
// every path. UI thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/inline_text.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {

// An identifier of the registry held in its own bytes: an "oauth-" operation id, a "v1/"
// credential locator, a server id (the registry's ids are at most 256 bytes). The answer that
// carries it takes no memory of its own: it lives wherever the caller keeps the answer. Read as
// a string_view.
using McpIdText = InlineText<256>;

// A token or client secret: 1 to 16,384 bytes without control bytes other than tab and without
// DEL. (Every token the token response reader accepts fits.)
[[nodiscard]] bool isStorableOAuthSecret(std::string_view secret) noexcept;

// The answer of the operation-opening callbacks. code: 0 done (the texts are set), 1 refused,
// 2 the write's outcome is unknown. An error makes the code meaningless.
struct McpOperationAnswer {
  McpIdText operationId;
  McpIdText serverId;
  std::uint8_t code = 1;
  std::optional<Error> error;
};

struct McpConsentRequest {
  std::string_view serverId;
  std::string_view resource;
  std::string_view issuer;
  std::span<const std::pmr::string> scopes;  // sorted, no repeats
  std::string_view redirectUri;
};

// Phase prepared: a "dynamic_registration" operation for a server that has no client yet.
[[nodiscard]] McpOperationAnswer beginDynamicRegistration(McpManagementState& m,
                                                          const McpConsentRequest& request) noexcept;

struct McpRegisteredClient {
  std::string_view operationId;
  std::string_view serverId;
  std::string_view clientId;
  std::string_view authMethod;  // "none", "client_secret_basic" or "client_secret_post"
  std::optional<std::span<char>> clientSecret;  // wiped
};
// Phase registering: the operation ends, the server gets its client (the secret under a fresh
// locator) and the consent of the operation's draft, status "awaiting_tokens".
[[nodiscard]] std::expected<McpMutationOutcome, Error> applyDynamicRegistration(McpManagementState& m,
                                                                               const McpRegisteredClient& client) noexcept;

struct McpAwaitingTokensRequest {
  std::uint64_t listenerTag = 0;  // non-zero
  McpConsentRequest consent;
};
// The texts of an answer live in its own arena, made from the registry's allocator (the
// runtime's) when the answer is written: the answer carries the arena when it is moved, also
// by assignment, so its texts live as long as the answer wherever the caller keeps it. An
// answer without an arena (a refusal) has allocated nothing.
struct McpAwaitingTokensAnswer {
  McpAwaitingTokensAnswer() noexcept = default;
  explicit McpAwaitingTokensAnswer(StateRecord<StateMemoryResource> arena) noexcept : memory(std::move(arena)) {}
  McpAwaitingTokensAnswer(McpAwaitingTokensAnswer&&) noexcept = default;
  McpAwaitingTokensAnswer& operator=(McpAwaitingTokensAnswer&& other) noexcept;
  McpAwaitingTokensAnswer(const McpAwaitingTokensAnswer&) = delete;
  McpAwaitingTokensAnswer& operator=(const McpAwaitingTokensAnswer&) = delete;

  StateRecord<StateMemoryResource> memory;  // first: the texts below live in it
  std::uint64_t listenerTag = 0;
  McpIdText serverId;
  std::pmr::string issuer{arena()};
  std::pmr::string resource{arena()};
  std::pmr::vector<std::pmr::string> scopes{arena()};
  std::pmr::string redirectUri{arena()};
  std::pmr::string clientId{arena()};
  std::uint8_t code = 1;
  std::optional<Error> error;

  [[nodiscard]] std::pmr::memory_resource* arena() const noexcept {
    return memory ? static_cast<std::pmr::memory_resource*>(memory.get()) : std::pmr::get_default_resource();
  }
};
// Phases prepared or registering: the consent about to be asked for is recorded (a new consent
// epoch, status "awaiting_tokens"), unless the stored one already says exactly that.
[[nodiscard]] McpAwaitingTokensAnswer enterAwaitingTokens(McpManagementState& m,
                                                          const McpAwaitingTokensRequest& request) noexcept;
// The commit of enterAwaitingTokens; the empty commit when refused.
[[nodiscard]] McpRegistryCommit stageAwaitingTokens(McpManagementState& m, std::uint64_t generation,
                                                    const McpConsentRequest& request);

// Its ids in its own bytes, its texts in its own arena as in McpAwaitingTokensAnswer.
struct McpCodeExchangeBegin {
  McpCodeExchangeBegin() noexcept = default;
  explicit McpCodeExchangeBegin(StateRecord<StateMemoryResource> arena) noexcept : memory(std::move(arena)) {}
  McpCodeExchangeBegin(McpCodeExchangeBegin&&) noexcept = default;
  McpCodeExchangeBegin& operator=(McpCodeExchangeBegin&& other) noexcept;
  McpCodeExchangeBegin(const McpCodeExchangeBegin&) = delete;
  McpCodeExchangeBegin& operator=(const McpCodeExchangeBegin&) = delete;

  StateRecord<StateMemoryResource> memory;  // first: the texts below live in it
  McpIdText operationId;
  McpIdText serverId;
  std::pmr::string issuer{arena()};
  std::pmr::string clientId{arena()};
  std::pmr::string authMethod{arena()};
  std::optional<std::pmr::string> clientSecretRef;
  std::pmr::string resource{arena()};
  std::pmr::string redirectUri{arena()};
  std::uint8_t code = 1;
  std::optional<Error> error;

  [[nodiscard]] std::pmr::memory_resource* arena() const noexcept {
    return memory ? static_cast<std::pmr::memory_resource*>(memory.get()) : std::pmr::get_default_resource();
  }
};
// Phase awaiting_callback: a "code_exchange" operation for a server "awaiting_tokens".
[[nodiscard]] McpCodeExchangeBegin beginCodeExchange(McpManagementState& m, std::string_view serverId) noexcept;

// A document that differs from the current one only by a new OAuth operation.
struct McpOperationStage {
  McpSettingsDocument candidate;  // owned (encoded and read back)
  // The operation of the settings the candidate was built from (none when staged).
  std::optional<McpOAuthOperation> baseOperation;
  bool ready = false;
  std::optional<Error> error;
};
[[nodiscard]] McpOperationStage stageCodeExchange(McpManagementState& m, std::uint64_t generation,
                                                  std::string_view serverId);
// The current document with the operation added; refused (not ready) unless the generation is
// the document's, no operation exists and both documents pass their checks.
[[nodiscard]] McpOperationStage stageOAuthOperation(const McpRegistryState& registry, std::uint64_t generation,
                                                    const McpOAuthOperation& operation);
// Writes a staged operation straight into "registry.json" and answers its ids.
[[nodiscard]] McpOperationAnswer applyOperationCommit(McpManagementState& m, McpOperationStage& stage) noexcept;
// "oauth-" and 20 lower-case hexadecimal digits from the identifier random bytes; none without.
[[nodiscard]] std::optional<McpIdText> newOAuthOperationId(const McpRegistryState& registry) noexcept;

struct McpIssuedTokens {
  std::string_view operationId;
  std::string_view serverId;
  std::span<char> accessToken;                  // wiped
  std::optional<std::span<char>> refreshToken;  // wiped
  std::uint64_t expiresAtMs = 0;
  bool expiryPresent = false;
};
// Phase exchanging: the operation ends and the server becomes "ready" with a grant of token
// revision 1, the tokens under fresh locators.
[[nodiscard]] std::expected<McpMutationOutcome, Error> finishCodeExchange(McpManagementState& m,
                                                                         const McpIssuedTokens& tokens) noexcept;

// The commit of a candidate server at index with its new secrets under their locators: the
// current document with generation + 1, no OAuth operation and the server replaced.
struct McpLocatedSecret {
  std::string_view locator;
  std::string_view secret;
};
[[nodiscard]] McpRegistryCommit buildCredentialCommit(const McpRegistryState& registry, std::size_t index,
                                                      const McpServerRecord& candidate,
                                                      std::span<const McpLocatedSecret> secrets);

}  // namespace app::mcp
