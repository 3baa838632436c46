// "registry.json": the MCP servers the user declared, as records in memory, with the strict
// reader and the fixed-form writer.
//
// The document names credentials only by locator (the `*_ref` members); no secret is ever
// part of it. Texts are views: a document read from text keeps copies of the texts it views
// in its arena, one block of the memory it was read into, shared by every copy of the
// document; a document a caller builds by hand views the caller's own strings, which must
// outlive it.
//
// Memory of the lists. Every list of a document (McpList) carries the memory it was made in,
// and that memory follows the list's value: a copy of a list is made in the memory of the list
// it copies, an assignment (copy or move) and a swap take the source's memory along, and a
// list made empty uses the memory given to it, or operator new's when none was. So a
// copy of a document read into the registry's memory, with every record and list inside it,
// stays in that memory however the copy is changed, as long as what goes into it comes from
// that memory too: a record built by hand and pushed keeps its own lists where they were made
// (a list of a record is never moved into the memory of the list holding the record), and a
// list assigned from one made elsewhere now lives there. To make new lists in a document's
// memory, make them with McpSettingsDocument::memory().
//
// The memory of the lists of a document read with a StateAllocator is counted by each list in
// it, so it lasts as long as the last list made in it (its texts last as long as a copy of the
// document); the allocator's context must outlive them all.
//
// The reader refuses anything but the exact form: unknown or missing members, wrong types,
// numbers that do not fit, and every document that fails the document check
// (mcp_registry_check.h). A version 1 file is converted on read (its literal header and
// environment values are dropped, the server comes back disabled and unapproved). The writer
// writes into the caller's buffer, never allocates, and writes what the reader reads back to
// an equal document.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"

namespace app::mcp {

// The memory of the lists of a document read with a StateAllocator: a memory resource over
// it, counted by every list made in it (and by the document's arena, whose texts it holds), and
// given back to the allocator with the last of them. So a list, or a record copied out of a
// document, never outlives its memory, whatever becomes of the document.
class McpListMemory {
 public:
  // One reference, the caller's; std::bad_alloc when the allocator refuses.
  [[nodiscard]] static McpListMemory* make(const StateAllocator& allocator);
  McpListMemory(const McpListMemory&) = delete;
  McpListMemory& operator=(const McpListMemory&) = delete;

  void retain() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;
  [[nodiscard]] std::pmr::memory_resource* resource() noexcept { return &resource_; }

 private:
  explicit McpListMemory(const StateAllocator& allocator) noexcept : resource_(allocator) {}
  ~McpListMemory() = default;

  std::atomic<std::size_t> references_{1};
  StateMemoryResource resource_;
};

// The allocator of a document's lists: a list's memory follows its value (see the top of this
// file). No memory means operator new's, as for a std::vector. Equal when their resources are,
// so a move or swap between lists in memories over the same allocator never copies an element.
template <class T>
class McpListAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  McpListAllocator() noexcept = default;
  // Implicit, so that a list can be made with McpList<T>(memory).
  McpListAllocator(McpListMemory* memory) noexcept : memory_(memory) {  // NOLINT(google-explicit-constructor)
    if (memory_ != nullptr) memory_->retain();
  }
  McpListAllocator(const McpListAllocator& other) noexcept : McpListAllocator(other.memory_) {}
  template <class U>
  McpListAllocator(const McpListAllocator<U>& other) noexcept : McpListAllocator(other.memory()) {}  // NOLINT
  McpListAllocator& operator=(const McpListAllocator& other) noexcept {
    if (other.memory_ != nullptr) other.memory_->retain();
    if (memory_ != nullptr) memory_->release();
    memory_ = other.memory_;
    return *this;
  }
  ~McpListAllocator() {
    if (memory_ != nullptr) memory_->release();
  }

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(resource()->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { resource()->deallocate(block, n * sizeof(T), alignof(T)); }

  // A copy of a list stays in the copied list's memory.
  [[nodiscard]] McpListAllocator select_on_container_copy_construction() const noexcept { return *this; }
  [[nodiscard]] McpListMemory* memory() const noexcept { return memory_; }
  [[nodiscard]] std::pmr::memory_resource* resource() const noexcept {
    return memory_ != nullptr ? memory_->resource() : std::pmr::new_delete_resource();
  }

  template <class U>
  friend bool operator==(const McpListAllocator& a, const McpListAllocator<U>& b) noexcept {
    return a.memory_ == b.memory() || a.resource()->is_equal(*b.resource());
  }

 private:
  McpListMemory* memory_ = nullptr;
};

template <class T>
using McpList = std::vector<T, McpListAllocator<T>>;

using OptText = std::optional<std::string_view>;

struct McpArgumentValue {
  OptText literal;
  OptText credential_ref;
};

struct McpNamedCredential {
  std::string_view name;
  OptText credential_ref;  // absent while no value has been captured
};

struct McpTransportSettings {
  std::string_view kind;  // "stdio" or "streamable_http"
  OptText command;
  McpList<McpArgumentValue> arguments;
  OptText cwd;
  McpList<McpNamedCredential> environment;
  OptText url;
  McpList<McpNamedCredential> headers;
};

struct McpOAuthRegistration {
  std::string_view kind;  // "pre_registered" or "dynamic_registration"
  OptText issuer;
  OptText client_id;
  OptText token_endpoint_auth_method;
  std::uint64_t client_credential_revision = 0;
  OptText client_secret_ref;
};

struct McpOAuthConsent {
  std::uint64_t epoch = 0;
  std::string_view fingerprint;
  std::string_view resource;
  std::string_view issuer;
  McpList<std::string_view> scopes;
  std::string_view redirect_uri;
  std::uint64_t client_credential_revision = 0;
};

struct McpOAuthGrant {
  std::uint64_t consent_epoch = 0;
  std::uint64_t token_revision = 0;
  std::string_view access_token_ref;
  OptText refresh_token_ref;
  std::optional<std::uint64_t> expires_at_unix_ms;
};

// The server OAuth status words.
inline constexpr std::string_view kOAuthClientRegistrationRequired = "client_registration_required";
inline constexpr std::string_view kOAuthConsentRequired = "consent_required";
inline constexpr std::string_view kOAuthAwaitingTokens = "awaiting_tokens";
inline constexpr std::string_view kOAuthReady = "ready";
inline constexpr std::string_view kOAuthReauthRequired = "reauth_required";

struct McpOAuthState {
  std::string_view status;
  McpOAuthRegistration registration;
  std::optional<McpOAuthConsent> consent;
  std::optional<McpOAuthGrant> grant;
};

struct McpServerAuth {
  std::string_view kind;  // "none", "static" or "oauth"
  std::optional<McpOAuthState> oauth;
};

struct McpConnectionApproval {
  std::string_view fingerprint;
};

struct McpServerRecord {
  std::string_view id;
  std::string_view namespace_;  // "namespace" in the file
  std::string_view display_name;
  bool enabled = false;
  std::string_view negotiation;
  std::uint32_t timeout_ms = 0;
  McpTransportSettings transport;
  McpServerAuth auth;
  std::optional<McpConnectionApproval> connection_approval;
  McpList<std::string_view> tools;
};

// Any record with these four members can serve as a draft (a consent too).
struct McpOAuthConsentDraft {
  std::string_view resource;
  std::string_view issuer;
  McpList<std::string_view> scopes;
  std::string_view redirect_uri;
};

// Records with every list made (empty) in memory, for records built by hand into a document:
// make them with the document's memory() and a copy pushed into it stays in that memory.
[[nodiscard]] McpTransportSettings mcpTransportIn(McpListMemory* memory) noexcept;
[[nodiscard]] McpServerRecord mcpServerRecordIn(McpListMemory* memory) noexcept;

// The operation kinds.
inline constexpr std::string_view kOpDynamicRegistration = "dynamic_registration";
inline constexpr std::string_view kOpCodeExchange = "code_exchange";
inline constexpr std::string_view kOpRefresh = "refresh";

struct McpOAuthOperation {
  std::string_view id;
  std::string_view kind;
  std::string_view server_id;
  std::string_view connection_fingerprint;
  std::string_view consent_fingerprint;
  std::uint64_t consent_epoch = 0;
  std::optional<std::uint64_t> token_revision;
  std::optional<McpOAuthConsentDraft> consent_draft;
};

struct McpSettingsDocument {
  std::uint8_t schema_version = 2;
  std::uint64_t generation = 0;
  std::optional<McpOAuthOperation> oauth_operation;
  McpList<McpServerRecord> servers;
  // Keeps the texts of a document read from text alive; empty for a hand-built one.
  std::shared_ptr<const void> arena;

  McpSettingsDocument() = default;
  // An empty document whose lists are made in memory.
  explicit McpSettingsDocument(McpListMemory* memory) noexcept : servers(memory) {}

  // The memory new lists of this document are to be made in (none: operator new's).
  [[nodiscard]] McpListMemory* memory() const noexcept { return servers.get_allocator().memory(); }
};

// The 21 bounds, cited by their number (1-based) through bound(n).
struct McpRegistryLimits {
  std::array<std::uint64_t, 21> values;
  [[nodiscard]] constexpr std::uint64_t bound(int n) const noexcept { return values[static_cast<std::size_t>(n - 1)]; }
};

// Bound 14 (the longest secret) is 16,384 bytes: a server may issue tokens that long.
inline constexpr McpRegistryLimits kMcpRegistryLimits{{64, 1024, 128, 256, 24, 4096, 128, 16384, 128, 128, 4096,
                                                       4096, 256, 16384, 128, 16384, 256, 128, 256, 4096, 4096}};

inline constexpr std::size_t kMcpRegistryMaxBytes = 262'144;

// The prescan: the schema_version of one JSON object, every other top-level member skipped, the
// text parsed in the allocator's memory. RegistryEmpty, RegistryTooLarge (more than 262,144
// bytes, before any parsing), RegistryCorrupt, OutOfMemory.
[[nodiscard]] std::expected<std::uint8_t, Error> readMcpSchemaVersion(
    std::string_view text, const StateAllocator& allocator = systemStateAllocator());

// RegistryEmpty, RegistryTooLarge, RegistryCorrupt, OutOfMemory. The JSON document read on
// the way is scratch, freed before the read returns; the document's texts are copied into one
// block of its arena. Without an allocator the lists and texts are operator new's.
[[nodiscard]] std::expected<McpSettingsDocument, Error> readMcpSettingsDocument(std::string_view text,
                                                                               const McpRegistryLimits& limits);
// The same with every list and the block of texts in blocks of allocator, whose context must
// outlive the document and everything copied from it.
[[nodiscard]] std::expected<McpSettingsDocument, Error> readMcpSettingsDocument(std::string_view text,
                                                                               const McpRegistryLimits& limits,
                                                                               const StateAllocator& allocator);

// Writes the document into buffer[0, capacity): RegistryEncodeFailed (capacity 0, a document
// the check refuses, a buffer too small), RegistryTooLarge (a text past 262,144 bytes).
[[nodiscard]] std::expected<std::string_view, Error> writeMcpSettingsDocument(char* buffer, std::size_t capacity,
                                                                             const McpSettingsDocument& document,
                                                                             const McpRegistryLimits& limits) noexcept;

}  // namespace app::mcp
