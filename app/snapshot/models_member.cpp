#include "app/snapshot/models_member.h"

#include <array>
#include <string_view>

#include "app/models/capability_json.h"
#include "app/models/model_tests.h"
#include "app/models/models_open.h"
#include "app/models/models_view.h"
#include "app/models/provider_methods.h"
#include "app/models/sorvik_catalog.h"

namespace app::snapshot {
namespace {

using models::Capability;
using models::ModelView;

constexpr std::array<std::string_view, 3> kHealthWords = {"ready", "recovery_required", "unavailable"};
constexpr std::array<std::string_view, 4> kProvenanceWords = {"unknown", "user_declared", "provider_declared",
                                                              "runtime_verified"};
constexpr std::array<std::string_view, 3> kStateWords = {"configuring", "ready", "disabled"};
constexpr std::array<std::string_view, 4> kCredentialWords = {"missing", "ready", "invalid", "capture_unavailable"};
constexpr std::array<std::string_view, 4> kTestWords = {"untested", "testing", "connected", "failed"};

// An optional bool under its key (with its opening quote and the colon: ",\"textInput\":").
struct Flag {
  std::string_view key;
  Capability capability;
};
constexpr Flag kPlainBefore[] = {{"\"textInput\":", Capability::text_input},
                                 {",\"audioInput\":", Capability::audio_input},
                                 {",\"videoInput\":", Capability::video_input}};
constexpr Flag kPlainAfter[] = {{",\"imageInput\":", Capability::image_input},
                                {",\"pdfInput\":", Capability::pdf_input},
                                {",\"batch\":", Capability::batch},
                                {",\"citations\":", Capability::citations},
                                {",\"codeExecution\":", Capability::code_execution},
                                {",\"structuredOutputs\":", Capability::structured_outputs}};
constexpr Flag kContext[] = {
    {"\"supported\":", Capability::context_management_supported},
    {",\"clearThinking20251015\":", Capability::context_management_clear_thinking_20251015},
    {",\"clearToolUses20250919\":", Capability::context_management_clear_tool_uses_20250919},
    {",\"compact20260112\":", Capability::context_management_compact_20260112}};

void flags(SnapshotText& t, const models::ModelMetadata& m, std::span<const Flag> list) noexcept {
  for (const Flag& f : list) {
    t.raw(f.key);
    t.pass(models::writeOptionalBool(t, m.get(f.capability)));
  }
}

void optionalLimit(SnapshotText& t, const std::optional<std::uint64_t>& v) noexcept {
  t.optionalQuoted(v.has_value(), v.value_or(0));
}

void selection(SnapshotText& t, bool present, std::string_view source, std::string_view model) noexcept {
  if (!present) {
    t.raw("null");
    return;
  }
  t.raw("{\"sourceId\":");
  t.text(source);
  t.raw(",\"modelId\":");
  t.text(model);
  t.raw("}");
}

// The fields every model object starts with.
void modelHead(SnapshotText& t, const ModelView& m) noexcept {
  t.raw("{\"id\":");
  t.text(m.id);
  t.raw(",\"displayName\":");
  t.text(m.displayName);
  t.raw(",\"metadata\":");
  t.pass(writeModelMetadataSnapshot(t, m.metadata != nullptr ? *m.metadata : models::ModelMetadata{}));
  t.raw(",\"metadataProvenance\":");
  t.word(kProvenanceWords[static_cast<std::size_t>(m.provenance) & 3]);
}

void sourceObject(SnapshotText& t, const models::SorvikProviderView& s, std::string_view diagnostic) noexcept {
  t.raw("{\"id\":");
  t.text(s.sourceId);
  t.raw(",\"displayName\":");
  t.text(s.displayName);
  t.raw(",\"recommended\":true,\"catalogState\":");
  t.word(models::catalogStateWord(s.catalogState));
  t.raw(",\"principalRef\":");
  t.text(s.principalRef);
  t.raw(",\"models\":[");
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    if (i != 0) t.raw(",");
    modelHead(t, s.models[i]);
    t.raw("}");
  }
  t.raw("],\"catalogGeneration\":");
  t.quoted(s.catalogGeneration);
  t.raw(",\"sourceGeneration\":");
  t.quoted(s.sourceGeneration);
  t.raw(",\"errorCode\":");
  t.word(modelsErrorCodeWord(s.catalogReason));
  t.raw(",\"safeDiagnostic\":");
  t.text(diagnostic);
  t.raw("}");
}

// The opening of a preset object, its "id" with the kind word, and the key "displayName".
void writePresetIdKeys(SnapshotText& t, std::string_view kindWord) noexcept {
  t.raw("{\"id\":");
  t.word(kindWord);
  t.raw(",\"displayName\":");
}

// The "protocol" key with its word, and the key "defaultBaseUrl".
void writePresetProtocolKeys(SnapshotText& t, models::ProviderProtocol protocol) noexcept {
  t.raw(",\"protocol\":");
  t.word(models::protocolWord(protocol));
  t.raw(",\"defaultBaseUrl\":");
}

void presets(SnapshotText& t) noexcept {
  t.raw("[");
  for (std::size_t i = 0; i < models::kBuiltinProviders.size(); ++i) {
    const models::BuiltinProviderDescriptor& p = models::kBuiltinProviders[i];
    if (i != 0) t.raw(",");
    writePresetIdKeys(t, p.id);
    t.text(p.displayName);
    writePresetProtocolKeys(t, p.protocol);
    t.text(p.defaultBaseUrl);
    t.raw(",\"apiKeyUrl\":");
    t.text(p.apiKeyUrl);
    t.raw(",\"documentationUrl\":");
    t.text(p.documentationUrl);
    t.raw("}");
  }
  t.raw("]");
}

// Why the model's last test failed, while that failure still applies; null otherwise.
void testFailure(SnapshotText& t, const models::ModelsCoordinatorState* state, std::string_view providerId,
                 std::string_view modelId) noexcept {
  const models::ModelTestFailure* f = state != nullptr ? models::modelTestFailure(*state, providerId, modelId) : nullptr;
  if (f == nullptr) {
    t.raw("null");
    return;
  }
  t.raw("{\"reason\":");
  t.word(f->reason);
  t.raw(",\"httpStatus\":");
  t.optionalQuoted(f->httpStatus != 0, f->httpStatus);
  t.raw("}");
}

void customProvider(SnapshotText& t, const models::ProviderView& p, const models::ModelsCoordinatorState* state) noexcept {
  t.raw("{\"id\":");
  t.text(p.id);
  t.raw(",\"builtinProviderId\":");
  if (p.builtinProviderId) {
    t.word(models::builtinProvider(*p.builtinProviderId).id);
  } else {
    t.raw("null");
  }
  t.raw(",\"displayName\":");
  t.text(p.displayName);
  t.raw(",\"protocol\":");
  t.word(models::protocolWord(p.protocol));
  t.raw(",\"normalizedBaseUrl\":");
  t.text(p.baseUrl);
  t.raw(",\"state\":");
  t.word(kStateWords[std::min<std::size_t>(static_cast<std::size_t>(p.state), 2)]);
  t.raw(",\"credentialStatus\":");
  t.word(kCredentialWords[static_cast<std::size_t>(p.credentialStatus) & 3]);
  t.raw(",\"enabled\":");
  t.boolean(p.enabled);
  t.raw(",\"providerRevision\":");
  t.quoted(p.providerRevision);
  t.raw(",\"sourceGeneration\":");
  t.quoted(p.sourceGeneration);
  t.raw(",\"catalogGeneration\":");
  t.quoted(p.catalogGeneration);
  t.raw(",\"models\":[");
  for (std::size_t i = 0; i < p.models.size(); ++i) {
    const ModelView& m = p.models[i];
    if (i != 0) t.raw(",");
    modelHead(t, m);
    t.raw(",\"testStatus\":");
    t.word(kTestWords[static_cast<std::size_t>(m.testStatus) & 3]);
    t.raw(",\"ready\":");
    t.boolean(m.ready);
    t.raw(",\"testFailure\":");
    testFailure(t, state, p.id, m.id);
    t.raw("}");
  }
  t.raw("]}");
}

// "sorvikSelectionRevision" with its value, and the key "defaultSelection".
void writeSorvikSelectionRevisionKeys(SnapshotText& t, std::uint64_t revision) noexcept {
  t.raw(",\"sorvikSelectionRevision\":");
  t.quoted(revision);
  t.raw(",\"defaultSelection\":");
}

// "selectionRevision", "operation" and "errorCode" with their values, and the opening of the
// "builtinProviderPresets" array's key.
void writeModelsOperationKeys(SnapshotText& t, const models::ModelsView& v) noexcept {
  t.raw(",\"selectionRevision\":");
  t.quoted(v.selectionRevision);
  t.raw(",\"operation\":");
  t.word(v.operationInFlight ? "refreshing_catalog" : "idle");
  t.raw(",\"errorCode\":");
  t.word(modelsErrorCodeWord(v.lastError));
  t.raw(",\"builtinProviderPresets\":");
}

void writeView(SnapshotText& t, const models::ModelsView& v, std::string_view diagnostic,
               const models::ModelsCoordinatorState* state) noexcept {
  t.raw("{\"availability\":");
  t.word(models::catalogStateWord(v.catalogState));
  t.raw(",\"persistenceHealth\":");
  t.word(kHealthWords[std::min<std::size_t>(v.persistenceHealth, 2)]);
  t.raw(",\"providers\":[");
  for (std::size_t i = 0; i < v.builtinProviders.size(); ++i) {
    if (i != 0) t.raw(",");
    sourceObject(t, v.builtinProviders[i], diagnostic);
  }
  t.raw("],\"sorvikSelection\":");
  selection(t, v.sorvikSelectionPresent, v.sorvikSourceId, v.sorvikSelectionModelId);
  writeSorvikSelectionRevisionKeys(t, v.sorvikSelectionRevision);
  selection(t, v.defaultSelectionPresent, v.defaultSourceId, v.defaultModelId);
  writeModelsOperationKeys(t, v);
  presets(t);
  t.raw(",\"customProviders\":[");
  t.pass(writeCustomProvidersSnapshot(state, t, v.customProviders));
  t.raw("]}");
}

}  // namespace

std::string_view modelsErrorCodeWord(std::uint8_t code) noexcept { return models::catalogReasonWord(code); }

std::expected<void, Error> writeCustomProvidersSnapshot(const models::ModelsCoordinatorState* state, SnapshotText& t,
                                                        std::span<const models::ProviderView> providers) noexcept {
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i != 0) t.raw(",");
    customProvider(t, providers[i], state);
  }
  return t.result();
}

std::expected<void, Error> writeModelMetadataSnapshot(SnapshotText& t, const models::ModelMetadata& m) noexcept {
  t.raw("{\"maxInputTokens\":");
  optionalLimit(t, m.maxInputTokens);
  t.raw(",\"maxOutputTokens\":");
  optionalLimit(t, m.maxOutputTokens);
  t.raw(",\"capabilities\":{");
  flags(t, m, kPlainBefore);
  t.raw(",\"output\":");
  t.pass(models::writeModalityList(t, m));
  flags(t, m, kPlainAfter);
  t.raw(",\"thinking\":");
  t.pass(models::writeThinkingCapability(t, m));
  t.raw(",\"effort\":");
  t.pass(models::writeEffortCapability(t, m));
  t.raw(",\"contextManagement\":{");
  flags(t, m, kContext);
  t.raw("}}}");
  return t.result();
}

std::expected<void, Error> writeModelsSnapshot(models::ModelsCoordinatorState* state, SnapshotText& t) noexcept {
  if (state == nullptr) {
    // No coordinator: nothing is open, and the service source is empty.
    models::SorvikProviderView source;
    source.sourceId = models::kSorvikSourceId;
    source.displayName = "Sorvik";
    models::ModelsView v;
    v.builtinProviders = std::span<const models::SorvikProviderView>(&source, 1);
    v.sorvikSourceId = models::kSorvikSourceId;
    writeView(t, v, {}, nullptr);
    return t.result();
  }
  auto view = models::builtinProviderView(*state);
  if (!view) return std::unexpected(view.error());
  writeView(t, *view, state->catalog.failureMessage, state);
  return t.result();
}

}  // namespace app::snapshot
