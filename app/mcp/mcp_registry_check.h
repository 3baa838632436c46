// The document check that every registry document passes when it is read and before it is
// written: counters and identifiers, unique server ids and namespaces, the bounds, the total of
// credential references, and the agreement of an OAuth operation in progress with the server it
// names. Pure functions over records in memory; nothing allocates.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp {

// True when the document is whole and consistent (false is the check's `Invalid`). Steps 5 to
// 18, the operation's agreement with its server, are also what the transaction calls the
// operation check.
[[nodiscard]] bool validateMcpSettingsDocument(const McpSettingsDocument& document,
                                               const McpRegistryLimits& limits) noexcept;

// The first server whose id has the same bytes, or nothing. The copy's texts still belong to
// the document it came from.
[[nodiscard]] std::optional<McpServerRecord> copyMcpServerById(std::span<const McpServerRecord> servers,
                                                               std::string_view id);
// The same without a copy.
[[nodiscard]] const McpServerRecord* findMcpServerById(std::span<const McpServerRecord> servers,
                                                       std::string_view id) noexcept;

[[nodiscard]] bool isValidConsentDraft(const McpOAuthConsentDraft& draft, const McpRegistryLimits& limits) noexcept;

// 64 lower-case hexadecimal digits binding a draft to the server's approved connection and
// registration, held in the value (nothing is allocated); nothing when the server has no OAuth
// record.
[[nodiscard]] std::optional<McpFingerprintText> mcpOAuthConsentDraftFingerprint(const McpServerRecord& server,
                                                                                std::uint64_t consentEpoch,
                                                                                const McpOAuthConsentDraft& draft) noexcept;
// The same digits written into out, allocating nothing; false (out untouched) when the server
// has no OAuth record.
[[nodiscard]] bool mcpOAuthConsentDraftFingerprintInto(const McpServerRecord& server, std::uint64_t consentEpoch,
                                                       const McpOAuthConsentDraft& draft, char (&out)[64]) noexcept;

// A fingerprint text: exactly 64 bytes of "0"-"9" and "a"-"f".
[[nodiscard]] bool isFingerprintText(std::string_view text) noexcept;

}  // namespace app::mcp
