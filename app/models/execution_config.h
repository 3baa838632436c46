// The one execution configuration new tasks and runs use: ExecutionConfigSlot, and
// publishExecutionConfig, which keeps it in line with the models store's default selection.
//
// The slot's credential, model id and endpoint URL live in the known-secret record's three
// buffers (4,096, 256 and 2,048 bytes, made once with the application state), so the installed
// credential is the primary secret that every stored text is masked against and that the
// history refuses to persist. A publish either keeps the installed configuration (the binding
// key still matches), withdraws it (nothing resolves any more), or replaces it:
//   1. the new credential is masked out of every scheduled task and that store committed;
//   2. the old and the new credential are masked out of every kept text (redactSecretEverywhere);
//   3. the new configuration is copied over the old one, whose buffer is zeroed first.
// What stops a replacement is kept as the slot's admission reason; the old configuration then
// stays installed. The configuration epoch changes with the endpoint (another source, source
// generation or protocol) and stays when only the model or the selection revision changes.
//
// The first fields of the slot are what task creation reads; every install and withdrawal keeps
// them in step with the rest.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/models/models_file.h"
#include "app/models/provider_endpoint.h"
#include "app/stores/scheduled_tasks.h"
#include "app/stores/workbench.h"

namespace app {

// Protocol values: 0 responses, 1 messages, 2 chat completions, 3 gemini (the provider
// protocol's values).
enum class ExecutionProtocol : std::uint8_t { responses = 0, messages = 1, chat = 2, gemini = 3 };

enum AdmissionReason : std::uint8_t {
  kAdmissionNone = 0,
  kAdmissionCustomProviderPersistenceUnavailable = 1,
  kAdmissionCredentialUnavailable = 2,
  kAdmissionInvalidCandidate = 3,
  kAdmissionResourceExhausted = 4,
  kAdmissionSchedulePersistenceUnavailable = 5,
  kAdmissionSchedulePersistenceFailed = 6,
  kAdmissionSchedulePersistenceOutcomeUnknown = 7,
};
[[nodiscard]] std::string_view admissionReasonWord(std::uint8_t reason) noexcept;

inline constexpr std::size_t kSlotSourceIdBytes = 144;

// The credential of the configuration being installed, set only while a replacement runs.
struct PendingCredential {
  std::uint64_t epoch = 0;
  const char* bytes = nullptr;
  std::uint64_t length = 0;
  std::uint8_t flag = 0;
};

// Copies of the custom provider id and model id while a custom configuration is installed.
struct CustomBindingTexts {
  std::string providerId;
  std::string modelId;
  bool custom = false;
};
// The binding of a custom configuration (custom set); OutOfMemory.
[[nodiscard]] std::expected<CustomBindingTexts, Error> copyCustomBindingTexts(std::string_view providerId,
                                                                             std::string_view modelId) noexcept;
// Frees both copies and clears the custom flag.
void releaseCustomBindingTexts(CustomBindingTexts& binding) noexcept;

// The model catalog's answer whether it can run a model of a source now (empty: no catalog, so it
// accepts nothing), and the endpoint (URL, protocol, key) a task bound to such a model runs
// against when it is not the default selection's source (nullopt: the model does not run now).
struct ModelCatalogAcceptor {
  void* context = nullptr;
  bool (*accepts)(void* context, std::string_view sourceId, std::string_view modelId,
                  std::uint64_t sourceGeneration) noexcept = nullptr;
  std::expected<std::optional<models::ProviderEndpoint>, Error> (*endpoint)(
      void* context, std::string_view sourceId, std::string_view modelId, std::uint64_t sourceGeneration) noexcept = nullptr;
};

struct ExecutionConfigSlot {
  // What task creation reads: installed and ready while the slot is complete, changing while a
  // replacement runs, id = the configuration epoch, revision = the bound selection revision,
  // providerId = the source id, baseUrl = the endpoint URL; the selection's source (a custom
  // provider's id, or "sorvik") and its generation; the catalog that accepts explicit models.
  bool installed = false;
  bool ready = false;
  bool changing = false;
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
  std::string_view providerId;
  std::string_view baseUrl;
  std::string_view credential;
  std::string_view modelId;
  ExecutionProtocol protocol = ExecutionProtocol::messages;
  std::string_view selectionSourceId;
  std::uint64_t selectionSourceGeneration = 0;
  ModelCatalogAcceptor catalog;

  // The installed configuration.
  char* credentialBuffer = nullptr;
  std::uint64_t credentialCapacity = 0;
  char* modelIdBuffer = nullptr;
  std::uint64_t modelIdCapacity = 0;
  char* endpointUrlBuffer = nullptr;
  std::uint64_t endpointUrlCapacity = 0;
  std::uint64_t credentialLength = 0;
  std::uint64_t modelIdLength = 0;
  std::uint64_t endpointUrlLength = 0;
  std::uint64_t sourceIdLength = 0;
  std::uint64_t epoch = 0;
  char sourceId[kSlotSourceIdBytes] = {};
  models::ProviderProtocol providerProtocol = models::ProviderProtocol::openai_responses;
  std::uint8_t present = 0;
  std::uint64_t builtinSourceGeneration = 0;
  std::uint64_t boundSourceGeneration = 0;
  std::uint64_t boundSelectionRevision = 0;
  PendingCredential pending;
  CustomBindingTexts customBinding;
  std::uint8_t replacing = 0;
  std::uint8_t admissionReason = kAdmissionNone;
  // How the last replacement or withdrawal ended: 0 none, 3 it could not run or had no usable
  // candidate, else the reason of its error (4 out of memory or no random value, 5..7 the
  // scheduled-task store). Set by every publication or withdrawal that fails, with the same value
  // as the admission reason, and cleared by the next successful install or withdrawal; while it
  // is not 0, stored bindings (scheduled Runs) and tasks are not served, even by a configuration
  // that a failed replacement left installed.
  std::uint8_t retireStatus = kAdmissionNone;
  // The known-secret record whose primary length follows credentialLength (null: none).
  KnownSecretRecord* secrets = nullptr;
};

// Points the slot's buffers at the known-secret record's three buffers; the slot starts empty.
void attachExecutionConfigSlot(ExecutionConfigSlot& slot, KnownSecretRecord& secrets) noexcept;

// Complete: epoch, present flag, source id, credential and model id all set.
[[nodiscard]] bool executionSlotComplete(const ExecutionConfigSlot& slot) noexcept;
// Absent when the slot is not complete, else whether it holds a custom provider's configuration.
[[nodiscard]] std::optional<bool> installedConfigIsCustom(const ExecutionConfigSlot& slot) noexcept;

// The identity of the default selection as the slot is compared with it. For a custom provider
// the source id is the provider id.
struct ExecutionBindingKey {
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  bool custom = false;
  models::ProviderProtocol protocol = models::ProviderProtocol::openai_responses;
};
// None when the selection is unresolved (no default, an unusable Sorvik block, no single ready
// model of that id, a source generation or selection revision of 0).
[[nodiscard]] std::optional<ExecutionBindingKey> deriveExecutionBindingKey(const models::ModelsStore& store) noexcept;
[[nodiscard]] bool matchExecutionBinding(const ExecutionConfigSlot& slot, const ExecutionBindingKey& key) noexcept;

// What a publish works on: the application's state, its models store, the slot, and the random
// source of new epochs.
struct ExecutionContext {
  Workbench* workbench = nullptr;
  models::ModelsStoreState* models = nullptr;
  ExecutionConfigSlot* slot = nullptr;
  ScheduledTaskStore* scheduled = nullptr;  // null: no scheduled tasks to mask
  IoInterface io;
};

// The prepared record: the candidate's texts with the epoch in place of the source generation.
// The candidate is left empty; a failure frees the texts (credential zeroed): InvalidGeneration
// and the other limits of validateExecutionConfig.
[[nodiscard]] std::expected<models::ProviderEndpoint, Error> prepareExecutionConfig(models::ProviderEndpoint& candidate,
                                                                                   std::uint64_t epoch) noexcept;
// Copies a prepared record into the slot (the whole credential buffer zeroed first) and releases
// the record. A record that fails validation, or a custom one whose URL does not fit its
// protocol, ends the process: every caller checked it before.
void installExecutionConfig(ExecutionConfigSlot& slot, models::ProviderEndpoint& config) noexcept;

// The masking callback the installs call with the old, then the new credential.
using RedactSecretFn = void (*)(void* context, std::string_view secret);
void installCustomExecutionConfig(ExecutionConfigSlot& slot, models::ProviderEndpoint& config,
                                  CustomBindingTexts binding, RedactSecretFn redact, void* context) noexcept;
void installBuiltinExecutionConfig(ExecutionConfigSlot& slot, models::ProviderEndpoint& config,
                                   std::uint64_t sourceGeneration, RedactSecretFn redact, void* context) noexcept;
void recordExecutionBindingKey(ExecutionConfigSlot& slot, const ExecutionBindingKey& key) noexcept;

// Masks `secret` (and, through the per-record masking, the installed credential and the tasks'
// secrets) out of every scheduled task and commits the store when a text changed.
// ScheduledTaskPersistenceOutcomeUnknown / ScheduledTaskPersistenceUnavailable when the store
// cannot be written, the clone's or the commit's error otherwise.
[[nodiscard]] std::expected<void, Error> maskCredentialInScheduledTasks(ExecutionContext& context,
                                                                        std::string_view secret) noexcept;

// Brings the slot in line with the models store (see the top of this file). `force` rebuilds a
// matching configuration (a new service catalog); `withdrawBuiltin` withdraws an installed
// built-in configuration that no longer resolves.
void publishExecutionConfig(ExecutionContext& context, bool force, bool withdrawBuiltin) noexcept;

// Withdraws the installed configuration: masks it out of the scheduled tasks and every kept
// text, zeroes the whole credential buffer and empties the slot. Nothing installed: nothing.
// A replacement in progress or a shutdown: reason and retire status 3. A scheduled-task store
// that cannot take the masking keeps the configuration installed with the reason of its error,
// as reason and retire status.
void retireExecutionConfig(ExecutionContext& context) noexcept;

}  // namespace app
