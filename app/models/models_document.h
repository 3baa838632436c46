// The models store document ("models.json"): the in-memory ModelsStore, its strict reader and
// its writer.
//
// readModelsStoreDocument accepts a document only whole: one fault anywhere (form, member names,
// types, enumeration words, limits, uniqueness, cross-record consistency) is InvalidData and
// nothing of it is kept; it never says which rule failed. encodeModelsDocument writes the
// compact form (members in table order, every absent optional as null, "schema" 2, no
// "limits") that the reader accepts again byte for byte: encode(read(encode(s))) == encode(s).
//
// Revisions and generations are change tokens (random, never 0 once set) and are compared for
// equality only.
//
//   auto store = readModelsStoreDocument(bytes);
//   if (!store) return std::unexpected(store.error());  // InvalidData or OutOfMemory
//   std::string text = encodeModelsDocument(*store);
//
// Nothing here is thread-safe; a store belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/models/endpoint_url.h"

namespace app::models {

// Enumerations; the numbers are the ordinals the reader accepts in place of the words.
enum class BuiltinProviderId : std::uint8_t { deepseek = 0, kimi = 1, minimax = 2, glm = 3 };
enum class ProviderState : std::uint8_t { configuring = 0, ready = 1, disabled = 2 };
enum class CredentialStatus : std::uint8_t { missing = 0, ready = 1, invalid = 2, capture_unavailable = 3 };
enum class ModelTestStatus : std::uint8_t { untested = 0, testing = 1, connected = 2, failed = 3 };
enum class MetadataProvenance : std::uint8_t { unknown = 0, user_declared = 1, provider_declared = 2, runtime_verified = 3 };

// A capability that may be known present, known absent or unknown (JSON true, false, null).
enum class TriState : std::uint8_t { unknown = 0, no = 1, yes = 2 };

// The capabilities, flattened in document order: the three plain inputs, the five "output"
// members, six plain capabilities, then the members of "thinking" (supported, adaptive,
// enabled), "effort" and "context_management".
enum class Capability : std::uint8_t {
  text_input, audio_input, video_input,
  output_text, output_image, output_audio, output_video, output_embedding,
  image_input, pdf_input, batch, citations, code_execution, structured_outputs,
  thinking_supported, thinking_adaptive, thinking_enabled,
  effort_supported, effort_low, effort_medium, effort_high, effort_max,
  context_management_supported, context_management_clear_thinking_20251015,
  context_management_clear_tool_uses_20250919, context_management_compact_20260112,
};
inline constexpr std::size_t kCapabilityCount = 26;

struct ModelMetadata {
  std::optional<std::uint64_t> maxInputTokens;
  std::optional<std::uint64_t> maxOutputTokens;
  std::array<TriState, kCapabilityCount> capabilities{};

  [[nodiscard]] TriState get(Capability c) const noexcept { return capabilities[static_cast<std::size_t>(c)]; }
  friend bool operator==(const ModelMetadata&, const ModelMetadata&) = default;
};

struct CustomModelRecord {
  std::string id;           // sent to the endpoint; unique within its provider
  std::string displayName;  // may be empty
  ModelMetadata metadata;
  std::uint64_t readySourceGeneration = 0;  // 0, or the provider's source generation when found usable
  MetadataProvenance provenance = MetadataProvenance::unknown;
  ModelTestStatus testStatus = ModelTestStatus::untested;
  friend bool operator==(const CustomModelRecord&, const CustomModelRecord&) = default;
};

struct CustomProviderRecord {
  std::string id;
  std::string displayName;
  std::string normalizedBaseUrl;  // the complete request URL of the protocol
  std::uint64_t providerRevision = 0;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::vector<CustomModelRecord> models;
  std::optional<BuiltinProviderId> builtinProviderId;  // set on a built-in provider's entry
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
  ProviderState state = ProviderState::configuring;
  CredentialStatus credentialStatus = CredentialStatus::missing;
  bool enabled = false;
  friend bool operator==(const CustomProviderRecord&, const CustomProviderRecord&) = default;
};

// The maker's model service bound to the signed-in account; an empty principal reference means
// no source.
struct SorvikSource {
  std::string principalRef;
  std::string modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  std::optional<ProviderProtocol> protocol;  // present exactly when sourceGeneration is not 0
  friend bool operator==(const SorvikSource&, const SorvikSource&) = default;
};

// Derived views, rebuilt by customProviderView; they point into the store's records.
struct ModelView {
  std::string_view id;
  std::string_view displayName;
  const ModelMetadata* metadata = nullptr;
  MetadataProvenance provenance = MetadataProvenance::unknown;
  ModelTestStatus testStatus = ModelTestStatus::untested;
  bool ready = false;  // ready source generation not 0 and equal to the provider's
};

struct ProviderView {
  std::string_view id;
  std::string_view displayName;
  std::string_view baseUrl;
  std::span<const ModelView> models;
  std::uint64_t providerRevision = 0;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::optional<BuiltinProviderId> builtinProviderId;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
  ProviderState state = ProviderState::configuring;
  CredentialStatus credentialStatus = CredentialStatus::missing;
  bool enabled = false;
};

inline constexpr std::size_t kMaxModelsDocumentBytes = 65536;
inline constexpr std::size_t kMaxCustomProviders = 8;
inline constexpr std::size_t kMaxModelsPerProvider = 16;
inline constexpr std::size_t kMaxPendingCredentialDeletions = 32;
inline constexpr std::string_view kSorvikSourceId = "sorvik";

struct ModelsStore {
  std::vector<CustomProviderRecord> providers;
  std::vector<std::string> pendingCredentialDeletions;  // credential-store names still to delete
  SorvikSource sorvik;
  std::string defaultSourceId;  // both empty: no default selection
  std::string defaultModelId;
  std::uint64_t selectionRevision = 0;

  // Derived by customProviderView; the vectors keep their capacity, so rebuilding the views of
  // an unchanged store allocates nothing.
  std::vector<ProviderView> providerViews;
  std::vector<ModelView> modelViews;

  [[nodiscard]] bool hasDefaultSelection() const noexcept { return !defaultSourceId.empty(); }
  [[nodiscard]] bool hasSorvikSource() const noexcept { return !sorvik.principalRef.empty(); }
};

// Parses and checks a whole document (1 to 65,536 bytes). InvalidData for every fault,
// OutOfMemory when an allocation fails.
[[nodiscard]] std::expected<ModelsStore, Error> readModelsStoreDocument(std::string_view bytes) noexcept;

// The compact document of `store` (schema 2). InvalidData when a provider breaks the rules of
// validateProviderView, has a ready generation other than 0 or its source generation, repeats an
// earlier provider's id or built-in id or waits for its key's deletion, or the text would exceed
// 65,536 bytes (so a store the reader could not load again is never written), OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> encodeModelsDocument(const ModelsStore& store) noexcept;

// A deep copy with empty views, for a mutation to edit before it commits.
[[nodiscard]] std::expected<ModelsStore, Error> cloneModelsDocument(const ModelsStore& store) noexcept;
// Frees everything the store holds and leaves it empty.
void destroyModelsDocument(ModelsStore& store) noexcept;

// Rebuilds store.providerViews and store.modelViews from the provider list. OutOfMemory only on
// the first build of a larger store.
[[nodiscard]] std::expected<void, Error> customProviderView(ModelsStore& store) noexcept;

// The per-provider consistency check: FieldEmpty, FieldTooLarge, InvalidEncoding,
// InvalidBaseUrl, InvalidGeneration, CollectionTooLarge, InvalidMetadata or InconsistentState.
[[nodiscard]] std::expected<void, Error> validateProviderView(const ProviderView& view) noexcept;

// The provider with that id, or null.
[[nodiscard]] const CustomProviderRecord* findCustomProvider(const ModelsStore& store, std::string_view id) noexcept;

// Forgets the default selection: both texts emptied and their memory given back. The selection
// revision is the caller's to change.
void clearDefaultSelection(ModelsStore& store) noexcept;

// Takes the first entry equal to `id` off the list of credential-store names still to delete,
// the entries after it keeping their order; InvalidProvider when no entry equals it.
[[nodiscard]] std::expected<void, Error> removePendingCredentialDeletion(ModelsStore& store, std::string_view id) noexcept;

// True when the pair names the Sorvik source's model, a ready model of a custom provider, or a
// model of a custom provider that is configuring again after its key was replaced.
[[nodiscard]] bool defaultSelectionResolves(const ModelsStore& store, std::string_view sourceId,
                                            std::string_view modelId) noexcept;

// True when a Sorvik selection exists, the default follows it ("sorvik" with its current model)
// and `modelId` differs from that model: the default is about to be moved with it.
[[nodiscard]] bool defaultFollowsSorvikSelection(const ModelsStore& store, std::string_view modelId) noexcept;

struct SorvikSelection {
  std::string_view principalRef;
  std::string_view modelId;
  std::optional<ProviderProtocol> protocol;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t sorvikSelectionRevision = 0;
  std::optional<std::uint64_t> newSelectionRevision;  // required exactly when the default follows
};

// Installs a Sorvik selection into `store` (a copy the caller owns); a default that followed
// the old selection follows the new one. InvalidData on any breach of the rules, OutOfMemory
// leaving the store unchanged.
[[nodiscard]] std::expected<void, Error> applySorvikSelection(ModelsStore& store, const SorvikSelection& selection) noexcept;

// The stored words of the enumerations.
[[nodiscard]] std::string_view protocolWord(ProviderProtocol p) noexcept;

}  // namespace app::models
