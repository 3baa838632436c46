/*
 * Keeps one execution slot in step with the models document's default selection.
 * publishExecutionConfig derives a binding key from the document, compares it with the slot and,
 * if needed, builds, checks and installs a new endpoint; retireExecutionConfig empties the slot
 * when no usable selection is left. Both run the application pump, then hold replacing at 1 while
 * they mask credentials and change fields, so a nested call backs off. The slot's view fields are
 * derived from its raw fields by syncViews, which has to run after a change. Failures are left in
 * admissionReason and retireStatus, not returned.
 */
#include "app/models/execution_config.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "app/models/endpoint_url.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"

namespace app {
namespace {

using models::ProviderEndpoint;

[[noreturn]] void invalidConfig() noexcept {
  static constexpr char kMessage[] = "Product received an invalid ExecutionConfig\n";
  (void)!::write(2, kMessage, sizeof kMessage - 1);
  std::abort();
}

void wipe(std::string& s) noexcept {
  if (!s.empty()) {
    // The volatile writes keep the compiler from dropping stores into memory that is about to be
    // given up.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
}

std::string_view slotSourceId(const ExecutionConfigSlot& s) noexcept {
  return {s.sourceId, std::min<std::uint64_t>(s.sourceIdLength, kSlotSourceIdBytes)};
}
std::string_view slotModelId(const ExecutionConfigSlot& s) noexcept {
  return s.modelIdBuffer == nullptr ? std::string_view() : std::string_view(s.modelIdBuffer, s.modelIdLength);
}
std::string_view slotCredential(const ExecutionConfigSlot& s) noexcept {
  return s.credentialBuffer == nullptr ? std::string_view() : std::string_view(s.credentialBuffer, s.credentialLength);
}

// The fields task creation reads, and the primary secret, follow the installed configuration.
void syncViews(ExecutionConfigSlot& s) noexcept {
  const bool complete = executionSlotComplete(s);
  s.installed = complete;
  s.ready = complete;
  s.changing = s.replacing != 0;
  s.id = s.epoch;
  s.revision = s.boundSelectionRevision;
  s.providerId = slotSourceId(s);
  s.baseUrl = s.endpointUrlBuffer == nullptr ? std::string_view()
                                             : std::string_view(s.endpointUrlBuffer, s.endpointUrlLength);
  s.credential = slotCredential(s);
  s.modelId = slotModelId(s);
  // Converts by ordinal, so ExecutionProtocol has to number the protocols as ProviderProtocol
  // does.
  s.protocol = static_cast<ExecutionProtocol>(static_cast<std::uint8_t>(s.providerProtocol));
  if (!complete) {
    s.selectionSourceId = {};
  } else if (s.customBinding.custom) {
    // Views the binding's own string, so replacing or releasing customBinding leaves this stale
    // until the next sync.
    s.selectionSourceId = s.customBinding.providerId;
  } else {
    s.selectionSourceId = models::kSorvikSourceId;
  }
  s.selectionSourceGeneration = complete ? s.boundSourceGeneration : 0;
  if (s.secrets != nullptr) s.secrets->primaryLength = s.credentialLength;
}

void clearPending(ExecutionConfigSlot& s) noexcept { s.pending = PendingCredential{}; }

std::uint8_t reasonOf(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory: return kAdmissionResourceExhausted;
    case Error::ScheduledTaskPersistenceUnavailable: return kAdmissionSchedulePersistenceUnavailable;
    case Error::ScheduledTaskPersistenceFailed: return kAdmissionSchedulePersistenceFailed;
    case Error::ScheduledTaskPersistenceOutcomeUnknown: return kAdmissionSchedulePersistenceOutcomeUnknown;
    default: return kAdmissionInvalidCandidate;
  }
}

// The pump is handed the whole Workbench and may start a replacement of its own, so callers test
// replacing again once it returns.
void runPump(Workbench& wb) noexcept {
  if (wb.applicationPump.fn != nullptr) wb.applicationPump.fn(wb.applicationPump.context, wb);
}

void redactThrough(void* context, std::string_view secret) {
  redactSecretCallback(*static_cast<Workbench*>(context), secret);
}

// Same endpoint: the epoch stays.
bool sameEndpoint(const ExecutionConfigSlot& s, const ExecutionBindingKey& key) noexcept {
  // Leaves out the model id and the selection revision, which matchExecutionBinding compares as
  // well. A slot bound at generation 4 and revision 77 still has the same endpoint when the
  // document moves to another model at revision 78, but not when the generation becomes 5.
  if (!executionSlotComplete(s) || s.replacing != 0 || s.boundSourceGeneration != key.sourceGeneration ||
      s.providerProtocol != key.protocol) {
    return false;
  }
  if (key.custom) return s.customBinding.custom && s.customBinding.providerId == key.sourceId;
  return !s.customBinding.custom && s.builtinSourceGeneration == key.sourceGeneration && slotSourceId(s) == key.sourceId;
}

}  // namespace

// The reason's number is the table index, so the words must stay in the order of the codes. The
// mask keeps the index within the eight entries: 8 would read as "none".
std::string_view admissionReasonWord(std::uint8_t reason) noexcept {
  static constexpr std::string_view kWords[] = {"none",
                                                "custom_provider_persistence_unavailable",
                                                "credential_unavailable",
                                                "invalid_candidate",
                                                "resource_exhausted",
                                                "schedule_persistence_unavailable",
                                                "schedule_persistence_failed",
                                                "schedule_persistence_outcome_unknown"};
  return kWords[reason & 7];
}

// Allocates both texts ahead of an installation, so that running out of memory is reported while
// the slot is still untouched.
std::expected<CustomBindingTexts, Error> copyCustomBindingTexts(std::string_view providerId,
                                                               std::string_view modelId) noexcept {
  try {
    return CustomBindingTexts{std::string(providerId), std::string(modelId), true};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void releaseCustomBindingTexts(CustomBindingTexts& binding) noexcept {
  wipe(binding.providerId);
  // Swapped out rather than assigned: assigning an empty text keeps the old block.
  std::string().swap(binding.providerId);
  std::string().swap(binding.modelId);
  binding.custom = false;
}

// Resets the slot to its defaults, keeping only the catalog acceptor, and lends it the record's
// three buffers. The slot does not own them, so the record has to outlive the slot's use.
void attachExecutionConfigSlot(ExecutionConfigSlot& slot, KnownSecretRecord& secrets) noexcept {
  const ModelCatalogAcceptor catalog = slot.catalog;
  slot = ExecutionConfigSlot{};
  slot.catalog = catalog;
  slot.credentialBuffer = secrets.primary;
  slot.credentialCapacity = secrets.primaryCapacity;
  slot.modelIdBuffer = secrets.second;
  slot.modelIdCapacity = secrets.secondCapacity;
  slot.endpointUrlBuffer = secrets.third;
  slot.endpointUrlCapacity = secrets.thirdCapacity;
  slot.secrets = &secrets;
  syncViews(slot);
}

bool executionSlotComplete(const ExecutionConfigSlot& s) noexcept {
  return s.epoch != 0 && s.present != 0 && s.sourceIdLength != 0 && s.credentialLength != 0 && s.modelIdLength != 0;
}

// An incomplete slot gives nullopt, which is neither custom nor built-in. Comparing the result
// with false thus singles out an installed built-in configuration.
std::optional<bool> installedConfigIsCustom(const ExecutionConfigSlot& slot) noexcept {
  if (!executionSlotComplete(slot)) return std::nullopt;
  return slot.customBinding.custom;
}

// Names what a slot must hold to serve the document's default selection; nullopt means there is
// nothing to install. A generation or revision of 0 counts as unset. A custom selection at source
// generation 4 and selection revision 77 yields a key with 4, 77 and custom true.
std::optional<ExecutionBindingKey> deriveExecutionBindingKey(const models::ModelsStore& d) noexcept {
  if (d.defaultSourceId.empty()) return std::nullopt;
  if (d.defaultSourceId == models::kSorvikSourceId && d.hasSorvikSource()) {
    if (!d.sorvik.protocol || d.sorvik.sourceGeneration == 0 || d.selectionRevision == 0) return std::nullopt;
    return ExecutionBindingKey{models::kSorvikSourceId, d.defaultModelId, d.sorvik.sourceGeneration,
                               d.selectionRevision,    false,            *d.sorvik.protocol};
  }
  const auto selection = models::resolveDefaultSelection(d);
  if (!selection || selection->sourceGeneration == 0 || d.selectionRevision == 0) return std::nullopt;
  return ExecutionBindingKey{selection->providerId, selection->modelId, selection->sourceGeneration,
                             d.selectionRevision,   true,                selection->protocol};
}

bool matchExecutionBinding(const ExecutionConfigSlot& s, const ExecutionBindingKey& key) noexcept {
  if (!executionSlotComplete(s) || s.replacing != 0 || s.boundSourceGeneration != key.sourceGeneration ||
      s.boundSelectionRevision != key.selectionRevision || s.providerProtocol != key.protocol ||
      slotModelId(s) != key.modelId) {
    return false;
  }
  if (key.custom) return s.customBinding.custom && s.customBinding.providerId == key.sourceId;
  return !s.customBinding.custom && s.builtinSourceGeneration == key.sourceGeneration && slotSourceId(s) == key.sourceId;
}

// Takes the candidate over and leaves it empty on success and failure alike, so the caller has
// only the result to release.
std::expected<ProviderEndpoint, Error> prepareExecutionConfig(ProviderEndpoint& candidate, std::uint64_t epoch) noexcept {
  ProviderEndpoint config = std::move(candidate);
  candidate = ProviderEndpoint{};
  // From here on the field carries the slot's epoch, not the document's source generation;
  // installExecutionConfig copies it into epoch.
  config.sourceGeneration = epoch;
  if (auto ok = models::validateExecutionConfig(config.sourceId, config.modelId, config.endpointUrl, config.credential,
                                                epoch);
      !ok) {
    models::releaseProviderEndpoint(config);
    return std::unexpected(ok.error());
  }
  return config;
}

// Checks everything before the first write and aborts on a violation, so an unfit endpoint never
// leaves the slot half filled. Nothing is truncated to fit. The binding fields are left to the two
// wrappers below.
void installExecutionConfig(ExecutionConfigSlot& s, ProviderEndpoint& config) noexcept {
  if (!models::validateExecutionConfig(config.sourceId, config.modelId, config.endpointUrl, config.credential,
                                       config.sourceGeneration) ||
      (config.custom && !models::endpointUrlMatchesProtocol(config.protocol, config.endpointUrl)) ||
      config.sourceId.size() > kSlotSourceIdBytes || config.credential.size() > s.credentialCapacity ||
      config.modelId.size() > s.modelIdCapacity || config.endpointUrl.size() > s.endpointUrlCapacity) {
    invalidConfig();
  }
  std::memcpy(s.sourceId, config.sourceId.data(), config.sourceId.size());
  s.sourceIdLength = config.sourceId.size();
  s.providerProtocol = config.protocol;
  s.present = 1;
  // Clears the whole buffer first: a 25-byte credential written over a 40-byte one would otherwise
  // leave 15 bytes of the old one behind.
  std::memset(s.credentialBuffer, 0, s.credentialCapacity);
  std::memcpy(s.credentialBuffer, config.credential.data(), config.credential.size());
  s.credentialLength = config.credential.size();
  std::memcpy(s.modelIdBuffer, config.modelId.data(), config.modelId.size());
  s.modelIdLength = config.modelId.size();
  std::memcpy(s.endpointUrlBuffer, config.endpointUrl.data(), config.endpointUrl.size());
  s.endpointUrlLength = config.endpointUrl.size();
  s.epoch = config.sourceGeneration;
  models::releaseProviderEndpoint(config);
  syncViews(s);
}

// The order matters. The pending entry may point into config's credential, which
// installExecutionConfig releases, so it is cleared first. The old credential is redacted while
// the buffer still holds it, and the new one before it goes into use. The binding arrives already
// allocated.
void installCustomExecutionConfig(ExecutionConfigSlot& s, ProviderEndpoint& config, CustomBindingTexts binding,
                                  RedactSecretFn redact, void* context) noexcept {
  clearPending(s);
  if (redact != nullptr) {
    redact(context, slotCredential(s));
    redact(context, config.credential);
  }
  installExecutionConfig(s, config);
  s.builtinSourceGeneration = 0;
  s.boundSelectionRevision = 0;
  releaseCustomBindingTexts(s.customBinding);
  s.customBinding = std::move(binding);
  s.customBinding.custom = true;
  // The sync inside installExecutionConfig still saw the previous binding, so the views are set
  // again.
  syncViews(s);
}

void installBuiltinExecutionConfig(ExecutionConfigSlot& s, ProviderEndpoint& config, std::uint64_t sourceGeneration,
                                   RedactSecretFn redact, void* context) noexcept {
  clearPending(s);
  if (redact != nullptr) {
    redact(context, slotCredential(s));
    redact(context, config.credential);
  }
  // Dropped first, so that the sync inside installExecutionConfig already names the built-in
  // source.
  releaseCustomBindingTexts(s.customBinding);
  installExecutionConfig(s, config);
  s.builtinSourceGeneration = sourceGeneration;
  s.boundSelectionRevision = 0;
  syncViews(s);
}

// Last step of an installation. Both wrappers set the revision to 0 and a derived key carries a
// nonzero one, so the slot matches no derived key until this has run.
void recordExecutionBindingKey(ExecutionConfigSlot& s, const ExecutionBindingKey& key) noexcept {
  s.boundSourceGeneration = key.sourceGeneration;
  s.boundSelectionRevision = key.selectionRevision;
  syncViews(s);
}

// Works on a copy and installs it only after the commit succeeded, so a failed commit returns
// before the live list is replaced. It also succeeds, with nothing committed, when there is no
// store, no present record or no change.
std::expected<void, Error> maskCredentialInScheduledTasks(ExecutionContext& c, std::string_view secret) noexcept {
  ScheduledTaskStore* store = c.scheduled;
  if (store == nullptr) return {};
  // A store that has a write function but whose health is not 1 stops the caller's change; one
  // without a write function goes on.
  if (store->file.write != nullptr && store->health != 1) {
    return std::unexpected(store->health == 5 ? Error::ScheduledTaskPersistenceOutcomeUnknown
                                              : Error::ScheduledTaskPersistenceUnavailable);
  }
  bool any = false;
  for (std::uint64_t i = 0; i < store->list.capacity && store->list.records != nullptr; ++i) {
    any = any || store->list.records[i].present != 0;
  }
  if (!any) return {};
  auto copy = cloneScheduledTaskList(store->list, *store->allocator);
  if (!copy) return std::unexpected(copy.error());
  bool changed = false;
  for (std::uint64_t i = 0; i < copy->capacity; ++i) {
    if (copy->records[i].present != 0 && scheduledTaskMentionsSecret(*c.workbench, copy->records[i], secret)) {
      changed = true;
    }
  }
  if (!changed) {
    destroyScheduledTaskList(*copy);
    return {};
  }
  if (auto ok = commitScheduledTaskStore(*store, *copy, scheduledCommitCallbacks(*c.workbench)); !ok) {
    destroyScheduledTaskList(*copy);
    return ok;
  }
  installScheduledTaskList(*store, *copy);
  return {};
}

// Withdraws the installed configuration and empties the slot. With a bound selection revision of 0
// it returns at once and leaves the status fields untouched. A refusal is recorded there, and the
// credential then stays in place.
void retireExecutionConfig(ExecutionContext& c) noexcept {
  ExecutionConfigSlot& s = *c.slot;
  Workbench& wb = *c.workbench;
  if (s.boundSelectionRevision == 0) return;
  if (s.replacing != 0 || wb.shuttingDown != 0) {
    s.admissionReason = s.retireStatus = kAdmissionInvalidCandidate;
    return;
  }
  runPump(wb);
  // Only a replacement the pump started stops the withdrawal now: a shutdown that began inside
  // the pump still takes the credential out of use.
  if (s.replacing != 0) {
    s.admissionReason = s.retireStatus = kAdmissionInvalidCandidate;
    return;
  }
  s.replacing = 1;
  s.admissionReason = s.retireStatus = kAdmissionNone;
  syncViews(s);
  // A failed masking cancels the withdrawal: replacing is lowered again and the configuration
  // stays installed, with the reason noted.
  if (auto ok = maskCredentialInScheduledTasks(c, {}); !ok) {
    s.admissionReason = s.retireStatus = reasonOf(ok.error());
    s.replacing = 0;
    clearPending(s);
    syncViews(s);
    return;
  }
  clearPending(s);
  // Has to come before the memset, as the credential is read from this very buffer.
  redactSecretCallback(wb, slotCredential(s));
  std::memset(s.credentialBuffer, 0, s.credentialCapacity);
  s.present = 0;
  s.providerProtocol = models::ProviderProtocol::openai_responses;
  s.epoch = 0;
  s.boundSelectionRevision = 0;
  s.sourceIdLength = 0;
  s.credentialLength = 0;
  s.modelIdLength = 0;
  s.endpointUrlLength = 0;
  s.builtinSourceGeneration = 0;
  s.boundSourceGeneration = 0;
  releaseCustomBindingTexts(s.customBinding);
  s.replacing = 0;
  syncViews(s);
}

// Brings the slot in line with the document. An exact match ends the work unless force or
// withdrawBuiltin is set; withdrawBuiltin also lets an installed built-in configuration be retired
// when no new one can be built. Building, drawing the epoch and copying texts come before
// replacing is raised, so their failures leave the installed configuration alone; masking is the
// one step after it that can still back out.
void publishExecutionConfig(ExecutionContext& c, bool force, bool withdrawBuiltin) noexcept {
  ExecutionConfigSlot& s = *c.slot;
  Workbench& wb = *c.workbench;
  const models::ModelsStore& d = c.models->document;
  // The key's texts view the document, which the pump or a vanished key's commit may replace:
  // keep copies.
  auto derived = deriveExecutionBindingKey(d);
  if (!derived) {
    if (s.boundSelectionRevision != 0) retireExecutionConfig(c);
    return;
  }
  std::string keySource;
  std::string keyModel;
  try {
    keySource.assign(derived->sourceId);
    keyModel.assign(derived->modelId);
  } catch (const std::bad_alloc&) {
    s.admissionReason = s.retireStatus = kAdmissionResourceExhausted;
    return;
  }
  ExecutionBindingKey key = *derived;
  key.sourceId = keySource;
  key.modelId = keyModel;
  const bool matches = matchExecutionBinding(s, key);
  const bool keepEpoch = sameEndpoint(s, key);
  if (matches && !force && !withdrawBuiltin) return;

  auto built = models::buildExecutionConfig(*c.models);
  if (!built || !built->has_value()) {
    // The optional equals false only for a complete slot holding a built-in configuration;
    // otherwise only the reason is noted.
    if (withdrawBuiltin && s.boundSelectionRevision != 0 && installedConfigIsCustom(s) == false) {
      retireExecutionConfig(c);
    } else {
      s.admissionReason = s.retireStatus = kAdmissionInvalidCandidate;
    }
    return;
  }
  ProviderEndpoint candidate = std::move(**built);
  // The document may have changed since the key was derived, so the endpoint must still agree with
  // it; otherwise the slot would be recorded under a selection it does not serve.
  if (candidate.custom != key.custom || candidate.sourceGeneration != key.sourceGeneration ||
      candidate.protocol != key.protocol || candidate.modelId != key.modelId) {
    s.admissionReason = s.retireStatus = kAdmissionInvalidCandidate;
    models::releaseProviderEndpoint(candidate);
    return;
  }
  std::uint64_t epoch = s.epoch;
  // Another model or selection revision at the same source, generation and protocol keeps the old
  // epoch; a different endpoint gets a newly drawn one.
  if (!keepEpoch) {
    auto drawn = models::drawChangeToken(c.io, s.epoch);
    if (!drawn) {
      s.admissionReason = s.retireStatus = kAdmissionResourceExhausted;
      models::releaseProviderEndpoint(candidate);
      return;
    }
    epoch = *drawn;
  }
  auto prepared = prepareExecutionConfig(candidate, epoch);
  if (!prepared) {
    s.admissionReason = s.retireStatus = kAdmissionInvalidCandidate;
    return;
  }
  CustomBindingTexts binding;
  if (key.custom) {
    auto copied = copyCustomBindingTexts(key.sourceId, key.modelId);
    if (!copied) {
      s.admissionReason = s.retireStatus = kAdmissionResourceExhausted;
      models::releaseProviderEndpoint(*prepared);
      return;
    }
    binding = std::move(*copied);
  }
  // Releases the prepared endpoint and notes the reason but leaves replacing alone, so the masking
  // failure below lowers it before calling this.
  auto abandon = [&](std::uint8_t reason) {
    s.admissionReason = s.retireStatus = reason;
    models::releaseProviderEndpoint(*prepared);
  };
  if (s.replacing != 0 || wb.shuttingDown != 0) return abandon(kAdmissionInvalidCandidate);
  runPump(wb);
  // Only a replacement the pump started stops this one now: one that was under way before a
  // shutdown began inside the pump goes on, as a withdrawal does.
  if (s.replacing != 0) return abandon(kAdmissionInvalidCandidate);
  s.replacing = 1;
  s.admissionReason = kAdmissionNone;
  syncViews(s);
  if (auto ok = maskCredentialInScheduledTasks(c, prepared->credential); !ok) {
    s.replacing = 0;
    clearPending(s);
    syncViews(s);
    return abandon(reasonOf(ok.error()));
  }
  // Points into the prepared credential without copying it, so it may not outlive that text; the
  // install wrapper clears it first.
  s.pending = PendingCredential{epoch, prepared->credential.data(), prepared->credential.size(), 1};
  if (key.custom) {
    installCustomExecutionConfig(s, *prepared, std::move(binding), &redactThrough, &wb);
  } else {
    installBuiltinExecutionConfig(s, *prepared, key.sourceGeneration, &redactThrough, &wb);
  }
  // Must follow the installation, which resets the bound revision to 0; recorded earlier, the
  // revision would be lost and the next publish would install again.
  recordExecutionBindingKey(s, key);
  s.retireStatus = kAdmissionNone;
  s.replacing = 0;
  clearPending(s);
  syncViews(s);
  models::releaseProviderEndpoint(*prepared);
}

}  // namespace app
