// Equality of registry records and the credential locators a server list uses, for the commit
// planning: which servers a commit changes, and which credential entries it starts or stops
// using. Texts compare by length and bytes; an absent text never equals a present empty one;
// lists compare element by element, in order.
#pragma once

#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp {

[[nodiscard]] bool mcpServerSettingsEqual(const McpServerRecord& a, const McpServerRecord& b) noexcept;
[[nodiscard]] bool mcpServerAuthEqual(const McpServerAuth& a, const McpServerAuth& b) noexcept;
[[nodiscard]] bool mcpConnectionApprovalEqual(const std::optional<McpConnectionApproval>& a,
                                              const std::optional<McpConnectionApproval>& b) noexcept;
[[nodiscard]] bool mcpOAuthOperationEqual(const std::optional<McpOAuthOperation>& a,
                                          const std::optional<McpOAuthOperation>& b) noexcept;
[[nodiscard]] bool mcpConsentDraftEqual(const std::optional<McpOAuthConsentDraft>& a,
                                        const std::optional<McpOAuthConsentDraft>& b) noexcept;

// Appends each present reference of 1 to maxBytes locator characters that the list does not
// hold yet, server by server: arguments, environment, headers, then with OAuth the client
// secret and with a grant the access and refresh tokens. Malformed references are skipped.
// The list grows in its own memory; OutOfMemory when that memory refuses, with the locators
// appended so far left in the list.
[[nodiscard]] std::expected<void, Error> collectMcpCredentialLocators(std::span<const McpServerRecord> servers,
                                                                      std::pmr::vector<std::string_view>& locators,
                                                                      std::uint64_t maxBytes) noexcept;

}  // namespace app::mcp
